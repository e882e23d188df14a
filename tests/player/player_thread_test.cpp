#include "player/player_thread.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <system_error>
#include <thread>

#include "player/alsa_test_env.hpp"
#include "player/fixtures.hpp"
#include "player/player_runner.hpp"
#include "player/test_http_server.hpp"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using test::Route;
using test::wait_until;

using test::AlsaEnvironment;
const auto* const alsa_env = ::testing::AddGlobalTestEnvironment(new AlsaEnvironment);

constexpr std::size_t kWavRealTime = 44100 * 4;  // bytes a second of the 16-bit stereo tone

// The player thread on the test's own ALSA sinks, fed by a local server.
class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wav_ = test::read_file(test::fixture_dir() / "tone.wav");
    flac_ = test::read_file(test::fixture_dir() / "tone.flac");
    server_.set("/wav", Route::of(wav_));
    server_.set("/paced", Route::of(wav_).throttle(kWavRealTime));
    // A 6 s next track arriving at 1.5 times real time: it still plays when the 2 s track before
    // it ends (an unpaced sink would otherwise finish it before a tick could see the hand-over).
    server_.set("/paced-next",
                Route::of(test::read_file(test::fixture_dir() / "long.wav")).throttle(kWavRealTime * 3 / 2));
    server_.set("/flac", Route::of(flac_));
    server_.set("/missing", Route::error(404));
    PlayerOptions options;
    options.open.temp_dir = tmp_.path;
    options.output.offer_file_sinks = true;
    // The capture sink takes samples as fast as they come, so a route paced at real time paces
    // the playback only when a read goes on as soon as its bytes are there: without the refill
    // that a track that has run dry waits for on a real device.
    options.open.refill_seconds = 0;
    adjust(options);
    player_.emplace(options);  // a player started again for the next case: a new thread and status
  }
  void TearDown() override { stop(); }
  virtual void adjust(PlayerOptions&) {}
  // Ends the thread, which closes the output: the capture is then complete.
  void stop() {
    if (player_) player_->stop();
  }

  void send(PlayerCommand command) { player_->send(std::move(command)); }
  std::string url(const std::string& path) { return server_.url(path); }
  PlayerStatus status() { return player_->status(); }

  template <typename F>
  // Generous: on a loaded machine an open that waits on disk flushes can take seconds.
  PlayerStatus wait_for(F&& done, std::chrono::milliseconds limit = 40s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      PlayerStatus s = status();
      if (done(s)) return s;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "status never reached the expected state; last: position " << s.position << " duration "
                      << s.duration << " gen " << s.track_gen << " playing " << s.playing << " ended " << s.ended
                      << " loading " << s.loading << " error " << s.error.value_or("-");
        return s;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  // Two ticks have passed since this call: the commands sent before it have been handled.
  PlayerStatus settle() {
    std::this_thread::sleep_for(450ms);
    return status();
  }

  std::vector<float> capture(const char* file = "default.raw") {
    return test::read_floats(AlsaEnvironment::dir() / file);
  }

  test::TestHttpServer server_;
  test::TempDir tmp_;
  std::string wav_, flac_;
  std::optional<test::PlayerRunner> player_;
};

// The status a Stop leaves: nothing plays, opens, has ended or failed, at 0 of no length.
void expect_stopped(const PlayerStatus& s) {
  EXPECT_FALSE(s.playing);
  EXPECT_FALSE(s.loading);
  EXPECT_FALSE(s.ended);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.position, 0);
  EXPECT_EQ(s.duration, 0);
}

float peak(const std::vector<float>& samples) {
  float p = 0;
  for (float s : samples) p = std::max(p, std::fabs(s));
  return p;
}

TEST(PlayerValues, GainIsSinglePrecisionDecibelsAndSeekTargetsAreClamped) {
  EXPECT_NEAR(gain_factor(-6.0f), 0.501f, 0.001f);
  EXPECT_NEAR(gain_factor(6.0f), 1.995f, 0.001f);
  EXPECT_EQ(gain_factor(0.0f), 1.0f);
  EXPECT_EQ(seek_target(-5), 0.0);
  EXPECT_EQ(seek_target(std::nan("")), 0.0);
  EXPECT_EQ(seek_target(42.5), 42.5);
  EXPECT_EQ(seek_target(1e300), 18446744073709551615.0);
  EXPECT_EQ(seek_target(INFINITY), 18446744073709551615.0);
}

TEST_F(PlayerTest, CommandsBeforeAnyLoadDoNothingAndTheFirstLoadUsesSlotOne) {
  PlayerStatus s = wait_for([](const PlayerStatus& p) { return !p.devices.empty(); });
  EXPECT_EQ(s.devices, (std::vector<std::string>{"default", "kelvo_second"}));
  send(PlayCommand{});
  send(PauseCommand{});
  send(SeekCommand{3});
  s = settle();
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(s.playing);
  EXPECT_EQ(s.position, 0);

  send(LoadCommand{0, 2.0, url("/wav")});
  s = wait_for([](const PlayerStatus& p) { return p.ended; });
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(s.loading);
  EXPECT_EQ(s.duration, 2.0);
  EXPECT_TRUE(std::filesystem::exists(tmp_.path / "kelvo-play-1.tmp"));
  EXPECT_FALSE(std::filesystem::exists(tmp_.path / "kelvo-play-2.tmp"));
  EXPECT_EQ(test::read_file(tmp_.path / "kelvo-play-1.tmp"), wav_);
}

