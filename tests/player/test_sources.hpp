// Synthetic sample sources for the output tests.
#pragma once

#include <atomic>
#include <cmath>
#include <memory>

#include "player/sample_source.hpp"

namespace kelvo::test {

// Frame f carries value(f) on every channel: a slow ramp, distinct per source through `offset`.
class RampSource : public SampleSource {
 public:
  RampSource(std::uint32_t rate, std::uint16_t channels, std::uint64_t frames, float offset,
             std::shared_ptr<std::atomic<std::uint64_t>> pulled = nullptr)
      : rate_(rate), channels_(channels), frames_(frames), offset_(offset), pulled_(std::move(pulled)) {}

  // Values run from offset to offset + 996/4000 and wrap every 997 frames, e.g. frame 1000 with
  // offset 0.5 gives 0.5 + 3/4000 = 0.50075.
  static float value(std::uint64_t frame, float offset) { return offset + static_cast<float>(frame % 997) / 4000.0f; }

  std::uint16_t channels() const override { return channels_; }
  std::uint32_t sample_rate() const override { return rate_; }
  std::optional<double> total_duration() const override { return static_cast<double>(frames_) / rate_; }
  // Writes frames interleaved, every channel of a frame the same, and stops at frames_, so it
  // returns 0 once the end is reached.
  std::size_t read(float* out, std::size_t frames) override {
    std::size_t n = 0;
    for (; n < frames && next_ < frames_; ++n, ++next_)
      for (std::uint16_t c = 0; c < channels_; ++c) out[n * channels_ + c] = value(next_, offset_);
    if (pulled_) pulled_->fetch_add(n);
    return n;
  }
  // Rounds to the nearest frame and clamps to the end, e.g. 1.5 s at 48000 Hz goes to frame 72000;
  // the returned string is always empty.
  std::string seek(double seconds) override {
    next_ = std::min<std::uint64_t>(frames_, static_cast<std::uint64_t>(std::llround(seconds * rate_)));
    return {};
  }

 private:
  std::uint32_t rate_;
  std::uint16_t channels_;
  std::uint64_t frames_;
  float offset_;
  // Optional counter shared with the test, advanced by every frame read returns.
  std::shared_ptr<std::atomic<std::uint64_t>> pulled_;
  std::uint64_t next_ = 0;
};

}  // namespace kelvo::test
