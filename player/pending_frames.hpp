// The frames a decoder has decoded but not yet handed to its reader (internal to player/).
//
// Threads: none of its own; used by the thread that reads the decoder.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kelvo {

// Interleaved floats of decoded frames; those from `pos` up to `len` are still to be read.
struct PendingFrames {
  std::vector<float> samples;
  std::size_t pos = 0;  // in floats
  std::size_t len = 0;  // in floats

  void clear() { pos = len = 0; }

  // Copies up to `frames` frames of `channels` floats into `out`, calling `decode_more` whenever
  // the pending ones run out; it refills them and answers false at the end. The frames copied:
  // fewer only at the end.
  template <class DecodeMore>
  std::size_t hand_out(float* out, std::size_t frames, std::uint16_t channels, DecodeMore&& decode_more) {
    std::size_t done = 0;
    while (done < frames) {
      if (pos < len) {
        const std::size_t take = std::min(frames - done, (len - pos) / channels);
        std::memcpy(out + done * channels, samples.data() + pos, take * channels * sizeof(float));
        pos += take * channels;
        done += take;
        continue;
      }
      if (!decode_more()) break;
    }
    return done;
  }
};

}  // namespace kelvo
