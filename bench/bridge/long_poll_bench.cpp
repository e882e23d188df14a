// Load of the command long poll: 1,000 polls of /control/commands wait at once (each answered
// poll is replaced at once, as the web application's loop does) while commands are pushed from
// another thread. Checks that every command is handed out exactly once and reports the time
// from each push to the reply that carries it.
//
// The polls are driven through the real handler on a 4-thread Asio runtime, without sockets.
// Usage: bridge_long_poll_bench [polls=1000] [commands=20000] [gap_us=100]
#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "player/command.hpp"
#include "server/app_state.hpp"
#include "server/routes.hpp"

namespace kelvo {
namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  AppState& state;
  boost::asio::any_io_executor executor;
  std::vector<Clock::time_point> pushed_at;
  std::mutex mutex;
  std::vector<Clock::time_point> delivered_at;  // guarded by mutex
  std::vector<int> deliveries;                  // per command; guarded by mutex
  std::atomic<bool> polling{true};
  std::atomic<long> replies{0}, empty_replies{0};
  void poll();
};

class PollWriter : public ResponseWriter {
 public:
  explicit PollWriter(Run& run) : run_(run) {}
  void send(Response response) override {
    const auto now = Clock::now();
    ++run_.replies;
    auto commands = Json::parse(response.body());
    if (commands.empty()) ++run_.empty_replies;
    {
      std::lock_guard lock(run_.mutex);
      for (auto& c : commands) {
        const int id = c.get<int>();
        ++run_.deliveries[id];
        run_.delivered_at[id] = now;
      }
    }
    if (run_.polling) run_.poll();
  }
  void send_head(Response) override {}
  bool write(std::string) override { return false; }
  void on_drained(std::function<void()>) override {}
  void finish() override {}
  void abort() override {}
  bool client_gone() const override { return false; }
  void on_client_gone(std::function<void()>) override {}

 private:
  Run& run_;
};

void Run::poll() {
  Request request{http::verb::get, "/control/commands", 11};
  handle_control_commands(RequestContext{state, executor}, std::move(request), std::make_shared<PollWriter>(*this));
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace
}  // namespace kelvo

int main(int argc, char** argv) {
  using namespace kelvo;
  const int polls = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int commands = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int gap_us = argc > 3 ? std::atoi(argv[3]) : 100;

  auto channel = make_channel<PlayerCommand>();
  auto state =
      std::make_unique<AppState>(std::array<HttpClient, 3>{}, HttpClient{}, make_player_status(), channel.first);
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { io.run(); });

  Run run{*state,
          io.get_executor(),
          std::vector<Clock::time_point>(commands),
          {},
          std::vector<Clock::time_point>(commands),
          std::vector<int>(commands, 0)};
  for (int i = 0; i < polls; ++i) run.poll();
  while (state->commands.notify.waiting() < static_cast<std::size_t>(polls))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("%d polls waiting\n", polls);

  int dropped = 0;
  const auto started = Clock::now();
  for (int i = 0; i < commands; ++i) {
    // Paced pushes: the queue never reaches its limit of 64, so no command is dropped.
    const auto due = started + std::chrono::microseconds(static_cast<long>(i) * gap_us);
    while (Clock::now() < due) {
    }
    run.pushed_at[i] = Clock::now();
    if (!state->commands.push(Json(i))) {  // what push_command does, with the drop counted
      ++dropped;
      std::lock_guard lock(run.mutex);
      run.deliveries[i] = -1;
    }
  }

  // Wait for the last deliveries, then stop replacing polls.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard lock(run.mutex);
      if (std::all_of(run.deliveries.begin(), run.deliveries.end(), [](int d) { return d != 0; })) break;
    }
    if (Clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  run.polling = false;

  std::lock_guard lock(run.mutex);
  int missing = 0, repeated = 0;
  std::vector<double> latency_ms;
  for (int i = 0; i < commands; ++i) {
    if (run.deliveries[i] == 0) ++missing;
    if (run.deliveries[i] > 1) ++repeated;  // -1: dropped at the full queue, counted apart
    if (run.deliveries[i] > 0)
      latency_ms.push_back(std::chrono::duration<double, std::milli>(run.delivered_at[i] - run.pushed_at[i]).count());
  }
  std::printf(
      "%d commands in %.2f s, %ld replies (%ld empty), dropped %d, missing %d, repeated %d, still waiting %zu\n",
      commands, seconds, run.replies.load(), run.empty_replies.load(), dropped, missing, repeated,
      state->commands.notify.waiting());
  if (!latency_ms.empty())
    std::printf("push to reply: p50 %.3f ms, p99 %.3f ms, p99.9 %.3f ms, max %.3f ms\n", percentile(latency_ms, 0.5),
                percentile(latency_ms, 0.99), percentile(latency_ms, 0.999), percentile(latency_ms, 1.0));
  const bool ok =
      dropped == 0 && missing == 0 && repeated == 0 && !latency_ms.empty() && percentile(latency_ms, 0.99) < 5.0;
  std::printf("%s\n", ok ? "PASS: every command delivered once, p99 under 5 ms" : "FAIL");
  std::fflush(stdout);
  // The waiting polls hold timers of io: leave without tearing the runtime down under them.
  std::_Exit(ok ? 0 : 1);
}
