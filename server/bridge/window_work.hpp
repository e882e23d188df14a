// Where the handlers' window requests run. Each request waits for the window system's event loop
// to answer (up to the shell's time limit), and a connection's worker serves other connections
// too: work that asks windows runs on one thread of its own instead, in the order it was posted,
// so two pop-ups never interleave their requests and a slow loop holds up no status poll.
#pragma once

#include <functional>

#include "server/http.hpp"

namespace kelvo {

// Runs `work` on the window thread, after the work posted before it.
void post_window_work(std::function<void()> work);

// Runs `work` on the window thread unless the client has gone by then (a request whose client
// gave up is not carried out later); `work` answers through `writer`.
void post_window_work(const ResponseWriterPtr& writer, std::function<void()> work);

}  // namespace kelvo
