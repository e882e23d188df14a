// The bridge routes over sockets, through the control server's real router and sessions, with
// the recording window and media-controls fakes in the slots.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "bridge_fakes.hpp"
#include "server/bridge/popup.hpp"
#include "server/test_server.hpp"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::exchange;
using test::request_text;
using test::TestServer;

void expect_full_cors(const test::Reply& r, const std::string& label) {
  EXPECT_EQ(r.header("content-type"), "application/json") << label;
  EXPECT_EQ(r.header("access-control-allow-origin"), "*") << label;
  EXPECT_EQ(r.header("access-control-allow-headers"), "authorization, content-type, range") << label;
  EXPECT_EQ(r.header("access-control-allow-methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS") << label;
}

void wait_for_waiters(AppState& state, std::size_t n) {
  // The bound only ends a wait that would never end.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (state.commands.notify.waiting() != n && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(state.commands.notify.waiting(), n);
}

TEST(BridgeHttp, MethodsBodiesAndRepliesOnTheWire) {
  TestServer server;
  const auto port = server.port();
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    unsigned status;
    std::string reply;
  } cases[] = {
      {"OPTIONS", "/control/state", "", 204, ""},
      {"GET", "/control/state", "", 200, R"({"stale":true})"},
      {"PUT", "/control/state", "{}", 405, R"({"error":"method"})"},
      {"POST", "/control/state", "hello", 400, R"({"error":"bad json"})"},
      {"POST", "/control/state", std::string(300'000, ' ') + "{}", 400, R"({"error":"bad json"})"},
      {"GET", "/control/library", "", 200, "null"},
      {"POST", "/control/library", "[1,2]", 204, ""},
      {"GET", "/control/library", "", 200, "[1,2]"},
      {"GET", "/control/cmd", "", 405, R"({"error":"method"})"},
      {"POST", "/control/commands", "{}", 405, R"({"error":"method"})"},
      {"OPTIONS", "/control/commands", "", 204, ""},
      {"POST", "/control/cmd", std::string(16'385, ' '), 400, R"({"error":"bad json"})"},
      {"POST", "/control/cmd", "7", 204, ""},
      {"GET", "/control/commands", "", 200, "[7]"},
      {"OPTIONS", "/toast/click", "", 204, ""},
      {"OPTIONS", "/toast/ready", "", 204, ""},
      {"OPTIONS", "/mini/toggle", "", 204, ""},
      {"POST", "/mini/drag", "abc", 400, R"({"error":"bad json"})"},
      {"POST", "/mini/drag", "{\"dx\":1,\"p\":\"" + std::string(4'096, ' ') + "\"}", 400, R"({"error":"bad json"})"},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.method) + " " + c.path;
    const auto r = exchange(port, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.body, c.reply) << label;
    expect_full_cors(r, label);
    if (c.status == 204) {
      EXPECT_FALSE(r.has("content-length")) << label;
    }
  }

  // A posted state reads back sorted and compact, with "stale".
  exchange(port, "POST", "/control/state", R"({"volume":0.5,"accent":"#ffb1cf","duration":3.0,"queue":[]})");
  EXPECT_EQ(exchange(port, "GET", "/control/state").body,
            R"({"accent":"#ffb1cf","duration":3.0,"queue":[],"stale":false,"volume":0.5})");
}

TEST(BridgeHttp, TheLibraryTakesUpTo8MiB) {
  TestServer server;
  std::string at_limit = "\"" + std::string(8'388'608 - 2, 'a') + "\"";
  EXPECT_EQ(exchange(server.port(), "POST", "/control/library", at_limit).status, 204u);
  EXPECT_EQ(exchange(server.port(), "POST", "/control/library", at_limit + " ").status, 400u);
  EXPECT_EQ(exchange(server.port(), "GET", "/control/library").body.size(), at_limit.size());
}

TEST(BridgeHttp, ALongPollIsAnsweredByACommandPostedWhileItWaits) {
  TestServer server;
  Client poller(server.port());
  poller.send(request_text("GET", "/control/commands", ""));
  wait_for_waiters(server.state(), 1);

  EXPECT_EQ(exchange(server.port(), "POST", "/control/cmd", R"({"action":"next"})").status, 204u);
  const auto r = poller.read();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"([{"action":"next"}])");
  expect_full_cors(r, "long poll");

  // The same connection polls again (keep-alive) and is answered by the next push.
  poller.send(request_text("GET", "/control/commands", ""));
  wait_for_waiters(server.state(), 1);
  EXPECT_EQ(exchange(server.port(), "POST", "/control/cmd", R"({"action":"previous"})").status, 204u);
  EXPECT_EQ(poller.read().body, R"([{"action":"previous"}])");
}

TEST(BridgeHttp, APollWhoseClientLeavesStopsWaiting) {
  TestServer server;
  {
    Client gone(server.port());
    gone.send(request_text("GET", "/control/commands", ""));
    wait_for_waiters(server.state(), 1);
  }  // the connection closes
  wait_for_waiters(server.state(), 0);

  // Its wake is not lost: the next poll finds the command.
  EXPECT_EQ(exchange(server.port(), "POST", "/control/cmd", R"({"action":"toggle"})").status, 204u);
  EXPECT_EQ(exchange(server.port(), "GET", "/control/commands").body, R"([{"action":"toggle"}])");
}

TEST(BridgeHttp, AStatePostRaisesThePopupAndTheToastPagesAnswer) {
  auto& app = testing::installed_app_handle();
  app.reset();
  app.add_window("main", {});
  testing::FakeWindow toast;
  toast.monitor = MonitorInfo{{0, 0}, {3840, 2160}, 2};
  toast.size = {760, 192};
  app.add_window("toast", toast);
  TestServer server;
  const auto port = server.port();

  const auto seq = server.state().toast_seq.load();
  const Json state = {{"track", {{"id", 31}, {"title", "Wire"}, {"artist", "Band"}}},
                      {"notifyPopups", true},
                      {"playing", true},
                      {"artUrl", nullptr}};
  EXPECT_EQ(exchange(port, "POST", "/control/state", state.dump()).status, 204u);
  EXPECT_EQ(app.window("toast").position.x, 3044);
  EXPECT_EQ(app.window("toast").position.y, 1840);

  const auto data = Json::parse(exchange(port, "GET", "/toast/data").body);
  EXPECT_EQ(data["seq"], seq + 1);
  EXPECT_EQ(data["title"], "Wire");
  EXPECT_EQ(data["art"], nullptr);

  const auto debug = exchange(port, "GET", "/control/debug");
  EXPECT_EQ(debug.status, 200u);
  const auto d = Json::parse(debug.body);
  EXPECT_EQ(d["lastTrack"], 31);
  EXPECT_EQ(d["toastVisible"], true);
  EXPECT_EQ(d["toastPosition"], Json::parse("[3044,1840]"));
  EXPECT_EQ(d["toastSize"], Json::parse("[760,192]"));
  EXPECT_EQ(debug.body.find("{\"lastTrack\":"), 0u);

  EXPECT_EQ(exchange(port, "GET", "/toast/click").status, 204u);
  EXPECT_FALSE(app.window("toast").visible);
  EXPECT_EQ(exchange(port, "DELETE", "/toast/ready").status, 204u);

  // The pages: HTML, no cross-origin headers; HEAD keeps the head only.
  for (const char* path : {"/toast", "/mini"}) {
    const auto get = exchange(port, "GET", path);
    EXPECT_EQ(get.status, 200u);
    EXPECT_EQ(get.header("content-type"), "text/html; charset=utf-8");
    EXPECT_FALSE(get.has("access-control-allow-origin"));
    EXPECT_FALSE(get.has("cache-control"));
    // No other page may frame them: a framing site would send their requests with its origin.
    EXPECT_EQ(get.header("content-security-policy"), "frame-ancestors 'none'");
    EXPECT_EQ(get.header("x-frame-options"), "DENY");
    const auto head = exchange(port, "HEAD", path);
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.body, "");
  }
}

// The windows answer slowly (a main loop busy for seconds): a state post that raises the pop-up
// waits for them, but no other request on the connection's worker does.
TEST(BridgeHttp, SlowWindowsHoldUpNoOtherRequest) {
  auto& app = testing::installed_app_handle();
  app.reset();
  testing::FakeWindow main;
  main.busy = 1500ms;
  app.add_window("main", main);
  testing::FakeWindow toast;
  toast.busy = 1500ms;
  app.add_window("toast", toast);
  TestServer server(nullptr, 1);  // one worker: whatever waits there holds up every connection
  const auto port = server.port();

  const Json state = {
      {"track", {{"id", 41}, {"title", "Slow"}, {"artist", "Band"}}}, {"notifyPopups", true}, {"playing", true}};
  auto post = std::async(std::launch::async, [&] { return exchange(port, "POST", "/control/state", state.dump()); });
  std::this_thread::sleep_for(300ms);  // the pop-up is asking the windows by now
  EXPECT_EQ(exchange(port, "GET", "/player/status").status, 200u);
  EXPECT_EQ(exchange(port, "POST", "/player/cmd", R"({"action":"play"})").status, 204u);
  // The state is stored at once; a later post while the pop-up still waits is not undone by it.
  EXPECT_EQ(Json::parse(exchange(port, "GET", "/control/state").body)["track"]["id"], 41);
  Json later = state;
  later["playing"] = false;
  EXPECT_EQ(exchange(port, "POST", "/control/state", later.dump()).status, 204u);
  EXPECT_EQ(post.wait_for(0s), std::future_status::timeout) << "the other requests waited for the windows";
  EXPECT_EQ(post.get().status, 204u);
  EXPECT_EQ(Json::parse(exchange(port, "GET", "/control/state").body)["playing"], false);
  app.reset();
}

}  // namespace
}  // namespace kelvo
