// Progressive download of one track into a temporary file, and the reader of that growing file.
//
// One download thread per open writes the stream into "kelvo-play-{slot}.tmp" and counts what it
// wrote; the reader (`ProgressiveFile`) never reads past the count and waits for bytes not yet
// there. A transfer that breaks off or stalls is resumed from the count with a Range request, after
// a pause that doubles from try to try; the download fails for good only when no byte has come for
// the give-up limit, at a status that will not change (a 4xx), or when its file cannot be written.
// What was written before a failure stays readable. A download ends early when it is stopped: the
// last claim on it goes (its reader, the player's hold on its track), or its open is abandoned.
//
// Threads: `download_track_to_file` runs on its own detached thread and is the only writer of the
// `DownloadState` counters. Readers run on the open's own thread while a track opens and on the
// output's audio thread afterwards; their waits block that thread (150 ms steps) until the bytes
// arrive.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace kelvo {

inline constexpr std::size_t kDownloadChunk = 65536;

// The file a download writes, and where to go when it cannot be written there.
struct TrackFile {
  int fd = -1;  // read and write; owned by the `DownloadState`
  std::filesystem::path path;
  std::filesystem::path fallback_dir;  // empty: none (or already in use)
  // Why no file could be made (fd -1), or why the temporary directory was left for the fallback.
  std::string problem;
};

struct DownloadState {
  std::atomic<std::uint64_t> downloaded{0};  // bytes written and flushed so far
  std::atomic<std::uint64_t> total{0};       // announced length of the stream; 0 = none announced
  mutable std::mutex lock;                   // guards `file_`, `failure_`; and for waiting on wake
  std::condition_variable wake;              // woken after every chunk and at the end
  std::atomic<bool> complete{false};         // ended, well or badly
  std::atomic<bool> failed{false};           // ended with an error; set before complete
  std::atomic<bool> stop{false};             // asked to end: nobody will read the file
  std::atomic<std::uint32_t> resumes{0};     // transfers resumed from the count with a Range request
  std::atomic<int> readers_waiting{0};       // readers waiting at the end of what has come
  std::atomic<int> claims{0};                // `DownloadClaim`s held on it
  // A reader was refused bytes because the download failed for good: its track ends early, there.
  std::atomic<bool> cut_short{false};
  // The link's pace: the bytes counted since the start of the current window (steady clock, ns),
  // and the rate over the window before it (bytes a second; 0 before there was one). Written by
  // the download thread; read by `link_rate`.
  std::atomic<std::int64_t> window_start{0};
  std::atomic<std::uint64_t> window_bytes{0};
  std::atomic<std::uint64_t> previous_rate{0};

  DownloadState() = default;
  DownloadState(const DownloadState&) = delete;
  DownloadState& operator=(const DownloadState&) = delete;
  // Closes the file; a file whose writes failed is emptied first, so a full disk gets its room back
  // once nobody reads what was written.
  ~DownloadState();

  void notify() {
    // An empty critical section orders the counter updates before the wake for waiters that
    // have just tested them; the 150 ms wait bound covers the rest.
    { std::lock_guard guard(lock); }
    wake.notify_all();
  }

  // The failure for good, as a load shows it: "download failed: " and the cause ("HTTP 404",
  // "connection refused", "no space left on device in /tmp"); "download failed" when stopped.
  std::string failure_text() const;
  void set_failure(std::string cause);

  // Bytes a second coming in lately: over the current window and the one before it. Falls while
  // nothing comes (a stall, a server that is gone).
  double link_rate() const;
  // Counts `bytes` into the pace (the download thread).
  void count_pace(std::uint64_t bytes);

  void set_file(TrackFile file);
  // A new descriptor of the file being written (close-on-exec), for a reader; -1 without one.
  int open_reader() const;
  // The download's own descriptor and its file's description; the download thread only.
  TrackFile& file() { return file_; }
  void free_on_release() { free_on_release_ = true; }

 private:
  TrackFile file_;                // guarded by lock while the download may switch it (before its first byte)
  std::string failure_;           // guarded by lock
  bool free_on_release_ = false;  // download thread only, until the end
};

using DownloadHandle = std::shared_ptr<DownloadState>;

// Ends the download early: its transfer stops at the next chunk or progress call (or its pause
// before a retry) and counts as failed. For a download nobody will read.
void stop_download(DownloadState& state);

