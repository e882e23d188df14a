// Placeholder road until the forwarding is built: no hub is ever found and every forwarded
// request answers a bare 502.
#include "server/upstream/upstream.hpp"

namespace kelvo {

UpstreamClients build_upstream_clients(const ServiceSettings& s) {
  const std::string host(s.hub_host);
  const std::string root(s.hub_root_certificate);
  UpstreamClients clients;
  clients.hub[0] = {{host + ":8443:127.0.0.1"}, root};
  clients.hub[1] = {{host + ":8443:" + std::string(s.hub_lan_address)}, root};
  clients.hub[2] = {{}, root};
  return clients;
}

std::optional<std::size_t> probe_upstream(const std::array<HttpClient, 3>&) { return std::nullopt; }

void spawn_upstream_watch_loop(AppState&, boost::asio::any_io_executor) {}

void proxy_upstream(const RequestContext&, Request&&, ResponseWriterPtr writer) {
  Response response{http::status::bad_gateway, 11};
  writer->send(std::move(response));
}

}  // namespace kelvo
