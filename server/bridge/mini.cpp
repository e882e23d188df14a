// The mini player's window routes: /mini/toggle and /mini/drag.
#include "server/bridge/side_windows.hpp"
#include "server/bridge/window_work.hpp"
#include "server/route_support.hpp"
#include "server/routes.hpp"

namespace kelvo {

namespace {

constexpr std::size_t kDragBodyLimit = 4'096;

// Null unless a handle is stored and its mini window exists, so both routes leave the windows
// alone while there is no mini window.
std::shared_ptr<AppHandle> mini_window_handle() {
  const auto* cell = app_handle_slot().get();
  if (!cell || !*cell || !(*cell)->window_exists(kMiniWindow)) return nullptr;
  return *cell;
}

}  // namespace

void handle_mini_toggle(const RequestContext&, Request&&, ResponseWriterPtr writer) {
  post_window_work(writer, [writer] {
    if (auto app = mini_window_handle()) {
      // An unknown visibility counts as hidden, so the window is shown.
      if (app->is_visible(kMiniWindow).value_or(false)) {
        app->hide(kMiniWindow);
      } else {
        // The window is placed for its current monitor before it is shown, and stays where it was
        // when no monitor is reported.
        if (auto monitor = app->current_monitor(kMiniWindow)) app->set_position(kMiniWindow, mini_position(*monitor));
        app->show(kMiniWindow);
        app->set_always_on_top(kMiniWindow, true);
      }
    }
    // The reply is no content whether or not a window was found.
    reply_no_content(writer);
  });
}

void handle_mini_drag(const RequestContext&, Request&& request, ResponseWriterPtr writer) {
  auto body = json_body_or_reply(request, writer, kDragBodyLimit);
  if (!body) return;
  // The offsets are read on this worker before the window work is posted; without a body the
  // handler has already stopped above.
  const double dx = number_or_zero(*body, "dx"), dy = number_or_zero(*body, "dy");
  post_window_work(writer, [writer, dx, dy] {
    if (auto app = mini_window_handle()) {
      auto position = app->outer_position(kMiniWindow);
      // The scale is asked for only when the position is known, and without either the window
      // stays put. The offsets are multiplied by the scale, e.g. dx 10 at scale 2 moves the window
      // 20 physical pixels right.
      auto scale = position ? app->scale_factor(kMiniWindow) : std::nullopt;
      if (position && scale)
        app->set_position(kMiniWindow,
                          {to_physical_pixel(position->x + dx * *scale), to_physical_pixel(position->y + dy * *scale)});
    }
    reply_no_content(writer);
  });
}

}  // namespace kelvo
