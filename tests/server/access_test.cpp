// Who the control server answers: Host, Origin and Sec-Fetch-Site against representative routes,
// over a real connection, with what a refused request leaves behind (nothing).
#include <gtest/gtest.h>

#include <shared_mutex>
#include <string>
#include <vector>

#include "server/access.hpp"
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
    if (c.target == "/player/load") body = R"({"url":"https://localhost/x"})";
    else if (c.target == "/control/state") body = R"({"track":{"id":1,"title":"t"},"notifyPopups":true})";
    else body = R"({"action":"next"})";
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
      {"edge on localhost", "GET", "/control/state",
       "Host: localhost:{port}\r\nOrigin: http://localhost:{port}\r\n", 200},

      // Any other origin: refused everywhere, preflights and the forwarding included.
      {"foreign load", "POST", "/player/load", foreign, kRefused},
      {"foreign preflight", "OPTIONS", "/player/load", foreign, kRefused},
      {"foreign rating", "POST", "/control/cmd", foreign, kRefused},
      {"foreign state read", "GET", "/control/state", foreign, kRefused},
      {"foreign debug read", "GET", "/control/debug", foreign, kRefused},
      {"foreign pop-up", "POST", "/control/state", foreign, kRefused},
      {"foreign forward", "GET", "/library/tracks", foreign, kRefused},
      {"another local port", "POST", "/control/cmd", local + "Origin: http://127.0.0.1:8480\r\n", kRefused},
      {"look-alike scheme origin", "GET", "/player/status", local + "Origin: kelvo://localhost.example\r\n",
       kRefused},
      {"two origins", "GET", "/player/status", app + "Origin: kelvo://localhost\r\n", kRefused},

      // Origin null (the widget's host page, and any sandboxed frame): the widget's routes only.
      {"widget state", "GET", "/control/state", null, 200},
      {"widget library", "GET", "/control/library", null, 200},
      {"widget command", "POST", "/control/cmd", null, 204},
      {"widget preflight", "OPTIONS", "/control/cmd", null + "Access-Control-Request-Method: POST\r\n", 204},
      {"widget image", "GET", "/resources/ghost.png", null, 200},
      {"null pop-up", "POST", "/control/state", null, kRefused},
      {"null load", "POST", "/player/load", null, kRefused},
      {"null queue", "GET", "/control/commands", null, kRefused},
      {"null click", "POST", "/toast/click", null, kRefused},
      {"null forward", "GET", "/library/tracks", null, kRefused},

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

TEST(Access, WidgetOriginsOfTheBuildSettingReplaceNull) {
  const AccessRules rules{17600, split_origins("https://desk.example  app://widgets")};
  ASSERT_EQ(rules.widget_origins, (std::vector<std::string>{"https://desk.example", "app://widgets"}));
  struct Row {
    const char* origin;
    http::verb method;
    const char* path;
    AccessVerdict verdict;
  };
  const Row rows[] = {
      {"https://desk.example", http::verb::post, "/control/cmd", AccessVerdict::Serve},
      {"app://widgets", http::verb::get, "/control/library", AccessVerdict::Serve},
      {"https://desk.example", http::verb::post, "/player/load", AccessVerdict::ForeignOrigin},
      {"https://desk.example", http::verb::post, "/control/state", AccessVerdict::ForeignOrigin},
      {"null", http::verb::get, "/control/state", AccessVerdict::ForeignOrigin},
      {"kelvo://localhost", http::verb::post, "/player/load", AccessVerdict::Serve},
  };
  for (const auto& row : rows) {
    http::request_header<> header;
    header.method(row.method);
    header.set(http::field::host, "127.0.0.1:17600");
    header.set(http::field::origin, row.origin);
    EXPECT_EQ(check_access(header, row.path, rules), row.verdict) << row.origin << " " << row.path;
  }
  EXPECT_EQ(build_access_rules(17600).widget_origins, std::vector<std::string>{"null"});  // the default
}

}  // namespace
}  // namespace kelvo::test
