// /control/state, /control/library, /control/cmd and the long poll, called as the router calls them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bridge_fakes.hpp"
#include "server/bridge/push_command.hpp"
#include "server/routes.hpp"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using http::status;
using http::verb;
using testing::body_json;
using testing::BridgeHarness;
using testing::ManualClock;

// Waits for a state another thread reaches; the bound only ends a wait that would never end.
template <class Pred>
void wait_until(Pred reached) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!reached() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
}

class ControlRoutes : public ::testing::Test {
 protected:
  void SetUp() override { h.state().control_state.clock = clock.function(); }

  Response get_state() { return h.call(handle_control_state, verb::get, "/control/state"); }
  Response post_state(std::string body) { return h.call(handle_control_state, verb::post, "/control/state", body); }
  Response post_cmd(std::string body) { return h.call(handle_control_cmd, verb::post, "/control/cmd", body); }
  std::shared_ptr<testing::RecordingWriter> poll() {
    return h.start(handle_control_commands, verb::get, "/control/commands");
  }

  ManualClock clock;
  BridgeHarness h;
};

void expect_cors(const Response& r) {
  EXPECT_EQ(r[http::field::content_type], "application/json");
  EXPECT_EQ(r["access-control-allow-origin"], "*");
  EXPECT_EQ(r["access-control-allow-methods"], "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(r["access-control-allow-headers"], "authorization, content-type, range");
}

TEST_F(ControlRoutes, StateBeforeAnyPostIsStale) {
  auto r = get_state();
  EXPECT_EQ(r.result(), status::ok);
  EXPECT_EQ(r.body(), R"({"stale":true})");
  expect_cors(r);
}

TEST_F(ControlRoutes, StoredStateTurnsStaleAfterSixWholeSeconds) {
  auto posted = post_state(R"({"track":null,"playing":true,"stale":true,"accent":"#123456"})");
  EXPECT_EQ(posted.result(), status::no_content);
  EXPECT_TRUE(posted.body().empty());
  expect_cors(posted);

  // A posted "stale" is replaced by the computed one; members come back in name order.
  EXPECT_EQ(get_state().body(), R"({"accent":"#123456","playing":true,"stale":false,"track":null})");

  struct Case {
    std::chrono::nanoseconds after;
    bool stale;
  } cases[] = {{5500ms, false}, {5990ms, false}, {6s - 1ns, false}, {6s, true}, {60s, true}};
  for (const auto& c : cases) {
    clock.set(c.after);
    EXPECT_EQ(body_json(get_state())["stale"], c.stale) << c.after.count() << " ns after the post";
  }

  // An instant in the future (the clock behind the stored instant) counts as no time passed.
  clock.set(-10s);
  EXPECT_EQ(body_json(get_state())["stale"], false);
}

TEST_F(ControlRoutes, NullAndNonObjectBodiesReadBackAsObjects) {
  post_state("null");
  EXPECT_EQ(get_state().body(), R"({"stale":false})");
  clock.set(6s);
  EXPECT_EQ(get_state().body(), R"({"stale":true})");

  post_state("[1,2]");  // not something the web application posts; answered as a bare state
  EXPECT_EQ(get_state().body(), R"({"stale":false})");
}

TEST_F(ControlRoutes, BadBodiesAndMethodsLeaveTheStoredStateAlone) {
  post_state(R"({"position":1.0})");
  const std::string big = R"({"pad":")" + std::string(300'000, 'x') + R"("})";
  for (const std::string& body : {std::string("hello"), std::string(), big, std::string("{} {}")}) {
    auto r = post_state(body);
    EXPECT_EQ(r.result(), status::bad_request);
    EXPECT_EQ(r.body(), R"({"error":"bad json"})");
  }
  // Exactly at the limit is still read.
  std::string at_limit = R"({"p":")" + std::string(262'144 - 8, 'y') + R"("})";
  ASSERT_EQ(at_limit.size(), 262'144u);
  EXPECT_EQ(post_state(at_limit).result(), status::no_content);
  post_state(R"({"position":1.0})");

  auto put = h.call(handle_control_state, verb::put, "/control/state", R"({"x":1})");
  EXPECT_EQ(put.result(), status::method_not_allowed);
  EXPECT_EQ(put.body(), R"({"error":"method"})");
  auto options = h.call(handle_control_state, verb::options, "/control/state", R"({"x":1})");
  EXPECT_EQ(options.result(), status::no_content);
  expect_cors(options);

  EXPECT_EQ(get_state().body(), R"({"position":1.0,"stale":false})");
}

TEST_F(ControlRoutes, LibraryStoresAnyJsonValue) {
  auto first = h.call(handle_control_library, verb::get, "/control/library");
  EXPECT_EQ(first.result(), status::ok);
  EXPECT_EQ(first.body(), "null");
  EXPECT_EQ(h.call(handle_control_library, verb::post, "/control/library", "[1,2]").result(), status::no_content);
  EXPECT_EQ(h.call(handle_control_library, verb::get, "/control/library").body(), "[1,2]");
  EXPECT_EQ(h.call(handle_control_library, verb::post, "/control/library", "[1,").result(), status::bad_request);
  EXPECT_EQ(h.call(handle_control_library, verb::post, "/control/library", R"({"b":1,"a":"x"})").result(),
            status::no_content);
  EXPECT_EQ(h.call(handle_control_library, verb::get, "/control/library").body(), R"({"a":"x","b":1})");
  EXPECT_EQ(h.call(handle_control_library, verb::delete_, "/control/library").result(), status::method_not_allowed);
}

TEST_F(ControlRoutes, CommandRoutesServeOneMethodEach) {
  auto get_cmd = h.call(handle_control_cmd, verb::get, "/control/cmd");
  EXPECT_EQ(get_cmd.result(), status::method_not_allowed);
  EXPECT_EQ(get_cmd.body(), R"({"error":"method"})");
  auto post_commands = h.call(handle_control_commands, verb::post, "/control/commands", "{}");
  EXPECT_EQ(post_commands.result(), status::method_not_allowed);
  EXPECT_EQ(h.call(handle_control_cmd, verb::options, "/control/cmd").result(), status::no_content);
  EXPECT_EQ(h.call(handle_control_commands, verb::options, "/control/commands").result(), status::no_content);
  EXPECT_EQ(post_cmd("nope").result(), status::bad_request);
  EXPECT_TRUE(h.state().commands.take_all().empty());
}

TEST_F(ControlRoutes, SixtyFourCommandsAreKeptAndTheRestDropped) {
  for (int i = 0; i < 65; ++i)
    EXPECT_EQ(post_cmd(R"({"action":"next","i":)" + std::to_string(i) + "}").result(), status::no_content);
  auto r = poll()->wait();
  ASSERT_TRUE(r);
  auto commands = body_json(*r);
  ASSERT_EQ(commands.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(commands[i]["i"], i);

  // Drained: the next command is queued again; 7 is a command like any other.
  post_cmd("7");
  push_command(h.state(), Json{{"action", "toggle"}});
  auto again = poll()->wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body(), R"([7,{"action":"toggle"}])");
}

TEST_F(ControlRoutes, APushEndsAWaitingPollAtOnce) {
  auto waiting = poll();
  // The poll has looked at the empty queue and waits; wait until it is registered.
  wait_until([&] { return h.state().commands.notify.waiting() != 0; });
  ASSERT_EQ(h.state().commands.notify.waiting(), 1u);
  EXPECT_FALSE(waiting->answered());

  const auto pushed_at = std::chrono::steady_clock::now();
  post_cmd(R"({"action":"seek","value":50})");
  auto r = waiting->wait(20s);
  ASSERT_TRUE(r);
  // Well before the poll's own 25 s wait would have answered it.
  EXPECT_LT(std::chrono::steady_clock::now() - pushed_at, 20s);
  EXPECT_EQ(r->result(), status::ok);
  EXPECT_EQ(r->body(), R"([{"action":"seek","value":50}])");
  expect_cors(*r);
  EXPECT_EQ(h.state().commands.notify.waiting(), 0u);
}

TEST_F(ControlRoutes, ARememberedWakeCostsOnePassAndThePollWaitsOn) {
  push_command(h.state(), Json{{"action", "next"}});
  auto first = poll()->wait();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body(), R"([{"action":"next"}])");

  // The push's wake is still remembered: the next poll consumes it, finds nothing and waits on.
  auto second = poll();
  wait_until([&] { return h.state().commands.notify.waiting() != 0; });
  EXPECT_EQ(h.state().commands.notify.waiting(), 1u);
  EXPECT_FALSE(second->answered());
  push_command(h.state(), Json{{"action", "previous"}});
  auto r = second->wait(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), R"([{"action":"previous"}])");
}

TEST_F(ControlRoutes, QueuedCommandsComeBackAtOnceInOrder) {
  post_cmd(R"({"action":"next"})");
  post_cmd(R"({"action":"previous"})");
  auto r = poll()->wait(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), R"([{"action":"next"},{"action":"previous"}])");
}

// A command is for now: one that has waited 10 s is dropped, younger ones are handed out.
TEST_F(ControlRoutes, CommandsExpireAfterTenSeconds) {
  post_cmd(R"({"action":"toggle"})");
  clock.set(4s);
  push_command(h.state(), Json{{"action", "next"}});
  clock.set(10s - 1ns);
  auto r = poll()->wait(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), R"([{"action":"toggle"},{"action":"next"}])");

  clock.set(20s);
  post_cmd(R"({"action":"toggle"})");
  clock.set(26s);
  post_cmd(R"({"action":"previous"})");
  clock.set(30s);  // the toggle has waited 10 s, the previous 4 s
  auto later = poll()->wait(5s);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->body(), R"([{"action":"previous"}])");
}

