#include "player/audio_output.hpp"

#include "player/heard_timeline.hpp"
#include "player/quiet_probe.hpp"

#include <alsa/asoundlib.h>
#include <pthread.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

namespace kelvo {

namespace detail {

constexpr std::size_t kMaxQueues = 8;
constexpr std::size_t kSlots = 8;         // sources a queue holds at once (current, next, spare)
constexpr std::size_t kBlockFrames = 1024;  // source frames pulled per read

// One appended source with its converter and buffers; built and freed by the owner thread.
struct Entry {
  SourcePtr source;
  SwrContext* swr = nullptr;  // null: the source already has the device's rate and channels
  std::vector<float> in;      // one block of source frames (unused when passing through)
  std::vector<float> out;     // converted frames at the device's rate and channels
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
    const std::int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() +
                            static_cast<std::int64_t>(static_cast<double>(end->first - heard) * 1e9 / rate);
    dry_finished.store(end->second, std::memory_order_relaxed);
    dry_at.store(at, std::memory_order_release);
  }
  // The finished count heard by now.
  std::uint64_t finished_by_now() const {
    const std::uint64_t published = heard_finished.load(std::memory_order_acquire);
    const std::int64_t at = dry_at.load(std::memory_order_acquire);
    if (at == 0) return published;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    return now >= at ? std::max(published, dry_finished.load(std::memory_order_relaxed)) : published;
  }

