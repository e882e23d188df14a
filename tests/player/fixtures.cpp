#include "player/fixtures.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef KELVO_PLAYER_FIXTURE_DIR
#error "KELVO_PLAYER_FIXTURE_DIR must name the build's fixture directory"
#endif

// Download threads are detached by design and may still run when a test process exits; the
// TLS library's per-thread state they hold is then reported as lost.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\n";
}

namespace kelvo::test {

namespace {

// A 2 s stereo 440 Hz tone at `rate`.
std::string tone_input(int rate, int channels = 2) {
  std::string expr = "0.5*sin(2*PI*440*t)";
  std::string all = expr;
  for (int c = 1; c < channels; ++c) all += "|" + expr;
  return "-f lavfi -i \"aevalsrc=" + all + ":s=" + std::to_string(rate) + ":d=2\"";
}

// The offset of the first frame of a FLAC file: past "fLaC" and every metadata block.
std::size_t metadata_end(const std::string& flac) {
  std::size_t end = 4;
  for (bool last = false; !last && end + 4 <= flac.size();) {
    last = (static_cast<unsigned char>(flac[end]) & 0x80) != 0;
    end += 4 + (static_cast<std::size_t>(static_cast<unsigned char>(flac[end + 1])) << 16 |
                static_cast<std::size_t>(static_cast<unsigned char>(flac[end + 2])) << 8 |
                static_cast<unsigned char>(flac[end + 3]));
  }
  return end;
}

// FLAC files whose frames are out of the ordinary, each made from raw samples kept beside it
// ("<name>.raw", 16-bit, 44.1 kHz stereo unless said otherwise):
// - "flake_variable.flac": 10 s in blocks of varying size, written the way variable block sizes
//   were before the blocking strategy bit (the bit clear, each frame numbered by its first sample,
//   the stream header's block sizes apart): Debian's flake encoder still writes them so;
// - "block65535.flac": 10 s in blocks of 65,535 samples, the largest there is;
// - "rate_change_s32.flac": 32-bit samples, 1.5 s at 44.1 kHz and then 1.5 s at 48 kHz, the frames
//   of the second part after those of the first (the stream header's rate is the first's).
void make_flac_block_fixtures(const std::filesystem::path& dir) {
  const std::string tone10 = "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=44100:d=10\"";
  for (const char* stem : {"flake_variable", "block65535"})
    run_command("ffmpeg -nostdin -hide_banner -loglevel error -y " + tone10 + " -f s16le -c:a pcm_s16le '" +
                (dir / (std::string(stem) + ".raw")).string() + "'");
  run_command("ffmpeg -nostdin -hide_banner -loglevel error -y -f s16le -ar 44100 -ac 2 -i '" +
              (dir / "flake_variable.raw").string() + "' '" + (dir / "flake_variable.wav").string() + "'");
  run_command("flake -q -v 1 '" + (dir / "flake_variable.wav").string() + "' -o '" +
              (dir / "flake_variable.flac").string() + "'");
  run_command(
      "flac -s -f --lax --blocksize=65535 --force-raw-format --endian=little --sign=signed --channels=2 "
      "--bps=16 --sample-rate=44100 -o '" +
      (dir / "block65535.flac").string() + "' '" + (dir / "block65535.raw").string() + "'");
  std::string joined;
  std::uint64_t total = 0;
  for (const auto& [stem, rate] :
       std::vector<std::pair<std::string, int>>{{"rate_part44", 44100}, {"rate_part48", 48000}}) {
    run_command(
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i \"aevalsrc=0.5*sin(2*PI*440*t)|"
        "0.5*sin(2*PI*440*t):s=" +
        std::to_string(rate) + ":d=1.5\" -f s32le -c:a pcm_s32le '" + (dir / (stem + ".raw")).string() + "'");
    run_command("flac -s -f --force-raw-format --endian=little --sign=signed --channels=2 --bps=32 --sample-rate=" +
                std::to_string(rate) + " -o '" + (dir / (stem + ".flac")).string() + "' '" +
                (dir / (stem + ".raw")).string() + "'");
    const std::string part = read_file(dir / (stem + ".flac"));
    joined += joined.empty() ? part : part.substr(metadata_end(part));
    total += static_cast<std::uint64_t>(rate) * 3 / 2;
  }
  // The stream header: the two parts' sample count, and no MD5 sum to check.
  auto* info = reinterpret_cast<unsigned char*>(joined.data()) + 8;
  info[13] = static_cast<unsigned char>((info[13] & 0xF0) | (total >> 32 & 0x0F));
  for (int i = 0; i < 4; ++i) info[14 + i] = static_cast<unsigned char>(total >> (8 * (3 - i)) & 0xFF);
  std::fill(info + 18, info + 34, 0);
  std::ofstream(dir / "rate_change_s32.flac", std::ios::binary) << joined;
}

struct Recipe {
  AudioFixture fixture;
  std::string args;  // ffmpeg output options
};

std::vector<Recipe> recipes() {
  return {
      {{"mp3", "tone.mp3", 44100, 2, 88200, 0}, "-c:a libmp3lame -b:a 160k"},
      {{"aac_mp4", "tone_aac.m4a", 44100, 2, 88200, 0}, "-c:a aac -b:a 128k"},
      {{"alac_mp4", "tone_alac.m4a", 44100, 2, 88200, 0}, "-c:a alac"},
      {{"flac_matroska", "tone_flac.mka", 44100, 2, 88200, 0}, "-c:a flac"},
      {{"vorbis_ogg", "tone.ogg", 44100, 2, 88200, 0}, "-c:a libvorbis -q:a 4"},
      {{"pcm_wav", "tone.wav", 44100, 2, 88200, 0}, "-c:a pcm_s16le"},
      {{"pcm_aiff", "tone.aiff", 44100, 2, 88200, 0}, "-c:a pcm_s16be"},
      {{"pcm_caf", "tone.caf", 44100, 2, 88200, 0}, "-c:a pcm_s24le -f caf"},
      {{"adpcm_ms_wav", "tone_adpcm_ms.wav", 44100, 2, 88200, 2048}, "-c:a adpcm_ms"},
      {{"adpcm_ima_wav", "tone_adpcm_ima.wav", 44100, 2, 88200, 2048}, "-c:a adpcm_ima_wav"},
      {{"opus_webm", "tone_opus.webm", 48000, 2, 96000, 0}, "-c:a libopus -b:a 96k"},
      {{"vorbis_webm", "tone_vorbis.webm", 44100, 2, 88200, 1024}, "-c:a libvorbis -q:a 4"},
      {{"aac_adts", "tone.aac", 44100, 2, 88200, 2048}, "-c:a aac -b:a 128k -f adts"},
      {{"flac", "tone.flac", 44100, 2, 88200, 0}, "-c:a flac"},
      {{"opus_ogg", "tone.opus", 48000, 2, 96000, 0}, "-c:a libopus -b:a 96k"},
      {{"mp2", "tone.mp2", 44100, 2, 88200, 1152 + 529}, "-c:a mp2 -b:a 192k"},
  };
}

void make_all(const std::filesystem::path& dir) {
  for (const auto& r : recipes()) {
    const int rate = r.fixture.rate == 48000 ? 48000 : 44100;
    run_command("ffmpeg -nostdin -hide_banner -loglevel error -y " + tone_input(rate) + " " + r.args + " '" +
                (dir / r.fixture.file).string() + "'");
  }
  run_command(
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
      "\"aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=44100:d=10\" -c:a aac -b:a 192k '" +
      (dir / "long_aac.m4a").string() + "'");
  // The gapless pair: a WAV at 44.1 kHz (resampled on the way out) and a FLAC at the device's
  // 48 kHz, each starting at full swing so the seam shows; and what they must sound like joined,
  // resampled by the ffmpeg command line.
  const std::string a = (dir / "gapless_a.wav").string(), b = (dir / "gapless_b.flac").string();
  run_command(
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i \"aevalsrc=0.5*cos(2*PI*330*t)|0.5*cos(2*PI*330*t):s=44100:d=3\" "
      "-c:a pcm_s16le '" +
      a + "'");
  run_command(
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
      "\"aevalsrc=0.4*cos(2*PI*550*t)|-0.4*cos(2*PI*550*t):s=48000:d=2\" -c:a flac '" +
      b + "'");
  run_command("ffmpeg -nostdin -loglevel error -y -i '" + a + "' -ar 48000 -f f32le '" +
              (dir / "gapless_a.f32").string() + "'");
  run_command("ffmpeg -nostdin -loglevel error -y -i '" + b + "' -f f32le '" + (dir / "gapless_b.f32").string() + "'");
  run_command("ffmpeg -nostdin -loglevel error -y " +
              std::string("-f lavfi -i \"aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=44100:d=6\"") +
              " -c:a pcm_s16le '" + (dir / "long.wav").string() + "'");
  // A mono 22,050 Hz track.
  run_command("ffmpeg -nostdin -loglevel error -y " + tone_input(22050, 1) + " -c:a flac '" +
              (dir / "mono22050.flac").string() + "'");
  // Two minutes of noise in the formats whose demuxers look at the end of a file, each large
  // enough to be opened from its first part alone.
  const std::string noise = "-f lavfi -i \"anoisesrc=d=120:c=pink:r=44100:a=0.3\" -ac 2";
  for (const auto& [file, args] :
       std::vector<std::pair<std::string, std::string>>{{"noise.ogg", "-c:a libvorbis -q:a 4"},
                                                        {"noise.opus", "-c:a libopus -b:a 96k"},
                                                        {"noise.mp3", "-c:a libmp3lame -b:a 128k"},
                                                        {"noise.aac", "-c:a aac -b:a 128k -f adts"},
                                                        {"noise.m4a", "-c:a aac -b:a 128k -movflags +faststart"},
                                                        {"noise_end.m4a", "-c:a aac -b:a 128k"},
                                                        {"noise.flac", "-c:a flac -compression_level 0"}})
    run_command("ffmpeg -nostdin -loglevel error -y " + noise + " " + args + " '" + (dir / file).string() + "'");
  run_command("ffmpeg -nostdin -loglevel error -y -i '" + (dir / "noise.mp3").string() +
              "' -c copy -id3v2_version 0 '" + (dir / "noise_noid3.mp3").string() + "'");
  // A VBR MP3 without a header: loud noise, then near silence. FFmpeg's length from the first
  // frame's bit rate falls well short of the real two minutes.
  run_command(
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i \"anoisesrc=d=60:c=pink:r=44100:a=0.3\" -f lavfi -i "
      "\"aevalsrc=0.001*sin(2*PI*440*t)|0.001*sin(2*PI*440*t):s=44100:d=60\" -filter_complex "
      "\"[0]aformat=channel_layouts=stereo[a];[a][1]concat=n=2:v=0:a=1\" -c:a libmp3lame -q:a 0 -write_xing 0 "
      "-id3v2_version 0 '" +
      (dir / "vbr_noheader.mp3").string() + "'");
  // Constant levels at the device's rate (nothing resampled): where one track's samples end and
  // the next one's begin shows to the sample.
  for (const auto& [file, level] :
       std::vector<std::pair<std::string, std::string>>{{"level25.wav", "0.25"}, {"level50.wav", "0.5"}})
    run_command("ffmpeg -nostdin -loglevel error -y -f lavfi -i \"aevalsrc=" + level + "|" + level +
                ":s=48000:d=2\" -c:a pcm_s16le '" + (dir / file).string() + "'");
  // A stream that changes mid-way: stereo at 44.1 kHz, mono at 22.05 kHz, stereo again, one
  // second each, the three MP3 streams joined byte for byte.
  const std::string tone = "0.5*sin(2*PI*440*t)";
  std::string joined = "cat";
  for (const auto& [part, input] : std::vector<std::pair<std::string, std::string>>{
           {"part_stereo.mp3", tone + "|" + tone + ":s=44100:d=1"}, {"part_mono.mp3", tone + ":s=22050:d=1"}}) {
    run_command("ffmpeg -nostdin -loglevel error -y -f lavfi -i \"aevalsrc=" + input +
                "\" -c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing 0 '" + (dir / part).string() + "'");
  }
  for (const char* part : {"part_stereo.mp3", "part_mono.mp3", "part_stereo.mp3"})
    joined += " '" + (dir / part).string() + "'";
  run_command(joined + " > '" + (dir / "changing.mp3").string() + "'");
  // FLAC files whose stream header contradicts their frames: a maximum block size below the
  // frames' 4,608, and a bit depth of 24 and of 8 for 16-bit frames (16-bit, 2 s, 44.1 kHz stereo).
  run_command("ffmpeg -nostdin -loglevel error -y " + tone_input(44100) + " -c:a flac -sample_fmt s16 '" +
              (dir / "tone_s16.flac").string() + "'");
  const std::string flac = read_file(dir / "tone_s16.flac");
  auto patched = [&](const std::string& file, auto&& change) {
    std::string bytes = flac;
    change(reinterpret_cast<unsigned char*>(bytes.data()) + 8);  // the STREAMINFO body
    std::ofstream(dir / file, std::ios::binary) << bytes;
  };
  patched("bad_max_block.flac", [](unsigned char* info) { info[2] = 0x04, info[3] = 0x00; });  // 1,024
  for (const auto& [file, bits] :
       std::vector<std::pair<std::string, int>>{{"bad_depth24.flac", 24}, {"bad_depth8.flac", 8}})
    patched(file, [bits = bits](unsigned char* info) {
      // The depth less one, five bits: the last bit of byte 12 and the first four of byte 13.
      const int code = bits - 1;
      info[12] = static_cast<unsigned char>((info[12] & 0xFE) | (code >> 4 & 1));
      info[13] = static_cast<unsigned char>((info[13] & 0x0F) | (code & 0x0F) << 4);
    });
  // The same FLAC's metadata without a single frame.
  std::ofstream(dir / "no_frames.flac", std::ios::binary) << flac.substr(0, metadata_end(flac));
  // 32-bit FLAC files, which FFmpeg 5's FLAC decoder does not read, made by the flac tool from the
  // raw samples kept beside them: the 2 s stereo tone at 48 kHz; six channels, each at its own
  // level, at 32 and at 24 bits; a square wave at full scale; the tone cut inside its first frame;
  // and the tone with every frame byte overwritten.
  auto encode_raw = [&](const std::string& stem, int channels, int bits) {
    run_command("flac -s -f --force-raw-format --endian=little --sign=signed --channels=" + std::to_string(channels) +
                " --bps=" + std::to_string(bits) + " --sample-rate=48000 -o '" + (dir / (stem + ".flac")).string() +
                "' '" + (dir / (stem + ".raw")).string() + "'");
  };
  auto make_flac = [&](const std::string& input, const std::string& stem, int channels, int bits) {
    run_command("ffmpeg -nostdin -hide_banner -loglevel error -y " + input + " -f s" + std::to_string(bits) +
                "le -c:a pcm_s" + std::to_string(bits) + "le '" + (dir / (stem + ".raw")).string() + "'");
    encode_raw(stem, channels, bits);
  };
  make_flac(tone_input(48000), "tone_s32", 2, 32);
  std::string levels;
  for (int c = 0; c < 6; ++c) levels += (c ? "|" : "") + std::string("0.") + std::to_string(c + 1) + "*sin(2*PI*440*t)";
  for (int bits : {32, 24})
    make_flac("-f lavfi -i \"aevalsrc=" + levels + ":s=48000:d=2\"", "tone6_s" + std::to_string(bits), 6, bits);
  {  // 1 s of a 100 Hz square wave between the largest and the smallest 32-bit sample
    std::string raw;
    for (int i = 0; i < 48000; ++i) {
      const std::uint32_t v = (i / 240) % 2 == 0 ? 0x7fffffffu : 0x80000000u;
      for (int c = 0; c < 2; ++c)
        for (int b = 0; b < 4; ++b) raw += static_cast<char>(v >> (8 * b) & 0xff);
    }
    std::ofstream(dir / "full_s32.raw", std::ios::binary) << raw;
    encode_raw("full_s32", 2, 32);
  }
  const std::string s32 = read_file(dir / "tone_s32.flac");
  const std::size_t frames_at = metadata_end(s32);
  std::ofstream(dir / "tone_s32_cut.flac", std::ios::binary) << s32.substr(0, frames_at + 1000);
  std::string garbage = s32;
  // Never a 0xFF byte, so never a frame's sync code.
  for (std::size_t i = frames_at; i < garbage.size(); ++i) garbage[i] = static_cast<char>(0x5a ^ (i & 0x7f));
  std::ofstream(dir / "tone_s32_garbage.flac", std::ios::binary) << garbage;
  make_flac_block_fixtures(dir);
}

}  // namespace

void run_command(const std::string& command) {
  const std::string full = command + " 2>&1";
  FILE* pipe = ::popen(full.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run: " + command);
  std::string output;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command + "\n" + output);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const std::vector<AudioFixture>& format_fixtures() {
  static const std::vector<AudioFixture> all = [] {
    std::vector<AudioFixture> v;
    for (auto& r : recipes()) v.push_back(r.fixture);
    return v;
  }();
  return all;
}

const std::filesystem::path& fixture_dir() {
  static const std::filesystem::path dir = [] {
    const std::filesystem::path d = KELVO_PLAYER_FIXTURE_DIR;
    std::filesystem::create_directories(d);
    const int lock = ::open((d / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::flock(lock, LOCK_EX);
    if (!std::filesystem::exists(d / ".done")) {
      make_all(d);
      std::ofstream(d / ".done") << "1";
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return d;
  }();
  return dir;
}

double crossing_rate(const std::vector<float>& samples, std::uint16_t channels, std::uint32_t rate) {
  const std::size_t frames = samples.size() / channels;
  const std::size_t from = frames / 8, to = frames - frames / 8;
  std::size_t crossings = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    const float a = samples[(i - 1) * channels], b = samples[i * channels];
    if ((a < 0) != (b < 0)) ++crossings;
  }
  return crossings / 2.0 / (static_cast<double>(to - from) / rate);
}

}  // namespace kelvo::test
