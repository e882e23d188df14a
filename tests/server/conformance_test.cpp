// The control server over real sockets: routes, methods, bodies, reply conventions and the
// command the player channel received.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/update_trigger.hpp"
#include "test_server.hpp"

namespace kelvo::test {
namespace {

enum class Cors { Full, OriginOnly, None };

constexpr const char* kNoBody = "";

struct Case {
  const char* method;
  const char* target;
  std::string body;
  unsigned status;
  std::string reply;  // the exact body
  Cors cors;
  bool json_type;                     // content-type application/json present (else absent)
  std::vector<std::string> commands;  // what the player channel received, in order
};

void check_cors(const Reply& reply, Cors cors, const std::string& label) {
  switch (cors) {
    case Cors::Full:
      EXPECT_EQ(reply.header("access-control-allow-origin"), "*") << label;
      EXPECT_EQ(reply.header("access-control-allow-headers"), "authorization, content-type, range") << label;
      EXPECT_EQ(reply.header("access-control-allow-methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS") << label;
      break;
    case Cors::OriginOnly:
      EXPECT_EQ(reply.header("access-control-allow-origin"), "*") << label;
      EXPECT_FALSE(reply.has("access-control-allow-headers")) << label;
      EXPECT_FALSE(reply.has("access-control-allow-methods")) << label;
      break;
    case Cors::None:
      EXPECT_FALSE(reply.has("access-control-allow-origin")) << label;
      EXPECT_FALSE(reply.has("access-control-allow-headers")) << label;
      EXPECT_FALSE(reply.has("access-control-allow-methods")) << label;
      break;
  }
}

// "{port}" in a body or a command stands for the server's port.
std::string with_port(std::string text, std::uint16_t port) {
  for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}"))
    text.replace(at, 6, std::to_string(port));
  return text;
}

void run_cases(TestServer& server, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const std::string body = with_port(c.body, server.port());
    const std::string label = std::string(c.method) + " " + c.target + " " + body.substr(0, 80);
    const Reply reply = exchange(server.port(), c.method, c.target, body);
    EXPECT_EQ(reply.status, c.status) << label;
    EXPECT_EQ(reply.body, c.reply) << label;
    check_cors(reply, c.cors, label);
    if (c.json_type) {
      EXPECT_EQ(reply.header("content-type"), "application/json") << label;
    } else {
      EXPECT_FALSE(reply.has("content-type")) << label;
    }
    if (c.status == 204) {
      EXPECT_FALSE(reply.has("content-length")) << label;
    }
    std::vector<std::string> commands;
    for (const auto& command : c.commands) commands.push_back(with_port(command, server.port()));
    EXPECT_EQ(server.commands(), commands) << label;
  }
}

const std::string kBadJson = R"({"error":"bad json"})";
const std::string kMethod = R"({"error":"method"})";
const std::string kBadAction = R"({"error":"bad action"})";
const std::string kNoUrl = R"({"error":"no url"})";
const std::string kBadUrl = R"({"error":"bad url"})";
const std::string kBadGain = R"({"error":"bad gain"})";
const std::string kBadDuration = R"({"error":"bad duration"})";

std::string nested_arrays(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(Conformance, PlayerLoadAndPreload) {
  TestServer server;
  // 70,000 bytes that would be valid JSON if they were read.
  const std::string u = R"("url":"http://127.0.0.1:{port}/stream/7")";
  const std::string long_body = "{" + u + "}" + std::string(70'000 - u.size() - 2, ' ');
  const std::string at_limit = "{" + u + "}" + std::string(65'536 - u.size() - 2, ' ');
  const std::string loaded = "Load url=http://127.0.0.1:{port}/stream/7 duration=0 gain=0";
  run_cases(
      server,
      {
          {"OPTIONS", "/player/load", "", 204, kNoBody, Cors::Full, true, {}},
          {"GET", "/player/load", "", 405, kMethod, Cors::Full, true, {}},
          {"PUT", "/player/load", "{" + u + "}", 405, kMethod, Cors::Full, true, {}},
          {"POST",
           "/player/load",
           R"({"url":"http://127.0.0.1:{port}/stream/1?access_token=a%20b","duration":180.5,"gain_db":-3.2})",
           204,
           kNoBody,
           Cors::Full,
           true,
           {"Load url=http://127.0.0.1:{port}/stream/1?access_token=a%20b duration=180.5 gain=-3.200000047683716"}},
          {"POST", "/player/load", "{" + u + "}", 204, kNoBody, Cors::Full, true, {loaded}},
          {"POST",
           "/player/load",
           "{" + u + R"(,"duration":"12","gain_db":null})",
           204,
           kNoBody,
           Cors::Full,
           true,
           {loaded}},
          {"POST", "/player/load", R"({"url":""})", 400, kNoUrl, Cors::Full, true, {}},
          {"POST", "/player/load", R"({"url":5})", 400, kNoUrl, Cors::Full, true, {}},
          {"POST", "/player/load", R"({})", 400, kNoUrl, Cors::Full, true, {}},
          {"POST", "/player/load", R"(["url","u"])", 400, kNoUrl, Cors::Full, true, {}},
          {"POST", "/player/load", "", 400, kBadJson, Cors::Full, true, {}},
          {"POST", "/player/load", "url=u", 400, kBadJson, Cors::Full, true, {}},
          {"POST", "/player/load", "{" + u + "} x", 400, kBadJson, Cors::Full, true, {}},
          {"POST", "/player/load", "{" + u + "}{}", 400, kBadJson, Cors::Full, true, {}},
          {"POST", "/player/load", long_body, 400, kBadJson, Cors::Full, true, {}},
          {"POST", "/player/load", at_limit, 204, kNoBody, Cors::Full, true, {loaded}},
          {"OPTIONS", "/player/preload", "", 204, kNoBody, Cors::Full, true, {}},
          {"GET", "/player/preload", "", 405, kMethod, Cors::Full, true, {}},
          {"POST", "/player/preload", R"({})", 204, kNoBody, Cors::Full, true, {}},
          {"POST", "/player/preload", R"({"url":7})", 204, kNoBody, Cors::Full, true, {}},
          {"POST",
           "/player/preload",
           R"({"url":"http://localhost:{port}/stream/8","duration":3.25,"gain_db":2})",
           204,
           kNoBody,
           Cors::Full,
           true,
           {"Preload url=http://localhost:{port}/stream/8 duration=3.25 gain=2"}},
          {"POST", "/player/preload", "nope", 400, kBadJson, Cors::Full, true, {}},
      });
}

// Only this server's own stream URLs are loaded, with a duration and a gain a track can have;
// anything else is refused and reaches no player.
TEST(Conformance, PlayerLoadRefusesWhatNoTrackOfOursIs) {
  TestServer server;
  struct Bad {
    std::string body;
    const std::string& reply;
  };
  const std::string u = R"("url":"http://127.0.0.1:{port}/stream/7")";
  const std::vector<Bad> bad{
      {R"({"url":"u"})", kBadUrl},
      {R"({"url":"http://127.0.0.2:{port}/stream/7"})", kBadUrl},   // another host
      {R"({"url":"http://127.0.0.1:1/stream/7"})", kBadUrl},        // another port
      {R"({"url":"http://127.0.0.1/stream/7"})", kBadUrl},          // no port: 80
      {R"({"url":"https://127.0.0.1:{port}/stream/7"})", kBadUrl},  // another scheme
      {R"({"url":"file:///etc/passwd"})", kBadUrl},
      {R"({"url":"http://127.0.0.1:{port}@127.0.0.2:{port}/x"})", kBadUrl},  // ours only as a user name
      {R"({"url":"http://me:pw@127.0.0.1:{port}/x"})", kBadUrl},
      {R"({"url":"http://127.0.0.1:{port}/x\u0000"})", kBadUrl},
      {"{" + u + R"(,"gain_db":40})", kBadGain},
      {"{" + u + R"(,"gain_db":-24.5})", kBadGain},
      {"{" + u + R"(,"gain_db":1e300})", kBadGain},  // infinite once narrowed
      {"{" + u + R"(,"duration":-30})", kBadDuration},
      {"{" + u + R"(,"duration":1e308})", kBadDuration},
      {"{" + u + R"(,"duration":18446744073709551615})", kBadDuration},
  };
  for (const char* route : {"/player/load", "/player/preload"}) {
    std::vector<Case> cases;
    for (const auto& b : bad) cases.push_back({"POST", route, b.body, 400, b.reply, Cors::Full, true, {}});
    run_cases(server, cases);
  }
  // The edges that are a track's: both names of this server, the gain's bounds, a long book.
  run_cases(server, {
                        {"POST",
                         "/player/load",
                         R"({"url":"http://LocalHost:{port}/a","gain_db":24,"duration":2592000})",
                         204,
                         kNoBody,
                         Cors::Full,
                         true,
                         {"Load url=http://LocalHost:{port}/a duration=2592000 gain=24"}},
                        {"POST",
                         "/player/load",
                         R"({"url":"http://127.0.0.1:{port}/a","gain_db":-24})",
                         204,
                         kNoBody,
                         Cors::Full,
                         true,
                         {"Load url=http://127.0.0.1:{port}/a duration=0 gain=-24"}},
                    });
}

TEST(Conformance, PlayerCmd) {
  TestServer server;
  run_cases(
      server,
      {
          {"OPTIONS", "/player/cmd", "", 204, kNoBody, Cors::Full, true, {}},
          {"GET", "/player/cmd", "", 405, kMethod, Cors::Full, true, {}},
          {"DELETE", "/player/cmd", "", 405, kMethod, Cors::Full, true, {}},
          {"POST", "/player/cmd", R"({"action":"play"})", 204, kNoBody, Cors::Full, true, {"Play"}},
          {"POST", "/player/cmd", R"({"action":"pause","value":"x"})", 204, kNoBody, Cors::Full, true, {"Pause"}},
          {"POST", "/player/cmd", R"({"action":"seek","value":12.25})", 204, kNoBody, Cors::Full, true, {"Seek 12.25"}},
          {"POST", "/player/cmd", R"({"action":"seek","value":-4})", 204, kNoBody, Cors::Full, true, {"Seek -4"}},
          {"POST", "/player/cmd", R"({"action":"volume","value":2})", 204, kNoBody, Cors::Full, true, {"SetVolume 2"}},
          {"POST",
           "/player/cmd",
           R"({"action":"volume","value":0.1})",
           204,
           kNoBody,
           Cors::Full,
           true,
           {"SetVolume 0.10000000149011612"}},
          // The rate goes to the player as sent (the player limits it to 0.5..4).
          {"POST",
           "/player/cmd",
           R"({"action":"rate","value":1.25})",
           204,
           kNoBody,
           Cors::Full,
           true,
           {"SetRate 1.25"}},
          {"POST",
           "/player/cmd",
           R"({"action":"rate","value":9,"x":1})",
           204,
           kNoBody,
           Cors::Full,
           true,
           {"SetRate 9"}},
          {"POST", "/player/cmd", R"({"action":"rate","value":-1})", 204, kNoBody, Cors::Full, true, {"SetRate -1"}},
          {"POST", "/player/cmd", R"({"action":"rate"})", 400, kBadAction, Cors::Full, true, {}},
          {"POST", "/player/cmd", R"({"action":"rate","value":"2"})", 400, kBadAction, Cors::Full, true, {}},
          {"POST", "/player/cmd", R"({"action":"rate","value":null})", 400, kBadAction, Cors::Full, true, {}},
          {"POST", "/player/cmd", R"({"action":"rate","value":[2]})", 400, kBadAction, Cors::Full, true, {}},
          {"POST", "/player/cmd", R"({"action":"rate","value":1e400})", 400, kBadJson, Cors::Full, true, {}},
          {"POST", "/player/cmd", R"({"action":"Rate","value":2})", 400, kBadAction, Cors::Full, true, {}},
          {"POST", "/player/cmd", R"({"action":"seek"})", 400, kBadAction, Cors::Full, true, {}},
          {"POST", "/player/cmd", R"({"action":"seek","value":"3"})", 400, kBadAction, Cors::Full, true, {}},
          {"POST", "/player/cmd", R"({"action":"volume","value":null})", 400, kBadAction, Cors::Full, true, {}},
          {"POST", "/player/cmd", R"({"action":"Play"})", 400, kBadAction, Cors::Full, true, {}},
          {"POST", "/player/cmd", R"({"action":"stop"})", 400, kBadAction, Cors::Full, true, {}},
          {"POST", "/player/cmd", R"({"action":1})", 400, kBadAction, Cors::Full, true, {}},
          {"POST", "/player/cmd", R"([])", 400, kBadAction, Cors::Full, true, {}},
          {"POST", "/player/cmd", nested_arrays(128), 400, kBadAction, Cors::Full, true, {}},
          {"POST", "/player/cmd", nested_arrays(129), 400, kBadJson, Cors::Full, true, {}},
          {"POST",
           "/player/cmd",
           R"({"action":"play"})" + std::string(16'384, ' '),
           400,
           kBadJson,
           Cors::Full,
           true,
           {}},
      });
}

TEST(Conformance, PlayerStatusAndDevices) {
  TestServer server;
  const std::string fresh =
      R"({"duration":0.0,"ended":false,"error":null,"loadCount":0,"loading":false,"playing":false,"position":0.0,)"
      R"("preloadDrops":0,"trackGen":0})";
  run_cases(server, {
                        {"GET", "/player/status", "", 200, fresh, Cors::Full, true, {}},
                        {"POST", "/player/status", R"({"x":1})", 200, fresh, Cors::Full, true, {}},
                        {"DELETE", "/player/status", "", 200, fresh, Cors::Full, true, {}},
                        {"OPTIONS", "/player/status", "", 204, kNoBody, Cors::Full, true, {}},
                        {"GET", "/player/status?at=1", "", 200, fresh, Cors::Full, true, {}},
                        {"GET", "/player/devices", "", 200, R"({"current":"","devices":[]})", Cors::Full, true, {}},
                        {"OPTIONS", "/player/devices", "", 204, kNoBody, Cors::Full, true, {}},
                        {"PUT", "/player/devices", R"({"name":"x"})", 405, kMethod, Cors::Full, true, {}},
                        {"POST", "/player/devices", R"({})", 204, kNoBody, Cors::Full, true, {"SetDevice ''"}},
                        {"POST", "/player/devices", R"({"name":5})", 204, kNoBody, Cors::Full, true, {"SetDevice ''"}},
                        {"POST",
                         "/player/devices",
                         R"({"name":"hw:CARD=x"})",
                         204,
                         kNoBody,
                         Cors::Full,
                         true,
                         {"SetDevice 'hw:CARD=x'"}},
                        {"POST", "/player/devices", "", 400, kBadJson, Cors::Full, true, {}},
                    });

  server.state().player_status->update([](PlayerStatus& s) {
    s.position = std::numeric_limits<double>::quiet_NaN();
    s.duration = 215.0;
    s.error = "decode: \"bad\"\n";
    s.playing = true;
    s.track_gen = 18446744073709551615ull;
    s.load_count = 7;
    s.preload_drops = 2;
    s.device = "pulse";
    s.devices = {"default", "pulse", "hw:CARD=PCH,DEV=0"};
  });
  run_cases(
      server,
      {
          {"GET",
           "/player/status",
           "",
           200,
           R"({"duration":215.0,"ended":false,"error":"decode: \"bad\"\n","loadCount":7,"loading":false,"playing":true,)"
           R"("position":null,"preloadDrops":2,"trackGen":18446744073709551615})",
           Cors::Full,
           true,
           {}},
          {"GET",
           "/player/devices",
           "",
           200,
           R"({"current":"pulse","devices":["default","pulse","hw:CARD=PCH,DEV=0"]})",
           Cors::Full,
           true,
           {}},
      });

  // HEAD keeps the headers, including the length the body would have had, and sends no body.
  const Reply get = exchange(server.port(), "GET", "/player/status");
  const Reply head = exchange(server.port(), "HEAD", "/player/status");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.header("content-type"), "application/json");
  check_cors(head, Cors::Full, "HEAD /player/status");
}

TEST(Conformance, CheckUpdateAndAnalysisTreatEveryMethodAlike) {
  TestServer server;
  // Before the shell fills the trigger nothing is sent, and the route still answers.
  run_cases(server, {{"POST", "/app/check-update", "", 204, kNoBody, Cors::OriginOnly, false, {}}});

  static std::atomic<int> wakeups{0};
  ASSERT_TRUE(update_trigger().set([] { wakeups.fetch_add(1); }));
  const std::string zeros24 = [] {
    std::string s = "[";
    for (int i = 0; i < 24; ++i) s += i ? ",0.0" : "0.0";
    return s + "]";
  }();
  const std::string zeros512 = [] {
    std::string s = "[";
    for (int i = 0; i < 512; ++i) s += i ? ",0.0" : "0.0";
    return s + "]";
  }();
  for (const char* method : {"POST", "GET", "OPTIONS", "DELETE", "PATCH"}) {
    run_cases(server, {
                          {method, "/app/check-update", "", 204, kNoBody, Cors::OriginOnly, false, {}},
                          {method, "/player/spectrum", "", 200, zeros24, Cors::OriginOnly, true, {}},
                          {method, "/player/waveform", "", 200, zeros512, Cors::OriginOnly, true, {}},
                      });
  }
  EXPECT_EQ(wakeups.load(), 5);
}

TEST(Conformance, GetOnlyRoutesAndTheFallback) {
  TestServer server;
  for (const char* path : {"/mini", "/toast", "/toast/data", "/control/debug", "/edge", "/edge/",
                           "/resources/ghost.png", "/edge/resources/ghost.png"}) {
    for (const char* method : {"POST", "OPTIONS", "PUT", "DELETE"}) {
      const Reply reply = exchange(server.port(), method, path, method == std::string("POST") ? "{}" : "");
      const std::string label = std::string(method) + " " + path;
      EXPECT_EQ(reply.status, 405u) << label;
      EXPECT_EQ(reply.body, "") << label;
      EXPECT_EQ(reply.header("allow"), "GET,HEAD") << label;
      check_cors(reply, Cors::None, label);
    }
    // HEAD reaches the handler: the GET reply's head without its body.
    const Reply get = exchange(server.port(), "GET", path);
    const Reply head = exchange(server.port(), "HEAD", path);
    EXPECT_NE(get.status, 405u) << path;
    EXPECT_EQ(head.status, get.status) << path;
    EXPECT_EQ(head.header("content-type"), get.header("content-type")) << path;
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size())) << path;
    EXPECT_EQ(head.body, "") << path;
  }
  EXPECT_TRUE(server.forwarded().empty());

  // Exact, case-sensitive, whole-path matching; everything else goes to the fallback with its
  // method and full target.
  struct Forward {
    const char* method;
    const char* target;
  };
  for (const Forward& f : std::vector<Forward>{{"GET", "/player/status/"},
                                               {"GET", "/Player/status"},
                                               {"GET", "/player/STATUS?x=1"},
                                               {"OPTIONS", "/api/v1/me"},
                                               {"GET", "/mini/"},
                                               {"GET", "/"},
                                               {"PROPFIND", "/player"},
                                               {"GET", "//player/status"}}) {
    const Reply reply = exchange(server.port(), f.method, f.target);
    EXPECT_EQ(reply.status, 502u) << f.target;
    const auto forwarded = server.forwarded();
    ASSERT_EQ(forwarded.size(), 1u) << f.target;
    EXPECT_EQ(forwarded[0].method, f.method);
    EXPECT_EQ(forwarded[0].target, f.target);
  }
  EXPECT_TRUE(server.commands().empty());
}

TEST(Conformance, FallbackBodiesUpTo32MiB) {
  TestServer server;
  exchange(server.port(), "PUT", "/api/x", "hello");
  auto forwarded = server.forwarded();
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].body, "hello");
  EXPECT_FALSE(forwarded[0].body_over_limit);

  // One byte over the forwarding's limit reaches it empty and marked.
  const std::string big(kForwardBodyLimit + 1, 'x');
  Client client(server.port());
  client.send(request_text("POST", "/api/upload", big));
  EXPECT_EQ(client.read().status, 502u);
  forwarded = server.forwarded();
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].body, "");
  EXPECT_TRUE(forwarded[0].body_over_limit);
  // The connection is still in step: the next request on it is served.
  client.send(request_text("GET", "/player/status", ""));
  EXPECT_EQ(client.read().status, 200u);
}

TEST(Conformance, KeepAlivePipeliningAndVersions) {
  TestServer server;
  {
    Client client(server.port());
    for (int i = 0; i < 3; ++i) {
      client.send(request_text("POST", "/player/cmd", R"({"action":"play"})"));
      const Reply reply = client.read();
      EXPECT_EQ(reply.status, 204u);
      EXPECT_EQ(reply.version, 11u);
    }
    // Two requests in one write come back in order.
    client.send(request_text("POST", "/player/cmd", R"({"action":"pause"})") +
                request_text("GET", "/player/devices", ""));
    EXPECT_EQ(client.read().status, 204u);
    EXPECT_EQ(client.read().body, R"({"current":"","devices":[]})");
    EXPECT_EQ(server.commands(), (std::vector<std::string>{"Play", "Play", "Play", "Pause"}));
  }
  {
    // HTTP/1.0 without keep-alive: a 1.0 reply, then the server closes.
    Client client(server.port());
    client.send("GET /player/status HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    const Reply reply = client.read();
    EXPECT_EQ(reply.version, 10u);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_TRUE(client.closed_without_reply());
  }
  {
    // HTTP/1.0 with keep-alive stays open.
    Client client(server.port());
    client.send("GET /player/status HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(client.read().header("connection"), "keep-alive");
    client.send("GET /player/status HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(client.read().status, 200u);
  }
  {
    // "Connection: close" on 1.1 closes after the reply.
    Client client(server.port());
    client.send(request_text("GET", "/player/status", "", "Connection: close\r\n"));
    EXPECT_EQ(client.read().status, 200u);
    EXPECT_TRUE(client.closed_without_reply());
  }
}

TEST(Conformance, BodiesInEveryFraming) {
  TestServer server;
  {
    Client client(server.port());
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/c";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", url.size() + 5);
    client.send(
        "POST /player/load HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\n{\"url\r\n" +
        std::string(size) + "\r\n\":\"" + url + "\"}\r\n0\r\n\r\n");
    EXPECT_EQ(client.read().status, 204u);
    EXPECT_EQ(server.commands(), std::vector<std::string>{"Load url=" + url + " duration=0 gain=0"});
  }
  {
    // A chunked body over the route's limit counts as empty.
    Client client(server.port());
    const std::string chunk(40'000, ' ');
    char size[16];
    std::snprintf(size, sizeof size, "%zx", chunk.size());
    client.send(
        "POST /player/load HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "b\r\n{\"url\":\"c\"}\r\n" +
        std::string(size) + "\r\n" + chunk + "\r\n" + std::string(size) + "\r\n" + chunk + "\r\n0\r\n\r\n");
    EXPECT_EQ(client.read().body, kBadJson);
    client.send(request_text("POST", "/player/cmd", R"({"action":"play"})"));
    EXPECT_EQ(client.read().status, 204u);
    EXPECT_EQ(server.commands(), std::vector<std::string>{"Play"});
  }
  {
    // A client that asks before sending its body is told to go on.
    Client client(server.port());
    const std::string body = R"({"action":"seek","value":1})";
    client.send("POST /player/cmd HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n");
    EXPECT_EQ(client.read(true).status, 100u);
    client.send(body);
    EXPECT_EQ(client.read().status, 204u);
    EXPECT_EQ(server.commands(), std::vector<std::string>{"Seek 1"});
  }
  {
    // A JSON body under any content type is parsed.
    const Reply reply = exchange(server.port(), "POST", "/player/cmd", R"({"action":"play"})",
                                 "Content-Type: text/plain;charset=UTF-8\r\n");
    EXPECT_EQ(reply.status, 204u);
    EXPECT_EQ(server.commands(), std::vector<std::string>{"Play"});
  }
}

TEST(Conformance, WhatIsNotHttp1) {
  TestServer server;
  {
    Client client(server.port());
    client.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    EXPECT_EQ(client.read_to_close(), "");
  }
  for (const std::string garbage : {"GARBAGE\r\n\r\n", "GET /player/status HTTP/1.1\r\nno colon here\r\n\r\n",
                                    "POST /player/cmd HTTP/1.1\r\nContent-Length: zz\r\n\r\n"}) {
    Client client(server.port());
    client.send(garbage);
    const Reply reply = client.read();
    EXPECT_EQ(reply.status, 400u) << garbage;
    check_cors(reply, Cors::None, garbage);
    EXPECT_EQ(reply.header("connection"), "close") << garbage;
    EXPECT_TRUE(client.closed_without_reply()) << garbage;
  }
  {
    Client client(server.port());
    client.send("GET /player/status HTTP/1.1\r\nX-Big: " + std::string(40'000, 'a') + "\r\n\r\n");
    EXPECT_EQ(client.read().status, 431u);
  }
  {
    // A client that closes mid-body sends nothing to the player, and the server goes on.
    Client client(server.port());
    client.send("POST /player/cmd HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"action\":\"play\"}");
    client.socket().close();
  }
  EXPECT_EQ(exchange(server.port(), "GET", "/player/status").status, 200u);
  EXPECT_TRUE(server.commands().empty());
}

}  // namespace
}  // namespace kelvo::test