// Sign-out drops what waits, refuses pushes until the web application polls again, and stops
// the native player.
TEST_F(ControlRoutes, SignOutDropsTheCommandsAndStopsThePlayer) {
  post_cmd(R"({"action":"toggle"})");
  auto out = h.call(handle_control_signout, verb::post, "/control/signout");
  EXPECT_EQ(out.result(), status::no_content);
  EXPECT_TRUE(out.body().empty());
  PlayerCommand sent;
  ASSERT_EQ(h.player_commands().try_recv(sent), RecvStatus::Item);
  EXPECT_TRUE(std::holds_alternative<StopCommand>(sent));
  EXPECT_EQ(h.player_commands().try_recv(sent), RecvStatus::Timeout);

  // Signed out: a side window's play and a media key go nowhere.
  EXPECT_EQ(post_cmd(R"({"action":"toggle"})").result(), status::no_content);
  push_command(h.state(), Json{{"action", "next"}});
  EXPECT_TRUE(h.state().commands.take_all(clock.now()).empty());

  // Signed in again, the web application polls: it gets only what comes from then on.
  auto waiting = poll();
  wait_until([&] { return h.state().commands.notify.waiting() != 0; });
  post_cmd(R"({"action":"previous"})");
  auto r = waiting->wait(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), R"([{"action":"previous"}])");

  EXPECT_EQ(h.call(handle_control_signout, verb::get, "/control/signout").result(), status::method_not_allowed);
  EXPECT_EQ(h.call(handle_control_signout, verb::options, "/control/signout").result(), status::no_content);
  EXPECT_EQ(h.player_commands().try_recv(sent), RecvStatus::Timeout);
}

