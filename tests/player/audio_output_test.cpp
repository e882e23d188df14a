#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "player/alsa_test_env.hpp"
#include "player/fixtures.hpp"
#include "player/playback_queue.hpp"
#include "player/spectrum_tap.hpp"
#include "player/streamed_track.hpp"
#include "player/test_http_server.hpp"
#include "player/test_sources.hpp"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using test::RampSource;
using test::wait_until;

using test::AlsaEnvironment;
const auto* const alsa_env = ::testing::AddGlobalTestEnvironment(new AlsaEnvironment);

AudioOutput open_default() {
  auto opened = open_output_stream("");
  if (auto* failure = std::get_if<std::string>(&opened)) throw std::runtime_error(*failure);
  return std::move(std::get<AudioOutput>(opened));
}

// The frames after the leading silence of a capture.
std::vector<float> after_silence(const std::vector<float>& all) {
  std::size_t first = 0;
  while (first < all.size() && all[first] == 0.0f) ++first;
  return {all.begin() + static_cast<std::ptrdiff_t>(first), all.end()};
}

TEST(SpectrumBufferTest, StartsWithTheInitialValues) {
  const SpectrumBuffer ring = spectrum_snapshot();
  EXPECT_EQ(ring.sample_rate, 44100u);
  EXPECT_EQ(ring.channels, 2u);
  EXPECT_EQ(ring.write_index, 0u);
  for (float s : ring.samples) ASSERT_EQ(s, 0.0f);
}

OutputOptions with_file_sinks() {
  OutputOptions options;
  options.offer_file_sinks = true;
  return options;
}

bool jack_library_loaded() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("libjack") != std::string::npos) return true;
  return false;
}

// Only devices that play are offered: never one that discards, nor JACK's, which is not even
// opened (its client library, loaded, would print and may start a server); file sinks only where
// a test asks for them.
TEST(OutputDevicesTest, ListsHintedDevicesThatPlayInTheirOrder) {
  EXPECT_EQ(output_device_names(with_file_sinks()), (std::vector<std::string>{"default", "kelvo_second"}));
  EXPECT_EQ(output_device_names(), std::vector<std::string>{});
  EXPECT_FALSE(jack_library_loaded());
  struct Case {
    const char* name;
    DeviceKind kind;
  };
  for (const Case& c : {Case{"default", DeviceKind::FileSink}, Case{"kelvo_second", DeviceKind::FileSink},
                        Case{"kelvo_nothing", DeviceKind::Discards}, Case{"kelvo_discard", DeviceKind::Discards},
                        Case{"kelvo_jack", DeviceKind::Jack}, Case{"kelvo_not_configured", DeviceKind::Plays}})
    EXPECT_EQ(device_kind(c.name), c.kind) << c.name;
}

TEST(OutputDevicesTest, OpensByExactNameElseTheDefault) {
  struct Case {
    std::string asked;
    std::string opened;
  };
  for (const Case& c : {Case{"", "default"}, Case{"kelvo_second", "kelvo_second"}, Case{"KELVO_SECOND", "default"},
                        Case{"no such device", "default"}}) {
    auto opened = open_output_stream(c.asked, with_file_sinks());
    ASSERT_TRUE(std::holds_alternative<AudioOutput>(opened)) << c.asked;
    const auto& output = std::get<AudioOutput>(opened);
    EXPECT_EQ(output.device_name(), c.opened) << c.asked;
    EXPECT_EQ(output.sample_rate(), 48000u);
    EXPECT_EQ(output.channels(), 2u);
  }
  auto missing = open_alsa_output("kelvo_not_configured");
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_FALSE(std::get<std::string>(missing).empty());
}

