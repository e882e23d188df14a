#include "player/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "player/error_text.hpp"

namespace kelvo {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct CurlGlobal {
  CurlGlobal() {
    // Downloads run on detached threads that may still be ending when the process exits; OpenSSL's
    // own clean-up at exit would free what such a thread frees as it ends.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
};

void ensure_curl_global() {
  static CurlGlobal once;
  (void)once;
}

struct CurlEasy {
  CURL* handle = curl_easy_init();
  ~CurlEasy() {
    if (handle) curl_easy_cleanup(handle);
  }
  CurlEasy() = default;
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;
};

std::string lower_first(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string duration_text(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return std::to_string(ms) + " ms";
  return std::to_string((ms + 500) / 1000) + " s";
}

// Why a slot's file could not be made at `path`: another user's file in a shared directory that
// this user may not remove, or the system's text, with the directory.
std::string creation_cause(int error, const std::filesystem::path& path) {
  struct stat st {};
  if ((error == EPERM || error == EACCES) && ::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid())
    return path.filename().string() + " in " + path.parent_path().string() + " belongs to another user";
  return error_cause(error) + " in " + path.parent_path().string();
}

// What one try of the transfer came to.
enum class Outcome { Done, Retry, Fail, Stopped };

// One try: a GET from `offset` on (a Range request when it is not 0).
struct Transfer {
  DownloadState* state = nullptr;
  CURL* curl = nullptr;
  const DownloadOptions* options = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t skip = 0;  // body bytes before `offset`: a server that sent the whole body again
  Clock::duration patience{};
  Clock::time_point last_data = Clock::now();
  bool started = false;
  bool got_bytes = false;
  // Found inside the callbacks: the try ends with this outcome and cause.
  std::optional<Outcome> ended;
  std::string cause;

  void end(Outcome outcome, std::string why) {
    ended = outcome;
    cause = std::move(why);
  }
};

// The connection is closed with the download: a process the program starts meanwhile must not
// keep it open (the server would go on sending into it).
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Called by curl at least once a second: a try without a byte for its patience ends.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.state->stop.load(std::memory_order_relaxed)) return 1;
  return Clock::now() - t.last_data > t.patience ? 1 : 0;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;  // a write that accepts nothing
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A download that could not write its first byte goes on in the fallback directory; false (with
// the cause completed) when there is none or it fails there too.
bool move_to_fallback(DownloadState& state, std::string& cause) {
  const TrackFile& from = state.file();
  if (from.fallback_dir.empty()) return false;
  TrackFile moved;
  moved.path = from.fallback_dir / from.path.filename();
  moved.fd = create_track_file(moved.path);
  if (moved.fd < 0) {
    cause += "; " + creation_cause(errno, moved.path);
    return false;
  }
  moved.problem = cause;
  if (::ftruncate(from.fd, 0) != 0) {
    // Nothing more to free: the name is replaced by the next download of the slot.
  }
  state.set_file(std::move(moved));
  return true;
}

// Writes, flushes and counts one piece of the body; false (the try ended) when it cannot be written.
bool write_chunk(Transfer& t, const char* data, std::size_t size) {
  DownloadState& state = *t.state;
  while (!write_all(state.file().fd, data, size)) {
    std::string cause = error_cause(errno) + " in " + state.file().path.parent_path().string();
    if (state.downloaded.load() == 0 && move_to_fallback(state, cause)) continue;
    state.free_on_release();
    t.end(Outcome::Fail, std::move(cause));
    return false;
  }
  while (::fdatasync(state.file().fd) != 0 && errno == EINTR) {
  }
  t.last_data = Clock::now();
  t.got_bytes = true;
  state.downloaded.fetch_add(size);
  state.count_pace(size);
  state.notify();
  return true;
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*": 0).
bool parse_content_range(const char* text, std::uint64_t& first, std::uint64_t& total) {
  std::string_view v(text);
  if (!v.starts_with("bytes ")) return false;
  v.remove_prefix(6);
  const auto dash = v.find('-');
  const auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos) return false;
  if (std::from_chars(v.data(), v.data() + dash, first).ec != std::errc()) return false;
  total = 0;
  const std::string_view t = v.substr(slash + 1);
  if (t != "*" && std::from_chars(t.data(), t.data() + t.size(), total).ec != std::errc()) return false;
  return true;
}

// The reply's head, seen at its first body byte: the length, and where a resumed body starts.
bool take_head(Transfer& t) {
  DownloadState& state = *t.state;
  long code = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code > 299) {
    t.end(Outcome::Fail, "HTTP " + std::to_string(code));
    return false;
  }
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
  const std::uint64_t total = state.total.load();
  if (t.offset == 0) {
    if (length > 0) state.total.store(static_cast<std::uint64_t>(length));
    return true;
  }
  if (code == 206) {
    curl_header* range = nullptr;
    std::uint64_t first = 0, whole = 0;
    if (curl_easy_header(t.curl, "Content-Range", 0, CURLH_HEADER, -1, &range) != CURLHE_OK ||
        !parse_content_range(range->value, first, whole) || first > t.offset) {
      t.end(Outcome::Fail, "the server resumed the stream at the wrong place");
      return false;
    }
    if (total > 0 && whole > 0 && whole != total) {
      t.end(Outcome::Fail, "the stream changed while it was resumed");
      return false;
    }
    if (total == 0 && whole > 0) state.total.store(whole);
    t.skip = t.offset - first;
    return true;
  }
  // The whole body again: the server did not take the range.
  if (total > 0 && length > 0 && static_cast<std::uint64_t>(length) != total) {
    t.end(Outcome::Fail, "the stream changed while it was resumed");
    return false;
  }
  t.skip = t.offset;
  return true;
}

// One received chunk: what lies before the resumed place skipped, never more than the length the
// server announced (or the bound without one), written, flushed, counted, waiters woken.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  DownloadState& state = *t.state;
  const std::size_t bytes = size * count;
  if (!t.started) {
    t.started = true;
    if (!take_head(t)) return 0;
  }
  if (bytes == 0 || state.stop.load(std::memory_order_relaxed)) return 0;
  const char* piece = data;
  std::size_t take = bytes;
  if (t.skip > 0) {
    const std::size_t skipped = static_cast<std::size_t>(std::min<std::uint64_t>(t.skip, take));
    t.skip -= skipped;
    piece += skipped;
    take -= skipped;
    t.last_data = Clock::now();
    if (take == 0) return bytes;
  }
  const std::uint64_t announced = state.total.load();
  const std::uint64_t limit = announced > 0 ? announced : t.options->length_bound;
  const std::uint64_t have = state.downloaded.load();
  const bool over = have + take > limit;
  if (over) take = static_cast<std::size_t>(limit - std::min(limit, have));
  if (take > 0 && !write_chunk(t, piece, take)) return 0;
  if (over) {
    if (announced > 0)
      t.end(Outcome::Done, {});
    else
      t.end(Outcome::Fail, "the stream is longer than " + std::to_string(t.options->length_bound >> 20) + " MiB");
    return 0;
  }
  return bytes;
}

// Failures that another try would meet again.
bool lasting(CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_LOGIN_DENIED:
      return true;
    default:
      return false;
  }
}

