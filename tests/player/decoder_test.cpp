#include "player/decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>

#include "player/alsa_test_env.hpp"
#include "player/fixtures.hpp"
#include "player/streamed_track.hpp"
#include "player/test_http_server.hpp"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using test::AudioFixture;
using test::Route;

std::vector<float> decode_all(SampleSource& source) {
  std::vector<float> all;
  std::vector<float> block(4096 * source.channels());
  while (const std::size_t n = source.read(block.data(), 4096))
    all.insert(all.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n * source.channels()));
  return all;
}

// What a stream cut after its first `bytes` decodes to when that is all there is: the same bytes
// decoded from a file of their own.
std::vector<float> decode_prefix(const std::string& body, std::size_t bytes) {
  test::TempDir dir;
  const auto path = dir.path / "prefix";
  std::ofstream(path, std::ios::binary) << body.substr(0, bytes);
  auto opened = open_decoder_file(path.string());
  if (auto* failure = std::get_if<std::string>(&opened)) {
    ADD_FAILURE() << *failure;
    return {};
  }
  return decode_all(*std::get<SourcePtr>(opened));
}

// A stream cut at `cut` and then either resumed (the server takes the Range request) or refused
// for good (404 to it): the track plays every frame that arrived, to its last byte, whatever was
// read before the cut; a resumed one plays whole. Returns what it decoded and whether the source
// says its input failed.
struct CutOutcome {
  std::vector<float> samples;
  bool input_failed = false;
};
CutOutcome decode_cut_stream(const std::string& body, std::size_t cut, bool resumable, unsigned slot) {
  test::TestHttpServer server;
  Route route = Route::of(body).cut(cut);
  if (!resumable) route.answer_ranges_with(404);
  server.set("/cut", route);
  test::TempDir dir;
  auto opened = open_streamed_track(server.url("/cut"), slot, {dir.path, {}});
  if (auto* failure = std::get_if<std::string>(&opened)) {
    ADD_FAILURE() << *failure;
    return {};
  }
  auto& source = *std::get<TrackSource>(opened);
  CutOutcome outcome;
  outcome.samples = decode_all(source);
  outcome.input_failed = source.input_failed();
  return outcome;
}

SourcePtr open_file(const std::string& file) {
  auto opened = open_decoder_file((test::fixture_dir() / file).string());
  if (auto* failure = std::get_if<std::string>(&opened)) {
    ADD_FAILURE() << file << ": " << *failure;
    return nullptr;
  }
  return std::move(std::get<SourcePtr>(opened));
}

class FormatTest : public ::testing::TestWithParam<AudioFixture> {};

// Each format streamed from a local server decodes to exactly its audio and its tone.
TEST_P(FormatTest, StreamsAndDecodesToItsLengthAndTone) {
  const AudioFixture& f = GetParam();
  test::TestHttpServer server;
  server.set("/track", Route::of(test::read_file(test::fixture_dir() / f.file)));
  test::TempDir dir;
  auto opened = open_streamed_track(server.url("/track"), 1, {dir.path, {}});
  ASSERT_TRUE(std::holds_alternative<TrackSource>(opened)) << std::get<std::string>(opened);
  auto& source = *std::get<TrackSource>(opened);
  EXPECT_EQ(source.sample_rate(), f.rate);
  EXPECT_EQ(source.channels(), f.channels);
  ASSERT_TRUE(source.total_duration().has_value());
  EXPECT_NEAR(*source.total_duration(), 2.0, 0.1);
  const std::vector<float> samples = decode_all(source);
  const std::uint64_t frames = samples.size() / f.channels;
  EXPECT_GE(frames, f.frames);
  EXPECT_LE(frames, f.frames + f.tolerance);
  EXPECT_NEAR(test::crossing_rate(samples, f.channels, f.rate), f.tone, f.tone * 0.01);
}

