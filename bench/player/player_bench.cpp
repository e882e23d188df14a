// Whole-process measurements of the player, side by side in one run:
//   1. CPU time to decode, resample (44.1 → 48 kHz) and mix a 10-minute FLAC and MP3 into ALSA's
//      null device, against `ffmpeg -i FILE -f null -` on the same file (goal: at most 1.25 ×).
//   2. Time from `Load` to the first sample pulled through the tap (and written in that period),
//      the stream served on loopback (goal: under 50 ms).
//   3. Resident memory while a one-hour track plays (goal: flat within 10 MB).
// Usage: player_bench [work-dir [sections, e.g. 13]]  (fixtures are made there with the ffmpeg command line once).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "player/audio_output.hpp"
#include "player/decoder.hpp"
#include "player/fixtures.hpp"
#include "player/player_thread.hpp"
#include "player/spectrum_buffer.hpp"
#include "player/test_http_server.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void make(const std::filesystem::path& file, const std::string& input, const std::string& args) {
  if (std::filesystem::exists(file)) return;
  const auto part = file.parent_path() / ("part-" + file.filename().string());
  kelvo::test::run_command("ffmpeg -nostdin -loglevel error -y " + input + " " + args + " '" + part.string() +
                           "' && mv '" + part.string() + "' '" + file.string() + "'");
}

// CPU seconds of this process to play `file` to the end on ALSA's null device.
double player_cpu(const std::filesystem::path& file) {
  auto output = kelvo::open_alsa_output("null");
  if (auto* failure = std::get_if<std::string>(&output)) {
    std::fprintf(stderr, "null device: %s\n", failure->c_str());
    std::exit(1);
  }
  auto decoder = kelvo::open_decoder_file(file.string());
  if (auto* failure = std::get_if<std::string>(&decoder)) {
    std::fprintf(stderr, "%s\n", failure->c_str());
    std::exit(1);
  }
  const double before = cpu_seconds(RUSAGE_SELF);
  {
    kelvo::PlaybackQueue queue(std::get<kelvo::AudioOutput>(output));
    queue.append(std::move(std::get<kelvo::SourcePtr>(decoder)));
    while (queue.len() > 0) std::this_thread::sleep_for(5ms);
  }
  return cpu_seconds(RUSAGE_SELF) - before;
}

double ffmpeg_cpu(const std::filesystem::path& file) {
  const double before = cpu_seconds(RUSAGE_CHILDREN);
  kelvo::test::run_command("ffmpeg -nostdin -loglevel error -i '" + file.string() + "' -f null -");
  return cpu_seconds(RUSAGE_CHILDREN) - before;
}

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024 * 1024);
}