TEST_F(PlayerTest, FailedLoadLeavesNoQueueAndTellsWhy) {
  send(LoadCommand{0, 123.0, url("/missing")});
  PlayerStatus s = wait_for([](const PlayerStatus& p) { return p.error.has_value(); });
  s = settle();
  EXPECT_EQ(s.error, "download failed: HTTP 404");
  EXPECT_FALSE(s.loading);
  EXPECT_FALSE(s.ended);
  EXPECT_FALSE(s.playing);
  EXPECT_EQ(s.position, 0);
  EXPECT_EQ(s.duration, 123.0);
  send(PlayCommand{});
  EXPECT_FALSE(settle().playing);
}

// Stop lets go of the playing track, the one opening and the preload: Play afterwards finds
// nothing to resume, and the next load plays as usual.
TEST_F(PlayerTest, StopLeavesNothingThatPlayCanResume) {
  send(LoadCommand{0, 13.0, url("/paced")});
  send(PreloadCommand{0, 3.0, url("/paced-next")});
  PlayerStatus s = wait_for([](const PlayerStatus& p) { return p.playing && p.position > 0.2; });
  send(StopCommand{});
  expect_stopped(settle());
  send(PlayCommand{});
  send(SeekCommand{1});
  s = settle();
  EXPECT_FALSE(s.playing);
  EXPECT_EQ(s.position, 0);
  EXPECT_EQ(s.track_gen, 0u);  // the preload never took over

  // A load that is still opening goes too.
  send(LoadCommand{0, 2.0, url("/paced")});
  send(StopCommand{});
  send(PlayCommand{});
  s = settle();
  EXPECT_FALSE(s.playing);
  EXPECT_FALSE(s.loading);

  send(LoadCommand{0, 2.0, url("/wav")});
  s = wait_for([](const PlayerStatus& p) { return p.ended; });
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.duration, 2.0);
}

// A Stop while the track waits at the end of what has come, with the refill of a real device:
// the status comes to rest and the download ends there, though its server goes on afterwards.
class RefillTest : public PlayerTest {
 protected:
  void adjust(PlayerOptions& options) override { options.open.refill_seconds = 4; }
};

TEST_F(RefillTest, AStopWhileTheTrackWaitsForBytesEndsItsDownload) {
  const std::string body = test::read_file(test::fixture_dir() / "long.wav");
  constexpr std::size_t kPauseAt = 300000;  // 1.7 s of the track
  server_.set("/pause", Route::of(body).pause(kPauseAt, 2s));
  send(LoadCommand{0, 6.0, url("/pause")});
  PlayerStatus s = wait_for([](const PlayerStatus& p) { return p.playing && p.position > 1.5; });
  std::this_thread::sleep_for(200ms);
  s = status();
  ASSERT_TRUE(s.playing) << "waits, still playing";
  EXPECT_LT(s.position, 1.8);
  EXPECT_FALSE(s.error);
  send(StopCommand{});
  expect_stopped(settle());
  std::this_thread::sleep_for(2s);  // past the server's pause: a download still running completes
  EXPECT_EQ(std::filesystem::file_size(tmp_.path / "kelvo-play-1.tmp"), kPauseAt);
  EXPECT_TRUE(wait_until([&] { return server_.connections() == 0; }, 2s));
}

TEST_F(PlayerTest, SeekGoesToTheTargetAndNegativeTargetsToZero) {
  send(LoadCommand{0, 2.0, url("/paced")});
  send(PauseCommand{});
  send(SeekCommand{1.5});  // beyond what has arrived: waits for those bytes
  PlayerStatus s = wait_for([](const PlayerStatus& p) { return std::fabs(p.position - 1.5) < 1e-9; });
  EXPECT_FALSE(s.playing);
  EXPECT_FALSE(s.error);
  send(SeekCommand{-5});
  s = wait_for([](const PlayerStatus& p) { return p.position == 0; });
  EXPECT_FALSE(s.error);
  send(SeekCommand{1e300});  // beyond the track: lands at its end
  s = wait_for([](const PlayerStatus& p) { return p.position >= 2.0 && !p.loading; });
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.position, 2.0);
}

TEST_F(PlayerTest, HandOverToTheLastPreloadRaisesTheGenerationOnceThenEnds) {
  // A stated length of 13 s puts the append (12 s before the end) 1 s into the 2 s track.
  send(LoadCommand{0, 13.0, url("/paced")});
  send(PauseCommand{});  // holds the track before the append point while both preloads open
  send(PreloadCommand{0, 3.0, url("/paced-next")});
  send(PreloadCommand{0, 4.0, url("/paced-next")});  // replaces the first
  send(PlayCommand{});
  // Well past the append point (a busy machine may run the player's tick late), yet before the
  // hand-over; once the hand-over has happened the late preload would belong to the next track.
  PlayerStatus s = wait_for([](const PlayerStatus& p) { return p.position > 1.6 || p.track_gen == 1; });
  if (s.track_gen == 0) send(PreloadCommand{0, 9.0, url("/wav")});  // the next track is appended: ignored
  s = wait_for([](const PlayerStatus& p) { return p.track_gen == 1; });
  EXPECT_EQ(s.duration, 4.0);
  EXPECT_LT(s.position, 0.5);
  EXPECT_FALSE(s.error);
  EXPECT_TRUE(s.playing);
  s = wait_for([](const PlayerStatus& p) { return p.ended; });
  EXPECT_EQ(s.track_gen, 1u);
  EXPECT_FALSE(s.playing);
  send(PlayCommand{});
  s = settle();
  EXPECT_FALSE(s.playing);
  EXPECT_TRUE(s.ended);
}

