// FFmpeg decoding of one track read through a byte reader, as a `SampleSource`.
//
// The container is recognised from the content; the decoder trims encoder delay and padding
// where the container or stream tells them (MP3 LAME/Xing headers, MP4 edit lists, Ogg granules,
// Matroska codec delay and discard padding), so a track's frames are exactly its audio; seeks
// land on the target frame, not on the previous key frame. A FLAC file of 32-bit samples, which
// FFmpeg 5's FLAC decoder does not read, is decoded by libFLAC instead (player/flac_decoder.hpp).
//
// Threads: opened on the thread of its open; read and sought afterwards by the one thread that plays
// it. `interrupt` from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "player/download.hpp"
#include "player/sample_source.hpp"

namespace kelvo {

// The byte reader under the decoder. `length` is answered to the decoder's size question (once
// the container is open: see `open_decoder`).
struct ByteInput {
  std::unique_ptr<ProgressiveFile> file;
  std::uint64_t length = 0;
  WaitGuardHandle guard;  // the file's waits watch it; cancelled by interrupt
};

// A source decoding from a `ByteInput`: interrupting it and limiting or waking its waits reach
// the waits of the input's file.
class ByteInputSource : public SampleSource {
 public:
  void interrupt() override {
    if (input_.guard) input_.guard->cancel();
  }
  void limit_waits(const std::atomic<std::uint64_t>* watch, std::uint64_t expected) override {
    if (input_.guard) input_.guard->limit_to(watch, expected);
  }
  void wake_waits() override {
    if (input_.guard) input_.guard->wake();
  }
  bool input_failed() const override { return input_.file && input_.file->state().cut_short.load(); }

 protected:
  explicit ByteInputSource(ByteInput input) : input_(std::move(input)) {}

  ByteInput input_;
};

// The decoder, or "decode: " followed by FFmpeg's description of the failure (libFLAC's, for a
// stream left to it).
//
// While the container is opened and analysed, the demuxers that look at the end of a file only for
// tags or a length (Ogg's last page, ID3v1 and APE tags of MP3 and ADTS) are told no size, so that
// they do not wait for the end of a download; the size is told again once the decoder is built
// (seeks need it). Containers that need the end to play at all (MP4 with its index at the end, CAF)
// get the size from the start and wait for what they need.
std::variant<SourcePtr, std::string> open_decoder(ByteInput input);

// Opens a local file (tests, benchmarks): the same decoder over a completed download state.
std::variant<SourcePtr, std::string> open_decoder_file(const std::string& path);

}  // namespace kelvo
