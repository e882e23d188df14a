// Spectrum and waveform from known signals.
#include "server/analysis.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "server/json_text.hpp"

namespace kelvo {
namespace {

float band_centre(int j) {
  return std::pow(266.66666f, static_cast<float>(j) / 23.0f) * 60.0f;
}

// A sine at `hz` on every channel of the ring.
SpectrumBuffer tone(float hz, float amplitude, std::uint32_t rate = 44100, std::uint16_t channels = 2) {
  SpectrumBuffer ring;
  ring.sample_rate = rate;
  ring.channels = channels;
  const std::size_t c = channels ? channels : 1;
  for (std::size_t i = 0; i < ring.samples.size(); ++i) {
    const double t = static_cast<double>(i / c) / rate;
    ring.samples[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * t));
  }
  return ring;
}

std::size_t loudest(const std::array<float, kSpectrumBands>& levels) {
  return static_cast<std::size_t>(std::max_element(levels.begin(), levels.end()) - levels.begin());
}

// One band at a time, step by step as the algorithm is written down; the server runs the bands
// side by side and must give the very same bits.
std::array<float, kSpectrumBands> one_band_at_a_time(const std::vector<float>& mono, std::uint32_t rate) {
  std::array<float, kSpectrumBands> levels{};
  for (std::size_t j = 0; j < kSpectrumBands; ++j) {
    const float e = static_cast<float>(j) / 23.0f;
    const float f = powf(266.66666f, e) * 60.0f;
    const float w = f * 6.2831855f / static_cast<float>(rate);
    const float coeff = cosf(w) + cosf(w);
    float s1 = 0, s2 = 0;
    for (std::size_t k = 0; k < mono.size(); ++k) {
      const float s = (coeff * s1 + mono[k]) - s2;
      s2 = s1;
      s1 = s;
    }
    const float power = (s2 * s2 + s1 * s1) - (coeff * s1) * s2;
    const float p = power > 0 ? power : 0;
    levels[j] = std::min(sqrtf(p / static_cast<float>(mono.size())) * 6.0f, 1.0f);
  }
  return levels;
}

TEST(Analysis, SameBitsAsOneBandAtATime) {
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 16777216.0f * 2.0f - 1.0f;
  };
  for (std::uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u}) {
    for (std::uint16_t channels : {1, 2, 6}) {
      for (float scale : {0.001f, 0.05f, 1.0f}) {
        SpectrumBuffer ring;
        ring.sample_rate = rate;
        ring.channels = channels;
        for (auto& sample : ring.samples) sample = next() * scale;
        const auto mono = mono_signal(ring);
        const auto got = spectrum_levels(mono, rate);
        const auto want = one_band_at_a_time(mono, rate);
        for (std::size_t j = 0; j < kSpectrumBands; ++j)
          ASSERT_EQ(std::bit_cast<std::uint32_t>(got[j]), std::bit_cast<std::uint32_t>(want[j]))
              << rate << " " << channels << " " << scale << " band " << j;
      }
    }
  }
}

TEST(Analysis, BandCentres) {
  EXPECT_FLOAT_EQ(band_centre(0), 60.0f);
  EXPECT_NEAR(band_centre(1), 76.5f, 0.05f);
  EXPECT_NEAR(band_centre(22), 12550.0f, 1.0f);
  EXPECT_NEAR(band_centre(23), 16000.0f, 0.1f);
}

TEST(Analysis, BeforeAnyTrack) {
  const SpectrumBuffer ring;  // zeros, 44,100 Hz, 2 channels
  const auto mono = mono_signal(ring);
  EXPECT_EQ(mono.size(), 1024u);
  const auto levels = spectrum_levels(mono, ring.sample_rate);
  for (float level : levels) EXPECT_EQ(level, 0.0f);
  const auto points = waveform_points(mono);
  EXPECT_EQ(points.size(), 512u);
  EXPECT_EQ(float_array_json(levels).size(), 24 * 4 + 1u);  // "0.0," × 24 with brackets
  for (float p : points) EXPECT_EQ(p, 0.0f);
}

TEST(Analysis, ToneAtABandCentreLightsThatBand) {
  for (int j : {3, 8, 12, 17, 20}) {
    const SpectrumBuffer ring = tone(band_centre(j), 0.004f);
    const auto levels = spectrum_levels(mono_signal(ring), ring.sample_rate);
    EXPECT_EQ(loudest(levels), static_cast<std::size_t>(j)) << j;
    EXPECT_GT(levels[j], 0.1f) << j;
    EXPECT_LT(levels[j], 1.0f) << j;  // quiet enough not to clamp
    for (float level : levels) {
      EXPECT_GE(level, 0.0f);
      EXPECT_LE(level, 1.0f);
    }
  }
  // Loud: clamped at exactly 1.
  const SpectrumBuffer loud = tone(band_centre(10), 0.9f);
  EXPECT_EQ(spectrum_levels(mono_signal(loud), loud.sample_rate)[10], 1.0f);
}

