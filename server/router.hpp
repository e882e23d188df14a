// The control server's route table: exact, case-sensitive matching of the whole request path
// (the query plays no part), with a fallback for every path that has no route of its own.
//
// The router is immutable after it is built and is shared by every connection without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/http.hpp"

namespace kelvo {

// A set of request methods, one bit per verb.
using Methods = std::uint64_t;
constexpr Methods method_bit(http::verb verb) {
  return Methods{1} << static_cast<unsigned>(verb);
}
inline constexpr Methods kEveryMethod = ~Methods{0};
inline constexpr Methods kGet = method_bit(http::verb::get);
inline constexpr Methods kPost = method_bit(http::verb::post);

enum class RouteKind {
  AnyMethod,  // every method goes to the handler, which answers them all alike
  GetOnly,    // GET and HEAD go to the handler; the router answers anything else with its bare 405
  Preflight,  // the router answers OPTIONS with 204 and a method outside `methods` with
              // 405 {"error":"method"}, both with the JSON and cross-origin headers; the body is
              // not looked at. The methods in `methods` go to the handler.
};

struct Route {
  std::string path;
  RouteKind kind;
  Handler handler;
  std::size_t body_limit;          // most body bytes the handler reads; a longer body reaches it empty
  Methods methods = kEveryMethod;  // what a Preflight route's handler serves
};

// What the session needs to know about a request before it reads the body.
struct RouteMatch {
  const Route* route;  // null for the fallback
  std::size_t body_limit;
};

class Router {
 public:
  Router(std::vector<Route> routes, Handler fallback, std::size_t fallback_body_limit);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  Router(Router&&) = default;

  RouteMatch match(std::string_view path) const;

  // Hands the request to its handler (or answers the router's own 405). `match` must be the
  // result of `match` for the request's path.
  void dispatch(const RouteMatch& match, const RequestContext& ctx, Request&& request, ResponseWriterPtr writer) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
  std::unordered_map<std::string_view, const Route*> by_path_;  // views into routes_
  Handler fallback_;
  std::size_t fallback_body_limit_;
};

// Body limits of the route table, in bytes.
inline constexpr std::size_t kForwardBodyLimit = 33'554'432;

// The control server's 24 routes in their registration order, with `fallback` for every other
// path and method.
Router make_control_router(Handler fallback);

// The path of a request target: origin form up to the query; for an absolute-form target the
// path after the authority ("/" when there is none); any other form as it stands ("*").
std::string_view target_path(std::string_view target);

// The router's share of a route's method rule: answers a request whose method the route's
// handler does not get, and returns true; false when the request goes on to the handler.
bool answer_unserved_method(const Route& route, http::verb method, const ResponseWriterPtr& writer);

// The router's own reply on a GET-only route: 405, empty body, allow "GET,HEAD", no
// cross-origin headers.
Response router_method_not_allowed();

}  // namespace kelvo
