// The player thread of a test, fed by its own channel; the thread ends (and the output closes)
// with `stop` or the end of the scope.
#pragma once

#include <chrono>
#include <optional>
#include <thread>

#include "player/player_thread.hpp"

namespace kelvo::test {

class PlayerRunner {
 public:
  explicit PlayerRunner(const PlayerOptions& options) {
    auto [sender, receiver] = make_channel<PlayerCommand>();
    tx_.emplace(std::move(sender));
    thread_ = std::thread(
        [rx = std::move(receiver), s = status_, options]() mutable { player_thread_main(std::move(rx), s, options); });
  }
  ~PlayerRunner() { stop(); }
  PlayerRunner(const PlayerRunner&) = delete;
  PlayerRunner& operator=(const PlayerRunner&) = delete;

  void send(PlayerCommand command) { tx_->send(std::move(command)); }
  PlayerStatus status() const { return status_->snapshot(); }
  void stop() {
    tx_.reset();
    if (thread_.joinable()) thread_.join();
  }
  // The first status for which `done` holds, or the last one once `limit` has passed.
  template <typename F>
  PlayerStatus wait_for(F done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    PlayerStatus s;
    while (!done(s = status()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return s;
  }

 private:
  PlayerStatusHandle status_ = make_player_status();
  std::optional<PlayerSender> tx_;
  std::thread thread_;
};

}  // namespace kelvo::test
