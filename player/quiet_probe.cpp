#include "player/quiet_probe.hpp"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

namespace kelvo {

namespace {

void silent_alsa_error(const char*, int, const char*, int, const char*, ...) {}

void write_all(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
}

// Reads the pipe to its end, passing on every whole line but the JACK client's; a last line
// without its newline is passed on as it is.
void relay(int from, int to) {
  std::string pending;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::read(from, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      if (!is_jack_client_noise(pending.data() + start, end - start)) write_all(to, pending.data() + start, end - start + 1);
    }
    pending.erase(0, start);
  }
  if (!pending.empty() && !is_jack_client_noise(pending.data(), pending.size())) write_all(to, pending.data(), pending.size());
  ::close(from);
}

}  // namespace

bool is_jack_client_noise(const char* line, std::size_t length) {
  static constexpr std::string_view kLines[] = {
      "Cannot connect to server socket",
      "Cannot connect to server request channel",
      "jack server is not running or cannot be started",
      "JackShmReadWritePtr::~JackShmReadWritePtr - Init not done",
      "JackShmReadWritePtr1::~JackShmReadWritePtr1 - Init not done",
  };
  const std::string_view text(line, length);
  for (std::string_view known : kLines) {
    if (text.starts_with(known)) return true;
  }
  return false;
}

QuietProbe::QuietProbe() {
  snd_lib_error_set_handler(silent_alsa_error);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::fflush(stderr);
  saved_stderr_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (saved_stderr_ < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
    if (saved_stderr_ >= 0) ::close(saved_stderr_);
    saved_stderr_ = -1;
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  ::close(fds[1]);
  relay_ = std::thread(relay, fds[0], saved_stderr_);
}

QuietProbe::~QuietProbe() {
  if (saved_stderr_ >= 0) {
    std::fflush(stderr);
    // Putting the real standard error back closes the pipe's last writer, so the relay ends.
    ::dup2(saved_stderr_, STDERR_FILENO);
    relay_.join();
    ::close(saved_stderr_);
  }
  snd_lib_error_set_handler(nullptr);
}

}  // namespace kelvo
