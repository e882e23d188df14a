// The desktop media controls: an MPRIS player on the session bus at "/org/mpris/MediaPlayer2",
// with "org.mpris.MediaPlayer2" and "org.mpris.MediaPlayer2.Player".
//
// The service runs on its own thread with its own GMainContext; peers' calls raise MediaEvents
// there, one at a time. publish_track / publish_playback may be called from any thread: they
// hand the values to the service thread and never wait for a peer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/media_controls.hpp"
#include "shell/media_event.hpp"

namespace kelvo {

using MediaEventHandler = std::function<void(const MediaEvent&)>;

class MprisService final : public MediaControls {
 public:
  // Connects to the bus at `bus_address` (the session bus when empty), serves the object, asks
  // for "org.mpris.MediaPlayer2." + `name_suffix` with flag 2 (replace an owner that allows it)
  // and starts the thread. Null when the bus, the object or the name request fails.
  static std::unique_ptr<MprisService> attach(const std::string& name_suffix, const std::string& identity,
                                              MediaEventHandler handler, const std::string& bus_address = {});
  ~MprisService() override;

  bool publish_track(const MediaTrackInfo& track) override;
  bool publish_playback(const MediaPlaybackState& state) override;

  struct Impl;

 private:
  explicit MprisService(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvo
