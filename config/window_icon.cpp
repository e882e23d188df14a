/*
 * Links the default 32-pixel raw RGBA icon and five PNG renderings into read-only data at build
 * time. Hands them out as spans over the linked bytes. Compiling fails at once if either of the
 * two macros that name the files is missing.
 */
#include "config/window_icon.hpp"

#ifndef KELVO_WINDOW_ICON_FILE
#error "KELVO_WINDOW_ICON_FILE must name the raw RGBA icon"
#endif
#ifndef KELVO_ICON_DIR
#error "KELVO_ICON_DIR must name the folder of the rendered icons"
#endif

// The two-level stringizing expands the argument first, so KELVO_STR(KELVO_ICON_DIR) yields the
// folder's value in quotes rather than the macro's name.
#define KELVO_STR2(x) #x
#define KELVO_STR(x) KELVO_STR2(x)
// Links a file in as read-only bytes between the symbols `name` and `name`_end.
#define KELVO_INCBIN(name, file)                                                                                \
  __asm__(".section .rodata\n.global " #name "\n.global " #name "_end\n.balign 16\n" #name ":\n.incbin \"" file \
          "\"\n" #name "_end:\n.previous\n");                                                                   \
  extern "C" const std::uint8_t name[];                                                                         \
  extern "C" const std::uint8_t name##_end[];

KELVO_INCBIN(kelvo_window_icon, KELVO_STR(KELVO_WINDOW_ICON_FILE))
KELVO_INCBIN(kelvo_window_icon_16, KELVO_STR(KELVO_ICON_DIR) "/16x16.png")
KELVO_INCBIN(kelvo_window_icon_48, KELVO_STR(KELVO_ICON_DIR) "/48x48.png")
KELVO_INCBIN(kelvo_window_icon_64, KELVO_STR(KELVO_ICON_DIR) "/64x64.png")
KELVO_INCBIN(kelvo_window_icon_128, KELVO_STR(KELVO_ICON_DIR) "/128x128.png")
KELVO_INCBIN(kelvo_window_icon_256, KELVO_STR(KELVO_ICON_DIR) "/128x128@2x.png")

namespace kelvo {
namespace {

// The length is the distance between the start label and the _end label that the assembler places
// around each file.
std::span<const std::uint8_t> between(const std::uint8_t* begin, const std::uint8_t* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

std::span<const std::uint8_t> default_window_icon_rgba() {
  // The length is fixed at 32 × 32 × 4 = 4096 bytes rather than measured from the end label, so
  // the raw file must hold at least that many.
  return {kelvo_window_icon, 32 * 32 * 4};
}

std::vector<std::span<const std::uint8_t>> window_icon_pngs() {
  // The order of this list fixes the smallest-first order that callers get.
  return {between(kelvo_window_icon_16, kelvo_window_icon_16_end),
          between(kelvo_window_icon_48, kelvo_window_icon_48_end),
          between(kelvo_window_icon_64, kelvo_window_icon_64_end),
          between(kelvo_window_icon_128, kelvo_window_icon_128_end),
          between(kelvo_window_icon_256, kelvo_window_icon_256_end)};
}

}  // namespace kelvo
