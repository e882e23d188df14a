// What a PulseAudio sink really played, recorded from its monitor with parec while a command is
// measured, and placed on this process's steady clock: the recording's last frame is taken as
// heard when the recorder is stopped, so the time of any frame in it is counted back from there
// (parec's own latency is asked for at 10 ms). Start the recording together with the command:
// a recorder that runs for long keeps an otherwise idle sink awake, which hides start-up delays.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelvo::test {

// Starts `args` (looked up on PATH) with this process's environment, standard input from
// /dev/null, standard output to `out` and standard error appended to `err` (empty: /dev/null).
// The child is killed when the thread that started it ends, so a test killed on its timeout
// leaves no server or recorder running. Its process id, or -1.
inline pid_t spawn_tied(const std::vector<std::string>& args, const std::string& out = "/dev/null",
                        const std::string& err = "") {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string err_path = err.empty() ? std::string("/dev/null") : err;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid < 0 ? -1 : pid;
  // The child: only calls that are safe after fork in a process with threads.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  const int in = ::open("/dev/null", O_RDONLY);
  const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (in < 0 || o < 0 || e < 0) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(o, 1);
  ::dup2(e, 2);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

class MonitorRecording {
 public:
  using Clock = std::chrono::steady_clock;

  // `server`: the PulseAudio server to record from, when not the environment's.
  MonitorRecording(const std::string& monitor, std::filesystem::path file, const std::string& server = "")
      : file_(std::move(file)) {
    std::vector<std::string> args = {"parec",        "-d",           monitor, "--format=float32le",
                                     "--rate=48000", "--channels=2", "--raw", "--latency-msec=10",
                                     file_.string()};
    if (!server.empty()) args.insert(args.begin() + 1, "--server=" + server);
    started_ = Clock::now();
    pid_ = spawn_tied(args);
  }
  ~MonitorRecording() { stop(); }
  MonitorRecording(const MonitorRecording&) = delete;
  MonitorRecording& operator=(const MonitorRecording&) = delete;

  bool running() const { return pid_ > 0; }

  // Waits until the recorder writes, at most `limit`: a recorder started on a server that has
  // just started can take seconds to begin. True once it does.
  bool wait_until_recording(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const {
    const auto until = Clock::now() + limit;
    for (;;) {
      std::error_code ec;
      if (std::filesystem::file_size(file_, ec) > 0 && !ec) return true;
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Ends the recording and reads it.
  void stop() {
    if (pid_ <= 0) return;
    stopped_ = Clock::now();
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    std::ifstream in(file_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    samples_.resize(bytes.size() / sizeof(float));
    if (!samples_.empty()) std::memcpy(samples_.data(), bytes.data(), samples_.size() * sizeof(float));
  }

  std::size_t frames() const { return samples_.size() / 2; }

  // The first and the last frame louder than `level` on either channel.
  std::optional<std::size_t> first_sound(float level = 0.01f) const {
    for (std::size_t i = 0; i < samples_.size(); ++i)
      if (std::fabs(samples_[i]) > level) return i / 2;
    return std::nullopt;
  }
  std::optional<std::size_t> last_sound(float level = 0.01f) const {
    for (std::size_t i = samples_.size(); i > 0; --i)
      if (std::fabs(samples_[i - 1]) > level) return (i - 1) / 2;
    return std::nullopt;
  }
  // The first frame at or after `from` louder than `level`.
  std::optional<std::size_t> sound_from(std::size_t from, float level = 0.01f) const {
    for (std::size_t i = from * 2; i < samples_.size(); ++i)
      if (std::fabs(samples_[i]) > level) return i / 2;
    return std::nullopt;
  }

  // The stretches of sound, as [first, end) frames: 10 ms windows louder than `level`, with quiet
  // shorter than `bridge` frames inside a stretch counted as sound.
  std::vector<std::pair<std::size_t, std::size_t>> stretches(float level = 0.01f, std::size_t bridge = 2400) const {
    constexpr std::size_t kWindow = 480;
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t w = 0; w * kWindow < frames(); ++w) {
      const std::size_t a = w * kWindow, b = std::min(frames(), a + kWindow);
      if (std::max(peak(a, b - a, 0), peak(a, b - a, 1)) <= level) continue;
      if (!out.empty() && a - out.back().second < bridge)
        out.back().second = b;
      else
        out.emplace_back(a, b);
    }
    return out;
  }

  // The largest magnitude of `channel` (0 or 1) over `count` frames from `from`.
  float peak(std::size_t from, std::size_t count, int channel) const {
    float p = 0;
    for (std::size_t f = from; f < std::min(from + count, frames()); ++f)
      p = std::max(p, std::fabs(samples_[f * 2 + static_cast<std::size_t>(channel)]));
    return p;
  }

  // When frame `frame` was heard, on the steady clock.
  Clock::time_point heard_at(std::size_t frame) const {
    const double back = static_cast<double>(frames() - frame) / 48000.0;
    return stopped_ - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(back));
  }

 private:
  std::filesystem::path file_;
  pid_t pid_ = -1;
  Clock::time_point started_, stopped_;
  std::vector<float> samples_;
};

}  // namespace kelvo::test