// How far from `target` the frames of `block` best match `all`, within ±`span` frames.
struct Alignment {
  long offset = 0;
  double worst = 1e9;  // largest sample difference at that offset
};
Alignment align(const std::vector<float>& all, const std::vector<float>& block, std::size_t target,
                std::uint16_t channels, long span) {
  Alignment best;
  for (long off = -span; off <= span; ++off) {
    const long start = static_cast<long>(target) + off;
    if (start < 0 || (start + static_cast<long>(block.size() / channels)) * channels > static_cast<long>(all.size()))
      continue;
    double worst = 0;
    for (std::size_t i = 0; i < block.size() && worst < best.worst; ++i)
      worst = std::max(worst,
                       std::fabs(static_cast<double>(block[i]) - all[static_cast<std::size_t>(start) * channels + i]));
    if (worst < best.worst) best = {off, worst};
  }
  return best;
}

// A seek lands on the target frame: what follows matches the same frames of a full decode.
// Matroska keeps timestamps in milliseconds, which bounds how exactly it can be sought.
TEST_P(FormatTest, SeekLandsOnTheTargetFrame) {
  const AudioFixture& f = GetParam();
  auto reference = open_file(f.file);
  auto sought = open_file(f.file);
  ASSERT_TRUE(reference && sought);
  const std::vector<float> all = decode_all(*reference);
  const bool lossless = f.name.find("pcm") != std::string::npos || f.name.find("flac") != std::string::npos ||
                        f.name.find("alac") != std::string::npos || f.name.find("adpcm") != std::string::npos;
  const double tolerance = lossless ? 1e-6 : 0.05;
  long allowed = 0;
  if (f.name.find("webm") != std::string::npos || f.name.find("matroska") != std::string::npos)
    allowed = f.rate / 500 + 1;  // two roundings to a millisecond

  for (double at : {1.25, 0.0, 0.5}) {
    const std::size_t target = static_cast<std::size_t>(at * f.rate);
    ASSERT_EQ(sought->seek(at), "");
    std::vector<float> block(2048 * f.channels);
    ASSERT_EQ(sought->read(block.data(), 2048), 2048u);
    const Alignment a = align(all, block, target, f.channels, 1200);
    EXPECT_LE(std::labs(a.offset), allowed) << "seek to " << at;
    EXPECT_LT(a.worst, tolerance) << "seek to " << at;
  }

  ASSERT_EQ(sought->seek(1e9), "");  // beyond the end: at most the codec's padding is left
  std::vector<float> tail((f.tolerance + 2048) * f.channels);
  EXPECT_LE(sought->read(tail.data(), f.tolerance + 2048), f.tolerance + 1);
}

INSTANTIATE_TEST_SUITE_P(AllFormats, FormatTest, ::testing::ValuesIn(test::format_fixtures()),
                         [](const auto& info) { return info.param.name; });

TEST(DecoderTest, MonoTrackAtItsOwnRate) {
  auto source = open_file("mono22050.flac");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->sample_rate(), 22050u);
  EXPECT_EQ(source->channels(), 1u);
  EXPECT_EQ(decode_all(*source).size(), 44100u);
}

// A stream whose rate and channel count change mid-way keeps playing at the first part's rate
// and layout: 3 s of the tone throughout, the mono part on both channels.
TEST(DecoderTest, AStreamThatChangesRateAndLayoutMidWayIsConvertedToItsStart) {
  SourcePtr source = open_file("changing.mp3");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->sample_rate(), 44100u);
  EXPECT_EQ(source->channels(), 2u);
  const std::vector<float> samples = decode_all(*source);
  const double seconds = static_cast<double>(samples.size() / 2) / 44100;
  EXPECT_NEAR(seconds, 3.1, 0.1);  // each MP3 part adds its encoder's delay and padding (without a header)
  // The middle second, away from the joins.
  const std::vector<float> middle(samples.begin() + 2 * 44100 * 5 / 4, samples.begin() + 2 * 44100 * 7 / 4);
  EXPECT_NEAR(test::crossing_rate(middle, 2, 44100), 440.0, 5.0);
  float right = 0;
  for (std::size_t i = 1; i < middle.size(); i += 2) right = std::max(right, std::fabs(middle[i]));
  EXPECT_GT(right, 0.3f);
}

