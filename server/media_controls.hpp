// How the control server feeds the desktop media controls (MPRIS) without knowing D-Bus.
// The shell implements MediaControls; callers hold the slot's mutex across their two calls.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/set_once.hpp"

namespace kelvo {

struct MediaTrackInfo {
  std::optional<std::string> title, album, artist, cover_url;
  std::optional<std::chrono::nanoseconds> duration;
};

struct MediaPlaybackState {
  enum class Kind { Playing, Paused };
  Kind kind = Kind::Paused;
  std::optional<std::chrono::nanoseconds> position;
};

class MediaControls {
 public:
  virtual ~MediaControls() = default;
  // Both hand the values to the service's own thread and do not wait for a peer.
  virtual bool publish_track(const MediaTrackInfo& track) = 0;
  virtual bool publish_playback(const MediaPlaybackState& state) = 0;
};

struct LockedMediaControls {
  std::mutex mutex;
  std::unique_ptr<MediaControls> controls;  // guarded by mutex
};

using MediaControlsSlot = SetOnce<std::shared_ptr<LockedMediaControls>>;

// The process-wide cell, filled by the shell's setup step.
MediaControlsSlot& media_controls_slot();

}  // namespace kelvo
