// A connection: read one request, hand it to its route, write the response, repeat.
//
// Everything in Session runs on the connection's strand. Writers may be called from any thread;
// they run their work on the strand (at once when the caller is already on it, else queued), and
// the few answers they give at once (write's backlog verdict, client_gone) come from atomics in
// the request's ExchangeState.
#include "server/session.hpp"

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <vector>

#include "server/http_framing.hpp"

namespace kelvo {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// A connection waiting this long for (the rest of) a request is closed.
constexpr std::chrono::seconds kRequestTimeout{75};
// Bytes of a pipelined next request read ahead while a response is pending.
constexpr std::size_t kReadAheadLimit = 64 * 1024;
constexpr std::size_t kReadAheadChunk = 4096;
// Pieces of the queue handed to one send (the system takes at most 1024; asio gathers 64).
constexpr std::size_t kMaxWriteBuffers = 64;

// The state one request's writer shares with the session.
struct ExchangeState {
  std::atomic<bool> gone{false};    // the client went away before the response was complete
  std::atomic<bool> ended{false};   // the response is complete (or the connection closed)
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

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<ExchangeState> exchange_;
  std::atomic<bool> settled_{false};  // send, finish or abort was called
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<const Router> router, std::shared_ptr<const AccessRules> rules,
          AppState& state, net::any_io_executor runtime)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        router_(std::move(router)),
        rules_(std::move(rules)),
        state_(state),
        runtime_(std::move(runtime)) {}

