// The loopback control server.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>

namespace kelvo {

struct AppState;

inline constexpr std::uint16_t kControlPort = 17600;

// The server task: the first hub health check, the watch loop, then listening on
// 127.0.0.1:`port` for ever. Runs on `io`'s threads; returns at once (everything is posted).
void start_control_server(AppState& state, boost::asio::io_context& io, std::uint16_t port = kControlPort);

}  // namespace kelvo
