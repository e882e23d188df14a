// Spectrum and waveform of the most recent samples, for the visualiser. Pure functions of a ring
// snapshot; all arithmetic is 32-bit float in a fixed order, so results are reproducible.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "player/spectrum_buffer.hpp"

namespace kelvo {

inline constexpr std::size_t kSpectrumBands = 24;
inline constexpr std::size_t kWaveformPoints = 512;

// The mean of each group of `channels` consecutive samples (one group per frame; a channel
// count below 2 counts as 1), in slot order. The last group may be shorter.
std::vector<float> mono_signal(const SpectrumBuffer& ring);

// 24 levels from 0 to 1, bands log-spaced from 60 Hz to 16 kHz (Goertzel, one pass per band).
std::array<float, kSpectrumBands> spectrum_levels(const std::vector<float>& mono, std::uint32_t sample_rate);

// Every step-th value of the mono signal, at most 512 of them, unscaled.
std::vector<float> waveform_points(const std::vector<float>& mono);

}  // namespace kelvo
