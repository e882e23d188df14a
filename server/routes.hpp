// The handlers of the control server's routes, in the order the router registers them.
#pragma once

#include "server/http.hpp"

namespace kelvo {

#define KELVO_HANDLER(name) void name(const RequestContext& ctx, Request&& request, ResponseWriterPtr writer)

// Control bridge, song pop-up, mini player
KELVO_HANDLER(handle_control_state);
KELVO_HANDLER(handle_control_library);
KELVO_HANDLER(handle_control_cmd);
KELVO_HANDLER(handle_control_commands);
KELVO_HANDLER(handle_control_signout);
// Player
KELVO_HANDLER(handle_player_load);
KELVO_HANDLER(handle_player_spectrum);
KELVO_HANDLER(handle_check_update);
KELVO_HANDLER(handle_player_waveform);
KELVO_HANDLER(handle_player_preload);
KELVO_HANDLER(handle_player_cmd);
KELVO_HANDLER(handle_player_status);
KELVO_HANDLER(handle_player_devices);
// Side pages
KELVO_HANDLER(handle_mini_page);
KELVO_HANDLER(handle_mini_toggle);
KELVO_HANDLER(handle_mini_drag);
KELVO_HANDLER(handle_toast_page);
KELVO_HANDLER(handle_toast_data);
KELVO_HANDLER(handle_toast_ready);
KELVO_HANDLER(handle_toast_click);
KELVO_HANDLER(handle_control_debug);
// Desk widget
KELVO_HANDLER(handle_edge_page);
KELVO_HANDLER(handle_ghost_png);

#undef KELVO_HANDLER

}  // namespace kelvo