std::string transport_cause(CURL* h, CURLcode rc) {
  switch (rc) {
    case CURLE_TOO_MANY_REDIRECTS:
      return "too many redirects";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "host not found";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "the server's certificate is not trusted";
    default:
      break;
  }
  long os_error = 0;
  if (curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0)
    return error_cause(static_cast<int>(os_error));
  if (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING)
    return "the connection closed early";
  return lower_first(curl_easy_strerror(rc));
}

Outcome classify(CURLcode rc, Transfer& t, Clock::time_point last_progress) {
  DownloadState& state = *t.state;
  if (t.ended) return *t.ended;
  if (state.stop.load()) return Outcome::Stopped;
  long code = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
  const std::uint64_t total = state.total.load();
  if (rc == CURLE_OK) {
    if (code < 200 || code > 299) {
      t.cause = "HTTP " + std::to_string(code);
      return Outcome::Fail;
    }
    if (total > 0 && state.downloaded.load() < total) {
      t.cause = "the connection closed early";
      return Outcome::Retry;
    }
    return Outcome::Done;
  }
  if (rc == CURLE_HTTP_RETURNED_ERROR) {
    if (code == 416 && total > 0 && state.downloaded.load() >= total) return Outcome::Done;
    t.cause = "HTTP " + std::to_string(code);
    return code == 408 || code == 429 || code >= 500 ? Outcome::Retry : Outcome::Fail;
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT) {
    t.cause = "no data for " + duration_text(Clock::now() - last_progress);
    return Outcome::Retry;
  }
  t.cause = transport_cause(t.curl, rc);
  return lasting(rc) ? Outcome::Fail : Outcome::Retry;
}

