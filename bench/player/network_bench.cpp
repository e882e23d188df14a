// Whole-process measurements of the player over a bad link or a small temporary directory, heard
// at a PulseAudio null sink's monitor (a daemon of the bench's own), the tracks served by a local
// server that is killed, throttled or shared:
//   1. A 60 s track served at twice its rate; its server killed once 30 % is on disk and started
//      again on the same port 15 s later (goal: the track plays to its end).
//   2. Four skips 2 s apart: five 60 s tracks over one 3 Mbit/s link (goal: one download left, and
//      no gap in the last track's first 20 s).
//   3. A 60 s track over a link at 0.8 times its rate (goal: pauses at least 5 s of audio apart).
//   4. The temporary directory a 3 MB tmpfs: a 21 MB track, then three small loads (goal: a text
//      that names the cause, and the next small load plays).
//   5. The temporary directory full, then read-only: a load's outcome, with a private runtime
//      directory of this user and without one (goal: a text that names the cause).
// Usage: network_bench WORK_DIR [SECTIONS, e.g. 135]  (as root inside `unshare -n`: the tmpfs
// mounts go into a mount namespace of the bench's own). Only the player's public interface is
// used, so the same file builds against an older tree for a before-and-after.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "player/fixtures.hpp"
#include "player/monitor_recording.hpp"
#include "player/player_runner.hpp"
#include "player/sound_servers.hpp"
#include "player/test_http_server.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kelvo::LoadCommand;
using kelvo::PlayerOptions;
using kelvo::PlayerStatus;
using kelvo::test::MonitorRecording;
using kelvo::test::PlayerRunner;
using kelvo::test::Route;
using kelvo::test::TempDir;
using kelvo::test::TestHttpServer;

namespace {

constexpr std::size_t kByteRate = 44100 * 4;  // of the 16-bit stereo WAV tones
using Stretches = std::vector<std::pair<std::size_t, std::size_t>>;

std::filesystem::path tone(const std::filesystem::path& work, int seconds) {
  const auto file = work / ("tone" + std::to_string(seconds) + ".wav");
  if (!std::filesystem::exists(file)) {
    const auto part = work / ("part-" + file.filename().string());
    kelvo::test::run_command(
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" +
        std::to_string(seconds) + " -ac 2 -c:a pcm_s16le '" + part.string() + "' && mv '" + part.string() + "' '" +
        file.string() + "'");
  }
  return file;
}

std::string outcome(const PlayerStatus& s) {
  if (s.error) return "error \"" + *s.error + "\"" + (s.ended ? ", ended" : "");
  if (s.ended) return "ended, error null";
  return std::string("neither ended nor failed (playing ") + (s.playing ? "true" : "false") + ")";
}

double seconds(std::size_t frames) {
  return static_cast<double>(frames) / 48000;
}

double heard(const Stretches& stretches) {
  double total = 0;
  for (const auto& [a, b] : stretches) total += seconds(b - a);
  return total;
}

// The gaps between stretches of sound: "n gaps (a–b s long), c–d s of sound between them".
std::string gaps(const Stretches& stretches) {
  if (stretches.size() < 2) return "no gap";
  double shortest = 1e9, longest = 0, least_between = 1e9, most_between = 0;
  for (std::size_t i = 1; i < stretches.size(); ++i) {
    const double gap = seconds(stretches[i].first - stretches[i - 1].second);
    shortest = std::min(shortest, gap);
    longest = std::max(longest, gap);
  }
  // Sound between two gaps (the first and last stretches are bounded by the start and the end).
  for (std::size_t i = 1; i + 1 < stretches.size(); ++i) {
    const double between = seconds(stretches[i].second - stretches[i].first);
    least_between = std::min(least_between, between);
    most_between = std::max(most_between, between);
  }
  char text[200];
  if (stretches.size() == 2)
    std::snprintf(text, sizeof text, "1 gap of %.2f s", shortest);
  else
    std::snprintf(text, sizeof text, "%zu gaps of %.2f–%.2f s, %.2f–%.2f s of sound between them", stretches.size() - 1,
                  shortest, longest, least_between, most_between);
  return text;
}

// "a–b, c–d s" of the recording.
std::string spans(const Stretches& stretches) {
  std::string out;
  char one[40];
  for (const auto& [a, b] : stretches) {
    std::snprintf(one, sizeof one, "%s%.2f–%.2f", out.empty() ? "" : ", ", seconds(a), seconds(b));
    out += one;
  }
  return out + " s";
}

PlayerOptions options_in(const std::filesystem::path& dir) {
  PlayerOptions options;
  options.open.temp_dir = dir;
  return options;
}

void wait_for_output(PlayerRunner& player) {
  player.wait_for([](const PlayerStatus& p) { return !p.devices.empty(); }, 10s);
}

// Sends `load` and returns the load count from before it, for `wait_for_end`.
std::uint64_t send_load(PlayerRunner& player, LoadCommand load) {
  const std::uint64_t loads = player.status().load_count;
  player.send(std::move(load));
  return loads;
}

// Waits until the load after `loads` has ended or failed.
PlayerStatus wait_for_end(PlayerRunner& player, std::uint64_t loads, std::chrono::milliseconds limit) {
  return player.wait_for(
      [&](const PlayerStatus& p) { return p.load_count > loads && !p.loading && (p.ended || p.error); }, limit);
}

std::uintmax_t size_of(const std::filesystem::path& file) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(file, ec);
  return ec ? 0 : n;
}

