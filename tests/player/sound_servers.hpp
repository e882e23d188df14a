// Real sound servers that a test starts, kills and starts again, each in a private runtime
// directory: PulseAudio with null sinks, and PipeWire (with WirePlumber, its PulseAudio server and
// a session bus of its own) with a null sink made through that server. The test's process is
// pointed at the directory (`use_from_this_process`), its ALSA "default" at the server: through
// the PulseAudio plugin, or through PipeWire's ALSA plugin, unpacked by scripts/install-deps.sh
// and named by path in a configuration of the test's own, so the machine's default stays as it is.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "player/alsa_test_env.hpp"
#include "player/fixtures.hpp"
#include "player/monitor_recording.hpp"

namespace kelvo::test {

inline constexpr const char* kPipeWireAlsaPlugin = "/opt/kelvo-test/pipewire-alsa/libasound_module_pcm_pipewire.so";

inline bool on_path(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// One child process with this process's environment, its standard error in `log`; killed when
// the thread that started it ends (see spawn_tied).
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& args, const std::filesystem::path& log)
      : pid_(spawn_tied(args, "/dev/null", log.string())) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    if (this != &other) {
      stop(SIGKILL);
      pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
  }
  ~Child() { stop(SIGKILL); }

  bool started() const { return pid_ > 0; }
  bool exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }
  void stop(int signal = SIGTERM) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits for `path` to appear while `child` runs; the failure, or "" once it is there.
