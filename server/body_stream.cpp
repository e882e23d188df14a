/*
 * Keeps a request body as a deque of chunks between two offsets. put and end append bytes and mark
 * the end, take copies from next_ onward, and bytes before base_ are gone. put sets blocked_ once
 * held_ reaches the window. take frees chunks it has fully taken only while blocked; once held_
 * drops below the window it clears blocked_ and releases on_room's callback. Each of the three
 * callbacks is stored at most once, moved out under the lock and run after it, so a callback that
 * calls back into the stream does not deadlock.
 */
#include "server/body_stream.hpp"

#include <algorithm>
#include <cstring>

namespace kelvo {
namespace {

// Pieces off the socket are joined up to this size, so a body does not cost a block per read.
constexpr std::size_t kChunkSize = 64 * 1024;

// Empties the function before calling it, so the callback runs once even if run is reached twice;
// an empty one is skipped.
void run(std::function<void()>& callback) {
  if (!callback) return;
  auto f = std::move(callback);
  callback = nullptr;
  f();
}

}  // namespace

BodyStream::BodyStream(std::size_t window, std::uint64_t limit, std::optional<std::uint64_t> declared)
    : window_(window), limit_(limit), declared_(declared) {}

bool BodyStream::put(std::string_view bytes) {
  std::function<void()> data, ready;
  bool room;
  {
    std::lock_guard lock(mutex_);
    // A failed stream takes no more bytes; false tells the connection to stop reading.
    if (failure_ != Failure::None) return false;
    if (abandoned_) return true;  // read on and forget: the reply decides what becomes of the connection
    total_ += bytes.size();
    // Over the limit every held byte is dropped at once and the reader is woken through its data
    // callback to see the failure; ready_ is released below as well, because room ends up false.
    if (total_ > limit_) {
      failure_ = Failure::OverLimit;
      std::deque<std::string>().swap(chunks_);
      held_ = 0;
      data = std::move(data_);
    } else {
      while (!bytes.empty()) {
        // A new chunk starts only when the last one is full, so small reads share one, and a read
        // larger than kChunkSize gets a chunk of its own size. E.g. on an empty stream a 100 KiB
        // read fills one 100 KiB chunk, and a following 10-byte read starts a new 64 KiB chunk.
        if (chunks_.empty() || chunks_.back().size() >= kChunkSize) {
          chunks_.emplace_back();
          chunks_.back().reserve(std::max(kChunkSize, bytes.size()));
        }
        // Uses the capacity actually reserved, so the loop fills the current chunk before opening
        // another.
        const std::size_t n = std::min(bytes.size(), chunks_.back().capacity() - chunks_.back().size());
        chunks_.back().append(bytes.data(), n);
        bytes.remove_prefix(n);
        held_ += n;
      }
      // held_ counts every byte not yet let go, taken or not, so the window bounds memory rather
      // than unread bytes.
      blocked_ = held_ >= window_;
      data = std::move(data_);
    }
    room = failure_ == Failure::None && !blocked_;
    // The ready callback fires when put reports no room: the window filled or the body failed, the
    // same states ready() reports.
    if (!room) ready = std::move(ready_);
  }
  run(data);
  run(ready);
  return room;
}

void BodyStream::end() {
  std::function<void()> data, ready;
  {
    std::lock_guard lock(mutex_);
    // end after fail and fail after end are both ignored, so a stream either ends or fails, never
    // both.
    if (failure_ != Failure::None) return;
    ended_ = true;
    blocked_ = false;
    data = std::move(data_);
    ready = std::move(ready_);
  }
  run(data);
  run(ready);
}

void BodyStream::fail(Failure why) {
  std::function<void()> data, ready;
  {
    std::lock_guard lock(mutex_);
    if (failure_ != Failure::None || ended_) return;
    failure_ = why;
    std::deque<std::string>().swap(chunks_);
    held_ = 0;
    data = std::move(data_);
    ready = std::move(ready_);
  }
  run(data);
  run(ready);
}

void BodyStream::on_room(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    // While blocked, the callback waits for take or abandon to release it; otherwise, and after
    // abandon, it runs at once on this thread.
    if (blocked_ && !abandoned_) {
      room_ = std::move(callback);
      return;
    }
  }
  callback();
}

void BodyStream::drop_taken() {
  // Pops only chunks whose every byte lies before next_; a partly taken front chunk stays. E.g.
  // base_ 0, two 64 KiB chunks and next_ at 70 KiB: the first goes, base_ becomes 65536, the
  // second stays.
  while (!chunks_.empty() && next_ >= base_ + chunks_.front().size()) {
    base_ += chunks_.front().size();
    held_ -= chunks_.front().size();
    chunks_.pop_front();
  }
}

std::size_t BodyStream::take(char* out, std::size_t max) {
  std::function<void()> room;
  std::size_t copied = 0;
  {
    std::lock_guard lock(mutex_);
    std::uint64_t offset = base_;
    for (const std::string& chunk : chunks_) {
      if (copied == max) break;
      const std::uint64_t end = offset + chunk.size();
      // Skips chunks wholly before next_; from is next_'s position inside the chunk where taking
      // resumes.
      if (next_ < end) {
        const auto from = static_cast<std::size_t>(next_ - offset);
        const std::size_t n = std::min(max - copied, chunk.size() - from);
        std::memcpy(out + copied, chunk.data() + from, n);
        copied += n;
        next_ += n;
      }
      offset = end;
    }
    // Bytes are kept for a rewind until the connection has to wait for room.
    if (blocked_) {
      drop_taken();
      // Below the window the connection may read again, so room_ is released to run after the
      // unlock.
      if (held_ < window_) {
        blocked_ = false;
        room = std::move(room_);
      }
    }
  }
  run(room);
  return copied;
}

bool BodyStream::rewind() {
  std::lock_guard lock(mutex_);
  // Possible only while base_ is 0, that is while no chunk has been let go; a failed stream also
  // refuses.
  if (base_ != 0 || failure_ != Failure::None) return false;
  next_ = 0;
  return true;
}

void BodyStream::on_data(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    // Fires at once when there is something for the reader to act on: untaken bytes, the end, or a
    // failure.
    const bool now = failure_ != Failure::None || ended_ || next_ < total_;
    if (!now) {
      data_ = std::move(callback);
      return;
    }
  }
  callback();
}

void BodyStream::on_ready(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!(ended_ || blocked_ || failure_ != Failure::None)) {
      ready_ = std::move(callback);
      return;
    }
  }
  callback();
}

void BodyStream::abandon() {
  std::function<void()> room;
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    std::deque<std::string>().swap(chunks_);
    held_ = 0;
    // Both offsets move to total_, so nothing remains to take; later puts return true before
    // counting anything.
    base_ = next_ = total_;
    blocked_ = false;
    data_ = nullptr;
    ready_ = nullptr;
    room = std::move(room_);
  }
  run(room);
}

bool BodyStream::ready() const {
  std::lock_guard lock(mutex_);
  return ended_ || blocked_ || failure_ != Failure::None;
}

bool BodyStream::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool BodyStream::drained() const {
  std::lock_guard lock(mutex_);
  return ended_ && next_ == total_;
}

BodyStream::Failure BodyStream::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

std::optional<std::uint64_t> BodyStream::length() const {
  std::lock_guard lock(mutex_);
  // A declared content-length wins over the count of bytes actually put.
  if (declared_) return declared_;
  if (ended_) return total_;
  return std::nullopt;
}

std::size_t BodyStream::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace kelvo
