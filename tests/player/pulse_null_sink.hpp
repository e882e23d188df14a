// A pulseaudio daemon of the test's own, with only a null sink ("kelvo_null") and a native socket
// in a private directory; `serve_this_process` points this process's ALSA "default" at it (through
// the system's ALSA configuration and its pulse plugin). Call that before the process first uses
// ALSA. `failure` tells why the daemon could not be started (the caller then skips).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "player/alsa_test_env.hpp"
#include "player/fixtures.hpp"

namespace kelvo::test {

class PulseNullSink {
 public:
  PulseNullSink() {
    using namespace std::chrono_literals;
    socket_ = dir_.path / "native";
    const std::string d = dir_.path.string();
    std::vector<std::string> env = {"HOME=" + d, "XDG_RUNTIME_DIR=" + d, "PULSE_RUNTIME_PATH=" + d + "/pulse",
                                    "PATH=/usr/bin:/bin"};
    std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                     "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr",
                                     "-L", "module-null-sink sink_name=kelvo_null",
                                     "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string()};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir_.path / "pulse.log").string();
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ < 0) {
      failure_ = "pulseaudio cannot be started";
      return;
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(socket_)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        failure_ = "pulseaudio exited at start: " + read_file(log);
        return;
      }
      if (std::chrono::steady_clock::now() > until) {
        failure_ = "pulseaudio did not open its socket: " + read_file(log);
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~PulseNullSink() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  PulseNullSink(const PulseNullSink&) = delete;
  PulseNullSink& operator=(const PulseNullSink&) = delete;

  const std::string& failure() const { return failure_; }
  std::string server() const { return "unix:" + socket_.string(); }
  const std::filesystem::path& dir() const { return dir_.path; }

  // This process (and what it starts, parec included) talks only to this daemon.
  void serve_this_process() const {
    ::setenv("PULSE_SERVER", server().c_str(), 1);
    ::setenv("HOME", dir().c_str(), 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    std::ofstream(dir() / "client.conf") << "autospawn = no\n";
    ::setenv("PULSE_CLIENTCONFIG", (dir() / "client.conf").c_str(), 1);
    ::unsetenv("ALSA_CONFIG_PATH");
  }

 private:
  TempDir dir_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
  std::string failure_;
};

}  // namespace kelvo::test
