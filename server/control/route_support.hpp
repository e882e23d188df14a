// Small pieces shared by the control-bridge, pop-up and mini-player handlers.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "server/http.hpp"

namespace kelvo::bridge {

inline bool is_options(const Request& request) { return request.method() == http::verb::options; }

inline void reply(const ResponseWriterPtr& writer, http::status status, const Json& value) {
  writer->send(json_response(status, value));
}
inline void reply_no_content(const ResponseWriterPtr& writer) {
  reply(writer, http::status::no_content, Json::object());
}
inline void reply_method_not_served(const ResponseWriterPtr& writer) {
  reply(writer, http::status::method_not_allowed, Json{{"error", "method"}});
}
inline void reply_bad_json(const ResponseWriterPtr& writer) {
  reply(writer, http::status::bad_request, Json{{"error", "bad json"}});
}

// The request body as one JSON value, read up to `limit` bytes: a longer body counts as empty,
// and an empty body is no JSON.
inline std::optional<Json> read_json_body(const Request& request, std::size_t limit) {
  const std::string& body = request.body();
  return parse_json_body(body.size() > limit ? std::string_view{} : std::string_view{body});
}

}  // namespace kelvo::bridge
