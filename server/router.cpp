/*
 * Routes request paths to their handlers. The constructor indexes the owned table by exact path.
 * `match` gives the session a route and body limit before any body is read, and `dispatch` then
 * sends the request on. Unknown paths go to the fallback with no method check; a known route first
 * passes `answer_unserved_method`, which may answer the request itself. `target_path` reduces a
 * request target to the path that `match` takes.
 */
#include "server/router.hpp"

#include "server/route_support.hpp"
#include "server/routes.hpp"

namespace kelvo {

// The index is filled only after `routes_` holds the moved table, and the vector is never resized
// afterwards, so the `string_view` keys and `Route` pointers stay valid.
Router::Router(std::vector<Route> routes, Handler fallback, std::size_t fallback_body_limit)
    : routes_(std::move(routes)), fallback_(std::move(fallback)), fallback_body_limit_(fallback_body_limit) {
  // The first registration of a path wins, as in the table's order.
  for (const auto& route : routes_) by_path_.emplace(route.path, &route);
}

RouteMatch Router::match(std::string_view path) const {
  const auto it = by_path_.find(path);
  // An unknown path gets a null route and the fallback's own limit, so a forwarded body may reach
  // `kForwardBodyLimit`.
  if (it == by_path_.end()) return {nullptr, fallback_body_limit_};
  return {it->second, it->second->body_limit};
}

void Router::dispatch(const RouteMatch& match, const RequestContext& ctx, Request&& request,
                      ResponseWriterPtr writer) const {
  if (!match.route) {
    fallback_(ctx, std::move(request), std::move(writer));
    return;
  }
  // Runs before the handler, so a Preflight handler never sees OPTIONS or a method outside its
  // set.
  if (answer_unserved_method(*match.route, request.method(), writer)) return;
  match.route->handler(ctx, std::move(request), std::move(writer));
}

bool answer_unserved_method(const Route& route, http::verb method, const ResponseWriterPtr& writer) {
  switch (route.kind) {
    case RouteKind::AnyMethod:
      return false;
    case RouteKind::GetOnly:
      // HEAD reaches the handler just as GET does.
      if (method == http::verb::get || method == http::verb::head) return false;
      writer->send(router_method_not_allowed());
      return true;
    case RouteKind::Preflight:
      // OPTIONS is answered here before the bit test, even on a route whose set is `kAll`, such as
      // /player/status.
      if (method == http::verb::options) {
        reply_no_content(writer);
        return true;
      }
      // Example: /control/cmd allows only `kPost`, so POST goes on to the handler and GET gets 405
      // {"error":"method"}.
      if (route.methods & method_bit(method)) return false;
      reply_error(writer, http::status::method_not_allowed, "method");
      return true;
  }
  // Reached only for a kind outside the three enumerators.
  return false;
}

Response router_method_not_allowed() {
  Response response{http::status::method_not_allowed, 11};
  response.set(http::field::allow, "GET,HEAD");
  return response;
}

std::string_view target_path(std::string_view target) {
  if (target.empty()) return target;
  if (target.front() != '/') {
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return target;
    const auto path_start = target.find_first_of("/?#", scheme_end + 3);
    if (path_start == std::string_view::npos || target[path_start] != '/') return "/";
    target.remove_prefix(path_start);
  }
  return target.substr(0, target.find_first_of("?#"));
}

Router make_control_router(Handler fallback) {
  using K = RouteKind;
  constexpr Methods kAll = kEveryMethod, kGetPost = kGet | kPost;
  std::vector<Route> routes{
      {"/control/state", K::Preflight, handle_control_state, 262'144, kGetPost},
      {"/control/library", K::Preflight, handle_control_library, 8'388'608, kGetPost},
      {"/control/cmd", K::Preflight, handle_control_cmd, 16'384, kPost},
      {"/control/commands", K::Preflight, handle_control_commands, 0, kGet},
      {"/control/signout", K::Preflight, handle_control_signout, 0, kPost},
      {"/player/load", K::Preflight, handle_player_load, 65'536, kPost},
      {"/player/spectrum", K::AnyMethod, handle_player_spectrum, 0},
      {"/app/check-update", K::AnyMethod, handle_check_update, 0},
      {"/player/waveform", K::AnyMethod, handle_player_waveform, 0},
      {"/player/preload", K::Preflight, handle_player_preload, 65'536, kPost},
      {"/player/cmd", K::Preflight, handle_player_cmd, 16'384, kPost},
      {"/player/status", K::Preflight, handle_player_status, 0, kAll},
      {"/player/devices", K::Preflight, handle_player_devices, 16'384, kGetPost},
      {"/mini", K::GetOnly, handle_mini_page, 0},
      {"/mini/toggle", K::Preflight, handle_mini_toggle, 0, kAll},
      {"/mini/drag", K::Preflight, handle_mini_drag, 4'096, kAll},
      {"/toast", K::GetOnly, handle_toast_page, 0},
      {"/toast/data", K::GetOnly, handle_toast_data, 0},
      {"/toast/ready", K::AnyMethod, handle_toast_ready, 0},
      {"/toast/click", K::Preflight, handle_toast_click, 0, kAll},
      {"/control/debug", K::GetOnly, handle_control_debug, 0},
      {"/edge", K::GetOnly, handle_edge_page, 0},
      {"/edge/", K::GetOnly, handle_edge_page, 0},
      {"/resources/ghost.png", K::GetOnly, handle_ghost_png, 0},
      {"/edge/resources/ghost.png", K::GetOnly, handle_ghost_png, 0},
  };
  // Every path with no entry here reads its body up to `kForwardBodyLimit`.
  return Router(std::move(routes), std::move(fallback), kForwardBodyLimit);
}

}  // namespace kelvo
