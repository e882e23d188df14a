#include "player/decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "player/error_text.hpp"
#include "player/flac_decoder.hpp"
#include "player/frame_convert.hpp"
#include "player/pending_frames.hpp"

namespace kelvo {

namespace {

constexpr int kReaderBuffer = 8192;
// The containers the player reads (FFmpeg's demuxer names): MP4, Matroska/WebM, Ogg, WAV, AIFF,
// CAF, and bare MPEG audio, ADTS AAC and FLAC.
constexpr const char* kContainers = "mov,matroska,ogg,wav,aiff,caf,mp3,aac,flac";

// A demuxer that would open another input (an HLS or concat list, an MP4 reference) gets none:
// the track's own bytes are all the player reads.
int refuse_other_input(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}
constexpr std::size_t kReservedFrames = 16384;

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) < 0) std::snprintf(text, sizeof text, "error %d", code);
  return text;
}

class FfmpegDecoder final : public ByteInputSource {
 public:
  explicit FfmpegDecoder(ByteInput input) : ByteInputSource(std::move(input)) {}

  ~FfmpegDecoder() override { close(); }
  FfmpegDecoder(const FfmpegDecoder&) = delete;
  FfmpegDecoder& operator=(const FfmpegDecoder&) = delete;

  // Empty on success, else the description of the failure (or of the stream left to libFLAC:
  // see `left_to_libflac`).
  std::string open() {
    if (std::string failure = open_container(); !failure.empty()) return failure;
    if (std::string failure = open_stream(); !failure.empty()) return failure;
    read_timeline();
    if (std::string failure = prime_first_frame(); !failure.empty()) return failure;
    hide_size_ = false;
    return {};
  }

  std::uint16_t channels() const override { return channels_; }
  std::uint32_t sample_rate() const override { return rate_; }
  std::optional<double> total_duration() const override { return duration_; }
  bool duration_exact() const override { return duration_exact_; }

  std::size_t read(float* out, std::size_t frames) override {
    return pending_.hand_out(out, frames, channels_, [this] { return decode_more(); });
  }

  std::string seek(double seconds) override {
    if (!(seconds > 0)) seconds = 0;
    // Beyond a length the container states: land at the end. An estimated length holds nothing
    // back; a target past the real end finds the end below.
    if (duration_ && duration_exact_ && seconds > *duration_) seconds = *duration_;
    const double frames = std::min(seconds * rate_, 9.0e15);
    const std::int64_t target = first_ts_ + static_cast<std::int64_t>(std::llround(frames));
    const std::int64_t ts = av_rescale_q(target - preroll_, AVRational{1, static_cast<int>(rate_)}, time_base_);
    read_error_.clear();
    avio_->error = 0;  // a read that gave way to this seek left its failure here
    int rc = 0;
    if (count_frames_) {
      rc = av_seek_frame(format_, stream_, 0, AVSEEK_FLAG_BACKWARD);
      if (rc < 0) rc = av_seek_frame(format_, -1, 0, AVSEEK_FLAG_BYTE);
    } else {
      rc = avformat_seek_file(format_, stream_, std::numeric_limits<std::int64_t>::min(), ts, ts, 0);
      if (rc < 0) rc = av_seek_frame(format_, stream_, ts, AVSEEK_FLAG_BACKWARD);
      if (rc < 0 && ts < 0) rc = av_seek_frame(format_, stream_, 0, AVSEEK_FLAG_BACKWARD);  // before the start
    }
    if (rc < 0 && !duration_exact_ && read_error_.empty() && target > next_ts_) {
      // Nothing to land on that far: the target lies past the real end of a track whose length
      // was only estimated. The track ends there.
      avcodec_flush_buffers(codec_);
      pending_.clear();
      draining_ = ended_ = true;
      return {};
    }
    if (rc < 0) return describe(rc);
    avcodec_flush_buffers(codec_);
    converter_.reset();
    pending_.clear();
    draining_ = ended_ = false;
    skip_to_ = target;
    next_ts_ = count_frames_ ? first_ts_ : target - preroll_;
    return {};
  }

