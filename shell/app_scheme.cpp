/*
 * Serves the embedded assets to the web views under the application scheme. register_app_scheme
 * installs on_request as the scheme's handler. For each request, on_request maps the path to an
 * asset, and finish wraps the bytes in a WebKit response with a status and a content type taken
 * from the extension. app_url builds the URLs that the views load.
 */
#include "shell/app_scheme.hpp"

#include <webkit2/webkit2.h>

#include "config/asset_table.hpp"

namespace kelvo {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void finish(WebKitURISchemeRequest* request, int status, const char* reason, std::string body,
            std::string_view content_type) {
  // The body moves to a heap string owned by the GBytes, and the free function deletes it when the
  // last reference to the bytes is dropped.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only this function's references are dropped here, and the bytes' free function runs when no
  // reference remains.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  // An empty path or "/" serves "/index.html".
  if (path.empty() || path == "/") path = "/index.html";
  if (auto body = asset_get(path)) {
    finish(request, 200, "OK", std::move(*body), asset_content_type(path));
  } else {
    finish(request, 404, "Not Found", {}, "text/plain");
  }
}

}  // namespace

// Suffixes are compared case-sensitively, so "/logo.PNG" or "/a.txt" falls through to
// "application/octet-stream".
std::string_view asset_content_type(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html; charset=utf-8";
  if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript; charset=utf-8";
  if (ends_with(path, ".css")) return "text/css; charset=utf-8";
  if (ends_with(path, ".json")) return "application/json";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".ico")) return "image/x-icon";
  if (ends_with(path, ".woff2")) return "font/woff2";
  return "application/octet-stream";
}

void register_app_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kAppScheme, on_request, nullptr, nullptr);
  auto* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
}

std::string app_url(std::string_view page) {
  std::string url = kAppOrigin;
  if (page.empty() || page.front() != '/') url += '/';
  url += page;
  return url;
}

}  // namespace kelvo
