// The control server's socket side: the accept loop and one session per connection.
//
// Threads: the acceptor and every session run on the runtime's worker threads; each connection
// has its own strand, so its reads, writes and response state are never touched concurrently.
// Handlers run on that strand and may answer later from any thread through their writer. The
// acceptor runs on the first of the contexts it is given; connections go to each in turn, the
// first left out when there are three or more.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/router.hpp"
#include "server/runtime.hpp"

namespace kelvo {

struct AppState;

// 127.0.0.1:`port` bound but not listening: the address is held, and a connection to it is
// refused until `listen_control` starts listening.
struct ControlSocket {
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;  // null when the address could not be bound
  std::uint16_t port = 0;                                    // the port asked for (0 = any free one)
  boost::system::error_code error;                           // why it could not be bound or listen

  // "127.0.0.1:17600 is in use by another program", or "cannot listen on 127.0.0.1:17600: " and
  // the system's text. Empty while there is no error.
  std::string failure() const;
};

ControlSocket bind_control(boost::asio::io_context& io, std::uint16_t port);

// Listens on a bound socket and accepts connections for ever, spread over `contexts`. Returns the
// bound port, or 0 when the socket cannot listen (its `error` says why). `widget_origins` replaces
// the build's.
std::uint16_t listen_control(AppState& state, const ConnectionContexts& contexts, std::shared_ptr<const Router> router,
                             ControlSocket& socket,
                             std::optional<std::vector<std::string>> widget_origins = std::nullopt);

// Binds and listens on 127.0.0.1:`port` (0 = any free port). Returns the bound port, or 0 when
// the socket cannot be opened (the error is reported on standard error).
std::uint16_t listen_control(AppState& state, const ConnectionContexts& contexts, std::shared_ptr<const Router> router,
                             std::uint16_t port, std::optional<std::vector<std::string>> widget_origins = std::nullopt);

// The same with every connection on `io`.
inline std::uint16_t listen_control(AppState& state, boost::asio::io_context& io, std::shared_ptr<const Router> router,
                                    ControlSocket& socket,
                                    std::optional<std::vector<std::string>> widget_origins = std::nullopt) {
  return listen_control(state, ConnectionContexts{&io}, std::move(router), socket, std::move(widget_origins));
}
inline std::uint16_t listen_control(AppState& state, boost::asio::io_context& io, std::shared_ptr<const Router> router,
                                    std::uint16_t port,
                                    std::optional<std::vector<std::string>> widget_origins = std::nullopt) {
  return listen_control(state, ConnectionContexts{&io}, std::move(router), port, std::move(widget_origins));
}

}  // namespace kelvo
