// While the device list is probed ALSA's complaints stay off standard error, and nothing else changes.
#include "player/quiet_probe.hpp"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "player/audio_output.hpp"

extern char** environ;

namespace {

// Standard error goes to a file for the life of the capture.
class StderrFile {
 public:
  StderrFile() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    fd_ = ::mkstemp(path_.data());
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrFile() {
    restore();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string text() {
    restore();
    std::ifstream in(path_.c_str());
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_ = "/tmp/kelvo-stderr-XXXXXX";
  int saved_ = -1;
  int fd_ = -1;
};

std::string fd_target(pid_t pid, int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

// ALSA's complaints about devices that are not there stay off standard error while a probe lives;
// other writes to it pass as they are, in order.
TEST(QuietProbe, SilencesAlsaOnlyWhileItLives) {
  StderrFile captured;
  std::fputs("before\n", stderr);
  snd_pcm_t* pcm = nullptr;
  {
    kelvo::QuietProbe quiet;
    EXPECT_LT(snd_pcm_open(&pcm, "kelvo_quiet_missing", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK), 0);
    std::fputs("a real error\n", stderr);
  }
  std::fputs("after\n", stderr);
  EXPECT_LT(snd_pcm_open(&pcm, "kelvo_loud_missing", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK), 0);
  const std::string text = captured.text();
  EXPECT_EQ(text.substr(0, 26), "before\na real error\nafter\n");
  EXPECT_EQ(text.find("kelvo_quiet_missing"), std::string::npos) << text;
  EXPECT_NE(text.find("kelvo_loud_missing"), std::string::npos) << text;
}

// A child started while a probe lives (the web engine's processes, a server a plugin starts)
// inherits the process's own standard error, and the probe ends at once while the child lives on.
TEST(QuietProbe, AChildStartedDuringTheProbeKeepsTheRealStandardErrorAndCannotHoldTheProbe) {
  const std::string ours = fd_target(::getpid(), STDERR_FILENO);
  pid_t child = -1;
  const auto started = std::chrono::steady_clock::now();
  {
    kelvo::QuietProbe quiet;
    char sh[] = "sh", dash_c[] = "-c", script[] = "sleep 5";
    char* argv[] = {sh, dash_c, script, nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "sh", nullptr, nullptr, argv, environ), 0);
    EXPECT_EQ(fd_target(child, STDERR_FILENO), ours);
    EXPECT_EQ(fd_target(::getpid(), STDERR_FILENO), ours);
    // The device list probes here too, with the child alive.
    kelvo::output_device_names();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0);  // still running: nothing waited for it
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