TEST_F(PlayerTest, AFailedPreloadDropsTheOneHeldBefore) {
  send(LoadCommand{0, 13.0, url("/paced")});  // the append point is 1 s into the track
  send(PauseCommand{});
  send(PreloadCommand{0, 3.0, url("/paced-next")});
  send(PreloadCommand{0, 4.0, url("/missing")});
  send(PlayCommand{});
  PlayerStatus s = wait_for([](const PlayerStatus& p) { return p.ended; });
  EXPECT_EQ(s.track_gen, 0u);
  EXPECT_FALSE(s.error);  // a failed preload is silent
}

TEST_F(PlayerTest, ATrackWithoutDurationGetsItsPreloadAtTheNextTick) {
  send(LoadCommand{0, 0.0, url("/paced")});
  send(PreloadCommand{0, 2.0, url("/paced-next")});
  PlayerStatus s = wait_for([](const PlayerStatus& p) { return p.track_gen == 1; });
  EXPECT_EQ(s.duration, 2.0);
  wait_for([](const PlayerStatus& p) { return p.ended; });
}

TEST_F(PlayerTest, ALoadWhileTheNextTrackIsAppendedDropsItWithoutAHandOver) {
  send(LoadCommand{0, 2.0, url("/paced")});
  send(PreloadCommand{0, 3.0, url("/flac")});
  wait_for([](const PlayerStatus& p) { return p.position > 0.3; });  // appended by now
  send(LoadCommand{0, 7.0, url("/wav")});
  PlayerStatus s = wait_for([](const PlayerStatus& p) { return p.ended; });
  EXPECT_EQ(s.track_gen, 0u);
  EXPECT_EQ(s.duration, 7.0);
  // Three opens: load, preload, load took slots 1, 2 and 3.
  EXPECT_EQ(test::read_file(tmp_.path / "kelvo-play-2.tmp"), flac_);
  EXPECT_EQ(test::read_file(tmp_.path / "kelvo-play-3.tmp"), wav_);
  EXPECT_FALSE(std::filesystem::exists(tmp_.path / "kelvo-play-0.tmp"));
}

TEST_F(PlayerTest, SetDeviceReloadsTheTrackWhereItWasAndKeepsItPaused) {
  send(LoadCommand{0, 2.0, url("/paced")});
  wait_for([](const PlayerStatus& p) { return p.position > 0.6; });
  send(PauseCommand{});
  PlayerStatus before = settle();
  ASSERT_FALSE(before.playing);
  send(SetDeviceCommand{"no such device"});
  PlayerStatus s = wait_for([&](const PlayerStatus& p) {
    return p.device == "no such device" && !p.loading && std::fabs(p.position - before.position) < 0.15;
  });
  s = settle();
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(s.playing);
  EXPECT_NEAR(s.position, before.position, 0.15);
  EXPECT_EQ(s.track_gen, 0u);

  send(SetDeviceCommand{"kelvo_second"});
  send(PlayCommand{});
  s = wait_for([](const PlayerStatus& p) { return p.ended; });
  EXPECT_EQ(s.device, "kelvo_second");
  EXPECT_GT(peak(capture("second.raw")), 0.4f);  // the rest of the track played there
  // Both reloads read on in the track's download, which was never stopped nor begun again.
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_TRUE(test::read_file(tmp_.path / "kelvo-play-1.tmp") == wav_);
  EXPECT_FALSE(std::filesystem::exists(tmp_.path / "kelvo-play-2.tmp"));
}

TEST_F(PlayerTest, SetDeviceWithNothingLoadedOnlyChangesTheOutput) {
  send(SetDeviceCommand{"kelvo_second"});
  PlayerStatus s = wait_for([](const PlayerStatus& p) { return p.device == "kelvo_second"; });
  s = settle();
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(s.playing);
  EXPECT_FALSE(s.loading);
  EXPECT_FALSE(std::filesystem::exists(tmp_.path / "kelvo-play-1.tmp"));
  send(SetDeviceCommand{""});
  EXPECT_EQ(wait_for([](const PlayerStatus& p) { return p.device.empty(); }).device, "");
}

TEST_F(PlayerTest, VolumeSetBeforeTheFirstLoadScalesWhatIsPlayed) {
  send(SetVolumeCommand{0.5f});
  send(LoadCommand{0, 2.0, url("/wav")});
  wait_for([](const PlayerStatus& p) { return p.ended; });
  EXPECT_NEAR(peak(capture()), 0.25f, 0.01f);  // a 0.5 tone at half volume
}

TEST_F(PlayerTest, APositiveGainTakesTheVolumeAboveOne) {
  send(SetVolumeCommand{7.0f});  // limited to 1
  send(LoadCommand{6.0f, 2.0, url("/wav")});
  wait_for([](const PlayerStatus& p) { return p.ended; });
  EXPECT_NEAR(peak(capture()), 0.5f * 1.995f, 0.01f);
}