void killed_server(const std::filesystem::path& work) {
  std::printf("1. server killed at 30 %% of a 60 s track (served at 2x), back 15 s later\n");
  const std::string wav = kelvo::test::read_file(tone(work, 60));
  const std::size_t at = wav.size() * 3 / 10;
  std::optional<TestHttpServer> server(std::in_place);
  const std::uint16_t port = server->port();
  server->set("/t", Route::of(wav).throttle(2 * kByteRate).stall(at));
  TempDir tmp;
  PlayerRunner player(options_in(tmp.path));
  wait_for_output(player);
  MonitorRecording recording("kelvo_null.monitor", tmp.path / "heard.raw");
  const auto start = Clock::now();
  const std::uint64_t loads = send_load(player, LoadCommand{0, 60.0, server->url("/t")});
  while (size_of(tmp.path / "kelvo-play-1.tmp") < at && Clock::now() - start < 30s) std::this_thread::sleep_for(5ms);
  const double killed_at = std::chrono::duration<double>(Clock::now() - start).count();
  std::optional<kelvo::test::HeldPort> held(std::in_place, port);
  server.reset();
  std::this_thread::sleep_for(15s);
  server.emplace(port, std::map<std::string, Route>{{"/t", Route::of(wav).throttle(2 * kByteRate)}});
  held.reset();
  const PlayerStatus s = wait_for_end(player, loads, 120s);
  std::this_thread::sleep_for(300ms);
  recording.stop();
  const auto stretches = recording.stretches();
  const auto first = recording.first_sound(), last = recording.last_sound();
  std::printf("   killed %.1f s after the load; the track: %s\n", killed_at, outcome(s).c_str());
  std::printf("   heard %.2f s of 60 (sound from %.2f to %.2f s of the recording), %s\n", heard(stretches),
              first ? seconds(*first) : 0.0, last ? seconds(*last) : 0.0, gaps(stretches).c_str());
  std::printf("   sound at %s\n", spans(stretches).c_str());
}

