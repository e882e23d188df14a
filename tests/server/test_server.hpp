// A control server on an ephemeral loopback port with a recording fallback, and a blocking HTTP
// client that reads replies as they are on the wire.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "body_collect.hpp"
#include "server/app_state.hpp"
#include "server/listener.hpp"
#include "server/router.hpp"

namespace kelvo::test {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// std::to_chars with no format or precision writes the shortest text that reads back as the same
// double, so 2.0 becomes "2" and -6.5 stays "-6.5"; 64 bytes hold any double.
inline std::string shortest(double v) {
  char buffer[64];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
}

// One line per command, for comparing with a table.
inline std::string describe(const PlayerCommand& command) {
  // There is one overload per command type and no catch-all, so std::visit fails to compile when a
  // command type is added without a line here.
  struct Visitor {
    std::string operator()(const LoadCommand& c) const {
      return "Load url=" + c.url + " duration=" + shortest(c.duration) + " gain=" + shortest(c.gain_db);
    }
    std::string operator()(const PreloadCommand& c) const {
      return "Preload url=" + c.url + " duration=" + shortest(c.duration) + " gain=" + shortest(c.gain_db);
    }
    std::string operator()(const PlayCommand&) const { return "Play"; }
    std::string operator()(const PauseCommand&) const { return "Pause"; }
    std::string operator()(const SeekCommand& c) const { return "Seek " + shortest(c.seconds); }
    std::string operator()(const SetVolumeCommand& c) const { return "SetVolume " + shortest(c.level); }
    // The quotes keep an empty or space-filled device name visible in the compared text.
    std::string operator()(const SetDeviceCommand& c) const { return "SetDevice '" + c.name + "'"; }
    std::string operator()(const SetRateCommand& c) const { return "SetRate " + shortest(c.rate); }
    std::string operator()(const StopCommand&) const { return "Stop"; }
  };
  return std::visit(Visitor{}, command);
}

// Holds what the recording fallback saw. `body_over_limit` is true when the context flagged the
// body or the streamed body could not be collected whole.
struct ForwardedRequest {
  std::string method;
  std::string target;
  std::string body;
  bool body_over_limit;
};

class TestServer {
 public:
  // `router` null: the control server's own table with a recording fallback. `widget_origins`
  // replaces the build's.
  explicit TestServer(std::shared_ptr<const Router> router = nullptr, int threads = 2,
                      std::optional<std::vector<std::string>> widget_origins = std::nullopt)
      : channel_(make_channel<PlayerCommand>()),
        state_(std::make_unique<AppState>(std::array<HttpClient, 3>{}, HttpClient{}, make_player_status(),
                                          channel_.first)),
        work_(net::make_work_guard(io_)) {
    // A null router gets the control server's own table, with unknown targets sent to the
    // recording fallback.
    if (!router) router = std::make_shared<const Router>(make_control_router(recording_fallback()));
    // Port 0 asks for an ephemeral port; the port that listen_control returns is the one tests
    // connect to.
    port_ = listen_control(*state_, io_, std::move(router), 0, std::move(widget_origins));
    // Each thread runs the same io_context. The work guard keeps run() from returning while
    // nothing is queued.
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The guard is dropped and the context stopped before joining; stop() makes run() return even
  // with handlers pending, so the joins cannot hang.
  ~TestServer() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::uint16_t port() const { return port_; }
  AppState& state() { return *state_; }
  net::io_context& io() { return io_; }

  // Every command the player channel holds, oldest first; the channel is emptied.
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    PlayerCommand command;
    while (channel_.second.try_recv(command) == RecvStatus::Item) out.push_back(describe(command));
    return out;
  }
  // Drains the same channel as commands(), so whichever is called first takes every command.
  std::vector<PlayerCommand> raw_commands() {
    std::vector<PlayerCommand> out;
    PlayerCommand command;
    while (channel_.second.try_recv(command) == RecvStatus::Item) out.push_back(command);
    return out;
  }

  std::vector<ForwardedRequest> forwarded() {
    std::lock_guard lock(forwarded_mutex_);
    // Takes the records and leaves an empty list, under the lock that the fallback's handlers push
    // under.
    return std::exchange(forwarded_, {});
  }

