// While the device list is probed, the JACK client's "no server" lines stay off standard error and
// every other line gets through, in order.
#include "player/quiet_probe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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

TEST(QuietProbe, HoldsBackOnlyTheJackClientsLines) {
  StderrFile captured;
  std::fputs("before\n", stderr);
  {
    kelvo::QuietProbe quiet;
    std::fputs("Cannot connect to server socket err = No such file or directory\n", stderr);
    std::fputs("Cannot connect to server request channel\n", stderr);
    std::fputs("a real error\n", stderr);
    std::fputs("jack server is not running or cannot be started\n", stderr);
    std::fputs("JackShmReadWritePtr::~JackShmReadWritePtr - Init not done for -1, skipping unlock\n", stderr);
    std::fputs("unfinished", stderr);
  }
  std::fputs("\nafter\n", stderr);
  EXPECT_EQ(captured.text(), "before\na real error\nunfinished\nafter\n");
}

TEST(QuietProbe, ClassifiesLinesByTheirStart) {
  struct Case {
    const char* line;
    bool noise;
  } cases[] = {
      {"Cannot connect to server socket err = No such file or directory", true},
      {"jack server is not running or cannot be started", true},
      {"ALSA lib pcm.c:2664:(snd_pcm_open_noupdate) Unknown PCM foo", false},
      {"player: device: Device or resource busy", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kelvo::is_jack_client_noise(c.line, std::char_traits<char>::length(c.line)), c.noise) << c.line;
  }
}

}  // namespace
