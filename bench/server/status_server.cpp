// The control server alone, for load tests: listens on 127.0.0.1:<port> (argument, default any
// free port) with one worker per core, prints the port, and serves until killed.
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include "server/app_state.hpp"
#include "server/listener.hpp"
#include "server/upstream/upstream.hpp"

int main(int argc, char** argv) {
  using namespace kelvo;
  const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::thread::hardware_concurrency();
  auto channel = make_channel<PlayerCommand>();
  auto* state = new AppState(std::array<HttpClient, 3>{}, HttpClient{}, make_player_status(), channel.first);
  state->player_status->update([](PlayerStatus& s) {
    s.position = 83.52099773242631;
    s.duration = 215.0;
    s.playing = true;
    s.track_gen = 3;
  });
  boost::asio::io_context io;
  const auto bound =
      listen_control(*state, io, std::make_shared<const Router>(make_control_router(proxy_upstream)), port);
  if (!bound) return 1;
  std::cout << bound << std::endl;
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { io.run(); });
  io.run();
}
