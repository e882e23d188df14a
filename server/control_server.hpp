// The loopback control server.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>

#include "server/runtime.hpp"

namespace kelvo {

struct AppState;

inline constexpr std::uint16_t kControlPort = 17600;

// The server task: the first hub health check, the watch loop, then listening on
// 127.0.0.1:`port` for ever. Runs on the runtime's workers, connections spread over them;
// returns at once (everything is posted).
void start_control_server(AppState& state, Runtime& runtime, std::uint16_t port = kControlPort);

// The same with every connection on `io`'s threads.
void start_control_server(AppState& state, boost::asio::io_context& io, std::uint16_t port = kControlPort);

// The same; `on_listening` then gets the bound port (`port` 0 = any free one), or 0 when the
// socket could not be opened. It runs on a runtime thread.
void start_control_server(AppState& state, boost::asio::io_context& io, std::uint16_t port,
                          std::function<void(std::uint16_t)> on_listening);

}  // namespace kelvo