// FLAC files that nothing or the header misdescribes: each either plays its 2 s of tone or fails
// its open with a text; none opens to a track that ends before a sound.
TEST(DecoderTest, FlacFilesWithAHeaderThatContradictsTheFramesPlayAndNoneOpensSilent) {
  for (const char* file : {"bad_max_block.flac", "bad_depth24.flac", "bad_depth8.flac"}) {
    SCOPED_TRACE(file);
    SourcePtr source = open_file(file);
    ASSERT_TRUE(source);
    const std::vector<float> samples = decode_all(*source);
    EXPECT_EQ(samples.size() / 2, 88200u);
    EXPECT_NEAR(test::crossing_rate(samples, 2, 44100), 440.0, 5.0);
  }
  // 32 bits per sample, which FFmpeg 5 does not decode: libFLAC does.
  SourcePtr source = open_file("tone_s32.flac");
  ASSERT_TRUE(source);
  const std::vector<float> samples = decode_all(*source);
  EXPECT_EQ(samples.size() / 2, 96000u);
  EXPECT_NEAR(test::crossing_rate(samples, 2, 48000), 440.0, 5.0);
}

TEST(DecoderTest, DataNoReaderRecognisesFailsWithTheDecodersText) {
  test::TestHttpServer server;
  server.set("/noise", Route::of(std::string(100000, '\x5a')));
  test::TempDir dir;
  auto opened = open_streamed_track(server.url("/noise"), 0, {dir.path, {}});
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  EXPECT_EQ(std::get<std::string>(opened), "decode: Invalid data found when processing input");
}

TEST(DecoderTest, MpegFourWithItsIndexAtTheEndWaitsForTheEndAndFailsWithTheDownload) {
  const std::string body = test::read_file(test::fixture_dir() / "long_aac.m4a");
  ASSERT_GT(body.size(), 70000u);
  test::TestHttpServer server;
  server.set("/late", Route::of(body).without_length().pause(body.size() - 100, 1300ms));
  server.set("/cut", Route::of(body).cut(70000).answer_ranges_with(404));
  test::TempDir dir;
  auto late = open_streamed_track(server.url("/late"), 2, {dir.path, {}});
  ASSERT_TRUE(std::holds_alternative<TrackSource>(late)) << std::get<std::string>(late);
  EXPECT_EQ(decode_all(*std::get<TrackSource>(late)).size(), 441000u * 2);

  // The index never comes: the decoder's read failure is the download's.
  auto cut = open_streamed_track(server.url("/cut"), 3, {dir.path, {}});
  ASSERT_TRUE(std::holds_alternative<std::string>(cut));
  EXPECT_EQ(std::get<std::string>(cut), "decode: download failed: HTTP 404");
}

TEST(DecoderTest, ADownloadCutDuringPlaybackPlaysWhatArrivedOrResumes) {
  const std::string body = test::read_file(test::fixture_dir() / "tone.wav");
  const CutOutcome refused = decode_cut_stream(body, 200000, false, 1);
  EXPECT_EQ(refused.samples, decode_prefix(body, 200000));
  EXPECT_GT(refused.samples.size(), 99000u);  // all but the header, as 16-bit samples
  EXPECT_TRUE(refused.input_failed);
  const CutOutcome resumed = decode_cut_stream(body, 200000, true, 2);
  EXPECT_EQ(resumed.samples, decode_prefix(body, body.size()));
  EXPECT_FALSE(resumed.input_failed);
}

// The samples a raw 32-bit fixture was made from, each over 2^31: what its FLAC must decode to.
std::vector<float> raw_s32(const std::string& file) {
  const std::string bytes = test::read_file(test::fixture_dir() / file);
  std::vector<float> samples(bytes.size() / 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::int32_t v = 0;
    std::memcpy(&v, bytes.data() + 4 * i, 4);  // little-endian, as the machine
    samples[i] = static_cast<float>(v / 2147483648.0);
  }
  return samples;
}

// How many samples of `got` differ from `want` at `from` (floats), over `got`'s length; all of
// `got` when `want` ends first.
std::size_t mismatches(const std::vector<float>& got, const std::vector<float>& want, std::size_t from = 0) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (from + i >= want.size() || got[i] != want[from + i]) ++count;
  return count;
}

// The samples of a raw 16-bit fixture, each over 2^15.
std::vector<float> raw_s16(const std::string& file) {
  const std::string bytes = test::read_file(test::fixture_dir() / file);
  std::vector<float> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::int16_t v = 0;
    std::memcpy(&v, bytes.data() + 2 * i, 2);
    samples[i] = static_cast<float>(v / 32768.0);
  }
  return samples;
}

