// What a peer of the desktop media controls asked for, and how the shell answers it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "server/http.hpp"

namespace kelvo {

struct AppState;

struct MediaEvent {
  enum class Kind { Play, Pause, PlayPause, Stop, Next, Previous, Seek, SetPosition, SetVolume, OpenUri, Raise, Quit };
  Kind kind = Kind::Play;
  bool forward = true;                  // Seek: the direction
  std::chrono::microseconds amount{0};  // Seek: the distance; SetPosition: the position
  double volume = 0;                    // SetVolume
  std::string uri;                      // OpenUri
};

// The command for the web interface's long poll, or nothing for events that queue none.
std::optional<Json> media_event_command(const MediaEvent& event);

// The media controls' event handler, on the service's thread. Raise shows and focuses "main"
// (waiting for the event loop); every other event queues its command, if any.
void on_media_control_event(AppState& state, const MediaEvent& event);

}  // namespace kelvo
