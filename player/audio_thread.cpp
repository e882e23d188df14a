#include "player/audio_thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

namespace kelvo::detail {

void wake_audio_thread(OutputCore& core) {
  {
    std::lock_guard lock(core.work_mutex);
    core.work.fetch_add(1, std::memory_order_release);
  }
  core.work_ready.notify_all();
}

void wait_for_work(OutputCore& core, std::uint32_t seen, std::optional<std::chrono::steady_clock::time_point> until) {
  std::unique_lock lock(core.work_mutex);
  auto asked = [&] { return core.work.load(std::memory_order_acquire) != seen; };
  if (until)
    core.work_ready.wait_until(lock, *until, asked);
  else
    core.work_ready.wait(lock, asked);
}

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

namespace {

// Adds what `e` holds converted, times `factor`, into `mix` (room for `frames` device frames);
// returns the frames added.
std::size_t mix_converted(Entry& e, float* mix, std::size_t frames, std::uint16_t dch, float factor) {
  const std::size_t n = std::min(frames, (e.out_len - e.out_pos) / dch);
  const float* src = e.out.data() + e.out_pos;
  for (std::size_t i = 0; i < n * dch; ++i) mix[i] += src[i] * factor;
  e.out_pos += n * dch;
  return n;
}

// Hands over from the drained source `f` to the next one, `produced` frames into the period:
// position first, then the count, so the owner that sees the count drop reads the new source's
// position. The last source's end keeps its position: a finished queue reads where it ended. A
// source cut short by its failed input ends the queue: the sources after it count as finished
// unplayed.
void hand_over(QueueCore& q, std::uint64_t f, std::size_t produced, HeardTimeline::Mark& mark) {
  const std::uint64_t appended = q.appended.load(std::memory_order_acquire);
  const std::uint64_t next = q.entries[f % kSlots].source->input_failed() ? appended : f + 1;
  mark.switch_at = static_cast<std::uint32_t>(produced);
  mark.position_before_switch = q.position.load(std::memory_order_relaxed);
  mark.next_started = next < appended;
  if (mark.next_started) q.position.store(0.0, std::memory_order_relaxed);
  q.finished.store(next, std::memory_order_release);
}

// Reads the next block of `e`'s source and converts it to the device's rate and channels. False
// when the read gave way to a seek asked for meanwhile: the seek is carried out at the top of the
// next period and the source reads on from its target.
bool pull_block(QueueCore& q, Entry& e, std::uint16_t dch) {
  float* target = e.swr ? e.in.data() : e.out.data();
  const std::uint64_t done = q.seek_done.load(std::memory_order_relaxed);
  e.source->limit_waits(&q.seek_request, done);
  const std::size_t n = e.source->read(target, kBlockFrames);
  if (n == 0) {
    if (q.seek_request.load(std::memory_order_acquire) != done) return false;
    e.source_ended = true;
    return true;
  }
  e.pulled += n;
  const std::optional<double> timeline = e.source->timeline_position();
  q.position.store(timeline ? *timeline : e.base + static_cast<double>(e.pulled) / e.rate, std::memory_order_relaxed);
  if (!e.swr) {
    e.out_len = n * dch;
    return true;
  }
  const auto* in = reinterpret_cast<const std::uint8_t*>(e.in.data());
  auto* out = reinterpret_cast<std::uint8_t*>(e.out.data());
  const int got = swr_convert(e.swr, &out, static_cast<int>(e.out_frames), &in, static_cast<int>(n));
  if (got > 0) e.out_len = static_cast<std::size_t>(got) * dch;
  return true;
}

// The resampler's tail: what it still holds of the end of the source. False when there is none.
bool take_resampler_tail(Entry& e, std::uint16_t dch) {
  if (!e.swr) return false;
  auto* out = reinterpret_cast<std::uint8_t*>(e.out.data());
  const int got = swr_convert(e.swr, &out, static_cast<int>(e.out_frames), nullptr, 0);
  if (got <= 0) return false;
  e.out_len = static_cast<std::size_t>(got) * dch;
  return true;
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
      produced += mix_converted(e, mix + produced * dch, frames - produced, dch, volume * e.gain);
      continue;
    }
    if (e.drained) {
      hand_over(q, f, produced, mark);
      continue;
    }
    e.out_pos = e.out_len = 0;
    if (!e.source_ended) {
      if (!pull_block(q, e, dch)) break;
      continue;
    }
    if (!take_resampler_tail(e, dch)) e.drained = true;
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

// What the audio thread keeps from one period to the next.
struct AudioThread {
  explicit AudioThread(const OutputCore& core)
      : period(core.period),
        dch(core.channels),
        mix(period * dch),
        device_buffer(period * dch * 4),
        period_time(period * 1000000 / core.rate),
        drain_frames(core.buffer + period),
        quiet_frames(drain_frames) {}

