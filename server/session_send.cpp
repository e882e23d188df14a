// The connection's write queue going out on the socket: one send at a time, of as many queued
// pieces as one gathered write takes, the backlog of a streamed body counted down as it leaves,
// and the end of a reply once its queue is empty. All on the connection's strand
// (server/session_core.hpp).
#include "server/session_core.hpp"

namespace kelvo::detail {
namespace {

using boost::system::error_code;

// Pieces of the queue handed to one send (the system takes at most 1024; asio gathers 64).
constexpr std::size_t kMaxWriteBuffers = 64;

}  // namespace

void Session::complete() {
  phase_ = Phase::Flushing;
  if (exchange_) exchange_->ended.store(true, std::memory_order_release);
  gone_ = nullptr;
  drained_ = nullptr;
  flush();
}

// One send at a time, of as much of the queue as the socket takes. Each completion takes what
// went out off the backlog, so a stopped streaming handler resumes while the rest of the queue
// is still going out, rather than after a whole batch has, and the socket is not left idle while
// the handler catches up.
void Session::flush() {
  if (writing_ || closed_) return;
  if (queue_.empty()) {
    if (phase_ == Phase::Flushing) response_done();
    return;
  }
  buffers_.clear();
  std::size_t skip = front_sent_;
  for (const auto& pending : queue_) {
    if (buffers_.size() == kMaxWriteBuffers) break;
    buffers_.emplace_back(pending.data.data() + skip, pending.data.size() - skip);
    skip = 0;
  }
  writing_ = true;
  waiting_on_client();  // until the client takes it
  socket_.async_write_some(buffers_,
                           [self = shared_from_this()](error_code ec, std::size_t n) { self->on_written(ec, n); });
}

void Session::on_written(error_code ec, std::size_t sent) {
  writing_ = false;
  if (closed_) {
    queue_.clear();  // kept while the send was pending: it pointed into these
    return;
  }
  if (phase_ != Phase::Reading) not_waiting_on_client();  // it took some; the next send waits anew
  std::size_t counted = 0;
  while (sent > 0 && !queue_.empty()) {
    const std::size_t left = queue_.front().data.size() - front_sent_;
    if (sent < left) {
      front_sent_ += sent;
      break;
    }
    sent -= left;
    counted += queue_.front().counted;
    queue_.pop_front();
    front_sent_ = 0;
  }
  if (exchange_ && counted) exchange_->backlog.fetch_sub(counted, std::memory_order_acq_rel);
  if (ec) return close();
  if (drained_ && exchange_ && exchange_->backlog.load(std::memory_order_acquire) <= kWriteBacklogResume) {
    auto resume = std::move(drained_);
    drained_ = nullptr;
    resume();
  }
  flush();
}

}  // namespace kelvo::detail
