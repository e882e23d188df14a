// The control server's request and response types and the handler contract every route shares.
//
// A handler gets the request and a ResponseWriter, and answers through the writer exactly once:
// either `send` with a complete response, or `send_head` followed by body chunks and `finish`
// (streamed replies). It may answer later and from any thread; the writer keeps the connection
// alive until then. Handlers never hold a lock across a wait, a network call or a window request.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Json = nlohmann::json;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // A complete response. For a HEAD request the writer drops the body and keeps the headers.
  virtual void send(Response response) = 0;

  // Streaming: the status line and headers (the body of `head` is ignored). Without a
  // content-length the body is sent chunked.
  virtual void send_head(Response head) = 0;
  // Queues one body chunk. False when the connection's backlog is over its bound: the caller
  // stops writing until the function given to `on_drained` runs (at most once per registration).
  // Also false once the client is gone or the response is over (the chunk is then dropped).
  virtual bool write(std::string chunk) = 0;
  // `resume` runs on the connection's strand and must not block.
  virtual void on_drained(std::function<void()> resume) = 0;
  // Ends a streamed body.
  virtual void finish() = 0;
  // A failure mid-body: the connection is closed without ending the body.
  virtual void abort() = 0;
  // The client went away; a streaming caller stops and releases its resources.
  virtual bool client_gone() const = 0;
  // Runs once, on the connection's strand, when the client goes away before the response is
  // complete (at once if it already has); never after a complete response.
  virtual void on_client_gone(std::function<void()> callback) = 0;
  // The reply waits for an event that may be long in coming (a long poll), and giving it up costs
  // the client nothing but asking again: until the reply starts, the connection counts as idle
  // when the open connections are at their cap (server/connection_table.hpp).
  virtual void waits_for_events() {}
};

using ResponseWriterPtr = std::shared_ptr<ResponseWriter>;

struct AppState;
class BodyStream;

// Valid for the duration of the handler call only; a handler that answers later copies what it needs.
struct RequestContext {
  AppState& state;
  boost::asio::any_io_executor executor;  // the runtime's, for timers
  // The body was longer than the route's limit; the request reaches the handler with an empty
  // body (the forwarding answers such a request with a bare 400).
  bool body_over_limit = false;
  // The request comes from a widget host's origin (server/access.hpp): only the widget's reads
  // and commands answer it.
  bool widget_origin = false;
  // The port the server is bound to (0 when the handler is called outside a server).
  std::uint16_t port = 0;
  // A forwarded request's body while it still arrives (server/body_stream.hpp); the request's own
  // body is then empty. Null when the body came whole with the request.
  std::shared_ptr<BodyStream> body_stream = nullptr;
};

using Handler = std::function<void(const RequestContext&, Request&&, ResponseWriterPtr)>;

// `status`, content-type application/json, the value as compact JSON (members in ascending
// byte order, non-finite numbers as null), then the full cross-origin header set. A 204 keeps
// its headers and sends no body.
Response json_response(http::status status, const Json& value);

// The same reply for a value already written as JSON text by the server's writer.
Response json_text_response(http::status status, std::string text);

// Sets the three cross-origin headers, replacing any values already there.
void add_cors_headers(Response& response);

// Exactly one JSON value (no trailing text, nesting at most 128 levels), whatever the content type.
std::optional<Json> parse_json_body(std::string_view body);

}  // namespace kelvo
