/*
 * Implements AppHandle for GTK windows, so code on any thread can show, move, query and script the
 * shell's windows by label. Each call looks its label up in the window registry on the calling
 * thread, then runs a small GTK action on the main thread through on_window, waiting at most one
 * second. An unknown label, a timed-out wait or a skipped one all read as false or an empty
 * optional. Positions and sizes cross this interface in physical pixels, converted with the scale
 * factor of the window or monitor. Only close does not wait.
 */
#include "shell/gtk_app_handle.hpp"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <cmath>

#include "server/debug_log.hpp"
#include "shell/dispatch.hpp"
#include "shell/window_registry.hpp"

namespace kelvo {
namespace {

// How long a window request waits for the main loop. A loop that is busy longer has the request
// skipped (and the ones after it, until the loop is back), so a pop-up or a window route cannot
// hold its caller for the length of a stall.
constexpr std::chrono::milliseconds kWindowAnswerLimit{1000};

// Runs `f(window)` on the main thread; nothing when the label is unknown or the loop did not run
// it in time.
template <typename F, typename R = std::invoke_result_t<F, ShellWindow&>>
std::optional<R> on_window(std::string_view label, F f) {
  // The lookup happens on the caller's thread, before dispatch; the job works on what was found
  // here.
  auto window = window_registry().find(label);
  if (!window) return std::nullopt;
  // Stays Answered unless the wait reports otherwise; only a timeout is logged, since a skipped
  // request follows one already logged.
  WaitOutcome outcome = WaitOutcome::Answered;
  auto answer =
      dispatch_wait_for([window, f = std::move(f)]() mutable -> R { return f(*window); }, kWindowAnswerLimit, &outcome);
  if (outcome == WaitOutcome::TimedOut) {
    debug_log_push_owned("window " + std::string(label) + " did not answer within 1 s; its requests are skipped " +
                         "until the main loop is back");
  }
  return answer;
}

// Maps the action's completion to true, so an empty answer from on_window becomes false.
template <typename F>
bool on_window_ok(std::string_view label, F f) {
  return on_window(label,
                   [f = std::move(f)](ShellWindow& w) mutable {
                     f(w);
                     return true;
                   })
      .value_or(false);
}

int scale_of(GtkWindow* window) {
  // Never below 1, so set_position never divides by zero.
  return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
}

bool is_mapped(GtkWindow* window) {
  return gtk_widget_get_mapped(GTK_WIDGET(window));
}

// Focus requests carry the X server's time: a request stamped 0 may be refused by the window
// manager's focus-stealing rules.
guint32 focus_timestamp(GtkWindow* window) {
  // Without a current event GTK gives GDK_CURRENT_TIME; on X11 the server's time is fetched
  // instead.
  guint32 t = gtk_get_current_event_time();
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (t == GDK_CURRENT_TIME && gdk && GDK_IS_X11_WINDOW(gdk)) t = gdk_x11_get_server_time(gdk);
#else
  (void)window;
#endif
  return t;
}

// Why a request that has a window did not happen.
std::string failure_text(std::string_view label) {
  // Looks the label up again: a window that exists now is taken to mean the wait timed out or was
  // skipped.
  if (!window_registry().find(label)) return "no window labelled \"" + std::string(label) + "\"";
  return "the main loop did not answer within 1 s";
}

class GtkAppHandle final : public AppHandle {
 public:
  bool window_exists(std::string_view label) override { return window_registry().find(label) != nullptr; }

