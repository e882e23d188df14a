// What one "/player/spectrum" or "/player/waveform" request computes: snapshot, mono signal,
// 24 Goertzel passes (or the point pick) and the JSON text.
#include <benchmark/benchmark.h>

#include <cmath>

#include "player/spectrum_buffer.hpp"
#include "server/analysis.hpp"
#include "server/json_text.hpp"

namespace {

// Puts a fixed mix of two sines into the shared ring, under its mutex, with the given channel
// count and a 44100 Hz rate; each benchmark calls it once before timing, so every iteration reads
// the same samples.
void fill_ring(std::uint16_t channels) {
  auto& ring = kelvo::spectrum_buffer();
  std::lock_guard lock(ring.mutex);
  ring.buffer.channels = channels;
  ring.buffer.sample_rate = 44100;
  for (std::size_t i = 0; i < ring.buffer.samples.size(); ++i)
    ring.buffer.samples[i] =
        0.3f * std::sin(0.05f * static_cast<float>(i)) + 0.1f * std::sin(0.9f * static_cast<float>(i));
}

void BM_Spectrum(benchmark::State& state) {
  fill_ring(static_cast<std::uint16_t>(state.range(0)));
  for (auto _ : state) {
    // The snapshot is taken inside the loop, so its cost is part of each iteration's time, as in a
    // request.
    const auto ring = kelvo::spectrum_snapshot();
    const auto levels = kelvo::spectrum_levels(kelvo::mono_signal(ring), ring.sample_rate);
    benchmark::DoNotOptimize(kelvo::float_array_json(levels));
  }
}
// The argument is the ring's channel count, timing a mono ring against a stereo one.
BENCHMARK(BM_Spectrum)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_Waveform(benchmark::State& state) {
  fill_ring(2);
  for (auto _ : state) {
    const auto ring = kelvo::spectrum_snapshot();
    benchmark::DoNotOptimize(kelvo::float_array_json(kelvo::waveform_points(kelvo::mono_signal(ring))));
  }
}
BENCHMARK(BM_Waveform)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
