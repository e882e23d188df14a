// The replies and body reading every local route shares. Which methods reach a handler is the
// route table's business (server/router.hpp); a handler only serves them.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>

#include "server/http.hpp"
#include "server/json_members.hpp"

namespace kelvo {

// The side pages and the widget act on playback with this server's trust: another site must not
// show one in a frame of its own and lure clicks onto it. No widget host frames them (a host loads
// the widget package from its own storage).
inline void forbid_framing(Response& response) {
  response.set("content-security-policy", "frame-ancestors 'none'");
  response.set(http::field::x_frame_options, "DENY");
}

inline void reply(const ResponseWriterPtr& writer, http::status status, const Json& value) {
  writer->send(json_response(status, value));
}
inline void reply_no_content(const ResponseWriterPtr& writer) {
  reply(writer, http::status::no_content, Json::object());
}
// The error object: {"error": what}.
inline void reply_error(const ResponseWriterPtr& writer, http::status status, const char* what) {
  reply(writer, status, Json{{"error", what}});
}
inline void reply_bad_json(const ResponseWriterPtr& writer) {
  reply_error(writer, http::status::bad_request, "bad json");
}

// The request body as one JSON value, read up to `limit` bytes: a longer body counts as empty,
// and an empty body is no JSON.
inline std::optional<Json> read_json_body(const Request& request,
                                          std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  const std::string& body = request.body();
  return parse_json_body(body.size() > limit ? std::string_view{} : std::string_view{body});
}

// As above, answering 400 {"error":"bad json"} when there is none.
inline std::optional<Json> json_body_or_reply(const Request& request, const ResponseWriterPtr& writer,
                                              std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  auto body = read_json_body(request, limit);
  if (!body) reply_bad_json(writer);
  return body;
}

}  // namespace kelvo
