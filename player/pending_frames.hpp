// Handing out the frames a decoder has decoded but not yet given to its reader (internal to player/).
//
// Threads: none of its own; used by the thread that reads the decoder.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kelvo {

// Copies up to `frames` interleaved frames of `channels` floats into `out`, from `pending` at float
// `pos` (advanced) up to float `len`, calling `decode_more` whenever they run out; it refills them
// and answers false at the end. The frames copied: fewer only at the end.
template <class DecodeMore>
std::size_t hand_out_frames(float* out, std::size_t frames, std::uint16_t channels, const std::vector<float>& pending,
                            std::size_t& pos, const std::size_t& len, DecodeMore&& decode_more) {
  std::size_t done = 0;
  while (done < frames) {
    if (pos < len) {
      const std::size_t take = std::min(frames - done, (len - pos) / channels);
      std::memcpy(out + done * channels, pending.data() + pos, take * channels * sizeof(float));
      pos += take * channels;
      done += take;
      continue;
    }
    if (!decode_more()) break;
  }
  return done;
}

}  // namespace kelvo
