// The program's runtime: connections spread over the workers, a busy worker holding none of the
// other connections, and workers that sleep while nothing asks for them.
#include "server/runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "test_server.hpp"

namespace kelvo::test {
namespace {

// Voluntary context switches of the runtime's threads so far: each is a sleep, so each later
// wake-up adds one.
std::uint64_t sleeps(const Runtime& runtime) {
  std::uint64_t total = 0;
  for (const pid_t tid : runtime.thread_ids()) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoull(line.substr(24));
    }
  }
  return total;
}

struct RuntimeServer {
  RuntimeServer() {
    auto channel = make_channel<PlayerCommand>();
    state = std::make_unique<AppState>(std::array<HttpClient, 3>{}, HttpClient{}, make_player_status(), channel.first);
    std::vector<Route> routes{
        {"/block", RouteKind::AnyMethod,
         [this](const RequestContext&, Request&&, ResponseWriterPtr writer) {
           blocked.set_value();
           release.get_future().wait();  // holds this worker, as a handler waiting on a window does
           writer->send(json_response(http::status::ok, Json::object()));
         },
         0},
        {"/ok", RouteKind::AnyMethod,
         [](const RequestContext&, Request&&, ResponseWriterPtr writer) {
           writer->send(json_response(http::status::ok, Json{{"ok", true}}));
         },
         0},
    };
    port = listen_control(*state, runtime().contexts(),
                          std::make_shared<const Router>(std::move(routes), nullptr, kForwardBodyLimit), 0);
  }
  static Runtime& runtime() {
    static Runtime& shared = build_runtime();
    return shared;
  }
  std::unique_ptr<AppState> state;
  std::promise<void> blocked, release;
  std::uint16_t port = 0;
};

TEST(Runtime, OneWorkerPerCore) {
  EXPECT_EQ(RuntimeServer::runtime().thread_ids().size(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(Runtime, AWorkerHeldByAHandlerHoldsNoOtherConnection) {
  const std::size_t workers = RuntimeServer::runtime().thread_ids().size();
  if (workers < 3) GTEST_SKIP() << "fewer than three workers: the accepting worker serves connections too";
  RuntimeServer server;
  ASSERT_NE(server.port, 0);
  Client held(server.port);
  held.send(request_text("GET", "/block", ""));
  server.blocked.get_future().wait();
  // The next connections go to the other serving workers, one after the other.
  for (std::size_t i = 2; i < workers; ++i) {
    const auto reply = exchange(server.port, "GET", "/ok");
    EXPECT_EQ(reply.body, R"({"ok":true})");
  }
  server.release.set_value();
  EXPECT_EQ(held.read().status, 200u);
}

TEST(Runtime, WorkersSleepUntilARequestAndARequestWakesOne) {
  RuntimeServer server;
  Client client(server.port);
  client.send(request_text("GET", "/ok", ""));
  client.read();

  // The worker that answered may still be settling into its next read; idle workers woke tens of
  // times in half a second when they were polled.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto idle_from = sleeps(RuntimeServer::runtime());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(sleeps(RuntimeServer::runtime()) - idle_from, 2u) << "workers woke with nothing to do";

  // A keep-alive request is read, answered and the next one awaited on the thread it woke;
  // spread over all the workers it woke several of them for each request.
  constexpr int kRequests = 200;
  const auto busy_from = sleeps(RuntimeServer::runtime());
  for (int i = 0; i < kRequests; ++i) {
    client.send(request_text("GET", "/ok", ""));
    ASSERT_EQ(client.read().status, 200u);
  }
  const double per_request = static_cast<double>(sleeps(RuntimeServer::runtime()) - busy_from) / kRequests;
  EXPECT_LE(per_request, 2.0);
}

}  // namespace
}  // namespace kelvo::test
