#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kelvo {

// The default window icon: 32 x 32 pixels, raw RGBA, 8 bits a channel, rows from the top.
std::span<const std::uint8_t> default_window_icon_rgba();

// The same drawing at the other sizes a window manager asks for (16, 48, 64, 128 and 256 pixels
// square), each a PNG file, smallest first.
std::vector<std::span<const std::uint8_t>> window_icon_pngs();

}  // namespace kelvo
