/*
 * Assembles the hub. The constructor plans the library from the seed. start configures TLS, binds
 * the HTTPS listener and the optional plain one, writes the library files, builds the Service and
 * only then starts serving. Both listeners get their hooks from one factory, differing in handler
 * and prefix stripping. The plain listener routes through browser_road, which passes API and
 * /__devhub/ calls to the service and otherwise serves the web application's files. stop closes
 * the event bus, the servers and the scheduler, and the destructor also runs it.
 */
#include "devhub/devhub.hpp"

#include <boost/asio/ssl/context.hpp>
#include <stdexcept>

namespace kelvo::devhub {

namespace fs = std::filesystem;

DevHub::DevHub(DevHubOptions options)
    : options_(std::move(options)), plan_(plan_library(options_.seed, options_.library_tracks)) {
  // The default folder is filled in after planning, which does not use it.
  if (options_.library_folder.empty()) options_.library_folder = options_.data_folder / "library";
}

DevHub::~DevHub() {
  // stop checks each server for null, so destroying a hub that never started only closes the bus
  // and the scheduler.
  stop();
}

void DevHub::start() {
  // plain selects the browser road: browser_road is the handler and the API prefix is stripped.
  // Otherwise every call goes straight to the service. Every hook reads service_ when a call
  // arrives, which is why the servers are started only after service_ is made.
  auto hooks = [this](bool plain) {
    ServerHooks h;
    h.handle = plain ? std::function<Reply(const Call&)>([this](const Call& c) { return browser_road(c); })
                     : std::function<Reply(const Call&)>([this](const Call& c) { return service_->handle(c); });
    // Faults break the service, not the web application's own files on the browser road.
    h.fault = [this](const Call& c) -> std::optional<Fault> {
      // A plain call outside the API prefix is a request for a web application file and never gets
      // a fault. Every HTTPS call is eligible.
      if (!c.secure && !c.api_prefix) return std::nullopt;
      return service_->fault_for(c);
    };
    h.record = [this](const Call& c) {
      // Seam paths under /__devhub/ are recorded even on the plain road.
      if (!c.secure && !c.api_prefix && c.path.rfind("/__devhub/", 0) != 0) return;  // the web application's files
      service_->record(c);
    };
    h.events = &events_;
    h.keep_alive = options_.keep_alive;
    h.strip_api_prefix = plain;
    return h;
  };

  auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  // Turning off SSLv2, SSLv3, TLS 1.0 and TLS 1.1 leaves TLS 1.2 and newer.
  tls->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                   boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                   boost::asio::ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  tls->use_certificate_chain_file(options_.certificate.string(), ec);
  // The key is read only when the chain loaded. Either failure throws, with the certificate path
  // in the message.
  if (!ec) tls->use_private_key_file(options_.key.string(), boost::asio::ssl::context::pem, ec);
  if (ec)
    throw std::runtime_error("cannot load the certificate " + options_.certificate.string() + ": " + ec.message());

  https_ = std::make_unique<HttpServer>(hooks(false), tls);
  https_->listen(options_.address, options_.port);
  if (options_.http_port) {
    http_ = std::make_unique<HttpServer>(hooks(true), nullptr);
    // The plain listener exists only when http_port is set, and it has its own address.
    http_->listen(options_.http_address, *options_.http_port);
  }
  // Bound first, so a bad address or a taken port fails before the library is made.
  std::string error;
  if (!generate_library(plan_, options_.library_folder, error)) throw std::runtime_error(error);
  // The speed is set before the service exists, so the service's first scheduled work already runs
  // at it.
  scheduler_.set_speed(options_.clock_speed);

  ServiceOptions so;
  so.username = options_.username;
  so.test_device_token = options_.test_device_token;
  so.approve_at_once = options_.approve_at_once;
  so.state_folder = options_.data_folder;
  so.library_folder = options_.library_folder;
  so.notice = options_.notice;
  service_ = std::make_unique<Service>(so, plan_, events_, scheduler_);

  https_->start();
  if (http_) http_->start();
}

void DevHub::stop() {
  // The event bus closes first, then both servers, then the scheduler. Each server is checked for
  // null, so a partial start can still be stopped.
  events_.close();
  if (https_) https_->stop();
  if (http_) http_->stop();
  scheduler_.stop();
}

std::uint16_t DevHub::https_port() const {
  // 0 until start has made the server.
  return https_ ? https_->port() : 0;
}
std::uint16_t DevHub::http_port() const {
  return http_ ? http_->port() : 0;
}

namespace {

std::string content_type_of(const fs::path& path) {
  static const std::pair<const char*, const char*> types[] = {{".html", "text/html; charset=utf-8"},
                                                              {".js", "text/javascript"},
                                                              {".mjs", "text/javascript"},
                                                              {".css", "text/css"},
                                                              {".png", "image/png"},
                                                              {".svg", "image/svg+xml"},
                                                              {".json", "application/json"},
                                                              {".ico", "image/x-icon"},
                                                              {".woff2", "font/woff2"},
                                                              {".map", "application/json"},
                                                              {".wasm", "application/wasm"}};
  // Extensions match exactly and case-sensitively, so ".HTML" and any unlisted extension are
  // served as application/octet-stream.
  auto ext = path.extension().string();
  for (auto& [e, t] : types)
    if (ext == e) return t;
  return "application/octet-stream";
}

}  // namespace

// The plain listener: the API under "/api" and the seams, else the web application's files.
Reply DevHub::browser_road(const Call& call) {
  // API calls and /__devhub/ seam calls go to the service with any method. Everything else is
  // read-only.
  if (call.api_prefix || call.path.rfind("/__devhub/", 0) == 0) return service_->handle(call);
  if (call.method != "GET" && call.method != "HEAD") return Reply::error(405, "method");
  std::error_code ec;
  fs::path root = fs::weakly_canonical(options_.webui_dist, ec);
  // The path is percent-decoded and its leading "/" dropped, so it joins under the root instead of
  // replacing it.
  fs::path relative = fs::path(percent_decode(call.path)).relative_path();
  fs::path wanted = fs::weakly_canonical(root / relative, ec);
  auto inside = [&](const fs::path& p) {
    // Compares path components: the resolved path counts as inside only when all of the root's
    // components lead it. A path such as "/../x" resolves above the root and fails.
    auto [r, w] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
    return r == root.end();
  };
  Reply reply;
  if (!ec && inside(wanted) && fs::is_regular_file(wanted, ec)) {
    reply.file = wanted;
  } else if (!relative.has_extension()) {
    reply.file = root / "index.html";  // the application's own routes
  } else {
    return Reply::error(404, "not found");
  }
  reply.content_type = content_type_of(reply.file);
  // no-cache makes the browser revalidate each file before using its copy.
  reply.headers = {{"cache-control", "no-cache"}};
  return reply;
}

}  // namespace kelvo::devhub
