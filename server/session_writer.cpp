// SessionWriter, the ResponseWriter a handler answers through (server/http.hpp). Callable from
// any thread: each call is carried to the connection's strand, at once when the caller is
// already there (send, send_head, write, finish, abort, waits_for_events) or queued (the waits,
// the release), and only write's backlog verdict and client_gone are answered here
// (server/session_core.hpp).
#include "server/session_core.hpp"

namespace kelvo::detail {

SessionWriter::~SessionWriter() {
  if (settled_.load(std::memory_order_acquire)) return;
  session_->post([session = session_, exchange = exchange_] { session->on_writer_released(exchange); });
}

void SessionWriter::send(Response response) {
  settled_.store(true, std::memory_order_release);
  session_->dispatch([session = session_, exchange = exchange_, r = std::move(response)]() mutable {
    session->on_send(exchange, std::move(r));
  });
}

void SessionWriter::send_head(Response head) {
  session_->dispatch([session = session_, exchange = exchange_, h = std::move(head)]() mutable {
    session->on_send_head(exchange, std::move(h));
  });
}

bool SessionWriter::write(std::string chunk) {
  if (exchange_->ended.load(std::memory_order_acquire)) return false;
  const std::size_t size = chunk.size();
  const std::size_t backlog = exchange_->backlog.fetch_add(size, std::memory_order_acq_rel) + size;
  session_->dispatch([session = session_, exchange = exchange_, c = std::move(chunk), size]() mutable {
    session->on_write(exchange, std::move(c), size);
  });
  return backlog <= kWriteBacklogLimit;
}

void SessionWriter::on_drained(std::function<void()> resume) {
  session_->post([session = session_, exchange = exchange_, r = std::move(resume)]() mutable {
    session->on_drained(exchange, std::move(r));
  });
}

void SessionWriter::finish() {
  settled_.store(true, std::memory_order_release);
  session_->dispatch([session = session_, exchange = exchange_] { session->on_finish(exchange); });
}

void SessionWriter::abort() {
  settled_.store(true, std::memory_order_release);
  session_->dispatch([session = session_, exchange = exchange_] { session->on_abort(exchange); });
}

void SessionWriter::on_client_gone(std::function<void()> callback) {
  session_->post([session = session_, exchange = exchange_, c = std::move(callback)]() mutable {
    session->on_client_gone(exchange, std::move(c));
  });
}

void SessionWriter::waits_for_events() {
  session_->dispatch([session = session_, exchange = exchange_] { session->on_waits_for_events(exchange); });
}

}  // namespace kelvo::detail