  void start() {
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->read_request(); });
  }

  template <typename F>
  void post(F&& f) {
    net::post(socket_.get_executor(), std::forward<F>(f));
  }
  // Runs `f` at once when called on the connection's strand (a handler answering from its own
  // call), else queues it there.
  template <typename F>
  void dispatch(F&& f) {
    net::dispatch(socket_.get_executor(), std::forward<F>(f));
  }

  // --- called on the strand by the writer ---

  void on_send(const std::shared_ptr<ExchangeState>& ex, Response response) {
    if (ex != exchange_ || phase_ != Phase::Handling) return;
    keep_alive_ = finalize_response(response, info_);
    enqueue(serialize_head(response), 0);
    if (!response.body().empty()) enqueue(std::move(response.body()), 0);
    complete();
  }

  void on_send_head(const std::shared_ptr<ExchangeState>& ex, Response head) {
    if (ex != exchange_ || phase_ != Phase::Handling) return;
    framing_ = finalize_stream_head(head, info_, keep_alive_, remaining_);
    enqueue(serialize_head(head), 0);
    phase_ = Phase::Streaming;
    flush();
  }

  void on_write(const std::shared_ptr<ExchangeState>& ex, std::string chunk, std::size_t counted) {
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

  void on_drained(const std::shared_ptr<ExchangeState>& ex, std::function<void()> resume) {
    if (ex != exchange_ || closed_) return;
    if (ex->backlog.load(std::memory_order_acquire) <= kWriteBacklogResume) {
      resume();
      return;
    }
    drained_ = std::move(resume);
  }

  void on_finish(const std::shared_ptr<ExchangeState>& ex) {
    if (ex != exchange_ || phase_ != Phase::Streaming) return;
    if (framing_ == BodyFraming::Chunked) enqueue("0\r\n\r\n", 0);
    // A body shorter than its content-length leaves the client waiting for the rest.
    if (framing_ == BodyFraming::Length && remaining_ > 0) keep_alive_ = false;
    complete();
  }

  void on_abort(const std::shared_ptr<ExchangeState>& ex) {
    if (ex != exchange_) return;
    if (phase_ == Phase::Handling) {
      close();
    } else if (phase_ == Phase::Streaming) {
      keep_alive_ = false;  // the body stays unended; what is queued still goes out
      complete();
    }
  }

  void on_client_gone(const std::shared_ptr<ExchangeState>& ex, std::function<void()> callback) {
    if (ex->gone.load(std::memory_order_acquire)) {
      callback();
      return;
    }
    if (ex != exchange_ || ex->ended.load(std::memory_order_acquire)) return;
    gone_ = std::move(callback);
  }

  // The writer was released. A response not yet complete can never be completed.
  void on_writer_released(const std::shared_ptr<ExchangeState>& ex) {
    if (ex == exchange_ && (phase_ == Phase::Handling || phase_ == Phase::Streaming)) on_abort(ex);
  }

 private:
  enum class Phase { Reading, Handling, Streaming, Flushing, Closed };

  struct Pending {
    std::string data;
    std::size_t counted;  // bytes of it that came through write() and count in the backlog
  };

  // --- reading ---

  void read_request() {
    phase_ = Phase::Reading;
    parser_.emplace();
    prepare_parser(*parser_);
    deadline_ = std::chrono::steady_clock::now() + kRequestTimeout;
    arm_timer();
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(error_code ec) {
    if (closed_) return;
    if (ec) return read_failed(ec);
    const auto& header = parser_->get();
    if (is_http2_preface(header)) return close();
    if (header.version() < 10 || header.version() >= 20) return reject(http::status::http_version_not_supported);
    const auto path = target_path(header.target());
    // Before the body is read and before any route sees the request.
    const AccessVerdict verdict = check_access(header, path, *rules_);
    if (!served(verdict)) return reject(http::status::forbidden);
    widget_origin_ = verdict == AccessVerdict::ServeWidget;
    match_ = router_->match(path);
    parser_->get().body().limit = match_.body_limit;
    if (parser_->is_done()) return on_request();
    if (wants_continue(header)) {
      enqueue("HTTP/1.1 100 Continue\r\n\r\n", 0);
      flush();
    }
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->on_body(ec); });
  }

  // One timer per connection, re-armed only when it fires: a request costs no timer operation.
  void arm_timer() {
    if (timer_armed_) return;
    timer_armed_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](error_code ec) { self->on_timer(ec); });
  }

  void on_timer(error_code ec) {
    timer_armed_ = false;
    if (ec || closed_ || phase_ != Phase::Reading) return;
    if (std::chrono::steady_clock::now() >= deadline_) return close();
    arm_timer();
  }

  static bool wants_continue(const http::request_header<>& header) {
    if (header.version() < 11) return false;
    const auto it = header.find(http::field::expect);
    return it != header.end() && boost::beast::iequals(it->value(), "100-continue");
  }

  void on_body(error_code ec) {
    if (closed_) return;
    if (ec) return read_failed(ec);
    on_request();
  }

  void read_failed(error_code ec) {
    // The HTTP/2 preface does not parse as HTTP/1; such a connection is closed without a reply.
    const std::string_view pending(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (pending.starts_with(kHttp2Preface)) return close();
    // Malformed requests get the HTTP layer's own short answer; a closed or failed connection
    // gets nothing.
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return reject(ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                    : http::status::bad_request);
    }
    close();
  }

  void reject(http::status status) {
    Response response{status, 11};
    response.keep_alive(false);
    response.content_length(0);
    enqueue(serialize_head(response), 0);
    keep_alive_ = false;
    exchange_.reset();
    phase_ = Phase::Flushing;
    flush();
  }

  void on_request() {
    auto& message = parser_->get();
    info_ = exchange_of(message);
    const bool over_limit = message.body().over_limit;
    Request request(std::move(message.base()));
    request.body() = std::move(message.body().data);
    parser_.reset();

    exchange_ = std::make_shared<ExchangeState>();
    phase_ = Phase::Handling;
    keep_alive_ = info_.keep_alive;
    framing_ = BodyFraming::None;
    remaining_ = 0;

    const RequestContext ctx{state_, runtime_, over_limit, widget_origin_};
    auto writer = std::make_shared<SessionWriter>(shared_from_this(), exchange_);
    try {
      router_->dispatch(match_, ctx, std::move(request), std::move(writer));
    } catch (const std::exception&) {
      // The writer went with the handler's frame; its release closes the connection.
    }
    // Most handlers have answered by now; only one that answers later needs the read ahead.
    if (phase_ == Phase::Handling) read_ahead();
  }

  // While a response is pending, keep a read open: it notices a client that goes away, and keeps
  // what a pipelining client sends next for the next request.
  void read_ahead() {
    if (reading_ahead_ || closed_ || buffer_.size() >= kReadAheadLimit) return;
    reading_ahead_ = true;
    socket_.async_read_some(buffer_.prepare(kReadAheadChunk),
                            [self = shared_from_this()](error_code ec, std::size_t n) { self->on_read_ahead(ec, n); });
  }

  void on_read_ahead(error_code ec, std::size_t n) {
    reading_ahead_ = false;
    if (closed_) return;
    if (!ec) buffer_.commit(n);
    if (next_request_wanted_ && (!ec || ec == net::error::operation_aborted)) {
      next_request_wanted_ = false;
      read_request();
      return;
    }
    if (ec) {
      close();  // the client went away (a half-close counts as going away)
      return;
    }
    if (phase_ != Phase::Reading) read_ahead();
  }

  // --- writing ---

  void enqueue(std::string data, std::size_t counted) { queue_.push_back({std::move(data), counted}); }

  void complete() {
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
  void flush() {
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
    socket_.async_write_some(buffers_,
                             [self = shared_from_this()](error_code ec, std::size_t n) { self->on_written(ec, n); });
  }

  void on_written(error_code ec, std::size_t sent) {
    writing_ = false;
    if (closed_) {
      queue_.clear();  // kept while the send was pending: it pointed into these
      return;
    }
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

  void response_done() {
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

  void close() {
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

  tcp::socket socket_;
  net::steady_timer timer_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<const AccessRules> rules_;
  AppState& state_;
  net::any_io_executor runtime_;

  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  RouteMatch match_{nullptr, 0};
  bool widget_origin_ = false;  // of the request being read

  Phase phase_ = Phase::Reading;
  bool closed_ = false;
  bool reading_ahead_ = false;
  bool next_request_wanted_ = false;
  bool timer_armed_ = false;
  std::chrono::steady_clock::time_point deadline_;  // for the request being read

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
  std::vector<net::const_buffer> buffers_;  // the send in progress
  bool writing_ = false;
};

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

}  // namespace

void start_session(tcp::socket socket, std::shared_ptr<const Router> router, std::shared_ptr<const AccessRules> rules,
                   AppState& state, net::any_io_executor runtime) {
  std::make_shared<Session>(std::move(socket), std::move(router), std::move(rules), state, std::move(runtime))
      ->start();
}

}  // namespace kelvo
