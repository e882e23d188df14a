/*
 * Serves HTTP/1.1 over blocking sockets. accept_loop gives each connection its own thread,
 * optionally wrapped in a TLS stream, and serve parses each request into a Call and passes it to
 * answer. answer runs the test hooks, asks hooks_.handle for a Reply, and writes it one of three
 * ways: as an event stream, as a file with Range support, or as an in-memory body, applying any
 * Fault through send_body. stop sets stopping_, wakes pauses, shuts sockets down so blocking calls
 * return, and joins every thread. Connection threads mark themselves done under connections_mutex_
 * so they can be reaped.
 */
#include "devhub/http_server.hpp"

#include <sys/socket.h>

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <fstream>
#include <stdexcept>

namespace kelvo::devhub {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

Reply Reply::json(int status, const Json& value) {
  Reply reply;
  reply.status = status;
  reply.body = value.dump();
  return reply;
}

Reply Reply::empty(int status) {
  Reply reply;
  reply.status = status;
  return reply;
}

Reply Reply::error(int status, std::string_view message) {
  // The body is {"error": message}, with the default application/json content type.
  return json(status, Json{{"error", message}});
}

namespace {

// Rejects empty text, signs, trailing characters and values past 2^64-1, which from_chars reports
// as out of range. For example, "12x" fails.
bool parse_u64(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Any form it does not understand falls back to the full body. With total 1000: "bytes=0-499"
// gives 0..499, "bytes=-200" gives 800..999, "bytes=900-" gives 900..999, and "bytes=500-2000" is
// clamped to 500..999. "bytes=1000-" is unsatisfiable, and "bytes=5-2" gives full.
RangeResult parse_range(std::string_view header, std::uint64_t total, ByteRange& range) {
  header = trim(header);
  if (header.substr(0, 6) != "bytes=") return RangeResult::full;
  std::string_view spec = header.substr(6);
  // Only the first range of a multi-range header is answered, so no multipart reply is ever built.
  if (auto comma = spec.find(','); comma != std::string_view::npos) spec = spec.substr(0, comma);  // first range only
  spec = trim(spec);
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::full;
  std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {  // the last N bytes
    if (!parse_u64(b, last)) return RangeResult::full;
    // A zero-length suffix, or any suffix on an empty body, cannot be met. A suffix longer than
    // the body, such as "-5000" on 1000 bytes, yields the whole body, 0..999.
    if (last == 0 || total == 0) return RangeResult::unsatisfiable;
    range.first = last >= total ? 0 : total - last;
    range.last = total - 1;
    return RangeResult::partial;
  }
  if (!parse_u64(a, first)) return RangeResult::full;
  if (b.empty()) {
    // On an empty body an open-ended range becomes unsatisfiable below, because first >= 0 ==
    // total.
    last = total == 0 ? 0 : total - 1;
  } else if (!parse_u64(b, last) || last < first) {
    return RangeResult::full;
  }
  // The start is checked after the syntax, so "bytes=2000-2100" on 1000 bytes is 416, not a full
  // reply.
  if (first >= total) return RangeResult::unsatisfiable;
  range.first = first;
  range.last = std::min(last, total - 1);
  return RangeResult::partial;
}

// "%41" becomes 'A'. A malformed or truncated escape, such as "%zz" or a trailing "%4", is copied
// as it stands, and '+' becomes a space.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      unsigned value = 0;
      auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      if (ec == std::errc() && end == text.data() + i + 3) {
        out.push_back(static_cast<char>(value));
        i += 2;
        continue;
      }
    }
    out.push_back(c == '+' ? ' ' : c);
  }
  return out;
}

// Splits on '&' and skips empty pairs. A key without '=' gets an empty value, and emplace keeps
// the first value of a repeated key: "a=1&a=2&&b" gives a=1 and b="".
std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string{} : percent_decode(pair.substr(eq + 1));
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

HttpServer::HttpServer(ServerHooks hooks, std::shared_ptr<asio::ssl::context> tls)
    : hooks_(std::move(hooks)), tls_(std::move(tls)), acceptor_(io_) {}

HttpServer::~HttpServer() {
  stop();
}