TEST_F(ControlRoutes, ThePollEndsEmptyAtItsDeadline) {
  // The request starts at 0 s; the clock reads 24.9 s at the look, so 100 ms of real waiting remain.
  std::atomic<int> reads{0};
  h.state().control_state.clock = [&] { return clock.now() + (reads++ == 0 ? 0ms : 24'900ms); };
  const auto started = std::chrono::steady_clock::now();
  auto waiting = poll();
  auto r = waiting->wait(5s);
  ASSERT_TRUE(r);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 90ms);
  EXPECT_LT(waited, 4s);
  EXPECT_EQ(r->body(), "[]");
  EXPECT_EQ(h.state().commands.notify.waiting(), 0u);

  // A command pushed after the deadline stays for the next poll.
  push_command(h.state(), Json{{"action", "next"}});
  h.state().control_state.clock = clock.function();
  auto next = poll()->wait();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body(), R"([{"action":"next"}])");
}

TEST_F(ControlRoutes, NoTimeLeftAtTheLookAnswersEmptyWithoutWaiting) {
  std::atomic<int> reads{0};
  h.state().control_state.clock = [&] { return clock.now() + (reads++ == 0 ? 0s : 25s); };
  auto r = poll()->wait(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "[]");
  EXPECT_EQ(h.state().commands.notify.waiting(), 0u);
}

