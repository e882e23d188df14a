// The player thread's channel message. Variants keep the order of their tags.
#pragma once

#include <string>
#include <variant>

#include "player/channel.hpp"

namespace kelvo {

struct LoadCommand {
  float gain_db = 0;    // loudness gain in decibels
  double duration = 0;  // seconds as the caller knows it; 0 or less when unknown
  std::string url;      // stream URL
};
struct PreloadCommand {
  float gain_db = 0;
  double duration = 0;
  std::string url;
};
struct PlayCommand {};
struct PauseCommand {};
struct SeekCommand {
  double seconds = 0;  // target position in the current track
};
struct SetVolumeCommand {
  float level = 1;  // user volume, 0 to 1
};
struct SetDeviceCommand {
  std::string name;  // "" = the system default
};
struct SetRateCommand {
  double rate = 1;  // playback rate, pitch kept; limited to 0.5 to 4; holds across loads
};
// Lets go of the current track, the one opening and the preloaded one: a later Play has nothing
// to resume. Volume, rate and device stay.
struct StopCommand {};

using PlayerCommand = std::variant<LoadCommand, PreloadCommand, PlayCommand, PauseCommand, SeekCommand,
                                   SetVolumeCommand, SetDeviceCommand, SetRateCommand, StopCommand>;

using PlayerSender = Sender<PlayerCommand>;
using PlayerReceiver = Receiver<PlayerCommand>;

}  // namespace kelvo