TEST(PlaybackQueueTest, PlaysAppendedSourcesBackToBackWithoutAGap) {
  {
    AudioOutput output = open_default();
    PlaybackQueue queue(output);
    queue.set_paused(true);  // both are queued before anything plays
    queue.append(std::make_unique<RampSource>(48000, 2, 30000, 0.1f));
    queue.append(std::make_unique<RampSource>(48000, 2, 20000, 0.5f));
    EXPECT_EQ(queue.len(), 2u);
    queue.set_paused(false);
    ASSERT_TRUE(wait_until([&] { return queue.len() == 0; }));
  }
  const auto played = after_silence(test::read_floats(AlsaEnvironment::dir() / "default.raw"));
  ASSERT_GE(played.size(), 50000u * 2);
  for (std::size_t f = 0; f < 50000; ++f) {
    const float want = f < 30000 ? RampSource::value(f, 0.1f) : RampSource::value(f - 30000, 0.5f);
    ASSERT_EQ(played[f * 2], want) << f;
    ASSERT_EQ(played[f * 2 + 1], want) << f;
  }
  for (std::size_t i = 50000 * 2; i < played.size(); ++i) ASSERT_EQ(played[i], 0.0f) << i;
}

TEST(PlaybackQueueTest, ConvertsRateAndChannelsToTheDevice) {
  {
    AudioOutput output = open_default();
    PlaybackQueue queue(output);
    queue.append(std::make_unique<RampSource>(24000, 1, 24000, 0.2f));  // 1 s mono at half the rate
    ASSERT_TRUE(wait_until([&] { return queue.len() == 0; }));
  }
  const auto played = after_silence(test::read_floats(AlsaEnvironment::dir() / "default.raw"));
  std::size_t frames = played.size() / 2;
  while (frames > 0 && played[(frames - 1) * 2] == 0.0f) --frames;
  EXPECT_NEAR(static_cast<double>(frames), 48000.0, 64.0);
  EXPECT_NEAR(played[20000 * 2], played[20000 * 2 + 1], 1e-6);  // mono on both channels
  EXPECT_NEAR(played[20000 * 2], RampSource::value(10000, 0.2f), 0.01);
}

TEST(PlaybackQueueTest, PauseStopsPullingAndVolumeActsAfterTheTap) {
  auto pulled = std::make_shared<std::atomic<std::uint64_t>>(0);
  AudioOutput output = open_default();
  PlaybackQueue queue(output);
  queue.set_paused(true);
  queue.set_volume(0.0f);
  queue.append(spectrum_tap_new(std::make_unique<RampSource>(48000, 2, 48000 * 600, 0.3f, pulled)));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pulled->load(), 0u);
  EXPECT_TRUE(queue.is_paused());

  queue.set_paused(false);
  ASSERT_TRUE(wait_until([&] { return pulled->load() > 10000; }));
  queue.set_paused(true);
  std::this_thread::sleep_for(50ms);  // let a mix in progress finish
  const std::uint64_t at_pause = pulled->load();
  const SpectrumBuffer ring = spectrum_snapshot();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pulled->load(), at_pause);
  EXPECT_EQ(spectrum_snapshot().samples, ring.samples);
  // At volume 0 the ring still holds the track's samples.
  for (float s : ring.samples) ASSERT_GE(s, 0.3f);
  EXPECT_EQ(ring.sample_rate, 48000u);
  EXPECT_EQ(ring.channels, 2u);
  EXPECT_EQ(queue.volume(), 0.0f);
}

TEST(PlaybackQueueTest, SeekIsCarriedOutByTheAudioThreadAndPositionFollows) {
  AudioOutput output = open_default();
  PlaybackQueue queue(output);
  EXPECT_EQ(queue.try_seek(3.0), "");  // empty queue: success at once
  queue.set_paused(true);
  queue.append(std::make_unique<RampSource>(48000, 2, 48000 * 60, 0.1f));
  EXPECT_EQ(queue.try_seek(12.5), "");
  EXPECT_DOUBLE_EQ(queue.position(), 12.5);
  EXPECT_EQ(queue.try_seek(1e30), "");  // beyond the end: lands at the end
  EXPECT_DOUBLE_EQ(queue.position(), 60.0);
  queue.set_paused(false);
  ASSERT_TRUE(wait_until([&] { return queue.len() == 0; }));
}

