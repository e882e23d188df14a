// Reading a request: its head, checked (version, access) before any route sees it and before
// its body is read; its body up to the route's limit; the hand-over to the route; and, while the
// reply is pending, the read ahead that notices a client going away and keeps a pipelined next
// request. All on the connection's strand (server/session_core.hpp).
#include <chrono>
#include <exception>
#include <string_view>

#include "server/session_core.hpp"

namespace kelvo::detail {
namespace {

namespace net = boost::asio;
using boost::system::error_code;

// Bytes of a pipelined next request read ahead while a response is pending.
constexpr std::size_t kReadAheadLimit = 64 * 1024;
constexpr std::size_t kReadAheadChunk = 4096;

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
  deadline_ = std::chrono::steady_clock::now() + kRequestTimeout;
  arm_timer();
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
  http::async_read(socket_, buffer_, *parser_,
                   [self = shared_from_this()](error_code ec, std::size_t) { self->on_body(ec); });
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
  if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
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