// FLAC files in blocks out of the ordinary (see fixtures.cpp): the old way of variable block
// sizes, and the largest block size. Each decodes to exactly its 10 s and seeks to the frame.
TEST(FlacBlocksTest, DecodeToTheirLengthAndSeekToTheFrame) {
  for (const char* stem : {"flake_variable", "block65535"}) {
    SCOPED_TRACE(stem);
    SourcePtr source = open_file(std::string(stem) + ".flac");
    ASSERT_TRUE(source);
    const std::vector<float> made_from = raw_s16(std::string(stem) + ".raw");
    ASSERT_EQ(made_from.size(), 441000u * 2);
    ASSERT_TRUE(source->total_duration());
    EXPECT_NEAR(*source->total_duration(), 10.0, 0.001);
    const std::vector<float> all = decode_all(*source);
    EXPECT_EQ(all.size(), made_from.size());
    EXPECT_EQ(mismatches(all, made_from), 0u);
    for (double at : {5.0, 1.25, 9.5, 0.0, 7.777}) {
      SCOPED_TRACE(at);
      const std::size_t target = static_cast<std::size_t>(std::llround(at * 44100));
      ASSERT_EQ(source->seek(at), "");
      std::vector<float> block(2048 * 2);
      ASSERT_EQ(source->read(block.data(), 2048), 2048u);
      EXPECT_EQ(mismatches(block, made_from, target * 2), 0u);
    }
    ASSERT_EQ(source->seek(8.0), "");
    EXPECT_EQ(decode_all(*source).size(), (441000u - 352800u) * 2);
  }
}

// A 32-bit FLAC (decoded by libFLAC) whose rate changes mid-way plays at its first rate throughout:
// 1.5 s at 44.1 kHz, then 1.5 s at 48 kHz converted, the same tone all along.
TEST(FlacBlocksTest, ARateChangeOnTheLibflacRoadIsConvertedToTheFirstRate) {
  SourcePtr source = open_file("rate_change_s32.flac");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->sample_rate(), 44100u);
  const std::vector<float> all = decode_all(*source);
  EXPECT_NEAR(static_cast<double>(all.size() / 2) / 44100, 3.0, 0.02);
  ASSERT_GT(all.size(), 2u * 44100 * 3 * 9 / 10);
  const std::vector<float> second(all.begin() + 2 * 44100 * 17 / 10, all.begin() + 2 * 44100 * 28 / 10);
  EXPECT_NEAR(test::crossing_rate(second, 2, 44100), 440.0, 5.0);
}

// A 32-bit FLAC decodes to exactly the samples it was made from, at its rate and channels, with
// STREAMINFO's length.
TEST(Flac32Test, DecodesToExactlyTheSamplesItWasMadeFrom) {
  SourcePtr source = open_file("tone_s32.flac");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->sample_rate(), 48000u);
  EXPECT_EQ(source->channels(), 2u);
  ASSERT_TRUE(source->total_duration());
  EXPECT_EQ(*source->total_duration(), 2.0);
  EXPECT_TRUE(source->duration_exact());
  const std::vector<float> samples = decode_all(*source);
  const std::vector<float> made_from = raw_s32("tone_s32.raw");
  ASSERT_EQ(made_from.size(), 96000u * 2);
  EXPECT_EQ(samples.size(), made_from.size());
  EXPECT_EQ(mismatches(samples, made_from), 0u);
  EXPECT_EQ(source->read(std::vector<float>(64).data(), 32), 0u);  // ended
}

// The largest and the smallest 32-bit samples are full scale: ±1.0.
TEST(Flac32Test, FullScaleIsOne) {
  SourcePtr source = open_file("full_s32.flac");
  ASSERT_TRUE(source);
  const std::vector<float> samples = decode_all(*source);
  ASSERT_EQ(samples.size(), 48000u * 2);
  EXPECT_EQ(samples.front(), 1.0f);
  EXPECT_EQ(samples[240 * 2], -1.0f);
  EXPECT_EQ(*std::max_element(samples.begin(), samples.end()), 1.0f);
  EXPECT_EQ(*std::min_element(samples.begin(), samples.end()), -1.0f);
  EXPECT_EQ(mismatches(samples, raw_s32("full_s32.raw")), 0u);
}

