// How requests come off the wire and responses go onto it, apart from the socket itself: the
// request body type that keeps at most a route's limit, and the completion of a response for the
// request it answers (version, keep-alive, HEAD, statuses without a body, framing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "server/body_stream.hpp"
#include "server/http.hpp"

namespace kelvo {

// A request body kept in memory up to `limit` bytes. A longer body is read to its end and
// thrown away, so the connection stays usable and the handler sees an empty body. With a
// `stream`, the bytes go there instead as they arrive (a forwarded body, server/body_stream.hpp),
// and a body over the limit ends the read with http::error::body_limit.
struct LimitedBody {
  struct value_type {
    std::string data;
    std::size_t limit = 0;
    bool over_limit = false;
    std::shared_ptr<BodyStream> stream;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    // The buffer grows with the bytes that arrive, never from the declared length: a client
    // that announces a large body and sends nothing holds no memory.
    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      ec = {};
      if (length && *length > body_.limit) overflow();
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        const boost::asio::const_buffer b(*it);
        n += b.size();
        if (body_.stream) {
          // A full window only means the connection reads no further for now.
          body_.stream->put({static_cast<const char*>(b.data()), b.size()});
          if (body_.stream->failure() == BodyStream::Failure::OverLimit) {
            ec = http::error::body_limit;
            return n;
          }
          continue;
        }
        if (body_.over_limit) continue;
        if (body_.data.size() + b.size() > body_.limit) {
          overflow();
          continue;
        }
        body_.data.append(static_cast<const char*>(b.data()), b.size());
      }
      return n;
    }

    void finish(boost::system::error_code& ec) {
      ec = {};
      if (body_.stream) body_.stream->end();
    }

   private:
    void overflow() {
      body_.over_limit = true;
      std::string().swap(body_.data);
    }
    value_type& body_;
  };
};

using RequestParser = http::request_parser<LimitedBody>;

// What a response must know about the request it answers.
struct Exchange {
  unsigned version = 11;  // 10 or 11
  bool keep_alive = true;
  bool head = false;
};

// The framing of a streamed body.
enum class BodyFraming { None, Length, Chunked, UntilClose };

// Completes `response` for the wire. Returns whether the connection stays open afterwards.
bool finalize_response(Response& response, const Exchange& exchange);

// Completes a streamed response's head. `length` receives the content-length when the framing
// is Length. The head's body is cleared.
BodyFraming finalize_stream_head(Response& head, const Exchange& exchange, bool& keep_alive, std::uint64_t& length);

// The status line and header fields, ending with the blank line.
std::string serialize_head(const Response& response);

// The request parser's limits for header and start line; bodies are limited per route.
inline constexpr std::uint32_t kHeaderLimit = 32 * 1024;

void prepare_parser(RequestParser& parser);

// Exchange details of a parsed request head.
Exchange exchange_of(const http::request_header<>& header);

// The start of the HTTP/2 connection preface.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n";

// True for a head parsed from the HTTP/2 connection preface.
bool is_http2_preface(const http::request_header<>& header);

}  // namespace kelvo
