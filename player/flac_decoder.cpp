#include "player/flac_decoder.hpp"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "player/error_text.hpp"
#include "player/frame_convert.hpp"
#include "player/pending_frames.hpp"

extern "C" {
#include <libavutil/frame.h>
}

namespace kelvo {

namespace {

constexpr std::size_t kReservedFrames = 16384;

// Plain words for what libFLAC reports about the data.
const char* error_text(FLAC__StreamDecoderErrorStatus status) {
  switch (status) {
    case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
      return "invalid FLAC data (lost sync)";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
      return "invalid FLAC data (bad frame header)";
    case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
      return "invalid FLAC data (frame CRC mismatch)";
    case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM:
      return "invalid FLAC data (unparseable stream)";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_METADATA:
      return "invalid FLAC data (bad metadata)";
  }
  return "invalid FLAC data";
}

class FlacDecoder final : public ByteInputSource {
 public:
  explicit FlacDecoder(ByteInput input) : ByteInputSource(std::move(input)) {}

  ~FlacDecoder() override {
    if (decoder_) FLAC__stream_decoder_delete(decoder_);  // finishes it first; reads nothing more
    av_frame_free(&changed_frame_);
  }
  FlacDecoder(const FlacDecoder&) = delete;
  FlacDecoder& operator=(const FlacDecoder&) = delete;

  // Empty on success, else the description of the failure.
  std::string open() {
    const IoResult start = input_.file->seek(SeekFrom::Start, 0);
    if (!start.ok) return start.error;
    decoder_ = FLAC__stream_decoder_new();
    changed_frame_ = av_frame_alloc();
    if (!decoder_ || !changed_frame_) return kelvo::error_text(ENOMEM);
    FLAC__stream_decoder_set_md5_checking(decoder_, false);
    const FLAC__StreamDecoderInitStatus init = FLAC__stream_decoder_init_stream(
        decoder_, &FlacDecoder::read_bytes, &FlacDecoder::seek_bytes, &FlacDecoder::tell_bytes,
        &FlacDecoder::length_bytes, &FlacDecoder::at_end, &FlacDecoder::write_frame, &FlacDecoder::take_metadata,
        &FlacDecoder::note_error, this);
    if (init == FLAC__STREAM_DECODER_INIT_STATUS_MEMORY_ALLOCATION_ERROR) return kelvo::error_text(ENOMEM);
    if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK) return FLAC__StreamDecoderInitStatusString[init];
    if (!FLAC__stream_decoder_process_until_end_of_metadata(decoder_) || rate_ == 0 || channels_ == 0)
      return failure_text("no FLAC stream information");
    // The first frame: a track that would end before a sound is a failure.
    decode_more();
    if (pending_.len == 0) return failure_text("no FLAC frame decodes");
    return {};
  }

  std::uint16_t channels() const override { return channels_; }
  std::uint32_t sample_rate() const override { return rate_; }
  std::optional<double> total_duration() const override {
    if (total_frames_ == 0) return std::nullopt;
    return static_cast<double>(total_frames_) / rate_;
  }

  std::size_t read(float* out, std::size_t frames) override {
    return pending_.hand_out(out, frames, channels_, [this] { return decode_more(); });
  }

  std::string seek(double seconds) override {
    if (!(seconds > 0)) seconds = 0;
    const auto target = static_cast<FLAC__uint64>(std::llround(std::min(seconds * rate_, 9.0e15)));
    pending_.clear();
    converter_.reset();
    read_error_.clear();
    first_error_.reset();
    // A read that ended the source (a failed or given-up wait) leaves the decoder aborted, a failed
    // seek leaves it in error: either takes a flush before it moves again.
    recover();
    if (total_frames_ > 0 && target >= total_frames_) {  // at or beyond the stated end: the track ends there
      ended_ = true;
      return {};
    }
    ended_ = false;
    // libFLAC hands the frame holding the target over from the target frame on, into `pending_`.
    if (FLAC__stream_decoder_seek_absolute(decoder_, target)) return {};
    const bool past_unknown_end = total_frames_ == 0 && read_error_.empty() && !stopping();
    std::string failure = read_error_.empty() ? "FLAC seek failed" : read_error_;
    pending_.clear();
    recover();
    if (past_unknown_end) {  // nothing to land on that far in a stream that does not state its length
      ended_ = true;
      return {};
    }
    return failure;
  }

