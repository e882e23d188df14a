#include "shell/app_setup.hpp"

#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <system_error>
#include <thread>

#include "server/bridge/side_windows.hpp"
#include "server/control_server.hpp"
#include "server/debug_log.hpp"
#include "server/media_controls.hpp"
#include "server/update_trigger.hpp"
#include "shell/mpris.hpp"
#include "shell/program_end.hpp"
#include "shell/toast_watchdog.hpp"
#include "shell/tray.hpp"
#include "shell/update/update_task.hpp"
#include "shell/update_dialogs.hpp"

namespace kelvo {
namespace {

[[noreturn]] void fatal_spawn(const std::system_error& e) {
  std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
  std::fflush(stderr);
  _exit(101);
}

std::shared_ptr<AppHandle>* g_handle = nullptr;  // main thread only; set by the setup step

void show_main() {
  if (!g_handle || !(*g_handle)->window_exists("main")) return;
  (*g_handle)->show("main");
  (*g_handle)->set_focus("main");
}

// "kelvo_music" for "Kelvo Music": the product word in lower case and "_music".
std::string media_name_suffix(const std::string& product) {
  std::string word = product.substr(0, product.find(' '));
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word + "_music";
}

}  // namespace

std::string side_window_url(std::uint16_t port, const char* page) {
  return "http://127.0.0.1:" + std::to_string(port) + "/" + page;
}

void on_window_close_requested(ShellWindow& window, WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::CloseRequested) return;
  gtk_widget_hide(GTK_WIDGET(window.window));
  event.prevent_close = true;
}

std::optional<std::string> app_setup(ShellContext& shell, AppState& state) {
  // 1. The handle for the other threads.
  app_handle_slot().set(shell.handle);
  if (!g_handle) g_handle = new std::shared_ptr<AppHandle>(shell.handle);

  // 2-3. The toast window and its auto-hide thread (started even without the window).
  const std::string toast_url = side_window_url(shell.control_port, "toast");
  if (g_uri_is_valid(toast_url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    auto toast =
        create_side_window(shell.config, {std::string(kToastWindow), toast_url, kToastWidth, kToastHeight, false});
    if (toast.window) {
      debug_log_push("toast window created");
    } else {
      debug_log_push_owned("toast window creation FAILED: " + toast.error);
    }
    try {
      // Detached: it owns its handle, `state` is never freed, and it only reads and hides a window.
      std::thread(toast_watchdog_main, shell.handle, std::ref(state)).detach();
    } catch (const std::system_error& e) {
      fatal_spawn(e);
    }
  }

  // 4. The mini player; its result is not reported.
  const std::string mini_url = side_window_url(shell.control_port, "mini");
  if (g_uri_is_valid(mini_url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    (void)create_side_window(shell.config, {std::string(kMiniWindow), mini_url, kMiniWidth, kMiniHeight, true});
  }

  // 5. Start at login, rewritten at every launch; the outcome is not reported.
  if (!shell.autostart) return std::string("the start-at-login service is not registered");
  (void)shell.autostart->enable();

  // 6. Media controls; without a bus the program runs without them.
  auto controls = MprisService::attach(media_name_suffix(shell.config.product_name), shell.config.product_name,
                                       [&state](const MediaEvent& event) { on_media_control_event(state, event); });
  if (controls) {
    auto locked = std::make_shared<LockedMediaControls>();
    locked->controls = std::move(controls);
    media_controls_slot().set(std::move(locked));
  }

  // 7. The tray.
  if (auto error = build_tray(shell.config, TrayActions{show_main, request_exit}); !error.empty()) return error;

  // 8. The self-update task, with its wake-up channel in UpdateTrigger.
  start_update_task(shell.config, make_gtk_update_dialogs());
  return std::nullopt;
}

}  // namespace kelvo
