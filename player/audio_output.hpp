// The audio output on an ALSA device, and the names of the devices it can open.
//
// An `AudioOutput` opens one PCM device in its own preferred configuration (rate, channel count,
// sample format) and runs the audio thread (player/audio_thread.hpp), which mixes every attached
// `PlaybackQueue` (player/playback_queue.hpp) and writes to the device. With nothing to play the
// device rests (paused on an empty buffer where it can pause, else stopped) and stays open; it
// starts again with the next sound.
//
// A device that goes away (its sound server restarts, it is unplugged) is lost: a write that
// recovery cannot mend ends the audio thread, the positions of the attached queues stand still
// where they were last heard, and `on_lost` is called. The owner then closes the output and opens
// another one.
//
// Only devices that play are listed and chosen: never one that discards its samples (ALSA's
// `null`, a `file` plugin over it), nor JACK's, whose client library would start a server. When
// the default cannot be opened, no other device stands in for it.
//
// Threads: an `AudioOutput` is used by one owner thread (the player thread); it starts the audio
// thread when it opens and joins it when it closes. `on_lost` runs on the audio thread and must
// not lock or block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace kelvo {

namespace detail {
struct OutputCore;
struct QueueCore;
}  // namespace detail

struct OutputOptions {
  // Lists (and so chooses by name) ALSA file sinks too: tests capture what would be heard there.
  bool offer_file_sinks = false;
  // Called once, on the audio thread, when the device is lost.
  std::function<void()> on_lost;
};

class AudioOutput {
 public:
  AudioOutput(AudioOutput&&) noexcept;
  AudioOutput& operator=(AudioOutput&&) noexcept;
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;
  // Closes the device: whatever it plays stops; queues still attached fall silent.
  ~AudioOutput();

  std::uint32_t sample_rate() const;
  std::uint16_t channels() const;
  const std::string& device_name() const;  // the ALSA name actually opened
  // Frames handed to the device so far, silence included.
  std::uint64_t frames_written() const;
  // The device went away; nothing plays on this output any more.
  bool lost() const;
  // Why, once `lost`.
  std::string lost_reason() const;

 private:
  friend std::variant<AudioOutput, std::string> open_alsa_output(const std::string& device,
                                                                 std::function<void()> on_lost);
  friend class PlaybackQueue;
  explicit AudioOutput(std::shared_ptr<detail::OutputCore> core);
  void close();

  std::shared_ptr<detail::OutputCore> core_;
  std::thread thread_;
};

// The names of the ALSA PCM output devices that play and open with a supported configuration, in
// the order ALSA's hints list them.
std::vector<std::string> output_device_names(const OutputOptions& options = {});

// The device called `name` when one of `output_device_names` has it byte for byte (its failure is
// returned as is); otherwise "default", and its failure when it does not open.
std::variant<AudioOutput, std::string> open_output_stream(const std::string& name, const OutputOptions& options = {});

// Opens exactly `device`, listed or not.
std::variant<AudioOutput, std::string> open_alsa_output(const std::string& device, std::function<void()> on_lost = {});

// What the ALSA configuration makes of the device `name`, without opening it.
enum class DeviceKind { Plays, Discards, FileSink, Jack };
DeviceKind device_kind(const std::string& name);

}  // namespace kelvo
