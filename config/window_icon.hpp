#pragma once

#include <cstdint>
#include <span>

namespace kelvo {

// The default window icon: 32 x 32 pixels, raw RGBA, 8 bits a channel, rows from the top.
std::span<const std::uint8_t> default_window_icon_rgba();

}  // namespace kelvo
