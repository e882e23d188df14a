// The tray icon over libayatana-appindicator3, loaded at run time: without the library (or
// without a tray host to show it) the program simply has no tray. Main thread only.
#pragma once

#include <string>

#include "config/app_config.hpp"

namespace kelvo {

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Up;
};

// What the tray does; the handlers below call these.
struct TrayActions {
  void (*show_main)() = nullptr;
  void (*quit)() = nullptr;
};

// Only a released left click counts.
bool tray_click_shows_main(const TrayIconEvent& event);

void on_tray_icon_event(const TrayActions& actions, const TrayIconEvent& event);
void on_tray_menu_event(const TrayActions& actions, const std::string& item_id);

// Builds the menu ("show", "quit") and the icon "main". Returns an error text when a step
// fails; a missing library is no error (the tray is left out).
std::string build_tray(const AppConfig& config, const TrayActions& actions);

}  // namespace kelvo
