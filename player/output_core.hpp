// The state the audio thread shares with the output and its queues (internal to player/).
//
// An `OutputCore` is one open device and its table of attached queues; a `QueueCore` is one
// queue's sources, its requests (pause, volume, seek, stop) and what it reports (position, the
// count of sources finished, what is heard now).
//
// Threads and locks: every field shared between the owner thread and the audio thread is atomic;
// the comment beside each says who writes it. An `Entry` is built and freed by the owner and
// used by the audio thread only between the owner's `appended` store and the audio thread's
// `finished` store past it. The only lock is `work_mutex`, held to raise `work` and to wait for
// it, never while mixing.
#pragma once

#include <alsa/asoundlib.h>

extern "C" {
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "player/heard_timeline.hpp"
#include "player/sample_source.hpp"

namespace kelvo::detail {

constexpr std::size_t kMaxQueues = 8;
constexpr std::size_t kSlots = 8;           // sources a queue holds at once (current, next, spare)
constexpr std::size_t kBlockFrames = 1024;  // source frames pulled per read

// One appended source with its converter and buffers; built and freed by the owner thread.
struct Entry {
  SourcePtr source;
  SwrContext* swr = nullptr;   // null: the source already has the device's rate and channels
  std::vector<float> in;       // one block of source frames (unused when passing through)
  std::vector<float> out;      // converted frames at the device's rate and channels
  std::size_t out_frames = 0;  // capacity of `out` in frames
  std::size_t out_pos = 0;     // in floats
  std::size_t out_len = 0;     // in floats
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  float gain = 1.0f;         // the source's own factor, on top of the queue's volume
  std::uint64_t pulled = 0;  // source frames pulled since the start or the last seek
  double base = 0;           // seconds at the last seek
  bool source_ended = false;
  bool drained = false;

  void release() {
    source.reset();
    swr_free(&swr);
    in = {};
    out = {};
    out_frames = out_pos = out_len = 0;
    gain = 1.0f;
    pulled = 0;
    base = 0;
    source_ended = drained = false;
  }
};

// A steady clock's time point in nanoseconds, as the heard records keep it.
inline std::int64_t steady_ns(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct QueueCore {
  std::array<Entry, kSlots> entries;
  std::atomic<std::uint64_t> appended{0};  // written by the owner
  std::atomic<std::uint64_t> finished{0};  // written by the audio thread (or by the owner once it is gone)
  std::atomic<bool> paused{false};
  std::atomic<bool> stopped{false};
  std::atomic<float> volume{1.0f};
  std::atomic<double> position{0.0};
  std::atomic<std::uint64_t> seek_request{0};  // raised by the owner after writing seek_target
  std::atomic<std::uint64_t> seek_done{0};     // set by the audio thread after writing seek_error
  std::atomic<double> seek_target{0};          // owner writes before raising seek_request
  // Written by the audio thread before it sets seek_done; read by the owner once seek_done has
  // reached the owner's latest request (it asks for no other while it reads).
  std::string seek_error;
  // Called on the audio thread (or whoever carries a seek out) when a seek is done and when the
  // count of sources heard to their end changes; set before the first append.
  std::function<void()> on_event;
  // What is heard now (the device's delay behind the mix), published by the audio thread.
  HeardTimeline timeline;  // audio thread only
  // The position heard at `heard_at`, advancing by `heard_slope` a second until `heard_until`:
  // readers extrapolate between the audio thread's updates, once a period. `heard_seq` is odd
  // while they are written.
  std::atomic<std::uint64_t> heard_seq{0};
  std::atomic<double> heard_position{0.0};
  std::atomic<double> heard_slope{0.0};
  std::atomic<std::int64_t> heard_at{0};     // steady clock, ns
  std::atomic<std::int64_t> heard_until{0};  // steady clock, ns
  std::atomic<std::uint64_t> heard_finished{0};
  // When the queue will have run dry (steady clock, ns; 0 = not foreseen), and the finished
  // count from then on: the end is known before the audio thread's next update.
  std::atomic<std::int64_t> dry_at{0};
  std::atomic<std::uint64_t> dry_finished{0};

  void foresee_end(std::uint64_t heard, std::chrono::steady_clock::time_point now, std::uint32_t rate) {
    const auto end = timeline.dry_end_after(heard);
    if (!end) {
      dry_at.store(0, std::memory_order_relaxed);
      return;
    }
    const std::int64_t at =
        steady_ns(now) + static_cast<std::int64_t>(static_cast<double>(end->first - heard) * 1e9 / rate);
    dry_finished.store(end->second, std::memory_order_relaxed);
    dry_at.store(at, std::memory_order_release);
  }
  // The finished count heard by now.
  std::uint64_t finished_by_now() const {
    const std::uint64_t published = heard_finished.load(std::memory_order_acquire);
    const std::int64_t at = dry_at.load(std::memory_order_acquire);
    if (at == 0) return published;
    const std::int64_t now = steady_ns(std::chrono::steady_clock::now());
    return now >= at ? std::max(published, dry_finished.load(std::memory_order_relaxed)) : published;
  }

  // The device is gone: what was heard last stands still, and no end is foreseen.
  void freeze_heard() {
    HeardState now;
    now.position = heard_now();
    now.finished = heard_finished.load(std::memory_order_acquire);
    dry_at.store(0, std::memory_order_relaxed);
    publish_heard(now, std::chrono::steady_clock::now(), 1);
  }

  void publish_heard(const HeardState& state, std::chrono::steady_clock::time_point now, std::uint32_t rate) {
    const std::int64_t at = steady_ns(now);
    heard_seq.fetch_add(1, std::memory_order_acq_rel);
    heard_position.store(state.position, std::memory_order_relaxed);
    heard_slope.store(state.slope * rate, std::memory_order_relaxed);
    heard_at.store(at, std::memory_order_relaxed);
    heard_until.store(at + static_cast<std::int64_t>(state.frames_left * 1e9 / rate), std::memory_order_relaxed);
    heard_seq.fetch_add(1, std::memory_order_release);
    if (heard_finished.exchange(state.finished, std::memory_order_acq_rel) != state.finished && on_event) on_event();
  }
  double heard_now() const {
    for (;;) {
      const std::uint64_t seq = heard_seq.load(std::memory_order_acquire);
      if (seq & 1) continue;
      const double position = heard_position.load(std::memory_order_relaxed);
      const double slope = heard_slope.load(std::memory_order_relaxed);
      const std::int64_t at = heard_at.load(std::memory_order_relaxed);
      const std::int64_t until = heard_until.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (heard_seq.load(std::memory_order_relaxed) != seq) continue;
      if (slope == 0) return position;
      const std::int64_t now = steady_ns(std::chrono::steady_clock::now());
      return position + slope * static_cast<double>(std::clamp(now, at, until) - at) / 1e9;
    }
  }
  // Everything mixed counts as heard (the device has played out, or there is no audio thread).
  void all_heard() {
    HeardState now;
    now.position = position.load(std::memory_order_relaxed);
    now.finished = finished.load(std::memory_order_acquire);
    timeline.reset(now);
    dry_at.store(0, std::memory_order_relaxed);
    publish_heard(now, std::chrono::steady_clock::now(), 1);
  }
};

struct OutputCore {
  snd_pcm_t* pcm = nullptr;  // audio thread only while it runs
  std::string device;        // immutable after open
  std::uint32_t rate = 0;    // immutable after open
  std::uint16_t channels = 0;
  snd_pcm_format_t format = SND_PCM_FORMAT_FLOAT_LE;
  snd_pcm_uframes_t period = 1024;
  snd_pcm_uframes_t buffer = 8192;
  bool can_pause = false;  // at rest the stream is paused (corked) rather than stopped
  std::array<std::atomic<QueueCore*>, kMaxQueues> queues{};
  std::atomic<bool> running{false};     // the audio thread runs
  std::atomic<std::uint64_t> cycle{0};  // odd while the audio thread mixes
  std::atomic<std::uint32_t> work{0};   // raised (and notified) to wake an idle audio thread
  std::mutex work_mutex;                // only for waiting on work_ready
  std::condition_variable work_ready;
  std::atomic<std::uint64_t> frames_written{0};
  std::function<void()> on_lost;  // immutable after open
  const char* lost_reason = "";   // static text, written by the audio thread before `lost`
  std::atomic<bool> lost{false};  // the device went away; the audio thread has ended

  ~OutputCore() {
    if (pcm) snd_pcm_close(pcm);
  }
};

}  // namespace kelvo::detail
