// Real-time behaviour on a PulseAudio null sink that the test starts itself, with a private
// runtime directory: positions advance at one second per second, a pause stops the pulling, and
// a hand-over is noticed within a tick. Skipped (with the reason) when pulseaudio cannot start.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "player/alsa_test_env.hpp"
#include "player/fixtures.hpp"
#include "player/player_thread.hpp"
#include "player/spectrum_buffer.hpp"
#include "player/test_http_server.hpp"

extern char** environ;

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Route;

// A pulseaudio daemon with only a null sink and a native socket in its own directory.
class PulseNullSink {
 public:
  PulseNullSink() {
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
    const auto until = Clock::now() + 10s;
    while (!std::filesystem::exists(socket_)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        failure_ = "pulseaudio exited at start: " + test::read_file(log);
        return;
      }
      if (Clock::now() > until) {
        failure_ = "pulseaudio did not open its socket: " + test::read_file(log);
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
  const std::string& failure() const { return failure_; }
  std::string server() const { return "unix:" + socket_.string(); }
  const std::filesystem::path& dir() const { return dir_.path; }

 private:
  test::TempDir dir_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
  std::string failure_;
};

TEST(RealTimeTest, PositionsFollowTheClockPauseStopsPullingAndHandOversAreSeenWithinATick) {
  const auto& fixtures = test::fixture_dir();
  PulseNullSink pulse;
  if (!pulse.failure().empty()) GTEST_SKIP() << pulse.failure();
  // This process talks only to that daemon, through the system's ALSA configuration.
  ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
  ::setenv("HOME", pulse.dir().c_str(), 1);
  ::setenv("JACK_NO_START_SERVER", "1", 1);
  {
    std::ofstream(pulse.dir() / "client.conf") << "autospawn = no\n";
  }
  ::setenv("PULSE_CLIENTCONFIG", (pulse.dir() / "client.conf").c_str(), 1);
  ::unsetenv("ALSA_CONFIG_PATH");

  test::TestHttpServer server;
  server.set("/a", Route::of(test::read_file(fixtures / "long.wav")));
  server.set("/b", Route::of(test::read_file(fixtures / "tone.flac")));
  test::TempDir tmp;
  auto status = make_player_status();
  auto [tx, rx] = make_channel<PlayerCommand>();
  PlayerOptions options;
  options.open.temp_dir = tmp.path;
  std::thread player([rx = std::move(rx), status, options]() mutable {
    player_thread_main(std::move(rx), status, options);
  });
  auto wait_for = [&](auto done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    PlayerStatus s;
    while (!done(s = status->snapshot()) && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return s;
  };
  struct Stop {
    std::thread& t;
    std::optional<PlayerSender> tx;
    ~Stop() {
      tx.reset();
      t.join();
    }
  } stop{player, std::move(tx)};

  stop.tx->send(LoadCommand{0, 6.0, server.url("/a")});
  PlayerStatus s = wait_for([](const PlayerStatus& p) { return p.playing && p.position > 0.5; }, 40s);
  ASSERT_FALSE(s.error) << *s.error;
  ASSERT_TRUE(s.playing);
  EXPECT_FALSE(s.devices.empty());

  // One second per second, measured over 1.5 s. The position is what is heard, so a sound server
  // that raises its latency (as it does after an underrun on a loaded machine) holds it back once
  // by the added latency; a window after that shows the rate again. A position that runs at
  // another rate fails every window.
  double best_rate = 0;
  for (int window = 0; window < 3 && std::abs(best_rate - 1.0) > 0.2; ++window) {
    const auto t0 = Clock::now();
    const double p0 = status->snapshot().position;
    std::this_thread::sleep_for(1500ms);
    const double p1 = status->snapshot().position;
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("position advanced %.3f s in %.3f s\n", p1 - p0, elapsed);
    const double rate = (p1 - p0) / elapsed;
    if (std::abs(rate - 1.0) < std::abs(best_rate - 1.0)) best_rate = rate;
  }
  EXPECT_NEAR(best_rate, 1.0, 0.2);
  // Leave the rest of the checks the same stretch of the track however many windows that took.
  if (status->snapshot().position > 3.0) {
    stop.tx->send(SeekCommand{2.0});
    wait_for([](const PlayerStatus& p) { return !p.loading && p.position < 3.0; }, 2s);
  }

  // A pause stops pulling: the position and the sample ring stand still.
  stop.tx->send(PauseCommand{});
  s = wait_for([](const PlayerStatus& p) { return !p.playing; }, 2s);
  std::this_thread::sleep_for(300ms);
  const double paused_at = status->snapshot().position;
  const SpectrumBuffer ring_at = spectrum_snapshot();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(status->snapshot().position, paused_at);
  EXPECT_EQ(spectrum_snapshot().samples, ring_at.samples);
  EXPECT_EQ(spectrum_snapshot().write_index, ring_at.write_index);

  // Resume and queue the next track; the hand-over is seen within a tick of the first's end.
  stop.tx->send(PlayCommand{});
  stop.tx->send(PreloadCommand{0, 2.0, server.url("/b")});
  s = wait_for([](const PlayerStatus& p) { return p.playing && p.position > 0; }, 2s);
  std::optional<Clock::time_point> predicted_end;
  double last_position = 0;
  Clock::time_point last_seen = Clock::now();
  while (status->snapshot().track_gen == 0 && Clock::now() < last_seen + 15s) {
    const PlayerStatus now = status->snapshot();
    if (now.track_gen != 0) break;
    if (now.position != last_position) {
      last_position = now.position;
      last_seen = Clock::now();
      predicted_end = last_seen + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(6.0 - last_position));
    }
    std::this_thread::sleep_for(2ms);
  }
  const auto noticed = Clock::now();
  s = status->snapshot();
  ASSERT_EQ(s.track_gen, 1u);
  ASSERT_TRUE(predicted_end);
  const double late = std::chrono::duration<double>(noticed - *predicted_end).count();
  std::printf("hand-over noticed %.3f s after the first track's predicted end\n", late);
  EXPECT_LT(late, 0.2 + 0.15) << "hand-over noticed " << late << " s after the first track ended";
  EXPECT_GT(late, -0.15);
  EXPECT_EQ(s.duration, 2.0);
  EXPECT_LT(s.position, 0.5);
  EXPECT_TRUE(s.playing);
}

}  // namespace
}  // namespace kelvo
