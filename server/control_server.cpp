// The server task: first health check, watch loop, router, listening socket — in that order, so
// no request can see the hub choice from before the first check.
#include "server/control_server.hpp"

#include <boost/asio/post.hpp>
#include <mutex>

#include "server/app_state.hpp"
#include "server/listener.hpp"
#include "server/upstream/upstream.hpp"

namespace kelvo {

namespace {

void start_on(AppState& state, ConnectionContexts contexts, std::uint16_t port,
              std::function<void(std::uint16_t)> on_listening) {
  auto& io = *contexts.front();
  boost::asio::post(io, [&state, &io, contexts = std::move(contexts), port, on_listening = std::move(on_listening)] {
    // Blocks this worker for the check (at most ~4.5 s); nothing else is served yet.
    const auto selected = probe_upstream(state.upstream_clients);
    {
      std::unique_lock lock(state.selected_upstream.mutex);
      state.selected_upstream.index = selected;
    }
    spawn_upstream_watch_loop(state, io.get_executor());
    auto router = std::make_shared<const Router>(make_control_router(proxy_upstream));
    const std::uint16_t bound = listen_control(state, contexts, std::move(router), port);
    if (on_listening) on_listening(bound);
  });
}

}  // namespace

void start_control_server(AppState& state, boost::asio::io_context& io, std::uint16_t port,
                          std::function<void(std::uint16_t)> on_listening) {
  start_on(state, ConnectionContexts{&io}, port, std::move(on_listening));
}

void start_control_server(AppState& state, Runtime& runtime, std::uint16_t port) {
  start_on(state, runtime.contexts(), port, nullptr);
}

void start_control_server(AppState& state, boost::asio::io_context& io, std::uint16_t port) {
  start_on(state, ConnectionContexts{&io}, port, nullptr);
}

}  // namespace kelvo
