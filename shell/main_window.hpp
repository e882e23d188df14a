// Creates the web-view windows of the shell. Main thread only.
#pragma once

#include <string>

#include "config/app_config.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace kelvo {

// The web context every window of the shell shares: persistent website data in the
// per-application data directory, the application scheme, and the shell's marker script.
WebKitWebContext* shell_web_context(const AppConfig& config);

// Sets the default icon of every window from the configuration's raw RGBA icon.
void set_default_window_icon(const AppConfig& config);

struct MainWindow {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// Builds the window described by `window` and loads its start page through the scheme.
MainWindow create_config_window(const AppConfig& config, const WindowConfig& window);

}  // namespace kelvo