 private:
  // Decodes until a frame is pending; false at the end of the stream (its end, a failed read, or
  // a wait given up).
  bool decode_more() {
    pending_.clear();
    while (!ended_ && pending_.len == 0) {
      const bool ok = FLAC__stream_decoder_process_single(decoder_);
      const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(decoder_);
      if (!ok || state == FLAC__STREAM_DECODER_END_OF_STREAM || state == FLAC__STREAM_DECODER_ABORTED) ended_ = true;
    }
    // The stream ended in a changed form: what the converter holds is its end.
    if (ended_ && pending_.len == 0) converter_.flush(pending_.samples, pending_.len, channels_);
    return pending_.len > 0;
  }

  // A frame at another rate or channel count than the stream's (one that changes mid-way) is
  // converted to the stream's, as FFmpeg's frames are (player/frame_convert.hpp).
  bool convert_changed(const FLAC__Frame* frame, const FLAC__int32* const buffer[], double scale) {
    const std::size_t count = frame->header.blocksize;
    const unsigned channels = frame->header.channels;
    changed_.resize(count * channels);
    for (std::size_t i = 0; i < count; ++i)
      for (unsigned c = 0; c < channels; ++c) changed_[i * channels + c] = static_cast<float>(buffer[c][i] * scale);
    AVFrame* f = changed_frame_;
    av_channel_layout_uninit(&f->ch_layout);
    av_channel_layout_default(&f->ch_layout, static_cast<int>(channels));
    f->format = AV_SAMPLE_FMT_FLT;
    f->sample_rate = static_cast<int>(frame->header.sample_rate);
    f->nb_samples = static_cast<int>(count);
    f->data[0] = reinterpret_cast<std::uint8_t*>(changed_.data());
    f->linesize[0] = static_cast<int>(changed_.size() * sizeof(float));
    f->extended_data = f->data;
    return converter_.convert(f, rate_, channels_, pending_.samples, pending_.len);
  }

  void recover() {
    const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(decoder_);
    if (state == FLAC__STREAM_DECODER_ABORTED || state == FLAC__STREAM_DECODER_SEEK_ERROR)
      FLAC__stream_decoder_flush(decoder_);
  }

  bool stopping() const { return input_.guard && input_.guard->should_stop(); }

  // A read failure of the download names itself; then what libFLAC said of the data; else `fallback`.
  std::string failure_text(const char* fallback) const {
    if (!read_error_.empty()) return read_error_;
    if (first_error_) return error_text(*first_error_);
    return fallback;
  }

  static FlacDecoder& self(void* data) { return *static_cast<FlacDecoder*>(data); }