  bool show(std::string_view label) override { return show_reporting(label).ok; }
  WindowResult show_reporting(std::string_view label) override {
    if (on_window_ok(label, [](ShellWindow& w) { gtk_widget_show(GTK_WIDGET(w.window)); })) return true;
    return WindowResult::failure(failure_text(label));
  }
  bool hide(std::string_view label) override {
    return on_window_ok(label, [](ShellWindow& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
  }
  bool set_focus(std::string_view label) override {
    return on_window_ok(label, [](ShellWindow& w) {
      // Raises the window, then moves keyboard focus to the web view when one is attached.
      gtk_window_present_with_time(w.window, focus_timestamp(w.window));
      if (w.view) gtk_widget_grab_focus(GTK_WIDGET(w.view));
    });
  }
  bool unminimize(std::string_view label) override {
    return on_window_ok(label, [](ShellWindow& w) { gtk_window_deiconify(w.window); });
  }
  std::optional<bool> is_visible(std::string_view label) override {
    return on_window(label, [](ShellWindow& w) -> bool { return gtk_widget_get_visible(GTK_WIDGET(w.window)); });
  }
  std::optional<bool> is_focused(std::string_view label) override {
    return on_window(label, [](ShellWindow& w) -> bool { return gtk_window_is_active(w.window); });
  }
  std::optional<PhysicalPosition> outer_position(std::string_view label) override {
    return on_window(label, [](ShellWindow& w) {
      // The position gtk_window_move takes: the frame's top-left corner.
      int x = 0, y = 0;
      // Worked example: a window at logical x 100 on a scale-2 display reports 200.
      gtk_window_get_position(w.window, &x, &y);
      const int s = scale_of(w.window);
      return PhysicalPosition{x * s, y * s};
    });
  }
  std::optional<PhysicalSize> outer_size(std::string_view label) override {
    return on_window(label, [](ShellWindow& w) {
      int width = 0, height = 0;
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
      // A mapped window reports its frame extents, decorations included; an unmapped one falls
      // back to gtk_window_get_size.
      if (gdk && is_mapped(w.window)) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        width = frame.width;
        height = frame.height;
      } else {
        gtk_window_get_size(w.window, &width, &height);
      }
      const int s = scale_of(w.window);
      // Negative products are clamped to 0 before the unsigned cast.
      return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width * s)),
                          static_cast<std::uint32_t>(std::max(0, height * s))};
    });
  }
  std::optional<double> scale_factor(std::string_view label) override {
    return on_window(label, [](ShellWindow& w) { return static_cast<double>(scale_of(w.window)); });
  }
  std::optional<MonitorInfo> current_monitor(std::string_view label) override {
    auto answer = on_window(label, [](ShellWindow& w) -> std::optional<MonitorInfo> {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
      GdkMonitor* monitor = nullptr;
      // An unmapped window is placed by its position instead; the primary monitor is the last
      // resort.
      if (gdk && is_mapped(w.window)) {
        monitor = gdk_display_get_monitor_at_window(display, gdk);
      } else {
        int x = 0, y = 0;
        gtk_window_get_position(w.window, &x, &y);
        monitor = gdk_display_get_monitor_at_point(display, x, y);
      }
      if (!monitor) monitor = gdk_display_get_primary_monitor(display);
      if (!monitor) return std::nullopt;
      GdkRectangle area;
      gdk_monitor_get_geometry(monitor, &area);
      // Uses the monitor's own scale, which may differ from the window's.
      const int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
      MonitorInfo info;
      info.position = {area.x * s, area.y * s};
      info.size = {static_cast<std::uint32_t>(std::max(0, area.width * s)),
                   static_cast<std::uint32_t>(std::max(0, area.height * s))};
      info.scale_factor = s;
      return info;
    });
    // Flattens both layers: an unknown label, a missed wait and no monitor all give nullopt.
    return answer ? *answer : std::nullopt;
  }
  bool set_position(std::string_view label, PhysicalPosition p) override {
    return on_window_ok(label, [p](ShellWindow& w) {
      const double s = scale_of(w.window);
      // Physical to logical with rounding: x 301 at scale 2 is 150.5, which lround makes 151.
      gtk_window_move(w.window, static_cast<int>(std::lround(p.x / s)), static_cast<int>(std::lround(p.y / s)));
    });
  }
  bool set_ignore_cursor_events(std::string_view label, bool ignore) override {
    return on_window_ok(label, [ignore](ShellWindow& w) {
      // Realizing makes sure the GdkWindow exists even before the window is first shown.
      gtk_widget_realize(GTK_WIDGET(w.window));
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
      if (!gdk) return;
      if (ignore) {
        cairo_region_t* empty = cairo_region_create();
        // An empty input shape lets pointer events pass through; the null region below restores
        // the default shape.
        gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
        cairo_region_destroy(empty);
      } else {
        gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
      }
    });
  }
  bool set_always_on_top(std::string_view label, bool on_top) override {
    return on_window_ok(label, [on_top](ShellWindow& w) { gtk_window_set_keep_above(w.window, on_top); });
  }
  bool eval(std::string_view label, std::string script) override { return eval_reporting(label, std::move(script)).ok; }
  WindowResult eval_reporting(std::string_view label, std::string script) override {
    if (on_window_ok(label, [script = std::move(script)](ShellWindow& w) {
          // A window without a view still counts as done; the script's result and errors are not
          // collected.
          if (w.view) {
            webkit_web_view_evaluate_javascript(w.view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
          }
        }))
      return true;
    return WindowResult::failure(failure_text(label));
  }
  void close(std::string_view label) override {
    auto window = window_registry().find(label);
    if (!window) return;
    // Queued without waiting and without a result; gtk_window_close acts like a user's close
    // request.
    dispatch([window] { gtk_window_close(window->window); });
  }
};

}  // namespace

// The handle keeps no state of its own; every call goes through the window registry.
std::shared_ptr<AppHandle> make_gtk_app_handle() {
  return std::make_shared<GtkAppHandle>();
}

}  // namespace kelvo
