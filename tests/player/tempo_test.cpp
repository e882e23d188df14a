// The playback-rate stage: length and pitch of stretched audio, positions on the track's
// timeline, rate 1 as a bit-exact pass-through, changes while a track plays, and the end of a
// track and the hand-over to the next one through a real queue on the test's file sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "player/alsa_test_env.hpp"
#include "player/fixtures.hpp"
#include "player/playback_queue.hpp"
#include "player/tempo_source.hpp"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

using test::AlsaEnvironment;
const auto* const alsa_env = ::testing::AddGlobalTestEnvironment(new AlsaEnvironment);

constexpr double kAmplitude = 0.5;
constexpr double kPi = 3.14159265358979323846;

// A sine on every channel, with an optional silent stretch (a marker to find in the output) and
// an optional gate: frames from `gate` on are handed out only once the gate is opened.
class SineSource : public SampleSource {
 public:
  SineSource(std::uint32_t rate, std::uint16_t channels, double seconds, double hz)
      : rate_(rate), channels_(channels), frames_(static_cast<std::uint64_t>(std::llround(seconds * rate))), hz_(hz) {}

  void silence(double from, double to) {
    silent_from_ = static_cast<std::uint64_t>(from * rate_);
    silent_to_ = static_cast<std::uint64_t>(to * rate_);
  }
  void close_gate_at(double seconds) { gate_ = static_cast<std::uint64_t>(seconds * rate_); }  // before it plays
  void open_gate() {
    std::lock_guard lock(mutex_);
    gate_ = UINT64_MAX;
    wake_.notify_all();
  }
  // True once a read has stopped at the closed gate.
  bool waiting_at_gate() const { return waiting_.load(); }

  float value(std::uint64_t frame) const {
    if (frame >= silent_from_ && frame < silent_to_) return 0.0f;
    return static_cast<float>(kAmplitude * std::sin(2 * kPi * hz_ * static_cast<double>(frame) / rate_));
  }

  std::uint16_t channels() const override { return channels_; }
  std::uint32_t sample_rate() const override { return rate_; }
  std::optional<double> total_duration() const override { return static_cast<double>(frames_) / rate_; }
  std::size_t read(float* out, std::size_t frames) override {
    std::size_t n = 0;
    for (; n < frames && next_ < frames_; ++n, ++next_) {
      if (next_ >= gate_) {
        std::unique_lock lock(mutex_);
        waiting_ = true;
        wake_.wait(lock, [&] { return next_ < gate_ || interrupted_; });
        waiting_ = false;
        if (interrupted_) break;
      }
      for (std::uint16_t c = 0; c < channels_; ++c) out[n * channels_ + c] = value(next_);
    }
    return n;
  }
  std::string seek(double seconds) override {
    next_ = std::min<std::uint64_t>(frames_, static_cast<std::uint64_t>(std::llround(seconds * rate_)));
    return {};
  }
  void interrupt() override {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    wake_.notify_all();
  }

 private:
  std::uint32_t rate_;
  std::uint16_t channels_;
  std::uint64_t frames_;
  double hz_;
  std::uint64_t next_ = 0;
  std::uint64_t silent_from_ = 0, silent_to_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<std::uint64_t> gate_{UINT64_MAX};  // written under mutex_ once the source plays
  bool interrupted_ = false;                     // guarded by mutex_
  std::atomic<bool> waiting_{false};
};

PlaybackRateHandle rate_of(double r) {
  auto rate = make_playback_rate();
  rate->set(r);
  return rate;
}

// Reads `source` in blocks of varying size until `frames` frames (or its end).
std::vector<float> read_frames(SampleSource& source, std::size_t frames) {
  static constexpr std::size_t kSizes[] = {1024, 1, 333, 4096, 7, 2048};
  const std::size_t ch = source.channels();
  std::vector<float> out, block(4096 * ch);
  std::size_t done = 0;
  for (std::size_t i = 0; done < frames; ++i) {
    const std::size_t n = source.read(block.data(), std::min(kSizes[i % 6], frames - done));
    if (n == 0) break;
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n * ch));
    done += n;
  }
  return out;
}

