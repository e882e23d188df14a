// A cell that keeps the first value it is given. Readers that find it empty skip their work.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace kelvo {

template <typename T>
class SetOnce {
 public:
  // False (and the value dropped) when the cell was already filled.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (ptr_.load(std::memory_order_relaxed)) return false;
    storage_ = std::make_unique<T>(std::move(value));
    ptr_.store(storage_.get(), std::memory_order_release);
    return true;
  }
  // The value, or null while the cell is empty. Once filled it never changes.
  const T* get() const { return ptr_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::unique_ptr<T> storage_;  // written once under mutex_
  std::atomic<const T*> ptr_{nullptr};
};

}  // namespace kelvo