// The first and last sound of a capture, in frames of the 48 kHz stereo sink.
std::pair<std::size_t, std::size_t> sound_span(const std::vector<float>& samples) {
  std::size_t a = 0, b = samples.size();
  while (a < b && samples[a] == 0.0f) ++a;
  while (b > a && samples[b - 1] == 0.0f) --b;
  return {a / 2, (b + 1) / 2};
}

TEST_F(PlayerTest, AtOneAndAHalfTheHandOverStillHappensAndBothTracksPlayFasterAtTheirPitch) {
  send(SetRateCommand{1.5});
  // Without a duration the preload is appended at the first tick after it opens; the first track
  // arrives in real time, so it still plays then. Nothing pauses: the capture holds no silence
  // but a gap the hand-over would leave.
  send(LoadCommand{0, 0.0, url("/paced")});
  send(PreloadCommand{0, 6.0, url("/paced-next")});
  PlayerStatus s = wait_for([](const PlayerStatus& p) { return p.track_gen == 1; });
  EXPECT_EQ(s.duration, 6.0);
  s = wait_for([](const PlayerStatus& p) { return p.ended; });
  EXPECT_EQ(s.track_gen, 1u);
  EXPECT_FALSE(s.error);
  stop();

  const std::vector<float> played = capture();
  const auto [first, last] = sound_span(played);
  // 2 s and 6 s of 440 Hz, one after the other at 1.5 ×, with no silence between them.
  EXPECT_NEAR(static_cast<double>(last - first) / 48000, 8.0 / 1.5, 0.05);
  const std::vector<float> sound(played.begin() + static_cast<std::ptrdiff_t>(first * 2),
                                 played.begin() + static_cast<std::ptrdiff_t>(last * 2));
  EXPECT_NEAR(test::crossing_rate(sound, 2, 48000), 440.0, 2.0);
  std::size_t longest_quiet = 0, run = 0;
  for (std::size_t i = 0; i < sound.size(); i += 2) {
    run = std::fabs(sound[i]) < 1e-3f ? run + 1 : 0;
    longest_quiet = std::max(longest_quiet, run);
  }
  EXPECT_LT(longest_quiet, 8u);
}

TEST_F(PlayerTest, TheRateHoldsAcrossLoadsAndSeeksStayInTrackSeconds) {
  send(SetRateCommand{9});  // limited to 4
  send(LoadCommand{0, 2.0, url("/wav")});
  wait_for([](const PlayerStatus& p) { return p.ended; });
  send(LoadCommand{0, 2.0, url("/paced")});
  send(PauseCommand{});
  send(SeekCommand{1.5});
  wait_for([](const PlayerStatus& p) { return p.position == 1.5; });
  send(SetRateCommand{std::nan("")});  // ignored: the rate stays 4
  send(PlayCommand{});
  const PlayerStatus s = wait_for([](const PlayerStatus& p) { return p.ended; });
  EXPECT_FALSE(s.error);
  stop();
  // 2 s of the first track and the last 0.5 s of the second, both at 4 × (0.625 s), and what
  // played of the second one's start before the pause: at most its first 64 KiB (0.37 s, so
  // 0.09 s more). At 1 × the second track alone would take 0.5 s more than that.
  const std::vector<float> played = capture();
  std::size_t sounding = 0;
  for (std::size_t i = 0; i < played.size(); i += 2) sounding += played[i] != 0.0f;
  EXPECT_GE(static_cast<double>(sounding) / 48000, 0.6);
  EXPECT_LE(static_cast<double>(sounding) / 48000, 0.73);
}

// While the playing track's seek waits for bytes that the server holds back, Pause is obeyed at
// once and the status goes on (`loading` true, the position at the target); a newer seek to a
// part already there replaces the waiting one; a Load replaces the track and ends the wait.
TEST_F(PlayerTest, CommandsAreObeyedWhileASeekWaitsForBytes) {
  server_.set("/stalled", Route::of(test::read_file(test::fixture_dir() / "long.wav")).stall(300000));
  send(LoadCommand{0, 6.0, url("/stalled")});
  send(PauseCommand{});  // sent while the track opens: it starts paused
  PlayerStatus s = wait_for([](const PlayerStatus& p) { return p.duration == 6.0 && !p.loading; });
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(s.playing);
  send(PlayCommand{});
  send(SeekCommand{5.0});  // past the 300,000 bytes (1.7 s) that will ever come
  s = wait_for([](const PlayerStatus& p) { return p.loading && p.position == 5.0 && p.playing; });
  send(PauseCommand{});
  s = wait_for([](const PlayerStatus& p) { return !p.playing; });
  EXPECT_TRUE(s.loading);  // the seek still waits
  EXPECT_EQ(s.position, 5.0);
  send(SetVolumeCommand{0.5f});
  send(SeekCommand{1.0});  // there already: carried out in place of the waiting one
  s = wait_for([](const PlayerStatus& p) { return !p.loading && p.position == 1.0; });
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(s.playing);
  send(PlayCommand{});
  send(SeekCommand{5.5});
  wait_for([](const PlayerStatus& p) { return p.loading && p.position == 5.5; });
  send(LoadCommand{0, 2.0, url("/wav")});
  s = wait_for([](const PlayerStatus& p) { return p.ended; });
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.duration, 2.0);
  EXPECT_EQ(s.track_gen, 0u);
}