std::vector<float> read_all(SampleSource& source) {
  return read_frames(source, SIZE_MAX);
}

// Channel 0 of frames [from, to).
std::vector<float> channel0(const std::vector<float>& v, std::uint16_t ch, std::size_t from, std::size_t to) {
  std::vector<float> out;
  for (std::size_t i = from; i < to && i * ch < v.size(); ++i) out.push_back(v[i * ch]);
  return out;
}

// The largest step between neighbouring samples: a click shows as a step far above the tone's.
double largest_step(const std::vector<float>& mono) {
  double worst = 0;
  for (std::size_t i = 1; i < mono.size(); ++i) worst = std::max(worst, std::fabs(double(mono[i]) - mono[i - 1]));
  return worst;
}

// The quietest 5 ms of `mono` as RMS: a dropout or a fade shows as a low value.
double quietest_rms(const std::vector<float>& mono, std::uint32_t rate) {
  const std::size_t w = rate / 200;
  double quietest = 1e9;
  for (std::size_t at = 0; at + w <= mono.size(); at += w / 2) {
    double sum = 0;
    for (std::size_t i = at; i < at + w; ++i) sum += double(mono[i]) * mono[i];
    quietest = std::min(quietest, std::sqrt(sum / w));
  }
  return quietest;
}

// The first frame at or after `from` that starts 2 ms of near silence; SIZE_MAX when none.
std::size_t find_silence(const std::vector<float>& mono, std::size_t from, std::uint32_t rate) {
  const std::size_t w = rate / 500;
  for (std::size_t at = from; at + w <= mono.size(); ++at) {
    double sum = 0;
    for (std::size_t i = at; i < at + w; ++i) sum += double(mono[i]) * mono[i];
    if (std::sqrt(sum / w) < 0.05) return at;
  }
  return SIZE_MAX;
}

const double kToneRms = kAmplitude / std::sqrt(2.0);

TEST(PlaybackRate, IsLimitedAndIgnoresValuesThatAreNotNumbers) {
  struct Case {
    double set, expected;
  } cases[] = {{1.25, 1.25}, {3, 3}, {0.5, 0.5},      {4, 4},           {0.1, 0.5},         {-2, 0.5},
               {0, 0.5},     {9, 4}, {INFINITY, 0.5}, {-INFINITY, 0.5}, {std::nan(""), 0.5}};
  for (const Case& c : cases) {
    PlaybackRate rate;
    rate.set(0.5);
    rate.set(c.set);
    EXPECT_EQ(rate.get(), c.expected) << c.set;
  }
  EXPECT_EQ(PlaybackRate{}.get(), 1.0);
}

struct StretchCase {
  double rate;
  std::uint32_t sample_rate;
  std::uint16_t channels;
};

void PrintTo(const StretchCase& c, std::ostream* out) {
  *out << c.rate << "x at " << c.sample_rate << " Hz, " << c.channels << " channels";
}

class Stretch : public ::testing::TestWithParam<StretchCase> {};

