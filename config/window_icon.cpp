#include "config/window_icon.hpp"

#ifndef KELVO_WINDOW_ICON_FILE
#error "KELVO_WINDOW_ICON_FILE must name the raw RGBA icon"
#endif

#define KELVO_STR2(x) #x
#define KELVO_STR(x) KELVO_STR2(x)
__asm__(".section .rodata\n.global kelvo_window_icon\n.balign 16\nkelvo_window_icon:\n.incbin \"" KELVO_STR(
    KELVO_WINDOW_ICON_FILE) "\"\n.previous\n");

extern "C" const std::uint8_t kelvo_window_icon[];

namespace kelvo {

std::span<const std::uint8_t> default_window_icon_rgba() { return {kelvo_window_icon, 32 * 32 * 4}; }

}  // namespace kelvo
