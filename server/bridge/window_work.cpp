#include "server/bridge/window_work.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kelvo {
namespace {

class WindowThread {
 public:
  static WindowThread& get() {
    // Never destroyed: the thread runs until the process ends.
    static auto* const thread = new WindowThread();
    return *thread;
  }

  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    wake_.notify_one();
  }

 private:
  WindowThread() {
    // Detached: the queue is never freed, and the process ends the thread wherever it is.
    std::thread([this] {
      pthread_setname_np(pthread_self(), "kelvo-windows");
      run();
    }).detach();
  }

  void run() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        work();
      } catch (...) {
        // A failed piece of work ends only itself; its writer's release answers its request.
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
};

}  // namespace

void post_window_work(std::function<void()> work) {
  WindowThread::get().post(std::move(work));
}

void post_window_work(const ResponseWriterPtr& writer, std::function<void()> work) {
  post_window_work([writer, work = std::move(work)] {
    if (!writer->client_gone()) work();
  });
}

}  // namespace kelvo