TEST(PlaybackQueueTest, StopEndsEverySourceAndAClosedOutputLeavesTheQueueSilent) {
  auto output = std::make_unique<AudioOutput>(open_default());
  auto queue = std::make_unique<PlaybackQueue>(*output);
  auto pulled = std::make_shared<std::atomic<std::uint64_t>>(0);
  queue->append(std::make_unique<RampSource>(48000, 2, 48000ull * 3600, 0.1f, pulled));
  ASSERT_TRUE(wait_until([&] { return pulled->load() > 0; }));
  output.reset();  // closes the device; the queue stays, silent
  const std::uint64_t at_close = pulled->load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(pulled->load(), at_close);
  EXPECT_EQ(queue->try_seek(1.0), "");
  queue->stop();
  queue.reset();
}

// A track that waits for bytes its server holds back does not hold up a queue that stops nor an
// output that closes: both make the wait give up (a Load or a device switch during a stalled
// download relies on it).
TEST(PlaybackQueueTest, StopAndCloseEndTheWaitOfASourceForItsDownload) {
  test::TestHttpServer server;
  server.set("/held", test::Route::of(test::read_file(test::fixture_dir() / "long.wav")).stall(300000));
  test::TempDir dir;
  for (const bool close_output : {false, true}) {
    SCOPED_TRACE(close_output ? "output closes" : "queue stops");
    // The download's own stall limit outlasts the bound below, so only the interruption ends the wait.
    const DownloadOptions patient{std::chrono::seconds(30), std::chrono::milliseconds(120000)};
    auto opened = open_streamed_track(server.url("/held"), close_output ? 1 : 2, {dir.path, patient});
    ASSERT_TRUE(std::holds_alternative<TrackSource>(opened)) << std::get<std::string>(opened);
    auto output = std::make_unique<AudioOutput>(open_default());
    auto queue = std::make_unique<PlaybackQueue>(*output);
    // A check that fails before the ending lets the download go on, so the teardown reports the
    // failure instead of waiting out the stall.
    struct ReleaseOnExit {
      test::TestHttpServer& server;
      ~ReleaseOnExit() {
        if (::testing::Test::HasFatalFailure()) server.release();
      }
    } release_on_exit{server};
    queue->append(std::move(std::get<TrackSource>(opened)));
    // The unpaced sink takes the 1.7 s that came at once; then the audio thread waits for more.
    ASSERT_TRUE(wait_until([&] { return queue->position() > 1.6; }, 60s)) << "position " << queue->position();
    auto ending = std::async(std::launch::async, [&] {
      if (close_output) {
        output.reset();
      } else {
        queue->stop();
        queue.reset();
      }
    });
    // Generous for a busy machine; without the interruption the wait lasts as long as the stall.
    const bool ended = ending.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the wait for the download held it up";
    if (!ended) server.release();
    ending.wait();
    queue.reset();
    output.reset();
  }
}

TEST(SpectrumTapTest, MonoTrackRecordsItsFormatAtOnceAndOneSamplePerFrame) {
  auto tap = spectrum_tap_new(std::make_unique<RampSource>(22050, 1, 100, 0.0f));
  SpectrumBuffer ring = spectrum_snapshot();
  EXPECT_EQ(ring.sample_rate, 22050u);
  EXPECT_EQ(ring.channels, 1u);
  const std::uint64_t start = ring.write_index;
  std::vector<float> out(100);
  EXPECT_EQ(tap->read(out.data(), 100), 100u);
  ring = spectrum_snapshot();
  EXPECT_EQ(ring.write_index, (start + 100) % kSpectrumRingSize);
  EXPECT_EQ(ring.samples[(start + 99) % kSpectrumRingSize], RampSource::value(99, 0.0f));

  // A busy ring costs the tap the block it skips, nothing more.
  {
    std::lock_guard hold(spectrum_buffer().mutex);
    EXPECT_EQ(tap->read(out.data(), 100), 0u);  // source is exhausted: ended, nothing recorded
  }
  auto second = spectrum_tap_new(std::make_unique<RampSource>(8000, 0, 10, 0.0f));
  EXPECT_EQ(spectrum_snapshot().channels, 1u);  // a source reporting 0 channels counts as 1
}

}  // namespace
}  // namespace kelvo
