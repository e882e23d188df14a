// One upstream HTTP client: a libcurl configuration built once at start and applied to every
// transfer made through it. Immutable after start and used by many transfers at once without a
// lock; every transfer that uses it runs on the upstream thread (upstream_loop.hpp).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kelvo {

// How long a transfer may wait on its upstream. A hub that takes a connection and then stalls, or
// a pooled connection that died with a change of network, ends a request with these rather than
// holding it for minutes.
struct TransferLimits {
  std::chrono::milliseconds connect{10'000};  // the TCP connection and the TLS handshake
  std::chrono::seconds stall{30};             // no byte either way this long ends a forwarded request
  std::chrono::seconds keep_alive_idle{30};   // TCP keep-alive probes on a quiet connection after this
};

namespace detail {
struct CurlClient;  // the libcurl side: share handle (DNS, connections, TLS sessions), pins, root
}

struct HttpClient {
  std::string base_url;              // what the client's requests are appended to, no trailing slash
  std::vector<std::string> resolve;  // CURLOPT_RESOLVE entries, "host:port:address"
  std::string extra_root_pem;        // trusted next to the system roots; empty = system roots only
  std::string ca_file;               // replaces the system roots' file; empty = the system's (tests)
  TransferLimits limits;
  std::shared_ptr<const detail::CurlClient> curl;  // built by make_http_client

  // Sets this client's options on a curl easy handle (a CURL*), the connect limit and TCP
  // keep-alive included; the stall limit is the forwarding's to set. Upstream thread only.
  void apply(void* easy) const;
};

// Builds a client. Throws std::runtime_error when the root does not parse as PEM or libcurl
// cannot give a share handle.
HttpClient make_http_client(std::string base_url, std::vector<std::string> resolve, std::string extra_root_pem,
                            std::string ca_file = {}, TransferLimits limits = {});

}  // namespace kelvo
