// The desk-widget page and the ghost picture it shows, straight from the embedded assets.
#include "config/asset_table.hpp"
#include "server/route_support.hpp"
#include "server/routes.hpp"

namespace kelvo {
namespace {

const std::string& embedded(const char* path) {
  // Decoded once; the table never changes.
  static const std::string page = asset_get("/edge/index.html").value_or("");
  static const std::string ghost = asset_get("/ghost.png").value_or("");
  return std::string_view(path) == "/ghost.png" ? ghost : page;
}

Response fixed_reply(const char* asset, const char* content_type) {
  Response response{http::status::ok, 11};
  response.set(http::field::content_type, content_type);
  response.body() = embedded(asset);
  return response;
}

}  // namespace

void handle_edge_page(const RequestContext&, Request&&, ResponseWriterPtr writer) {
  Response response = fixed_reply("/edge/index.html", "text/html; charset=utf-8");
  forbid_framing(response);
  writer->send(std::move(response));
}

void handle_ghost_png(const RequestContext&, Request&&, ResponseWriterPtr writer) {
  Response response = fixed_reply("/ghost.png", "image/png");
  response.set(http::field::cache_control, "public, max-age=86400");
  writer->send(std::move(response));
}

}  // namespace kelvo