void skips(const std::filesystem::path& work) {
  std::printf("2. four skips 2 s apart over one 3 Mbit/s link (five 60 s tracks, 10.6 MB each)\n");
  const std::string wav = kelvo::test::read_file(tone(work, 60));
  TestHttpServer server;
  for (int i = 0; i < 5; ++i) server.set("/t" + std::to_string(i), Route::of(wav));
  server.limit_link(3'000'000 / 8);
  TempDir tmp;
  PlayerRunner player(options_in(tmp.path));
  wait_for_output(player);
  for (int i = 0; i < 4; ++i) {
    player.send(LoadCommand{0, 60.0, server.url("/t" + std::to_string(i))});
    if (i < 3) std::this_thread::sleep_for(2s);
  }
  // Recording from the skip before the last (parec takes up to a second to start), so that the
  // previous track's end is in it.
  MonitorRecording recording("kelvo_null.monitor", tmp.path / "heard.raw");
  std::this_thread::sleep_for(2s);
  const auto last_load = Clock::now();
  player.send(LoadCommand{0, 60.0, server.url("/t4")});
  std::this_thread::sleep_until(last_load + 5s);
  const std::size_t after_5 = server.connections();
  std::this_thread::sleep_until(last_load + 25s);
  recording.stop();
  std::this_thread::sleep_until(last_load + 30s);
  const std::size_t after_30 = server.connections();
  const PlayerStatus s = player.status();
  // The last track starts with the first stretch of sound after its load (the one before it is
  // the previous track's); of the 20 s from there, the share without sound (10 ms windows).
  const auto load_frame = static_cast<std::size_t>(
      std::max(0.0, std::chrono::duration<double>(last_load - recording.heard_at(0)).count() * 48000));
  const auto all = recording.stretches(0.01f, 480);
  std::size_t start = load_frame;
  for (const auto& [a, b] : all)
    if (a >= load_frame) {
      start = a;
      break;
    }
  Stretches in_window;
  const std::size_t end = start + 20 * 48000;
  for (const auto& [a, b] : all)
    if (b > start && a < end) in_window.emplace_back(std::max(a, start), std::min(b, end));
  std::printf("   downloads running 5 s after the last skip: %zu; 30 s after: %zu\n", after_5, after_30);
  std::printf(
      "   the last track (%s, position %.1f s): first sound %.2f s after its load; of its first 20 s %.0f %% "
      "silent, %s\n",
      s.playing ? "playing" : "not playing", s.position, seconds(start - load_frame),
      100 * (1.0 - heard(in_window) / 20.0), gaps(in_window).c_str());
}

void slow_link(const std::filesystem::path& work) {
  std::printf("3. a 60 s track over a link at 0.8x its rate\n");
  TestHttpServer server;
  server.set("/t", Route::of(kelvo::test::read_file(tone(work, 60))).throttle(kByteRate * 8 / 10));
  TempDir tmp;
  PlayerRunner player(options_in(tmp.path));
  wait_for_output(player);
  MonitorRecording recording("kelvo_null.monitor", tmp.path / "heard.raw");
  const PlayerStatus s = wait_for_end(player, send_load(player, LoadCommand{0, 60.0, server.url("/t")}), 150s);
  std::this_thread::sleep_for(300ms);
  recording.stop();
  const auto stretches = recording.stretches();
  const auto first = recording.first_sound();
  std::printf("   the track: %s; first sound %.2f s after the load; heard %.2f s\n", outcome(s).c_str(),
              first ? seconds(*first) : -1.0, heard(stretches));
  std::printf("   %s\n   sound at %s\n", gaps(stretches).c_str(), spans(stretches).c_str());
}

// A tmpfs on a directory of its own, unmounted at the end of the scope.
struct Tmpfs {
  TempDir dir;
  bool mounted = false;
  Tmpfs(const std::string& options, unsigned long flags = 0) {
    mounted = ::mount("tmpfs", dir.path.c_str(), "tmpfs", flags, options.c_str()) == 0;
    if (!mounted) std::printf("   tmpfs: %s\n", std::strerror(errno));
  }
  ~Tmpfs() {
    if (mounted) ::umount2(dir.path.c_str(), MNT_DETACH);
  }
};

