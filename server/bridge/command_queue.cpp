/*
 * Implements the command queue and its notifier. push appends under the queue's lock and then
 * wakes one waiter, and take_all swaps the whole deque out and filters it outside the lock. close
 * and reopen switch whether pushes are kept. Every waker runs, and every dropped container is
 * destroyed, after its lock is released.
 */
#include "server/bridge/command_queue.hpp"

#include <utility>

#include "server/app_state.hpp"
#include "server/bridge/push_command.hpp"

namespace kelvo {

std::uint64_t WakeNotifier::wait(Waker woken) {
  std::unique_lock lock(mutex_);
  const std::uint64_t id = next_id_++;
  // A remembered wake is spent on this wait: the waiter runs here and is never stored, so cancel
  // with the returned id returns false.
  if (remembered_) {
    remembered_ = false;
    lock.unlock();
    woken();
    return id;
  }
  waiters_.emplace(id, std::move(woken));
  return id;
}

bool WakeNotifier::cancel(std::uint64_t id) {
  Waker dropped;  // destroyed after the unlock: it may hold the last reference to its poll
  std::lock_guard lock(mutex_);
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return false;
  dropped = std::move(it->second);
  waiters_.erase(it);
  return true;
}

void WakeNotifier::notify_one() {
  Waker woken;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      remembered_ = true;
      return;
    }
    // Ids only grow, so the map's first entry is the waiter registered earliest.
    auto oldest = waiters_.begin();
    woken = std::move(oldest->second);
    waiters_.erase(oldest);
  }
  woken();
}

std::size_t WakeNotifier::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

bool CommandQueue::push(Json command, TimePoint at) {
  bool appended = false;
  {
    std::lock_guard lock(mutex_);
    if (!closed_ && items_.size() < kCommandQueueLimit) {
      items_.push_back({std::move(command), at});
      appended = true;
    }
  }
  notify.notify_one();  // after the unlock, also for a dropped command
  return appended;
}

std::vector<Json> CommandQueue::take_all(TimePoint now) {
  std::deque<Queued> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(items_);
  }
  std::vector<Json> fresh;
  fresh.reserve(taken.size());
  for (auto& item : taken) {
    // Elapsed time is measured only when at lies in the past; e.g. a command stamped 10 s before
    // now is dropped, one stamped 9.9 s before is kept.
    if (now > item.at && now - item.at >= kCommandLifetime) continue;
    fresh.push_back(std::move(item.command));
  }
  return fresh;
}

void CommandQueue::close() {
  // Declared before the lock guard, so it is destroyed after the guard unlocks.
  std::deque<Queued> dropped;  // freed after the unlock
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(items_);
}

void CommandQueue::reopen() {
  std::lock_guard lock(mutex_);
  closed_ = false;
}

void push_command(AppState& state, Json command) {
  // Stamps with the control bridge's clock, the one the long poll passes to take_all, so a
  // replaced clock in tests ages these commands too.
  state.commands.push(std::move(command), state.control_state.clock());
}

}  // namespace kelvo
