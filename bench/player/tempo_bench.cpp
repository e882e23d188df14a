// Cost of the playback-rate stage per second of audio: a 10 s stereo tone at 48 kHz, kept in
// memory so the source costs only a copy, read to its end through a `TempoSource` at each rate
// the book page offers (rate 1 is the pass-through). The time per iteration divided by 10 is the
// stage's cost for one second of the track.
// Usage: tempo_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "player/tempo_source.hpp"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint16_t kChannels = 2;
constexpr double kSeconds = 10;

const std::vector<float>& tone() {
  static const std::vector<float> samples = [] {
    std::vector<float> s(static_cast<std::size_t>(kSeconds * kRate) * kChannels);
    for (std::size_t f = 0; f < s.size() / kChannels; ++f)
      s[f * 2] = s[f * 2 + 1] = static_cast<float>(0.5 * std::sin(2 * 3.14159265358979 * 440 * f / kRate));
    return s;
  }();
  return samples;
}

class MemorySource : public kelvo::SampleSource {
 public:
  std::uint16_t channels() const override { return kChannels; }
  std::uint32_t sample_rate() const override { return kRate; }
  std::optional<double> total_duration() const override { return kSeconds; }
  std::size_t read(float* out, std::size_t frames) override {
    const std::vector<float>& t = tone();
    const std::size_t n = std::min(frames, t.size() / kChannels - next_);
    std::memcpy(out, t.data() + next_ * kChannels, n * kChannels * sizeof(float));
    next_ += n;
    return n;
  }
  std::string seek(double) override { return {}; }

 private:
  std::size_t next_ = 0;
};

void BM_TempoStage(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0)) / 100;
  std::vector<float> block(1024 * kChannels);
  tone();
  for (auto _ : state) {
    auto playback_rate = kelvo::make_playback_rate();
    playback_rate->set(rate);
    kelvo::TempoSource stage(std::make_unique<MemorySource>(), playback_rate);
    while (stage.read(block.data(), 1024) > 0) benchmark::DoNotOptimize(block.data());
  }
  // Seconds of the track the stage gets through per second of time: 1000 / this = ms per audio second.
  state.counters["audio_s_per_s"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_TempoStage)
    ->Arg(100)
    ->Arg(80)
    ->Arg(125)
    ->Arg(150)
    ->Arg(200)
    ->Arg(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
