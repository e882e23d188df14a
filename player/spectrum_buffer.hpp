// The process-wide ring of the most recent samples played, read by the spectrum and waveform
// routes. The audio thread only ever try-locks it (a busy ring costs the tap the samples it skips);
// readers lock it just long enough to copy.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace kelvo {

inline constexpr std::size_t kSpectrumRingSize = 2048;

struct SpectrumBuffer {
  std::array<float, kSpectrumRingSize> samples{};  // interleaved as the track delivers them
  std::uint64_t write_index = 0;                   // slot the next sample goes to, below 2048
  std::uint32_t sample_rate = 44100;               // of the track whose tap was made last
  std::uint16_t channels = 2;                      // of that track, at least 1
};

struct SharedSpectrumBuffer {
  std::mutex mutex;
  SpectrumBuffer buffer;  // guarded by mutex
};

// The one ring of the process; lives until the process ends.
SharedSpectrumBuffer& spectrum_buffer();

// A consistent copy of the ring.
SpectrumBuffer spectrum_snapshot();

}  // namespace kelvo