// A preload whose open waits (the server holds its start back) keeps no command waiting.
TEST_F(PlayerTest, APreloadThatCannotOpenYetKeepsNoCommandWaiting) {
  server_.set("/held", Route::of(wav_).stall(1000));
  send(LoadCommand{0, 13.0, url("/paced")});
  wait_for([](const PlayerStatus& p) { return p.duration == 13.0 && p.playing && !p.loading; });
  send(PreloadCommand{0, 2.0, url("/held")});
  send(PauseCommand{});
  PlayerStatus s = wait_for([](const PlayerStatus& p) { return !p.playing; });
  EXPECT_FALSE(s.ended);
  send(LoadCommand{0, 2.0, url("/wav")});  // drops the preload still opening
  s = wait_for([](const PlayerStatus& p) { return p.ended; });
  EXPECT_EQ(s.track_gen, 0u);
  EXPECT_FALSE(s.error);
}

// An Ogg Opus and an Ogg Vorbis track play while the server still holds back all but their first
// 400 KiB: their opens need nothing from the end.
TEST_F(PlayerTest, OggTracksPlayBeforeTheirDownloadEnds) {
  for (const char* file : {"noise.opus", "noise.ogg"}) {
    SCOPED_TRACE(file);
    const std::string path = std::string("/") + file;
    server_.set(path, Route::of(test::read_file(test::fixture_dir() / file)).stall(400 * 1024));
    send(LoadCommand{0, 120.0, url(path)});
    // The position of this load: the one before ended at 120 s or never got there.
    const PlayerStatus s =
        wait_for([](const PlayerStatus& p) { return !p.loading && p.position > 0.5 && p.position < 60; });
    EXPECT_FALSE(s.error);
    EXPECT_TRUE(s.playing);
  }
}

// A 2 s track ends before its preload has opened (the server holds the preload back until then).
// Nothing is appended to the queue that ran dry: the end is reported, the generation stays, and
// the preload is never heard, not even after it has opened.
TEST_F(PlayerTest, APreloadOpenedAfterTheTrackRanDryIsNotPlayed) {
  const std::string level = test::read_file(test::fixture_dir() / "level50.wav");
  server_.set("/late", Route::of(level).stall(1000));
  send(LoadCommand{0, 2.0, url("/wav")});
  send(PreloadCommand{0, 2.0, url("/late")});
  PlayerStatus s = wait_for([](const PlayerStatus& p) { return p.ended; });
  EXPECT_EQ(s.track_gen, 0u);
  server_.release();
  // The preload's download completes and its open ends soon after; the player must take it and
  // stay ended. Nothing marks that moment in the status, so the check watches for a while that is
  // long against the open of a complete local file: a player that plays the preload shows
  // `playing` well within it.
  wait_for([&](const PlayerStatus&) {
    return std::filesystem::exists(tmp_.path / "kelvo-play-2.tmp") &&
           std::filesystem::file_size(tmp_.path / "kelvo-play-2.tmp") == level.size();
  });
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    s = status();
    ASSERT_FALSE(s.playing);
    ASSERT_TRUE(s.ended);
    ASSERT_EQ(s.track_gen, 0u);
    std::this_thread::sleep_for(10ms);
  }
  stop();
  for (float v : capture()) ASSERT_NE(v, 0.5f);  // not a sample of the preload
}

// The next track's gain holds from its first sample: a 0.25 track at 0 dB hands over to a 0.5 track
// at −6 dB, and the capture changes level exactly where the first track's 2 s end.
TEST_F(PlayerTest, TheNextTracksGainStartsOnItsFirstSample) {
  server_.set("/quarter", Route::of(test::read_file(test::fixture_dir() / "level25.wav")).throttle(48000 * 4));
  // At half real time, so that ticks see the second track play: it downloads alongside the first
  // and would otherwise be complete, and end at once on the unpaced sink, when the first ends.
  server_.set("/half", Route::of(test::read_file(test::fixture_dir() / "level50.wav")).throttle(48000 * 2));
  send(LoadCommand{0, 0.0, url("/quarter")});
  send(PreloadCommand{-6.0f, 2.0, url("/half")});
  PlayerStatus s = wait_for([](const PlayerStatus& p) { return p.track_gen == 1; });
  s = wait_for([](const PlayerStatus& p) { return p.ended; });
  EXPECT_FALSE(s.error);
  stop();
  const std::vector<float> played = capture();
  std::size_t first = 0;
  while (first < played.size() && played[first] == 0.0f) ++first;
  const float next_level = 0.5f * gain_factor(-6.0f);
  ASSERT_GE(played.size(), first + 4 * 48000 * 2);
  for (std::size_t i = first; i < first + 2 * 48000 * 2; ++i) ASSERT_EQ(played[i], 0.25f) << (i - first) / 2;
  for (std::size_t i = first + 2 * 48000 * 2; i < first + 4 * 48000 * 2; ++i)
    ASSERT_NEAR(played[i], next_level, 1e-6f) << (i - first) / 2;
}

