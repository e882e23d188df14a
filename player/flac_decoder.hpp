// libFLAC decoding of a native FLAC stream read through a byte reader, as a `SampleSource`: the
// road for the FLAC files of 32-bit samples, which FFmpeg 5's decoder does not read: `open_decoder`
// hands them over once FFmpeg has opened the container and read the STREAMINFO.
//
// Frames are interleaved 32-bit float at the stream's rate and channel count, each sample scaled
// by its depth (full scale maps to ±1.0), the channels as the stream has them (the playback
// queue converts them to the device's, as it does FFmpeg's). The length is STREAMINFO's total
// samples; seeks land on the target frame (libFLAC's seek_absolute). Every read and seek goes
// through the same `ByteInput` as FFmpeg's, so a slow download, a cancel or a newer seek behave
// the same.
//
// Threads: opened on the thread of its open; read and sought afterwards by the one thread that plays
// it. `interrupt` and `wake_waits` from any thread.
#pragma once

#include <string>
#include <variant>

#include "player/decoder.hpp"
#include "player/sample_source.hpp"

namespace kelvo {

// Opens the stream from the start of `input` and decodes its first frame. The decoder, or the
// description of the failure (without the "decode: " that `open_decoder` puts before it).
std::variant<SourcePtr, std::string> open_flac_decoder(ByteInput input);

}  // namespace kelvo
