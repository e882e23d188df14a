// The player against real sound servers that come and go, judged by what the sink's monitor
// hears: started before any server runs, then one starts; the server killed mid-track and started
// again; the chosen device unplugged. For PulseAudio, PipeWire through its PulseAudio server, and
// PipeWire through its ALSA plugin.
//
// The track is a 30 s tone whose left channel grows from 0.05 to 0.95 of full scale while the
// right one stays at 0.5, so the ratio of the two tells the second heard whatever the sink's volume.
// The time limits are generous: the benchmark (bench/player) measures the delays.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

#include "player/monitor_recording.hpp"
#include "player/player_runner.hpp"
#include "player/player_thread.hpp"
#include "player/sound_servers.hpp"
#include "player/test_http_server.hpp"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::heard_second;
using test::kLength;
using test::kRate;
using test::MonitorRecording;
using test::name_of;
using test::ramp_tone_wav;
using test::Server;
using test::SoundServer;

class SoundServerTest : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    if (auto missing = SoundServer::missing(GetParam()); !missing.empty()) GTEST_SKIP() << missing;
    home_.use_from_this_process(SoundServer::alsa_default(GetParam()), SoundServer::alsa_extra(GetParam()));
    server_.set("/tone", test::Route::of(ramp_tone_wav()));
  }
  void TearDown() override { player_.reset(); }

  void start_player() {
    PlayerOptions options;
    options.open.temp_dir = tmp_.path;
    player_.emplace(options);
  }
  void send(PlayerCommand command) { player_->send(std::move(command)); }
  PlayerStatus status() { return player_->status(); }
  template <typename F>
  PlayerStatus wait_for(F&& done, std::chrono::milliseconds limit) {
    return player_->wait_for(std::forward<F>(done), limit);
  }
  std::filesystem::path recording(const char* name) { return home_.dir() / name; }

  // Records the sink's monitor from now until sound is heard; the seconds from `from` to the
  // first sound, and the second of the tone heard then. Fails the test without sound in 8 s.
  // The status is read until its position has moved half a second past `at`.
  std::optional<std::pair<double, double>> first_sound_after(Clock::time_point from, const char* name, double at) {
    MonitorRecording r("kelvo_null.monitor", recording(name));
    EXPECT_TRUE(r.running());
    const auto until = Clock::now() + 8s;
    while (Clock::now() < until && !(status().playing && status().position > at + 0.5))
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(500ms);
    r.stop();
    const auto first = r.first_sound(0.02f);
    if (!first) {
      ADD_FAILURE() << "nothing heard; status position " << status().position << " playing " << status().playing
                    << " error " << status().error.value_or("-");
      return std::nullopt;
    }
    const double delay = std::chrono::duration<double>(r.heard_at(*first) - from).count();
    return std::make_pair(delay, heard_second(r, *first + 480));
  }

  test::SoundHome home_;
  test::TestHttpServer server_;
  test::TempDir tmp_;
  std::optional<test::PlayerRunner> player_;
};

