// The loopback control server.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <string>

namespace kelvo {

struct AppState;

inline constexpr std::uint16_t kControlPort = 17600;

// The server task. Binds 127.0.0.1:`port` at once, on the calling thread (a connection is refused
// until the server listens); then, on `io`'s threads, the first hub health check, the watch loop,
// and listening for ever. `on_listening` gets the bound port (`port` 0 = any free one), or 0 when
// the socket could not listen after all; it runs on a runtime thread, and `failure` is then the
// reason. Returns the reason the address could not be bound (see ControlSocket::failure), or
// an empty text once the task is posted; without the address nothing is posted, not even the
// watch loop, and `on_listening` is not called.
std::string start_control_server(AppState& state, boost::asio::io_context& io, std::uint16_t port = kControlPort,
                                 std::function<void(std::uint16_t port, const std::string& failure)> on_listening =
                                     nullptr);

}  // namespace kelvo
