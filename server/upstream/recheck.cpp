#include "server/upstream/recheck.hpp"

#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>

#include "server/app_state.hpp"
#include "server/upstream/upstream.hpp"
#include "server/upstream/upstream_loop.hpp"

namespace kelvo {
namespace {

using Clock = std::chrono::steady_clock;

bool may_start(const UpstreamRecheck& r, Clock::time_point now) {
  return !r.running && (!r.last_start || now - *r.last_start >= kRecheckSpacing);
}

void start_check(AppState& state) {
  auto& r = state.upstream_recheck;
  r.running = true;
  r.last_start = Clock::now();
  probe_upstream_async(state.upstream_clients, [&state](std::optional<std::size_t> found) {
    {
      std::unique_lock lock(state.selected_upstream.mutex);
      state.selected_upstream.index = found;
    }
    auto& r = state.upstream_recheck;
    r.running = false;
    auto waiting = std::move(r.waiting);
    r.waiting.clear();
    for (auto& then : waiting) then(found);
  });
}

void schedule_check(AppState& state, boost::asio::any_io_executor executor) {
  auto& r = state.upstream_recheck;
  if (r.scheduled) return;
  r.scheduled = true;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor);
  timer->expires_at(*r.last_start + kRecheckSpacing);
  timer->async_wait([&state, executor, timer](const boost::system::error_code& ec) {
    if (ec) return;  // the runtime is shutting down
    UpstreamLoop::get().post([&state, executor] {
      auto& r = state.upstream_recheck;
      r.scheduled = false;
      if (r.running) return;  // a failure started one meanwhile
      if (may_start(r, Clock::now())) {
        start_check(state);
      } else {
        schedule_check(state, executor);
      }
    });
  });
}

}  // namespace

void recheck_after_failure(AppState& state, boost::asio::any_io_executor executor, UpstreamRecheck::Waiter then) {
  auto& r = state.upstream_recheck;
  if (r.running) {
    r.waiting.push_back(std::move(then));
    return;
  }
  if (may_start(r, Clock::now())) {
    r.waiting.push_back(std::move(then));
    start_check(state);
    return;
  }
  schedule_check(state, std::move(executor));
  // A failure just before the next check may start (a client that retries every few seconds is
  // out of step with the spacing by milliseconds) waits for that check rather than missing it.
  if (*r.last_start + kRecheckSpacing - Clock::now() <= kRecheckJoin) {
    r.waiting.push_back(std::move(then));
    return;
  }
  then(std::nullopt);
}

}  // namespace kelvo
