// Opening a remote track for playback while it downloads.
//
// `open_streamed_track` starts the download thread, waits for the start of the stream, fixes the
// byte length and builds the decoder over the growing file. It can take seconds, so the player runs
// it on a thread of its own for each open.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include "player/download.hpp"
#include "player/sample_source.hpp"

namespace kelvo {

using TrackSource = SourcePtr;

// Starts a thread running the function; throws std::system_error when it cannot, as
// std::thread does. Empty: std::thread itself.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

struct TrackOpenOptions {
  std::filesystem::path temp_dir;  // empty = system_temp_dir()
  DownloadOptions download;
  ThreadStarter start_thread = {};  // the download's and the open's threads
  // Where a slot's file goes when the temporary directory cannot take it: none = private_temp_dir();
  // an empty path = nowhere.
  std::optional<std::filesystem::path> fallback_dir = std::nullopt;
  // Seconds of the track a read that has run dry waits for before it goes on (ProgressiveFile::set_refill).
  double refill_seconds = 4.0;
};

// A thread by `options.start_thread`; throws std::system_error when it cannot be started.
std::thread start_track_thread(const TrackOpenOptions& options, std::function<void()> body);

// The failure text of a thread that could not be started.
std::string thread_failure(const std::system_error& e);

// A download begun: the slot's file made anew and the download thread started, on the caller's
// thread (quick), so that opens of one slot replace its file in the order they were begun.
struct StartedDownload {
  DownloadHandle state;
  std::string failure;  // the download thread could not be started: the open fails with this
  double refill_seconds = 0;
};

StartedDownload begin_streamed_track(const std::string& url, unsigned slot, const TrackOpenOptions& options = {});
// A track opened again over the download it already has (running, done or failed), with no new
// file or transfer: the caller holds a claim on `state` until the new reader has one.
StartedDownload reopen_streamed_track(DownloadHandle state, const TrackOpenOptions& options = {});

// The rest of the open, which waits: the start of the stream, the byte length, the decoder.
std::variant<TrackSource, std::string> finish_streamed_track(StartedDownload started, WaitGuardHandle guard);

// The decoded track, or a failure text ("download failed: " and the cause, "decode: …", or the
// system's text). A download that fails once the start of the stream is there does not fail the
// open: the track plays what was written.
// `guard`, when given, is the one the track's reads watch from the start: cancelling it ends the
// open's waits at once (the open then fails) and, after the open, those of the track.
std::variant<TrackSource, std::string> open_streamed_track(const std::string& url, unsigned slot,
                                                           const TrackOpenOptions& options = {},
                                                           WaitGuardHandle guard = nullptr);

}  // namespace kelvo
