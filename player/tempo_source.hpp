// The listener's playback rate with the pitch kept: a source stage between a decoded track and
// its sample tap that time-stretches the frames with libavfilter's WSOLA filter ("atempo").
//
// Rate 1 is a plain pass-through: no filter exists, frames are handed on bit for bit and nothing
// is held back. Any other rate runs the frames through a filter graph. A change between two rates
// other than 1 is passed to the running filter as a command, so it takes effect within one filter
// window (2,048 frames at 44.1 or 48 kHz, about 43 ms) without a seam; a change to 1 first drains
// what the filter holds and then passes frames through. When the track below ends, the filter's
// tail is flushed before this source ends, so a track's last frames play before the next one.
//
// Times stay on the track's own timeline: `timeline_position` is the track time that the frames
// handed out so far have reached (at rate 2, one second of output covers two), and seeks and the
// total duration are the track's.
//
// Threads: made on the player thread, which also builds the first graph when the track starts
// at a rate other than 1; read and sought by the one thread that plays it (the output's audio
// thread), like the decoder it wraps. That thread runs the filter and builds a new graph when a
// rate other than 1 starts mid-track or a seek drops the old one. `PlaybackRate` is written by
// the player thread and read here at every read; `interrupt` from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "player/sample_source.hpp"

namespace kelvo {

class PlaybackRate {
 public:
  static constexpr double kMin = 0.5;
  static constexpr double kMax = 4.0;  // one filter instance takes up to 100

  // Limited to [kMin, kMax]; a value that is not finite is ignored.
  void set(double rate);
  double get() const { return rate_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> rate_{1.0};
};

using PlaybackRateHandle = std::shared_ptr<PlaybackRate>;

inline PlaybackRateHandle make_playback_rate() {
  return std::make_shared<PlaybackRate>();
}

class TempoSource final : public SampleSource {
 public:
  TempoSource(SourcePtr inner, PlaybackRateHandle rate);
  ~TempoSource() override;
  TempoSource(const TempoSource&) = delete;
  TempoSource& operator=(const TempoSource&) = delete;

  std::uint16_t channels() const override { return channels_; }
  std::uint32_t sample_rate() const override { return sample_rate_; }
  std::optional<double> total_duration() const override { return inner_->total_duration(); }
  std::size_t read(float* out, std::size_t frames) override;
  std::string seek(double seconds) override;
  void interrupt() override { inner_->interrupt(); }
  void limit_waits(const std::atomic<std::uint64_t>* watch, std::uint64_t expected) override {
    inner_->limit_waits(watch, expected);
  }
  void wake_waits() override { inner_->wake_waits(); }
  bool duration_exact() const override { return inner_->duration_exact(); }
  bool input_failed() const override { return inner_->input_failed(); }
  std::optional<double> timeline_position() const override;

 private:
  struct Graph;

  bool start_graph(double tempo);
  void stop_graph();
  // Gives the filter the next block of the track, or its end. False when the filter failed.
  bool feed();
  // Tells the filter its input has ended, so that it hands out everything it holds.
  bool end_input();
  // Hands out up to `frames` of the filter's output; returns how many.
  std::size_t take_pending(float* out, std::size_t frames);
  // Reads the track as it is (rate 1, no graph); 0 at its end.
  std::size_t read_plain(float* out, std::size_t frames);
  // Moves the running graph to `rate`, or ends its input when it cannot (or for rate 1).
  void change_tempo(double rate);
  // Takes the filter's next output frame, feeds it, or notes its end or failure.
  void pull_filtered();

  SourcePtr inner_;
  PlaybackRateHandle rate_;
  std::uint16_t channels_;
  std::uint32_t sample_rate_;
  std::unique_ptr<Graph> graph_;  // none while the rate is 1
  double graph_tempo_ = 1;        // the rate the graph runs at
  bool draining_ = false;         // the graph has been given the end of its input
  bool inner_ended_ = false;
  bool filter_failed_ = false;   // the track plays on unstretched
  std::vector<float> block_;     // one block of track frames on its way into the filter
  std::vector<float> pending_;   // filter output not yet handed out
  std::size_t pending_pos_ = 0;  // in floats
  double pending_tempo_ = 1;     // track frames per output frame of `pending_`
  double fed_ = 0;               // track frame reached by what was read from `inner_`
  double reached_ = 0;           // track frame reached by what this source handed out
  double held_most_ = 0;         // track frames the filter can hold back, at most
};

// Wraps `source` in a rate stage that follows `rate`.
SourcePtr tempo_source_new(SourcePtr source, PlaybackRateHandle rate);

}  // namespace kelvo
