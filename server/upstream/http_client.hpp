// One upstream HTTP client: a libcurl configuration built once at start and applied to every
// transfer made through it. Used concurrently without a lock (it is never changed after start).
#pragma once

#include <string>
#include <vector>

namespace kelvo {

struct HttpClient {
  std::vector<std::string> resolve;  // CURLOPT_RESOLVE entries, "host:port:address"
  std::string extra_root_pem;        // trusted next to the system roots; empty = system roots only
};

}  // namespace kelvo
