// A connection's life: its place among the open connections, its start, the time limits for a
// request that does not arrive, keep-alive between requests, and the close. All on the
// connection's strand (server/session_core.hpp).
#include "server/session.hpp"

#include "server/session_core.hpp"

namespace kelvo {
namespace detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

Session::~Session() {
  if (connections_ && slot_) connections_->release(slot_.get());
}

bool Session::admit(std::shared_ptr<ConnectionTable> connections) {
  if (!connections) return true;
  std::weak_ptr<Session> weak = weak_from_this();
  slot_ = std::make_shared<ConnectionSlot>([weak] {
    if (auto self = weak.lock()) self->post([self] { self->close(); });
  });
  slot_->waiting_on_client(Clock::now());
  if (!connections->admit(slot_)) return false;
  connections_ = std::move(connections);
  return true;
}

void Session::start() {
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->read_request(); });
}

void Session::set_deadline(Clock::time_point deadline) {
  deadline_ = deadline;
  arm_timer();
}

// One timer per connection. A later deadline waits for the one armed (which re-arms when it
// fires early), so most requests cost no timer operation; only an earlier one moves it.
void Session::arm_timer() {
  if (timer_waits_ > 0 && timer_.expiry() <= deadline_) return;
  timer_.expires_at(deadline_);  // cancels a wait for a later moment
  ++timer_waits_;
  timer_.async_wait([self = shared_from_this()](error_code ec) { self->on_timer(ec); });
}

void Session::on_timer(error_code ec) {
  --timer_waits_;
  if (ec || closed_ || (phase_ != Phase::Reading && !reading_body_)) return;
  if (Clock::now() < deadline_) return arm_timer();
  // Idle time is up while part of a head is in: the head gets its own time, once.
  if (parser_ && !parser_->is_header_done() && buffer_.size() > 0 && !head_extended_) {
    head_extended_ = true;
    return set_deadline(deadline_ + kHeadTimeLimit);
  }
  close();
}

// What the connection table picks from when a new connection needs a place.
void Session::waiting_on_client() {
  if (waiting_on_client_) return;
  waiting_on_client_ = true;
  if (slot_) slot_->waiting_on_client(Clock::now());
}

void Session::not_waiting_on_client() {
  waiting_on_client_ = false;
  if (slot_) slot_->busy();
}

void Session::response_done() {
  exchange_.reset();
  // A forwarded body the upstream did not take to its end leaves the connection out of step.
  if (!keep_alive_ || body_stream_) return close();
  if (reading_ahead_) {
    // Cancelling the read ahead is safe: no write is pending now.
    next_request_wanted_ = true;
    error_code ignored;
    socket_.cancel(ignored);
    return;
  }
  read_request();
}

void Session::close() {
  if (closed_) return;
  closed_ = true;
  phase_ = Phase::Closed;
  timer_.cancel();
  if (exchange_) {
    exchange_->gone.store(!exchange_->ended.load(std::memory_order_acquire), std::memory_order_release);
    exchange_->ended.store(true, std::memory_order_release);
  }
  if (body_stream_) {
    body_stream_->fail(BodyStream::Failure::Broken);
    body_stream_.reset();
  }
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  if (connections_ && slot_) connections_->release(slot_.get());
  if (!writing_) queue_.clear();
  drained_ = nullptr;
  auto gone = std::move(gone_);
  gone_ = nullptr;
  // Queued, not called: close() may run inside a writer call whose caller holds its own lock.
  if (gone) net::post(socket_.get_executor(), std::move(gone));
}

}  // namespace detail

void start_session(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                   std::shared_ptr<const AccessRules> rules, AppState& state, boost::asio::any_io_executor runtime,
                   std::shared_ptr<ConnectionTable> connections) {
  auto session = std::make_shared<detail::Session>(std::move(socket), std::move(router), std::move(rules), state,
                                                   std::move(runtime));
  if (session->admit(std::move(connections))) session->start();
}

}  // namespace kelvo