// The status names the stream by its load and counts the preloads given up unplayed: a failed
// preload and one held at a device switch are counted (the web side announces again), a preload
// replaced by a newer one or dropped by a Load is not; the reload after a switch is no new load.
TEST_F(PlayerTest, TheStatusCountsLoadsAndPreloadsGivenUp) {
  send(LoadCommand{0, 13.0, url("/paced")});
  PlayerStatus s = wait_for([](const PlayerStatus& p) { return p.playing && !p.loading; });
  EXPECT_EQ(s.load_count, 1u);
  EXPECT_EQ(s.preload_drops, 0u);
  send(PreloadCommand{0, 2.0, url("/missing")});
  s = wait_for([](const PlayerStatus& p) { return p.preload_drops == 1; });
  send(PreloadCommand{0, 2.0, url("/flac")});
  send(PreloadCommand{0, 2.0, url("/wav")});  // replaces the one before: not counted
  s = settle();
  EXPECT_EQ(s.preload_drops, 1u);
  send(SetDeviceCommand{"kelvo_second"});
  s = wait_for([](const PlayerStatus& p) { return p.device == "kelvo_second" && !p.loading; });
  EXPECT_EQ(s.preload_drops, 2u);
  EXPECT_EQ(s.load_count, 1u);
  send(PreloadCommand{0, 2.0, url("/flac")});
  send(LoadCommand{0, 2.0, url("/wav")});  // drops the preload with the track: not counted
  s = wait_for([](const PlayerStatus& p) { return p.ended; });
  EXPECT_EQ(s.load_count, 2u);
  EXPECT_EQ(s.preload_drops, 2u);
}

// A preload replaced while it opens, and one replaced once open, stop their downloads: neither
// file grows any more.
TEST_F(PlayerTest, ReplacedPreloadsStopTheirDownloads) {
  const std::string body = test::read_file(test::fixture_dir() / "long.wav");
  server_.set("/slow", Route::of(body).throttle(48 * 1024));
  send(LoadCommand{0, 60.0, url("/paced-next")});
  wait_for([](const PlayerStatus& p) { return p.playing && !p.loading; });
  auto size = [&](int slot) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(tmp_.path / ("kelvo-play-" + std::to_string(slot) + ".tmp"), ec);
    return ec ? 0 : n;
  };
  struct Case {
    const char* what;
    int slot;
    std::uintmax_t replace_at;  // bytes downloaded when the next preload replaces it
  };
  // Slots 2 and 4 (0): the wav preloads between them take 3 and 1.
  for (const Case& c : {Case{"while it opens", 2, 16 * 1024}, Case{"once open", 0, 160 * 1024}}) {
    SCOPED_TRACE(c.what);
    send(PreloadCommand{0, 6.0, url("/slow")});
    wait_for([&](const PlayerStatus&) { return size(c.slot) >= c.replace_at; });
    send(PreloadCommand{0, 2.0, url("/wav")});
    std::this_thread::sleep_for(700ms);  // the transfer notices within a chunk
    const auto stopped_at = size(c.slot);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(size(c.slot), stopped_at);
    EXPECT_LT(stopped_at, body.size());
  }
}

// While the playing track's seek waits for bytes (paused, so no tick runs), the player thread
// sleeps until the seek ends or a command comes: it does not look every few milliseconds.
TEST_F(PlayerTest, ASeekWaitingForBytesKeepsThePlayerThreadAsleep) {
  server_.set("/stalled", Route::of(test::read_file(test::fixture_dir() / "long.wav")).stall(300000));
  send(LoadCommand{0, 6.0, url("/stalled")});
  send(PauseCommand{});
  wait_for([](const PlayerStatus& p) { return p.duration == 6.0 && !p.loading; });
  send(SeekCommand{5.0});  // past the 300,000 bytes that will ever come
  wait_for([](const PlayerStatus& p) { return p.loading && p.position == 5.0; });
  auto switches = [] {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string name;
      std::getline(std::ifstream(task.path() / "comm"), name);
      if (name != "kelvo-player") continue;
      std::ifstream status(task.path() / "status");
      long total = 0;
      for (std::string line; std::getline(status, line);)
        if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
      return total;
    }
    return -1L;
  };
  const long before = switches();
  ASSERT_GE(before, 0) << "no player thread";
  std::this_thread::sleep_for(1s);
  EXPECT_LT(switches() - before, 20);  // looking every 10 ms would be a hundred
  send(SeekCommand{1.0});              // there already: the waiting seek gives way and this one ends
  const PlayerStatus s = wait_for([](const PlayerStatus& p) { return !p.loading && p.position == 1.0; });
  EXPECT_FALSE(s.error);
}

