// Who the control server answers: Host, Origin and Sec-Fetch-Site against representative routes,
// over a real connection, with what a refused request leaves behind (nothing).
#include "server/access.hpp"

#include <gtest/gtest.h>

#include <shared_mutex>
#include <string>
#include <vector>

#include "server/test_server.hpp"
#include "shell/app_scheme.hpp"

namespace kelvo::test {
namespace {

constexpr unsigned kRefused = 403;

// WebKitGTK sends the application scheme's origin, scheme and host, as the main window's Origin.
static_assert(std::string_view(kAppOrigin) == kAppPageOrigin);

struct Case {
  const char* what;
  std::string method;
  std::string target;
  std::string headers;  // each line ends with \r\n; "{port}" stands for the bound port
  unsigned status;      // what the route answers, or kRefused
};

std::string with_port(std::string text, std::uint16_t port) {
  for (std::size_t at; (at = text.find("{port}")) != std::string::npos;) text.replace(at, 6, std::to_string(port));
  return text;
}

// The request with the given header lines only (no Host of its own), and a body for POST.
std::string raw_request(const Case& c, std::uint16_t port) {
  std::string body;
  if (c.method == "POST") {
    if (c.target == "/player/load")
      body = with_port(R"({"url":"http://127.0.0.1:{port}/stream/1"})", port);
    else if (c.target == "/control/state")
      body = R"({"track":{"id":1,"title":"t"},"notifyPopups":true})";
    else
      body = R"({"action":"next"})";
  }
  std::string text = c.method + " " + c.target + " HTTP/1.1\r\n" + with_port(c.headers, port);
  if (!body.empty()) text += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

TEST(Access, HostOriginAndFetchSiteDecideWhoIsServed) {
  const std::string local = "Host: 127.0.0.1:{port}\r\n";
  const std::string app = local + "Origin: kelvo://localhost\r\nSec-Fetch-Site: cross-site\r\n";
  const std::string own = local + "Origin: http://127.0.0.1:{port}\r\nSec-Fetch-Site: same-origin\r\n";
  const std::string null = local + "Origin: null\r\nSec-Fetch-Site: cross-site\r\n";
  const std::string foreign = local + "Origin: https://pages.example\r\nSec-Fetch-Site: cross-site\r\n";
  const std::string image = local + "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n";

  const std::vector<Case> cases = {
      // Host: this server's names, with the bound port or none; everything else is a foreign name.
      {"curl", "GET", "/player/status", local, 200},
      {"localhost", "GET", "/player/status", "Host: localhost:{port}\r\n", 200},
      {"bare address", "GET", "/player/status", "Host: 127.0.0.1\r\n", 200},
      {"bare name, any case", "GET", "/player/status", "Host: LocalHost\r\n", 200},
      {"rebound name", "POST", "/player/load", "Host: pages.example:{port}\r\n", kRefused},
      {"rebound name, own origin", "GET", "/control/state",
       "Host: pages.example:{port}\r\nOrigin: http://pages.example:{port}\r\n", kRefused},
      {"another port", "GET", "/player/status", "Host: 127.0.0.1:1{port}\r\n", kRefused},
      {"trailing dot", "GET", "/player/status", "Host: localhost.:{port}\r\n", kRefused},
      {"no host", "GET", "/player/status", "", kRefused},
      {"two hosts", "GET", "/player/status", local + local, kRefused},

      // The main window, from the application scheme: everything, preflights included.
      {"app load", "POST", "/player/load", app, 204},
      {"app preflight", "OPTIONS", "/player/load", app + "Access-Control-Request-Method: POST\r\n", 204},
      {"app long poll", "GET", "/control/commands", app, 200},
      {"app forwarded", "GET", "/library/tracks", app, 502},
      {"app mini toggle", "POST", "/mini/toggle", app, 204},
      {"app update check", "POST", "/app/check-update", app, 204},
      // The server's own pages (mini, toast, /edge), on either name.
      {"mini command", "POST", "/control/cmd", own, 204},
      {"toast click", "POST", "/toast/click", own, 204},
      {"edge on localhost", "GET", "/control/state", "Host: localhost:{port}\r\nOrigin: http://localhost:{port}\r\n",
       200},

      // Any other origin: refused everywhere, preflights and the forwarding included.
      {"foreign load", "POST", "/player/load", foreign, kRefused},
      {"foreign preflight", "OPTIONS", "/player/load", foreign, kRefused},
      {"foreign rating", "POST", "/control/cmd", foreign, kRefused},
      {"foreign state read", "GET", "/control/state", foreign, kRefused},
      {"foreign debug read", "GET", "/control/debug", foreign, kRefused},
      {"foreign pop-up", "POST", "/control/state", foreign, kRefused},
      {"foreign forward", "GET", "/library/tracks", foreign, kRefused},
      {"another local port", "POST", "/control/cmd", local + "Origin: http://127.0.0.1:8480\r\n", kRefused},
      {"look-alike scheme origin", "GET", "/player/status", local + "Origin: kelvo://localhost.example\r\n", kRefused},
      {"two origins", "GET", "/player/status", app + "Origin: kelvo://localhost\r\n", kRefused},

      // Origin null (any sandboxed frame, data: or file: page, cross-origin redirect): the build
      // names no widget origin, so it is refused everywhere, the widget's routes included.
      {"null state read", "GET", "/control/state", null, kRefused},
      {"null library read", "GET", "/control/library", null, kRefused},
      {"null command", "POST", "/control/cmd", null, kRefused},
      {"null preflight", "OPTIONS", "/control/cmd", null + "Access-Control-Request-Method: POST\r\n", kRefused},
      {"null pop-up", "POST", "/control/state", null, kRefused},
      {"null load", "POST", "/player/load", null, kRefused},
      {"null queue", "GET", "/control/commands", null, kRefused},
      {"null forward", "GET", "/library/tracks", null, kRefused},
      {"null sign-out", "POST", "/control/signout", null, kRefused},
      {"foreign sign-out", "POST", "/control/signout", foreign, kRefused},

      // No origin, but a browser's image or link from another site: not on the routes that act.
      {"image click", "GET", "/toast/click", image, kRefused},
      {"image mini", "GET", "/mini/toggle", local + "Sec-Fetch-Site: same-site\r\n", kRefused},
      {"image update", "GET", "/app/check-update", image, kRefused},
      {"image ready", "GET", "/toast/ready", image, kRefused},
      {"image queue", "GET", "/control/commands", image, kRefused},
      {"image forwarded artwork", "GET", "/art/1.jpg?sig=x", image, 502},
      {"image state", "GET", "/control/state", image, 200},
      {"own click", "GET", "/toast/click", local + "Sec-Fetch-Site: same-origin\r\n", 204},
      {"typed address", "GET", "/mini/toggle", local + "Sec-Fetch-Site: none\r\n", 204},
      // Last: it empties the queue and drops pushes until the next long poll.
      {"app sign-out", "POST", "/control/signout", app, 204},
  };

  TestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.commands();  // what the rows before left
    server.forwarded();
    // A queued command shows whether the long poll took anything.
    server.state().commands.push(Json{{"action", "marker"}});
    Client client(server.port());
    client.send(raw_request(c, server.port()));
    const Reply reply = client.read(c.method == "HEAD");
    EXPECT_EQ(reply.status, c.status);
    const auto left = server.state().commands.take_all();
    if (c.status != kRefused) {
      if (c.method == "OPTIONS" || c.target == "/control/state" || c.target == "/player/load") {
        EXPECT_EQ(reply.header("access-control-allow-origin"), "*");  // today's headers, unchanged
      }
      continue;
    }
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.header("content-length"), "0");
    EXPECT_EQ(reply.header("connection"), "close");
    for (const auto& [name, value] : reply.headers) EXPECT_FALSE(name.starts_with("access-control-")) << name;
    EXPECT_TRUE(client.closed_without_reply());
    // Nothing reached a route: no player command, no forward, the queue as it was, no pop-up.
    EXPECT_TRUE(server.commands().empty());
    EXPECT_TRUE(server.forwarded().empty());
    EXPECT_EQ(left.size(), 1u);
  }
  std::shared_lock lock(server.state().control_state.mutex);
  EXPECT_FALSE(server.state().control_state.posted) << "a refused state post was stored";
}

TEST(Access, NamedWidgetOriginsReachOnlyTheWidgetsRoutes) {
  EXPECT_EQ(build_access_rules(17600).widget_origins, std::vector<std::string>{});  // the build names none
  const AccessRules rules{17600, split_origins("https://desk.example  null")};
  ASSERT_EQ(rules.widget_origins, (std::vector<std::string>{"https://desk.example", "null"}));
  const AccessRules none{17600, {}};
  struct Row {
    const char* origin;
    http::verb method;
    const char* path;
    AccessVerdict named;     // with the origins above named
    AccessVerdict default_;  // with none named
  };
  constexpr auto widget = AccessVerdict::ServeWidget;
  constexpr auto serve = AccessVerdict::Serve;
  constexpr auto foreign = AccessVerdict::ForeignOrigin;
  const Row rows[] = {
      {"null", http::verb::get, "/control/state", widget, foreign},
      {"null", http::verb::get, "/control/library", widget, foreign},
      {"null", http::verb::post, "/control/cmd", widget, foreign},
      {"null", http::verb::options, "/control/cmd", widget, foreign},
      {"null", http::verb::get, "/edge/resources/ghost.png", widget, foreign},
      {"null", http::verb::post, "/control/state", foreign, foreign},
      {"null", http::verb::post, "/control/library", foreign, foreign},
      {"null", http::verb::get, "/control/cmd", foreign, foreign},
      {"null", http::verb::get, "/control/commands", foreign, foreign},
      {"null", http::verb::post, "/control/signout", foreign, foreign},
      {"null", http::verb::get, "/control/debug", foreign, foreign},
      {"null", http::verb::get, "/player/status", foreign, foreign},
      {"null", http::verb::post, "/player/cmd", foreign, foreign},
      {"null", http::verb::get, "/library/tracks", foreign, foreign},
      {"null", http::verb::get, "/edge", foreign, foreign},
      {"NULL", http::verb::get, "/control/state", foreign, foreign},  // origins compare exactly
      {"https://desk.example", http::verb::post, "/control/cmd", widget, foreign},
      {"https://desk.example", http::verb::post, "/player/load", foreign, foreign},
      {"https://desk.example:443", http::verb::get, "/control/state", foreign, foreign},
      {"https://pages.example", http::verb::get, "/control/state", foreign, foreign},
      // The program's own pages, the widget at /edge among them, need no setting.
      {"kelvo://localhost", http::verb::post, "/player/load", serve, serve},
      {"http://127.0.0.1:17600", http::verb::post, "/control/cmd", serve, serve},
      {"http://localhost:17600", http::verb::get, "/control/state", serve, serve},
  };
  for (const auto& row : rows) {
    http::request_header<> header;
    header.method(row.method);
    header.set(http::field::host, "127.0.0.1:17600");
    header.set(http::field::origin, row.origin);
    EXPECT_EQ(check_access(header, row.path, rules), row.named) << row.origin << " " << row.path;
    EXPECT_EQ(check_access(header, row.path, none), row.default_) << row.origin << " " << row.path;
  }
}

TEST(Access, WidgetCommandsAreTheWidgetsActionsWithTheirMembers) {
  const std::pair<const char*, bool> rows[] = {
      {R"({"action":"toggle"})", true},
      {R"({"action":"thumbDown"})", true},
      {R"({"action":"seek","value":12.5})", true},
      {R"({"action":"volume","value":0})", true},
      {R"({"action":"volume","value":1})", true},
      {R"({"action":"jumpQueue","id":4})", true},
      {R"({"action":"playPlaylist","id":2,"shuffled":false})", true},
      {R"({"action":"playArtist","name":"Mira Vale","shuffled":true})", true},
      {R"({"action":"playAlbum","albumArtist":"Mira Vale","album":"Low"})", true},
      {R"({"action":"playTrack","id":9})", true},
      {R"({"action":"volume","value":1.5})", false},
      {R"({"action":"volume","value":-0.1})", false},
      {R"({"action":"seek","value":"12"})", false},
      {R"({"action":"playTrack","id":"9"})", false},
      {R"({"action":"playTrack","id":9,"url":"x"})", false},
      {R"({"action":"toggle","value":1})", false},
      {R"({"action":"marker"})", false},
      {R"({"action":"Toggle"})", false},
      {R"({"action":7})", false},
      {R"({})", false},
      {R"(7)", false},
      {R"(["toggle"])", false},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(widget_command(Json::parse(text)), expected) << text;
}

// A named origin over a real connection: the state cut to what the widget reads, only the
// widget's commands queued; the program's own pages keep everything.
TEST(Access, NamedWidgetOriginReadsWhatTheWidgetShowsAndSendsItsCommands) {
  TestServer server(nullptr, 2, std::vector<std::string>{"null"});
  const auto port = server.port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string own = host + "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string null = host + "Origin: null\r\n";
  const auto send = [&](const std::string& method, const std::string& target, const std::string& headers,
                        const std::string& body) {
    Client client(port);
    std::string text = method + " " + target + " HTTP/1.1\r\n" + headers;
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    client.send(text + "\r\n" + body);
    return client.read();
  };

  const std::string state =
      R"({"track":{"id":3,"title":"Quiet Hours","artist":"Mira Vale","album":"Low","state":"neutral"},)"
      R"("artUrl":"http://127.0.0.1:17600/art/3?sig=s","playing":true,"position":1.0,"duration":200.0,)"
      R"("shuffle":false,"repeatOne":false,"volume":0.5,"accent":"#8fd3ff","libraryVersion":"v1",)"
      R"("notifyPopups":true,"notifyClickable":false,"queue":[{"id":4,"title":"Next","artist":"A","artUrl":null,"x":1}]})";
  ASSERT_EQ(send("POST", "/control/state", own, state).status, 204u);
  EXPECT_EQ(send("GET", "/control/state", null, "").body,
            R"({"accent":"#8fd3ff","artUrl":"http://127.0.0.1:17600/art/3?sig=s","duration":200.0,)"
            R"("libraryVersion":"v1","playing":true,"position":1.0,)"
            R"("queue":[{"artUrl":null,"artist":"A","id":4,"title":"Next"}],"repeatOne":false,"shuffle":false,)"
            R"("stale":false,"track":{"album":"Low","artist":"Mira Vale","state":"neutral","title":"Quiet Hours"},)"
            R"("volume":0.5})");
  const Reply full = send("GET", "/control/state", own, "");
  EXPECT_NE(full.body.find(R"("notifyPopups":true)"), std::string::npos) << full.body;
  EXPECT_NE(full.body.find(R"("id":3)"), std::string::npos) << full.body;

  // The widget's commands are queued; anything else from the named origin is refused unread.
  const Reply taken = send("POST", "/control/cmd", null, R"({"action":"thumbUp"})");
  EXPECT_EQ(taken.status, 204u);
  EXPECT_EQ(taken.header("access-control-allow-origin"), "*");
  for (const char* body : {R"({"action":"marker"})", R"({"action":"volume","value":3})", "7"}) {
    const Reply refused = send("POST", "/control/cmd", null, body);
    EXPECT_EQ(refused.status, 403u) << body;
    EXPECT_EQ(refused.header("connection"), "close") << body;
    EXPECT_FALSE(refused.has("access-control-allow-origin")) << body;
  }
  EXPECT_EQ(send("POST", "/control/cmd", own, "7").status, 204u);  // the program's own pages: no check
  const auto queued = server.state().commands.take_all();
  EXPECT_EQ(Json(queued), Json::parse(R"([{"action":"thumbUp"},7])"));
}

}  // namespace
}  // namespace kelvo::test
