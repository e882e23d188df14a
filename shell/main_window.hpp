// Creates the web-view windows of the shell and registers them by label. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/app_config.hpp"
#include "shell/window_registry.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace kelvo {

// The web context every window of the shell shares: persistent website data in the
// per-application data directory and the application scheme.
WebKitWebContext* shell_web_context(const AppConfig& config);

// Sets the default icon list of every window: the configuration's raw RGBA icon and its PNG sizes.
void set_default_window_icon(const AppConfig& config);

// Every web view gets a content manager of its own (the marker script first); each page hook
// adds its scripts and message handlers to it. Hooks are added before the first window is built.
using PageHook = std::function<void(WebKitUserContentManager*, GtkWindow*)>;
void add_page_hook(PageHook hook);

// What a window reports to the shell's window-event handler.
struct WindowEvent {
  enum class Kind { CloseRequested };
  Kind kind = Kind::CloseRequested;
  bool prevent_close = false;  // set by the handler to keep the window
};
using WindowEventHandler = void (*)(ShellWindow& window, WindowEvent& event);
// The handler of every event of every window; set before the first window is built.
void set_window_event_handler(WindowEventHandler handler);

// Builds one of the configuration's own windows (the main window), loads its start page through
// the app scheme and registers it. The side windows are built by create_side_window.
std::shared_ptr<ShellWindow> create_app_window(const AppConfig& config, const WindowConfig& window);

// A borderless, transparent, always-on-top window outside the task bar that loads an http page,
// created hidden.
struct SideWindowSettings {
  std::string label;
  std::string url;
  int width = 0, height = 0;  // inner size, logical pixels
  bool focused = true;        // whether the window and its view take the focus when first shown
};
// The window, or the reason it could not be built.
struct SideWindowResult {
  std::shared_ptr<ShellWindow> window;
  std::string error;
};
SideWindowResult create_side_window(const AppConfig& config, const SideWindowSettings& settings);

}  // namespace kelvo
