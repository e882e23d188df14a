// The shell with its real windows, setup step and window requests, driven line by line on
// standard input for the end-to-end scripts (which have no control server to drive it).
// The side windows take their pages from 127.0.0.1:PORT (the first argument, else 17600).
// Each command prints one answer line. Requests are made from the input thread, so every one
// goes through the dispatch to the main thread as the control server's would.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "config/app_config.hpp"
#include "server/app_state.hpp"
#include "server/bridge/popup.hpp"
#include "server/upstream/upstream.hpp"
#include "shell/app_setup.hpp"
#include "shell/dialogs.hpp"
#include "shell/dispatch.hpp"
#include "shell/gtk_app_handle.hpp"
#include "shell/toast_watchdog.hpp"

using namespace kelvo;

namespace {

std::string yes_no(std::optional<bool> b) {
  return b ? (*b ? "true" : "false") : "none";
}
std::string ok(bool b) {
  return b ? "ok" : "failed";
}

// The harness's one AppState, built on first use and never freed.
AppState& harness_state() {
  static auto* state = [] {
    auto clients = build_upstream_clients(service_settings());
    return new AppState(std::move(clients.hub), std::move(clients.cloud), make_player_status(),
                        make_channel<PlayerCommand>().first);
  }();
  return *state;
}

std::string run(AppHandle& app, const std::string& line) {
  std::istringstream in(line);
  std::string cmd, label;
  in >> cmd >> label;
  if (cmd == "exists") return yes_no(app.window_exists(label));
  if (cmd == "show") return ok(static_cast<bool>(app.show(label)));
  if (cmd == "hide") return ok(app.hide(label));
  if (cmd == "focus") return ok(app.set_focus(label));
  if (cmd == "unminimize") return ok(app.unminimize(label));
  if (cmd == "visible") return yes_no(app.is_visible(label));
  if (cmd == "focused") return yes_no(app.is_focused(label));
  if (cmd == "position") {
    auto p = app.outer_position(label);
    return p ? std::to_string(p->x) + " " + std::to_string(p->y) : "none";
  }
  if (cmd == "size") {
    auto s = app.outer_size(label);
    return s ? std::to_string(s->width) + " " + std::to_string(s->height) : "none";
  }
  if (cmd == "scale") {
    auto s = app.scale_factor(label);
    return s ? std::to_string(static_cast<int>(*s)) : "none";
  }
  if (cmd == "monitor") {
    auto m = app.current_monitor(label);
    return m ? std::to_string(m->position.x) + " " + std::to_string(m->position.y) + " " +
                   std::to_string(m->size.width) + " " + std::to_string(m->size.height) + " " +
                   std::to_string(static_cast<int>(m->scale_factor))
             : "none";
  }
  if (cmd == "move") {
    int x = 0, y = 0;
    in >> x >> y;
    return ok(app.set_position(label, {x, y}));
  }
  if (cmd == "ignore" || cmd == "top") {
    int on = 0;
    in >> on;
    return ok(cmd == "ignore" ? app.set_ignore_cursor_events(label, on) : app.set_always_on_top(label, on));
  }
  if (cmd == "eval") {
    std::string script;
    std::getline(in >> std::ws, script);
    return ok(static_cast<bool>(app.eval(label, script)));
  }
  if (cmd == "close") {
    app.close(label);
    return "ok";
  }
  if (cmd == "title") {
    // The page's document title, read on the main thread.
    auto window = window_registry().find(label);
    if (!window) return "none";
    return dispatch_wait([window] {
             const char* t = window->view ? webkit_web_view_get_title(window->view) : nullptr;
             return std::string(t ? t : "");
           })
        .value_or("none");
  }
  if (cmd == "toast-deadline-in") {
    // A pop-up raised now whose deadline is `label` milliseconds away, as the song pop-up sets it.
    const auto now = wall_clock_ms().value_or(0);
    {
      std::lock_guard lock(harness_state().toast.mutex);
      harness_state().toast.payload = Json{{"deadline_ms", now + std::stoull(label)}};
    }
    harness_state().toast_seq.fetch_add(1);
    return std::to_string(now);
  }
  if (cmd == "now") return std::to_string(wall_clock_ms().value_or(0));
  if (cmd == "open-flagged") {
    // The main window's settings with every flag that the configuration leaves off turned on,
    // and those it turns on off, as window "flagged" titled "Flagged".
    return dispatch_wait([] {
             WindowConfig flagged = generate_app_context().windows.at(0);
             flagged.label = "flagged";
             flagged.title = "Flagged";
             flagged.maximizable = flagged.minimizable = false;
             flagged.maximized = flagged.transparent = flagged.zoom_hotkeys = flagged.incognito = true;
             flagged.drag_drop = false;
             flagged.background[3] = 0;
             return ok(create_app_window(generate_app_context(), flagged) != nullptr);
           })
        .value_or("failed");
  }
  if (cmd == "prefers-dark") {
    // The toolkit setting the web views' popups are drawn with.
    return dispatch_wait([] {
             gboolean dark = FALSE;
             g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
             return yes_no(dark != FALSE);
           })
        .value_or("none");
  }
  if (cmd == "ephemeral" || cmd == "zoom") {
    auto window = window_registry().find(label);
    if (!window || !window->view) return "none";
    return dispatch_wait([window, cmd] {
             if (cmd == "ephemeral") return yes_no(webkit_web_view_is_ephemeral(window->view));
             char level[16];
             std::snprintf(level, sizeof level, "%.1f", webkit_web_view_get_zoom_level(window->view));
             return std::string(level);
           })
        .value_or("none");
  }
  return "unknown command";
}

}  // namespace

int main(int argc, char** argv) {
  static const auto port = static_cast<std::uint16_t>(argc > 1 ? std::stoi(argv[1]) : 17600);
  static AppConfig config = generate_app_context();
  gdk_set_allowed_backends("x11,*");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  register_dialog_service(config.product_name);
  set_window_event_handler(on_window_close_requested);
  set_default_window_icon(config);

  static auto handle = make_gtk_app_handle();
  static AutostartService autostart(config.product_name, "/usr/bin/kelvo-desktop");
  static AppState* state = &harness_state();
  g_idle_add(
      [](gpointer) -> gboolean {
        for (const auto& window : config.windows) create_app_window(config, window);
        ShellContext shell{config, handle, &autostart, port};
        if (auto error = app_setup(shell, *state)) {
          std::fprintf(stderr, "Failed to setup app: %s\n", error->c_str());
          std::exit(101);
        }
        // Detached: it only reads standard input until "quit" or its end, and reaches the GTK loop
        // through `dispatch`; the process ends with the loop, wherever the reader is.
        std::thread([] {
          std::cout << "ready" << std::endl;
          std::string line;
          while (std::getline(std::cin, line)) {
            if (line == "quit") break;
            std::cout << run(*handle, line) << std::endl;
          }
          dispatch([] { gtk_main_quit(); });
        }).detach();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  std::fflush(nullptr);
  _exit(0);
}
