// Placeholders for the desk-widget routes until they are built.
#include "server/routes.hpp"

namespace kelvo {

void handle_edge_page(const RequestContext&, Request&&, ResponseWriterPtr w) {
  w->send(json_response(http::status::not_implemented, Json::object()));
}
void handle_ghost_png(const RequestContext&, Request&&, ResponseWriterPtr w) {
  w->send(json_response(http::status::not_implemented, Json::object()));
}

}  // namespace kelvo
