// One connection of the control server inside: the Session that reads a request, hands it to its
// route and writes the reply, and the SessionWriter its handler answers through. Used by the
// session's own files only; everyone else starts a connection with `start_session`.
//
// Threads: everything in Session runs on the connection's strand. Writers may be called from any
// thread; they run their work on the strand (at once when the caller is already on it, else
// queued), and the few answers they give at once (write's backlog verdict, client_gone) come from
// atomics in the request's ExchangeState.
//
// The connection's life is split over these files, all members of Session:
//   session.cpp         start, the time limits, keep-alive between requests, eviction, the close
//   session_read.cpp    reading a request, checking its head, handing it to its route, a forwarded
//                       body read as the forwarding takes it, the read ahead
//   session_reply.cpp   the writer's calls on the strand: a whole reply, a streamed one, the waits
//   session_send.cpp    the write queue going out on the socket
//   session_writer.cpp  SessionWriter, the handlers' side
#pragma once

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/access.hpp"
#include "server/body_stream.hpp"
#include "server/connection_table.hpp"
#include "server/http_framing.hpp"
#include "server/router.hpp"
#include "server/session.hpp"

namespace kelvo::detail {

// The state one request's writer shares with the session.
struct ExchangeState {
  std::atomic<bool> gone{false};        // the client went away before the response was complete
  std::atomic<bool> ended{false};       // the response is complete (or the connection closed)
  std::atomic<std::size_t> backlog{0};  // bytes given to write() and not yet on the wire
};

class Session;

class SessionWriter final : public ResponseWriter {
 public:
  SessionWriter(std::shared_ptr<Session> session, std::shared_ptr<ExchangeState> exchange)
      : session_(std::move(session)), exchange_(std::move(exchange)) {}
  ~SessionWriter() override;

  void send(Response response) override;
  void send_head(Response head) override;
  bool write(std::string chunk) override;
  void on_drained(std::function<void()> resume) override;
  void finish() override;
  void abort() override;
  bool client_gone() const override { return exchange_->gone.load(std::memory_order_acquire); }
  void on_client_gone(std::function<void()> callback) override;
  void waits_for_events() override;

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<ExchangeState> exchange_;
  std::atomic<bool> settled_{false};  // send, finish or abort was called
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
          std::shared_ptr<const AccessRules> rules, AppState& state, boost::asio::any_io_executor runtime)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        router_(std::move(router)),
        rules_(std::move(rules)),
        state_(state),
        runtime_(std::move(runtime)) {}
  ~Session();

  // Takes a place in `connections` (false: refused, the session is not started), then serves.
  bool admit(std::shared_ptr<ConnectionTable> connections);
  void start();

  template <typename F>
  void post(F&& f) {
    boost::asio::post(socket_.get_executor(), std::forward<F>(f));
  }
  // Runs `f` at once when called on the connection's strand (a handler answering from its own
  // call), else queues it there.
  template <typename F>
  void dispatch(F&& f) {
    boost::asio::dispatch(socket_.get_executor(), std::forward<F>(f));
  }

  // --- called on the strand by the writer (session_reply.cpp) ---

  void on_send(const std::shared_ptr<ExchangeState>& ex, Response response);
  void on_send_head(const std::shared_ptr<ExchangeState>& ex, Response head);
  void on_write(const std::shared_ptr<ExchangeState>& ex, std::string chunk, std::size_t counted);
  void on_drained(const std::shared_ptr<ExchangeState>& ex, std::function<void()> resume);
  void on_finish(const std::shared_ptr<ExchangeState>& ex);
  void on_abort(const std::shared_ptr<ExchangeState>& ex);
  void on_client_gone(const std::shared_ptr<ExchangeState>& ex, std::function<void()> callback);
  void on_waits_for_events(const std::shared_ptr<ExchangeState>& ex);
  // The writer was released. A response not yet complete can never be completed.
  void on_writer_released(const std::shared_ptr<ExchangeState>& ex);

 private:
  enum class Phase { Reading, Handling, Streaming, Flushing, Closed };

  struct Pending {
    std::string data;
    std::size_t counted;  // bytes of it that came through write() and count in the backlog
  };

  // --- reading (session_read.cpp) ---
  void read_request();
  void on_header(boost::system::error_code ec);
  void on_body(boost::system::error_code ec);
  void read_failed(boost::system::error_code ec);
  void reject(http::status status);
  void on_request();
  bool streams_body() const;
  void hand_over(Request request, bool over_limit);
  void read_body_piece();
  void on_body_piece(boost::system::error_code ec);
  bool client_closed();
  void read_ahead();
  void on_read_ahead(boost::system::error_code ec, std::size_t n);

  // --- the time limits, keep-alive and the close (session.cpp) ---
  void set_deadline(std::chrono::steady_clock::time_point deadline);
  void arm_timer();
  void on_timer(boost::system::error_code ec);
  void waiting_on_client();
  void not_waiting_on_client();
  void response_done();
  void close();

  // --- writing (session_send.cpp) ---
  void enqueue(std::string data, std::size_t counted) { queue_.push_back({std::move(data), counted}); }
  void complete();
  void flush();
  void on_written(boost::system::error_code ec, std::size_t sent);

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<const AccessRules> rules_;
  AppState& state_;
  boost::asio::any_io_executor runtime_;

  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  RouteMatch match_{nullptr, 0};
  bool widget_origin_ = false;  // of the request being read

  Phase phase_ = Phase::Reading;
  bool closed_ = false;
  bool reading_ahead_ = false;
  bool next_request_wanted_ = false;
  int timer_waits_ = 0;                             // waits queued on timer_, a cancelled one included
  bool head_extended_ = false;                      // the head's own time was added to the idle time
  std::chrono::steady_clock::time_point deadline_;  // for the request being read

  std::shared_ptr<ConnectionTable> connections_;
  std::shared_ptr<ConnectionSlot> slot_;
  bool waiting_on_client_ = false;
  bool reading_body_ = false;  // a read of a forwarded body is out (its own time limit runs)

  // A forwarded body that is read while its request is handled: the stream it goes into.
  std::shared_ptr<BodyStream> body_stream_;

  // The request being answered.
  std::shared_ptr<ExchangeState> exchange_;
  Exchange info_;
  bool keep_alive_ = true;
  BodyFraming framing_ = BodyFraming::None;
  std::uint64_t remaining_ = 0;  // body bytes still due under a content-length
  std::function<void()> drained_;
  std::function<void()> gone_;

  std::deque<Pending> queue_;  // the front one partly sent when front_sent_ > 0
  std::size_t front_sent_ = 0;
  std::vector<boost::asio::const_buffer> buffers_;  // the send in progress
  bool writing_ = false;
};

}  // namespace kelvo::detail