// A hold on a download by one that reads it or will: the download is stopped when the last claim
// goes, so a track read on by a new reader (a reload on another output) keeps its download while
// the old reader is dropped. Copies are claims of their own.
class DownloadClaim {
 public:
  DownloadClaim() = default;
  explicit DownloadClaim(DownloadHandle state) : state_(std::move(state)) {
    if (state_) state_->claims.fetch_add(1, std::memory_order_relaxed);
  }
  DownloadClaim(const DownloadClaim& other) : DownloadClaim(other.state_) {}
  DownloadClaim(DownloadClaim&& other) noexcept = default;
  DownloadClaim& operator=(DownloadClaim other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~DownloadClaim() { reset(); }

  void reset() {
    if (state_ && state_->claims.fetch_sub(1, std::memory_order_acq_rel) == 1) stop_download(*state_);
    state_.reset();
  }
  const DownloadHandle& state() const { return state_; }
  DownloadState* operator->() const { return state_.get(); }
  DownloadState& operator*() const { return *state_; }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  DownloadHandle state_;
};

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
  // One transfer without a byte (connecting, waiting for the reply, in the body) for this long is
  // dropped and resumed.
  std::chrono::milliseconds stall_timeout{10000};
  // No byte for this long, over every try, fails the download for good; before its first byte the
  // shorter limit holds, so that a load of a stream that cannot be had says so soon.
  std::chrono::milliseconds give_up_after{30000};
  std::chrono::milliseconds give_up_at_start{2000};
  // The pause before the first retry; it doubles with every try that brings nothing, up to the last.
  std::chrono::milliseconds first_retry{500};
  std::chrono::milliseconds longest_retry{8000};
  // Bytes written at most when the server announces no length (an announced length bounds the rest).
  std::uint64_t length_bound = std::uint64_t{1} << 30;
};

// "kelvo-play-{slot}.tmp" in `dir`.
std::filesystem::path temp_track_path(const std::filesystem::path& dir, unsigned slot);

// TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_dir();

// This user's private directory for the track files when the temporary directory cannot take them:
// XDG_RUNTIME_DIR when it is an absolute path to a directory of this user that nobody else may
// enter; empty otherwise.
std::filesystem::path private_temp_dir();

// Removes whatever sits at `path` and creates a fresh file there, exclusively, without following
// links, readable and writable by the owner only. -1 with errno on failure.
int create_track_file(const std::filesystem::path& path);

// The slot's file in `dir`, else (when it cannot be made there) in `fallback_dir`, with the
// fallback kept for a first write that fails. A file with fd -1 when neither works, the cause in
// `problem`.
TrackFile make_track_file(const std::filesystem::path& dir, const std::filesystem::path& fallback_dir, unsigned slot);

// A system error as a cause in a failure text: its text, in lower case at the start.
std::string error_cause(int error);

// The download thread's body: GET `url` into the file at `path` (made anew), counting into `state`.
void download_track_to_file(const std::filesystem::path& path, const std::string& url, DownloadHandle state,
                            DownloadOptions options = {});
// The same into the file already set in `state` (`set_file`); without one it fails at once.
void download_track(const std::string& url, DownloadHandle state, DownloadOptions options = {});

// True once at least `n` bytes are in the file or the download has ended well; false once it has
// failed for good short of `n`. `guard`, when given and telling to stop, also ends the wait with false.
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
  std::string error;  // the download's failure text, or the system's text
  static IoResult fail(std::string text) { return {0, false, std::move(text)}; }
};

enum class SeekFrom { Start, Current, End };

// The reader of one growing file; owns its read-only descriptor and a claim on the download, so
// dropping it stops the download unless another claim holds it.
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
  // How a read or seek that finds nothing there (the track has run dry) waits: while the link
  // brings less than `byte_rate` (the track's bytes a second) it waits for `bytes` beyond the one
  // it needs, a few seconds of the track, so that a slow link gives few long pauses rather than a
  // stutter; a link as fast as the track (an output filling its buffer at the start) waits for
  // the needed byte only. `bytes` 0 (while the track opens): the needed byte only.
  void set_refill(double byte_rate, std::uint64_t bytes) {
    byte_rate_ = byte_rate;
    refill_ = bytes;
  }
  // Over a link slower than the track, waits for the refill beyond the position before the track
  // starts, as after running dry; at once otherwise.
  void refill_before_start();

 private:
  // Waits until byte `n` − 1 is there, and over a slow link for the refill beyond it; false when it
  // will not come (the download failed for good short of it) or the guard stops the wait.
  bool wait_ahead(std::uint64_t n);
  // Where a wait for byte `n` − 1 waits to: the refill beyond it over a slow link, within the length.
  std::uint64_t refill_target(std::uint64_t n) const;
  // The failure of a read that found no byte and will get none.
  IoResult refused();

  DownloadHandle state_;
  DownloadClaim claim_;
  int fd_;
  std::uint64_t pos_ = 0;
  double byte_rate_ = 0;
  std::uint64_t refill_ = 0;
  const WaitGuard* guard_;
};

}  // namespace kelvo
