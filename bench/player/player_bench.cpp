// Whole-process measurements of the player, side by side in one run:
//   1. CPU time to decode, resample (44.1 → 48 kHz) and mix a 10-minute FLAC and MP3 into ALSA's
//      null device, against `ffmpeg -i FILE -f null -` on the same file (goal: at most 1.25 ×).
//   2. Time from `Load` to the first sample pulled through the tap (and written in that period),
//      the stream served on loopback (goal: under 50 ms).
//   3. Resident memory while a one-hour track plays (goal: flat within 10 MB).
//   4. Load to first sample of 4-minute tracks of each format served at 256 KiB/s (goal: 1.5 s).
//   5. Commands while the player waits for bytes at 256 KiB/s: a Pause 300 ms after a seek into
//      the part not yet downloaded, a Load in the same state, a Pause while an Ogg preload opens
//      (goal: obeyed within 100 ms).
//   6. CPU ticks of this process in 10 s at rest: after a track has ended, and with a track paused.
//   7. CPU of this process thread by thread, and the threads' wake-ups, over 20 s while a FLAC
//      plays in real time after the output has rested for 5 s, and over 10 s once it is paused
//      (meant for a sound server: "system").
//   8. What is heard, recorded at a PulseAudio null sink's monitor (run by on_pulse.sh with 8):
//      a command to the first sound after idle (the first Load after start, Play after an 8 s
//      pause, a Load after an 8 s pause; goals 150, 100, 150 ms), the status position against a
//      beep heard at 5.000 s (goal ±30 ms) and `ended` against the last sample heard (±50 ms).
//   9. The sound server comes and goes, with servers of its own (PulseAudio, PipeWire through its
//      PulseAudio server and through its ALSA plugin), heard at the sink's monitor: a load 3 s
//      after a start with no server (goal: not ended, position still, "device: …"); the server
//      started (goal: sound within 2 s, by itself); the server killed mid-track and started again
//      (goal: sound within 2 s at the second last heard); the chosen device unplugged (goal: the
//      default within 2 s, the error shown); and the FLAC files of odd blocks (see
//      tests/player/fixtures.cpp): length and seeks. Runs on any ALSA configuration.
// Usage: player_bench [work-dir [sections, e.g. 13 [system]]]  (fixtures are made there with the
// ffmpeg command line once). With "system" the system's ALSA configuration is used as it is (for
// section 6 on a sound server); otherwise "default" is ALSA's null device.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "player/decoder.hpp"
#include "player/fixtures.hpp"
#include "player/monitor_recording.hpp"
#include "player/playback_queue.hpp"
#include "player/player_runner.hpp"
#include "player/player_thread.hpp"
#include "player/sound_servers.hpp"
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

// The player thread, started once it lists its devices or says why it has no output (a list of
// discarding devices is empty).
struct Player : kelvo::test::PlayerRunner {
  explicit Player(const std::filesystem::path& tmp) : PlayerRunner(options_in(tmp)) {
    wait_for([](const kelvo::PlayerStatus& s) { return !s.devices.empty() || s.error; }, 2s);
  }

