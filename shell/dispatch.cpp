/*
 * Queues jobs onto the default GMainContext. dispatch_wait_until_run adds a bounded wait and a
 * counter of given-up jobs that all callers share.
 */
#include "shell/dispatch.hpp"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace kelvo {
namespace {

// Jobs whose callers gave up on them and that have not run yet.
std::atomic<int> jobs_given_up{0};

struct Waited {
  std::mutex mutex;
  std::condition_variable ran;
  enum class State { Queued, Ran, GivenUp } state = State::Queued;  // guarded by mutex
};

}  // namespace

void dispatch(std::function<void()> job) {
  // Owned by the source; the destroy notify frees it after the run or when the source is dropped
  // unrun.
  auto* owned = new std::function<void()>(std::move(job));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

WaitOutcome dispatch_wait_until_run(std::function<void()> job, std::chrono::milliseconds limit) {
  if (jobs_given_up.load(std::memory_order_acquire) > 0) return WaitOutcome::Skipped;
  auto waited = std::make_shared<Waited>();
  dispatch([waited, job = std::move(job)] {
    job();
    std::lock_guard lock(waited->mutex);
    // The caller sets GivenUp and raises the counter under this same mutex, so this decrement
    // always follows its increment.
    if (waited->state == Waited::State::GivenUp) jobs_given_up.fetch_sub(1, std::memory_order_acq_rel);
    waited->state = Waited::State::Ran;
    waited->ran.notify_all();
  });
  std::unique_lock lock(waited->mutex);
  // The predicate also catches a job that ran before the wait began, such as one run inline on the
  // main thread.
  if (waited->ran.wait_for(lock, limit, [&] { return waited->state == Waited::State::Ran; }))
    return WaitOutcome::Answered;
  waited->state = Waited::State::GivenUp;
  jobs_given_up.fetch_add(1, std::memory_order_acq_rel);
  return WaitOutcome::TimedOut;
}

}  // namespace kelvo
