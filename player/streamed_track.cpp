#include "player/streamed_track.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "player/decoder.hpp"

namespace kelvo {

std::variant<TrackSource, std::string> open_streamed_track(const std::string& url, unsigned slot,
                                                           const TrackOpenOptions& options) {
  const auto dir = options.temp_dir.empty() ? system_temp_dir() : options.temp_dir;
  const auto path = temp_track_path(dir, slot);
  auto state = std::make_shared<DownloadState>();
  // Detached on purpose: a download ends by itself when its body ends, fails or stalls.
  std::thread(download_track_to_file, path, url, state, options.download).detach();

  wait_for_bytes(*state, kDownloadChunk);
  const std::uint64_t length = find_byte_length(*state);
  if (state->failed.load()) return std::string("download failed");

  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  // The name must still lead to the file this download writes, not to one put there since.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !state->file_created.load() || st.st_dev != state->file_dev.load() ||
      st.st_ino != state->file_ino.load()) {
    ::close(fd);
    return std::string(std::strerror(ESTALE));
  }

  ByteInput input;
  input.cancel = std::make_shared<std::atomic<bool>>(false);
  input.file = std::make_unique<ProgressiveFile>(state, fd, input.cancel.get());
  input.length = length;
  auto decoder = open_decoder(std::move(input));
  if (auto* failure = std::get_if<std::string>(&decoder)) return std::move(*failure);
  return std::move(std::get<SourcePtr>(decoder));
}

}  // namespace kelvo
