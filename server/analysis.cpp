#include "server/analysis.hpp"

#include <algorithm>
#include <cmath>

namespace kelvo {

std::vector<float> mono_signal(const SpectrumBuffer& ring) {
  const std::size_t c = ring.channels >= 2 ? ring.channels : 1;
  const std::size_t total = ring.samples.size();
  const std::size_t n = (total + c - 1) / c;
  std::vector<float> mono(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t begin = k * c;
    const std::size_t end = std::min(begin + c, total);
    float sum = -0.0f;
    for (std::size_t i = begin; i < end; ++i) sum += ring.samples[i];
    mono[k] = sum / static_cast<float>(end - begin);
  }
  return mono;
}

std::array<float, kSpectrumBands> spectrum_levels(const std::vector<float>& mono, std::uint32_t sample_rate) {
  constexpr float kBase = 266.66666f;  // 16 kHz / 60 Hz, as the nearest 32-bit value
  constexpr float kTwoPi = 6.2831855f;
  const float rate = static_cast<float>(sample_rate);
  const float count = static_cast<float>(mono.size());
  std::array<float, kSpectrumBands> coeff;
  for (std::size_t j = 0; j < kSpectrumBands; ++j) {
    const float e = static_cast<float>(j) / 23.0f;
    const float f = std::pow(kBase, e) * 60.0f;
    const float w = f * kTwoPi / rate;
    const float cosine = std::cos(w);
    coeff[j] = cosine + cosine;
  }
  // The 24 recurrences run side by side over one pass of the signal. Each band still does its
  // own operations in its own order, so the result is the same as 24 separate passes; running
  // them together only lets the processor overlap them.
  std::array<float, kSpectrumBands> s1{};
  std::array<float, kSpectrumBands> s2{};
  for (const float x : mono) {
    for (std::size_t j = 0; j < kSpectrumBands; ++j) {
      const float s = (coeff[j] * s1[j] + x) - s2[j];
      s2[j] = s1[j];
      s1[j] = s;
    }
  }
  std::array<float, kSpectrumBands> levels{};
  for (std::size_t j = 0; j < kSpectrumBands; ++j) {
    const float power = (s2[j] * s2[j] + s1[j] * s1[j]) - (coeff[j] * s1[j]) * s2[j];
    const float p = power > 0.0f ? power : 0.0f;  // NaN compares false and gives 0
    const float level = std::sqrt(p / count) * 6.0f;
    levels[j] = std::min(level, 1.0f);
  }
  return levels;
}

std::vector<float> waveform_points(const std::vector<float>& mono) {
  const std::size_t n = mono.size();
  if (n == 0) return {};
  const std::size_t step = std::max<std::size_t>(n / kWaveformPoints, 1);
  const std::size_t count = std::min((n - 1) / step + 1, kWaveformPoints);
  std::vector<float> points(count);
  for (std::size_t i = 0; i < count; ++i) points[i] = mono[i * step];
  return points;
}

}  // namespace kelvo
