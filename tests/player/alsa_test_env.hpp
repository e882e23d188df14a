// An ALSA configuration of the test's own, so output tests never touch a real device: "default"
// writes the raw frames it is given to `<dir>/default.raw` (a `file` plugin over `null`, both
// unpaced), and "kelvo_second" does the same into `<dir>/second.raw`. Both carry hints, so both
// are listed where file sinks are offered (`OutputOptions::offer_file_sinks`). Beside them, hinted
// too, stand devices that are never listed: a `null` one and a JACK one. With `default_opens`
// false, "default" names a card that is not there. Call before the process first uses ALSA (or
// again later: ALSA reads a changed configuration at its next open).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace kelvo::test {

inline void write_file_sink_config(const std::filesystem::path& dir, bool default_opens = true) {
  std::ofstream conf(dir / "asound.conf");
  auto sink = [&](const std::string& name, const std::string& file, const std::string& description) {
    conf << "pcm." << name << " {\n  type file\n  slave.pcm \"kelvo_discard\"\n  file \"" << (dir / file).string()
         << "\"\n  format \"raw\"\n  truncate true\n  hint { show on description \"" << description << "\" }\n}\n";
  };
  conf << "pcm.kelvo_discard { type null }\n";
  if (default_opens)
    sink("!default", "default.raw", "test capture");
  else
    conf << "pcm.!default { type hw card 97 hint { show on description \"a card that is not there\" } }\n";
  sink("kelvo_second", "second.raw", "second test capture");
  conf << "pcm.kelvo_nothing { type null hint { show on description \"discards\" } }\n";
  conf << "pcm.kelvo_jack { type jack playback_ports { 0 system:playback_1 } hint { show on description \"JACK\" } }\n";
}

inline void use_file_sink_alsa(const std::filesystem::path& dir) {
  write_file_sink_config(dir);
  ::setenv("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str(), 1);
}

// Interleaved floats from a raw capture.
inline std::vector<float> read_floats(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// A private temporary directory, removed at the end of the scope.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-player-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// One private configuration per test process, set up before ALSA is first used. Register it at
// namespace scope: `::testing::AddGlobalTestEnvironment(new test::AlsaEnvironment)`.
class AlsaEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    use_file_sink_alsa(dir_->path);
  }
  void TearDown() override { dir_.reset(); }
  static std::filesystem::path dir() { return dir_->path; }

 private:
  static inline std::unique_ptr<TempDir> dir_;
};

}  // namespace kelvo::test
