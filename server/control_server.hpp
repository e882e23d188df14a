// The loopback control server.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "server/runtime.hpp"

namespace kelvo {

struct AppState;

inline constexpr std::uint16_t kControlPort = 17600;

// The server task. Binds 127.0.0.1:`port` at once, on the calling thread (a connection is refused
// until the server listens); then, on the first context's thread, the first hub health check, the
// watch loop, and listening for ever, connections spread over `contexts`. `on_listening` gets the
// bound port (`port` 0 = any free one), or 0 when the socket could not listen after all; it runs
// on a runtime thread, and `failure` is then the reason. Returns the reason the address could not
// be bound (see ControlSocket::failure), or an empty text once the task is posted; without the
// address nothing is posted, not even the watch loop, and `on_listening` is not called.
using ListeningCallback = std::function<void(std::uint16_t port, const std::string& failure)>;

std::string start_control_server(AppState& state, ConnectionContexts contexts, std::uint16_t port = kControlPort,
                                 ListeningCallback on_listening = nullptr);

// The same on the runtime's workers.
inline std::string start_control_server(AppState& state, Runtime& runtime, std::uint16_t port = kControlPort,
                                        ListeningCallback on_listening = nullptr) {
  return start_control_server(state, runtime.contexts(), port, std::move(on_listening));
}

// The same with every connection on `io`'s threads.
inline std::string start_control_server(AppState& state, boost::asio::io_context& io, std::uint16_t port = kControlPort,
                                        ListeningCallback on_listening = nullptr) {
  return start_control_server(state, ConnectionContexts{&io}, port, std::move(on_listening));
}

}  // namespace kelvo