// Played through the player onto the test's capture sink: a stream that changes rate and layout
// mid-way, a FLAC whose header contradicts its frames and a 32-bit FLAC (libFLAC's) sound as their
// whole length of tone; a file with nothing to decode fails its load with a text instead of
// ending at once, and so does a 32-bit one cut inside its first frame.
TEST_F(PlayerTest, OddFilesPlayWholeOnTheOutputAndAnUnplayableOneSaysWhy) {
  struct Case {
    const char* file;
    double seconds;  // of sound expected in the capture
  };
  for (const Case& c : {Case{"changing.mp3", 3.1}, Case{"bad_depth24.flac", 2.0}, Case{"tone_s32.flac", 2.0}}) {
    SCOPED_TRACE(c.file);
    server_.set("/odd", Route::of(test::read_file(test::fixture_dir() / c.file)));
    send(LoadCommand{0, c.seconds, url("/odd")});
    const PlayerStatus s = wait_for([](const PlayerStatus& p) { return p.ended || p.error; });
    EXPECT_FALSE(s.error) << *s.error;
    stop();
    const std::vector<float> played = capture();
    const auto [first, last] = sound_span(played);
    EXPECT_NEAR(static_cast<double>(last - first) / 48000, c.seconds, 0.1);
    // Away from the joins of the MP3 parts: 1.25 s to 1.75 s.
    ASSERT_GT(last, first + 48000 * 7 / 4);
    const std::vector<float> middle(played.begin() + static_cast<std::ptrdiff_t>((first + 48000 * 5 / 4) * 2),
                                    played.begin() + static_cast<std::ptrdiff_t>((first + 48000 * 7 / 4) * 2));
    EXPECT_NEAR(test::crossing_rate(middle, 2, 48000), 440.0, 5.0);
    SetUp();  // a new player, its own status and a fresh capture for the next file
  }
  for (const char* file : {"no_frames.flac", "tone_s32_cut.flac"}) {
    SCOPED_TRACE(file);
    server_.set("/empty", Route::of(test::read_file(test::fixture_dir() / file)));
    send(LoadCommand{0, 2.0, url("/empty")});
    const PlayerStatus s = wait_for([](const PlayerStatus& p) { return (p.error || p.ended) && !p.loading; });
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->rfind("decode: ", 0), 0u) << *s.error;
    EXPECT_FALSE(s.ended);
    stop();
    SetUp();
  }
}

TEST_F(PlayerTest, TheFifthOpenUsesSlotOneAgain) {
  for (int i = 0; i < 4; ++i) send(PreloadCommand{0, 1.0, url("/flac")});
  send(LoadCommand{0, 2.0, url("/wav")});
  wait_for([](const PlayerStatus& p) { return p.ended; });
  EXPECT_EQ(test::read_file(tmp_.path / "kelvo-play-1.tmp"), wav_);
  // The fourth preload's: dropped unplayed by the load, its download may have been stopped early.
  ASSERT_TRUE(std::filesystem::exists(tmp_.path / "kelvo-play-0.tmp"));
  const std::string fourth = test::read_file(tmp_.path / "kelvo-play-0.tmp");
  EXPECT_EQ(flac_.compare(0, fourth.size(), fourth), 0);
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

// Threads that cannot be started: the first load's download thread, the second load's open
// thread. Each load fails with the reason and the player goes on; the third plays.
class ThreadStartTest : public PlayerTest {
 protected:
  void adjust(PlayerOptions& options) override {
    options.open.start_thread = [calls = std::make_shared<std::atomic<int>>(0)](std::function<void()> body) {
      const int call = ++*calls;
      if (call == 1 || call == 4)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(body));
    };
  }
};

TEST_F(ThreadStartTest, AThreadThatCannotStartFailsItsLoad) {
  const std::string expected = "thread: " + std::make_error_code(std::errc::resource_unavailable_try_again).message();
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    send(LoadCommand{0, 2.0, url("/wav")});
    const PlayerStatus s = wait_for([](const PlayerStatus& p) { return p.error.has_value() && !p.loading; });
    EXPECT_EQ(s.error, expected);
    EXPECT_FALSE(settle().playing);
  }
  send(LoadCommand{0, 2.0, url("/wav")});
  const PlayerStatus s = wait_for([](const PlayerStatus& p) { return p.ended; });
  EXPECT_FALSE(s.error);
}

// "default" does not open (the sound server is not there yet). No other device stands in for it:
// a load waits, still, and says why; a Play says it again; once an output opens (here: the
// second device chosen) the track starts by itself.
class NoDefaultOutputTest : public PlayerTest {
 protected:
  void adjust(PlayerOptions&) override { test::write_file_sink_config(AlsaEnvironment::dir(), false); }
  void TearDown() override {
    PlayerTest::TearDown();
    test::write_file_sink_config(AlsaEnvironment::dir());
  }
};

TEST_F(NoDefaultOutputTest, ALoadWaitsStillAndSaysWhyUntilAnOutputOpens) {
  PlayerStatus s = wait_for([](const PlayerStatus& p) { return !p.devices.empty(); });
  EXPECT_EQ(s.devices, std::vector<std::string>{"kelvo_second"});
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->rfind("device: ", 0), 0u) << *s.error;

  send(LoadCommand{0, 2.0, url("/wav")});
  s = wait_for([](const PlayerStatus& p) { return !p.loading && p.error.has_value(); });
  std::this_thread::sleep_for(1500ms);  // a track that played would have ended on these sinks
  s = status();
  EXPECT_FALSE(s.ended);
  EXPECT_FALSE(s.playing);
  EXPECT_FALSE(s.loading);
  EXPECT_EQ(s.position, 0);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->rfind("device: ", 0), 0u) << *s.error;
  send(PlayCommand{});
  s = settle();
  EXPECT_FALSE(s.playing);
  EXPECT_EQ(s.error->rfind("device: ", 0), 0u) << *s.error;
  EXPECT_EQ(peak(capture("second.raw")), 0.0f);  // nothing stood in for the default

  send(SetDeviceCommand{"kelvo_second"});
  s = wait_for([](const PlayerStatus& p) { return p.ended; });
  EXPECT_FALSE(s.error) << *s.error;
  EXPECT_GT(peak(capture("second.raw")), 0.4f);
}

