// The setup step, run once on the main thread when the event loop is ready and "main" exists,
// and the window-event handler of every window.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config/app_config.hpp"
#include "server/app_handle.hpp"
#include "shell/autostart.hpp"
#include "shell/main_window.hpp"

namespace kelvo {

struct AppState;

struct ShellContext {
  const AppConfig& config;
  std::shared_ptr<AppHandle> handle;
  const AutostartService* autostart = nullptr;  // registered at start
  std::uint16_t control_port = 17600;           // where the side windows' pages come from
};

// A side window's page on the control server at `port`.
std::string side_window_url(std::uint16_t port, const char* page);

// Nothing on success, else the error that ends the process ("Failed to setup app: ...").
std::optional<std::string> app_setup(ShellContext& shell, AppState& state);

// Every close request becomes a hide; the window stays.
void on_window_close_requested(ShellWindow& window, WindowEvent& event);

}  // namespace kelvo
