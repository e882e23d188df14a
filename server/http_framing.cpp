/*
 * Completes HTTP/1.x exchanges on top of Beast. prepare_parser sets the request parser's limits,
 * and exchange_of reduces a parsed request head to an Exchange of version, keep-alive and HEAD.
 * finalize_response and finalize_stream_head then apply that Exchange to a response before it goes
 * out: the first handles a body held whole in memory, the second picks a BodyFraming for a body
 * sent later. serialize_head writes the head text itself and drops any field that would break a
 * line.
 */
#include "server/http_framing.hpp"

#include <charconv>
#include <limits>

namespace kelvo {
namespace {

// HTTP gives 1xx, 204 and 304 no body, so 101 or 304 returns true and 200 false.
bool status_has_no_body(unsigned code) {
  return code < 200 || code == 204 || code == 304;
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// Writes the digits without a locale and without a terminating NUL, and the appended range ends at
// result.ptr.
void append_decimal(std::string& out, unsigned value) {
  char buffer[16];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace

void prepare_parser(RequestParser& parser) {
  parser.header_limit(kHeaderLimit);
  // LimitedBody keeps what the route allows and drops the rest. (Boost 1.74 compares a disabled
  // limit wrongly against a content-length, so the parser gets the largest limit instead.)
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

Exchange exchange_of(const http::request_header<>& header) {
  Exchange exchange;
  // Any version from 1.1 up, such as the 20 of an HTTP/2 preface, is answered as 1.1, and anything
  // lower as 1.0.
  exchange.version = header.version() >= 11 ? 11 : 10;
  const auto connection = header.find(http::field::connection);
  // HTTP/1.1 is persistent unless the client sends a close token, while HTTP/1.0 is persistent
  // only when it asks for keep-alive.
  if (header.version() >= 11)
    exchange.keep_alive = connection == header.end() || !http::token_list{connection->value()}.exists("close");
  else
    exchange.keep_alive = connection != header.end() && http::token_list{connection->value()}.exists("keep-alive");
  exchange.head = header.method() == http::verb::head;
  return exchange;
}

bool is_http2_preface(const http::request_header<>& header) {
  return header.method_string() == "PRI" && header.target() == "*" && header.version() == 20;
}

bool finalize_response(Response& response, const Exchange& exchange) {
  // The handler may ask to close (its own "connection: close"); it cannot keep open what the
  // client closes.
  const bool keep_alive = exchange.keep_alive && response.keep_alive();
  response.version(exchange.version);
  // The whole body is in memory, so it is framed by content-length, and any chunked coding the
  // handler set is removed.
  response.erase(http::field::transfer_encoding);
  if (status_has_no_body(response.result_int())) {
    response.body().clear();
    response.erase(http::field::content_length);
  } else if (exchange.head) {
    // The handler's own length for HEAD is kept, and otherwise the size of the body is used: a
    // 1200-byte body gives content-length 1200, then an empty body.
    if (response.find(http::field::content_length) == response.end()) response.content_length(response.body().size());
    response.body().clear();
  } else {
    response.content_length(response.body().size());
  }
  response.keep_alive(keep_alive);
  return keep_alive;
}

BodyFraming finalize_stream_head(Response& head, const Exchange& exchange, bool& keep_alive, std::uint64_t& length) {
  keep_alive = exchange.keep_alive && head.keep_alive();
  head.version(exchange.version);
  head.body().clear();
  BodyFraming framing;
  const auto declared = head.find(http::field::content_length);
  std::optional<std::uint64_t> declared_length;
  if (declared != head.end()) {
    const auto text = declared->value();
    std::uint64_t n = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), n);
    // Only a nonempty, all-digit value that fits 64 bits counts; "12abc", "-1" or an overflowing
    // number erases the field, and the body is framed as if no length were declared.
    if (result.ec == std::errc() && result.ptr == text.data() + text.size() && !text.empty())
      declared_length = n;
    else
      head.erase(http::field::content_length);
  }
  head.erase(http::field::transfer_encoding);
  if (status_has_no_body(head.result_int())) {
    head.erase(http::field::content_length);
    framing = BodyFraming::None;
  } else if (exchange.head) {
    framing = BodyFraming::None;
  } else if (declared_length) {
    // `length` is written only here and is left untouched by every other outcome.
    framing = BodyFraming::Length;
    length = *declared_length;
  } else if (exchange.version >= 11) {
    head.set(http::field::transfer_encoding, "chunked");
    framing = BodyFraming::Chunked;
  } else {
    framing = BodyFraming::UntilClose;
    keep_alive = false;
  }
  head.keep_alive(keep_alive);
  return framing;
}

std::string serialize_head(const Response& response) {
  std::string out;
  out.reserve(320);
  // Any version below 11 is written as HTTP/1.0.
  out.append(response.version() >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  append_decimal(out, response.result_int());
  out.push_back(' ');
  std::string_view reason = response.reason();
  // An empty reason, or one containing CR or LF, falls back to the standard phrase for the status
  // code.
  if (reason.empty() || has_line_break(reason)) reason = http::obsolete_reason(response.result());
  out.append(reason);
  out.append("\r\n");
  for (const auto& field : response) {
    const auto name = field.name_string();
    const auto value = field.value();
    // A field that would split the head is dropped rather than sent.
    if (name.empty() || has_line_break(name) || has_line_break(value)) continue;
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
  }
  // The blank line ends the head, and body bytes are sent separately.
  out.append("\r\n");
  return out;
}

}  // namespace kelvo