  Handler recording_fallback() {
    return [this](const RequestContext& ctx, Request&& request, ResponseWriterPtr writer) {
      // The body is taken as the request holds it. If a body stream follows, it is replaced below.
      ForwardedRequest seen{std::string(request.method_string()), std::string(request.target()), request.body(),
                            ctx.body_over_limit};
      // Captures the writer, so the reply can still be sent when the streamed body finishes later.
      auto record = [this, writer](ForwardedRequest seen) {
        {
          std::lock_guard lock(forwarded_mutex_);
          forwarded_.push_back(std::move(seen));
        }
        // Every request the fallback sees, collected or not, is answered 502.
        Response response{http::status::bad_gateway, 11};
        writer->send(std::move(response));
      };
      if (!ctx.body_stream) return record(std::move(seen));
      kelvo::testing::collect_body(ctx.body_stream,
                                   [seen = std::move(seen), record](std::optional<std::string> body) mutable {
                                     seen.body = body.value_or("");
                                     seen.body_over_limit = !body;
                                     record(std::move(seen));
                                   });
    };
  }

 private:
  std::pair<PlayerSender, PlayerReceiver> channel_;
  std::unique_ptr<AppState> state_;
  std::mutex forwarded_mutex_;
  std::vector<ForwardedRequest> forwarded_;
  net::io_context io_;
  // Declared after io_, so io_ exists when the constructor builds the guard from it.
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

struct Reply {
  unsigned status = 0;
  unsigned version = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) != 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Client {
 public:
  // Each client has its own io_context and only uses blocking calls on it; the connect throws if
  // nothing listens.
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
    // A server that never answers fails the test instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void send(const std::string& bytes) { net::write(socket_, net::buffer(bytes)); }

  // Reads one reply; for the reply to a HEAD request pass head = true (no body follows).
  Reply read(bool head = false) {
    http::response_parser<http::string_body> parser;
    // Lifts Beast's default body limit, so multi-megabyte streamed replies are read whole.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // A HEAD reply may carry Content-Length with no body after it; skip tells the parser not to
    // wait for one.
    parser.skip(head);
    boost::system::error_code ec;
    // buffer_ outlives the call, so bytes read past this reply stay there for the next read or for
    // closed_without_reply.
    http::read(socket_, buffer_, parser, ec);
    // A receive timeout from SO_RCVTIMEO also arrives as an error here and becomes an exception.
    if (ec) throw std::runtime_error("reading the reply: " + ec.message());
    Reply reply;
    const auto& message = parser.get();
    reply.status = message.result_int();
    reply.version = message.version();
    for (const auto& field : message) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A header name that repeats keeps only its last value.
      reply.headers[name] = std::string(field.value());
    }
    reply.body = message.body();
    return reply;
  }

  // True when the server closed the connection without sending another byte.
  bool closed_without_reply() {
    // Bytes already buffered count as a reply.
    if (buffer_.size()) return false;
    char c;
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(net::buffer(&c, 1), ec);
    // A timeout gives a different error, so a server that holds the connection open silently
    // counts as not closed.
    return n == 0 && (ec == net::error::eof || ec == net::error::connection_reset);
  }

  // Reads raw bytes until the server closes the connection.
  std::string read_to_close() {
    // Starts with any bytes buffered by an earlier read, then stops at the first error, end of
    // stream included.
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    char chunk[65536];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(net::buffer(chunk), ec);
      out.append(chunk, n);
      if (ec) break;
    }
    return out;
  }

  tcp::socket& socket() { return socket_; }

 private:
  net::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

inline std::string request_text(const std::string& method, const std::string& target, const std::string& body,
                                const std::string& extra_headers = "") {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers;
  // POST and PUT always carry a length, so an empty POST sends "Content-Length: 0".
  if (!body.empty() || method == "POST" || method == "PUT")
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

inline Reply exchange(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::string& body = "", const std::string& extra_headers = "") {
  // Every exchange uses a fresh connection, which is closed when the client goes out of scope on
  // return.
  Client client(port);
  client.send(request_text(method, target, body, extra_headers));
  return client.read(method == "HEAD");
}

}  // namespace kelvo::test
