// Real-time behaviour on a PulseAudio null sink that the test starts itself, with a private
// runtime directory: positions advance at one second per second, a pause stops the pulling, a
// hand-over is noticed within a tick, and what the sink's monitor hears of a track whose server is
// killed and started again, or whose link is slower than the track. Skipped (with the reason)
// when pulseaudio cannot start.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "player/alsa_test_env.hpp"
#include "player/fixtures.hpp"
#include "player/monitor_recording.hpp"
#include "player/player_runner.hpp"
#include "player/player_thread.hpp"
#include "player/sound_servers.hpp"
#include "player/spectrum_buffer.hpp"
#include "player/test_http_server.hpp"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Route;

constexpr std::size_t kWavRealTime = 44100 * 4;  // bytes a second of the 16-bit stereo tone

// A sound server of the test's own, and the options of a player whose files go to a private
// directory.
class RealTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pulse_.failure().empty()) GTEST_SKIP() << pulse_.failure();
    options_.open.temp_dir = tmp_.path;
  }
  // The player once it has its output.
  std::unique_ptr<test::PlayerRunner> start_player() {
    auto player = std::make_unique<test::PlayerRunner>(options_);
    player->wait_for([](const PlayerStatus& p) { return !p.devices.empty(); }, 10s);
    return player;
  }

  test::PulseNullSink pulse_;
  test::TempDir tmp_;
  PlayerOptions options_;
};

TEST_F(RealTimeTest, PositionsFollowTheClockPauseStopsPullingAndHandOversAreSeenWithinATick) {
  const auto& fixtures = test::fixture_dir();
  test::TestHttpServer server;
  server.set("/a", Route::of(test::read_file(fixtures / "long.wav")));
  server.set("/b", Route::of(test::read_file(fixtures / "tone.flac")));
  auto player = start_player();

  player->send(LoadCommand{0, 6.0, server.url("/a")});
  PlayerStatus s = player->wait_for([](const PlayerStatus& p) { return p.playing && p.position > 0.5; }, 40s);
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
    const double p0 = player->status().position;
    std::this_thread::sleep_for(1500ms);
    const double p1 = player->status().position;
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("position advanced %.3f s in %.3f s\n", p1 - p0, elapsed);
    const double rate = (p1 - p0) / elapsed;
    if (std::abs(rate - 1.0) < std::abs(best_rate - 1.0)) best_rate = rate;
  }
  EXPECT_NEAR(best_rate, 1.0, 0.2);
  // Leave the rest of the checks the same stretch of the track however many windows that took.
  if (player->status().position > 3.0) {
    player->send(SeekCommand{2.0});
    player->wait_for([](const PlayerStatus& p) { return !p.loading && p.position < 3.0; }, 2s);
  }

  // A pause stops pulling: the position and the sample ring stand still.
  player->send(PauseCommand{});
  s = player->wait_for([](const PlayerStatus& p) { return !p.playing; }, 2s);
  std::this_thread::sleep_for(300ms);
  const double paused_at = player->status().position;
  const SpectrumBuffer ring_at = spectrum_snapshot();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(player->status().position, paused_at);
  EXPECT_EQ(spectrum_snapshot().samples, ring_at.samples);
  EXPECT_EQ(spectrum_snapshot().write_index, ring_at.write_index);

  // Resume and queue the next track; the hand-over is seen within a tick of the first's end.
  player->send(PlayCommand{});
  player->send(PreloadCommand{0, 2.0, server.url("/b")});
  s = player->wait_for([](const PlayerStatus& p) { return p.playing && p.position > 0; }, 2s);
  std::optional<Clock::time_point> predicted_end;
  double last_position = 0;
  Clock::time_point last_seen = Clock::now();
  while (player->status().track_gen == 0 && Clock::now() < last_seen + 15s) {
    const PlayerStatus now = player->status();
    if (now.track_gen != 0) break;
    if (now.position != last_position) {
      last_position = now.position;
      last_seen = Clock::now();
      predicted_end =
          last_seen + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(6.0 - last_position));
    }
    std::this_thread::sleep_for(2ms);
  }
  const auto noticed = Clock::now();
  s = player->status();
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

