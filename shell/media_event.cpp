/*
 * Turns requests from the desktop media controls into commands for the web interface's long poll,
 * or acts on them directly. media_event_command builds each command's JSON. on_media_control_event
 * sends Raise to the main window through the app handle and hands every other event's command, if
 * it has one, to push_command.
 */
#include "shell/media_event.hpp"

#include "server/app_handle.hpp"
#include "server/app_state.hpp"
#include "server/bridge/push_command.hpp"

namespace kelvo {
namespace {

// The shell's way into the command queue for the long poll.
void push_media_command(AppState& state, Json command) {
  push_command(state, std::move(command));
}

}  // namespace

std::optional<Json> media_event_command(const MediaEvent& event) {
  using Kind = MediaEvent::Kind;
  switch (event.kind) {
    case Kind::Play:
    case Kind::Pause:
    case Kind::PlayPause:
    case Kind::Stop:
      // All four playback requests queue the same toggle, so the command does not say which state
      // was asked for.
      return Json{{"action", "toggle"}};
    case Kind::Next:
      return Json{{"action", "next"}};
    case Kind::Previous:
      return Json{{"action", "previous"}};
    case Kind::SetPosition: {
      // Split so the fraction survives: 2,500,000 µs gives 2 s and 500,000,000 ns, sent as 2.5.
      const auto whole = std::chrono::duration_cast<std::chrono::seconds>(event.amount);
      const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(event.amount - whole);
      return Json{{"action", "seek"},
                  {"value", static_cast<double>(whole.count()) + static_cast<double>(rest.count()) / 1e9}};
    }
    case Kind::Seek:
    case Kind::SetVolume:
    case Kind::OpenUri:
    case Kind::Raise:
    case Kind::Quit:
      return std::nullopt;
  }
  return std::nullopt;
}

void on_media_control_event(AppState& state, const MediaEvent& event) {
  if (event.kind == MediaEvent::Kind::Raise) {
    const auto* app = app_handle_slot().get();
    // Raise is dropped when there is no handle or no window labelled main.
    if (!app || !(*app)->window_exists("main")) return;
    (*app)->show("main");
    (*app)->set_focus("main");
    return;
  }
  if (auto command = media_event_command(event)) push_media_command(state, std::move(*command));
}

}  // namespace kelvo