TEST_P(Stretch, AFourSecondToneLastsFourSecondsOverTheRateAtTheSamePitch) {
  const StretchCase c = GetParam();
  TempoSource tempo(std::make_unique<SineSource>(c.sample_rate, c.channels, 4.0, 440), rate_of(c.rate));
  const std::vector<float> out = read_all(tempo);
  const double seconds = static_cast<double>(out.size() / c.channels) / c.sample_rate;
  // The filter maps track time to output time to within part of a window (2,048 frames); a tail
  // left in the filter would take 40 to 65 ms off the slower rates.
  EXPECT_NEAR(seconds, 4.0 / c.rate, 0.03) << "output length";
  EXPECT_NEAR(test::crossing_rate(out, c.channels, c.sample_rate), 440.0, 2.0) << "pitch";
  // Every channel carries the tone, and the level holds (no fades, no gaps, no overshoot).
  for (std::uint16_t ch = 0; ch < c.channels; ++ch) {
    std::vector<float> one;
    for (std::size_t i = ch; i < out.size(); i += c.channels) one.push_back(out[i]);
    const std::size_t edge = c.sample_rate / 20;  // the first and last 50 ms may ramp
    const std::vector<float> middle(one.begin() + edge, one.end() - edge);
    EXPECT_GT(quietest_rms(middle, c.sample_rate), 0.8 * kToneRms) << "channel " << ch;
    EXPECT_LT(*std::max_element(middle.begin(), middle.end()), kAmplitude * 1.1) << "channel " << ch;
  }
  EXPECT_EQ(tempo.timeline_position(), 4.0);  // the end of the track, in track seconds
  EXPECT_EQ(tempo.read(std::vector<float>(1024 * c.channels).data(), 1024), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rates, Stretch,
                         ::testing::Values(StretchCase{2.0, 48000, 2}, StretchCase{0.5, 48000, 2},
                                           StretchCase{0.8, 44100, 2}, StretchCase{1.25, 44100, 1},
                                           StretchCase{1.5, 22050, 1}, StretchCase{3.0, 48000, 2},
                                           StretchCase{4.0, 48000, 6}),
                         [](const ::testing::TestParamInfo<StretchCase>& info) {
                           const StretchCase& c = info.param;
                           return "x" + std::to_string(static_cast<int>(c.rate * 100)) + "_" +
                                  std::to_string(c.sample_rate) + "Hz_" + std::to_string(c.channels) + "ch";
                         });

TEST(TempoSource, RateOneHandsOnTheTracksFramesBitForBitWithoutDelay) {
  SineSource reference(44100, 2, 1.5, 440);
  const std::vector<float> expected = read_all(reference);
  auto sine = std::make_unique<SineSource>(44100, 2, 1.5, 440);
  TempoSource tempo(std::move(sine), make_playback_rate());
  std::vector<float> got;
  std::vector<float> block(4096 * 2);
  std::size_t frames = 0;
  for (std::size_t size : {1, 7, 1024, 333, 4096, 2048, 4096, 4096}) {
    const std::size_t n = tempo.read(block.data(), size);
    ASSERT_EQ(n, size) << "a pass-through holds nothing back";
    frames += n;
    got.insert(got.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n * 2));
    EXPECT_EQ(tempo.timeline_position(), static_cast<double>(frames) / 44100);
  }
  const std::vector<float> rest = read_all(tempo);
  got.insert(got.end(), rest.begin(), rest.end());
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);

  // After a seek too.
  ASSERT_EQ(tempo.seek(0.75), "");
  EXPECT_EQ(tempo.timeline_position(), 0.75);
  const std::vector<float> after = read_all(tempo);
  ASSERT_EQ(after.size(), expected.size() / 2);
  EXPECT_EQ(std::memcmp(after.data(), expected.data() + expected.size() / 2, after.size() * sizeof(float)), 0);
}

TEST(TempoSource, PositionsAndSeeksAreInTrackSeconds) {
  TempoSource tempo(std::make_unique<SineSource>(48000, 2, 4.0, 440), rate_of(2));
  ASSERT_EQ(read_frames(tempo, 48000).size(), 48000u * 2);  // one second of output
  EXPECT_NEAR(*tempo.timeline_position(), 2.0, 0.05);       // covers two of the track

  ASSERT_EQ(tempo.seek(3.0), "");
  EXPECT_EQ(tempo.timeline_position(), 3.0);
  const std::vector<float> rest = read_all(tempo);  // the last second, at twice the speed
  EXPECT_NEAR(static_cast<double>(rest.size() / 2) / 48000, 0.5, 0.01);
  EXPECT_NEAR(test::crossing_rate(rest, 2, 48000), 440.0, 2.0);
  EXPECT_EQ(tempo.timeline_position(), 4.0);
}