TEST_F(ControlRoutes, AClientThatLeavesStopsWaitingAndPassesItsWakeOn) {
  auto gone = poll();
  wait_until([&] { return h.state().commands.notify.waiting() != 0; });
  gone->go_away();
  wait_until([&] { return h.state().commands.notify.waiting() == 0; });
  EXPECT_EQ(h.state().commands.notify.waiting(), 0u);
  EXPECT_FALSE(gone->answered());

  // Nothing was lost to it: a later poll gets the command.
  push_command(h.state(), Json{{"action", "next"}});
  auto r = poll()->wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), R"([{"action":"next"}])");
}

TEST_F(ControlRoutes, ManyPollsSharePushesEachCommandOnce) {
  constexpr int kPolls = 50;
  std::vector<std::shared_ptr<testing::RecordingWriter>> polls;
  for (int i = 0; i < kPolls; ++i) polls.push_back(poll());
  wait_until([&] { return h.state().commands.notify.waiting() >= static_cast<std::size_t>(kPolls); });
  ASSERT_EQ(h.state().commands.notify.waiting(), static_cast<std::size_t>(kPolls));

  std::vector<std::thread> pushers;
  for (int t = 0; t < 5; ++t)
    pushers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) push_command(h.state(), Json(t * 10 + i));
    });
  for (auto& t : pushers) t.join();

  // A poll that is woken takes whatever is queued, so some take several commands and some,
  // finding the queue empty after their wake, wait on. Every command reaches exactly one poll.
  std::vector<int> seen;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    seen.clear();
    for (auto& p : polls)
      if (auto r = p->wait(0ms)) {
        EXPECT_EQ(p->sends(), 1);
        for (auto& c : body_json(*r)) seen.push_back(c.get<int>());
      }
    if (seen.size() >= 50) break;
    std::this_thread::sleep_for(5ms);
  }
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
}

TEST(WakeNotifier, RemembersOneWakeWhileNobodyWaits) {
  WakeNotifier notify;
  int woken = 0;
  notify.notify_one();
  notify.notify_one();  // wakes do not add up
  notify.wait([&] { ++woken; });
  EXPECT_EQ(woken, 1);
  const auto id = notify.wait([&] { ++woken; });
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(notify.waiting(), 1u);
  EXPECT_TRUE(notify.cancel(id));
  EXPECT_FALSE(notify.cancel(id));
  notify.notify_one();  // nobody waits: remembered again
  notify.wait([&] { ++woken; });
  EXPECT_EQ(woken, 2);
}

TEST(WakeNotifier, WakesTheLongestWaitingFirstAndOneAtATime) {
  WakeNotifier notify;
  std::vector<int> order;
  notify.wait([&] { order.push_back(1); });
  const auto second = notify.wait([&] { order.push_back(2); });
  notify.wait([&] { order.push_back(3); });
  notify.notify_one();
  EXPECT_EQ(order, (std::vector<int>{1}));
  EXPECT_FALSE(notify.cancel(1));  // already woken
  EXPECT_TRUE(notify.cancel(second));
  notify.notify_one();
  notify.notify_one();  // nobody left: remembered
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  notify.wait([&] { order.push_back(4); });
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));
}

TEST(CommandQueue, APushBetweenTheLookAndTheWaitIsNotMissed) {
  CommandQueue queue;
  EXPECT_TRUE(queue.take_all().empty());  // a poll looks: nothing
  queue.push(Json{{"action", "next"}});   // a push before its wait starts
  bool woken = false;
  queue.notify.wait([&] { woken = true; });  // the wait ends at once
  EXPECT_TRUE(woken);
  EXPECT_EQ(Json(queue.take_all()).dump(), R"([{"action":"next"}])");
  EXPECT_TRUE(queue.take_all().empty());
}

TEST(CommandQueue, AFullQueueDropsTheNewCommandButStillWakes) {
  CommandQueue queue;
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(queue.push(Json(i)));
  queue.take_all();
  for (int i = 0; i < 64; ++i) queue.push(Json(i));
  int woken = 0;
  queue.notify.wait([&] { ++woken; });  // consumes the remembered wake
  queue.notify.wait([&] { ++woken; });
  EXPECT_FALSE(queue.push(Json(64)));
  EXPECT_EQ(woken, 2);
  auto all = queue.take_all();
  ASSERT_EQ(all.size(), 64u);
  EXPECT_EQ(all.back(), 63);
}

}  // namespace
}  // namespace kelvo
