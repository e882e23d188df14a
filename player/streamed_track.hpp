// Opening a remote track for playback while it downloads.
//
// `open_streamed_track` starts the download thread, waits for the start of the stream, fixes the
// byte length and builds the decoder over the growing file. It runs on the player thread and can
// take seconds.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "player/download.hpp"
#include "player/sample_source.hpp"

namespace kelvo {

using TrackSource = SourcePtr;

struct TrackOpenOptions {
  std::filesystem::path temp_dir;  // empty = system_temp_dir()
  DownloadOptions download;
};

// The decoded track, or a failure text ("download failed", "decode: …", or the system's text).
std::variant<TrackSource, std::string> open_streamed_track(const std::string& url, unsigned slot,
                                                           const TrackOpenOptions& options = {});

}  // namespace kelvo