// Six channels at 32 bits (libFLAC) give what the same tone at 24 bits gives through FFmpeg: the
// same channels in the same order, each sample within the 24-bit step.
TEST(Flac32Test, SixChannelsMatchTheSameToneAtTwentyFourBits) {
  SourcePtr wide = open_file("tone6_s32.flac");
  SourcePtr narrow = open_file("tone6_s24.flac");
  ASSERT_TRUE(wide && narrow);
  ASSERT_EQ(wide->channels(), 6u);
  EXPECT_EQ(narrow->channels(), 6u);
  EXPECT_EQ(wide->sample_rate(), narrow->sample_rate());
  const std::vector<float> a = decode_all(*wide), b = decode_all(*narrow);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(mismatches(a, raw_s32("tone6_s32.raw")), 0u);
  double worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]));
  EXPECT_LE(worst, 1.0 / (1 << 23));
  for (std::size_t c = 0; c < 6; ++c) {  // channel c at a level of (c + 1) / 10
    float peak = 0;
    for (std::size_t i = c; i < a.size(); i += 6) peak = std::max(peak, std::fabs(a[i]));
    EXPECT_NEAR(peak, 0.1 * static_cast<double>(c + 1), 0.001) << "channel " << c;
  }
}

// A seek lands on the target frame exactly, also after the end was reached; at or past the end
// the track ends.
TEST(Flac32Test, SeeksLandOnTheTargetFrame) {
  SourcePtr source = open_file("tone_s32.flac");
  ASSERT_TRUE(source);
  const std::vector<float> made_from = raw_s32("tone_s32.raw");
  for (double at : {1.25, 0.0, 0.5, 1.9990}) {
    SCOPED_TRACE(at);
    const std::size_t target = static_cast<std::size_t>(std::llround(at * 48000));
    ASSERT_EQ(source->seek(at), "");
    std::vector<float> block(2048 * 2);
    const std::size_t got = source->read(block.data(), 2048);
    EXPECT_EQ(got, std::min<std::size_t>(2048, 96000 - target));
    block.resize(got * 2);
    EXPECT_EQ(mismatches(block, made_from, target * 2), 0u);
  }
  EXPECT_TRUE(decode_all(*source).empty());  // the last block reached the end
  ASSERT_EQ(source->seek(0.75), "");
  const std::vector<float> rest = decode_all(*source);
  EXPECT_EQ(rest.size(), (96000u - 36000u) * 2);
  EXPECT_EQ(mismatches(rest, made_from, 36000 * 2), 0u);
  for (double past : {2.0, 1e9}) {
    ASSERT_EQ(source->seek(past), "");
    EXPECT_TRUE(decode_all(*source).empty());
  }
  ASSERT_EQ(source->seek(-3), "");  // before the start: the start
  std::vector<float> first(16);
  ASSERT_EQ(source->read(first.data(), 8), 8u);
  first.resize(16);
  EXPECT_EQ(mismatches(first, made_from), 0u);
}