void HttpServer::listen(const std::string& address, std::uint16_t port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) throw std::runtime_error("not an address: " + address);
  // The loopback check runs before any socket is opened, so a refused address leaves the acceptor
  // closed.
  if (!ip.is_loopback()) throw std::runtime_error("refusing to listen beyond loopback: " + address);
  tcp::endpoint endpoint{ip, port};
  acceptor_.open(endpoint.protocol());
  // Allows rebinding the port while sockets from an earlier run still linger.
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint, ec);
  if (ec) throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message());
  acceptor_.listen(asio::socket_base::max_listen_connections);
  // Port 0 lets the system choose a free port, and the chosen number is read back here for port().
  port_ = acceptor_.local_endpoint().port();
}

void HttpServer::start() {
  // Must follow listen: accept_loop uses the acceptor as bound there.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

void HttpServer::stop() {
  // The exchange lets only the first caller run the shutdown, so the destructor's second call
  // returns at once.
  if (stopping_.exchange(true)) return;
  { std::lock_guard lock(stop_mutex_); }
  stop_cv_.notify_all();
  // Shutting the listening socket down makes the blocking accept return an error so the thread can
  // be joined. The descriptor is closed only after that join.
  if (acceptor_.is_open()) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  boost::system::error_code ec;
  acceptor_.close(ec);
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(connections_mutex_);
    for (auto& c : connections_)
      if (!c->done) ::shutdown(c->fd, SHUT_RDWR);
    // The threads are joined outside the lock, because each one takes connections_mutex_ to set
    // done and would block forever otherwise.
    connections.swap(connections_);
  }
  for (auto& c : connections)
    if (c->thread.joinable()) c->thread.join();
}

void HttpServer::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(stop_mutex_);
  stop_cv_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

void HttpServer::accept_loop() {
  while (!stopping_) {
    tcp::socket socket(io_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    if (stopping_) return;
    if (ec) {
      // These errors mean the acceptor is closed. Any other accept error, such as a peer that left
      // before being accepted, just retries.
      if (ec == asio::error::invalid_argument || ec == asio::error::bad_descriptor) return;
      continue;
    }
    std::lock_guard lock(connections_mutex_);
    // Finished threads are reaped only when another connection arrives, or in stop.
    for (auto it = connections_.begin(); it != connections_.end();) {  // reap finished connections
      if ((*it)->done) {
        (*it)->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    auto connection = std::make_unique<Connection>();
    Connection* c = connection.get();
    // The descriptor is taken before the socket moves into the thread, so stop can shut it down
    // from outside.
    c->fd = socket.native_handle();
    c->thread = std::thread([this, c, s = std::move(socket)]() mutable {
      if (tls_) {
        asio::ssl::stream<tcp::socket> stream(std::move(s), *tls_);
        boost::system::error_code hec;
        stream.handshake(asio::ssl::stream_base::server, hec);
        // A failed handshake skips serving but still closes the socket and marks the connection
        // done.
        if (!hec) serve(stream, *c);
        // The lock is held across the close and the done flag so that stop never shuts down a
        // descriptor that has already been closed.
        std::lock_guard lock(connections_mutex_);
        stream.lowest_layer().close(hec);
        c->done = true;
      } else {
        serve(s, *c);
        std::lock_guard lock(connections_mutex_);
        boost::system::error_code cec;
        s.close(cec);
        c->done = true;
      }
    });
    connections_.push_back(std::move(connection));
  }
}

namespace {

template <class Stream>
bool write_all(Stream& stream, std::string_view data) {
  boost::system::error_code ec;
  asio::write(stream, asio::buffer(data.data(), data.size()), ec);
  return !ec;
}

// Sends `length` body bytes from `read` (which fills a buffer and gives the count), honouring
// a cut or a stall. False when the connection must close afterwards.
template <class Stream, class Reader>
bool send_body(Stream& stream, std::uint64_t length, Reader read, const Fault* fault,
               const std::function<void(std::chrono::milliseconds)>& pause) {
  // The limit is the earlier of the cut and the stall; the stall wins only when strictly earlier.
  // cut_after=100 and stall_after=50 gives a stall at 50, while 50 and 50 gives a cut. A limit at
  // or above the length sends everything and keeps the connection.
  long long limit = -1;
  bool stall = false;
  if (fault && fault->cut_after >= 0) limit = fault->cut_after;
  if (fault && fault->stall_after >= 0 && (limit < 0 || fault->stall_after < limit)) {
    limit = fault->stall_after;
    stall = true;
  }
  std::uint64_t to_send = limit >= 0 ? std::min<std::uint64_t>(length, static_cast<std::uint64_t>(limit)) : length;
  std::vector<char> buffer(64 * 1024);
  std::uint64_t sent = 0;
  while (sent < to_send) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to_send - sent));
    std::size_t got = read(buffer.data(), want);
    // A reader that runs dry before to_send, as with a file shorter than its stated length, leaves
    // the declared length unmet, so the connection must close.
    if (got == 0) return false;
    if (!write_all(stream, std::string_view(buffer.data(), got))) return false;
    sent += got;
  }
  // A stalled reply waits stall_ms, or less if stop begins, and then still closes the connection.
  if (limit >= 0 && static_cast<std::uint64_t>(limit) < length) {
    if (stall) pause(std::chrono::milliseconds(fault->stall_ms));
    return false;
  }
  return true;
}

}  // namespace

