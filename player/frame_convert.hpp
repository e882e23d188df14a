// Decoded FFmpeg audio frames turned into interleaved float samples (internal to player/).
//
// `convert_frame` copies frames of any packed or planar integer or float format as they are;
// `ChangedFormConverter` resamples the frames of a stream that changes its rate or channel layout
// mid-way to the form the stream started with.
//
// Threads: none of their own; each converter is used by the one thread that decodes.
#pragma once

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvo {

// Copies `count` frames starting at frame `first` of `frame` into `out`, interleaved, with
// `channels` channels (extra source channels dropped, missing ones silent). False for a sample
// format it does not know.
bool convert_frame(const AVFrame* frame, int first, int count, int channels, float* out);

// Converts frames whose rate or layout differs from the stream's first frame's, for the input it
// was built for; builds itself again when that input changes.
class ChangedFormConverter {
 public:
  ChangedFormConverter() = default;
  ~ChangedFormConverter();
  ChangedFormConverter(const ChangedFormConverter&) = delete;
  ChangedFormConverter& operator=(const ChangedFormConverter&) = delete;

  // A converter is built and may hold the tail of its input.
  bool active() const { return converter_ != nullptr; }
  // Drops the converter and what it holds.
  void reset() { swr_free(&converter_); }
  // Appends the converter's tail to `pending` (grown as needed) after `pending_len` floats, and
  // drops the converter.
  void flush(std::vector<float>& pending, std::size_t& pending_len, std::uint16_t channels);
  // Converts the whole frame to `rate` and `channels` after `pending_len` floats of `pending`;
  // false when it cannot.
  bool convert(const AVFrame* frame, std::uint32_t rate, std::uint16_t channels, std::vector<float>& pending,
               std::size_t& pending_len);

 private:
  SwrContext* converter_ = nullptr;
  AVChannelLayout layout_{};
  int rate_ = 0;
  int format_ = -1;
};

}  // namespace kelvo
