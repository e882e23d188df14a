// The player thread: owns the audio output and the playing queue, takes commands from the channel
// and publishes what it does in PlayerStatus.
//
// The thread is the only writer of the status; it holds the status lock only for its writes and
// for the reads of the queue made during a tick (lock order: status, then the queue). Nothing it
// does waits for a download: tracks open on threads of their own and seeks are carried out by the
// audio thread, so every command is taken at once while they wait.
//
// The output comes and goes (player/output_keeper.hpp). While none is open the thread goes on
// taking commands: a track that has opened waits, its position standing still, and starts by
// itself once an output opens; a Load or Play then reports "device: " with the output's failure,
// and a track that lost its output reports it after `device_grace`. A lost output is replaced
// and the track reloaded at the position last heard.
#pragma once

#include <chrono>

#include "player/audio_output.hpp"
#include "player/command.hpp"
#include "player/status.hpp"
#include "player/streamed_track.hpp"

namespace kelvo {

struct PlayerOptions {
  TrackOpenOptions open;                         // where tracks download, time-outs
  std::chrono::milliseconds tick{200};           // status refresh and hand-over check while playing
  double append_lead = 12.0;                     // seconds before the end to append the next track
  OutputOptions output;                          // what the device list offers
  std::chrono::milliseconds device_grace{5000};  // without an output this long, a track says so
};

// The thread's body; returns when every sender of the channel is gone.
void player_thread_main(PlayerReceiver commands, PlayerStatusHandle status);
void player_thread_main(PlayerReceiver commands, PlayerStatusHandle status, PlayerOptions options);

// The linear factor of a gain in decibels, in single precision.
float gain_factor(float gain_db);

// A seek target as the queue takes it: NaN and negatives give 0; values beyond what a duration
// holds are clamped to the largest one (the source then lands at its end).
double seek_target(double seconds);

}  // namespace kelvo