  static kelvo::PlayerOptions options_in(const std::filesystem::path& tmp) {
    kelvo::PlayerOptions options;
    options.open.temp_dir = tmp;
    return options;
  }
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Waits for `done` up to `limit`; the milliseconds it took, or a negative number at the limit.
double wait_ms(Clock::time_point start, const std::function<bool()>& done, std::chrono::seconds limit) {
  while (!done()) {
    if (Clock::now() - start > limit) return -1;
    std::this_thread::sleep_for(100us);
  }
  return ms_since(start);
}

std::string shown(double ms, std::chrono::seconds limit) {
  char text[64];
  if (ms < 0)
    std::snprintf(text, sizeof text, "> %lld s", static_cast<long long>(limit.count()));
  else
    std::snprintf(text, sizeof text, "%.0f ms", ms);
  return text;
}

// utime + stime of this process, in clock ticks.
long process_ticks() {
  std::ifstream stat("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Run time (ns) and times scheduled in of each live thread of this process, by thread id, with
// its name.
struct ThreadTimes {
  std::string name;
  long long run_ns = 0;
  long long slices = 0;
};
std::map<std::string, ThreadTimes> thread_times() {
  std::map<std::string, ThreadTimes> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ThreadTimes t;
    long long wait_ns = 0;
    std::ifstream(task.path() / "schedstat") >> t.run_ns >> wait_ns >> t.slices;
    std::getline(std::ifstream(task.path() / "comm"), t.name);
    out[task.path().filename().string()] = t;
  }
  return out;
}

// Share of one core and wake-ups a second over `window`, summed by thread name.
void print_threads(const char* what, std::chrono::seconds window) {
  const auto before = thread_times();
  const auto start = Clock::now();
  std::this_thread::sleep_for(window);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::map<std::string, std::pair<double, double>> by_name;
  double total = 0;
  for (const auto& [tid, t] : thread_times()) {
    const auto was = before.find(tid);
    const long long run = t.run_ns - (was == before.end() ? 0 : was->second.run_ns);
    const long long slices = t.slices - (was == before.end() ? 0 : was->second.slices);
    auto& row = by_name[t.name];
    row.first += 100.0 * static_cast<double>(run) / 1e9 / elapsed;
    row.second += static_cast<double>(slices) / elapsed;
    total += 100.0 * static_cast<double>(run) / 1e9 / elapsed;
  }
  std::printf("   %s: %.3f %% of a core\n", what, total);
  for (const auto& [name, row] : by_name)
    if (row.first >= 0.001 || row.second >= 0.1)
      std::printf("     %-16s %.3f %%  %6.1f wake-ups/s\n", name.c_str(), row.first, row.second);
  std::fflush(stdout);
}

constexpr std::size_t kThrottle = 256 * 1024;

using kelvo::test::MonitorRecording;

// Seconds from `from` to the first sound a recording started after it heard, while the status
// moves on half a second past `at` (at most 10 s); "≤" where the recorder started after the
// sound (a server that has just started takes a while to record).
std::string first_sound_after(Clock::time_point from, double at, const Player& player,
                              const std::filesystem::path& file, double* second = nullptr) {
  MonitorRecording r("kelvo_null.monitor", file);
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    const kelvo::PlayerStatus st = player.status();
    if (st.playing && st.position > at + 0.5) break;
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(500ms);
  r.stop();
  const auto first = r.first_sound(0.02f);
  if (!first) return "no sound in 10 s";
  if (second) *second = kelvo::test::heard_second(r, *first + 480);
  char text[64];
  std::snprintf(text, sizeof text, "%s%.2f s", *first == 0 ? "≤ " : "",
                std::chrono::duration<double>(r.heard_at(*first) - from).count());
  return text;
}

std::string describe(const kelvo::PlayerStatus& st) {
  char text[256];
  std::snprintf(text, sizeof text, "ended %s, position %.2f, playing %s, error %s", st.ended ? "true" : "false",
                st.position, st.playing ? "true" : "false", st.error ? st.error->c_str() : "null");
  return text;
}

void sound_server_rounds(kelvo::test::Server kind, const std::filesystem::path& tmp) {
  using namespace kelvo::test;
  std::printf("   %s\n", name_of(kind).c_str());
  if (auto missing = SoundServer::missing(kind); !missing.empty()) {
    std::printf("     skipped: %s\n", missing.c_str());
    return;
  }
  SoundHome home;
  home.use_from_this_process(SoundServer::alsa_default(kind), SoundServer::alsa_extra(kind));
  TestHttpServer server;
  server.set("/tone", Route::of(ramp_tone_wav()));
  SoundServer sound(kind, home);
  auto started_player = std::make_unique<Player>(tmp);
  std::this_thread::sleep_for(3s);
  started_player->send(kelvo::LoadCommand{0, kLength, server.url("/tone")});
  std::this_thread::sleep_for(3s);
  std::printf("     no server, 3 s after the load: %s\n", describe(started_player->status()).c_str());
  if (auto failure = sound.start(); !failure.empty()) {
    std::printf("     the server does not start: %s\n", failure.c_str());
    return;
  }
  double second = -1;
  const std::string started = first_sound_after(Clock::now(), 0, *started_player, home.dir() / "first.raw", &second);
  std::printf("     server started: first sound %s after it answered, at second %.2f of the track\n", started.c_str(),
              second);
  // A player that never sounds is replaced by one started with the server up, for the restart.
  std::unique_ptr<Player> fresh;
  if (!started_player->status().playing) {
    started_player.reset();
    fresh = std::make_unique<Player>(tmp);
    fresh->send(kelvo::LoadCommand{0, kLength, server.url("/tone")});
    std::puts("     (a new player, started with the server up, for the restart)");
  }
  const Player& player = fresh ? *fresh : *started_player;
  const auto deadline = Clock::now() + 10s;
  while (player.status().position < 4.0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  double last_heard = -1;
  {
    MonitorRecording before("kelvo_null.monitor", home.dir() / "before.raw");
    before.wait_until_recording();
    std::this_thread::sleep_for(300ms);
    sound.kill();
    before.stop();
    if (const auto last = before.last_sound(0.02f)) last_heard = heard_second(before, *last > 1500 ? *last - 1500 : 0);
  }
  std::this_thread::sleep_for(1s);
  const kelvo::PlayerStatus lost = player.status();
  std::printf("     killed mid-track, 1 s later: %s; last heard %.2f\n", describe(lost).c_str(), last_heard);
  if (auto failure = sound.start(); !failure.empty()) {
    std::printf("     the server does not start again: %s\n", failure.c_str());
    return;
  }
  second = -1;
  const std::string again = first_sound_after(Clock::now(), lost.position, player, home.dir() / "again.raw", &second);
  std::printf("     started again: sound %s after it answered, at second %.2f (last heard %.2f)\n", again.c_str(),
              second, last_heard);
  std::fflush(stdout);
}

void unplug_round(const std::filesystem::path& tmp) {
  using namespace kelvo::test;
  std::puts("   the chosen device unplugged (PulseAudio; the device is a second server, killed)");
  if (auto missing = SoundServer::missing(Server::Pulse); !missing.empty()) {
    std::printf("     skipped: %s\n", missing.c_str());
    return;
  }
  SoundHome home;
  PulseServer pulse(home, {"kelvo_null"});
  PulseServer usb_dac(home, {"kelvo_usb"}, "usb");
  home.use_from_this_process("{ type pulse }", "pcm.kelvo_usb { type pulse server \"" + usb_dac.server() +
                                                   "\" hint { show on description \"USB\" } }\n");
  if (!pulse.start().empty() || !usb_dac.start().empty()) {
    std::puts("     the servers do not start");
    return;
  }
  TestHttpServer server;
  server.set("/tone", Route::of(ramp_tone_wav()));
  Player player(tmp);
  player.send(kelvo::SetDeviceCommand{"kelvo_usb"});
  player.send(kelvo::LoadCommand{0, kLength, server.url("/tone")});
  const auto deadline = Clock::now() + 15s;
  while (player.status().position < 4.0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  MonitorRecording fallback("kelvo_null.monitor", home.dir() / "default.raw");
  fallback.wait_until_recording();
  std::this_thread::sleep_for(300ms);
  std::printf("     before the unplug: %s, device \"%s\"\n", describe(player.status()).c_str(),
              player.status().device.c_str());
  const double was = player.status().position;
  const auto unplugged = Clock::now();
  usb_dac.kill();
  std::optional<Clock::time_point> error_at;
  for (const auto until = Clock::now() + 6s; Clock::now() < until; std::this_thread::sleep_for(5ms))
    if (!error_at && player.status().error) error_at = Clock::now();
  fallback.stop();
  const auto first = fallback.first_sound(0.02f);
  if (!first) {
    std::printf("     no sound on the default device in 6 s; %s\n", describe(player.status()).c_str());
    return;
  }
  std::printf(
      "     the default device heard %.2f s after the unplug, at second %.2f (at the unplug: %.2f); the error "
      "shown %s: %s\n",
      std::chrono::duration<double>(fallback.heard_at(*first) - unplugged).count(),
      heard_second(fallback, *first + 480), was,
      error_at
          ? (std::to_string(std::chrono::duration<double>(*error_at - unplugged).count()).substr(0, 4) + " s after")
                .c_str()
          : "never",
      player.status().error.value_or("null").c_str());
  std::fflush(stdout);
}

// The FLAC fixtures of odd blocks: seconds decoded, and where a seek lands (what is left after it,
// as seconds).
void flac_rows() {
  for (const auto& [file, to] : std::vector<std::pair<const char*, double>>{
           {"flake_variable.flac", 5.0}, {"block65535.flac", 5.0}, {"rate_change_s32.flac", 1.0}}) {
    auto opened = kelvo::open_decoder_file((kelvo::test::fixture_dir() / file).string());
    if (auto* failure = std::get_if<std::string>(&opened)) {
      std::printf("   %-22s %s\n", file, failure->c_str());
      continue;
    }
    kelvo::SampleSource& source = *std::get<kelvo::SourcePtr>(opened);
    std::vector<float> block(4096 * source.channels());
    auto frames_left = [&] {
      std::size_t n = 0;
      while (const std::size_t got = source.read(block.data(), 4096)) n += got;
      return n;
    };
    const double length = static_cast<double>(frames_left()) / source.sample_rate();
    const std::string sought = source.seek(to);
    const double after = static_cast<double>(frames_left()) / source.sample_rate();
    std::printf("   %-22s plays %.3f s at %u Hz; after a seek to %.0f s: %s%.3f s left\n", file, length,
                source.sample_rate(), to, sought.empty() ? "" : ("seek failed (" + sought + "), ").c_str(), after);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 2 ? argv[2] : "123";
  const std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "kelvo-player-bench";
  std::filesystem::create_directories(dir);
  // The system's ALSA configuration: "null" discards samples as fast as they come, and the
  // player's default output is pointed at it through a configuration of our own.
  if (!(argc > 3 && std::string(argv[3]) == "system")) {
    std::ofstream(dir / "asound.conf") << "pcm.!default { type null }\n";
    ::setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + (dir / "asound.conf").string()).c_str(), 1);
  }

  const bool round_of_nine = only.size() == 2 && only[0] == '9';
  if (!round_of_nine) std::puts("making fixtures (once)...");
  const std::string noise = "-f lavfi -i \"anoisesrc=d=600:c=pink:r=44100:a=0.3\" -ac 2";
  make(dir / "ten_minutes.flac", noise, "-c:a flac");
  make(dir / "ten_minutes.mp3", noise, "-c:a libmp3lame -b:a 256k");
  make(dir / "thirty_seconds.flac", "-f lavfi -i \"anoisesrc=d=30:c=pink:r=44100:a=0.3\" -ac 2", "-c:a flac");
  make(dir / "thirty_seconds.mp3", "-f lavfi -i \"anoisesrc=d=30:c=pink:r=44100:a=0.3\" -ac 2",
       "-c:a libmp3lame -b:a 256k");
  make(dir / "one_hour.flac", "-f lavfi -i \"sine=f=440:d=3600:r=44100\" -ac 2", "-c:a flac");
  // Four minutes of pink noise in the formats a library holds.
  const std::string four = "-f lavfi -i \"anoisesrc=d=240:c=pink:r=44100:a=0.3\" -ac 2";
  struct Format {
    const char* file;
    const char* label;
  };
  const std::vector<Format> formats = {
      {"four.m4a", "M4A faststart"},    {"four.flac", "FLAC"},
      {"four.mp3", "MP3 192k (ID3v2)"}, {"four_noid3.mp3", "MP3 without ID3v2"},
      {"four.ogg", "Ogg Vorbis"},       {"four.opus", "Ogg Opus"},
      {"four_opus.webm", "WebM Opus"},  {"four_end.m4a", "M4A index at end"},
  };
  if (only.find_first_of("456") != std::string::npos) {
    make(dir / "four.m4a", four, "-c:a aac -b:a 192k -movflags +faststart");
    make(dir / "four_end.m4a", four, "-c:a aac -b:a 192k");
    make(dir / "four.flac", four, "-c:a flac");
    make(dir / "four.mp3", four, "-c:a libmp3lame -b:a 192k");
    make(dir / "four_noid3.mp3", "-i '" + (dir / "four.mp3").string() + "'", "-c copy -id3v2_version 0");
    make(dir / "four.ogg", four, "-c:a libvorbis -q:a 2");
    make(dir / "four.opus", four, "-c:a libopus -b:a 86k");
    make(dir / "four_opus.webm", four, "-c:a libopus -b:a 96k");
  }

  // The players' download files, one folder for every section.
  const auto tmp = dir / "tmp";
  std::filesystem::create_directories(tmp);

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
      Player player(tmp);
      for (const char* path : {"/flac", "/mp3"}) {
        std::vector<double> ms, opened;
        for (int run = 0; run < 5; ++run) {
          // A stereo block fills the ring exactly, so its index may come back where it was: the
          // first sample is seen as a change of the ring's content.
          const auto ring = kelvo::spectrum_snapshot().samples;
          const auto start = Clock::now();
          player.send(kelvo::LoadCommand{0, 30, server.url(path)});
          while (!player.status().loading) std::this_thread::sleep_for(50us);
          while (player.status().loading) std::this_thread::sleep_for(50us);
          opened.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          while (kelvo::spectrum_snapshot().samples == ring) std::this_thread::sleep_for(50us);
          ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          player.send(kelvo::PauseCommand{});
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
      Player player(tmp);
      const double before_load = resident_mb();
      player.send(kelvo::LoadCommand{0, 3600, server.url("/hour")});
      while (player.status().position < 60) std::this_thread::sleep_for(10ms);  // warmed up
      double low = 1e9, high = 0, last_position = 0;
      int minute = 1;
      for (;;) {
        const auto s = player.status();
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
  if (only.find('4') != std::string::npos) {
    std::puts("\n4. Load to first sample, 4-minute tracks served at 256 KiB/s (a fresh player each)");
    kelvo::test::TestHttpServer server;
    constexpr auto limit = 60s;
    for (const auto& f : formats) {
      const std::string body = kelvo::test::read_file(dir / f.file);
      server.set(std::string("/") + f.file, kelvo::test::Route::of(body).throttle(kThrottle));
      Player player(tmp);
      const auto ring = kelvo::spectrum_snapshot().samples;
      const auto start = Clock::now();
      player.send(kelvo::LoadCommand{0, 240, server.url(std::string("/") + f.file)});
      const double ms = wait_ms(
          start, [&] { return kelvo::spectrum_snapshot().samples != ring; }, limit);
      player.send(kelvo::PauseCommand{});
      std::printf("   %-20s %5.1f MB  first sample %s  (whole download %.1f s)\n", f.label, body.size() / 1e6,
                  shown(ms, limit).c_str(), static_cast<double>(body.size()) / kThrottle);
      std::fflush(stdout);
      if (ms < 0)
        wait_ms(
            start, [&] { return kelvo::spectrum_snapshot().samples != ring; }, 600s);
    }
  }
  if (only.find('5') != std::string::npos) {
    std::puts("\n5. Commands while the player waits for bytes, FLAC of 26 MB at 256 KiB/s");
    kelvo::test::TestHttpServer server;
    server.set("/flac", kelvo::test::Route::of(kelvo::test::read_file(dir / "four.flac")).throttle(kThrottle));
    server.set("/m4a", kelvo::test::Route::of(kelvo::test::read_file(dir / "four.m4a")).throttle(kThrottle));
    server.set("/ogg", kelvo::test::Route::of(kelvo::test::read_file(dir / "four.ogg")).throttle(kThrottle));
    constexpr auto limit = 30s;
    // Players left waiting at the limit are not joined: the process ends with _exit.
    auto playing_player = [&] {
      auto* p = new Player(tmp);
      p->send(kelvo::LoadCommand{0, 240, server.url("/flac")});
      wait_ms(
          Clock::now(), [&] { return p->status().playing; }, 60s);
      return p;
    };
    {
      Player* p = playing_player();
      p->send(kelvo::SeekCommand{200});
      std::this_thread::sleep_for(300ms);
      const auto start = Clock::now();
      p->send(kelvo::PauseCommand{});
      const double ms = wait_ms(
          start, [&] { return !p->status().playing; }, limit);
      std::printf("   Pause 300 ms after a seek to 200 s: playing false after %s\n", shown(ms, limit).c_str());
      std::fflush(stdout);
    }
    {
      Player* p = playing_player();
      p->send(kelvo::SeekCommand{200});
      std::this_thread::sleep_for(300ms);
      const auto ring = kelvo::spectrum_snapshot().samples;
      const auto start = Clock::now();
      p->send(kelvo::LoadCommand{0, 240, server.url("/m4a")});
      const double loading = wait_ms(
          start, [&] { return p->status().loading; }, limit);
      const double ms = wait_ms(
          start,
          [&] {
            const auto s = p->status();
            return !s.loading && s.playing && kelvo::spectrum_snapshot().samples != ring;
          },
          limit);
      std::printf("   Load 300 ms after a seek to 200 s: taken after %s, first sample of the new track after %s\n",
                  shown(loading, limit).c_str(), shown(ms, limit).c_str());
      std::fflush(stdout);
    }
    {
      Player* p = playing_player();
      p->send(kelvo::PreloadCommand{0, 240, server.url("/ogg")});
      std::this_thread::sleep_for(300ms);
      const auto start = Clock::now();
      p->send(kelvo::PauseCommand{});
      const double ms = wait_ms(
          start, [&] { return !p->status().playing; }, limit);
      std::printf("   Pause 300 ms into the open of an Ogg preload: playing false after %s\n",
                  shown(ms, limit).c_str());
      std::fflush(stdout);
    }
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (only.find('6') != std::string::npos) {
    std::puts("\n6. CPU ticks of this process in 10 s at rest");
    kelvo::test::TestHttpServer server;
    server.set("/flac", kelvo::test::Route::of(kelvo::test::read_file(dir / "thirty_seconds.flac")));
    Player player(tmp);
    const long hz = ::sysconf(_SC_CLK_TCK);
    auto rest = [&](const char* what) {
      std::this_thread::sleep_for(1s);  // the output's buffer plays out
      const long before = process_ticks();
      std::this_thread::sleep_for(10s);
      std::printf("   %-36s %ld ticks (of %ld a second)\n", what, process_ticks() - before, hz);
      std::fflush(stdout);
    };
    rest("started, nothing loaded");
    player.send(kelvo::LoadCommand{0, 30, server.url("/flac")});
    wait_ms(
        Clock::now(), [&] { return player.status().playing; }, 60s);
    player.send(kelvo::SeekCommand{29});
    wait_ms(
        Clock::now(), [&] { return player.status().ended; }, 60s);
    rest("after a track ended");
    player.send(kelvo::LoadCommand{0, 30, server.url("/flac")});
    wait_ms(
        Clock::now(), [&] { return player.status().playing; }, 60s);
    player.send(kelvo::PauseCommand{});
    wait_ms(
        Clock::now(), [&] { return !player.status().playing; }, 60s);
    rest("a track paused");
  }
  if (only.find('8') != std::string::npos) {
    std::puts("\n8. What the null sink's monitor heard (3 rounds, each with a new player)");
    make(dir / "tone_48k.wav", "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=48000:d=30\"",
         "-c:a pcm_s16le");
    // Silence with a 1 kHz beep from 5.000 to 5.200 s, then a tone over the last second to the end.
    make(dir / "beep_10s.wav",
         "-f lavfi -i \"aevalsrc='if(between(t,5,5.2)+gte(t,9),0.5*sin(2*PI*1000*t),0)':s=48000:d=10:c=stereo\"",
         "-c:a pcm_s16le");
    kelvo::test::TestHttpServer server;
    server.set("/tone", kelvo::test::Route::of(kelvo::test::read_file(dir / "tone_48k.wav")));
    server.set("/beep", kelvo::test::Route::of(kelvo::test::read_file(dir / "beep_10s.wav")));
    const auto rec = dir / "monitor.raw";
    using kelvo::test::MonitorRecording;
    auto ms_between = [](Clock::time_point a, Clock::time_point b) {
      return std::chrono::duration<double, std::milli>(b - a).count();
    };
    // The first sound after `command`, sent with a recording started together with it.
    auto onset = [&](const std::function<void()>& command) -> double {
      MonitorRecording recording("kelvo_null.monitor", rec);
      const auto sent = Clock::now();
      command();
      std::this_thread::sleep_for(3s);
      recording.stop();
      const auto first = recording.first_sound();
      return first ? ms_between(sent, recording.heard_at(*first)) : -1;
    };
    std::map<std::string, std::vector<double>> rows;
    const std::vector<std::string> order = {"first Load after start → sound",  "first Load 3 s after start → sound",
                                            "Play after an 8 s pause → sound", "Load after an 8 s pause → sound",
                                            "status position − audible time",  "ended − last sample heard"};
    for (int round = 0; round < 3; ++round) {
      {
        Player player(tmp);
        rows[order[0]].push_back(onset([&] { player.send(kelvo::LoadCommand{0, 30, server.url("/tone")}); }));
        std::this_thread::sleep_for(1s);
        player.send(kelvo::PauseCommand{});
        std::this_thread::sleep_for(8s);
        rows[order[2]].push_back(onset([&] { player.send(kelvo::PlayCommand{}); }));
        player.send(kelvo::PauseCommand{});
        std::this_thread::sleep_for(8s);
        rows[order[3]].push_back(onset([&] { player.send(kelvo::LoadCommand{0, 30, server.url("/tone")}); }));
        player.send(kelvo::PauseCommand{});
        std::this_thread::sleep_for(2s);
        // The beep: the status polled every 2 ms while the recording runs.
        MonitorRecording recording("kelvo_null.monitor", rec);
        player.send(kelvo::LoadCommand{0, 10, server.url("/beep")});
        std::optional<Clock::time_point> at_five, ended;
        const auto until = Clock::now() + 20s;
        while (Clock::now() < until && !ended) {
          const kelvo::PlayerStatus st = player.status();
          // The status is written once a tick: the moment it read 5.000, from the first value past it.
          if (!at_five && st.position >= 5.0 && st.position < 6.0 && st.duration == 10)
            at_five = Clock::now() -
                      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(st.position - 5.0));
          if (st.ended) ended = Clock::now();
          std::this_thread::sleep_for(2ms);
        }
        std::this_thread::sleep_for(500ms);
        recording.stop();
        const auto beep = recording.first_sound();
        const auto last = recording.last_sound();
        rows[order[4]].push_back(at_five && beep ? ms_between(*at_five, recording.heard_at(*beep)) : NAN);
        rows[order[5]].push_back(ended && last ? ms_between(recording.heard_at(*last + 1), *ended) : NAN);
      }
      std::this_thread::sleep_for(3s);  // the sound server idles without a client
      {
        Player player(tmp);
        std::this_thread::sleep_for(3s);
        rows[order[1]].push_back(onset([&] { player.send(kelvo::LoadCommand{0, 30, server.url("/tone")}); }));
      }
      std::this_thread::sleep_for(3s);
    }
    std::printf("   %-40s %s\n", "measure (ms)", "rounds");
    for (const auto& name : order) {
      std::printf("   %-40s", name.c_str());
      for (double v : rows[name]) std::printf(" %8.0f", v);
      std::printf("\n");
    }
    std::fflush(stdout);
  }
  // Section 9's rounds, each in a process of its own: ALSA reads the configuration of a round's
  // servers (in its home) only once per process.
  if (round_of_nine) {
    using kelvo::test::Server;
    if (only[1] == 'u')
      unplug_round(tmp);
    else
      sound_server_rounds(only[1] == 'p'   ? Server::Pulse
                          : only[1] == 'w' ? Server::PipeWirePulse
                                           : Server::PipeWireAlsa,
                          tmp);
    return 0;
  }
  if (only.find('9') != std::string::npos) {
    std::puts("\n9. The sound server comes and goes");
    std::fflush(stdout);
    for (const char* round : {"9p", "9w", "9a", "9u"}) {
      const int status = std::system(("'" + std::string(argv[0]) + "' '" + dir.string() + "' " + round).c_str());
      if (status != 0) std::printf("   round %s ended with status %d\n", round, status);
    }
    std::puts(
        "   FLAC of odd blocks (right: 10.000 s and 5.000 s left; the rate change 3.000 s at 44100 Hz, 2.000 s left)");
    flac_rows();
  }
  if (only.find('7') != std::string::npos) {
    std::puts("\n7. This process thread by thread while ten_minutes.flac plays in real time");
    kelvo::test::TestHttpServer server;
    server.set("/flac", kelvo::test::Route::of(kelvo::test::read_file(dir / "ten_minutes.flac")));
    Player player(tmp);
    // The output rests first, as in the program, which opens it at start: a stream woken from a
    // rest is what plays.
    std::this_thread::sleep_for(5s);
    player.send(kelvo::LoadCommand{0, 600, server.url("/flac")});
    wait_ms(
        Clock::now(), [&] { return player.status().position > 2; }, 60s);
    print_threads("playing, 20 s", 20s);
    player.send(kelvo::PauseCommand{});
    wait_ms(
        Clock::now(), [&] { return !player.status().playing; }, 60s);
    std::this_thread::sleep_for(1s);  // the output's buffer plays out
    print_threads("paused, 10 s", 10s);
  }
  return 0;
}
