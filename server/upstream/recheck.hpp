// The health check run again soon after a forwarded request failed on every upstream, so a
// service that comes back is used within seconds rather than at the next 60-second check. At most
// one such check starts per kRecheckSpacing, so a dead service is not hammered; the 60-second
// check runs as before, apart from these.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace kelvo {

struct AppState;

inline constexpr std::chrono::milliseconds kRecheckSpacing{5000};
// A failure this close to the moment the next check may start waits for that check.
inline constexpr std::chrono::milliseconds kRecheckJoin{1000};

// Upstream thread only (the struct lives in AppState).
struct UpstreamRecheck {
  using Waiter = std::function<void(std::optional<std::size_t>)>;
  std::optional<std::chrono::steady_clock::time_point> last_start;  // of the last of these checks
  bool running = false;
  bool scheduled = false;       // a check waits for its slot
  std::vector<Waiter> waiting;  // requests waiting for the running check's result
};

// Upstream thread only. A request failed on every upstream. When a check may start now, or one is
// running, `then` gets its result once it is over (the hub found, or none), after the result is
// stored in `selected_upstream`. Otherwise a check is set for the first moment one may start
// (`executor`'s timer), whose result is stored as well, and `then` gets none at once, or that
// check's result when it is at most kRecheckJoin away.
void recheck_after_failure(AppState& state, boost::asio::any_io_executor executor, UpstreamRecheck::Waiter then);

}  // namespace kelvo
