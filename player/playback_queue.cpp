#include "player/playback_queue.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <chrono>
#include <thread>
#include <vector>

#include "player/audio_thread.hpp"
#include "player/output_core.hpp"

namespace kelvo {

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

void PlaybackQueue::release_finished() {
  const std::uint64_t finished = core_->finished.load(std::memory_order_acquire);
  for (; reclaimed_ < finished; ++reclaimed_) core_->entries[reclaimed_ % detail::kSlots].release();
}

void PlaybackQueue::append(SourcePtr source, float gain) {
  if (!source || core_->stopped.load()) return;
  release_finished();
  while (core_->appended.load() - reclaimed_ >= detail::kSlots) {  // never in practice: two are queued at most
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    release_finished();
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

std::size_t PlaybackQueue::len() const {
  return static_cast<std::size_t>(core_->appended.load(std::memory_order_acquire) - core_->finished_by_now());
}

std::optional<std::chrono::steady_clock::time_point> PlaybackQueue::foreseen_end() const {
  const std::int64_t at = core_->dry_at.load(std::memory_order_acquire);
  if (at == 0 || core_->finished_by_now() >= core_->appended.load(std::memory_order_acquire)) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at));
}

std::size_t PlaybackQueue::mixed_len() {
  release_finished();
  return static_cast<std::size_t>(core_->appended.load(std::memory_order_acquire) -
                                  core_->finished.load(std::memory_order_acquire));
}

void PlaybackQueue::on_event(std::function<void()> notify) {
  core_->on_event = std::move(notify);
}

void PlaybackQueue::set_paused(bool paused) {
  core_->paused.store(paused, std::memory_order_release);
  detail::wake_audio_thread(*output_);
}

bool PlaybackQueue::is_paused() const {
  return core_->paused.load();
}
void PlaybackQueue::set_volume(float factor) {
  core_->volume.store(factor);
}
float PlaybackQueue::volume() const {
  return core_->volume.load();
}
double PlaybackQueue::position() const {
  return core_->heard_now();
}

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
