// The server task: the address bound, the first health check, watch loop, router, listening —
// in that order, so no request can see the hub choice from before the first check, and no page is
// shown against an address another program holds.
#include "server/control_server.hpp"

#include <boost/asio/post.hpp>
#include <mutex>

#include "server/app_state.hpp"
#include "server/listener.hpp"
#include "server/upstream/upstream.hpp"

namespace kelvo {

std::string start_control_server(AppState& state, ConnectionContexts contexts, std::uint16_t port,
                                 ListeningCallback on_listening) {
  auto& io = *contexts.front();
  auto socket = std::make_shared<ControlSocket>(bind_control(io, port));
  if (!socket->acceptor) return socket->failure();
  boost::asio::post(io, [&state, &io, contexts = std::move(contexts), socket, on_listening = std::move(on_listening)] {
    // Blocks this worker for the check (at most ~4.5 s); nothing else is served yet.
    const auto selected = probe_upstream(state.upstream_clients);
    {
      std::unique_lock lock(state.selected_upstream.mutex);
      state.selected_upstream.index = selected;
    }
    spawn_upstream_watch_loop(state, io.get_executor());
    auto router = std::make_shared<const Router>(make_control_router(proxy_upstream));
    const std::uint16_t bound = listen_control(state, contexts, std::move(router), *socket);
    if (on_listening) on_listening(bound, socket->failure());
  });
  return {};
}

}  // namespace kelvo
