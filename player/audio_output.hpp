// The audio output on an ALSA device, and the names of the devices it can open.
//
// An `AudioOutput` opens one PCM device in its own preferred configuration (rate, channel count,
// sample format) and runs the audio thread (player/audio_thread.hpp), which mixes every attached
// `PlaybackQueue` (player/playback_queue.hpp) and writes to the device. With nothing to play the
// device rests (paused on an empty buffer where it can pause, else stopped) and stays open; it
// starts again with the next sound.
//
// Threads: an `AudioOutput` is used by one owner thread (the player thread); it starts the audio
// thread when it opens and joins it when it closes.
#pragma once

#include <cstdint>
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

 private:
  friend std::variant<AudioOutput, std::string> open_alsa_output(const std::string& device);
  friend class PlaybackQueue;
  explicit AudioOutput(std::shared_ptr<detail::OutputCore> core);
  void close();

  std::shared_ptr<detail::OutputCore> core_;
  std::thread thread_;
};

// The names of the ALSA PCM output devices that open with a supported configuration, in the
// order ALSA's hints list them.
std::vector<std::string> output_device_names();

// The device called `name` when one of `output_device_names` has it byte for byte (its failure is
// returned as is); otherwise "default", then the other devices in order; if none opens, the
// failure of "default".
std::variant<AudioOutput, std::string> open_output_stream(const std::string& name);

// Opens exactly `device`, listed or not.
std::variant<AudioOutput, std::string> open_alsa_output(const std::string& device);

}  // namespace kelvo
