// How the control server reaches the shell's windows without knowing GTK.
//
// The shell implements AppHandle. Every call is a request to the window system's event loop
// (the main thread); calls made from other threads wait for its answer. Callers never hold a
// lock across a call. Positions and sizes are physical pixels; a failed request, or a window
// that does not exist, gives false / nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/set_once.hpp"

namespace kelvo {

struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
};
struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
};
// The answer of a request whose failure is reported with the window system's error text.
struct WindowResult {
  WindowResult(bool success = true) : ok(success) {}  // NOLINT(google-explicit-constructor)
  static WindowResult failure(std::string text) {
    WindowResult result(false);
    result.error = std::move(text);
    return result;
  }
  explicit operator bool() const { return ok; }

  bool ok = true;
  std::string error;  // the window system's description when !ok
};

struct MonitorInfo {
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual bool window_exists(std::string_view label) = 0;
  virtual bool show(std::string_view label) = 0;
  virtual bool hide(std::string_view label) = 0;
  virtual bool set_focus(std::string_view label) = 0;
  virtual bool unminimize(std::string_view label) = 0;
  virtual std::optional<bool> is_visible(std::string_view label) = 0;
  virtual std::optional<bool> is_focused(std::string_view label) = 0;
  virtual std::optional<PhysicalPosition> outer_position(std::string_view label) = 0;
  virtual std::optional<PhysicalSize> outer_size(std::string_view label) = 0;
  virtual std::optional<double> scale_factor(std::string_view label) = 0;
  // The monitor the window is on; nothing when it has none or the request fails.
  virtual std::optional<MonitorInfo> current_monitor(std::string_view label) = 0;
  virtual bool set_position(std::string_view label, PhysicalPosition position) = 0;
  virtual bool set_ignore_cursor_events(std::string_view label, bool ignore) = 0;
  virtual bool set_always_on_top(std::string_view label, bool on_top) = 0;
  // Runs a script in the window's page; does not wait for the script's result.
  virtual bool eval(std::string_view label, std::string script) = 0;
  // `show` and `eval` for callers that log a failure: the window system's error text comes with
  // it. A shell that has no text keeps these defaults.
  virtual WindowResult show_reporting(std::string_view label) {
    return show(label) ? WindowResult(true) : WindowResult::failure("the window request failed");
  }
  virtual WindowResult eval_reporting(std::string_view label, std::string script) {
    return eval(label, std::move(script)) ? WindowResult(true) : WindowResult::failure("the window request failed");
  }
  // Asks the window to close (the shell turns that into a hide); does not wait.
  virtual void close(std::string_view label) = 0;
};

using AppHandleSlot = SetOnce<std::shared_ptr<AppHandle>>;

// The process-wide cell, filled by the shell's setup step.
AppHandleSlot& app_handle_slot();

}  // namespace kelvo
