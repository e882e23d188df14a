// The upstream thread: one thread that runs curl's multi interface for every forwarded request
// and every health check, so that many transfers at once never mean many threads. Every curl
// easy and share handle of the upstream road is touched on this thread only.
//
// Other threads reach it through `post`; posted tasks run in order, between curl's own work.
// The loop starts on first use and lives until the process ends.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kelvo {

class UpstreamLoop {
 public:
  static UpstreamLoop& get();

  // Any thread. Runs `task` on the upstream thread, after the tasks posted before it.
  void post(std::function<void()> task);
  bool on_loop_thread() const { return std::this_thread::get_id() == thread_id_; }

  // Upstream thread only. Starts a transfer; `done` runs on this thread with curl's result once
  // the transfer ends. The caller keeps owning `easy` and cleans it up (after `done`, or after
  // `remove`).
  void add(CURL* easy, std::function<void(CURLcode)> done);
  // Upstream thread only. Stops a transfer at once; its `done` never runs.
  void remove(CURL* easy);
  // Upstream thread only. `hook` runs after every round of curl's work, before the loop waits
  // (the forwarding hands the bytes it gathered in the round to their connections there).
  void add_round_hook(std::function<void()> hook);

  UpstreamLoop(const UpstreamLoop&) = delete;
  UpstreamLoop& operator=(const UpstreamLoop&) = delete;

 private:
  UpstreamLoop();
  void run();

  CURLM* multi_;               // upstream thread only (curl_multi_wakeup excepted)
  std::thread::id thread_id_;  // immutable after start
  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;                       // guarded by mutex_
  std::unordered_map<CURL*, std::function<void(CURLcode)>> done_;  // upstream thread only
  std::vector<std::function<void()>> round_hooks_;                 // upstream thread only
};

}  // namespace kelvo