double seconds_heard(const std::vector<std::pair<std::size_t, std::size_t>>& stretches) {
  double heard = 0;
  for (const auto& [a, b] : stretches) heard += static_cast<double>(b - a) / 48000;
  return heard;
}

std::string describe(const std::vector<std::pair<std::size_t, std::size_t>>& stretches) {
  std::string out;
  for (const auto& [a, b] : stretches) out += std::to_string(a / 48000.0) + "–" + std::to_string(b / 48000.0) + " s; ";
  return out;
}

// The track's server is killed half-way through the download and started again 2 s later on the
// same port: the track plays what was on disk, the download is resumed with a Range request, and
// the sink hears every second of the track; the track ends, without an error.
TEST_F(RealTimeTest, ATrackWhoseServerIsKilledAndStartedAgainPlaysToItsEnd) {
  const std::string wav = test::read_file(test::fixture_dir() / "long.wav");  // 6 s
  std::optional<test::TestHttpServer> server(std::in_place);
  const std::uint16_t port = server->port();
  server->set("/t", Route::of(wav).throttle(kWavRealTime * 4).stall(wav.size() / 2));
  auto player = start_player();
  test::MonitorRecording heard("kelvo_null.monitor", tmp_.path / "heard.raw");
  ASSERT_TRUE(heard.running());
  player->send(LoadCommand{0, 6.0, server->url("/t")});
  const auto file = tmp_.path / "kelvo-play-1.tmp";
  const auto until = Clock::now() + 20s;
  auto size = [&] {
    std::error_code ec;
    const auto n = std::filesystem::file_size(file, ec);
    return ec ? 0 : n;
  };
  while (size() < wav.size() / 2 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(size(), wav.size() / 2);
  std::optional<test::HeldPort> held(std::in_place, port);
  server.reset();  // killed
  std::this_thread::sleep_for(2s);
  server.emplace(port, std::map<std::string, Route>{{"/t", Route::of(wav).throttle(kWavRealTime * 4)}});
  held.reset();
  const PlayerStatus s = player->wait_for([](const PlayerStatus& p) { return p.ended || p.error; }, 40s);
  std::this_thread::sleep_for(300ms);  // the end has been heard; a little more is recorded
  heard.stop();
  EXPECT_TRUE(s.ended);
  EXPECT_FALSE(s.error) << *s.error;
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("Range: bytes=" + std::to_string(wav.size() / 2) + "-"), std::string::npos) << requests[0];
  const auto stretches = heard.stretches();
  std::printf("heard: %s\n", describe(stretches).c_str());
  EXPECT_NEAR(seconds_heard(stretches), 6.0, 0.15) << describe(stretches);
}

// Over a link at 0.8 times the track's rate the player waits for a few seconds of the track before
// it sounds (at the start, and again whenever it has run dry): long pauses, not a stutter.
TEST_F(RealTimeTest, ALinkSlowerThanTheTrackGivesFewLongPauses) {
  test::TestHttpServer server;
  server.set("/t", Route::of(test::read_file(test::fixture_dir() / "long.wav")).throttle(kWavRealTime * 8 / 10));
  auto player = start_player();
  test::MonitorRecording heard("kelvo_null.monitor", tmp_.path / "heard.raw");
  ASSERT_TRUE(heard.running());
  player->send(LoadCommand{0, 6.0, server.url("/t")});
  const PlayerStatus s = player->wait_for([](const PlayerStatus& p) { return p.ended || p.error; }, 40s);
  std::this_thread::sleep_for(300ms);
  heard.stop();
  EXPECT_TRUE(s.ended);
  EXPECT_FALSE(s.error);
  // The track starts once 4 s of it are there, as it would after running dry: the rest comes
  // before they have played.
  const auto stretches = heard.stretches();
  std::printf("heard: %s\n", describe(stretches).c_str());
  EXPECT_NEAR(seconds_heard(stretches), 6.0, 0.15) << describe(stretches);
  ASSERT_LE(stretches.size(), 2u) << describe(stretches);
  if (stretches.size() == 2) {
    EXPECT_GT(static_cast<double>(stretches[1].second - stretches[1].first) / 48000, 3.5);
  }
}

}  // namespace
}  // namespace kelvo