template <class Stream>
void HttpServer::serve(Stream& stream, Connection&) {
  beast::flat_buffer buffer;
  while (!stopping_) {
    http::request_parser<http::string_body> parser;
    // The body is capped at 64 MiB and the headers at 64 KiB. Exceeding either fails the read,
    // which ends the connection.
    parser.body_limit(64ull << 20);
    parser.header_limit(64 * 1024);
    boost::system::error_code ec;
    // buffer outlives each request, so bytes of a pipelined next request read along with this one
    // are kept for the next parse.
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    auto& req = parser.get();

    Call call;
    call.method = std::string(req.method_string());
    call.target = std::string(req.target());
    std::string_view target = call.target;
    auto qmark = target.find('?');
    call.path = std::string(target.substr(0, qmark));
    if (qmark != std::string_view::npos) call.query = parse_query(target.substr(qmark + 1));
    // "/api" becomes "/" and "/api/x" becomes "/x". "/apix" matches neither test and is left as it
    // is.
    if (hooks_.strip_api_prefix && (call.path == "/api" || call.path.rfind("/api/", 0) == 0)) {
      call.path = call.path.size() == 4 ? "/" : call.path.substr(4);
      call.api_prefix = true;
    }
    call.authorization = std::string(req[http::field::authorization]);
    call.range = std::string(req[http::field::range]);
    call.body = std::move(req.body());
    call.secure = static_cast<bool>(tls_);
    // false closes the connection; true waits for the next request on the same connection.
    if (!answer(stream, call, req.keep_alive())) return;
  }
}