// A rate change from 1 takes effect at once: a silent marker 1.5 s of track time after the
// change turns up 1.5 s / rate of output later. A delay d of the change would add d × (1 − 1/rate).
TEST(TempoSource, AChangeFromRateOneTakesEffectAtOnce) {
  for (const double to : {2.0, 0.5}) {
    auto sine = std::make_unique<SineSource>(48000, 2, 4.0, 440);
    sine->silence(2.5, 2.6);  // long enough that 2 × does not skip it
    auto rate = make_playback_rate();
    TempoSource tempo(std::move(sine), rate);
    std::vector<float> out = read_frames(tempo, 48000);  // one second at rate 1
    rate->set(to);
    const std::vector<float> rest = read_all(tempo);
    out.insert(out.end(), rest.begin(), rest.end());
    const std::vector<float> mono = channel0(out, 2, 0, out.size() / 2);

    const std::size_t marker = find_silence(mono, 48000, 48000);
    ASSERT_NE(marker, SIZE_MAX) << to;
    const double expected = 1.0 + 1.5 / to;
    EXPECT_NEAR(static_cast<double>(marker) / 48000, expected, 0.03) << "marker at rate " << to;
    // No click and no dip where the rate changed.
    const std::vector<float> seam = channel0(out, 2, 48000 - 4800, 48000 + 4800);
    EXPECT_LT(largest_step(seam), 0.06) << to;
    EXPECT_GT(quietest_rms(seam, 48000), 0.8 * kToneRms) << to;
    EXPECT_NEAR(static_cast<double>(out.size() / 2) / 48000, 1.0 + 3.0 / to, 0.02) << to;
  }
}

// 1 → 2 → 1.25 → 1 while the track plays: every change is seamless, the pitch holds, the
// lengths add up, and once back at 1 the track's own frames come out unchanged.
TEST(TempoSource, SwitchingRatesMidTrackIsSeamlessAndEndsOnTheTracksOwnFrames) {
  SineSource reference(48000, 2, 6.0, 440);
  const std::vector<float> original = read_all(reference);
  auto rate = make_playback_rate();
  TempoSource tempo(std::make_unique<SineSource>(48000, 2, 6.0, 440), rate);
  std::vector<float> out;
  std::vector<std::size_t> seams;
  for (const double r : {2.0, 1.25, 1.0}) {
    const std::vector<float> part = read_frames(tempo, 48000);  // one second of output at the rate before
    out.insert(out.end(), part.begin(), part.end());
    seams.push_back(out.size() / 2);
    rate->set(r);
  }
  const std::vector<float> rest = read_all(tempo);
  out.insert(out.end(), rest.begin(), rest.end());
  const std::size_t frames = out.size() / 2;

  for (const std::size_t at : seams) {
    const std::vector<float> seam = channel0(out, 2, at - 4800, at + 4800);
    EXPECT_LT(largest_step(seam), 0.06) << "seam at " << at;
    EXPECT_GT(quietest_rms(seam, 48000), 0.8 * kToneRms) << "seam at " << at;
  }
  EXPECT_NEAR(test::crossing_rate(out, 2, 48000), 440.0, 2.0);
  // Track time: 1 s at 1, 2 s at 2, 1.25 s at 1.25, then the last 1.75 s as they are.
  EXPECT_NEAR(static_cast<double>(frames) / 48000, 3.0 + 1.75, 0.03);
  EXPECT_EQ(tempo.timeline_position(), 6.0);
  // The last second is the track's last second, bit for bit.
  ASSERT_GE(frames, 48000u);
  EXPECT_EQ(
      std::memcmp(out.data() + out.size() - 96000, original.data() + original.size() - 96000, 96000 * sizeof(float)),
      0);
}

TEST(TempoSource, ASeekWhileStretchingStartsCleanlyAtTheTarget) {
  for (const bool played_before : {true, false}) {
    auto sine = std::make_unique<SineSource>(48000, 2, 4.0, 440);
    sine->silence(3.0, 3.1);
    TempoSource tempo(std::move(sine), rate_of(1.5));
    if (played_before) read_frames(tempo, 30000);
    ASSERT_EQ(tempo.seek(2.4), "");
    const std::vector<float> out = read_all(tempo);
    const std::vector<float> mono = channel0(out, 2, 0, out.size() / 2);
    // The marker 0.6 s after the target arrives 0.4 s into the output: nothing of the old place
    // was held back in the filter.
    const std::size_t marker = find_silence(mono, 0, 48000);
    ASSERT_NE(marker, SIZE_MAX) << played_before;
    EXPECT_NEAR(static_cast<double>(marker) / 48000, 0.4, 0.02) << played_before;
    EXPECT_NEAR(static_cast<double>(out.size() / 2) / 48000, 1.6 / 1.5, 0.02) << played_before;
    EXPECT_EQ(tempo.timeline_position(), 4.0) << played_before;
  }
}