// Started with no server: the track waits, still, and says why; once a server runs it is heard
// from its start by itself. The server killed mid-track: the position stands still, after a while
// the status says why, and the server started again plays on from the second last heard.
TEST_P(SoundServerTest, TheTrackWaitsForTheServerAndPlaysOnWhereItWasHeardWhenTheServerComesBack) {
  SoundServer sound(GetParam(), home_);
  start_player();
  send(LoadCommand{0, kLength, server_.url("/tone")});
  std::this_thread::sleep_for(3s);
  PlayerStatus s = status();
  EXPECT_FALSE(s.ended);
  EXPECT_FALSE(s.playing);
  EXPECT_FALSE(s.loading);
  EXPECT_EQ(s.position, 0);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->rfind("device: ", 0), 0u) << *s.error;

  ASSERT_EQ(sound.start(), "");
  const auto up = Clock::now();
  const auto first = first_sound_after(up, "first.raw", 0);
  ASSERT_TRUE(first);
  std::printf("%s: first sound %.2f s after the server started, at second %.2f of the track\n",
              name_of(GetParam()).c_str(), first->first, first->second);
  EXPECT_LT(first->first, 5.0);
  EXPECT_NEAR(first->second, 0.0, 0.5);
  s = status();
  EXPECT_TRUE(s.playing);
  EXPECT_FALSE(s.error) << *s.error;

  // Mid-track, recorded until the server goes.
  wait_for([](const PlayerStatus& p) { return p.position > 3.0; }, 10s);
  double last_heard = -1;
  {
    MonitorRecording before("kelvo_null.monitor", recording("before.raw"));
    ASSERT_TRUE(before.wait_until_recording());
    std::this_thread::sleep_for(300ms);
    sound.kill();
    before.stop();
    const auto last = before.last_sound(0.02f);
    ASSERT_TRUE(last);
    last_heard = heard_second(before, *last > 1500 ? *last - 1500 : 0);
  }
  std::this_thread::sleep_for(1s);
  const double still = status().position;
  std::this_thread::sleep_for(500ms);
  s = status();
  EXPECT_EQ(s.position, still) << "the position moves with no server";
  EXPECT_FALSE(s.playing);
  EXPECT_FALSE(s.ended);
  EXPECT_NEAR(still, last_heard, 0.6);
  // Without an output for a while the track says why.
  s = wait_for([](const PlayerStatus& p) { return p.error.has_value(); }, 8s);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->rfind("device: ", 0), 0u) << *s.error;
  EXPECT_EQ(s.position, still);

  ASSERT_EQ(sound.start(), "");
  const auto again = first_sound_after(Clock::now(), "again.raw", still);
  ASSERT_TRUE(again);
  std::printf(
      "%s: sound again %.2f s after the restart, at second %.2f; the player stood at %.2f, the monitor last "
      "heard %.2f\n",
      name_of(GetParam()).c_str(), again->first, again->second, still, last_heard);
  EXPECT_LT(again->first, 5.0);
  // On from where the player stood; that is where the sink was when it went, within what a server
  // killed at once keeps from its monitor.
  EXPECT_NEAR(again->second, still, 0.3) << "skipped or repeated";
  s = status();
  EXPECT_TRUE(s.playing);
  EXPECT_FALSE(s.error) << *s.error;
  EXPECT_GT(s.position, still);
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServerTest,
                         ::testing::Values(Server::Pulse, Server::PipeWirePulse, Server::PipeWireAlsa),
                         [](const auto& info) { return name_of(info.param); });

// The server killed while the track's download, cut on the way, has been resumed and still runs:
// the reload at the second heard reads on in that download. The track is fetched once (the first
// request and the one Range request of the resume), never from its start again, and no second
// download runs beside it.
class SoundServerDownloadTest : public SoundServerTest {};

TEST_P(SoundServerDownloadTest, TheReloadAfterTheServerCameBackReadsOnInTheResumedDownload) {
  const std::string wav = ramp_tone_wav();
  const std::size_t cut = wav.size() * 2 / 5;
  server_.set("/cut", test::Route::of(wav).throttle(kRate * 4 * 3).cut(cut));  // three times the track's rate
  SoundServer sound(GetParam(), home_);
  ASSERT_EQ(sound.start(), "");
  start_player();
  wait_for([](const PlayerStatus& p) { return !p.devices.empty(); }, 5s);
  send(LoadCommand{0, kLength, server_.url("/cut")});
  std::size_t most_connections = 0;
  auto watch = [&](const PlayerStatus& p) {
    most_connections = std::max(most_connections, server_.connections());
    return p;
  };
  PlayerStatus s = wait_for([&](const PlayerStatus& p) { return watch(p).playing && p.position > 6.0; }, 15s);
  ASSERT_TRUE(s.playing);
  ASSERT_EQ(server_.requests().size(), 2u) << "the cut has been resumed by now";
  std::filesystem::path file = tmp_.path / "kelvo-play-1.tmp";
  ASSERT_LT(std::filesystem::file_size(file), wav.size()) << "the download still runs";

  sound.kill();
  std::this_thread::sleep_for(1s);
  const double still = status().position;
  EXPECT_FALSE(status().playing);
  EXPECT_FALSE(status().ended);
  ASSERT_EQ(sound.start(), "");
  const auto again = first_sound_after(Clock::now(), "again.raw", still);
  ASSERT_TRUE(again);
  EXPECT_NEAR(again->second, still, 0.3) << "skipped or repeated";

  s = wait_for([&](const PlayerStatus& p) { return watch(p).error || std::filesystem::file_size(file) == wav.size(); },
               20s);
  EXPECT_FALSE(s.error) << *s.error;
  EXPECT_EQ(std::filesystem::file_size(file), wav.size());
  EXPECT_FALSE(std::filesystem::exists(tmp_.path / "kelvo-play-2.tmp")) << "fetched again into another slot";
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].find("Range:"), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("Range: bytes=" + std::to_string(cut) + "-"), std::string::npos) << requests[1];
  EXPECT_EQ(most_connections, 1u);
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServerDownloadTest, ::testing::Values(Server::Pulse),
                         [](const auto& info) { return name_of(info.param); });