namespace {

using Head = http::response<http::empty_body>;
using PauseFn = std::function<void(std::chrono::milliseconds)>;

template <class Stream>
bool write_head(Stream& stream, Head& res) {
  http::response_serializer<http::empty_body> sr{res};
  boost::system::error_code ec;
  http::write_header(stream, sr, ec);
  return !ec;
}

// A file reply, whole or the asked range of it; a file that cannot be read answers 404.
template <class Stream>
bool answer_file(Stream& stream, const Call& call, const Reply& reply, Head& res, bool head, bool keep_alive,
                 const Fault* fault, const PauseFn& pause) {
  std::ifstream in(reply.file, std::ios::binary);
  std::error_code fec;
  auto total = std::filesystem::file_size(reply.file, fec);
  if (!in || fec) {
    Reply missing = Reply::error(404, "not found");
    res.result(http::status::not_found);
    res.set(http::field::content_type, missing.content_type);
    res.content_length(missing.body.size());
    // A HEAD request gets the 404 headers with the body's length but no body.
    return write_head(stream, res) && (head || write_all(stream, missing.body)) && keep_alive;
  }
  res.set(http::field::content_type, reply.content_type);
  res.set(http::field::accept_ranges, "bytes");
  // The default range covers the whole file. For an empty file it is 0..0, but the length stays 0,
  // so nothing is read.
  ByteRange range{0, total == 0 ? 0 : total - 1};
  std::uint64_t length = total;
  RangeResult rr =
      call.range.empty() || reply.status != 200 ? RangeResult::full : parse_range(call.range, total, range);
  if (rr == RangeResult::unsatisfiable) {
    res.result(http::status::range_not_satisfiable);
    res.set(http::field::content_range, "bytes */" + std::to_string(total));
    length = 0;
  } else if (rr == RangeResult::partial) {
    res.result(http::status::partial_content);
    res.set(http::field::content_range,
            "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(total));
    // For example, bytes=100-199 of 1000 gives length 100 and "bytes 100-199/1000".
    length = range.last - range.first + 1;
  }
  res.content_length(length);
  if (!write_head(stream, res)) return false;
  // HEAD gets the same headers and length as a GET, and the connection's keep-alive decides
  // whether it stays open.
  if (head || length == 0) return keep_alive;
  in.seekg(static_cast<std::streamoff>(range.first));
  const bool ok = send_body(
      stream, length,
      [&in](char* data, std::size_t n) {
        in.read(data, static_cast<std::streamsize>(n));
        return static_cast<std::size_t>(in.gcount());
      },
      fault, pause);
  return ok && keep_alive;
}

// A reply whose body is in memory.
template <class Stream>
bool answer_text(Stream& stream, const Reply& reply, Head& res, bool head, bool keep_alive, const Fault* fault,
                 const PauseFn& pause) {
  // 204 and 304 replies carry neither Content-Type nor Content-Length.
  if (reply.status != 204 && reply.status != 304) res.set(http::field::content_type, reply.content_type);
  if (reply.status != 204 && reply.status != 304) res.content_length(reply.body.size());
  if (!write_head(stream, res)) return false;
  if (head || reply.body.empty()) return keep_alive;
  std::size_t offset = 0;
  const bool ok = send_body(
      stream, reply.body.size(),
      [&](char* data, std::size_t n) {
        n = std::min(n, reply.body.size() - offset);
        std::copy_n(reply.body.data() + offset, n, data);
        offset += n;
        return n;
      },
      fault, pause);
  return ok && keep_alive;
}

}  // namespace

template <class Stream>
bool HttpServer::answer(Stream& stream, Call& call, bool keep_alive) {
  // record sees every request, including those a fault then replaces.
  if (hooks_.record) hooks_.record(call);
  std::optional<Fault> fault;
  if (hooks_.fault) fault = hooks_.fault(call);
  // The delay uses pause, which returns early once stop begins. The stopping_ test after it drops
  // the request without answering.
  if (fault && fault->delay_ms > 0) pause(std::chrono::milliseconds(fault->delay_ms));
  if (stopping_) return false;

  // A fault status replaces the handler's reply, so hooks_.handle is not called.
  Reply reply = fault && fault->status ? Reply::error(fault->status, "injected fault") : hooks_.handle(call);
  const bool head = call.method == "HEAD";

  // 11 is HTTP/1.1, the version in the status line.
  Head res{static_cast<http::status>(reply.status), 11};
  for (auto& [name, value] : reply.headers) res.insert(name, value);
  res.keep_alive(keep_alive);

  if (reply.event_stream && hooks_.events) {
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    res.chunked(true);
    const bool written = write_head(stream, res);
    // HEAD on an event stream gets only the chunked headers.
    if (!written || head) return written && keep_alive;
    // The stream ends the connection whatever happens, so keep-alive does not apply.
    return stream_events(stream);
  }
  const PauseFn pause_fn = [this](std::chrono::milliseconds d) { pause(d); };
  const Fault* injected = fault ? &*fault : nullptr;
  if (!reply.file.empty()) return answer_file(stream, call, reply, res, head, keep_alive, injected, pause_fn);
  return answer_text(stream, reply, res, head, keep_alive, injected, pause_fn);
}

template <class Stream>
bool HttpServer::stream_events(Stream& stream) {
  // Frames one text as an HTTP chunk: hex size, CRLF, data, CRLF. ": connected\n\n" is 13 bytes
  // and becomes "d\r\n: connected\n\n\r\n".
  auto chunk = [&](std::string_view text) {
    char size[32];
    auto [end, ec] = std::to_chars(size, size + sizeof size, text.size(), 16);
    std::string frame(size, end);
    frame += "\r\n";
    frame += text;
    frame += "\r\n";
    return write_all(stream, frame);
  };
  auto subscriber = hooks_.events->subscribe();
  // Lines starting with ':' are server-sent-event comments, which clients ignore. The first one
  // shows the client that the stream is open.
  bool ok = chunk(": connected\n\n");
  while (ok && !stopping_) {
    std::string data;
    // Waits up to hooks_.keep_alive, 15 s by default. A timeout sends a comment line so an idle
    // stream still carries traffic.
    auto got = hooks_.events->next(subscriber, hooks_.keep_alive, data);
    if (got == EventBus::Wait::closed) break;
    ok = got == EventBus::Wait::event ? chunk("data: " + data + "\n\n") : chunk(": keep-alive\n\n");
  }
  hooks_.events->unsubscribe(subscriber);
  // The closing zero-length chunk is written only while writes still succeed, after the bus closed
  // or stop began.
  if (ok) write_all(stream, "0\r\n\r\n");
  return false;
}

}  // namespace kelvo::devhub
