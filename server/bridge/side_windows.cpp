/*
 * Turns a monitor's geometry, and the mini window's box when it shows, into physical-pixel
 * top-left corners for the toast and mini windows. Logical offsets, sizes and gaps are multiplied
 * by the monitor's scale factor, and every coordinate passes through to_physical_pixel, which
 * rounds and clamps to 32 bits. shown_mini_window asks the app for the mini window's box, and
 * toast_position uses that box to place the card next to it instead of in its corner.
 */
#include "server/bridge/side_windows.hpp"

#include <cmath>
#include <limits>

namespace kelvo {

std::int32_t to_physical_pixel(double value) {
  // NaN maps to 0, and values past either int32 limit clamp to that limit so the cast below stays
  // defined; 3e9 gives 2147483647.
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);  // halves away from zero
  if (rounded <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (rounded >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

PhysicalPosition corner_position(const MonitorInfo& monitor, double offset_x, double offset_y) {
  const double s = monitor.scale_factor;
  // Example: a monitor at 1920,0 sized 2560x1440 with scale 2 gives x = 1920 + 2560 - 398*2 = 3684
  // and y = 0 + 1440 - 160*2 = 1120 for the toast.
  return {to_physical_pixel(monitor.position.x + static_cast<double>(monitor.size.width) - offset_x * s),
          to_physical_pixel(monitor.position.y + static_cast<double>(monitor.size.height) - offset_y * s)};
}

PhysicalPosition toast_position(const MonitorInfo& monitor, const std::optional<WindowBox>& mini) {
  if (!mini) return corner_position(monitor, kToastOffsetX, kToastOffsetY);
  const double s = monitor.scale_factor;
  const double right = static_cast<double>(mini->position.x) + mini->size.width;
  const double x = right - kToastWidth * s;
  double y = mini->position.y - (kToastGap + kToastHeight) * s;
  // No room above the mini window on its monitor: the card goes just below it.
  if (y < monitor.position.y) y = static_cast<double>(mini->position.y) + mini->size.height + kToastGap * s;
  return {to_physical_pixel(x), to_physical_pixel(y)};
}

PhysicalPosition mini_position(const MonitorInfo& monitor) {
  return corner_position(monitor, kMiniOffsetX, kMiniOffsetY);
}

std::optional<WindowBox> shown_mini_window(AppHandle& app) {
  if (!app.window_exists(kMiniWindow) || !app.is_visible(kMiniWindow).value_or(false)) return std::nullopt;
  auto position = app.outer_position(kMiniWindow);
  // The size is asked only once a position came back; either answer missing yields nothing.
  auto size = position ? app.outer_size(kMiniWindow) : std::nullopt;
  if (!position || !size) return std::nullopt;
  return WindowBox{*position, *size};
}

}  // namespace kelvo
