// An unbounded first-in first-out channel between threads.
//
// Senders may be copied and used from any thread; a send never waits. The one receiver takes
// items in the order sent. Once the receiver is gone every send fails; once every sender is gone
// and the channel is drained, receiving reports `Closed`.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kelvo {

// `Woken`: a `Waker` of the channel was rung and no item is queued.
enum class RecvStatus { Item, Timeout, Closed, Woken };

namespace detail {
template <typename T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;     // guarded by mutex
  std::size_t senders = 0;  // guarded by mutex
  bool receiver_alive = true;  // guarded by mutex
  std::uint64_t rings = 0;     // guarded by mutex
};
}  // namespace detail

// Ends the receiver's current (or next) wait without an item, from any thread; for work of the
// receiver's own that finishes elsewhere. Rings while nobody waits are remembered as one.
template <typename T>
class Waker {
 public:
  explicit Waker(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  void ring() const {
    {
      std::lock_guard lock(core_->mutex);
      ++core_->rings;
    }
    core_->ready.notify_all();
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
    core_->ready.notify_one();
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
    if (last) core_->ready.notify_all();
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
    std::unique_lock lock(core_->mutex);
    auto available = [&] { return !core_->items.empty() || core_->senders == 0 || core_->rings != rings_seen_; };
    if (deadline) {
      if (!core_->ready.wait_until(lock, *deadline, available)) return RecvStatus::Timeout;
    } else {
      core_->ready.wait(lock, available);
    }
    const bool rung = core_->rings != rings_seen_;
    rings_seen_ = core_->rings;
    if (core_->items.empty()) return rung ? RecvStatus::Woken : RecvStatus::Closed;
    out = std::move(core_->items.front());
    core_->items.pop_front();
    return RecvStatus::Item;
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
