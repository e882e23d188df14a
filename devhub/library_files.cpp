// The library's files: tones encoded with the ffmpeg command line, several encoders at once,
// PNG artwork written directly, and a stamp file that marks a finished folder.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "devhub/library.hpp"
#include "devhub/process.hpp"

namespace kelvo::devhub {

namespace fs = std::filesystem;

namespace {

using Job = std::vector<std::string>;

// Formats a value with three decimals for ffmpeg's filter arguments, so 440 becomes "440.000" and
// a duration of 2.5 becomes "2.500".
std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", v);
  return text;
}

// Every job starts with these options: ffmpeg reads no standard input, prints only errors, and
// overwrites existing outputs, so files left by an unfinished earlier run are replaced instead of
// stopping the job.
Job ffmpeg_head() {
  return {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
}

// One ffmpeg run that writes several tones in one format: starting ffmpeg costs far more than
// encoding a few seconds of sine, so each format's tracks share a process.
struct Tone {
  double frequency = 0, duration = 0;
  fs::path out;
  // Each pair becomes a "-metadata key=value" option on this tone's own output file.
  std::vector<std::pair<std::string, std::string>> tags;
};

// Builds a single command: first every tone as its own lavfi sine input, then one output per tone.
Job tones_job(const std::vector<Tone>& tones, const AudioFormat& format) {
  Job job = ffmpeg_head();
  for (const auto& t : tones)
    job.insert(job.end(), {"-f", "lavfi", "-i",
                           "sine=frequency=" + number(t.frequency) + ":sample_rate=" +
                               std::to_string(format.sample_rate) + ":duration=" + number(t.duration)});
  // ffmpeg applies options to the output file that follows them, so map, channels, codec arguments
  // and tags come before each path. For example, two tones give "-map 0:a ... a.mp3 -map 1:a ...
  // b.mp3".
  for (std::size_t i = 0; i < tones.size(); ++i) {
    job.insert(job.end(), {"-map", std::to_string(i) + ":a", "-ac", "2"});
    job.insert(job.end(), format.codec_args.begin(), format.codec_args.end());
    for (auto& [k, v] : tones[i].tags) job.insert(job.end(), {"-metadata", k + "=" + v});
    job.push_back(tones[i].out.string());
  }
  return job;
}

// One stream of several tones, one per chapter.
Job chapters_job(const std::vector<ChapterPlan>& chapters, const fs::path& out) {
  // Each chapter becomes input i, and the graph names those inputs in order for concat, so each
  // chapter starts where the previous one ends. Three chapters give
  // "[0:a][1:a][2:a]concat=n=3:v=0:a=1[out]". The sample rate and the AAC settings are fixed here,
  // not taken from an AudioFormat.
  Job job = ffmpeg_head();
  std::string graph;
  for (std::size_t i = 0; i < chapters.size(); ++i) {
    job.insert(job.end(), {"-f", "lavfi", "-i",
                           "sine=frequency=" + number(chapters[i].frequency) +
                               ":sample_rate=44100:duration=" + number(chapters[i].duration_sec)});
    graph += "[" + std::to_string(i) + ":a]";
  }
  graph += "concat=n=" + std::to_string(chapters.size()) + ":v=0:a=1[out]";
  job.insert(job.end(),
             {"-filter_complex", graph, "-map", "[out]", "-ac", "2", "-c:a", "aac", "-b:a", "96k", out.string()});
  return job;
}

// Writes big-endian, as PNG requires: 96 is written as the bytes 00 00 00 60.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// A PNG chunk's length counts only the data, while its CRC covers the type and the data; building
// `body` from both lets a single crc32 call cover exactly that. `type` must be four characters.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A small square picture written directly as PNG: a background colour with an inner square of
// another, so every album and track has a cover of its own.
bool write_picture(unsigned background, unsigned mark, int offset, const fs::path& out) {
  // Each raw row is a filter byte plus 3 bytes per pixel, so 96 * (96 * 3 + 1) = 27744 bytes. The
  // inner square is `box` pixels wide from `offset`, so it fits only when offset is at most 56;
  // the callers pass 16, 28 or 8 + (id * 7) % 48, which is 8 to 55.
  constexpr int size = 96, box = 40;
  std::string raw;
  raw.reserve(static_cast<std::size_t>(size * (size * 3 + 1)));
  for (int y = 0; y < size; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < size; ++x) {
      bool inner = x >= offset && x < offset + box && y >= offset && y < offset + box;
      unsigned c = inner ? mark : background;
      raw.push_back(static_cast<char>((c >> 16) & 0xFF));
      raw.push_back(static_cast<char>((c >> 8) & 0xFF));
      raw.push_back(static_cast<char>(c & 0xFF));
    }
  }
  // compressBound gives the worst-case size; compress2 then lowers packed_size to the real length,
  // which the resize keeps.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK)
    return false;
  packed.resize(packed_size);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, size);
  put_u32(header, size);
  // Bit depth 8, colour type 2 (RGB), then zero for compression, filter and interlace.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  // False when the file cannot be opened or written.
  std::ofstream file(out, std::ios::binary);
  file << png;
  return static_cast<bool>(file);
}

// The same key and salt always give the same colour, so rewritten artwork is identical. Different
// salts give one key different colours. Each channel lies in 60..239.
unsigned colour_of(long long key, unsigned salt) {
  std::mt19937 rng(static_cast<unsigned>(key) * 2654435761u + salt);
  unsigned r = 60 + rng() % 180, g = 60 + rng() % 180, b = 60 + rng() % 180;
  return (r << 16) | (g << 8) | b;
}