  const std::size_t period;
  const std::uint16_t dch;
  std::vector<float> mix;
  std::vector<std::uint8_t> device_buffer;
  const std::chrono::microseconds period_time;
  // Silence written after the last sound before the device is stopped: what its buffer still
  // held has played out by then.
  const std::size_t drain_frames;
  std::size_t quiet_frames;  // nothing has played yet: rest the device at once
  bool stopped = false;      // prepared at open, which a sound server plays as running
  bool paused = false;       // at rest paused, not dropped
  std::chrono::steady_clock::time_point next_silence = std::chrono::steady_clock::now();
};

// Mixes one period of every attached queue into `t.mix`, after publishing what each has heard
// by now. True when any queue delivered sound.
bool mix_period(OutputCore& core, AudioThread& t) {
  // The frame heard now, just after the last write.
  const std::uint64_t written = core.frames_written.load(std::memory_order_relaxed);
  const std::uint64_t heard = t.stopped ? written : written - std::min(written, device_delay(core));
  const auto now = std::chrono::steady_clock::now();
  // Odd: queues are in use. Sequentially consistent with the slot loads below, paired with the
  // detach (see PlaybackQueue::detach).
  core.cycle.fetch_add(1, std::memory_order_seq_cst);
  std::fill(t.mix.begin(), t.mix.end(), 0.0f);
  bool active = false;
  for (auto& slot : core.queues) {
    if (QueueCore* q = slot.load(std::memory_order_seq_cst)) {
      q->publish_heard(q->timeline.at(heard), now, core.rate);
      q->foresee_end(heard, now, core.rate);
      HeardTimeline::Mark mark;
      mark.start = written;
      mark.frames = static_cast<std::uint32_t>(t.period);
      active |= render_queue(*q, t.mix.data(), t.period, t.dch, mark);
      q->timeline.add(mark);
    }
  }
  core.cycle.fetch_add(1, std::memory_order_seq_cst);
  return active;
}

// Nothing plays and the device has played out its buffer: rest it and sleep until there is work
// newer than `work_seen` (an append, Play, a seek, close).
void rest_until_work(OutputCore& core, AudioThread& t, std::uint32_t work_seen) {
  core.cycle.fetch_add(1, std::memory_order_seq_cst);
  for (auto& slot : core.queues)
    if (QueueCore* q = slot.load(std::memory_order_seq_cst)) q->all_heard();
  core.cycle.fetch_add(1, std::memory_order_seq_cst);
  if (!t.stopped) {
    rest_device(core, t.paused);
    t.stopped = true;
  }
  wait_for_work(core, work_seen);
}

// The mixed period in the device's sample format.
const std::uint8_t* device_samples(const OutputCore& core, AudioThread& t) {
  switch (core.format) {
    case SND_PCM_FORMAT_S32_LE:
      to_device(t.mix.data(), t.mix.size(), reinterpret_cast<std::int32_t*>(t.device_buffer.data()), 2147483520.0f);
      return t.device_buffer.data();
    case SND_PCM_FORMAT_S16_LE:
      to_device(t.mix.data(), t.mix.size(), reinterpret_cast<std::int16_t*>(t.device_buffer.data()), 32767.0f);
      return t.device_buffer.data();
    default:
      return reinterpret_cast<const std::uint8_t*>(t.mix.data());
  }
}

// The device is full: sleeps until what it holds has played down to room for the `left` frames
// still to write (a sound server's own notifications would wake the thread more often). It holds
// at least its buffer less its room: a sound server's stream whose sink has read ahead of what was
// written (it renders a long block while a stream that has just started or woken from a rest is
// still empty) reports no delay for seconds, with its buffer full.
void wait_for_room(OutputCore& core, const AudioThread& t, snd_pcm_uframes_t left) {
  const snd_pcm_sframes_t room = snd_pcm_avail_update(core.pcm);
  const std::uint64_t buffered = room >= 0 && static_cast<snd_pcm_uframes_t>(room) < core.buffer
                                     ? core.buffer - static_cast<snd_pcm_uframes_t>(room)
                                     : 0;
  const std::uint64_t held = std::max(device_delay(core), buffered);
  const std::uint64_t room_at = core.buffer > left ? core.buffer - left : 0;
  const auto wait = std::chrono::microseconds(
      std::clamp<std::int64_t>(static_cast<std::int64_t>((held > room_at ? held - room_at : 0) * 1000000 / core.rate),
                               2000, 2 * t.period_time.count()));
  wait_for_work(core, core.work.load(std::memory_order_acquire), std::chrono::steady_clock::now() + wait);
}

// The device has gone away (its sound server restarted, it was unplugged): every queue's heard
// position stands still where it was, and the owner is told. The audio thread ends after this.
void lose_device(OutputCore& core, const char* reason) {
  core.cycle.fetch_add(1, std::memory_order_seq_cst);
  for (auto& slot : core.queues)
    if (QueueCore* q = slot.load(std::memory_order_seq_cst)) q->freeze_heard();
  core.cycle.fetch_add(1, std::memory_order_seq_cst);
  core.lost_reason = reason;
  core.lost.store(true, std::memory_order_release);
  if (core.on_lost) core.on_lost();
}

// A device that takes no sample for this long while it is written to has gone, even where it
// reports no error (a sound server's stream that nobody reads any more).
constexpr std::chrono::seconds kStallLimit{3};
// Failed writes in a row that recovery seems to mend: a plugin whose server has gone may prepare
// again without complaint and fail the next write, for ever.
constexpr int kFailuresInARow = 4;

// Writes the mixed period to the device, recovering from underruns and suspends. A failure that
// recovery cannot mend, failures that come back at once, or a device that takes nothing for
// `kStallLimit`, lose the device.
void write_period(OutputCore& core, AudioThread& t) {
  const std::uint8_t* p = device_samples(core, t);
  const std::size_t frame_bytes = static_cast<std::size_t>(snd_pcm_format_physical_width(core.format) / 8) * t.dch;
  snd_pcm_uframes_t left = t.period;
  auto last_taken = std::chrono::steady_clock::now();
  int failures = 0;
  while (left > 0 && core.running.load(std::memory_order_relaxed)) {
    if (std::chrono::steady_clock::now() - last_taken > kStallLimit) {
      lose_device(core, "the device takes no samples");
      return;
    }
    snd_pcm_sframes_t n = snd_pcm_writei(core.pcm, p, left);
    if (n == -EAGAIN) {
      wait_for_room(core, t, left);
      continue;
    }
    if (n < 0) {
      const int failure = static_cast<int>(n);
      if (++failures >= kFailuresInARow) {
        lose_device(core, snd_strerror(failure));
        return;
      }
      n = snd_pcm_recover(core.pcm, failure, 1);  // underrun or suspend
      if (n < 0) {
        lose_device(core, snd_strerror(static_cast<int>(n)));
        return;
      }
      continue;
    }
    p += static_cast<std::size_t>(n) * frame_bytes;
    left -= static_cast<snd_pcm_uframes_t>(n);
    last_taken = std::chrono::steady_clock::now();
    failures = 0;
    core.frames_written.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
  }
}

// After a period of silence: the silence that lets the buffer play out, one period per period for
// sinks that take frames at once (ALSA null, file); new work (a load, a seek) cuts it short.
void pace_silence(OutputCore& core, AudioThread& t, std::uint32_t work_seen) {
  t.next_silence = std::max(t.next_silence + t.period_time, std::chrono::steady_clock::now() - t.period_time);
  wait_for_work(core, work_seen, t.next_silence);
}

}  // namespace

void audio_thread_main(OutputCore* core) {
  pthread_setname_np(pthread_self(), "kelvo-audio");
  AudioThread t(*core);
  while (core->running.load(std::memory_order_acquire) && !core->lost.load(std::memory_order_relaxed)) {
    // Work asked for from here on wakes a stopped device again.
    const std::uint32_t work_seen = core->work.load(std::memory_order_acquire);
    const bool active = mix_period(*core, t);
    t.quiet_frames = active ? 0 : t.quiet_frames + t.period;
    if (!active && t.quiet_frames > t.drain_frames) {
      rest_until_work(*core, t, work_seen);
      continue;
    }
    if (t.stopped) {
      wake_device(*core, t.paused);
      t.stopped = t.paused = false;
    }
    write_period(*core, t);
    if (core->lost.load(std::memory_order_relaxed)) break;
    if (active)
      t.next_silence = std::chrono::steady_clock::now();
    else
      pace_silence(*core, t, work_seen);
  }
}

}  // namespace kelvo::detail
