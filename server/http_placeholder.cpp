// Placeholder conventions until the control server is built.
#include "server/http.hpp"

namespace kelvo {

// set replaces any earlier value of each field, so calling this twice still leaves one of each.
void add_cors_headers(Response& response) {
  response.set("access-control-allow-origin", "*");
  response.set("access-control-allow-headers", "authorization, content-type, range");
  response.set("access-control-allow-methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
}

// A 204 keeps its content type but gets no body, since that status carries none.
Response json_response(http::status status, const Json& value) {
  Response response{status, 11};
  response.set(http::field::content_type, "application/json");
  if (status != http::status::no_content) response.body() = value.dump();
  add_cors_headers(response);
  return response;
}

// With exceptions off, malformed text becomes a discarded value rather than a throw, which maps to
// nullopt, while valid JSON null still comes back as a value.
std::optional<Json> parse_json_body(std::string_view body) {
  Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace kelvo