// Sleeps for `pause` unless the download is stopped meanwhile; false when it was.
bool rest(DownloadState& state, Clock::duration pause) {
  std::unique_lock lock(state.lock);
  state.wake.wait_for(lock, pause, [&] { return state.stop.load(); });
  return !state.stop.load();
}

bool run_download(const std::string& url, DownloadState& state, const DownloadOptions& options) {
  if (state.file().fd < 0) {
    state.set_failure(state.file().problem);
    return false;
  }
  ensure_curl_global();
  CurlEasy curl;
  if (!curl.handle) {
    state.set_failure(error_cause(ENOMEM));
    return false;
  }
  CURL* h = curl.handle;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadChunk));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  // The hub and the control server are reached by name or loopback only; no other schemes.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

  Clock::time_point last_progress = Clock::now();
  state.window_start.store(Clock::now().time_since_epoch().count());
  Clock::duration pause = options.first_retry;
  // No byte for the give-up limit fails the download; before its first byte the shorter one holds.
  auto limit = [&]() -> Clock::duration {
    return state.downloaded.load() > 0 ? Clock::duration(options.give_up_after) : options.give_up_at_start;
  };
  for (;;) {
    const bool begun = state.downloaded.load() > 0;
    Transfer t;
    t.state = &state;
    t.curl = h;
    t.options = &options;
    t.offset = state.downloaded.load();
    // Once begun, a try waits no longer than the give-up limit leaves.
    t.patience = options.stall_timeout;
    if (begun) t.patience = std::clamp<Clock::duration>(limit() - (Clock::now() - last_progress), 100ms, t.patience);
    t.last_data = Clock::now();
    const std::string range = std::to_string(t.offset) + "-";
    curl_easy_setopt(h, CURLOPT_RANGE, t.offset > 0 ? range.c_str() : nullptr);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(t.patience).count()));
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    const CURLcode rc = curl_easy_perform(h);
    if (t.got_bytes) {
      last_progress = t.last_data;
      pause = options.first_retry;
    }
    switch (classify(rc, t, last_progress)) {
      case Outcome::Done:
        return true;
      case Outcome::Stopped:
        return false;
      case Outcome::Fail:
        state.set_failure(t.cause);
        return false;
      case Outcome::Retry:
        break;
    }
    const Clock::duration since = Clock::now() - last_progress;
    if (since >= limit()) {
      state.set_failure(t.cause);
      return false;
    }
    // The last try comes at the limit itself.
    if (!rest(state, std::min(pause, limit() - since))) return false;
    pause = std::min<Clock::duration>(pause * 2, options.longest_retry);
    if (state.downloaded.load() > 0) state.resumes.fetch_add(1);
  }
}

}  // namespace

DownloadState::~DownloadState() {
  if (file_.fd < 0) return;
  if (free_on_release_ && ::ftruncate(file_.fd, 0) != 0) {
    // The room comes back when the slot's file is made anew.
  }
  ::close(file_.fd);
}

std::string DownloadState::failure_text() const {
  std::lock_guard guard(lock);
  return failure_.empty() ? "download failed" : "download failed: " + failure_;
}

void DownloadState::set_failure(std::string cause) {
  std::lock_guard guard(lock);
  failure_ = std::move(cause);
}

namespace {
constexpr std::int64_t kPaceWindow = std::chrono::nanoseconds(2s).count();
}

double DownloadState::link_rate() const {
  const std::int64_t start = window_start.load();
  const double open = static_cast<double>(Clock::now().time_since_epoch().count() - start) / 1e9;
  const double bytes = static_cast<double>(window_bytes.load());
  const std::uint64_t before = previous_rate.load();
  if (before == 0) return open > 0 ? bytes / open : 0;
  return (bytes + static_cast<double>(before) * kPaceWindow / 1e9) / (open + kPaceWindow / 1e9);
}

