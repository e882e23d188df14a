// The song pop-up: its process-wide records and the work every state post does besides being
// stored (track change, media-controls feed, pop-up).
//
// All of it runs on the control server's worker threads, several posts at a time. No lock is
// held across another lock or across a window request; window requests wait for the event
// loop's answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "server/app_handle.hpp"
#include "server/http.hpp"

namespace kelvo {

inline constexpr std::string_view kDefaultAccent = "#ffb1cf";
inline constexpr std::uint64_t kToastShowMs = 4800;
// From the monitor's right and bottom edges to the window's top-left corner, logical pixels.
inline constexpr double kToastOffsetX = 398, kToastOffsetY = 160;
inline constexpr double kMiniOffsetX = 444, kMiniOffsetY = 218;
// The toast window's size and the gap it keeps to the mini window, logical pixels.
inline constexpr double kToastWidth = 380, kToastHeight = 96, kToastGap = 18;

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kToastWindow = "toast";
inline constexpr std::string_view kMiniWindow = "mini";

struct ToastState {
  std::mutex mutex;
  std::optional<Json> payload;  // the current pop-up payload; guarded by mutex, never emptied
};

// The track id of the latest state post; none when that post had none.
struct LastTrackId {
  std::mutex mutex;
  std::optional<std::int64_t> id;  // guarded by mutex
};

// Process-wide records, never freed.
ToastState& toast_state();
LastTrackId& last_track_id();
// Pop-ups raised so far; 0 = none yet, the first pop-up is 1. Read without a lock.
std::atomic<std::uint64_t>& toast_seq();

// The track id of a posted state: "track"."id" when it is an integer in the signed 64-bit range.
std::optional<std::int64_t> posted_track_id(const Json& state);

// The pop-up payload for a posted state, pop-up number `seq`, built at wall-clock time `now`.
Json build_toast_payload(const Json& state, std::uint64_t seq, std::chrono::system_clock::time_point now);

// A physical pixel coordinate: nearest whole pixel, halves away from zero, within 32 bits.
std::int32_t to_physical_pixel(double value);

// The top-left corner `offset` logical pixels in from the monitor's bottom-right corner; the
// monitor's origin counts, so a monitor that is not at 0,0 gets its own corner.
PhysicalPosition corner_position(const MonitorInfo& monitor, double offset_x, double offset_y);

struct WindowBox {
  PhysicalPosition position;
  PhysicalSize size;
};

// Where the pop-up goes: its corner of the monitor, or, while the mini window shows (`mini`, its
// outer box), just above it with the same right edge and an 18 px gap, so the card never covers
// its buttons; below it when there is no room above on the monitor.
PhysicalPosition toast_position(const MonitorInfo& monitor, const std::optional<WindowBox>& mini);

// True only when there is an app handle, a main window, and that window answers that it is focused.
bool main_in_foreground();

// Runs for every POST /control/state before the body is stored; never fails.
void apply_state_post(const Json& state);

}  // namespace kelvo
