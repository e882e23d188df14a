// The player's published status. Only the player thread writes it; readers lock, copy, unlock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvo {

struct PlayerStatus {
  std::string device;                // name given to the last successful SetDevice
  std::vector<std::string> devices;  // output devices, as the output layer lists them
  std::optional<std::string> error;  // text of the last failure
  double position = 0;               // seconds in the current track
  double duration = 0;               // seconds, as the caller gave it
  std::uint64_t track_gen = 0;       // gapless hand-overs so far
  std::uint64_t load_count = 0;      // Load commands taken so far: names the stream a status is of
  std::uint64_t preload_drops = 0;   // preloads given up unplayed without a newer Load or Preload
  bool playing = false;
  bool ended = false;
  bool loading = false;
};

// The record behind its mutex; shared by the player thread and the control server.
class SharedPlayerStatus {
 public:
  PlayerStatus snapshot() const {
    std::lock_guard lock(mutex_);
    return status_;
  }
  template <typename F>
  void update(F&& f) {
    std::lock_guard lock(mutex_);
    f(status_);
  }

 private:
  mutable std::mutex mutex_;
  PlayerStatus status_;  // guarded by mutex_
};

using PlayerStatusHandle = std::shared_ptr<SharedPlayerStatus>;

inline PlayerStatusHandle make_player_status() {
  return std::make_shared<SharedPlayerStatus>();
}

}  // namespace kelvo
