// The pop-up ("toast") and mini player windows: their names, sizes and where they go on a
// monitor. The shell builds the windows with these sizes; the pop-up and mini routes place them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "server/app_handle.hpp"

namespace kelvo {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kToastWindow = "toast";
inline constexpr std::string_view kMiniWindow = "mini";

// The windows' sizes, logical pixels.
inline constexpr int kToastWidth = 380, kToastHeight = 96;
inline constexpr int kMiniWidth = 420, kMiniHeight = 128;
// From the monitor's right and bottom edges to the window's top-left corner, logical pixels.
inline constexpr double kToastOffsetX = 398, kToastOffsetY = 160;
inline constexpr double kMiniOffsetX = 444, kMiniOffsetY = 218;
// The gap the pop-up keeps to the mini window, logical pixels.
inline constexpr double kToastGap = 18;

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

// Where the mini window goes when it is shown: its corner of the monitor.
PhysicalPosition mini_position(const MonitorInfo& monitor);

// Where the mini window is while it shows; nothing while it is hidden or cannot be asked.
std::optional<WindowBox> shown_mini_window(AppHandle& app);

}  // namespace kelvo