// The device chosen in Settings goes away (a USB device unplugged; here a second PulseAudio server
// that only it reaches is killed): the track plays on on the default device from the place heard,
// and the status says why the chosen one is not played.
TEST(SoundServerUnplugTest, TheChosenDeviceGoneTheDefaultPlaysOnAndTheErrorIsShown) {
  if (auto missing = SoundServer::missing(Server::Pulse); !missing.empty()) GTEST_SKIP() << missing;
  test::SoundHome home;
  test::PulseServer pulse(home, {"kelvo_null"});
  test::PulseServer usb_dac(home, {"kelvo_usb"}, "usb");
  home.use_from_this_process("{ type pulse }", "pcm.kelvo_usb { type pulse server \"" + usb_dac.server() +
                                                   "\" hint { show on description \"USB\" } }\n");
  ASSERT_EQ(pulse.start(), "");
  ASSERT_EQ(usb_dac.start(), "");
  test::TestHttpServer server;
  server.set("/tone", test::Route::of(ramp_tone_wav()));
  test::TempDir tmp;
  PlayerOptions options;
  options.open.temp_dir = tmp.path;
  test::PlayerRunner player(options);

  PlayerStatus s = player.wait_for([](const PlayerStatus& p) { return !p.devices.empty(); }, 5s);
  ASSERT_NE(std::find(s.devices.begin(), s.devices.end(), "kelvo_usb"), s.devices.end());
  player.send(SetDeviceCommand{"kelvo_usb"});
  player.send(LoadCommand{0, kLength, server.url("/tone")});
  s = player.wait_for([](const PlayerStatus& p) { return p.playing && p.position > 3.0; }, 15s);
  ASSERT_TRUE(s.playing);
  EXPECT_EQ(s.device, "kelvo_usb");

  MonitorRecording usb("kelvo_usb.monitor", home.dir() / "usb.raw", usb_dac.server());
  MonitorRecording fallback("kelvo_null.monitor", home.dir() / "default.raw");
  ASSERT_TRUE(usb.wait_until_recording());
  ASSERT_TRUE(fallback.wait_until_recording());
  std::this_thread::sleep_for(300ms);
  const auto unplugged = Clock::now();
  const double was = player.status().position;
  usb_dac.kill();
  s = player.wait_for([&](const PlayerStatus& p) { return p.playing && p.error.has_value() && p.position > was + 0.5; },
                      8s);
  std::this_thread::sleep_for(500ms);
  usb.stop();
  fallback.stop();
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->rfind("device: ", 0), 0u) << *s.error;
  EXPECT_EQ(s.device, "kelvo_usb");
  ASSERT_TRUE(usb.last_sound(0.02f)) << "nothing heard on the chosen device";
  const auto first = fallback.first_sound(0.02f);
  ASSERT_TRUE(first) << "nothing heard on the default device";
  ASSERT_GT(*first, 0u) << "the default device played before the chosen one went";
  const double delay = std::chrono::duration<double>(fallback.heard_at(*first) - unplugged).count();
  const double now = heard_second(fallback, *first + 480);
  std::printf("unplugged: the default device heard %.2f s later, at second %.2f; at the device %.2f\n", delay, now,
              was);
  EXPECT_LT(delay, 5.0);
  EXPECT_NEAR(now, was, 0.5);
}

}  // namespace
}  // namespace kelvo