TEST(Analysis, OppositeChannelsCancel) {
  SpectrumBuffer ring = tone(band_centre(9), 0.8f);
  for (std::size_t i = 1; i < ring.samples.size(); i += 2) ring.samples[i] = -ring.samples[i - 1];
  const auto mono = mono_signal(ring);
  for (float m : mono) EXPECT_EQ(m, 0.0f);
  const auto levels = spectrum_levels(mono, ring.sample_rate);
  for (float level : levels) EXPECT_EQ(level, 0.0f);
}

TEST(Analysis, NotANumberSample) {
  SpectrumBuffer ring = tone(band_centre(5), 0.5f);
  ring.samples[9] = std::numeric_limits<float>::quiet_NaN();  // frame 4 of a stereo ring
  const auto mono = mono_signal(ring);
  const auto levels = spectrum_levels(mono, ring.sample_rate);
  for (float level : levels) {
    EXPECT_TRUE(std::isfinite(level));
    EXPECT_GE(level, 0.0f);
    EXPECT_LE(level, 1.0f);
  }
  const auto points = waveform_points(mono);  // step 2: frame 4 is point 2
  EXPECT_TRUE(std::isnan(points[2]));
  const std::string text = float_array_json(points);
  EXPECT_TRUE(text.starts_with("[0.0,")) << text.substr(0, 40);
  EXPECT_EQ(std::count(text.begin(), text.end(), 'n'), 1);  // one "null"
  EXPECT_NE(text.find(",null,"), std::string::npos);
}

TEST(Analysis, PointCountsByChannels) {
  struct Case {
    std::uint16_t channels;
    std::size_t mono;
    std::size_t points;
    std::size_t step;
  };
  for (const Case& c : std::vector<Case>{{0, 2048, 512, 4},
                                         {1, 2048, 512, 4},
                                         {2, 1024, 512, 2},
                                         {3, 683, 512, 1},
                                         {6, 342, 342, 1},
                                         {8, 256, 256, 1}}) {
    SpectrumBuffer ring;
    ring.channels = c.channels;
    for (std::size_t i = 0; i < ring.samples.size(); ++i) ring.samples[i] = static_cast<float>(i);
    const auto mono = mono_signal(ring);
    ASSERT_EQ(mono.size(), c.mono) << c.channels;
    const auto points = waveform_points(mono);
    ASSERT_EQ(points.size(), c.points) << c.channels;
    for (std::size_t i = 0; i < points.size(); ++i) ASSERT_EQ(points[i], mono[i * c.step]) << c.channels;
  }
  // Three channels: the last group holds 2 samples and is averaged over 2.
  SpectrumBuffer ring;
  ring.channels = 3;
  ring.samples[2046] = 1.0f;
  ring.samples[2047] = 2.0f;
  EXPECT_EQ(mono_signal(ring).back(), 1.5f);
}

TEST(Analysis, SlotOrderWhateverTheWritePosition) {
  SpectrumBuffer ring;
  ring.channels = 1;
  ring.write_index = 1000;
  for (std::size_t i = 0; i < ring.samples.size(); ++i)
    ring.samples[i] = static_cast<float>((i + ring.samples.size() - 1000) % ring.samples.size());
  const auto points = waveform_points(mono_signal(ring));
  EXPECT_EQ(points[0], 1048.0f);  // slot 0, not the oldest sample
  EXPECT_EQ(points[249], 2044.0f);
  EXPECT_EQ(points[250], 0.0f);  // the jump from newest to oldest at slot 1000
}

TEST(Analysis, OddRatesStayInRange) {
  // A mono track at 22,050 Hz: bands above 11,025 Hz are computed like the others.
  const SpectrumBuffer ring = tone(band_centre(15), 0.3f, 22050, 1);
  const auto levels = spectrum_levels(mono_signal(ring), ring.sample_rate);
  EXPECT_EQ(loudest(levels), 15u);
  for (float level : levels) EXPECT_TRUE(level >= 0.0f && level <= 1.0f);
  // A rate of 0 leaves nothing to measure; still levels, never NaN.
  for (float level : spectrum_levels(mono_signal(ring), 0)) EXPECT_EQ(level, 0.0f);
}

}  // namespace
}  // namespace kelvo
