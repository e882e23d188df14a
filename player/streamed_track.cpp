#include "player/streamed_track.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "player/decoder.hpp"
#include "player/error_text.hpp"

namespace kelvo {

namespace {

// Bytes a second assumed for a track whose length in bytes or seconds is not known: a 320 kbit/s
// stream.
constexpr double kAssumedByteRate = 40000;

// The track's bytes a second, from its length in bytes and in seconds.
double byte_rate(std::uint64_t length, std::optional<double> duration) {
  return length > 0 && duration && *duration > 0 ? static_cast<double>(length) / *duration : kAssumedByteRate;
}

}  // namespace

StartedDownload begin_streamed_track(const std::string& url, unsigned slot, const TrackOpenOptions& options) {
  const auto dir = options.temp_dir.empty() ? system_temp_dir() : options.temp_dir;
  const auto fallback = options.fallback_dir ? *options.fallback_dir : private_temp_dir();
  StartedDownload started;
  started.refill_seconds = options.refill_seconds;
  started.state = std::make_shared<DownloadState>();
  // The download writes through its own descriptor of the file and readers through theirs, so a
  // later download of the slot that replaces the name disturbs neither.
  started.state->set_file(make_track_file(dir, fallback, slot));
  try {
    // Detached: it owns its share of the state and ends by itself (done, failed for good or stopped).
    start_track_thread(options, [url, state = started.state, download = options.download]() mutable {
      pthread_setname_np(pthread_self(), "kelvo-download");
      download_track(url, std::move(state), std::move(download));
    }).detach();
  } catch (const std::system_error& e) {
    started.failure = thread_failure(e);
    started.state->failed = true;
    started.state->complete = true;
  }
  return started;
}

StartedDownload reopen_streamed_track(DownloadHandle state, const TrackOpenOptions& options) {
  StartedDownload started;
  started.state = std::move(state);
  started.refill_seconds = options.refill_seconds;
  return started;
}

std::thread start_track_thread(const TrackOpenOptions& options, std::function<void()> body) {
  if (options.start_thread) return options.start_thread(std::move(body));
  return std::thread(std::move(body));
}

std::string thread_failure(const std::system_error& e) {
  return "thread: " + e.code().message();
}

std::variant<TrackSource, std::string> finish_streamed_track(StartedDownload started, WaitGuardHandle guard) {
  if (!started.failure.empty()) return std::move(started.failure);
  if (!guard) guard = std::make_shared<WaitGuard>();
  const DownloadHandle state = started.state;
  guard->attach(state);
  wait_for_bytes(*state, kDownloadChunk, guard.get());
  const std::uint64_t length = find_byte_length(*state, std::chrono::milliseconds(50), guard.get());
  if (guard->cancelled()) return std::string("download failed");
  // Nothing came: the download's failure is the load's.
  if (state->failed.load() && state->downloaded.load() == 0) return state->failure_text();
  const int fd = state->open_reader();
  if (fd < 0) {
    const std::string failure = error_text(errno);
    stop_download(*state);
    return failure;
  }

  ByteInput input;
  input.guard = guard;
  input.file = std::make_unique<ProgressiveFile>(state, fd, input.guard.get());
  ProgressiveFile& file = *input.file;  // stays where it is while the decoder owns it
  input.length = length;
  auto decoder = open_decoder(std::move(input));
  // A download that fails for good meanwhile is the decoder's read failure: "decode: download failed: …".
  if (auto* failure = std::get_if<std::string>(&decoder)) return std::move(*failure);
  SourcePtr source = std::move(std::get<SourcePtr>(decoder));
  const double rate = byte_rate(length, source->total_duration());
  file.set_refill(rate, static_cast<std::uint64_t>(std::max(0.0, rate * started.refill_seconds)));
  // Over a link slower than the track it would run dry at once: it starts with a few seconds there.
  file.refill_before_start();
  return source;
}

std::variant<TrackSource, std::string> open_streamed_track(const std::string& url, unsigned slot,
                                                           const TrackOpenOptions& options, WaitGuardHandle guard) {
  return finish_streamed_track(begin_streamed_track(url, slot, options), std::move(guard));
}

}  // namespace kelvo
