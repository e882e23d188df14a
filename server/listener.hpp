// The control server's socket side: the accept loop and one session per connection.
//
// Threads: the acceptor and every session run on the runtime's worker threads; each connection
// has its own strand, so its reads, writes and response state are never touched concurrently.
// Handlers run on that strand and may answer later from any thread through their writer. The
// acceptor runs on the first of the contexts it is given; connections go to each in turn, the
// first left out when there are three or more.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>

#include "server/router.hpp"
#include "server/runtime.hpp"

namespace kelvo {

struct AppState;

// Opens 127.0.0.1:`port` (0 = any free port) and accepts connections for ever. Returns the
// bound port, or 0 when the socket cannot be opened (the error is reported on standard error).
std::uint16_t listen_control(AppState& state, const ConnectionContexts& contexts,
                             std::shared_ptr<const Router> router, std::uint16_t port);

// Every connection on `io`.
inline std::uint16_t listen_control(AppState& state, boost::asio::io_context& io, std::shared_ptr<const Router> router,
                                    std::uint16_t port) {
  return listen_control(state, ConnectionContexts{&io}, std::move(router), port);
}

}  // namespace kelvo