class FolderLock {
 public:
  // Opens or creates the lock file and blocks until it holds an exclusive flock; closing the
  // descriptor releases it. If the open fails, work goes on without a lock.
  explicit FolderLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

}  // namespace

namespace {

// `&=` does not short-circuit, so one failed picture does not stop the rest. Generated rows are
// skipped because their artwork file belongs to another track.
bool write_pictures(const LibraryPlan& plan, const fs::path& folder) {
  bool pictures_ok = true;
  for (const auto& t : plan.tracks)
    if (!t.shared_files)
      pictures_ok &= write_picture(colour_of(t.album_deezer_id ? t.album_deezer_id : t.id, 1), colour_of(t.id, 2),
                                   8 + (t.id * 7) % 48, folder / t.art);
  for (const auto& a : plan.albums)
    pictures_ok &= write_picture(colour_of(a.deezer_id, 1), colour_of(a.deezer_id, 3), 28, folder / "covers" / a.cover);
  for (const auto& a : plan.artists)
    if (!a.picture.empty())
      pictures_ok &=
          write_picture(colour_of(a.deezer_id, 4), colour_of(a.deezer_id, 5), 16, folder / "covers" / a.picture);
  for (std::size_t i = 0; i < plan.books.size(); ++i)
    pictures_ok &= write_picture(colour_of(static_cast<long long>(i) + 900, 6), 0xF4EEDD, 28,
                                 folder / "covers" / plan.books[i].cover);
  return pictures_ok;
}

// The encoder runs: one per format for the tracks, one per one-file book, one for the chapters.
std::vector<Job> encoder_jobs(const LibraryPlan& plan, const fs::path& folder) {
  std::vector<Job> jobs;
  for (const auto& format : audio_formats()) {
    std::vector<Tone> tones;
    // Tracks are grouped by format so each format costs one ffmpeg process.
    for (const auto& t : plan.tracks)
      if (t.format == format.key && !t.shared_files)
        tones.push_back({t.frequency,
                         t.duration_sec,
                         folder / t.file,
                         {{"title", t.title}, {"artist", t.artist}, {"album", t.album}}});
    if (!tones.empty()) jobs.push_back(tones_job(tones, format));
  }
  std::vector<Tone> chapter_tones;
  for (const auto& b : plan.books) {
    if (b.one_file) {
      jobs.push_back(chapters_job(b.chapters, folder / b.file));
    } else {
      for (const auto& c : b.chapters)
        chapter_tones.push_back({c.frequency, c.duration_sec, folder / c.file, {{"title", b.title}}});
    }
  }
  // Chapters of every multi-file book share one mp3 run, tagged with their book's title.
  if (!chapter_tones.empty()) jobs.push_back(tones_job(chapter_tones, *find_format("mp3")));
  return jobs;
}

// Runs the jobs on a few threads at once; the first failure, or "" when all succeeded.
std::string run_jobs(const std::vector<Job>& jobs) {
  // Each worker takes the next index from the atomic counter, so every job runs exactly once.
  // There are between 2 and 8 threads; when hardware_concurrency reports 0, 2 are used.
  std::atomic<std::size_t> next{0};
  std::mutex error_mutex;
  std::string first_error;
  unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w)
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < jobs.size();) {
        if (run_process(jobs[i]) != 0) {
          std::lock_guard guard(error_mutex);
          // The last argument of each job is an output path; a failed job does not stop the other
          // workers.
          if (first_error.empty()) first_error = "ffmpeg failed making " + jobs[i].back();
        }
      }
    });
  for (auto& t : threads) t.join();
  return first_error;
}

}  // namespace

// The steps run in order: directories, lock, stamp check, pictures, encoders, and finally the
// stamp. A crash before the stamp is written leaves no stamp, so the next start generates the
// folder again.
bool generate_library(const LibraryPlan& plan, const fs::path& folder, std::string& error) {
  std::error_code ec;
  fs::create_directories(folder / "art", ec);
  fs::create_directories(folder / "covers", ec);
  if (ec) {
    error = "cannot make " + folder.string() + ": " + ec.message();
    return false;
  }
  // The lock is held until return, so a second process waits here and then finds the stamp that
  // the first process wrote.
  FolderLock lock(folder / ".lock");
  const fs::path stamp = folder / "library.json";
  // Generated rows make no files, so one folder serves the default library and every larger one.
  const auto own_files =
      std::count_if(plan.tracks.begin(), plan.tracks.end(), [](const TrackPlan& t) { return !t.shared_files; });
  const nlohmann::json want = {{"seed", plan.seed}, {"tracks", own_files}, {"version", 1}};
  {
    std::ifstream in(stamp);
    // Parsing does not throw: a missing or damaged stamp is discarded, and the folder is generated
    // again.
    auto have = nlohmann::json::parse(in, nullptr, false);
    if (!have.is_discarded() && have == want) return true;
  }

  if (!write_pictures(plan, folder)) {
    error = "cannot write the artwork in " + folder.string();
    return false;
  }

  const std::vector<Job> jobs = encoder_jobs(plan, folder);
  if (std::string failed = run_jobs(jobs); !failed.empty()) {
    error = failed;
    return false;
  }
  // The stamp is written only after every picture and encoder succeeded.
  std::ofstream out(stamp);
  out << want.dump() << "\n";
  return static_cast<bool>(out);
}

}  // namespace kelvo::devhub
