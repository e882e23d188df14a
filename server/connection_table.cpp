/*
 * Tracks open connection slots up to a limit, evicting one waiting slot to make room for a new
 * one. An evicted slot stays in slots_ until release removes it; evicting_ counts those so admit
 * and open subtract them.
 */
#include "server/connection_table.hpp"

#include <algorithm>
#include <utility>

namespace kelvo {

bool ConnectionTable::admit(const std::shared_ptr<ConnectionSlot>& slot) {
  std::shared_ptr<ConnectionSlot> victim;
  {
    std::lock_guard lock(mutex_);
    if (slots_.size() - evicting_ >= limit_) {
      std::pair<bool, std::int64_t> oldest;  // (used, waiting since)
      for (const auto& candidate : slots_) {
        const std::int64_t since = candidate->waiting_since_.load(std::memory_order_relaxed);
        // Only waiting slots not already being evicted qualify; ordering (used, since) prefers a
        // never-used slot, then the one waiting longest. With no candidate the newcomer is
        // refused.
        if (candidate->evicting_ || since == 0) continue;
        const std::pair<bool, std::int64_t> order(candidate->used_.load(std::memory_order_relaxed), since);
        if (!victim || order < oldest) {
          victim = candidate;
          oldest = order;
        }
      }
      if (!victim) return false;
      victim->evicting_ = true;
      ++evicting_;
    }
    slots_.push_back(slot);
  }
  // evict_ runs after the lock is released.
  if (victim) victim->evict_();
  return true;
}

void ConnectionTable::release(const ConnectionSlot* slot) {
  std::shared_ptr<ConnectionSlot> gone;  // freed after the unlock
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s.get() == slot; });
  if (it == slots_.end()) return;
  if ((*it)->evicting_) --evicting_;
  gone = std::move(*it);
  *it = std::move(slots_.back());
  slots_.pop_back();
}

std::size_t ConnectionTable::open() const {
  std::lock_guard lock(mutex_);
  return slots_.size() - evicting_;
}

}  // namespace kelvo