void small_disk(const std::filesystem::path& work) {
  std::printf("4. the temporary directory a 3 MB tmpfs: a 21 MB track (120 s), then three 2 s loads\n");
  Tmpfs small("size=3m,mode=1777");
  if (!small.mounted) return;
  TestHttpServer server;
  server.set("/big", Route::of(kelvo::test::read_file(tone(work, 120))));
  server.set("/small", Route::of(kelvo::test::read_file(tone(work, 2))));
  PlayerRunner player(options_in(small.dir.path));
  wait_for_output(player);
  TempDir elsewhere;  // the recording does not fit in the small directory
  MonitorRecording recording("kelvo_null.monitor", elsewhere.path / "heard.raw");
  const auto start = Clock::now();
  PlayerStatus s = wait_for_end(player, send_load(player, LoadCommand{0, 120.0, server.url("/big")}), 60s);
  const double stopped = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(300ms);
  recording.stop();
  std::printf("   the 21 MB track: %s after %.2f s; heard %.2f s, at %s\n", outcome(s).c_str(), stopped,
              heard(recording.stretches()), spans(recording.stretches()).c_str());
  for (int i = 1; i <= 3; ++i) {
    s = wait_for_end(player, send_load(player, LoadCommand{0, 2.0, server.url("/small")}), 20s);
    std::printf("   small load %d: %s\n", i, outcome(s).c_str());
  }
}

void full_or_read_only(const std::filesystem::path& work) {
  std::printf("5. the temporary directory full, then read-only: a 2 s load\n");
  Tmpfs full("size=1m,mode=1777");
  Tmpfs read_only("size=1m", MS_RDONLY);
  if (!full.mounted || !read_only.mounted) return;
  {
    std::ofstream filler(full.dir.path / "filler", std::ios::binary);
    const std::string block(64 * 1024, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  TestHttpServer server;
  server.set("/small", Route::of(kelvo::test::read_file(tone(work, 2))));
  TempDir runtime;  // a private runtime directory of this user, as a session has one
  ::chmod(runtime.path.c_str(), 0700);
  struct Case {
    const char* what;
    const std::filesystem::path& dir;
  };
  for (const Case& c : {Case{"full", full.dir.path}, Case{"read-only", read_only.dir.path}}) {
    for (const bool with_runtime : {true, false}) {
      if (with_runtime)
        ::setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
      else
        ::unsetenv("XDG_RUNTIME_DIR");
      PlayerRunner player(options_in(c.dir));
      wait_for_output(player);
      const PlayerStatus s = wait_for_end(player, send_load(player, LoadCommand{0, 2.0, server.url("/small")}), 20s);
      std::printf("   %s, %s: %s\n", c.what, with_runtime ? "XDG_RUNTIME_DIR private" : "no XDG_RUNTIME_DIR",
                  outcome(s).c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::filesystem::path work = argc > 1 ? argv[1] : "/tmp/kelvo-network-bench";
  const std::string sections = argc > 2 ? argv[2] : "12345";
  std::filesystem::create_directories(work);
  // Mounts of the bench's own, made before any thread starts.
  const bool own_mounts =
      ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  if (!own_mounts)
    std::printf("no mount namespace of its own (%s): sections 4 and 5 are left out\n", std::strerror(errno));
  kelvo::test::PulseNullSink pulse;
  if (!pulse.failure().empty()) {
    std::fprintf(stderr, "%s\n", pulse.failure().c_str());
    return 1;
  }
  if (sections.find('1') != std::string::npos) killed_server(work);
  if (sections.find('2') != std::string::npos) skips(work);
  if (sections.find('3') != std::string::npos) slow_link(work);
  if (own_mounts && sections.find('4') != std::string::npos) small_disk(work);
  if (own_mounts && sections.find('5') != std::string::npos) full_or_read_only(work);
}
