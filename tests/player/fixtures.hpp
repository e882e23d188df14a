// Audio fixtures for the player tests, made once per build with the ffmpeg command line and the
// flac tool (guarded by a file lock, so parallel test processes share them) and reused afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::test {

struct AudioFixture {
  std::string name;             // test label
  std::string file;             // file name in fixture_dir()
  std::uint32_t rate = 44100;   // decoded rate
  std::uint16_t channels = 2;   // decoded channels
  std::uint64_t frames = 0;     // decoded length
  std::uint64_t tolerance = 0;  // frames the codec may add (block padding without trim info)
  double tone = 440;            // Hz on channel 0
};

inline void PrintTo(const AudioFixture& f, std::ostream* out) {
  *out << f.name;
}

// Every format the player reads, each 2 s of a 440 Hz tone (Opus decodes at 48 kHz).
const std::vector<AudioFixture>& format_fixtures();

// The directory holding every fixture; makes them on first use.
const std::filesystem::path& fixture_dir();

// Runs a shell command; throws with its output on failure.
void run_command(const std::string& command);

// Reads a whole file.
std::string read_file(const std::filesystem::path& path);

// Looks at `done` every 2 ms until it holds (true) or `limit` has passed (false).
template <typename F>
bool wait_until(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Zero crossings per second of channel 0 of interleaved `samples`, over the middle part.
double crossing_rate(const std::vector<float>& samples, std::uint16_t channels, std::uint32_t rate);

}  // namespace kelvo::test
