// An unbounded first-in first-out channel between threads.
//
// Senders may be copied and used from any thread; a send never waits. The one receiver takes
// items in the order sent. Once the receiver is gone every send fails; once every sender is gone
// and the channel is drained, receiving reports `Closed`.
//
// A `Waker` takes no lock: it may ring from the audio thread. The receiver sleeps on a futex word
// that every send, ring and last sender's end raises, so no wake-up is lost between its look at
// the queue and its sleep.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kelvo {

// `Woken`: a `Waker` of the channel was rung and no item is queued.
enum class RecvStatus { Item, Timeout, Closed, Woken };

namespace detail {

// The word the receiver sleeps on: raised (and the sleeper woken) at every change it waits for.
class WakeWord {
 public:
  void raise() {
    word_.fetch_add(1, std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_seq_cst))
      ::syscall(SYS_futex, address(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  std::uint32_t value() const { return word_.load(std::memory_order_acquire); }
  // Sleeps while the word still reads `seen`, until `deadline` (none: no limit).
  void sleep(std::uint32_t seen, std::optional<std::chrono::steady_clock::time_point> deadline) {
    sleeping_.store(true, std::memory_order_seq_cst);
    if (word_.load(std::memory_order_seq_cst) == seen) {
      timespec at{};
      if (deadline) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
        at.tv_sec = static_cast<time_t>(ns / 1000000000);
        at.tv_nsec = static_cast<long>(ns % 1000000000);
      }
      // An absolute time on the monotonic clock, the steady clock's.
      ::syscall(SYS_futex, address(), FUTEX_WAIT_BITSET_PRIVATE, seen, deadline ? &at : nullptr, nullptr,
                FUTEX_BITSET_MATCH_ANY);
    }
    sleeping_.store(false, std::memory_order_relaxed);
  }

 private:
  std::uint32_t* address() { return reinterpret_cast<std::uint32_t*>(&word_); }
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  std::atomic<std::uint32_t> word_{0};
  std::atomic<bool> sleeping_{false};
};

template <typename T>
struct ChannelCore {
  std::mutex mutex;
  WakeWord wake;
  std::deque<T> items;         // guarded by mutex
  std::size_t senders = 0;     // guarded by mutex
  bool receiver_alive = true;  // guarded by mutex
  std::atomic<std::uint64_t> rings{0};
};
}  // namespace detail

// Ends the receiver's current (or next) wait without an item, from any thread; for work of the
// receiver's own that finishes elsewhere. Rings while nobody waits are remembered as one.
template <typename T>
class Waker {
 public:
  explicit Waker(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  void ring() const {
    core_->rings.fetch_add(1, std::memory_order_release);
    core_->wake.raise();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  Sender(const Sender& other) : core_(other.core_) { attach(); }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver is gone; the item is then dropped.
  bool send(T item) const {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return false;
      core_->items.push_back(std::move(item));
    }
    core_->wake.raise();
    return true;
  }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->wake.raise();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->receiver_alive = false;
    core_->items.clear();
  }

  // Waits for the next item; `Closed` once every sender is gone and nothing is left.
  RecvStatus recv(T& out) { return wait_until(out, std::nullopt); }

  // Waits at most `timeout` for the next item.
  RecvStatus recv_for(T& out, std::chrono::steady_clock::duration timeout) {
    return wait_until(out, std::chrono::steady_clock::now() + timeout);
  }

  // Waits until `deadline` at the latest for the next item.
  RecvStatus recv_until(T& out, std::chrono::steady_clock::time_point deadline) { return wait_until(out, deadline); }

  // Takes an item if one is queued, without waiting.
  RecvStatus try_recv(T& out) { return wait_until(out, std::chrono::steady_clock::time_point::min()); }

  Waker<T> waker() const { return Waker<T>(core_); }

 private:
  RecvStatus wait_until(T& out, std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
      const std::uint32_t seen = core_->wake.value();
      {
        std::lock_guard lock(core_->mutex);
        const std::uint64_t rings = core_->rings.load(std::memory_order_acquire);
        const bool rung = rings != rings_seen_;
        rings_seen_ = rings;
        if (!core_->items.empty()) {
          out = std::move(core_->items.front());
          core_->items.pop_front();
          return RecvStatus::Item;
        }
        if (rung) return RecvStatus::Woken;
        if (core_->senders == 0) return RecvStatus::Closed;
      }
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return RecvStatus::Timeout;
      core_->wake.sleep(seen, deadline);
    }
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
  std::uint64_t rings_seen_ = 0;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace kelvo
