// A forwarded request's body while it arrives. The connection puts the bytes in as they come off
// the socket and stops reading once `window` bytes wait; the forwarding takes them out as curl
// sends them. A body so costs about a window of memory, whatever its size and however many arrive
// at once.
//
// Every byte is kept until one must go to make room, so a body that fits in the window can be
// sent again from its start (a redirect that keeps the method, a retry on the public API).
//
// Threads: the connection's calls (put, end, fail, on_room) come from its strand, the reader's
// (take, rewind, on_data and the queries) from the upstream thread. A callback runs on the thread
// whose call let it go, outside the stream's lock, and must only post.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

class BodyStream {
 public:
  enum class Failure { None, OverLimit, Broken };

  // `limit`: the most bytes the body may have. `declared`: its content-length, if it had one.
  BodyStream(std::size_t window, std::uint64_t limit, std::optional<std::uint64_t> declared);
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  // --- the connection ---
  // Appends bytes. False when the window is full (the connection stops reading until the callback
  // given to on_room runs) or the body went over its limit (the stream has failed).
  bool put(std::string_view bytes);
  void end();              // the whole body has arrived
  void fail(Failure why);  // it will not (the connection broke)
  // Runs `callback` once there is room again, or the reader has gone.
  void on_room(std::function<void()> callback);

  // --- the reader ---
  // Copies up to `max` bytes that were not taken yet.
  std::size_t take(char* out, std::size_t max);
  // Back to the first byte; false once bytes were let go to make room.
  bool rewind();
  // Runs `callback` once bytes are there to take, the body has ended, or it failed.
  void on_data(std::function<void()> callback);
  // Runs `callback` once the stream is ready (below).
  void on_ready(std::function<void()> callback);
  // The reader needs no more bytes: what is held is let go and the connection is let on.
  void abandon();

  // The whole body is in, or the window is full, or the body failed: the moment to start sending.
  bool ready() const;
  bool ended() const;    // every byte has arrived
  bool drained() const;  // ... and every one was taken
  Failure failure() const;
  // The body's length when it is known (declared, or the body has ended).
  std::optional<std::uint64_t> length() const;
  // Bytes held now (for tests and benchmarks).
  std::size_t held() const;

 private:
  void drop_taken();  // lets go of every chunk taken in full; lock held

  const std::size_t window_;
  const std::uint64_t limit_;
  const std::optional<std::uint64_t> declared_;

  mutable std::mutex mutex_;
  std::deque<std::string> chunks_;  // guarded by mutex_; the bytes from `base_` on
  std::uint64_t base_ = 0;          // offset of chunks_.front()
  std::uint64_t next_ = 0;          // offset of the next byte to take
  std::uint64_t total_ = 0;         // bytes put so far
  std::size_t held_ = 0;
  bool ended_ = false;
  bool blocked_ = false;  // put said stop; on_room's callback is owed
  bool abandoned_ = false;
  Failure failure_ = Failure::None;
  std::function<void()> room_;   // guarded by mutex_
  std::function<void()> data_;   // guarded by mutex_
  std::function<void()> ready_;  // guarded by mutex_
};

}  // namespace kelvo
