// Progressive download of one track into a temporary file, and the reader of that growing file.
//
// One download thread per open writes the stream into "kelvo-play-{slot}.tmp" and counts what it
// wrote; the reader (`ProgressiveFile`) never reads past the count and waits for bytes not yet
// there. A download ends when its body ends, at an error, after the stall limit without data, or
// when it is stopped because nobody will read it.
//
// Threads: `download_track_to_file` runs on its own detached thread and is the only writer of the
// `DownloadState`. Readers run on the open's own thread while a track opens and on the output's audio
// thread afterwards; their waits block that thread (150 ms steps) until the bytes arrive.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace kelvo {

inline constexpr std::size_t kDownloadChunk = 65536;

struct DownloadState {
  std::atomic<std::uint64_t> downloaded{0};  // bytes written and flushed so far
  std::atomic<std::uint64_t> total{0};       // announced Content-Length; 0 = none announced
  std::mutex lock;                           // guards nothing; only for waiting on wake
  std::condition_variable wake;              // woken after every chunk and at the end
  std::atomic<bool> complete{false};         // ended, well or badly
  std::atomic<bool> failed{false};           // ended with an error; set before complete
  std::atomic<bool> stop{false};             // asked to end: nobody will read the file
  // The file the download created, so the reader can check that it opened the same one.
  std::atomic<dev_t> file_dev{0};
  std::atomic<ino_t> file_ino{0};
  std::atomic<bool> file_created{false};

  void notify() {
    // An empty critical section orders the counter updates before the wake for waiters that
    // have just tested them; the 150 ms wait bound covers the rest.
    { std::lock_guard guard(lock); }
    wake.notify_all();
  }
};

using DownloadHandle = std::shared_ptr<DownloadState>;

// What makes a reader's waits for bytes give up early. `cancel` is for good: the reader is being
// dropped (its queue stops, its output closes, its open is abandoned). `limit_to` bounds one
// operation: while it is set, a wait gives up as soon as the watched counter leaves the expected
// value (a newer seek has been asked for); waits after `limit_to(nullptr, 0)` wait again.
//
// Threads: `cancel` and `wake` from any thread; `limit_to` from the reader's thread; the waits
// read it.
class WaitGuard {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  void limit_to(const std::atomic<std::uint64_t>* watch, std::uint64_t expected);
  // Wakes the waits in progress, so they look at the guard again at once.
  void wake();
  // The download whose waiters `wake` wakes.
  void attach(DownloadHandle state);
  bool should_stop() const;

 private:
  std::atomic<bool> cancelled_{false};
  std::atomic<const std::atomic<std::uint64_t>*> watch_{nullptr};
  std::atomic<std::uint64_t> expected_{0};
  std::mutex mutex_;
  DownloadHandle state_;  // guarded by mutex_
};

using WaitGuardHandle = std::shared_ptr<WaitGuard>;

struct DownloadOptions {
  std::chrono::seconds response_timeout{30};  // connecting
  std::chrono::milliseconds stall_timeout{30000};  // waiting for the response, or a body without a byte
};

// "kelvo-play-{slot}.tmp" in `dir`.
std::filesystem::path temp_track_path(const std::filesystem::path& dir, unsigned slot);

// TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_dir();

// Removes whatever sits at `path` and creates a fresh file there, exclusively, without following
// links, readable and writable by the owner only. -1 with errno on failure.
int create_track_file(const std::filesystem::path& path);

// Ends the download early: its transfer stops at the next chunk or progress call and counts as
// failed. For a download nobody will read (a cancelled open, a preload dropped unplayed).
void stop_download(DownloadState& state);

// The download thread's body: GET `url` into `path`, counting into `state`.
void download_track_to_file(const std::filesystem::path& path, const std::string& url, DownloadHandle state,
                            DownloadOptions options = {});
// The same into a file already created (`create_track_file`), which it owns and closes; -1 fails.
void download_track_to_fd(int fd, const std::string& url, DownloadHandle state, DownloadOptions options = {});

// True once at least `n` bytes are in the file or the download is complete; false once it failed.
// `guard`, when given and telling to stop, also ends the wait with false.
bool wait_for_bytes(DownloadState& state, std::uint64_t n, const WaitGuard* guard = nullptr);

// The byte length of a stream at open: the announced length, else the count once complete, looked
// for during at most 20 × `step`; after that `total` if known by then, else `downloaded`. A
// cancelled `guard` ends the search at once.
std::uint64_t find_byte_length(DownloadState& state, std::chrono::milliseconds step = std::chrono::milliseconds(50),
                               const WaitGuard* guard = nullptr);

// What a read or seek of a `ProgressiveFile` returns: a value, or an error text.
struct IoResult {
  std::int64_t value = 0;  // bytes read / new position; meaningful when ok
  bool ok = true;
  std::string error;  // "download failed", or the system's text
  static IoResult fail(std::string text) { return {0, false, std::move(text)}; }
};

enum class SeekFrom { Start, Current, End };

// The reader of one growing file; owns its read-only descriptor.
class ProgressiveFile {
 public:
  // Takes ownership of `fd`. `guard` may be null; when it tells to stop, waits give up with a
  // failure.
  ProgressiveFile(DownloadHandle state, int fd, const WaitGuard* guard = nullptr);
  ~ProgressiveFile();
  ProgressiveFile(const ProgressiveFile&) = delete;
  ProgressiveFile& operator=(const ProgressiveFile&) = delete;

  IoResult read(void* buffer, std::size_t length);
  IoResult seek(SeekFrom from, std::int64_t offset);
  std::uint64_t position() const { return pos_; }
  const DownloadState& state() const { return *state_; }

 private:
  DownloadHandle state_;
  int fd_;
  std::uint64_t pos_ = 0;
  const WaitGuard* guard_;
};

}  // namespace kelvo
