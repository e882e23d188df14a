#include "server/router.hpp"

#include "server/routes.hpp"

namespace kelvo {

Router::Router(std::vector<Route> routes, Handler fallback, std::size_t fallback_body_limit)
    : routes_(std::move(routes)), fallback_(std::move(fallback)), fallback_body_limit_(fallback_body_limit) {
  // The first registration of a path wins, as in the table's order.
  for (const auto& route : routes_) by_path_.emplace(route.path, &route);
}

RouteMatch Router::match(std::string_view path) const {
  const auto it = by_path_.find(path);
  if (it == by_path_.end()) return {nullptr, fallback_body_limit_};
  return {it->second, it->second->body_limit};
}

void Router::dispatch(const RouteMatch& match, const RequestContext& ctx, Request&& request,
                      ResponseWriterPtr writer) const {
  if (!match.route) {
    fallback_(ctx, std::move(request), std::move(writer));
    return;
  }
  if (match.route->kind == RouteKind::GetOnly) {
    const auto method = request.method();
    if (method != http::verb::get && method != http::verb::head) {
      writer->send(router_method_not_allowed());
      return;
    }
  }
  match.route->handler(ctx, std::move(request), std::move(writer));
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
  std::vector<Route> routes{
      {"/control/state", K::AnyMethod, handle_control_state, 262'144},
      {"/control/library", K::AnyMethod, handle_control_library, 8'388'608},
      {"/control/cmd", K::AnyMethod, handle_control_cmd, 16'384},
      {"/control/commands", K::AnyMethod, handle_control_commands, 0},
      {"/player/load", K::AnyMethod, handle_player_load, 65'536},
      {"/player/spectrum", K::AnyMethod, handle_player_spectrum, 0},
      {"/app/check-update", K::AnyMethod, handle_check_update, 0},
      {"/player/waveform", K::AnyMethod, handle_player_waveform, 0},
      {"/player/preload", K::AnyMethod, handle_player_preload, 65'536},
      {"/player/cmd", K::AnyMethod, handle_player_cmd, 16'384},
      {"/player/status", K::AnyMethod, handle_player_status, 0},
      {"/player/devices", K::AnyMethod, handle_player_devices, 16'384},
      {"/mini", K::GetOnly, handle_mini_page, 0},
      {"/mini/toggle", K::AnyMethod, handle_mini_toggle, 0},
      {"/mini/drag", K::AnyMethod, handle_mini_drag, 4'096},
      {"/toast", K::GetOnly, handle_toast_page, 0},
      {"/toast/data", K::GetOnly, handle_toast_data, 0},
      {"/toast/ready", K::AnyMethod, handle_toast_ready, 0},
      {"/toast/click", K::AnyMethod, handle_toast_click, 0},
      {"/control/debug", K::GetOnly, handle_control_debug, 0},
      {"/edge", K::GetOnly, handle_edge_page, 0},
      {"/edge/", K::GetOnly, handle_edge_page, 0},
      {"/resources/ghost.png", K::GetOnly, handle_ghost_png, 0},
      {"/edge/resources/ghost.png", K::GetOnly, handle_ghost_png, 0},
  };
  return Router(std::move(routes), std::move(fallback), kForwardBodyLimit);
}

}  // namespace kelvo
