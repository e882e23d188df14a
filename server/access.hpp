// Who may talk to the control server. Every web page in every browser on this machine can reach
// 127.0.0.1, directly or through a host name that a foreign DNS server points there, so each
// request is looked at before it reaches its route:
//
// - Host must name this server: 127.0.0.1 or localhost, with the bound port or without a port.
//   Anything else comes through a foreign name (DNS rebinding) and is refused.
// - Origin, when there is one, must be one of this program's own pages: the main window's
//   application scheme, or a page the server serves itself (mini, toast, /edge, the widget
//   included). A widget host that loads the package from its own storage has an origin of its
//   own, which the build may name (none by default); such an origin reaches only the widget's
//   routes, reads only what the widget shows and sends only the widget's commands. Requests
//   without an Origin (curl, the player's downloads, images and links) pass.
// - A request without an Origin that a browser marks as coming from another site (Sec-Fetch-Site
//   "cross-site" or "same-site": an <img> or a link) may not reach the local routes that act.
//
// A refused request gets 403 with an empty body, no cross-origin headers, and the connection
// closed; its body is never read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.hpp"

namespace kelvo {

// The origin of the main window's pages (the shell's application scheme, kelvo://localhost/...),
// as WebKitGTK sends it in the Origin header.
inline constexpr std::string_view kAppPageOrigin = "kelvo://localhost";

struct AccessRules {
  std::uint16_t port = 0;                   // the port the server is bound to
  std::vector<std::string> widget_origins;  // may use the widget's routes only
};

enum class AccessVerdict {
  Serve,
  ServeWidget,    // a widget host's origin on the widget's routes: the widget's reads and commands only
  ForeignHost,    // Host names something else than this server
  ForeignOrigin,  // an Origin that is not ours, or ours only for other routes
  CrossSite,      // no Origin, but a browser's cross-site or same-site request to a route that acts
};

inline bool served(AccessVerdict verdict) {
  return verdict == AccessVerdict::Serve || verdict == AccessVerdict::ServeWidget;
}

// The rules of the build for a server bound to `port`: the widget origins of the build setting.
AccessRules build_access_rules(std::uint16_t port);

// The origins of a space-separated list.
std::vector<std::string> split_origins(std::string_view list);

// The verdict for a request head; `path` is the request's path without the query.
AccessVerdict check_access(const http::request_header<>& header, std::string_view path, const AccessRules& rules);

// What a refused request gets: 403, no body, no cross-origin headers, the connection closed.
Response access_refusal();

// A command the widget sends (one of its actions, with the members of that action and their types).
bool widget_command(const Json& command);

// A GET /control/state reply cut to the members the widget reads; anything that is not an object
// becomes {"stale":true}.
std::string widget_state_reply(std::string_view reply);

}  // namespace kelvo
