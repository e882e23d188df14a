#include "player/spectrum_tap.hpp"

#include <mutex>

namespace kelvo {

SpectrumTap::SpectrumTap(SourcePtr inner, SharedSpectrumBuffer& ring) : inner_(std::move(inner)), ring_(ring) {
  std::lock_guard lock(ring_.mutex);
  ring_.buffer.sample_rate = inner_->sample_rate();
  ring_.buffer.channels = inner_->channels() == 0 ? 1 : inner_->channels();
}

std::size_t SpectrumTap::read(float* out, std::size_t frames) {
  const std::size_t got = inner_->read(out, frames);
  if (got == 0) return 0;
  std::unique_lock lock(ring_.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return got;  // a reader is copying; these samples go unrecorded
  auto& ring = ring_.buffer;
  const std::size_t count = got * inner_->channels();
  // Only the last ring's worth can survive; earlier samples would be overwritten at once.
  const std::size_t skip = count > kSpectrumRingSize ? count - kSpectrumRingSize : 0;
  std::uint64_t index = (ring.write_index + skip) % kSpectrumRingSize;
  for (std::size_t i = skip; i < count; ++i) {
    ring.samples[index] = out[i];
    index = index + 1 == kSpectrumRingSize ? 0 : index + 1;
  }
  ring.write_index = index;
  return got;
}

SourcePtr spectrum_tap_new(SourcePtr source) {
  return std::make_unique<SpectrumTap>(std::move(source), spectrum_buffer());
}

}  // namespace kelvo
