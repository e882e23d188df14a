#include "player/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <thread>

namespace kelvo {

namespace {

using namespace std::chrono_literals;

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

struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

struct Transfer {
  int fd = -1;
  DownloadState* state = nullptr;
  CURL* curl = nullptr;
  std::chrono::steady_clock::duration stall_limit{};
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
  bool started = false;
  bool write_failed = false;
};

// Called by curl at least once a second: a response or body without a byte for the stall limit
// ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.state->stop.load(std::memory_order_relaxed)) return 1;
  return std::chrono::steady_clock::now() - t.last_data > t.stall_limit ? 1 : 0;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // an error, or a write that accepts nothing
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One received chunk: written, flushed, counted, waiters woken.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (!t.started) {
    t.started = true;
    long code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 299) {
      t.write_failed = true;
      return 0;
    }
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
      t.state->total.store(static_cast<std::uint64_t>(length));
  }
  if (bytes == 0 || t.state->stop.load(std::memory_order_relaxed)) return 0;
  if (!write_all(t.fd, data, bytes)) {
    t.write_failed = true;
    return 0;
  }
  while (::fdatasync(t.fd) != 0 && errno == EINTR) {
  }
  t.last_data = std::chrono::steady_clock::now();
  t.state->downloaded.fetch_add(bytes);
  t.state->notify();
  return bytes;
}

bool run_download(int fd, const std::string& url, DownloadState& state, const DownloadOptions& options) {
  FileDescriptor file;
  file.fd = fd;
  if (file.fd < 0) return false;
  struct stat st {};
  if (::fstat(file.fd, &st) == 0) {
    state.file_dev.store(st.st_dev);
    state.file_ino.store(st.st_ino);
  }
  state.file_created.store(true);

  ensure_curl_global();
  CurlEasy curl;
  if (!curl.handle) return false;
  Transfer transfer;
  transfer.fd = file.fd;
  transfer.state = &state;
  transfer.curl = curl.handle;
  transfer.stall_limit = options.stall_timeout;
  transfer.last_data = std::chrono::steady_clock::now();
  CURL* h = curl.handle;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadChunk));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.response_timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // The hub and the control server are reached by name or loopback only; no other schemes.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK || transfer.write_failed) return false;
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  return code >= 200 && code <= 299;
}

}  // namespace

std::filesystem::path temp_track_path(const std::filesystem::path& dir, unsigned slot) {
  return dir / ("kelvo-play-" + std::to_string(slot) + ".tmp");
}

std::filesystem::path system_temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir && *dir) return dir;
  return "/tmp";
}

int create_track_file(const std::filesystem::path& path) {
  // The old file may still be written by an earlier download of this slot; unlinking it leaves
  // that download its own inode, and O_EXCL|O_NOFOLLOW refuses anything planted in between.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void download_track_to_file(const std::filesystem::path& path, const std::string& url, DownloadHandle state,
                            DownloadOptions options) {
  download_track_to_fd(create_track_file(path), url, std::move(state), std::move(options));
}

void download_track_to_fd(int fd, const std::string& url, DownloadHandle state, DownloadOptions options) {
  const bool ok = run_download(fd, url, *state, options);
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
  if (state.failed.load()) return false;
  for (;;) {
    if (state.downloaded.load() >= n) return true;
    if (state.complete.load()) return true;
    if (guard && guard->should_stop()) return false;
    {
      std::unique_lock lock(state.lock);
      // A guard's wake takes the same lock before notifying, so a stop asked for after the test
      // above finds this wait already waiting.
      if (guard && guard->should_stop()) return false;
      state.wake.wait_for(lock, 150ms);
    }
    if (state.failed.load()) return false;
  }
}

std::uint64_t find_byte_length(DownloadState& state, std::chrono::milliseconds step, const WaitGuard* guard) {
  // 20 steps of looking, as one deadline: a chunk or the end wakes the look early.
  const auto until = std::chrono::steady_clock::now() + 20 * step;
  for (;;) {
    if (const auto total = state.total.load(); total > 0) return total;
    if (state.complete.load()) return state.downloaded.load();
    if (guard && guard->should_stop()) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    std::unique_lock lock(state.lock);
    state.wake.wait_for(lock, std::min<std::chrono::steady_clock::duration>(step, until - now));
  }
  if (const auto total = state.total.load(); total > 0) return total;
  return state.downloaded.load();
}

ProgressiveFile::ProgressiveFile(DownloadHandle state, int fd, const WaitGuard* guard)
    : state_(std::move(state)), fd_(fd), guard_(guard) {}

ProgressiveFile::~ProgressiveFile() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult ProgressiveFile::read(void* buffer, std::size_t length) {
  if (!wait_for_bytes(*state_, pos_ + 1, guard_)) return IoResult::fail("download failed");
  const std::uint64_t available = state_->downloaded.load();
  if (pos_ >= available || length == 0) return {};
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, available - pos_));
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer, want, static_cast<off_t>(pos_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return IoResult::fail(std::strerror(errno));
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
        if (state_->failed.load() || (guard_ && guard_->should_stop())) return IoResult::fail("download failed");
        std::unique_lock lock(state_->lock);
        state_->wake.wait_for(lock, 50ms);
      }
      target = static_cast<std::int64_t>(length) + offset;
      break;
    }
  }
  if (target < 0) target = 0;
  // A wait given up for a newer operation fails the seek: the caller's demuxer must not go on
  // reading at a place it did not reach.
  if (!wait_for_bytes(*state_, static_cast<std::uint64_t>(target), guard_) && guard_ && guard_->should_stop())
    return IoResult::fail("download failed");
  pos_ = static_cast<std::uint64_t>(target);
  return IoResult{target, true, {}};
}

}  // namespace kelvo
