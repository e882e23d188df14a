// A pull source of decoded audio: interleaved 32-bit float frames at a fixed rate and channel
// count.
//
// Threads: built on the player thread (a decoder on the thread of its open), then read and sought only by the output's
// audio thread (or by whoever holds it while no audio thread does). `interrupt` may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kelvo {

class SampleSource {
 public:
  virtual ~SampleSource() = default;

  virtual std::uint16_t channels() const = 0;
  virtual std::uint32_t sample_rate() const = 0;
  // Seconds, when the container tells it.
  virtual std::optional<double> total_duration() const = 0;

  // Fills `out` with up to `frames` frames (frames × channels floats). Returns fewer only at the
  // end; 0 once the source has ended. May block while bytes are downloaded.
  virtual std::size_t read(float* out, std::size_t frames) = 0;

  // Moves to `seconds` from the start (0 or more). An empty text on success, else the failure.
  virtual std::string seek(double seconds) = 0;

  // Makes every wait of the source give up from now on; the source then ends. Any thread.
  virtual void interrupt() {}

  // Bounds the waits of the operations that follow: they give up (a seek fails, a read ends the
  // source) once `*watch` differs from `expected`. `nullptr` lifts the bound. The playing thread.
  virtual void limit_waits(const std::atomic<std::uint64_t>* /*watch*/, std::uint64_t /*expected*/) {}

  // Wakes a wait in progress so that it looks at its bound again at once. Any thread.
  virtual void wake_waits() {}

  // True when `total_duration` is the track's real length, not an estimate (from an average bit
  // rate, say); only then are seeks held within it.
  virtual bool duration_exact() const { return true; }

  // True once the source has ended early because its input failed for good (a download that could
  // not be resumed): what follows it in a queue is not played, so the cut is reported, not hidden.
  virtual bool input_failed() const { return false; }

  // Seconds of the track's own timeline reached by the frames read so far, for a source whose
  // frames do not map one to one onto that timeline (a playback-rate stage); none otherwise, and
  // the reader counts frames.
  virtual std::optional<double> timeline_position() const { return std::nullopt; }
};

using SourcePtr = std::unique_ptr<SampleSource>;

}  // namespace kelvo