void DownloadState::count_pace(std::uint64_t bytes) {
  const std::int64_t now = Clock::now().time_since_epoch().count();
  const std::uint64_t counted = window_bytes.fetch_add(bytes) + bytes;
  const std::int64_t start = window_start.load();
  if (now - start < kPaceWindow) return;
  previous_rate.store(
      static_cast<std::uint64_t>(static_cast<double>(counted) * 1e9 / static_cast<double>(now - start)));
  window_bytes.store(0);
  window_start.store(now);
}

void DownloadState::set_file(TrackFile file) {
  std::lock_guard guard(lock);
  if (file_.fd >= 0) ::close(file_.fd);
  file_ = std::move(file);
}

int DownloadState::open_reader() const {
  std::lock_guard guard(lock);
  if (file_.fd < 0) {
    errno = ENOENT;
    return -1;
  }
  return ::fcntl(file_.fd, F_DUPFD_CLOEXEC, 0);
}

std::filesystem::path temp_track_path(const std::filesystem::path& dir, unsigned slot) {
  return dir / ("kelvo-play-" + std::to_string(slot) + ".tmp");
}

std::filesystem::path system_temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir && *dir) return dir;
  return "/tmp";
}

std::filesystem::path private_temp_dir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || dir[0] != '/') return {};
  struct stat st {};
  if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return {};
  return dir;
}

int create_track_file(const std::filesystem::path& path) {
  // The old file may still be written by an earlier download of this slot; unlinking it leaves
  // that download its own inode, and O_EXCL|O_NOFOLLOW refuses anything planted in between.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

TrackFile make_track_file(const std::filesystem::path& dir, const std::filesystem::path& fallback_dir, unsigned slot) {
  TrackFile file;
  file.path = temp_track_path(dir, slot);
  file.fd = create_track_file(file.path);
  const bool other = !fallback_dir.empty() && fallback_dir != dir;
  if (file.fd >= 0) {
    if (other) file.fallback_dir = fallback_dir;
    return file;
  }
  file.problem = creation_cause(errno, file.path);
  if (!other) return file;
  TrackFile moved;
  moved.path = temp_track_path(fallback_dir, slot);
  moved.fd = create_track_file(moved.path);
  if (moved.fd < 0) {
    file.problem += "; " + creation_cause(errno, moved.path);
    return file;
  }
  moved.problem = std::move(file.problem);
  return moved;
}

std::string error_cause(int error) {
  return lower_first(error_text(error));
}

void download_track_to_file(const std::filesystem::path& path, const std::string& url, DownloadHandle state,
                            DownloadOptions options) {
  TrackFile file;
  file.path = path;
  file.fd = create_track_file(path);
  if (file.fd < 0) file.problem = creation_cause(errno, path);
  state->set_file(std::move(file));
  download_track(url, std::move(state), std::move(options));
}

void download_track(const std::string& url, DownloadHandle state, DownloadOptions options) {
  const bool ok = run_download(url, *state, options);
  if (!ok) state->failed.store(true);
  state->complete.store(true);
  state->notify();
}

void stop_download(DownloadState& state) {
  state.stop.store(true, std::memory_order_relaxed);
  state.notify();
}

void WaitGuard::cancel() {
  cancelled_.store(true, std::memory_order_release);
  wake();
}

void WaitGuard::limit_to(const std::atomic<std::uint64_t>* watch, std::uint64_t expected) {
  expected_.store(expected, std::memory_order_relaxed);
  watch_.store(watch, std::memory_order_release);
}

void WaitGuard::wake() {
  DownloadHandle state;
  {
    std::lock_guard lock(mutex_);
    state = state_;
  }
  if (state) state->notify();
}

void WaitGuard::attach(DownloadHandle state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

bool WaitGuard::should_stop() const {
  if (cancelled()) return true;
  const auto* watch = watch_.load(std::memory_order_acquire);
  return watch && watch->load(std::memory_order_acquire) != expected_.load(std::memory_order_relaxed);
}

bool wait_for_bytes(DownloadState& state, std::uint64_t n, const WaitGuard* guard) {
  for (;;) {
    if (state.downloaded.load() >= n) return true;
    if (state.complete.load()) return !state.failed.load() || state.downloaded.load() >= n;
    if (guard && guard->should_stop()) return false;
    std::unique_lock lock(state.lock);
    // A guard's wake takes the same lock before notifying, so a stop asked for after the test
    // above finds this wait already waiting.
    if (guard && guard->should_stop()) return false;
    state.wake.wait_for(lock, 150ms);
  }
}

std::uint64_t find_byte_length(DownloadState& state, std::chrono::milliseconds step, const WaitGuard* guard) {
  // 20 steps of looking, as one deadline: a chunk or the end wakes the look early.
  const auto until = Clock::now() + 20 * step;
  for (;;) {
    if (const auto total = state.total.load(); total > 0) return total;
    if (state.complete.load()) return state.downloaded.load();
    if (guard && guard->should_stop()) break;
    const auto now = Clock::now();
    if (now >= until) break;
    std::unique_lock lock(state.lock);
    state.wake.wait_for(lock, std::min<Clock::duration>(step, until - now));
  }
  if (const auto total = state.total.load(); total > 0) return total;
  return state.downloaded.load();
}

ProgressiveFile::ProgressiveFile(DownloadHandle state, int fd, const WaitGuard* guard)
    : state_(std::move(state)), claim_(state_), fd_(fd), guard_(guard) {}

ProgressiveFile::~ProgressiveFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t ProgressiveFile::refill_target(std::uint64_t n) const {
  if (refill_ == 0 || state_->link_rate() >= byte_rate_) return n;
  const std::uint64_t target = n + refill_;
  const std::uint64_t total = state_->total.load();
  return total > 0 ? std::max(n, std::min(target, total)) : target;
}

void ProgressiveFile::refill_before_start() {
  if (!state_->complete.load()) wait_for_bytes(*state_, refill_target(pos_ + 1), guard_);
}

bool ProgressiveFile::wait_ahead(std::uint64_t n) {
  DownloadState& state = *state_;
  if (state.downloaded.load() >= n) return true;
  const std::uint64_t target = refill_target(n);
  state.readers_waiting.fetch_add(1);
  const bool ok = wait_for_bytes(state, target, guard_);
  state.readers_waiting.fetch_sub(1);
  // A download that failed for good short of the refill still gives what it wrote.
  return ok || (state.downloaded.load() >= n && !(guard_ && guard_->should_stop()));
}

IoResult ProgressiveFile::refused() {
  // A wait given up for the guard (a newer seek, the reader dropped) says nothing about the track.
  if (!(guard_ && guard_->should_stop())) state_->cut_short.store(true);
  return IoResult::fail(state_->failure_text());
}

IoResult ProgressiveFile::read(void* buffer, std::size_t length) {
  if (!wait_ahead(pos_ + 1)) return refused();
  const std::uint64_t available = state_->downloaded.load();
  if (pos_ >= available || length == 0) return {};
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, available - pos_));
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer, want, static_cast<off_t>(pos_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return IoResult::fail(error_text(errno));
    pos_ += static_cast<std::uint64_t>(n);
    return IoResult{n, true, {}};
  }
}

