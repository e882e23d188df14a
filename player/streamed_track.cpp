#include "player/streamed_track.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "player/decoder.hpp"

namespace kelvo {

StartedDownload::~StartedDownload() {
  if (reader >= 0) ::close(reader);
}

StartedDownload begin_streamed_track(const std::string& url, unsigned slot, const TrackOpenOptions& options) {
  const auto dir = options.temp_dir.empty() ? system_temp_dir() : options.temp_dir;
  StartedDownload started;
  started.state = std::make_shared<DownloadState>();
  const int fd = create_track_file(temp_track_path(dir, slot));
  if (fd >= 0) started.reader = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // The download reads and writes through its own descriptor of the file; the reader through the
  // one kept here, so a later download of the slot that replaces the name disturbs neither.
  try {
    // Detached: it owns its descriptor and state and ends by itself (done, failed, stalled or stopped).
    start_track_thread(options, [fd, url, state = started.state, download = options.download]() mutable {
      pthread_setname_np(pthread_self(), "kelvo-download");
      download_track_to_fd(fd, url, std::move(state), std::move(download));
    }).detach();
  } catch (const std::system_error& e) {
    if (fd >= 0) ::close(fd);
    started.failure = thread_failure(e);
    started.state->failed = true;
    started.state->complete = true;
  }
  return started;
}

std::thread start_track_thread(const TrackOpenOptions& options, std::function<void()> body) {
  if (options.start_thread) return options.start_thread(std::move(body));
  return std::thread(std::move(body));
}

std::string thread_failure(const std::system_error& e) { return "thread: " + e.code().message(); }

std::variant<TrackSource, std::string> finish_streamed_track(StartedDownload started, WaitGuardHandle guard) {
  if (!started.failure.empty()) return std::move(started.failure);
  if (!guard) guard = std::make_shared<WaitGuard>();
  const DownloadHandle state = started.state;
  guard->attach(state);
  wait_for_bytes(*state, kDownloadChunk, guard.get());
  const std::uint64_t length = find_byte_length(*state, std::chrono::milliseconds(50), guard.get());
  if (state->failed.load() || guard->cancelled() || started.reader < 0) return std::string("download failed");

  ByteInput input;
  input.guard = guard;
  input.file = std::make_unique<ProgressiveFile>(state, started.reader, input.guard.get());
  started.reader = -1;  // the file owns it now
  input.length = length;
  auto decoder = open_decoder(std::move(input));
  if (auto* failure = std::get_if<std::string>(&decoder)) return std::move(*failure);
  return std::move(std::get<SourcePtr>(decoder));
}

std::variant<TrackSource, std::string> open_streamed_track(const std::string& url, unsigned slot,
                                                           const TrackOpenOptions& options, WaitGuardHandle guard) {
  return finish_streamed_track(begin_streamed_track(url, slot, options), std::move(guard));
}

}  // namespace kelvo
