// A posted control state read in one pass, without a JSON tree of the whole body: the text that
// GET /control/state sends back (members in byte order at every level, as the server's writer
// puts them) and a small tree of the members the pop-up and the media controls read.
#pragma once

#include <optional>
#include <string_view>

#include "server/bridge/control_state.hpp"
#include "server/http.hpp"

namespace kelvo {

struct StatePost {
  StateText text;
  // The body's members except those holding lists (the queue): nothing that a state post sets
  // off reads a list, and a member of the wrong type reads as missing there.
  Json members;
};

// The body read as above when it is an object in the plain form this reader takes: no "\u"
// escapes, no repeated member names, numbers that convert without overflow or underflow. None
// for anything else, valid or not; the caller then parses the body as usual, which gives the same
// text and members for every body this reader takes.
std::optional<StatePost> read_state_post(std::string_view body);

}  // namespace kelvo