IoResult ProgressiveFile::seek(SeekFrom from, std::int64_t offset) {
  std::int64_t target = 0;
  switch (from) {
    case SeekFrom::Start:
      target = offset;
      break;
    case SeekFrom::Current:
      target = static_cast<std::int64_t>(pos_) + offset;
      break;
    case SeekFrom::End: {
      std::uint64_t length = 0;
      for (;;) {
        if (const auto total = state_->total.load(); total > 0) {
          length = total;
          break;
        }
        if (state_->complete.load()) {
          length = state_->downloaded.load();
          break;
        }
        if (guard_ && guard_->should_stop()) return IoResult::fail(state_->failure_text());
        std::unique_lock lock(state_->lock);
        state_->wake.wait_for(lock, 50ms);
      }
      target = static_cast<std::int64_t>(length) + offset;
      break;
    }
  }
  if (target < 0) target = 0;
  // A wait given up for a newer operation fails the seek: the caller's demuxer must not go on
  // reading at a place it did not reach. One that the download's failure ends lands: the read
  // there tells.
  if (!wait_ahead(static_cast<std::uint64_t>(target)) && guard_ && guard_->should_stop())
    return IoResult::fail(state_->failure_text());
  pos_ = static_cast<std::uint64_t>(target);
  return IoResult{target, true, {}};
}

}  // namespace kelvo
