// Commands for the web application, waiting for its long poll of /control/commands.
//
// Producers: POST /control/cmd (worker threads) and push_command (the media-controls thread).
// At most 64 are queued; a push while 64 are queued drops the command. take_all hands each
// command out exactly once, oldest first. A command is meant for now: one that has waited 10 s
// is dropped unseen, and at sign-out every waiting command goes and pushes are dropped until the
// web application polls again (signed in anew), so no command of one session runs in the next.
//
// The notifier wakes one waiter per push, oldest waiter first, and remembers one wake while
// nobody waits, so a push that lands between a poll's look at the queue and the start of its
// wait ends that wait at once. Waiters are callbacks, not blocked threads: any number of polls
// can wait without holding a worker. No lock is held while a waiter's callback runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "server/http.hpp"

namespace kelvo {

inline constexpr std::size_t kCommandQueueLimit = 64;
inline constexpr std::chrono::seconds kCommandLifetime{10};

class WakeNotifier {
 public:
  using Waker = std::function<void()>;

  // Starts a wait. With a remembered wake the wake is consumed and `woken` runs at once on this
  // thread; otherwise `woken` runs on the thread of the notify that picks this waiter. Returns an
  // id for `cancel`.
  std::uint64_t wait(Waker woken);
  // Ends a wait that has not been woken; false when its wake was given already (or the id is unknown).
  bool cancel(std::uint64_t id);
  // Wakes the waiter that has waited longest, or remembers one wake when nobody waits.
  void notify_one();

  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Waker> waiters_;  // by id, so oldest first; guarded by mutex_
  std::uint64_t next_id_ = 1;               // guarded by mutex_
  bool remembered_ = false;                 // guarded by mutex_
};

class CommandQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Appends, stamped with `at`, unless 64 are queued or the queue is closed, then gives one wake
  // either way. False when the command was dropped (the route and the media keys ignore that).
  bool push(Json command, TimePoint at = std::chrono::steady_clock::now());
  // Every queued command younger than kCommandLifetime at `now`, oldest first; the queue is
  // empty afterwards. A stamp in the future counts as no time passed.
  std::vector<Json> take_all(TimePoint now = std::chrono::steady_clock::now());
  // Sign-out: drops what is queued, and every push until `reopen`.
  void close();
  // A long poll starts: the web application takes commands again.
  void reopen();

  WakeNotifier notify;

 private:
  struct Queued {
    Json command;
    TimePoint at;
  };
  std::mutex mutex_;
  std::deque<Queued> items_;  // guarded by mutex_; never more than kCommandQueueLimit
  bool closed_ = false;       // guarded by mutex_
};

}  // namespace kelvo