// What a track whose download breaks off sounds like on the capture sink, and how it ends: one that
// cannot be resumed plays every byte that arrived and stops with the cause (not `ended`); one that
// is resumed plays whole and ends.
TEST_F(PlayerTest, ABrokenDownloadPlaysWhatArrivedAndIsResumedOrStopsWithItsCause) {
  struct Case {
    const char* what;
    bool resumable;
    double seconds;  // of sound in the capture
  };
  // tone.wav: 2 s of 16-bit stereo at 44.1 kHz after an 80-byte header; the cut comes after 1.133 s.
  const double at_cut = (200000.0 - 80) / kWavRealTime;
  for (const Case& c : {Case{"refused", false, at_cut}, Case{"resumed", true, 2.0}}) {
    SCOPED_TRACE(c.what);
    Route route = Route::of(wav_).cut(200000);
    if (!c.resumable) route.answer_ranges_with(404);
    server_.set("/broken", route);
    send(LoadCommand{0, 2.0, url("/broken")});
    const PlayerStatus s = wait_for([](const PlayerStatus& p) { return (p.ended || p.error) && !p.loading; });
    EXPECT_EQ(s.ended, c.resumable);
    EXPECT_EQ(s.error.value_or(""), c.resumable ? "" : "download failed: HTTP 404");
    EXPECT_FALSE(s.playing);
    stop();
    const auto [first, last] = sound_span(capture());
    EXPECT_NEAR(static_cast<double>(last - first) / 48000, c.seconds, 0.02);
    SetUp();
  }
}

// Every road that drops a track stops its download: skips on a slow link shared by all downloads
// leave one download running, at the link's whole rate; a load whose endless body cannot be
// decoded leaves none.
TEST_F(PlayerTest, EveryDroppedTrackStopsItsDownload) {
  constexpr std::size_t kLink = 150'000;  // the 1 MB track takes 7 s
  server_.limit_link(kLink);
  server_.set("/long", Route::of(test::read_file(test::fixture_dir() / "long.wav")));
  for (int skip = 0; skip < 5; ++skip) {
    send(LoadCommand{0, 6.0, url("/long")});
    std::this_thread::sleep_for(400ms);
  }
  wait_for([](const PlayerStatus& p) { return p.playing; });
  ASSERT_TRUE(wait_until([&] { return server_.connections() == 1; })) << server_.connections();
  // The fifth load took slot 1 again (the first took 1): that is the one still downloading.
  const auto file = tmp_.path / "kelvo-play-1.tmp";
  const auto before = std::filesystem::file_size(file);
  std::this_thread::sleep_for(1s);
  EXPECT_GT(std::filesystem::file_size(file) - before, kLink * 7 / 10);
  EXPECT_EQ(server_.connections(), 1u);

  server_.limit_link(0);
  server_.set("/endless", Route::of(std::string(100000, '\x5a')).forever());
  send(LoadCommand{0, 6.0, url("/endless")});
  const PlayerStatus s = wait_for([](const PlayerStatus& p) { return p.error && !p.loading; });
  EXPECT_EQ(s.error->rfind("decode: ", 0), 0u) << *s.error;
  EXPECT_TRUE(wait_until([&] { return server_.connections() == 0; }));
  const auto endless = tmp_.path / "kelvo-play-2.tmp";
  const auto stopped_at = std::filesystem::file_size(endless);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(std::filesystem::file_size(endless), stopped_at);
}

// With short limits: a download that stalls mid-track is resumed when its server goes on, and the
// track plays whole; one whose server stays stuck stops the track with the cause once the give-up
// limit has passed. While the track waits for bytes it still shows `playing`, and no error.
class ShortLimitsTest : public PlayerTest {
 protected:
  void adjust(PlayerOptions& options) override {
    options.open.download.stall_timeout = 500ms;
    options.open.download.give_up_after = 2500ms;
    options.open.download.first_retry = 100ms;
    options.open.download.longest_retry = 500ms;
  }
};

TEST_F(ShortLimitsTest, AStalledDownloadIsResumedOrStopsTheTrackAfterTheGiveUpLimit) {
  for (const bool clears : {false, true}) {
    SCOPED_TRACE(clears ? "the stall clears" : "the server stays stuck");
    server_.hold();
    server_.set("/stall", Route::of(wav_).stall(200000));
    send(LoadCommand{0, 2.0, url("/stall")});
    // Played up to the stall (at 1.13 s), where it waits.
    PlayerStatus s = wait_for([](const PlayerStatus& p) { return p.playing && p.position > 1.0; });
    EXPECT_FALSE(s.error);
    if (clears) {
      std::this_thread::sleep_for(700ms);  // the stalled transfer is given up and asked again
      server_.release();
    }
    s = wait_for([](const PlayerStatus& p) { return p.ended || p.error; }, 20s);
    if (clears) {
      EXPECT_TRUE(s.ended);
      EXPECT_FALSE(s.error);
    } else {
      EXPECT_FALSE(s.ended);
      ASSERT_TRUE(s.error);
      EXPECT_EQ(s.error->rfind("download failed: no data for ", 0), 0u) << *s.error;
    }
    EXPECT_FALSE(s.loading);
    stop();
    const auto [first, last] = sound_span(capture());
    EXPECT_NEAR(static_cast<double>(last - first) / 48000, clears ? 2.0 : (200000.0 - 80) / kWavRealTime, 0.02);
    server_.release();
    SetUp();
  }
}

}  // namespace
}  // namespace kelvo
