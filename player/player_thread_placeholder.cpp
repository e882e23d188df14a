// Placeholder until the player is built: takes commands and does nothing with them.
#include "player/player_thread.hpp"

namespace kelvo {

void player_thread_main(PlayerReceiver commands, PlayerStatusHandle) {
  PlayerCommand command;
  while (commands.recv(command) == RecvStatus::Item) {
  }
}

}  // namespace kelvo
