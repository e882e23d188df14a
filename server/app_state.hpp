// The shared start-up record. One per process, built once on the heap and never freed or moved;
// everyone holds a plain reference. Fields that change carry their own locks.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "player/command.hpp"
#include "player/status.hpp"
#include "server/bridge/command_queue.hpp"
#include "server/bridge/control_state.hpp"
#include "server/bridge/popup.hpp"
#include "server/upstream/http_client.hpp"
#include "server/upstream/recheck.hpp"

namespace kelvo {

struct SelectedUpstream {
  mutable std::shared_mutex mutex;
  std::optional<std::size_t> index;  // into upstream_clients; none = the public API. Guarded by mutex
};

struct PlayerTx {
  std::mutex mutex;
  PlayerSender sender;  // guarded by mutex; never replaced

  // A player thread that has ended drops it.
  void send(PlayerCommand command) {
    std::lock_guard lock(mutex);
    sender.send(std::move(command));
  }
};

struct AppState {
  AppState(std::array<HttpClient, 3> upstream, HttpClient cloud, PlayerStatusHandle status, PlayerSender tx)
      : upstream_clients(std::move(upstream)),
        cloud_client(std::move(cloud)),
        player_status(std::move(status)),
        player_tx{{}, std::move(tx)} {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::array<HttpClient, 3> upstream_clients;
  const HttpClient cloud_client;
  const PlayerStatusHandle player_status;
  SelectedUpstream selected_upstream;
  UpstreamRecheck upstream_recheck;  // upstream thread only
  ControlState control_state;
  LibrarySnapshot library_snapshot;
  CommandQueue commands;
  PlayerTx player_tx;
  // The song pop-up's records: the current card, the latest posted track id, pop-ups so far.
  ToastState toast;
  LastTrackId last_track_id;
  ToastSeq toast_seq{0};
};

}  // namespace kelvo
