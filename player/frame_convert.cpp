/*
 * Turns decoded FFmpeg frames into interleaved float samples in two ways. `convert_frame` reads
 * each sample directly and scales it to float, with no resampling; it picks a template instance by
 * the frame's sample format. `ChangedFormConverter` keeps one swresample context for the input
 * form it last saw, identified by rate, format and layout. When that form changes, it first
 * flushes the old context's buffered tail into `pending` and then builds a new context. `flush`
 * drains the context and frees it, so the next `convert` always starts a fresh one.
 */
#include "player/frame_convert.hpp"

#include <algorithm>

namespace kelvo {

namespace {

template <typename T>
float to_float(T v);
// Unsigned 8-bit samples are centred on 128: 0 becomes -1.0, 128 becomes 0 and 255 becomes
// 127/128.
template <>
float to_float(std::uint8_t v) {
  return (static_cast<int>(v) - 128) / 128.0f;
}
template <>
float to_float(std::int16_t v) {
  return v / 32768.0f;
}
template <>
float to_float(std::int32_t v) {
  // The division is done in double before narrowing, because a float divisor would round the
  // 32-bit value first.
  return static_cast<float>(v / 2147483648.0);
}
template <>
float to_float(std::int64_t v) {
  return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
}
template <>
float to_float(float v) {
  return v;
}
template <>
float to_float(double v) {
  return static_cast<float>(v);
}

template <typename T>
void convert(const AVFrame* frame, bool planar, int src_channels, int first, int count, int channels, float* out) {
  const int shared = std::min(src_channels, channels);
  for (int i = 0; i < count; ++i) {
    float* dst = out + static_cast<std::size_t>(i) * channels;
    for (int c = 0; c < shared; ++c) {
      const T* plane = planar ? reinterpret_cast<const T*>(frame->extended_data[c])
                              : reinterpret_cast<const T*>(frame->extended_data[0]);
      // Interleaved stereo with first 10, i 2 and channel 1 reads index 12*2+1 = 25. Planar data
      // reads index 12 of channel 1's own plane.
      const std::size_t index =
          planar ? static_cast<std::size_t>(first + i) : static_cast<std::size_t>(first + i) * src_channels + c;
      dst[c] = to_float<T>(plane[index]);
    }
    for (int c = shared; c < channels; ++c) dst[c] = 0.0f;
  }
}

}  // namespace

bool convert_frame(const AVFrame* frame, int first, int count, int channels, float* out) {
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const bool planar = av_sample_fmt_is_planar(format);
  const int src = frame->ch_layout.nb_channels;
  // Mapping to the packed format lets one case serve both layouts; `planar` keeps the difference.
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      convert<std::uint8_t>(frame, planar, src, first, count, channels, out);
      return true;
    case AV_SAMPLE_FMT_S16:
      convert<std::int16_t>(frame, planar, src, first, count, channels, out);
      return true;
    case AV_SAMPLE_FMT_S32:
      convert<std::int32_t>(frame, planar, src, first, count, channels, out);
      return true;
    case AV_SAMPLE_FMT_S64:
      convert<std::int64_t>(frame, planar, src, first, count, channels, out);
      return true;
    case AV_SAMPLE_FMT_FLT:
      convert<float>(frame, planar, src, first, count, channels, out);
      return true;
    case AV_SAMPLE_FMT_DBL:
      convert<double>(frame, planar, src, first, count, channels, out);
      return true;
    default:
      return false;
  }
}

ChangedFormConverter::~ChangedFormConverter() {
  swr_free(&converter_);
  av_channel_layout_uninit(&layout_);
}

void ChangedFormConverter::flush(std::vector<float>& pending, std::size_t& pending_len, std::uint16_t channels) {
  if (!converter_) return;
  // With no new input this gives the most frames the context can still release, and `pending`
  // grows to hold that many after `pending_len`.
  const int room = swr_get_out_samples(converter_, 0);
  if (room > 0) {
    pending.resize(std::max(pending.size(), pending_len + static_cast<std::size_t>(room) * channels));
    auto* out = reinterpret_cast<std::uint8_t*>(pending.data() + pending_len);
    const int got = swr_convert(converter_, &out, room, nullptr, 0);
    if (got > 0) pending_len += static_cast<std::size_t>(got) * channels;
  }
  // The context is freed even when nothing came out, so a later `convert` always builds a new one.
  swr_free(&converter_);
}

bool ChangedFormConverter::convert(const AVFrame* frame, std::uint32_t rate, std::uint16_t channels,
                                   std::vector<float>& pending, std::size_t& pending_len) {
  const bool same_input = converter_ && frame->sample_rate == rate_ && frame->format == format_ &&
                          av_channel_layout_compare(&frame->ch_layout, &layout_) == 0;
  if (!same_input) {
    // The old form's tail goes first, so its samples come before this frame's in `pending`.
    flush(pending, pending_len, channels);
    AVChannelLayout in{}, out{};
    // An unspecified channel order is replaced by the default layout for the same channel count,
    // so swresample can map the channels.
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
      av_channel_layout_default(&in, frame->ch_layout.nb_channels);
    else
      av_channel_layout_copy(&in, &frame->ch_layout);
    av_channel_layout_default(&out, channels);
    const int rc = swr_alloc_set_opts2(&converter_, &out, AV_SAMPLE_FMT_FLT, static_cast<int>(rate), &in,
                                       static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&out);
    if (rc < 0 || swr_init(converter_) < 0) {
      av_channel_layout_uninit(&in);
      swr_free(&converter_);
      return false;
    }
    // `layout_` takes over `in`, which is why `in` is only uninitialised on the failure path.
    av_channel_layout_uninit(&layout_);
    layout_ = in;
    rate_ = frame->sample_rate;
    format_ = frame->format;
  }
  // This is the upper bound for this frame plus whatever is buffered, and it sets how far
  // `pending` grows.
  const int room = swr_get_out_samples(converter_, frame->nb_samples);
  if (room <= 0) return false;
  pending.resize(std::max(pending.size(), pending_len + static_cast<std::size_t>(room) * channels));
  auto* out = reinterpret_cast<std::uint8_t*>(pending.data() + pending_len);
  const int got =
      swr_convert(converter_, &out, room, const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
  if (got < 0) return false;
  pending_len += static_cast<std::size_t>(got) * channels;
  return true;
}

}  // namespace kelvo
