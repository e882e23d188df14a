// The one road from any thread to the window system's event loop (the main thread).
//
// `dispatch` queues a job on the default GMainContext and returns at once; when the caller is
// the main thread itself (it owns that context) the job runs before `dispatch` returns.
// `dispatch_wait` also waits for the job's answer; it gives nothing when the job could not run
// (the loop was torn down before it got to it). Never call either while holding a lock that a
// job may take.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>

namespace kelvo {

void dispatch(std::function<void()> job);

template <typename F, typename R = std::invoke_result_t<F>>
std::optional<R> dispatch_wait(F job) {
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> answer = promise->get_future();
  // The promise lives in the job; a job dropped unrun breaks it, which ends the wait.
  dispatch([promise, job = std::move(job)]() mutable { promise->set_value(job()); });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

}  // namespace kelvo
