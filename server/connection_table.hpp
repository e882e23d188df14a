// The control server's open connections, so that no local program can take them all: at most
// `limit` are open, and a new one past the limit takes the place of a connection that waits on its
// client (for a request, for the client to take a reply, or in a long poll): one that never sent a
// request first, then the one that has waited longest. The pages' own connections have sent
// requests and are busy or have just been used, so they are the last to go; when every one is
// busy, the new one is closed at once.
//
// Threads: `admit` runs on the accepting thread; a slot's marks come from its connection's strand
// (atomics, no lock); `release` from anywhere. An eviction runs the victim's callback, which only
// posts its close to the victim's strand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kelvo {

inline constexpr std::size_t kConnectionLimit = 256;

class ConnectionTable;

class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::function<void()> evict) : evict_(std::move(evict)) {}

  // The connection waits on its client from `since` on, or waits on nothing of it.
  void waiting_on_client(std::chrono::steady_clock::time_point since) {
    waiting_since_.store(std::max<std::int64_t>(1, since.time_since_epoch().count()), std::memory_order_relaxed);
  }
  void busy() { waiting_since_.store(0, std::memory_order_relaxed); }
  // A request came on the connection.
  void used() { used_.store(true, std::memory_order_relaxed); }

 private:
  friend class ConnectionTable;
  std::atomic<std::int64_t> waiting_since_{0};  // steady clock ticks; 0 = not waiting on the client
  std::atomic<bool> used_{false};
  const std::function<void()> evict_;
  bool evicting_ = false;  // guarded by the table's mutex
};

class ConnectionTable {
 public:
  explicit ConnectionTable(std::size_t limit = kConnectionLimit) : limit_(limit) {}

  // Takes `slot` in. At the limit, evicts a connection that waits on its client (above); when
  // none does, refuses the new one (false).
  bool admit(const std::shared_ptr<ConnectionSlot>& slot);
  // The connection is closed. Any number of times.
  void release(const ConnectionSlot* slot);

  std::size_t open() const;  // admitted and not being evicted

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ConnectionSlot>> slots_;  // guarded by mutex_
  std::size_t evicting_ = 0;                            // guarded by mutex_
};

}  // namespace kelvo
