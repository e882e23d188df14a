#include "player/spectrum_buffer.hpp"

namespace kelvo {

SharedSpectrumBuffer& spectrum_buffer() {
  static auto* ring = new SharedSpectrumBuffer;  // never freed: the audio thread may outlive statics
  return *ring;
}

SpectrumBuffer spectrum_snapshot() {
  auto& ring = spectrum_buffer();
  std::lock_guard lock(ring.mutex);
  return ring.buffer;
}

}  // namespace kelvo
