// The last control state and library summary the web application posted, as the side windows
// and the desk widget read them back. Both are stored as posted (any JSON value) and never
// emptied once filled; readers share the lock, a post holds it only to swap the value in.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "server/http.hpp"

namespace kelvo {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// GET /control/state calls the state stale once this much has passed since the last post.
inline constexpr std::chrono::seconds kStaleAfter{6};

struct ControlState {
  mutable std::shared_mutex mutex;
  // The last body posted to /control/state and the monotonic instant it was stored. Guarded by mutex.
  std::optional<std::pair<Json, std::chrono::steady_clock::time_point>> posted;
  // The control bridge's monotonic clock (stale test and long-poll deadline). Set before the
  // server serves (tests replace it), read-only afterwards.
  MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
};

struct LibrarySnapshot {
  mutable std::shared_mutex mutex;
  std::optional<Json> snapshot;  // guarded by mutex
};

// The reply of GET /control/state for what is stored at `now`: the stored object with "stale"
// set, {"stale":true} before the first post.
Json control_state_reply(const ControlState& state, std::chrono::steady_clock::time_point now);

}  // namespace kelvo
