// The road to the music service: the hub clients and the public-API client, the hub health check,
// and the forwarding of every request the control server does not answer itself.
//
// Threads: every transfer (health checks included) runs on the upstream thread
// (upstream_loop.hpp). `proxy_upstream` and `probe_upstream_async` return at once and may be called
// from any thread; `probe_upstream` blocks its caller until the check is over (at most ~4.5 s).
// `selected_upstream` is locked only to read or store the index, never across a transfer.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "server/http.hpp"
#include "server/upstream/http_client.hpp"

namespace kelvo {

struct AppState;

inline constexpr std::chrono::milliseconds kHealthCheckTimeout{1500};
inline constexpr std::chrono::milliseconds kHealthCheckInterval{60'000};
// The most reply bytes the forwarding gathers into one chunk for the connection's writer.
inline constexpr std::size_t kForwardChunkLimit = 256 * 1024;

struct UpstreamClients {
  std::array<HttpClient, 3> hub;  // pinned to the local address, pinned to the LAN address, resolved normally
  HttpClient cloud;               // the public API: system roots only
};

// What the clients are built from. The build's values come from `ServiceSettings`; tests give
// their own root, their own pins and their own roots for the public API.
struct UpstreamSettings {
  std::string hub_host;
  std::string hub_base_url;        // "https://" + hub_host + ":" + port; the pins use this port
  std::string cloud_api_base_url;  // "https://" + host + "/api"
  std::string hub_root_certificate;
  std::string hub_local_address = "127.0.0.1";  // client 0's pin
  std::string hub_lan_address;                  // client 1's pin
  std::string cloud_ca_file;                    // replaces the system roots for the public API; empty in the build
  TransferLimits limits;                        // the build keeps the defaults; tests shorten them
};

UpstreamSettings upstream_settings(const ServiceSettings& settings);

// Why the clients could not be built: `label` names what failed ("lan client" for a hub client,
// "cloud client" for the public API, "invalid socket address" for a pin whose address does not
// parse) and `detail` says why; what() is both, "label: detail".
class UpstreamBuildError : public std::runtime_error {
 public:
  UpstreamBuildError(std::string label, std::string detail);
  const std::string& label() const { return label_; }
  const std::string& detail() const { return detail_; }

 private:
  std::string label_, detail_;
};

// Builds the four clients. Throws UpstreamBuildError.
UpstreamClients build_upstream_clients(const UpstreamSettings& settings);
UpstreamClients build_upstream_clients(const ServiceSettings& settings);

// Index of the first hub client whose GET base + "/health" answers 2xx within 1.5 s (connection,
// TLS and the reply's head; the body is not read), or none. Blocks its caller; never call it on
// the upstream thread.
std::optional<std::size_t> probe_upstream(const std::array<HttpClient, 3>& clients);
// The same check without blocking: `done` runs on the upstream thread. `clients` must outlive it.
void probe_upstream_async(const std::array<HttpClient, 3>& clients,
                          std::function<void(std::optional<std::size_t>)> done);

// Re-checks the hub `interval` after the end of each check, for ever, and stores each result
// under the write lock. Waits on a timer of `executor`; the checks run on the upstream thread.
void spawn_upstream_watch_loop(AppState& state, boost::asio::any_io_executor executor,
                               std::chrono::milliseconds interval = kHealthCheckInterval);

// The control server's start-up of the road, in this order: the first check (off the runtime's
// threads), its result stored under the write lock, the watch loop spawned, then `ready` posted to
// `executor` (the server binds its port there, so no request sees the value from before).
void start_upstream_road(AppState& state, boost::asio::any_io_executor executor, std::function<void()> ready,
                         std::chrono::milliseconds interval = kHealthCheckInterval);

// The fallback route: forwards the request to the selected hub, or the public API, and streams
// the reply through `writer`. Returns at once. A request whose body was over the fallback's limit
// (`ctx.body_over_limit`, or a body longer than kForwardBodyLimit) gets a bare 400. A body still
// arriving (`ctx.body_stream`) goes out as it comes once it is whole or fills its window; one that
// passes the limit on the way, or that the client stops sending, ends the request with that 400.
// An upstream that goes quiet for its client's stall limit ends the request with a 502, or cuts
// its reply, and makes the hub be checked again soon.
void proxy_upstream(const RequestContext& ctx, Request&& request, ResponseWriterPtr writer);

}  // namespace kelvo