struct Player {
  kelvo::PlayerStatusHandle status = kelvo::make_player_status();
  std::optional<kelvo::PlayerSender> tx;
  std::thread thread;
  explicit Player(const std::filesystem::path& tmp) {
    auto [s, r] = kelvo::make_channel<kelvo::PlayerCommand>();
    tx.emplace(std::move(s));
    kelvo::PlayerOptions options;
    options.open.temp_dir = tmp;
    thread = std::thread([r = std::move(r), st = status, options]() mutable {
      kelvo::player_thread_main(std::move(r), st, options);
    });
    while (status->snapshot().devices.empty() && !status->snapshot().error) std::this_thread::sleep_for(1ms);
  }
  ~Player() {
    tx.reset();
    thread.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 2 ? argv[2] : "123";
  const std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "kelvo-player-bench";
  std::filesystem::create_directories(dir);
  // The system's ALSA configuration: "null" discards samples as fast as they come, and the
  // player's default output is pointed at it through a configuration of our own.
  std::ofstream(dir / "asound.conf") << "pcm.!default { type null }\n";
  ::setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + (dir / "asound.conf").string()).c_str(), 1);

  std::puts("making fixtures (once)...");
  const std::string noise = "-f lavfi -i \"anoisesrc=d=600:c=pink:r=44100:a=0.3\" -ac 2";
  make(dir / "ten_minutes.flac", noise, "-c:a flac");
  make(dir / "ten_minutes.mp3", noise, "-c:a libmp3lame -b:a 256k");
  make(dir / "thirty_seconds.flac", "-f lavfi -i \"anoisesrc=d=30:c=pink:r=44100:a=0.3\" -ac 2", "-c:a flac");
  make(dir / "thirty_seconds.mp3", "-f lavfi -i \"anoisesrc=d=30:c=pink:r=44100:a=0.3\" -ac 2", "-c:a libmp3lame -b:a 256k");
  make(dir / "one_hour.flac", "-f lavfi -i \"sine=f=440:d=3600:r=44100\" -ac 2", "-c:a flac");

  if (only.find('1') != std::string::npos) {
  std::puts("\n1. CPU time, 10 minutes decoded, resampled to 48 kHz and mixed into ALSA null");
  for (const char* name : {"ten_minutes.flac", "ten_minutes.mp3"}) {
    double ours = 1e9, theirs = 1e9;
    for (int run = 0; run < 3; ++run) {  // best of three, side by side
      ours = std::min(ours, player_cpu(dir / name));
      theirs = std::min(theirs, ffmpeg_cpu(dir / name));
    }
    std::printf("   %-18s player %.3f s   ffmpeg -f null %.3f s   ratio %.2f\n", name, ours, theirs, ours / theirs);
  }

  }
  if (only.find('2') != std::string::npos) {
  std::puts("\n2. Load to first sample through the tap, stream on loopback");
  {
    kelvo::test::TestHttpServer server;
    server.set("/flac", kelvo::test::Route::of(kelvo::test::read_file(dir / "thirty_seconds.flac")));
    server.set("/mp3", kelvo::test::Route::of(kelvo::test::read_file(dir / "thirty_seconds.mp3")));
    const auto tmp = dir / "tmp";
    std::filesystem::create_directories(tmp);
    Player player(tmp);
    for (const char* path : {"/flac", "/mp3"}) {
      std::vector<double> ms, opened;
      for (int run = 0; run < 5; ++run) {
        // A stereo block fills the ring exactly, so its index may come back where it was: the
        // first sample is seen as a change of the ring's content.
        const auto ring = kelvo::spectrum_snapshot().samples;
        const auto start = Clock::now();
        player.tx->send(kelvo::LoadCommand{0, 30, server.url(path)});
        while (!player.status->snapshot().loading) std::this_thread::sleep_for(50us);
        while (player.status->snapshot().loading) std::this_thread::sleep_for(50us);
        opened.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        while (kelvo::spectrum_snapshot().samples == ring) std::this_thread::sleep_for(50us);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        player.tx->send(kelvo::PauseCommand{});
        std::this_thread::sleep_for(1s);  // lets the download finish, as between two tracks
      }
      std::sort(opened.begin(), opened.end());
      std::printf("   %-6s open done: median %.1f ms\n", path, opened[2]);
      std::sort(ms.begin(), ms.end());
      std::printf("   %-6s median %.1f ms  (min %.1f, max %.1f over 5 loads)\n", path, ms[2], ms[0], ms[4]);
    }
  }

  }
  if (only.find('3') != std::string::npos) {
  std::puts("\n3. Resident memory while a one-hour FLAC plays (unpaced, so it plays in seconds)");
  {
    kelvo::test::TestHttpServer server;
    server.set("/hour", kelvo::test::Route::of(kelvo::test::read_file(dir / "one_hour.flac")));
    const auto tmp = dir / "tmp";
    Player player(tmp);
    const double before_load = resident_mb();
    player.tx->send(kelvo::LoadCommand{0, 3600, server.url("/hour")});
    while (player.status->snapshot().position < 60) std::this_thread::sleep_for(10ms);  // warmed up
    double low = 1e9, high = 0, last_position = 0;
    int minute = 1;
    for (;;) {
      const auto s = player.status->snapshot();
      if (s.ended) break;
      last_position = s.position;
      const double rss = resident_mb();
      low = std::min(low, rss);
      high = std::max(high, rss);
      if (s.position >= minute * 600) {
        std::printf("   at %4.0f s: %.1f MB\n", s.position, rss);
        ++minute;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::printf("   before load %.1f MB; from minute 1 to %.0f s: %.1f .. %.1f MB (spread %.1f MB)\n", before_load,
                last_position, low, high, high - low);
  }
  }
  return 0;
}
