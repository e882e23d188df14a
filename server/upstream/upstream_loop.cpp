#include "server/upstream/upstream_loop.hpp"

#include <openssl/crypto.h>
#include <pthread.h>

#include <future>
#include <limits>
#include <stdexcept>

namespace kelvo {

UpstreamLoop& UpstreamLoop::get() {
  // Never destroyed: the thread runs until the process ends, and clients may be released by
  // static destructors of other files.
  static UpstreamLoop* const loop = new UpstreamLoop();
  return *loop;
}

UpstreamLoop::UpstreamLoop() {
  // The forwarding's thread is detached and may be mid-transfer at exit: no OpenSSL clean-up then.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
  multi_ = curl_multi_init();
  if (multi_ == nullptr) throw std::runtime_error("curl_multi_init failed");
  std::promise<std::thread::id> started;
  // Detached: the one loop is never freed, so `this` outlives the thread; the process ends it
  // wherever it is, which the OpenSSL setting above makes harmless.
  std::thread([this, &started] {
    pthread_setname_np(pthread_self(), "kelvo-upstream");
    started.set_value(std::this_thread::get_id());
    run();
  }).detach();
  thread_id_ = started.get_future().get();
}

void UpstreamLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  curl_multi_wakeup(multi_);
}

void UpstreamLoop::add(CURL* easy, std::function<void(CURLcode)> done) {
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    // Only a handle that is already added, or out of memory: report it as a failed transfer.
    post([done = std::move(done)] { done(CURLE_OUT_OF_MEMORY); });
    return;
  }
  done_[easy] = std::move(done);
}

void UpstreamLoop::remove(CURL* easy) {
  if (done_.erase(easy) != 0) curl_multi_remove_handle(multi_, easy);
}

void UpstreamLoop::add_round_hook(std::function<void()> hook) {
  round_hooks_.push_back(std::move(hook));
}

namespace {
// The poll's own time limit: in effect none; curl's time-outs and the wake-ups end each wait.
constexpr int kNoTimeLimitMs = std::numeric_limits<int>::max();
}  // namespace

void UpstreamLoop::run() {
  std::vector<std::function<void()>> tasks;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
    tasks.clear();

    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;
      curl_multi_remove_handle(multi_, easy);
      auto it = done_.find(easy);
      if (it == done_.end()) continue;
      auto done = std::move(it->second);
      done_.erase(it);
      done(result);
    }
    for (auto& hook : round_hooks_) hook();

    {
      std::lock_guard lock(mutex_);
      if (!tasks_.empty()) continue;
    }
    // Woken early by curl_multi_wakeup when a task is posted (a wake-up is never lost: it stays
    // pending in curl's wake-up pipe until the next poll), by the transfers' sockets, and at
    // curl's own next time-out, which curl puts in place of ours when it is sooner. Nothing else
    // is due: an idle loop, or one holding an idle stream open, does not wake.
    curl_multi_poll(multi_, nullptr, 0, kNoTimeLimitMs, nullptr);
  }
}

}  // namespace kelvo
