// The four upstream clients, built once at start in the order hub 0, 1, 2, then the public API.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <stdexcept>

#include "server/upstream/upstream.hpp"
#include "server/upstream/upstream_loop.hpp"

namespace kelvo {

namespace {

// The port the hub's URL names (the pins override only the address for that host and port).
std::string url_port(const std::string& url) {
  UpstreamLoop::get();  // curl_global_init first
  // The port comes from libcurl's URL parser; CURLU_DEFAULT_PORT makes an https base URL that
  // names no port give its scheme's default, 443, so a pin always carries a port.
  CURLU* parsed = curl_url();
  if (parsed == nullptr) throw UpstreamBuildError("lan client", "out of memory");
  char* port = nullptr;
  const bool ok = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  // The port is read only when both calls succeeded.
  std::string result = ok ? port : "";
  curl_free(port);
  // Both libcurl objects are released before the throw, so a bad URL leaves nothing allocated.
  curl_url_cleanup(parsed);
  if (!ok) throw UpstreamBuildError("lan client", "the hub base URL does not parse: " + url);
  return result;
}

// The pin "host:port:address"; the address must be a numeric IPv4 literal.
std::string pin(const std::string& host, const std::string& port, const std::string& address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    throw UpstreamBuildError("invalid socket address", "not an IPv4 socket address: " + address + ":" + port);
  }
  return host + ":" + port + ":" + address;
}

// A failure in any of the three hub clients (a root that is not PEM, no share handle) is
// relabelled "lan client".
HttpClient hub_client(const UpstreamSettings& s, std::vector<std::string> resolve) {
  try {
    return make_http_client(s.hub_base_url, std::move(resolve), s.hub_root_certificate, {}, s.limits);
  } catch (const std::exception& e) {
    throw UpstreamBuildError("lan client", e.what());
  }
}

}  // namespace

// what() joins label and detail; each is also kept on its own.
UpstreamBuildError::UpstreamBuildError(std::string label, std::string detail)
    : std::runtime_error(label + ": " + detail), label_(std::move(label)), detail_(std::move(detail)) {}

// Only these five fields come from the service settings; the others keep UpstreamSettings'
// defaults.
UpstreamSettings upstream_settings(const ServiceSettings& s) {
  UpstreamSettings result;
  result.hub_host = s.hub_host;
  result.hub_base_url = s.hub_base_url;
  result.cloud_api_base_url = s.cloud_api_base_url;
  result.hub_root_certificate = s.hub_root_certificate;
  result.hub_lan_address = s.hub_lan_address;
  return result;
}

UpstreamClients build_upstream_clients(const UpstreamSettings& s) {
  // The port is read and both pins are checked before any client is built, so a bad URL or address
  // throws first.
  const std::string port = url_port(s.hub_base_url);
  const std::string local = pin(s.hub_host, port, s.hub_local_address);
  const std::string lan = pin(s.hub_host, port, s.hub_lan_address);
  UpstreamClients clients;
  // Hub 0 goes to the local address, hub 1 to the LAN address, and hub 2 resolves the host through
  // DNS; the probe tries them in this order.
  clients.hub[0] = hub_client(s, {local});
  clients.hub[1] = hub_client(s, {lan});
  clients.hub[2] = hub_client(s, {});
  try {
    // The public-API client has no pins and no private root, and it may use its own CA file.
    clients.cloud = make_http_client(s.cloud_api_base_url, {}, {}, s.cloud_ca_file, s.limits);
  } catch (const std::exception& e) {
    throw UpstreamBuildError("cloud client", e.what());
  }
  return clients;
}

UpstreamClients build_upstream_clients(const ServiceSettings& settings) {
  return build_upstream_clients(upstream_settings(settings));
}

}  // namespace kelvo
