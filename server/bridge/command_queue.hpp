// Commands for the web application, waiting for its long poll of /control/commands.
//
// Producers: POST /control/cmd (worker threads) and push_command (the media-controls thread).
// At most 64 are queued; a push while 64 are queued drops the command. take_all hands each
// command out exactly once, oldest first.
//
// The notifier wakes one waiter per push, oldest waiter first, and remembers one wake while
// nobody waits, so a push that lands between a poll's look at the queue and the start of its
// wait ends that wait at once. Waiters are callbacks, not blocked threads: any number of polls
// can wait without holding a worker. No lock is held while a waiter's callback runs.
#pragma once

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
  // Appends unless 64 are queued, then gives one wake either way. False when the command was
  // dropped (the route and the media keys ignore that).
  bool push(Json command);
  // Every queued command, oldest first; the queue is empty afterwards.
  std::vector<Json> take_all();

  WakeNotifier notify;

 private:
  std::mutex mutex_;
  std::deque<Json> items_;  // guarded by mutex_; never more than kCommandQueueLimit
};

}  // namespace kelvo
