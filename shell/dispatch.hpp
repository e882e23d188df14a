// The one road from any thread to the window system's event loop (the main thread).
//
// `dispatch` queues a job on the default GMainContext and returns at once; when the caller is
// the main thread itself (it owns that context) the job runs before `dispatch` returns.
// `dispatch_wait` also waits for the job's answer; it gives nothing when the job could not run
// (the loop was torn down before it got to it). Never call either while holding a lock that a
// job may take.
//
// `dispatch_wait_for` bounds the wait: a loop that has not run the job within the limit is given
// up on (the job still runs when the loop gets to it; its answer is dropped), and while such a job
// has not run, later ones are given up at once, since each would only wait out its own limit.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>

namespace kelvo {

void dispatch(std::function<void()> job);

enum class WaitOutcome { Answered, TimedOut, Skipped };

// Runs `job` through `dispatch` and waits at most `limit` for it to have run.
WaitOutcome dispatch_wait_until_run(std::function<void()> job, std::chrono::milliseconds limit);

template <typename F, typename R = std::invoke_result_t<F>>
std::optional<R> dispatch_wait_for(F job, std::chrono::milliseconds limit, WaitOutcome* outcome = nullptr) {
  // Shared with the job, which may run after the caller has gone.
  auto answer = std::make_shared<std::optional<R>>();
  const WaitOutcome result =
      dispatch_wait_until_run([answer, job = std::move(job)]() mutable { answer->emplace(job()); }, limit);
  if (outcome) *outcome = result;
  if (result != WaitOutcome::Answered) return std::nullopt;
  return std::move(*answer);
}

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
