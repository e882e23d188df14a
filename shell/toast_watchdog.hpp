// The toast auto-hide thread: every 300 ms, once a pop-up was raised, hides the "toast" window
// when the current pop-up's "deadline_ms" (wall clock, ms since 1970) has passed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "server/app_handle.hpp"
#include "server/bridge/popup.hpp"

namespace kelvo {
struct AppState;
}

namespace kelvo {

// The wall clock in milliseconds since 1970; nothing while it reads earlier than that.
std::optional<std::uint64_t> wall_clock_ms();

// The checks of one pass after its sleep. Takes the state's lock only to read the deadline and
// the clock, never across a window request.
void toast_watchdog_pass(AppHandle& app, ToastState& state, const ToastSeq& seq,
                         const std::function<std::optional<std::uint64_t>()>& now_ms = wall_clock_ms);

// The thread's body, over the pop-up records of `state`; never returns.
[[noreturn]] void toast_watchdog_main(std::shared_ptr<AppHandle> app, AppState& state);

}  // namespace kelvo