// Through a real queue on the file sink of the test's ALSA configuration ("default").
class TempoQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_alsa_output("default");
    ASSERT_TRUE(std::holds_alternative<AudioOutput>(opened)) << std::get<std::string>(opened);
    output_.emplace(std::move(std::get<AudioOutput>(opened)));
    ASSERT_EQ(output_->sample_rate(), 48000u);
    ASSERT_EQ(output_->channels(), 2u);
  }

  template <typename F>
  bool wait_until(F&& done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // The captured sound: from its first to its last non-zero sample.
  std::vector<float> captured_sound() {
    output_.reset();  // closes the device, so everything is in the file
    std::vector<float> all = test::read_floats(AlsaEnvironment::dir() / "default.raw");
    std::size_t a = 0, b = all.size();
    while (a < b && all[a] == 0.0f) ++a;
    while (b > a && all[b - 1] == 0.0f) --b;
    a -= a % 2;
    b += b % 2;
    return std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(a),
                              all.begin() + static_cast<std::ptrdiff_t>(b));
  }

  std::optional<AudioOutput> output_;
};

TEST_F(TempoQueueTest, TheQueuePositionIsTrackTimeAtRateTwo) {
  auto sine = std::make_unique<SineSource>(48000, 2, 4.0, 440);
  SineSource* gate = sine.get();
  gate->close_gate_at(2.0);
  PlaybackQueue queue(*output_);
  queue.append(tempo_source_new(std::move(sine), rate_of(2)));
  ASSERT_TRUE(wait_until([&] { return gate->waiting_at_gate(); }));
  // Two seconds of the track are in, about one second of output has come out; the position is
  // the track's (less what the filter still holds, under one window).
  ASSERT_TRUE(wait_until([&] { return queue.position() > 1.9; })) << queue.position();
  EXPECT_LE(queue.position(), 2.0);
  gate->open_gate();
  ASSERT_TRUE(wait_until([&] { return queue.len() == 0; }));
  const std::vector<float> sound = captured_sound();
  EXPECT_NEAR(static_cast<double>(sound.size() / 2) / 48000, 2.0, 0.01);
  EXPECT_NEAR(test::crossing_rate(sound, 2, 48000), 440.0, 2.0);
}

// Two tracks at 1.5 ×: the first one's tail is flushed before the second starts in the same
// stream, with no silence between them and each at its own pitch.
TEST_F(TempoQueueTest, TheHandOverAtOneAndAHalfFlushesTheFirstTrackAndLeavesNoGap) {
  auto rate = rate_of(1.5);
  PlaybackQueue queue(*output_);
  queue.set_paused(true);
  queue.append(tempo_source_new(std::make_unique<SineSource>(48000, 2, 3.0, 440), rate));
  queue.append(tempo_source_new(std::make_unique<SineSource>(48000, 2, 1.5, 660), rate));
  queue.set_paused(false);
  ASSERT_TRUE(wait_until([&] { return queue.len() == 0; }));
  const std::vector<float> sound = captured_sound();
  const std::size_t frames = sound.size() / 2;
  EXPECT_NEAR(static_cast<double>(frames) / 48000, (3.0 + 1.5) / 1.5, 0.02);
  const std::size_t seam = 2 * 48000;  // 3 s of the first track at 1.5 ×
  EXPECT_NEAR(test::crossing_rate(channel0(sound, 2, 0, seam - 2400), 1, 48000), 440.0, 2.0);
  EXPECT_NEAR(test::crossing_rate(channel0(sound, 2, seam + 2400, frames), 1, 48000), 660.0, 3.0);
  // Around the hand-over the level never drops to a gap.
  std::size_t longest_quiet = 0, run = 0;
  for (std::size_t i = seam - 4800; i < std::min(frames, seam + 4800); ++i) {
    run = std::fabs(sound[i * 2]) < 1e-3f ? run + 1 : 0;
    longest_quiet = std::max(longest_quiet, run);
  }
  EXPECT_LT(longest_quiet, 8u);
}

}  // namespace
}  // namespace kelvo
