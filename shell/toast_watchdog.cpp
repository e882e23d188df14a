/*
 * Runs the toast auto-hide loop. Each round sleeps, then reads the current pop-up's deadline and
 * the clock under the toast lock. After the lock is let go, the round hides the toast window if it
 * is shown. The clock is a parameter, so a pass can run at any given time.
 */
#include "shell/toast_watchdog.hpp"

#include <time.h>

#include <cerrno>

#include "server/app_state.hpp"

namespace kelvo {
namespace {

// 300 ms on the monotonic clock; a signal only shortens the wait to what remains.
void sleep_300ms() {
  timespec left{0, 300'000'000};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

}  // namespace

std::optional<std::uint64_t> wall_clock_ms() {
  timespec now{};
  // For example, 1 s and 250,999,999 ns give 1250.
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec / 1'000'000);
}

void toast_watchdog_pass(AppHandle& app, ToastState& state, const ToastSeq& seq,
                         const std::function<std::optional<std::uint64_t>()>& now_ms) {
  // Zero means no pop-up has been raised, so the lock is not even taken.
  if (seq.load(std::memory_order_acquire) == 0) return;
  std::uint64_t deadline = 0, now = 0;
  {
    std::lock_guard lock(state.mutex);
    if (!state.payload || !state.payload->is_object()) return;
    auto it = state.payload->find("deadline_ms");
    if (it == state.payload->end()) return;
    // Only a whole number that is not negative: fractions and exponents parse as floats.
    if (it->is_number_unsigned()) {
      deadline = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      deadline = static_cast<std::uint64_t>(it->get<std::int64_t>());
    } else {
      return;
    }
    auto clock = now_ms();
    if (!clock) return;
    now = *clock;
  }
  // Equal times keep the toast: with a deadline of 1000, a clock of 1000 keeps it and 1001 hides
  // it. An unknown visibility sends no hide.
  if (now <= deadline) return;
  if (!app.window_exists(kToastWindow)) return;
  if (app.is_visible(kToastWindow).value_or(false)) app.hide(kToastWindow);
}

void toast_watchdog_main(std::shared_ptr<AppHandle> app, AppState& state) {
  for (;;) {
    sleep_300ms();
    toast_watchdog_pass(*app, state.toast, state.toast_seq);
  }
}

}  // namespace kelvo
