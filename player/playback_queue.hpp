// A playback queue on an `AudioOutput`: sources played one after the other without a gap.
//
// The audio thread moves to the next source inside the same period in which the current one
// ends. Each source carries its own gain, applied from its first sample; the queue's volume
// applies after every source's (so a tap sees the samples before volume and gain).
//
// What a queue reports (position, length) follows what is heard: the frames the device still holds
// (the ALSA delay) are subtracted from what has been mixed.
//
// Threads: a `PlaybackQueue` is used by one owner thread (the player thread), the same as its
// output's. Sources, their resamplers and buffers are built by the owner before they are appended
// and freed by the owner after the audio thread has let them go; everything shared with the audio
// thread is atomic. Sources themselves run on the audio thread and may block there (waiting for
// downloaded bytes).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "player/audio_output.hpp"
#include "player/sample_source.hpp"

namespace kelvo {

class PlaybackQueue {
 public:
  // Attaches a new queue to `output`'s mixer: not paused, volume 1.
  explicit PlaybackQueue(const AudioOutput& output);
  PlaybackQueue(const PlaybackQueue&) = delete;
  PlaybackQueue& operator=(const PlaybackQueue&) = delete;
  // Stops and detaches; the sources are freed here, on the owner's thread.
  ~PlaybackQueue();

  // Plays `source` after those already queued, its samples multiplied by `gain` (and the queue's
  // volume) from its first to its last. Builds its resampler here, not on the audio thread.
  void append(SourcePtr source, float gain = 1.0f);
  // Sources appended and not yet heard to their end, the playing one included. Frees nothing, so
  // it may be read under another lock.
  std::size_t len() const;
  // Frees the sources the audio thread has finished with (`append` and `mixed_len` do it too).
  void release_finished();
  // When the last source will have been heard to its end, once the audio thread has mixed that
  // end; none before or after.
  std::optional<std::chrono::steady_clock::time_point> foreseen_end() const;
  // Sources appended and not yet mixed to their end: 0 once the queue has run dry, while the
  // device may still play its last samples.
  std::size_t mixed_len();
  // Called when a seek has been carried out and when a source has been heard to its end, on the
  // audio thread (or the owner's, for a seek carried out there). Set before the first append.
  void on_event(std::function<void()> notify);
  void set_paused(bool paused);
  bool is_paused() const;
  // Multiplies every sample the queue plays; no limit.
  void set_volume(float factor);
  float volume() const;
  // Seconds into the source heard now, on its own timeline (a source's `timeline_position` when it
  // tells one, else its frames counted); follows seeks (the target at once); near 0 once the next
  // one is heard; at its end once the last one has been heard.
  double position() const;
  // Asks the audio thread to seek the playing source and returns at once; the number names the
  // request for `seek_result`. A newer request replaces one not yet carried out (also one whose
  // seek waits for downloaded bytes: that wait gives up for it). 0: nothing to seek, done.
  std::uint64_t request_seek(double seconds);
  // None while `request` is under way or once a newer one has replaced it; then the empty text on
  // success, else the failure.
  std::optional<std::string> seek_result(std::uint64_t request);
  // Seeks the playing source; returns once the audio thread has done it. Empty text on success.
  std::string try_seek(double seconds);
  // Ends playback of every source at once.
  void stop();

 private:
  void detach();

  std::shared_ptr<detail::OutputCore> output_;
  std::unique_ptr<detail::QueueCore> core_;
  int slot_ = -1;                // index in the output's queue table; -1 once detached
  std::uint64_t reclaimed_ = 0;  // sources up to here have been freed
};

}  // namespace kelvo
