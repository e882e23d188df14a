#include "server/access.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>

#include "config/app_config.hpp"

namespace kelvo {
namespace {

using boost::beast::iequals;

bool host_allowed(std::string_view host, std::uint16_t port) {
  const std::string with_port = ":" + std::to_string(port);
  for (std::string_view name : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
    if (iequals(host, name)) return true;
    if (host.size() == name.size() + with_port.size() && iequals(host.substr(0, name.size()), name) &&
        host.substr(name.size()) == with_port) {
      return true;
    }
  }
  return false;
}

// The routes and methods the desk widget uses: its state and library reads, its commands, and
// the ghost image.
bool widget_route(std::string_view path, http::verb method) {
  const bool read = method == http::verb::get || method == http::verb::head || method == http::verb::options;
  if (path == "/control/state" || path == "/control/library") return read;
  if (path == "/control/cmd") return method == http::verb::post || method == http::verb::options;
  return path == "/resources/ghost.png" || path == "/edge/resources/ghost.png";
}

// Local routes where even a GET acts: a plain image or link from another site must not reach them.
bool acting_route(std::string_view path) {
  static constexpr std::array<std::string_view, 5> kActing{"/control/commands", "/toast/click", "/toast/ready",
                                                           "/mini/toggle", "/app/check-update"};
  return std::find(kActing.begin(), kActing.end(), path) != kActing.end();
}

}  // namespace

std::vector<std::string> split_origins(std::string_view list) {
  std::vector<std::string> origins;
  while (!list.empty()) {
    const auto end = list.find(' ');
    const auto word = list.substr(0, end);
    if (!word.empty()) origins.emplace_back(word);
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return origins;
}

AccessRules build_access_rules(std::uint16_t port) {
  return AccessRules{port, split_origins(service_settings().widget_origins)};
}

AccessVerdict check_access(const http::request_header<>& header, std::string_view path, const AccessRules& rules) {
  // Exactly one Host; HTTP/1.0 clients without one are refused too.
  if (header.count(http::field::host) != 1 || !host_allowed(header[http::field::host], rules.port)) {
    return AccessVerdict::ForeignHost;
  }

  const std::size_t origins = header.count(http::field::origin);
  if (origins == 0) {
    if (!acting_route(path)) return AccessVerdict::Serve;
    const auto site = header["Sec-Fetch-Site"];
    return iequals(site, "cross-site") || iequals(site, "same-site") ? AccessVerdict::CrossSite
                                                                       : AccessVerdict::Serve;
  }
  if (origins > 1) return AccessVerdict::ForeignOrigin;
  const auto origin = header[http::field::origin];
  const std::string port = std::to_string(rules.port);
  if (origin == kAppPageOrigin || origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port) {
    return AccessVerdict::Serve;
  }
  const bool widget_origin = std::find(rules.widget_origins.begin(), rules.widget_origins.end(),
                                       std::string_view(origin)) != rules.widget_origins.end();
  if (widget_origin && widget_route(path, header.method())) return AccessVerdict::Serve;
  return AccessVerdict::ForeignOrigin;
}

}  // namespace kelvo
