// The last control state and library summary the web application posted, as the side windows
// and the desk widget read them back. Both are stored as posted (any JSON value) and never
// emptied once filled; readers share the lock, a post holds it only to swap the value in.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "server/http.hpp"

namespace kelvo {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// GET /control/state calls the state stale once this much has passed since the last post.
inline constexpr std::chrono::seconds kStaleAfter{6};

// A posted state kept as the reply text that GET /control/state sends, split where "stale" goes
// among the members in name order: a GET joins the pieces around its own "stale" and never copies
// a JSON tree. A body that is not an object has no members here (it is answered as {"stale": …}).
struct StateText {
  std::string before;  // the members whose names sort before "stale", as "name":value,...
  std::string after;   // the members whose names sort after it
};

StateText state_text_of(const Json& body);

struct ControlState {
  mutable std::shared_mutex mutex;
  // The last body posted to /control/state and the monotonic instant it was stored. Guarded by
  // mutex; the text itself is immutable, so a reader copies the pointer and lets go of the lock.
  std::optional<std::pair<std::shared_ptr<const StateText>, std::chrono::steady_clock::time_point>> posted;
  // The control bridge's monotonic clock (stale test and long-poll deadline). Set before the
  // server serves (tests replace it), read-only afterwards.
  MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
};

struct LibrarySnapshot {
  mutable std::shared_mutex mutex;
  // The JSON text of the last post, as GET /control/library sends it; null before the first.
  // Guarded by mutex; the text itself is immutable.
  std::shared_ptr<const std::string> text;
};

// The reply text of GET /control/state for what is stored at `now`: the stored object with
// "stale" set, {"stale":true} before the first post.
std::string control_state_reply(const ControlState& state, std::chrono::steady_clock::time_point now);

}  // namespace kelvo