  void publish_heard(const HeardState& state, std::chrono::steady_clock::time_point now, std::uint32_t rate) {
    const std::int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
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
      const std::int64_t now =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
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
  bool can_pause = false;    // at rest the stream is paused (corked) rather than stopped
  std::array<std::atomic<QueueCore*>, kMaxQueues> queues{};
  std::atomic<bool> running{false};         // the audio thread runs
  std::atomic<std::uint64_t> cycle{0};      // odd while the audio thread mixes
  std::atomic<std::uint32_t> work{0};       // raised (and notified) to wake an idle audio thread
  std::mutex work_mutex;                    // only for waiting on work_ready
  std::condition_variable work_ready;
  std::atomic<std::uint64_t> frames_written{0};

  ~OutputCore() {
    if (pcm) snd_pcm_close(pcm);
  }
};

void wake_audio_thread(OutputCore& core) {
  {
    std::lock_guard lock(core.work_mutex);
    core.work.fetch_add(1, std::memory_order_release);
  }
  core.work_ready.notify_all();
}

// Sleeps until work newer than `seen` is asked for, or `until` (none: no limit).
void wait_for_work(OutputCore& core, std::uint32_t seen,
                   std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
  std::unique_lock lock(core.work_mutex);
  auto asked = [&] { return core.work.load(std::memory_order_acquire) != seen; };
  if (until)
    core.work_ready.wait_until(lock, *until, asked);
  else
    core.work_ready.wait(lock, asked);
}

// Carries out the latest seek asked for on `q`, on the calling thread (the audio thread, or the
// owner once the audio thread is gone). A seek that waits for bytes gives up as soon as a newer
// one is asked for, and the newer one is carried out in its place.
void run_seek(QueueCore& q) {
  for (;;) {
    const std::uint64_t request = q.seek_request.load(std::memory_order_acquire);
    if (request == q.seek_done.load(std::memory_order_relaxed)) return;
    const std::uint64_t f = q.finished.load(std::memory_order_relaxed);
    std::string error;
    if (f < q.appended.load(std::memory_order_acquire)) {
      Entry& e = q.entries[f % kSlots];
      double target = q.seek_target.load(std::memory_order_relaxed);
      // Held within the length only where that length is exact; past an estimate the source
      // finds its real end.
      if (const auto length = e.source->total_duration(); length && e.source->duration_exact() && target > *length)
        target = *length;
      e.source->limit_waits(&q.seek_request, request);
      error = e.source->seek(target);
      e.source->limit_waits(nullptr, 0);
      if (q.seek_request.load(std::memory_order_acquire) != request) continue;  // replaced
      if (error.empty()) {
        e.pulled = 0;
        e.base = target;
        e.out_pos = e.out_len = 0;
        e.source_ended = e.drained = false;
        q.position.store(target, std::memory_order_relaxed);
        // What the device still holds of the old place is heard as the target.
        HeardState at_target;
        at_target.position = target;
        at_target.finished = f;
        q.timeline.reset(at_target);
        q.dry_at.store(0, std::memory_order_relaxed);
        q.publish_heard(at_target, std::chrono::steady_clock::now(), 1);
      }
    }
    q.seek_error = std::move(error);
    q.seek_done.store(request, std::memory_order_release);
    if (q.on_event) q.on_event();
    return;
  }
}

// Pulls up to `frames` device frames of `q` and adds them, times its volume, into `mix`, and
// notes in `mark` where its position and finished count stand at the period's start and end.
// True when the queue delivered anything.
bool render_queue(QueueCore& q, float* mix, std::size_t frames, std::uint16_t dch, HeardTimeline::Mark& mark) {
  if (!q.stopped.load(std::memory_order_acquire)) run_seek(q);
  mark.position_start = mark.position_end = q.position.load(std::memory_order_relaxed);
  mark.finished_start = mark.finished_end = q.finished.load(std::memory_order_relaxed);
  mark.switch_at = HeardTimeline::kNoSwitch;
  mark.next_started = false;
  if (q.stopped.load(std::memory_order_acquire) || q.paused.load(std::memory_order_acquire)) return false;
  const float volume = q.volume.load(std::memory_order_relaxed);
  std::size_t produced = 0;
  // Each source's gain applies from its own first sample: a hand-over inside this period changes
  // the factor at the sample where the next source starts.
  while (produced < frames && !q.stopped.load(std::memory_order_relaxed)) {
    const std::uint64_t f = q.finished.load(std::memory_order_relaxed);
    if (f == q.appended.load(std::memory_order_acquire)) break;
    Entry& e = q.entries[f % kSlots];
    if (e.out_pos < e.out_len) {
      const std::size_t n = std::min(frames - produced, (e.out_len - e.out_pos) / dch);
      const float* src = e.out.data() + e.out_pos;
      float* dst = mix + produced * dch;
      const float factor = volume * e.gain;
      for (std::size_t i = 0; i < n * dch; ++i) dst[i] += src[i] * factor;
      e.out_pos += n * dch;
      produced += n;
      continue;
    }
    if (e.drained) {
      // Hand over to the next source in the same period: position first, then the count, so the
      // owner that sees the count drop reads the new source's position.
      // The last source's end keeps its position: a finished queue reads where it ended.
      mark.switch_at = static_cast<std::uint32_t>(produced);
      mark.position_before_switch = q.position.load(std::memory_order_relaxed);
      mark.next_started = f + 1 < q.appended.load(std::memory_order_acquire);
      if (mark.next_started) q.position.store(0.0, std::memory_order_relaxed);
      q.finished.store(f + 1, std::memory_order_release);
      continue;
    }
    e.out_pos = e.out_len = 0;
    if (!e.source_ended) {
      float* target = e.swr ? e.in.data() : e.out.data();
      // A read that waits for bytes gives way to a seek asked for meanwhile: the seek is carried
      // out at the top of the next period and the source reads on from its target.
      const std::uint64_t done = q.seek_done.load(std::memory_order_relaxed);
      e.source->limit_waits(&q.seek_request, done);
      const std::size_t n = e.source->read(target, kBlockFrames);
      if (n == 0) {
        if (q.seek_request.load(std::memory_order_acquire) != done) break;
        e.source_ended = true;
        continue;
      }
      e.pulled += n;
      const std::optional<double> timeline = e.source->timeline_position();
      q.position.store(timeline ? *timeline : e.base + static_cast<double>(e.pulled) / e.rate,
                       std::memory_order_relaxed);
      if (!e.swr) {
        e.out_len = n * dch;
        continue;
      }
      const auto* in = reinterpret_cast<const std::uint8_t*>(e.in.data());
      auto* out = reinterpret_cast<std::uint8_t*>(e.out.data());
      const int got = swr_convert(e.swr, &out, static_cast<int>(e.out_frames), &in, static_cast<int>(n));
      if (got > 0) e.out_len = static_cast<std::size_t>(got) * dch;
      continue;
    }
    if (e.swr) {
      // The resampler's tail: what it still holds of the end of the source.
      auto* out = reinterpret_cast<std::uint8_t*>(e.out.data());
      const int got = swr_convert(e.swr, &out, static_cast<int>(e.out_frames), nullptr, 0);
      if (got > 0) {
        e.out_len = static_cast<std::size_t>(got) * dch;
        continue;
      }
    }
    e.drained = true;
  }
  mark.position_end = q.position.load(std::memory_order_relaxed);
  mark.finished_end = q.finished.load(std::memory_order_relaxed);
  return produced > 0;
}

template <typename T>
void to_device(const float* mix, std::size_t count, T* out, float scale) {
  for (std::size_t i = 0; i < count; ++i) {
    const float v = std::clamp(mix[i], -1.0f, 1.0f) * scale;
    out[i] = static_cast<T>(std::lrintf(v));
  }
}

// At rest the device is stopped so the sound server or the card can idle. A device that can pause
// is left paused on an empty buffer (for a sound server: a connected, corked stream, which starts
// again at once: a stream connected anew waits for a server that has idled to wake); another one
// is dropped and prepared again for the next sound.
void rest_device(OutputCore& core, bool& paused) {
  snd_pcm_drop(core.pcm);
  paused = false;
  if (!core.can_pause) return;
  if (snd_pcm_prepare(core.pcm) < 0 || snd_pcm_start(core.pcm) < 0) return;
  if (snd_pcm_pause(core.pcm, 1) == 0) {
    paused = true;
    return;
  }
  snd_pcm_drop(core.pcm);
}

void wake_device(OutputCore& core, bool paused) {
  if (paused && snd_pcm_pause(core.pcm, 0) == 0) return;
  snd_pcm_drop(core.pcm);
  snd_pcm_prepare(core.pcm);
}

// Frames the device holds that have not been heard yet; 0 when it cannot tell.
std::uint64_t device_delay(OutputCore& core) {
  snd_pcm_sframes_t delay = 0;
  if (snd_pcm_delay(core.pcm, &delay) < 0 || delay < 0) return 0;
  return static_cast<std::uint64_t>(delay);
}

void audio_thread_main(OutputCore* core) {
  pthread_setname_np(pthread_self(), "kelvo-audio");
  const std::size_t period = core->period;
  const std::uint16_t dch = core->channels;
  std::vector<float> mix(period * dch);
  std::vector<std::uint8_t> device_buffer(period * dch * 4);
  const auto period_time = std::chrono::microseconds(period * 1000000 / core->rate);
  // Silence written after the last sound before the device is stopped: what its buffer still
  // held has played out by then.
  const std::size_t drain_frames = core->buffer + period;
  std::size_t quiet_frames = drain_frames;  // nothing has played yet: rest the device at once
  bool stopped = false;                      // prepared at open, which a sound server plays as running
  bool paused = false;                       // at rest paused, not dropped
  auto next_silence = std::chrono::steady_clock::now();

  while (core->running.load(std::memory_order_acquire)) {
    // Work asked for from here on wakes a stopped device again.
    const std::uint32_t work_seen = core->work.load(std::memory_order_acquire);
    // The frame heard now, just after the last write.
    const std::uint64_t written = core->frames_written.load(std::memory_order_relaxed);
    const std::uint64_t heard = stopped ? written : written - std::min(written, device_delay(*core));
    const auto now = std::chrono::steady_clock::now();
    // Odd: queues are in use. Sequentially consistent with the slot loads below, paired with the
    // detach (see PlaybackQueue::detach).
    core->cycle.fetch_add(1, std::memory_order_seq_cst);
    std::fill(mix.begin(), mix.end(), 0.0f);
    bool active = false;
    for (auto& slot : core->queues) {
      if (QueueCore* q = slot.load(std::memory_order_seq_cst)) {
        q->publish_heard(q->timeline.at(heard), now, core->rate);
        q->foresee_end(heard, now, core->rate);
        HeardTimeline::Mark mark;
        mark.start = written;
        mark.frames = static_cast<std::uint32_t>(period);
        active |= render_queue(*q, mix.data(), period, dch, mark);
        q->timeline.add(mark);
      }
    }
    core->cycle.fetch_add(1, std::memory_order_seq_cst);

    quiet_frames = active ? 0 : quiet_frames + period;
    if (!active && quiet_frames > drain_frames) {
      // Nothing plays and the device has played out its buffer: rest it and sleep until there is
      // work (an append, Play, a seek, close).
      core->cycle.fetch_add(1, std::memory_order_seq_cst);
      for (auto& slot : core->queues)
        if (QueueCore* q = slot.load(std::memory_order_seq_cst)) q->all_heard();
      core->cycle.fetch_add(1, std::memory_order_seq_cst);
      if (!stopped) {
        rest_device(*core, paused);
        stopped = true;
      }
      wait_for_work(*core, work_seen);
      continue;
    }
    if (stopped) {
      wake_device(*core, paused);
      stopped = paused = false;
    }

    const void* data = mix.data();
    switch (core->format) {
      case SND_PCM_FORMAT_S32_LE:
        to_device(mix.data(), mix.size(), reinterpret_cast<std::int32_t*>(device_buffer.data()), 2147483520.0f);
        data = device_buffer.data();
        break;
      case SND_PCM_FORMAT_S16_LE:
        to_device(mix.data(), mix.size(), reinterpret_cast<std::int16_t*>(device_buffer.data()), 32767.0f);
        data = device_buffer.data();
        break;
      default:
        break;
    }
    const auto* p = static_cast<const std::uint8_t*>(data);
    const std::size_t frame_bytes = static_cast<std::size_t>(snd_pcm_format_physical_width(core->format) / 8) * dch;
    snd_pcm_uframes_t left = period;
    while (left > 0 && core->running.load(std::memory_order_relaxed)) {
      snd_pcm_sframes_t n = snd_pcm_writei(core->pcm, p, left);
      if (n == -EAGAIN) {
        // Full: sleep until what the device holds has played down to room for the rest of the
        // period (a sound server's own notifications would wake the thread more often).
        const std::uint64_t held = device_delay(*core);
        const std::uint64_t room_at = core->buffer > left ? core->buffer - left : 0;
        const auto wait = std::chrono::microseconds(
            std::clamp<std::int64_t>(static_cast<std::int64_t>((held > room_at ? held - room_at : 0) * 1000000 / core->rate),
                                     2000, 2 * period_time.count()));
        wait_for_work(*core, core->work.load(std::memory_order_acquire), std::chrono::steady_clock::now() + wait);
        continue;
      }
      if (n < 0) {
        n = snd_pcm_recover(core->pcm, static_cast<int>(n), 1);  // underrun or suspend
        if (n < 0) {
          std::this_thread::sleep_for(period_time);
          break;
        }
        continue;
      }
      p += static_cast<std::size_t>(n) * frame_bytes;
      left -= static_cast<snd_pcm_uframes_t>(n);
      core->frames_written.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    }

    if (active) {
      next_silence = std::chrono::steady_clock::now();
    } else {
      // The silence that lets the buffer play out, one period per period for sinks that take
      // frames at once (ALSA null, file); new work (a load, a seek) cuts it short.
      next_silence = std::max(next_silence + period_time, std::chrono::steady_clock::now() - period_time);
      wait_for_work(*core, work_seen, next_silence);
    }
  }
}

}  // namespace detail

namespace {

using detail::OutputCore;

struct PcmHandle {
  snd_pcm_t* pcm = nullptr;
  ~PcmHandle() {
    if (pcm) snd_pcm_close(pcm);
  }
};

struct HwParams {
  snd_pcm_hw_params_t* params = nullptr;
  HwParams() { snd_pcm_hw_params_malloc(&params); }
  ~HwParams() { snd_pcm_hw_params_free(params); }
};

constexpr std::array<snd_pcm_format_t, 3> kFormats{SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S32_LE,
                                                   SND_PCM_FORMAT_S16_LE};

std::string alsa_text(int code) { return snd_strerror(code); }

// The device's preferred configuration: float samples if it takes them, two channels or the
// nearest it has, 48 kHz or the nearest rate it has without ALSA's own resampling.
std::string configure(snd_pcm_t* pcm, OutputCore& core) {
  HwParams hw;
  snd_pcm_hw_params_t* p = hw.params;
  int rc = snd_pcm_hw_params_any(pcm, p);
  if (rc < 0) return alsa_text(rc);
  snd_pcm_hw_params_set_rate_resample(pcm, p, 0);
  if ((rc = snd_pcm_hw_params_set_access(pcm, p, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) return alsa_text(rc);
  bool have_format = false;
  for (auto format : kFormats) {
    if (snd_pcm_hw_params_test_format(pcm, p, format) == 0) {
      snd_pcm_hw_params_set_format(pcm, p, format);
      core.format = format;
      have_format = true;
      break;
    }
  }
  if (!have_format) return "no supported sample format";
  unsigned channels = 2;
  if ((rc = snd_pcm_hw_params_set_channels_near(pcm, p, &channels)) < 0) return alsa_text(rc);
  unsigned rate = 48000;
  if ((rc = snd_pcm_hw_params_set_rate_near(pcm, p, &rate, nullptr)) < 0) return alsa_text(rc);
  unsigned buffer_time = 200000;  // µs
  snd_pcm_hw_params_set_buffer_time_near(pcm, p, &buffer_time, nullptr);
  unsigned period_time = 50000;  // four periods a buffer: the audio thread wakes once a period
  snd_pcm_hw_params_set_period_time_near(pcm, p, &period_time, nullptr);
  if ((rc = snd_pcm_hw_params(pcm, p)) < 0) return alsa_text(rc);
  core.can_pause = snd_pcm_hw_params_can_pause(p) == 1;
  snd_pcm_uframes_t period = 0, buffer = 0;
  snd_pcm_hw_params_get_period_size(p, &period, nullptr);
  snd_pcm_hw_params_get_buffer_size(p, &buffer);
  core.channels = static_cast<std::uint16_t>(channels);
  core.rate = rate;
  core.period = std::clamp<snd_pcm_uframes_t>(period, 64, 8192);
  core.buffer = std::max<snd_pcm_uframes_t>(buffer, core.period);
  if ((rc = snd_pcm_prepare(pcm)) < 0) return alsa_text(rc);
  return {};
}

bool has_supported_configuration(const char* name) {
  PcmHandle h;
  if (snd_pcm_open(&h.pcm, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return false;
  HwParams hw;
  if (snd_pcm_hw_params_any(h.pcm, hw.params) < 0) return false;
  if (snd_pcm_hw_params_test_access(h.pcm, hw.params, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) return false;
  return std::any_of(kFormats.begin(), kFormats.end(),
                     [&](auto f) { return snd_pcm_hw_params_test_format(h.pcm, hw.params, f) == 0; });
}

}  // namespace

std::vector<std::string> output_device_names() {
  std::vector<std::string> names;
  const QuietProbe quiet;
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return names;
  for (void** hint = hints; *hint; ++hint) {
    char* name = snd_device_name_get_hint(*hint, "NAME");
    char* io = snd_device_name_get_hint(*hint, "IOID");
    const bool output = !io || std::strcmp(io, "Output") == 0;
    if (name && output && has_supported_configuration(name)) names.emplace_back(name);
    std::free(name);
    std::free(io);
  }
  snd_device_name_free_hint(hints);
  return names;
}

std::variant<AudioOutput, std::string> open_alsa_output(const std::string& device) {
  auto core = std::make_shared<OutputCore>();
  core->device = device;
  int rc = snd_pcm_open(&core->pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (rc < 0) {
    core->pcm = nullptr;
    return alsa_text(rc);
  }
  if (std::string failure = configure(core->pcm, *core); !failure.empty()) return failure;
  return AudioOutput(std::move(core));
}

std::variant<AudioOutput, std::string> open_output_stream(const std::string& name) {
  const std::vector<std::string> devices = output_device_names();
  if (!name.empty()) {
    for (const auto& device : devices)
      if (device == name) return open_alsa_output(device);
  }
  auto fallback = open_alsa_output("default");
  if (std::holds_alternative<AudioOutput>(fallback)) return fallback;
  for (const auto& device : devices) {
    if (device == "default") continue;
    auto other = open_alsa_output(device);
    if (std::holds_alternative<AudioOutput>(other)) return other;
  }
  return fallback;
}

AudioOutput::AudioOutput(std::shared_ptr<detail::OutputCore> core) : core_(std::move(core)) {
  core_->running.store(true);
  thread_ = std::thread(detail::audio_thread_main, core_.get());
}

AudioOutput::AudioOutput(AudioOutput&& other) noexcept
    : core_(std::move(other.core_)), thread_(std::move(other.thread_)) {}

AudioOutput& AudioOutput::operator=(AudioOutput&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

AudioOutput::~AudioOutput() { close(); }

void AudioOutput::close() {
  if (!core_) return;
  // A source may be waiting for its download; make it give up so the audio thread can end.
  for (auto& slot : core_->queues) {
    if (detail::QueueCore* q = slot.load()) {
      q->stopped.store(true);
      const std::uint64_t appended = q->appended.load();
      for (std::uint64_t i = q->finished.load(); i < appended; ++i)
        if (auto& e = q->entries[i % detail::kSlots]; e.source) e.source->interrupt();
    }
  }
  core_->running.store(false);
  detail::wake_audio_thread(*core_);
  if (thread_.joinable()) thread_.join();
  if (core_->pcm) {
    snd_pcm_drop(core_->pcm);
    snd_pcm_close(core_->pcm);
    core_->pcm = nullptr;
  }
  core_.reset();
}

std::uint32_t AudioOutput::sample_rate() const { return core_->rate; }
std::uint16_t AudioOutput::channels() const { return core_->channels; }
const std::string& AudioOutput::device_name() const { return core_->device; }
std::uint64_t AudioOutput::frames_written() const { return core_->frames_written.load(); }

PlaybackQueue::PlaybackQueue(const AudioOutput& output)
    : output_(output.core_), core_(std::make_unique<detail::QueueCore>()) {
  for (std::size_t i = 0; i < detail::kMaxQueues; ++i) {
    detail::QueueCore* empty = nullptr;
    if (output_->queues[i].compare_exchange_strong(empty, core_.get())) {
      slot_ = static_cast<int>(i);
      break;
    }
  }
}

PlaybackQueue::~PlaybackQueue() {
  stop();
  detach();
  for (auto& e : core_->entries) e.release();
}

void PlaybackQueue::detach() {
  if (slot_ < 0) return;
  // Wait until the audio thread is out of any mix that may still hold this queue. The empty slot
  // is stored, and the cycle then loaded, sequentially consistent, as the audio thread raises the
  // cycle and then loads the slots: in the single order of those four operations either the audio
  // thread's slot load comes after this store (it sees no queue) or its raise to an odd cycle
  // comes before this load (this thread sees the mix and waits for its end). Release and acquire
  // alone would let this store be seen after the load, and the queue be freed inside a mix.
  output_->queues[static_cast<std::size_t>(slot_)].store(nullptr, std::memory_order_seq_cst);
  slot_ = -1;
  if (output_->running.load()) {
    const std::uint64_t c = output_->cycle.load(std::memory_order_seq_cst);
    if (c & 1)
      while (output_->cycle.load(std::memory_order_acquire) == c && output_->running.load())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void PlaybackQueue::reclaim() {
  const std::uint64_t finished = core_->finished.load(std::memory_order_acquire);
  for (; reclaimed_ < finished; ++reclaimed_) core_->entries[reclaimed_ % detail::kSlots].release();
}

void PlaybackQueue::append(SourcePtr source, float gain) {
  if (!source || core_->stopped.load()) return;
  reclaim();
  while (core_->appended.load() - reclaimed_ >= detail::kSlots) {  // never in practice: two are queued at most
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    reclaim();
  }
  const std::uint64_t index = core_->appended.load();
  detail::Entry& e = core_->entries[index % detail::kSlots];
  e.release();
  e.rate = source->sample_rate() ? source->sample_rate() : output_->rate;
  e.channels = source->channels() ? source->channels() : 1;
  const std::uint16_t dch = output_->channels;
  if (e.rate == output_->rate && e.channels == dch) {
    e.out_frames = detail::kBlockFrames;
    e.out.assign(e.out_frames * dch, 0.0f);
  } else {
    AVChannelLayout in_layout{}, out_layout{};
    av_channel_layout_default(&in_layout, e.channels);
    av_channel_layout_default(&out_layout, dch);
    if (swr_alloc_set_opts2(&e.swr, &out_layout, AV_SAMPLE_FMT_FLT, static_cast<int>(output_->rate), &in_layout,
                            AV_SAMPLE_FMT_FLT, static_cast<int>(e.rate), 0, nullptr) < 0) {
      swr_free(&e.swr);
      return;
    }
    if (e.channels == 1) {
      // Mono plays at full level on every device channel rather than the -3 dB of a centre mix.
      std::vector<double> matrix(dch, 1.0);
      swr_set_matrix(e.swr, matrix.data(), 1);
    }
    if (swr_init(e.swr) < 0) {
      swr_free(&e.swr);
      return;  // cannot convert this source; it is not played
    }
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_uninit(&out_layout);
    e.in.assign(detail::kBlockFrames * e.channels, 0.0f);
    e.out_frames = static_cast<std::size_t>(swr_get_out_samples(e.swr, static_cast<int>(detail::kBlockFrames))) + 256;
    e.out.assign(e.out_frames * dch, 0.0f);
  }
  e.gain = gain;
  e.source = std::move(source);
  core_->appended.store(index + 1, std::memory_order_release);
  detail::wake_audio_thread(*output_);
}

std::size_t PlaybackQueue::len() {
  reclaim();
  return static_cast<std::size_t>(core_->appended.load(std::memory_order_acquire) - core_->finished_by_now());
}

std::optional<std::chrono::steady_clock::time_point> PlaybackQueue::foreseen_end() const {
  const std::int64_t at = core_->dry_at.load(std::memory_order_acquire);
  if (at == 0 || core_->finished_by_now() >= core_->appended.load(std::memory_order_acquire)) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at));
}

std::size_t PlaybackQueue::mixed_len() {
  reclaim();
  return static_cast<std::size_t>(core_->appended.load(std::memory_order_acquire) -
                                  core_->finished.load(std::memory_order_acquire));
}

void PlaybackQueue::on_event(std::function<void()> notify) { core_->on_event = std::move(notify); }

void PlaybackQueue::set_paused(bool paused) {
  core_->paused.store(paused, std::memory_order_release);
  detail::wake_audio_thread(*output_);
}

bool PlaybackQueue::is_paused() const { return core_->paused.load(); }
void PlaybackQueue::set_volume(float factor) { core_->volume.store(factor); }
float PlaybackQueue::volume() const { return core_->volume.load(); }
double PlaybackQueue::position() const { return core_->heard_now(); }

std::uint64_t PlaybackQueue::request_seek(double seconds) {
  const std::uint64_t finished = core_->finished.load();
  if (finished == core_->appended.load()) return 0;
  if (core_->stopped.load()) return 0;  // a stopped queue plays nothing more
  core_->seek_target.store(seconds, std::memory_order_relaxed);
  const std::uint64_t request = core_->seek_request.load() + 1;
  core_->seek_request.store(request, std::memory_order_release);
  // A seek still waiting for bytes looks at the new request at once and gives way to it.
  if (auto& e = core_->entries[finished % detail::kSlots]; e.source) e.source->wake_waits();
  detail::wake_audio_thread(*output_);
  if (slot_ < 0 || !output_->running.load()) detail::run_seek(*core_);  // nobody else pulls this queue
  return request;
}

std::optional<std::string> PlaybackQueue::seek_result(std::uint64_t request) {
  if (request == 0) return std::string();
  if (core_->seek_request.load() != request) return std::nullopt;  // replaced by a newer one
  if (core_->seek_done.load(std::memory_order_acquire) != request) {
    if (slot_ >= 0 && output_->running.load()) return std::nullopt;
    detail::run_seek(*core_);  // the audio thread is gone: carry it out here
  }
  return core_->seek_error;
}

std::string PlaybackQueue::try_seek(double seconds) {
  const std::uint64_t request = request_seek(seconds);
  for (;;) {
    if (auto result = seek_result(request)) return *result;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

void PlaybackQueue::stop() {
  core_->stopped.store(true, std::memory_order_release);
  const std::uint64_t appended = core_->appended.load();
  for (std::uint64_t i = core_->finished.load(); i < appended; ++i)
    if (auto& e = core_->entries[i % detail::kSlots]; e.source) e.source->interrupt();
}

}  // namespace kelvo
