// The real control server on its own, for browser tests of the pages it serves: no windows, no
// player thread (commands are dropped), the build's upstream clients.
//   control_server_harness [PORT]   prints "listening PORT" once it accepts connections
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "server/app_state.hpp"
#include "server/control_server.hpp"
#include "server/upstream/upstream.hpp"

int main(int argc, char** argv) {
  const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
  auto [tx, rx] = kelvo::make_channel<kelvo::PlayerCommand>();
  auto clients = kelvo::build_upstream_clients(kelvo::service_settings());
  auto* state = new kelvo::AppState(clients.hub, clients.cloud, kelvo::make_player_status(), tx);
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  kelvo::start_control_server(*state, io, port, [](std::uint16_t bound) {
    if (bound == 0) std::exit(1);
    std::printf("listening %u\n", static_cast<unsigned>(bound));
    std::fflush(stdout);
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
}
