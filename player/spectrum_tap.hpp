// The sample tap: a source around a track that records every sample it passes on in the
// process-wide `SpectrumBuffer`, before volume and gain.
//
// Threads: made on the player thread (waits for the ring's lock to record the rate and channel
// count); read on the audio thread, where it only try-locks the ring and skips the recording of
// a block when a reader holds it.
#pragma once

#include "player/sample_source.hpp"
#include "player/spectrum_buffer.hpp"

namespace kelvo {

class SpectrumTap final : public SampleSource {
 public:
  SpectrumTap(SourcePtr inner, SharedSpectrumBuffer& ring);

  std::uint16_t channels() const override { return inner_->channels(); }
  std::uint32_t sample_rate() const override { return inner_->sample_rate(); }
  std::optional<double> total_duration() const override { return inner_->total_duration(); }
  std::size_t read(float* out, std::size_t frames) override;
  std::string seek(double seconds) override { return inner_->seek(seconds); }
  void interrupt() override { inner_->interrupt(); }
  void limit_waits(const std::atomic<std::uint64_t>* watch, std::uint64_t expected) override {
    inner_->limit_waits(watch, expected);
  }
  void wake_waits() override { inner_->wake_waits(); }
  bool duration_exact() const override { return inner_->duration_exact(); }
  bool input_failed() const override { return inner_->input_failed(); }
  std::optional<double> timeline_position() const override { return inner_->timeline_position(); }

 private:
  SourcePtr inner_;
  SharedSpectrumBuffer& ring_;
};

// Wraps `source` in a tap on the process ring, recording its rate and channel count now.
SourcePtr spectrum_tap_new(SourcePtr source);

}  // namespace kelvo
