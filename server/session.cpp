// A connection's life: its start, the timeout for a request that does not arrive, keep-alive
// between requests, and the close. All on the connection's strand (server/session_core.hpp).
#include "server/session.hpp"

#include "server/session_core.hpp"

namespace kelvo {
namespace detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

void Session::start() {
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->read_request(); });
}

// One timer per connection, re-armed only when it fires: a request costs no timer operation.
void Session::arm_timer() {
  if (timer_armed_) return;
  timer_armed_ = true;
  timer_.expires_at(deadline_);
  timer_.async_wait([self = shared_from_this()](error_code ec) { self->on_timer(ec); });
}

void Session::on_timer(error_code ec) {
  timer_armed_ = false;
  if (ec || closed_ || phase_ != Phase::Reading) return;
  if (std::chrono::steady_clock::now() >= deadline_) return close();
  arm_timer();
}

void Session::response_done() {
  exchange_.reset();
  if (!keep_alive_) return close();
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
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  if (!writing_) queue_.clear();
  drained_ = nullptr;
  auto gone = std::move(gone_);
  gone_ = nullptr;
  // Queued, not called: close() may run inside a writer call whose caller holds its own lock.
  if (gone) net::post(socket_.get_executor(), std::move(gone));
}

}  // namespace detail

void start_session(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                   std::shared_ptr<const AccessRules> rules, AppState& state, boost::asio::any_io_executor runtime) {
  std::make_shared<detail::Session>(std::move(socket), std::move(router), std::move(rules), state, std::move(runtime))
      ->start();
}

}  // namespace kelvo
