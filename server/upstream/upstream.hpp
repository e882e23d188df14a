// The road to the music service: the hub clients and the public-API client, the hub health check,
// and the forwarding of every request the control server does not answer itself.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "config/app_config.hpp"
#include "server/http.hpp"
#include "server/upstream/http_client.hpp"

namespace kelvo {

struct AppState;

struct UpstreamClients {
  std::array<HttpClient, 3> hub;  // pinned to 127.0.0.1, pinned to the LAN address, resolved normally
  HttpClient cloud;               // the public API: system roots only
};

// Builds the four clients from the build's settings (or a test's).
UpstreamClients build_upstream_clients(const ServiceSettings& settings);

// Index of the first hub client that passes the health check, or none. Blocks at most ~4.5 s.
std::optional<std::size_t> probe_upstream(const std::array<HttpClient, 3>& clients);

// Re-checks the hub 60 s after the end of each check, for ever.
void spawn_upstream_watch_loop(AppState& state, boost::asio::any_io_executor executor);

// The fallback route: forwards the request to the selected hub, or the public API.
void proxy_upstream(const RequestContext& ctx, Request&& request, ResponseWriterPtr writer);

}  // namespace kelvo
