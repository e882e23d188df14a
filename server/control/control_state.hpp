// The last now-playing object and library summary the web interface posted.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "server/http.hpp"

namespace kelvo {

struct ControlState {
  std::mutex mutex;
  std::optional<Json> state;                                  // guarded by mutex
  std::optional<std::chrono::steady_clock::time_point> at;    // time of the post, guarded by mutex
};

struct LibrarySnapshot {
  std::mutex mutex;
  std::optional<Json> snapshot;  // guarded by mutex
};

}  // namespace kelvo