inline std::string wait_for_socket(Child& child, const std::filesystem::path& path, const std::filesystem::path& log) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(path)) {
    if (child.exited()) return "exited at start: " + read_file(log);
    if (std::chrono::steady_clock::now() > until) return "no socket " + path.string() + ": " + read_file(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// Waits until the PulseAudio server (or PipeWire's) answers a client: its socket is there before
// it serves (PulseAudio takes about 2 s more here).
inline std::string wait_for_answer(Child& child, const std::filesystem::path& log, const std::string& server = "") {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string command = "pactl " + (server.empty() ? "" : "--server=" + server + " ") + "info >/dev/null 2>&1";
  while (std::system(command.c_str()) != 0) {
    if (child.exited()) return "exited at start: " + read_file(log);
    if (std::chrono::steady_clock::now() > until) return "no answer: " + read_file(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// The runtime directory and the environment of this process's side.
class SoundHome {
 public:
  const std::filesystem::path& dir() const { return dir_.path; }
  std::filesystem::path log() const { return dir_.path / "servers.log"; }
  std::string pulse_socket() const { return (dir_.path / "pulse" / "native").string(); }

  // Points this process (and the children it starts, parec among them) at the servers of this
  // directory, with ALSA's "default" reaching them through `alsa_default` (an ALSA definition).
  void use_from_this_process(const std::string& alsa_default, const std::string& extra_alsa = "") const {
    const std::string d = dir_.path.string();
    ::setenv("HOME", d.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", d.c_str(), 1);
    ::setenv("PIPEWIRE_RUNTIME_DIR", d.c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", (d + "/pulse").c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + pulse_socket()).c_str(), 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + d + "/bus").c_str(), 1);
    std::ofstream(dir_.path / "client.conf") << "autospawn = no\n";
    ::setenv("PULSE_CLIENTCONFIG", (d + "/client.conf").c_str(), 1);
    ::unsetenv("ALSA_CONFIG_PATH");
    std::ofstream(dir_.path / ".asoundrc") << extra_alsa << "pcm.!default " << alsa_default << "\n";
  }

 private:
  TempDir dir_;
};

// `pulseaudio -n` with the null sinks named, serving the directory's socket, or another one in
// the directory (a second server stands for a device of its own, which goes when it is killed).
class PulseServer {
 public:
  PulseServer(const SoundHome& home, std::vector<std::string> sinks, const std::string& socket_dir = "pulse")
      : home_(home), sinks_(std::move(sinks)), socket_((home.dir() / socket_dir / "native").string()) {}

  // As PulseAudio clients name it.
  std::string server() const { return "unix:" + socket_; }

  // The failure, or "" once the server answers.
  std::string start() {
    std::filesystem::create_directories(std::filesystem::path(socket_).parent_path());
    std::filesystem::remove(socket_);  // a killed server leaves it behind
    std::vector<std::string> args = {
        "pulseaudio",         "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
        "--log-target=stderr"};
    for (const auto& sink : sinks_) args.insert(args.end(), {"-L", "module-null-sink sink_name=" + sink});
    args.insert(args.end(), {"-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_});
    server_ = Child(args, home_.log());
    if (!server_.started()) return "pulseaudio cannot be started";
    if (auto failure = wait_for_socket(server_, socket_, home_.log()); !failure.empty()) return failure;
    return wait_for_answer(server_, home_.log(), server());
  }
  void kill() { server_.stop(SIGKILL); }

 private:
  const SoundHome& home_;
  std::vector<std::string> sinks_;
  std::string socket_;
  Child server_;
};

// A PulseAudio server with one null sink, "kelvo_null", that this process's ALSA "default" plays
// to while it lives: for the tests and benchmarks that need a sink paced in real time. Make it
// before the process first uses ALSA. `failure` tells why it did not start (the caller skips).
class PulseNullSink {
 public:
  PulseNullSink() : server_(home_, {"kelvo_null"}) {
    if (!on_path("pulseaudio")) {
      failure_ = "pulseaudio is not installed";
      return;
    }
    home_.use_from_this_process("{ type pulse }");
    failure_ = server_.start();
  }
  const std::string& failure() const { return failure_; }
  const std::filesystem::path& dir() const { return home_.dir(); }

 private:
  SoundHome home_;
  PulseServer server_;
  std::string failure_;
};

// PipeWire, WirePlumber and pipewire-pulse, and a null sink "kelvo_null" as the default sink.
class PipeWireServer {
 public:
  explicit PipeWireServer(const SoundHome& home) : home_(home) {}
  ~PipeWireServer() {
    stop();
    bus_.stop();
  }

  static std::string missing() {
    for (const char* program : {"pipewire", "wireplumber", "pipewire-pulse", "pactl", "dbus-daemon"})
      if (!on_path(program)) return std::string(program) + " is not installed";
    return {};
  }

  std::string start() {
    if (!bus_.started()) {
      const auto bus = home_.dir() / "bus";
      bus_ = Child({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus.string()},
                   home_.log());
      if (auto failure = wait_for_socket(bus_, bus, home_.log()); !failure.empty()) return "dbus-daemon " + failure;
    }
    std::filesystem::remove(home_.dir() / "pipewire-0");
    std::filesystem::remove(home_.dir() / "pipewire-0.lock");
    std::filesystem::remove(home_.pulse_socket());
    pipewire_ = Child({"pipewire"}, home_.log());
    if (auto failure = wait_for_socket(pipewire_, home_.dir() / "pipewire-0", home_.log()); !failure.empty())
      return "pipewire " + failure;
    session_ = Child({"wireplumber"}, home_.log());
    pulse_ = Child({"pipewire-pulse"}, home_.log());
    if (auto failure = wait_for_socket(pulse_, home_.pulse_socket(), home_.log()); !failure.empty())
      return "pipewire-pulse " + failure;
    if (auto failure = wait_for_answer(pulse_, home_.log()); !failure.empty()) return "pipewire-pulse " + failure;
    if (std::system("pactl load-module module-null-sink sink_name=kelvo_null >/dev/null 2>&1") != 0 ||
        std::system("pactl set-default-sink kelvo_null >/dev/null 2>&1") != 0)
      return "no null sink: " + read_file(home_.log());
    return {};
  }
  // As a restart of the service does it.
  void stop() {
    pulse_.stop();
    session_.stop();
    pipewire_.stop();
  }

 private:
  const SoundHome& home_;
  Child bus_, pipewire_, session_, pulse_;
};

// A 30 s tone at 48 kHz whose left channel grows from 0.05 to 0.95 of full scale while the right
// one stays at 0.5: the ratio of the two tells the second heard, whatever the sink's volume.
inline constexpr int kRate = 48000;
inline constexpr double kLength = 30.0;

inline std::string ramp_tone_wav() {
  const std::uint32_t frames = static_cast<std::uint32_t>(kRate * kLength);
  std::string wav(44 + frames * 4, '\0');
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&wav[at], &v, 4); };
  auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(&wav[at], &v, 2); };
  std::memcpy(&wav[0], "RIFF", 4);
  put32(4, static_cast<std::uint32_t>(wav.size() - 8));
  std::memcpy(&wav[8], "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 1);
  put16(22, 2);
  put32(24, kRate);
  put32(28, kRate * 4);
  put16(32, 4);
  put16(34, 16);
  std::memcpy(&wav[36], "data", 4);
  put32(40, frames * 4);
  for (std::uint32_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(f) / kRate;
    const double wave = std::sin(2 * M_PI * 440 * t);
    const auto left = static_cast<std::int16_t>(std::lrint(32767 * (0.05 + 0.9 * t / kLength) * wave));
    const auto right = static_cast<std::int16_t>(std::lrint(32767 * 0.5 * wave));
    std::memcpy(&wav[44 + f * 4], &left, 2);
    std::memcpy(&wav[46 + f * 4], &right, 2);
  }
  return wav;
}

// The second of the tone heard at `frame` of a recording.
inline double heard_second(const MonitorRecording& r, std::size_t frame) {
  const float right = r.peak(frame, 960, 1);
  if (right <= 0) return -1;
  return ((r.peak(frame, 960, 0) / right) * 0.5 - 0.05) / 0.9 * kLength;
}

enum class Server { Pulse, PipeWirePulse, PipeWireAlsa };

inline std::string name_of(Server s) {
  switch (s) {
    case Server::Pulse:
      return "PulseAudio";
    case Server::PipeWirePulse:
      return "PipeWireThroughItsPulseServer";
    case Server::PipeWireAlsa:
      return "PipeWireThroughItsAlsaPlugin";
  }
  return "";
}

// One server of the kind, started and killed by the test.
class SoundServer {
 public:
  SoundServer(Server kind, const SoundHome& home, std::vector<std::string> sinks = {"kelvo_null"})
      : kind_(kind), pulse_(home, std::move(sinks)), pipewire_(home) {}

  static std::string missing(Server kind) {
    if (kind == Server::Pulse) return on_path("pulseaudio") ? "" : "pulseaudio is not installed";
    if (auto missing = PipeWireServer::missing(); !missing.empty()) return missing;
    if (kind == Server::PipeWireAlsa && !std::filesystem::exists(kPipeWireAlsaPlugin))
      return std::string("no PipeWire ALSA plugin at ") + kPipeWireAlsaPlugin + " (scripts/install-deps.sh)";
    return {};
  }
  // ALSA's default as this kind reaches the server.
  static std::string alsa_default(Server kind) {
    return kind == Server::PipeWireAlsa ? "{ type pipewire }" : "{ type pulse }";
  }
  static std::string alsa_extra(Server kind) {
    if (kind != Server::PipeWireAlsa) return {};
    return std::string("pcm_type.pipewire { lib \"") + kPipeWireAlsaPlugin + "\" }\n";
  }

  std::string start() { return kind_ == Server::Pulse ? pulse_.start() : pipewire_.start(); }
  void kill() {
    if (kind_ == Server::Pulse)
      pulse_.kill();
    else
      pipewire_.stop();
  }

 private:
  Server kind_;
  PulseServer pulse_;
  PipeWireServer pipewire_;
};

}  // namespace kelvo::test
