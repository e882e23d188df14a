// The service's route table: a call's path, split into percent-decoded segments, against
// patterns of literal segments, "{}" (any one segment, handed to the handler) and a last "*" (any
// rest, also none), in registration order: the first route whose pattern and methods fit wins.
// A call that no route takes gets its table's fallback reply.
//
// The tables are built once and read without a lock; the handlers run with the service's mutex
// held.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "devhub/http_server.hpp"

namespace kelvo::devhub {

class Service;

using Segments = std::vector<std::string>;
using Params = std::vector<std::string>;  // the segments that stood for "{}", in order
using Handler = Reply (Service::*)(const Call& call, const Params& params);

// The methods a route takes, as a mask; kGet also takes HEAD, kAny every method there is.
enum Methods : unsigned {
  kGet = 1,
  kPost = 2,
  kPut = 4,
  kPatch = 8,
  kDelete = 16,
  kAny = ~0u,
};

// What a route asks of the caller before its handler runs.
enum class Access {
  Open,          // nothing: health, enrolment, pictures (an image element sends no token)
  Token,         // a good bearer token
  TokenOrQuery,  // a good bearer token, or the access_token query (streams handed to a player)
};

struct Route {
  unsigned methods;
  std::string_view pattern;  // "playlists/{}/tracks"; "" is the path "/"
  Access access;
  Handler handler;
};

class RouteTable {
 public:
  RouteTable(std::vector<Route> routes, int fallback_status, std::string fallback_message);

  // The first route that takes the call, with its "{}" segments in `params`; null for none.
  const Route* match(std::string_view method, const Segments& path, Params& params) const;
  // Whether some route of this path, whatever its methods, lets the token come in the query.
  bool takes_query_token(const Segments& path) const;
  Reply fallback() const { return Reply::error(fallback_status_, fallback_message_); }

 private:
  struct Entry {
    Route route;
    std::vector<std::string_view> parts;  // the pattern's segments
  };
  std::vector<Entry> entries_;
  int fallback_status_;
  std::string fallback_message_;
};

// The path's segments, percent-decoded, without the leading "/" and one trailing empty segment.
Segments path_segments(std::string_view path);

}  // namespace kelvo::devhub
