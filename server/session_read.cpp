// Reading a request: its head, checked (version, access) before any route sees it and before
// its body is read; its body up to the route's limit, or, for a forwarded request, as the
// forwarding takes it; the hand-over to the route; and, while the reply is pending, the read ahead
// that notices a client going away and keeps a pipelined next request. All on the connection's
// strand (server/session_core.hpp).
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <string_view>

#include "server/session_core.hpp"

namespace kelvo::detail {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Bytes of a pipelined next request read ahead while a response is pending.
constexpr std::size_t kReadAheadLimit = 64 * 1024;
constexpr std::size_t kReadAheadChunk = 4096;
// A read of a forwarded body takes what the buffer has room for; the head left it a few hundred
// bytes, which would make a long body thousands of reads.
constexpr std::size_t kBodyReadSize = 64 * 1024;

bool wants_continue(const http::request_header<>& header) {
  if (header.version() < 11) return false;
  const auto it = header.find(http::field::expect);
  return it != header.end() && boost::beast::iequals(it->value(), "100-continue");
}

}  // namespace

void Session::read_request() {
  phase_ = Phase::Reading;
  parser_.emplace();
  prepare_parser(*parser_);
  head_extended_ = false;
  waiting_on_client();
  set_deadline(Clock::now() + kIdleTimeLimit);
  http::async_read_header(socket_, buffer_, *parser_,
                          [self = shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
}

void Session::on_header(error_code ec) {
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
  if (streams_body()) {
    const auto length = parser_->content_length();
    body_stream_ = std::make_shared<BodyStream>(kForwardBodyWindow, match_.body_limit,
                                                length ? std::optional<std::uint64_t>(*length) : std::nullopt);
    parser_->get().body().stream = body_stream_;
    info_ = exchange_of(header);
    hand_over(Request(parser_->get().base()), false);
    if (!closed_ && body_stream_) read_body_piece();
    return;
  }
  set_deadline(Clock::now() + kBodyTimeLimit);
  http::async_read(socket_, buffer_, *parser_,
                   [self = shared_from_this()](error_code ec, std::size_t) { self->on_body(ec); });
}

// A forwarded body goes to the upstream as it arrives, unless it is declared too long already
// (read to its end and thrown away, the forwarding answers it with its 400).
bool Session::streams_body() const {
  if (match_.route != nullptr) return false;
  const auto length = parser_->content_length();
  return !length || *length <= match_.body_limit;
}

void Session::on_body(error_code ec) {
  if (closed_) return;
  if (ec) return read_failed(ec);
  on_request();
}

void Session::read_failed(error_code ec) {
  // The HTTP/2 preface does not parse as HTTP/1; such a connection is closed without a reply.
  const std::string_view pending(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  if (pending.starts_with(kHttp2Preface)) return close();
  // Malformed requests get the HTTP layer's own short answer; a closed or failed connection
  // gets nothing.
  if (ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message) {
    return reject(ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                  : http::status::bad_request);
  }
  close();
}

void Session::reject(http::status status) {
  Response response{status, 11};
  response.keep_alive(false);
  response.content_length(0);
  enqueue(serialize_head(response), 0);
  keep_alive_ = false;
  exchange_.reset();
  phase_ = Phase::Flushing;
  flush();
}

void Session::on_request() {
  auto& message = parser_->get();
  info_ = exchange_of(message);
  const bool over_limit = message.body().over_limit;
  Request request(std::move(message.base()));
  request.body() = std::move(message.body().data);
  parser_.reset();
  hand_over(std::move(request), over_limit);
  // Most handlers have answered by now; only one that answers later needs the read ahead.
  if (phase_ == Phase::Handling) read_ahead();
}

// A client that has gone since it sent the request (it gave up waiting while the connection sat
// in the backlog, say) does not get it run: nobody would see the answer, and a command would act
// long after it was given.
bool Session::client_closed() {
  char byte;
  const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void Session::hand_over(Request request, bool over_limit) {
  if (client_closed()) return close();
  exchange_ = std::make_shared<ExchangeState>();
  phase_ = Phase::Handling;
  not_waiting_on_client();
  if (slot_) slot_->used();
  keep_alive_ = info_.keep_alive;
  framing_ = BodyFraming::None;
  remaining_ = 0;

  RequestContext ctx{state_, runtime_, over_limit, widget_origin_, rules_->port, body_stream_};
  auto writer = std::make_shared<SessionWriter>(shared_from_this(), exchange_);
  try {
    router_->dispatch(match_, ctx, std::move(request), std::move(writer));
  } catch (const std::exception&) {
    // The writer went with the handler's frame; its release closes the connection.
  }
}

// One read of a forwarded body; the parser puts what it decodes into the stream.
void Session::read_body_piece() {
  buffer_.reserve(kBodyReadSize);
  waiting_on_client();
  reading_body_ = true;
  set_deadline(Clock::now() + kBodyTimeLimit);
  http::async_read_some(socket_, buffer_, *parser_,
                        [self = shared_from_this()](error_code ec, std::size_t) { self->on_body_piece(ec); });
}

void Session::on_body_piece(error_code ec) {
  reading_body_ = false;
  if (closed_ || !body_stream_) return;
  not_waiting_on_client();
  if (ec == http::error::body_limit) {
    // Over the forwarding's limit: the forwarding answers, and the rest is never read.
    keep_alive_ = false;
    return;
  }
  if (ec) {
    body_stream_->fail(BodyStream::Failure::Broken);
    return close();  // the client went away in the middle of its body
  }
  if (parser_->is_done()) {
    body_stream_.reset();
    parser_.reset();
    buffer_.shrink_to_fit();  // back to what the next head needs
    if (phase_ == Phase::Handling || phase_ == Phase::Streaming) read_ahead();
    return;
  }
  // On at once while there is room; else when the upstream has taken some.
  std::weak_ptr<Session> weak = weak_from_this();
  body_stream_->on_room([weak] {
    if (auto self = weak.lock()) {
      self->dispatch([self] {
        if (!self->closed_ && self->body_stream_ && self->parser_) self->read_body_piece();
      });
    }
  });
}

// While a response is pending, keep a read open: it notices a client that goes away, and keeps
// what a pipelining client sends next for the next request.
void Session::read_ahead() {
  if (reading_ahead_ || closed_ || buffer_.size() >= kReadAheadLimit) return;
  reading_ahead_ = true;
  socket_.async_read_some(buffer_.prepare(kReadAheadChunk),
                          [self = shared_from_this()](error_code ec, std::size_t n) { self->on_read_ahead(ec, n); });
}

void Session::on_read_ahead(error_code ec, std::size_t n) {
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

}  // namespace kelvo::detail