  static FLAC__StreamDecoderReadStatus read_bytes(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                                  void* data) {
    auto& s = self(data);
    // As FFmpeg's interrupt callback: an interrupted source reads nothing more, even what is there.
    if (s.input_.guard && s.input_.guard->cancelled()) {
      s.read_error_ = "interrupted";
      *bytes = 0;
      return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    const IoResult r = s.input_.file->read(buffer, *bytes);
    if (!r.ok) {
      s.read_error_ = r.error;
      *bytes = 0;
      return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    *bytes = static_cast<size_t>(r.value);
    return r.value == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }

  static FLAC__StreamDecoderSeekStatus seek_bytes(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* data) {
    auto& s = self(data);
    const IoResult r = s.input_.file->seek(SeekFrom::Start, static_cast<std::int64_t>(offset));
    if (!r.ok) {
      s.read_error_ = r.error;
      return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    }
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
  }

  static FLAC__StreamDecoderTellStatus tell_bytes(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* data) {
    *offset = self(data).input_.file->position();
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
  }

  // The byte length told at open, as FFmpeg is told it.
  static FLAC__StreamDecoderLengthStatus length_bytes(const FLAC__StreamDecoder*, FLAC__uint64* length, void* data) {
    const auto& s = self(data);
    if (s.input_.length == 0) return FLAC__STREAM_DECODER_LENGTH_STATUS_UNSUPPORTED;
    *length = s.input_.length;
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
  }

  // The end only once the download has ended there; before that a read waits for more.
  static FLAC__bool at_end(const FLAC__StreamDecoder*, void* data) {
    const auto& s = self(data);
    const DownloadState& state = s.input_.file->state();
    return state.complete.load() && !state.failed.load() && s.input_.file->position() >= state.downloaded.load();
  }

  static void take_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* data) {
    if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    auto& s = self(data);
    const FLAC__StreamMetadata_StreamInfo& info = metadata->data.stream_info;
    s.rate_ = info.sample_rate;
    s.channels_ = static_cast<std::uint16_t>(info.channels);
    s.total_frames_ = info.total_samples;
    s.pending_.samples.resize(std::max<std::size_t>(kReservedFrames, info.max_blocksize) * s.channels_);
  }

  // The frame scaled by its depth into `pending_`, with the stream's channel count (extra channels
  // of the frame dropped, missing ones silent, as `convert_frame` does).
  static FLAC__StreamDecoderWriteStatus write_frame(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                    const FLAC__int32* const buffer[], void* data) {
    auto& s = self(data);
    const std::size_t count = frame->header.blocksize;
    const std::uint16_t channels = s.channels_;
    const unsigned shared = std::min<unsigned>(frame->header.channels, channels);
    const unsigned bits = frame->header.bits_per_sample;
    if (channels == 0 || bits == 0 || bits > 32) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    const double scale = std::ldexp(1.0, 1 - static_cast<int>(bits));  // exact: a power of two
    if ((frame->header.sample_rate != 0 && frame->header.sample_rate != s.rate_) ||
        frame->header.channels != channels) {
      return s.convert_changed(frame, buffer, scale) ? FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE
                                                     : FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // Back to the stream's form: the converter's tail plays first.
    s.converter_.flush(s.pending_.samples, s.pending_.len, channels);
    const std::size_t tail = s.pending_.len;
    if (s.pending_.samples.size() < tail + count * channels) s.pending_.samples.resize(tail + count * channels);
    float* out = s.pending_.samples.data() + tail;
    for (std::size_t i = 0; i < count; ++i) {
      float* dst = out + i * channels;
      for (unsigned c = 0; c < shared; ++c) dst[c] = static_cast<float>(buffer[c][i] * scale);
      for (unsigned c = shared; c < channels; ++c) dst[c] = 0.0f;
    }
    s.pending_.len = tail + count * channels;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }

  // A damaged frame is skipped (libFLAC looks for the next one); the first complaint is kept for
  // a stream in which nothing decodes.
  static void note_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* data) {
    auto& s = self(data);
    if (!s.first_error_) s.first_error_ = status;
  }

  FLAC__StreamDecoder* decoder_ = nullptr;
  std::uint32_t rate_ = 0;
  std::uint16_t channels_ = 0;
  FLAC__uint64 total_frames_ = 0;     // STREAMINFO's total samples per channel; 0 = not stated
  PendingFrames pending_;             // the last decoded frame, converted
  ChangedFormConverter converter_;    // for frames of another rate or channel count
  std::vector<float> changed_;        // such a frame, interleaved
  AVFrame* changed_frame_ = nullptr;  // describes `changed_` to the converter
  bool ended_ = false;
  std::string read_error_;  // text of the byte reader's last failure
  std::optional<FLAC__StreamDecoderErrorStatus> first_error_;
};

}  // namespace

std::variant<SourcePtr, std::string> open_flac_decoder(ByteInput input) {
  auto decoder = std::make_unique<FlacDecoder>(std::move(input));
  if (std::string failure = decoder->open(); !failure.empty()) return failure;
  return SourcePtr(std::move(decoder));
}

}  // namespace kelvo
