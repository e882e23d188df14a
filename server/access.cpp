/*
 * Decides whether a request head may reach the control server, and limits what a widget origin may
 * send and read. `check_access` checks Host against the loopback names and the bound port first,
 * then Origin against this program's own origins and the build's widget origins (from
 * `build_access_rules` via `split_origins`). Without an Origin, it checks `Sec-Fetch-Site` on the
 * acting routes. `widget_command` checks a widget's command body against the fixed action table,
 * and `widget_state_reply` cuts a state reply down with `pick`. Refused requests get the fixed
 * response of `access_refusal`.
 */
#include "server/access.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>

#include "config/app_config.hpp"
#include "server/json_text.hpp"

namespace kelvo {
namespace {

using boost::beast::iequals;

// The name matches case-insensitively, bare or followed by exactly ":" and the port. With port
// 8080, "LOCALHOST:8080" passes, while "localhost:80" and "localhost:" fail on length.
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
  // OPTIONS counts as a read so that a browser's preflight for these routes gets through.
  const bool read = method == http::verb::get || method == http::verb::head || method == http::verb::options;
  if (path == "/control/state" || path == "/control/library") return read;
  if (path == "/control/cmd") return method == http::verb::post || method == http::verb::options;
  // The ghost image is served whatever the method.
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
  // Only the space character separates words, and empty words from repeated or edge spaces are
  // skipped: " a  b" gives {"a", "b"}.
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

// Host is checked before Origin, so a request from a foreign host name is refused even when it
// carries one of this program's origins.
AccessVerdict check_access(const http::request_header<>& header, std::string_view path, const AccessRules& rules) {
  // Exactly one Host; HTTP/1.0 clients without one are refused too.
  if (header.count(http::field::host) != 1 || !host_allowed(header[http::field::host], rules.port)) {
    return AccessVerdict::ForeignHost;
  }

  const std::size_t origins = header.count(http::field::origin);
  if (origins == 0) {
    if (!acting_route(path)) return AccessVerdict::Serve;
    // A missing header reads as empty and is served, which is the case for clients that are not
    // browsers.
    const auto site = header["Sec-Fetch-Site"];
    return iequals(site, "cross-site") || iequals(site, "same-site") ? AccessVerdict::CrossSite : AccessVerdict::Serve;
  }
  // A request carrying several Origin headers is refused rather than judged by any one of them.
  if (origins > 1) return AccessVerdict::ForeignOrigin;
  const auto origin = header[http::field::origin];
  const std::string port = std::to_string(rules.port);
  // Exact, case-sensitive comparison; only the bound port is accepted on the loopback origins.
  if (origin == kAppPageOrigin || origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port) {
    return AccessVerdict::Serve;
  }
  const bool widget_origin = std::find(rules.widget_origins.begin(), rules.widget_origins.end(),
                                       std::string_view(origin)) != rules.widget_origins.end();
  // A widget origin asking for any other route, or with another method, is refused like a foreign
  // one.
  if (widget_origin && widget_route(path, header.method())) return AccessVerdict::ServeWidget;
  return AccessVerdict::ForeignOrigin;
}

namespace {

enum class Kind { Number, Integer, Boolean, Text };

bool is_kind(const Json& value, Kind kind) {
  switch (kind) {
    case Kind::Number:
      return value.is_number();
    case Kind::Integer:
      return value.is_number_integer();
    case Kind::Boolean:
      return value.is_boolean();
    case Kind::Text:
      return value.is_string();
  }
  // Reached only for a value outside the enum.
  return false;
}

struct Member {
  std::string_view name;
  Kind kind;
};

struct WidgetAction {
  std::string_view action;
  // The fixed size of two pads shorter lists with empty names, so `{}` means no members at all.
  std::array<Member, 2> members;  // an empty name ends the list
};

// The widget's command table: each action with the members it sends.
constexpr WidgetAction kWidgetActions[] = {
    {"toggle", {}},
    {"next", {}},
    {"previous", {}},
    {"shuffle", {}},
    {"repeat", {}},
    {"thumbUp", {}},
    {"thumbDown", {}},
    {"shuffleAll", {}},
    {"playFavorites", {}},
    {"seek", {{{"value", Kind::Number}}}},
    {"volume", {{{"value", Kind::Number}}}},
    {"jumpQueue", {{{"id", Kind::Integer}}}},
    {"removeQueue", {{{"id", Kind::Integer}}}},
    {"playTrack", {{{"id", Kind::Integer}}}},
    {"playPlaylist", {{{"id", Kind::Integer}, {"shuffled", Kind::Boolean}}}},
    {"playArtist", {{{"name", Kind::Text}, {"shuffled", Kind::Boolean}}}},
    {"playAlbum", {{{"albumArtist", Kind::Text}, {"album", Kind::Text}}}},
};

// Copies the named members of `from` that are present.
Json pick(const Json& from, std::initializer_list<std::string_view> names) {
  Json to = Json::object();
  // Absent members are left out, not written as null.
  for (const auto name : names) {
    const auto it = from.find(name);
    if (it != from.end()) to[std::string(name)] = *it;
  }
  return to;
}

}  // namespace

Response access_refusal() {
  // 11 is the HTTP version, 1.1.
  Response response{http::status::forbidden, 11};
  response.keep_alive(false);
  response.content_length(0);
  return response;
}

bool widget_command(const Json& command) {
  if (!command.is_object()) return false;
  const auto action = command.find("action");
  if (action == command.end() || !action->is_string()) return false;
  const auto& name = action->get_ref<const std::string&>();
  const auto* entry = std::find_if(std::begin(kWidgetActions), std::end(kWidgetActions),
                                   [&](const WidgetAction& a) { return a.action == name; });
  if (entry == std::end(kWidgetActions)) return false;
  // Every member other than "action" must be one the action lists, with its kind. Listed members
  // may be absent: {"action":"seek"} with no value passes.
  for (const auto& [member, value] : command.items()) {
    if (member == "action") continue;
    // The empty-name test keeps a member named "" from matching the padding entries.
    const auto* known = std::find_if(entry->members.begin(), entry->members.end(),
                                     [&](const Member& m) { return !m.name.empty() && m.name == member; });
    if (known == entry->members.end() || !is_kind(value, known->kind)) return false;
  }
  if (name == "volume") {
    const auto value = command.find("value");
    // Kind Number was already checked above; the range is inclusive, so 0 and 1 pass and 1.5
    // fails.
    if (value != command.end() && (*value < 0 || *value > 1)) return false;
  }
  return true;
}

std::string widget_state_reply(std::string_view reply) {
  // Parsing without exceptions gives a discarded value on bad text, which is not an object and so
  // yields the stale reply.
  const Json state = Json::parse(reply, nullptr, false);
  if (!state.is_object()) return R"({"stale":true})";
  Json view = pick(state, {"artUrl", "playing", "position", "duration", "shuffle", "repeatOne", "volume", "accent",
                           "libraryVersion", "stale"});
  if (const auto track = state.find("track"); track != state.end()) {
    // A track that is not an object is sent as null.
    view["track"] = track->is_object() ? pick(*track, {"title", "artist", "album", "state"}) : Json(nullptr);
  }
  // A queue that is not an array is left out, and entries that are not objects are dropped.
  if (const auto queue = state.find("queue"); queue != state.end() && queue->is_array()) {
    Json entries = Json::array();
    for (const auto& entry : *queue) {
      if (entry.is_object()) entries.push_back(pick(entry, {"id", "title", "artist", "artUrl"}));
    }
    view["queue"] = std::move(entries);
  }
  return json_text(view);
}

}  // namespace kelvo