// A 32-bit file cut inside its first frame, or whose frames are all damaged, fails its open with
// a "decode: " text, read from a file or streamed.
TEST(Flac32Test, ACutOrDamagedFileFailsWithADecodeText) {
  test::TestHttpServer server;
  test::TempDir dir;
  unsigned slot = 0;
  for (const char* file : {"tone_s32_cut.flac", "tone_s32_garbage.flac"}) {
    SCOPED_TRACE(file);
    auto opened = open_decoder_file((test::fixture_dir() / file).string());
    ASSERT_TRUE(std::holds_alternative<std::string>(opened));
    EXPECT_EQ(std::get<std::string>(opened).rfind("decode: ", 0), 0u) << std::get<std::string>(opened);
    server.set("/bad", Route::of(test::read_file(test::fixture_dir() / file)));
    auto streamed = open_streamed_track(server.url("/bad"), slot++, {dir.path, {}});
    ASSERT_TRUE(std::holds_alternative<std::string>(streamed));
    EXPECT_EQ(std::get<std::string>(streamed).rfind("decode: ", 0), 0u) << std::get<std::string>(streamed);
  }
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

// A 32-bit FLAC read from a download that pauses, without a stated length, decodes exactly.
TEST(Flac32StreamTest, ASlowDownloadDecodesExactly) {
  const std::string body = test::read_file(test::fixture_dir() / "tone_s32.flac");
  test::TestHttpServer server;
  server.set("/slow", Route::of(body).without_length().pause(body.size() / 2, 300ms));
  test::TempDir dir;
  auto opened = open_streamed_track(server.url("/slow"), 0, {dir.path, {}});
  ASSERT_TRUE(std::holds_alternative<TrackSource>(opened)) << std::get<std::string>(opened);
  auto& source = *std::get<TrackSource>(opened);
  EXPECT_EQ(source.sample_rate(), 48000u);
  EXPECT_EQ(mismatches(decode_all(source), raw_s32("tone_s32.raw")), 0u);
  EXPECT_EQ(decode_all(source).size(), 0u);
}

// Over a download that stalls half-way, a seek past what is there waits, gives up once its bound
// moves (a newer seek), and a later seek lands once the bytes come.
TEST(Flac32StreamTest, ASeekWaitingForBytesGivesUpForANewerOne) {
  const std::string body = test::read_file(test::fixture_dir() / "tone_s32.flac");
  ASSERT_GT(body.size(), 150000u);
  const std::vector<float> made_from = raw_s32("tone_s32.raw");
  test::TestHttpServer server;
  server.set("/stall", Route::of(body).stall(100000));
  test::TempDir dir;
  auto opened = open_streamed_track(server.url("/stall"), 1, {dir.path, {}});
  ASSERT_TRUE(std::holds_alternative<TrackSource>(opened)) << std::get<std::string>(opened);
  auto& source = *std::get<TrackSource>(opened);

  std::atomic<std::uint64_t> request{0};
  source.limit_waits(&request, 0);
  auto seeking = std::async(std::launch::async, [&] { return source.seek(1.9); });
  EXPECT_EQ(seeking.wait_for(300ms), std::future_status::timeout);  // waits for the bytes
  request = 1;
  source.wake_waits();
  ASSERT_EQ(seeking.wait_for(10s), std::future_status::ready);
  EXPECT_NE(seeking.get(), "");
  source.limit_waits(nullptr, 0);

  server.release();
  ASSERT_EQ(source.seek(1.5), "");
  std::vector<float> block(2048 * 2);
  ASSERT_EQ(source.read(block.data(), 2048), 2048u);
  EXPECT_EQ(mismatches(block, made_from, 72000 * 2), 0u);
}

// Over a download that stalls half-way, a read waiting for bytes ends the source when it is
// interrupted.
TEST(Flac32StreamTest, AnInterruptEndsAReadWaitingForBytes) {
  const std::string body = test::read_file(test::fixture_dir() / "tone_s32.flac");
  test::TestHttpServer server;
  server.set("/stall", Route::of(body).stall(100000));
  test::TempDir dir;
  auto opened = open_streamed_track(server.url("/stall"), 2, {dir.path, {}});
  ASSERT_TRUE(std::holds_alternative<TrackSource>(opened)) << std::get<std::string>(opened);
  auto& stalled = *std::get<TrackSource>(opened);
  auto reading = std::async(std::launch::async, [&] { return decode_all(stalled).size(); });
  EXPECT_EQ(reading.wait_for(300ms), std::future_status::timeout);
  stalled.interrupt();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  const std::size_t read = reading.get();
  EXPECT_GT(read, 0u);
  EXPECT_LT(read, 96000u * 2);
  EXPECT_EQ(decode_all(stalled).size(), 0u);  // ended for good
  server.release();
}

// A download that fails for good half-way ends the 32-bit track where the bytes end: every frame
// that arrived plays, exactly as from a file of those bytes, however much was read before the cut.
// One that is resumed plays whole.
TEST(Flac32StreamTest, ADownloadFailingDuringPlaybackEndsTheTrack) {
  const std::string body = test::read_file(test::fixture_dir() / "tone_s32.flac");
  ASSERT_GT(body.size(), 150000u);
  const CutOutcome refused = decode_cut_stream(body, 100000, false, 3);
  const std::vector<float> prefix = decode_prefix(body, 100000);
  EXPECT_GT(prefix.size(), 10000u);
  EXPECT_EQ(refused.samples, prefix);
  EXPECT_TRUE(refused.input_failed);
  const CutOutcome resumed = decode_cut_stream(body, 100000, true, 0);
  EXPECT_EQ(mismatches(resumed.samples, raw_s32("tone_s32.raw")), 0u);
  EXPECT_EQ(resumed.samples.size(), 96000u * 2);
  EXPECT_FALSE(resumed.input_failed);
}

// Containers whose demuxers would read the end of a file for tags or the length (Ogg's last page,
// ID3v1 and APE tags) open from the first part of a download: the server holds everything after
// 400 KiB back until the open has returned, and the first second decodes from what is there.
TEST(StreamedOpenTest, OpensFromTheFirstPartOfTheDownload) {
  test::TestHttpServer server;
  test::TempDir dir;
  unsigned slot = 0;
  for (const char* file :
       {"noise.ogg", "noise.opus", "noise.mp3", "noise_noid3.mp3", "noise.aac", "noise.m4a", "noise.flac"}) {
    SCOPED_TRACE(file);
    const std::string body = test::read_file(test::fixture_dir() / file);
    ASSERT_GT(body.size(), 800000u);
    const std::string path = std::string("/") + file;
    server.set(path, Route::of(body).stall(400 * 1024));
    auto opening = std::async(std::launch::async, [&] {
      return open_streamed_track(server.url(path), slot++ % 4, {dir.path, {}});
    });
    // Generous: a busy machine opens in well under a second; a player that waits for the end
    // never opens, since the end never comes.
    if (opening.wait_for(60s) != std::future_status::ready) {
      server.release();
      ADD_FAILURE() << "the open waited for the rest of the download";
      opening.wait();
      continue;
    }
    auto opened = opening.get();
    ASSERT_TRUE(std::holds_alternative<TrackSource>(opened)) << std::get<std::string>(opened);
    auto& source = *std::get<TrackSource>(opened);
    std::vector<float> second(static_cast<std::size_t>(source.sample_rate()) * source.channels());
    EXPECT_EQ(source.read(second.data(), source.sample_rate()), source.sample_rate());
    EXPECT_GT(*std::max_element(second.begin(), second.end()), 0.05f);
    // Where the header states the length, it is known from the first part too.
    if (std::string(file).find("mp3") != std::string::npos || std::string(file).find("m4a") != std::string::npos ||
        std::string(file).find("flac") != std::string::npos) {
      ASSERT_TRUE(source.total_duration());
      EXPECT_NEAR(*source.total_duration(), 120.0, 0.1);
      EXPECT_TRUE(source.duration_exact());
    }
    source.interrupt();  // the stalled download is left to end with the server
  }
  server.release();
}

// A VBR MP3 without a header has a length FFmpeg estimates from its first frames (here about 72 s
// of 120 s): seeks past the estimate reach the rest of the track, and one past the real end ends it.
TEST(DecoderTest, SeeksPastAnEstimatedLengthReachTheRealEnd) {
  SourcePtr source = open_file("vbr_noheader.mp3");
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->total_duration());
  EXPECT_LT(*source->total_duration(), 100.0);
  EXPECT_FALSE(source->duration_exact());
  EXPECT_EQ(source->seek(115.0), "");
  const std::vector<float> rest = decode_all(*source);
  EXPECT_NEAR(static_cast<double>(rest.size() / 2) / 44100, 5.0, 0.1);
  EXPECT_EQ(source->seek(500.0), "");
  EXPECT_TRUE(decode_all(*source).empty());
  // A stated length still holds a seek: beyond the end of a FLAC lands at its end.
  SourcePtr flac = open_file("tone.flac");
  ASSERT_TRUE(flac);
  EXPECT_TRUE(flac->duration_exact());
  EXPECT_EQ(flac->seek(500.0), "");
  EXPECT_TRUE(decode_all(*flac).empty());
}

}  // namespace
}  // namespace kelvo
