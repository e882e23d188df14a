// The shell's way into the command queue: the media-controls thread calls this for each media
// key. Same rule as POST /control/cmd: appended unless 64 are queued, then one long poll woken.
#pragma once

#include "server/http.hpp"

namespace kelvo {

struct AppState;

void push_command(AppState& state, Json command);

}  // namespace kelvo
