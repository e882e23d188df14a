// The writer's calls, run on the connection's strand: a whole reply, a streamed one (its head,
// each chunk framed as the head says, its end or its abort), and the two waits a streaming or
// long-polling handler registers (the backlog drained, the client gone). A call for a request
// that is no longer the one being answered does nothing (server/session_core.hpp).
#include <cstdio>

#include "server/session_core.hpp"

namespace kelvo::detail {

void Session::on_send(const std::shared_ptr<ExchangeState>& ex, Response response) {
  if (ex != exchange_ || phase_ != Phase::Handling) return;
  keep_alive_ = finalize_response(response, info_);
  enqueue(serialize_head(response), 0);
  if (!response.body().empty()) enqueue(std::move(response.body()), 0);
  complete();
}

void Session::on_send_head(const std::shared_ptr<ExchangeState>& ex, Response head) {
  if (ex != exchange_ || phase_ != Phase::Handling) return;
  framing_ = finalize_stream_head(head, info_, keep_alive_, remaining_);
  enqueue(serialize_head(head), 0);
  phase_ = Phase::Streaming;
  flush();
}

void Session::on_write(const std::shared_ptr<ExchangeState>& ex, std::string chunk, std::size_t counted) {
  if (ex != exchange_ || phase_ != Phase::Streaming || chunk.empty()) {
    ex->backlog.fetch_sub(counted, std::memory_order_acq_rel);
    return;
  }
  switch (framing_) {
    case BodyFraming::None:
      ex->backlog.fetch_sub(counted, std::memory_order_acq_rel);
      return;
    case BodyFraming::Length:
      if (chunk.size() > remaining_) chunk.resize(static_cast<std::size_t>(remaining_));
      remaining_ -= chunk.size();
      if (chunk.empty()) {
        ex->backlog.fetch_sub(counted, std::memory_order_acq_rel);
        return;
      }
      enqueue(std::move(chunk), counted);
      break;
    case BodyFraming::Chunked: {
      char size_line[24];
      const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
      enqueue(std::string(size_line, static_cast<std::size_t>(n)), 0);
      chunk.append("\r\n");
      enqueue(std::move(chunk), counted);
      break;
    }
    case BodyFraming::UntilClose:
      enqueue(std::move(chunk), counted);
      break;
  }
  flush();
}

void Session::on_drained(const std::shared_ptr<ExchangeState>& ex, std::function<void()> resume) {
  if (ex != exchange_ || closed_) return;
  if (ex->backlog.load(std::memory_order_acquire) <= kWriteBacklogResume) {
    resume();
    return;
  }
  drained_ = std::move(resume);
}

void Session::on_finish(const std::shared_ptr<ExchangeState>& ex) {
  if (ex != exchange_ || phase_ != Phase::Streaming) return;
  if (framing_ == BodyFraming::Chunked) enqueue("0\r\n\r\n", 0);
  // A body shorter than its content-length leaves the client waiting for the rest.
  if (framing_ == BodyFraming::Length && remaining_ > 0) keep_alive_ = false;
  complete();
}

void Session::on_abort(const std::shared_ptr<ExchangeState>& ex) {
  if (ex != exchange_) return;
  if (phase_ == Phase::Handling) {
    close();
  } else if (phase_ == Phase::Streaming) {
    keep_alive_ = false;  // the body stays unended; what is queued still goes out
    complete();
  }
}

void Session::on_client_gone(const std::shared_ptr<ExchangeState>& ex, std::function<void()> callback) {
  if (ex->gone.load(std::memory_order_acquire)) {
    callback();
    return;
  }
  if (ex != exchange_ || ex->ended.load(std::memory_order_acquire)) return;
  gone_ = std::move(callback);
}

void Session::on_waits_for_events(const std::shared_ptr<ExchangeState>& ex) {
  if (ex == exchange_ && phase_ == Phase::Handling) waiting_on_client();
}

void Session::on_writer_released(const std::shared_ptr<ExchangeState>& ex) {
  if (ex == exchange_ && (phase_ == Phase::Handling || phase_ == Phase::Streaming)) on_abort(ex);
}

}  // namespace kelvo::detail
