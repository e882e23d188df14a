// The player thread: owns the audio output and the playing queue, takes commands from the channel
// and publishes what it does in PlayerStatus.
#pragma once

#include "player/command.hpp"
#include "player/status.hpp"

namespace kelvo {

// The thread's body; returns when every sender of the channel is gone.
void player_thread_main(PlayerReceiver commands, PlayerStatusHandle status);

}  // namespace kelvo