  // True when `open` stopped at a FLAC file of 32-bit samples: FFmpeg 5's FLAC decoder decodes
  // none of its frames, and its parser reads the whole download looking for one, so every such
  // stream, whatever the FFmpeg, is decoded by libFLAC (`open_decoder`).
  bool left_to_libflac() const { return left_to_libflac_; }

  // The byte input back, once everything of FFmpeg's over it is freed.
  ByteInput take_input() {
    close();
    return std::move(input_);
  }

 private:
  void close() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&codec_);
    avformat_close_input(&format_);
    if (avio_) {
      av_freep(&avio_->buffer);
      avio_context_free(&avio_);
    }
  }

  // The reader over the byte input and the container on it, its streams analysed.
  std::string open_container() {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kReaderBuffer));
    if (!buffer) return av_error_text(AVERROR(ENOMEM));
    avio_ = avio_alloc_context(buffer, kReaderBuffer, 0, this, &FfmpegDecoder::read_bytes, nullptr,
                               &FfmpegDecoder::seek_bytes);
    if (!avio_) {
      av_free(buffer);
      return av_error_text(AVERROR(ENOMEM));
    }
    avio_->seekable = AVIO_SEEKABLE_NORMAL;
    format_ = avformat_alloc_context();
    if (!format_) return av_error_text(AVERROR(ENOMEM));
    format_->pb = avio_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    format_->interrupt_callback = {&FfmpegDecoder::interrupted, this};
    format_->format_whitelist = av_strdup(kContainers);
    format_->io_open = refuse_other_input;
    // The stream analysis reads ahead of playback, and on a growing file it waits for what it
    // reads; a single audio stream needs little of it.
    format_->probesize = 65536;
    format_->max_analyze_duration = AV_TIME_BASE / 4;

    // The container is recognised from the content, with the size kept back while it is; then
    // the demuxers that would only read the end for tags or a length go on without it.
    hide_size_ = !input_.file->state().complete.load();
    const AVInputFormat* probed = nullptr;
    int rc = av_probe_input_buffer2(avio_, &probed, "", nullptr, 0, 0);
    if (rc < 0) return describe(rc);
    if (!probed || av_match_list(probed->name, kContainers, ',') <= 0)
      return std::string("not a container the player reads: ") + (probed ? probed->name : "unknown");
    hide_size_ = hide_size_ && reads_end_only_for_tags(probed);
    // How each takes "no size": the Ogg demuxer skips its look at the last page on a failure (a 0
    // would make it read every page from the start); the MP3 and ADTS demuxers skip the tags on a
    // 0, and MP3 keeps the frame count of its Xing/Info header only without a size to compare.
    hidden_size_ = probed && std::strcmp(probed->name, "ogg") == 0 ? AVERROR(ENOSYS) : 0;
    rc = avformat_open_input(&format_, "", probed, nullptr);
    if (rc < 0) return describe(rc);
    if (const char* why = flac_for_libflac()) {
      left_to_libflac_ = true;
      return why;
    }
    rc = avformat_find_stream_info(format_, nullptr);
    if (rc < 0) return describe(rc);
    header_end_ = format_->pb ? avio_tell(format_->pb) : 0;
    return {};
  }

  // The best audio stream, the others discarded, and its codec.
  std::string open_stream() {
    const AVCodec* codec = nullptr;
    stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream_ < 0) return describe(stream_);
    for (unsigned i = 0; i < format_->nb_streams; ++i)
      if (static_cast<int>(i) != stream_) format_->streams[i]->discard = AVDISCARD_ALL;
    codec_id_ = codec;
    if (std::string failure = open_codec(true); !failure.empty()) return failure;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!packet_ || !frame_) return av_error_text(AVERROR(ENOMEM));
    return {};
  }

  // The stream's time base, rate, channels and length as the container states them, and how a
  // seek lands.
  void read_timeline() {
    const AVStream* stream = format_->streams[stream_];
    time_base_ = stream->time_base;
    rate_ = static_cast<std::uint32_t>(codec_->sample_rate);
    channels_ = static_cast<std::uint16_t>(codec_->ch_layout.nb_channels);
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
      duration_ = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    else if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0)
      duration_ = static_cast<double>(format_->duration) / AV_TIME_BASE;
    // A length worked out from the bit rate (an MP3 without a header, ADTS) is a guess.
    duration_exact_ = format_->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE;
    // MP4's edit list states the exact length; the demuxer trims the encoder delay but leaves the
    // padding of the last frame, which is cut here.
    const bool exact_length = std::strncmp(format_->iformat->name, "mov,", 4) == 0;
    if (exact_length && stream->duration != AV_NOPTS_VALUE && stream->duration > 0 && codec_->sample_rate > 0)
      length_ = av_rescale_q(stream->duration, stream->time_base, AVRational{1, codec_->sample_rate});
    if (codec_->sample_rate > 0) {
      preroll_ = codec_->sample_rate / 10;  // lets lossy decoders settle before the target
      if (stream->codecpar->seek_preroll > preroll_) preroll_ = stream->codecpar->seek_preroll;
    }
    // ADPCM blocks get timestamps estimated from an average byte rate: their frames are counted
    // from the start instead, and a seek decodes forward from there (cheap for ADPCM).
    count_frames_ = codec_->codec_id >= AV_CODEC_ID_ADPCM_IMA_QT && codec_->codec_id < AV_CODEC_ID_AMR_NB;
  }

  // Decodes the first frame, which fixes the rate and layout actually delivered and the start
  // timestamp.
  std::string prime_first_frame() {
    bool got = prime();
    if ((!got || invalid_ > 0) && read_error_.empty() && codec_->codec_id == AV_CODEC_ID_FLAC &&
        codec_->extradata_size > 0) {
      // A FLAC stream header that contradicts the frames (a wrong bit depth or block size) makes
      // the first frames fail: they carry what they need, so decode them without it, from the
      // start.
      primed_ = false;
      pending_.clear();
      if (std::string failure = open_codec(false); !failure.empty()) return failure;
      if (av_seek_frame(format_, stream_, 0, AVSEEK_FLAG_BACKWARD) < 0) avio_seek(avio_, header_end_, SEEK_SET);
      draining_ = ended_ = false;
      first_error_ = 0;
      got = prime();
    }
    if (!got && !read_error_.empty()) return read_error_;
    // Nothing decodes: a track that would end before a sound is a failure, with FFmpeg's words.
    if (!got) return describe(first_error_ < 0 ? first_error_ : AVERROR_INVALIDDATA);
    if (rate_ == 0 || channels_ == 0) return av_error_text(AVERROR_INVALIDDATA);
    return {};
  }

  static int read_bytes(void* opaque, std::uint8_t* buffer, int size) {
    auto& self = *static_cast<FfmpegDecoder*>(opaque);
    const IoResult r = self.input_.file->read(buffer, static_cast<std::size_t>(size));
    if (!r.ok) {
      self.read_error_ = r.error;
      return AVERROR(EIO);
    }
    if (r.value == 0) return AVERROR_EOF;
    return static_cast<int>(r.value);
  }

  static std::int64_t seek_bytes(void* opaque, std::int64_t offset, int whence) {
    auto& self = *static_cast<FfmpegDecoder*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) {
      if (self.size_hidden()) return self.hidden_size_;
      return self.input_.length > 0 ? static_cast<std::int64_t>(self.input_.length) : AVERROR(ENOSYS);
    }
    SeekFrom from = SeekFrom::Start;
    if (whence == SEEK_CUR)
      from = SeekFrom::Current;
    else if (whence == SEEK_END)
      from = SeekFrom::End;
    else if (whence != SEEK_SET)
      return AVERROR(EINVAL);
    if (from == SeekFrom::End && self.size_hidden()) return AVERROR(ENOSYS);
    const IoResult r = self.input_.file->seek(from, offset);
    if (!r.ok) {
      self.read_error_ = r.error;
      return AVERROR(EIO);
    }
    return r.value;
  }

  static int interrupted(void* opaque) {
    auto& self = *static_cast<FfmpegDecoder*>(opaque);
    return self.input_.guard && self.input_.guard->cancelled() ? 1 : 0;
  }

  // The end stays hidden while the container opens, until the download has reached it.
  bool size_hidden() const { return hide_size_ && !input_.file->state().complete.load(); }

  // Demuxers that seek to the end at open only for tags (ID3v1, APE) or the length (Ogg's last
  // page), and play from the start without them.
  static bool reads_end_only_for_tags(const AVInputFormat* format) {
    if (!format || !format->name) return false;
    const std::string name = format->name;
    return name == "ogg" || name == "mp3" || name == "aac";
  }

  // A FLAC file (not FLAC inside another container) that libFLAC decodes, and why; null for the
  // others. Its STREAMINFO (the demuxer's extradata) states 32 bits per sample; or blocks larger
  // than 8,192 samples, in which FFmpeg's seeks find no place; or its block sizes vary while its
  // first frame has the blocking strategy bit clear: the way variable block sizes were written
  // before that bit, each frame numbered by its first sample, which FFmpeg takes for a frame
  // number (its timestamps then run far ahead and seeks land anywhere).
  const char* flac_for_libflac() {
    if (std::strcmp(format_->iformat->name, "flac") != 0 || format_->nb_streams == 0) return nullptr;
    const AVCodecParameters* par = format_->streams[0]->codecpar;
    if (par->codec_id != AV_CODEC_ID_FLAC || par->extradata_size < 34) return nullptr;
    const std::uint8_t* info = par->extradata;
    // The depth less one: the last bit of byte 12 and the first four of byte 13.
    const int bits = ((info[12] & 1) << 4 | info[13] >> 4) + 1;
    if (bits == 32) return "a FLAC stream of 32-bit samples";
    const unsigned min_block = info[0] << 8 | info[1], max_block = info[2] << 8 | info[3];
    if (max_block > 8192) return "a FLAC stream of large blocks";
    if (min_block < max_block && first_frame_numbers_samples()) return "a FLAC stream of variable blocks";
    return nullptr;
  }

  // Whether the first frame of a native FLAC file has the blocking strategy bit clear. Reads the
  // file's start past its metadata, then puts the reader back where FFmpeg left it.
  bool first_frame_numbers_samples() {
    ProgressiveFile& file = *input_.file;
    const std::uint64_t was = file.position();
    auto read_at = [&](std::uint64_t at, std::uint8_t* out, std::size_t n) {
      if (!file.seek(SeekFrom::Start, static_cast<std::int64_t>(at)).ok) return false;
      for (std::size_t got = 0; got < n;) {
        const IoResult r = file.read(out + got, n - got);
        if (!r.ok || r.value == 0) return false;
        got += static_cast<std::size_t>(r.value);
      }
      return true;
    };
    bool clear = false;
    std::uint8_t head[4];
    if (read_at(0, head, 4) && std::memcmp(head, "fLaC", 4) == 0) {
      std::uint64_t at = 4;
      for (int blocks = 0; blocks < 128 && read_at(at, head, 4); ++blocks) {
        at += 4 + (static_cast<std::uint64_t>(head[1]) << 16 | head[2] << 8 | head[3]);
        if (head[0] & 0x80) {
          std::uint8_t sync[2];
          clear = read_at(at, sync, 2) && sync[0] == 0xFF && sync[1] == 0xF8;
          break;
        }
      }
    }
    file.seek(SeekFrom::Start, static_cast<std::int64_t>(was));
    return clear;
  }

  // (Re)builds the codec from the stream's parameters, with or without its header (extradata).
  std::string open_codec(bool with_header) {
    avcodec_free_context(&codec_);
    AVStream* stream = format_->streams[stream_];
    codec_ = avcodec_alloc_context3(codec_id_);
    if (!codec_) return av_error_text(AVERROR(ENOMEM));
    int rc = avcodec_parameters_to_context(codec_, stream->codecpar);
    if (rc < 0) return describe(rc);
    if (!with_header) {
      av_freep(&codec_->extradata);
      codec_->extradata_size = 0;
    }
    codec_->pkt_timebase = stream->time_base;  // lets the decoder's delay trimming keep timestamps
    rc = avcodec_open2(codec_, codec_id_, nullptr);
    if (rc < 0) return describe(rc);
    return {};
  }

  bool prime() {
    priming_ = true;
    const bool got = decode_more();
    priming_ = false;
    return got;
  }

  // A read failure of the download names itself; other failures are FFmpeg's.
  std::string describe(int code) const { return read_error_.empty() ? av_error_text(code) : read_error_; }

  // Decodes until new frames are pending; false at the end of the track.
  bool decode_more() {
    while (!ended_) {
      int rc = avcodec_receive_frame(codec_, frame_);
      if (rc == 0) {
        const bool got = take_frame();
        av_frame_unref(frame_);
        if (got) return true;
        continue;
      }
      if (rc == AVERROR_INVALIDDATA) {  // a damaged frame is skipped
        ++invalid_;
        continue;
      }
      if (rc != AVERROR(EAGAIN) || draining_) {
        if (rc != AVERROR_EOF && first_error_ == 0) first_error_ = rc;
        ended_ = true;
        break;
      }
      rc = av_read_frame(format_, packet_);
      if (rc < 0) {
        // End of data or a failed read (the download failed): play out what the decoder holds.
        if (rc != AVERROR_EOF && first_error_ == 0) first_error_ = rc;
        draining_ = true;
        avcodec_send_packet(codec_, nullptr);
        continue;
      }
      if (packet_->stream_index == stream_) {
        rc = avcodec_send_packet(codec_, packet_);
        if (rc == AVERROR_INVALIDDATA) ++invalid_;
        if (rc < 0 && rc != AVERROR_INVALIDDATA && rc != AVERROR(EAGAIN) && first_error_ == 0) first_error_ = rc;
      }
      av_packet_unref(packet_);
    }
    if (converter_.active()) {  // the stream ended in a changed form: what the converter holds is its end
      pending_.clear();
      converter_.flush(pending_.samples, pending_.len, channels_);
      return pending_.len > 0;
    }
    return false;
  }

  // A frame whose rate or channel count differs from the first frame's (a stream that changes
  // mid-way) is converted to the first one's; what the converter still holds when the stream
  // changes back is played first.
  bool differs(const AVFrame* frame) const {
    return (frame->sample_rate > 0 && static_cast<std::uint32_t>(frame->sample_rate) != rate_) ||
           (frame->ch_layout.nb_channels > 0 && frame->ch_layout.nb_channels != channels_);
  }

  // Converts the decoded frame into `pending_`, dropping what lies before a seek target.
  bool take_frame() {
    const int count = frame_->nb_samples;
    if (count <= 0) return false;
    if (priming_ && !primed_) {
      if (frame_->sample_rate > 0) rate_ = static_cast<std::uint32_t>(frame_->sample_rate);
      if (frame_->ch_layout.nb_channels > 0) channels_ = static_cast<std::uint16_t>(frame_->ch_layout.nb_channels);
      pending_.samples.resize(std::max<std::size_t>(kReservedFrames, count) * channels_);
    }
    pending_.clear();
    if (primed_ && differs(frame_)) {
      // Timestamps in the first frame's rate; the frame is played whole (no trimming inside it).
      const std::int64_t out_count = av_rescale(count, rate_, frame_->sample_rate > 0 ? frame_->sample_rate : rate_);
      std::int64_t ts = next_ts_;
      const std::int64_t pts = frame_->pts != AV_NOPTS_VALUE ? frame_->pts : frame_->best_effort_timestamp;
      if (pts != AV_NOPTS_VALUE && !count_frames_)
        ts = av_rescale_q(pts, time_base_, AVRational{1, static_cast<int>(rate_)});
      next_ts_ = ts + out_count;
      if (skip_to_ != std::numeric_limits<std::int64_t>::min()) {
        if (ts + out_count <= skip_to_) return false;
        skip_to_ = std::numeric_limits<std::int64_t>::min();
      }
      return converter_.convert(frame_, rate_, channels_, pending_.samples, pending_.len) && pending_.len > 0;
    }
    converter_.flush(pending_.samples, pending_.len,
                     channels_);  // back to the first frame's form: the converter's tail plays first
    std::int64_t ts = next_ts_;
    // `pts` has the decoder's delay trimming applied; the best-effort guess may not.
    const std::int64_t pts = frame_->pts != AV_NOPTS_VALUE ? frame_->pts : frame_->best_effort_timestamp;
    if (pts != AV_NOPTS_VALUE && !count_frames_)
      ts = av_rescale_q(pts, time_base_, AVRational{1, static_cast<int>(rate_)});
    if (priming_ && !primed_) {
      first_ts_ = ts;
      primed_ = true;
    }
    next_ts_ = ts + count;
    int first = 0;
    if (skip_to_ != std::numeric_limits<std::int64_t>::min()) {
      if (ts + count <= skip_to_) return pending_.len > 0;
      if (ts < skip_to_) first = static_cast<int>(skip_to_ - ts);
      skip_to_ = std::numeric_limits<std::int64_t>::min();
    }
    int last = count;
    if (length_ > 0) {
      const std::int64_t end = first_ts_ + length_;
      if (ts + first >= end) return pending_.len > 0;
      if (ts + count > end) last = static_cast<int>(end - ts);
    }
    const std::size_t need = static_cast<std::size_t>(last - first) * channels_;
    const std::size_t tail = pending_.len;
    if (pending_.samples.size() < tail + need)
      pending_.samples.resize(tail + need);  // only for a frame larger than any before
    if (!convert_frame(frame_, first, last - first, channels_, pending_.samples.data() + tail)) return tail > 0;
    pending_.len = tail + need;
    return true;
  }

  AVIOContext* avio_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int stream_ = -1;
  AVRational time_base_{1, 1};
  std::uint32_t rate_ = 0;
  std::uint16_t channels_ = 0;
  std::optional<double> duration_;
  PendingFrames pending_;      // converted frames of the last decoded frame
  std::int64_t first_ts_ = 0;  // stream timestamp, in frames, of the track's first frame
  std::int64_t length_ = 0;    // exact length in frames when the container states it, else 0
  std::int64_t preroll_ = 0;   // frames decoded and dropped before a seek target
  std::int64_t next_ts_ = 0;   // expected timestamp of the next decoded frame
  std::int64_t skip_to_ = std::numeric_limits<std::int64_t>::min();  // frames before it are dropped
  bool draining_ = false;
  bool ended_ = false;
  bool duration_exact_ = true;
  bool hide_size_ = false;        // while the container opens: see `reads_end_only_for_tags`
  std::int64_t hidden_size_ = 0;  // the answer to the size question meanwhile
  bool count_frames_ = false;     // timestamps are not trusted; frames are counted from the start
  bool priming_ = false;
  bool primed_ = false;
  int first_error_ = 0;
  std::string read_error_;  // text of the byte reader's last failure
  const AVCodec* codec_id_ = nullptr;
  int invalid_ = 0;  // packets or frames the decoder refused as damaged
  bool left_to_libflac_ = false;
  std::int64_t header_end_ = 0;  // byte offset of the first packet, for a decode from the start again
  // Conversion of frames whose rate or layout differs from the first frame's, for the input it
  // was built for.
  ChangedFormConverter converter_;
};

}  // namespace

std::variant<SourcePtr, std::string> open_decoder(ByteInput input) {
  auto decoder = std::make_unique<FfmpegDecoder>(std::move(input));
  if (std::string failure = decoder->open(); !failure.empty()) {
    if (!decoder->left_to_libflac()) return "decode: " + failure;
    auto flac = open_flac_decoder(decoder->take_input());
    if (auto* flac_failure = std::get_if<std::string>(&flac)) return "decode: " + *flac_failure;
    return flac;
  }
  return SourcePtr(std::move(decoder));
}

std::variant<SourcePtr, std::string> open_decoder_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error_text(errno);
  struct stat st {};
  ::fstat(fd, &st);
  auto state = std::make_shared<DownloadState>();
  state->downloaded = static_cast<std::uint64_t>(st.st_size);
  state->total = static_cast<std::uint64_t>(st.st_size);
  state->complete = true;
  ByteInput input;
  input.guard = std::make_shared<WaitGuard>();
  input.file = std::make_unique<ProgressiveFile>(state, fd, input.guard.get());
  input.length = static_cast<std::uint64_t>(st.st_size);
  return open_decoder(std::move(input));
}

}  // namespace kelvo
