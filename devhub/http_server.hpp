// devhub's HTTP/1.1 listener: HTTPS for the hub road, plain HTTP for the browser road.
//
// One thread per connection with blocking reads and writes: devhub serves a handful of clients
// (the control server's forwarding, a test, a browser), and this keeps delays, stalls and cuts a
// matter of a sleep or a close. The handler builds a `Reply`; the server writes it, applying Range
// to file bodies, streaming server-sent events for event-stream replies, and the fault a test set
// for the path. Every thread is joined by `stop`.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "devhub/event_bus.hpp"

namespace kelvo::devhub {

using Json = nlohmann::json;

struct Call {
  std::string method;                        // as received, e.g. "GET"
  std::string target;                        // path and query as received
  std::string path;                          // without the query; the plain listener's "/api" prefix removed
  std::map<std::string, std::string> query;  // percent-decoded
  std::string authorization;
  std::string range;
  std::string body;
  bool secure = false;      // arrived on the HTTPS listener
  bool api_prefix = false;  // the plain listener's "/api" prefix was present
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::filesystem::path file;  // when set, the body is this file and Range applies
  bool event_stream = false;   // the body is the event stream (server-sent events)

  static Reply json(int status, const Json& value);
  static Reply empty(int status = 204);
  static Reply error(int status, std::string_view message);
};

// What a test asked to go wrong on a path.
struct Fault {
  int status = 0;              // reply this status instead (0: the real reply)
  int delay_ms = 0;            // wait before answering
  long long cut_after = -1;    // close the connection after this many body bytes
  long long stall_after = -1;  // stop sending after this many body bytes, keep the connection open
  int stall_ms = 60000;        // how long a stall holds the connection
};

struct ServerHooks {
  std::function<Reply(const Call&)> handle;
  std::function<std::optional<Fault>(const Call&)> fault;  // may be empty
  std::function<void(const Call&)> record;                 // may be empty
  EventBus* events = nullptr;
  std::chrono::milliseconds keep_alive{15000};  // comment lines on an idle event stream
  bool strip_api_prefix = false;
};

// Range header against a body of `total` bytes.
struct ByteRange {
  std::uint64_t first = 0, last = 0;  // inclusive
};
enum class RangeResult { full, partial, unsatisfiable };
RangeResult parse_range(std::string_view header, std::uint64_t total, ByteRange& range);

std::string percent_decode(std::string_view text);
std::map<std::string, std::string> parse_query(std::string_view query);

class HttpServer {
 public:
  // `tls` null: plain HTTP.
  HttpServer(ServerHooks hooks, std::shared_ptr<boost::asio::ssl::context> tls);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds; throws std::runtime_error when the address is not a loopback address or cannot be bound.
  void listen(const std::string& address, std::uint16_t port);
  std::uint16_t port() const { return port_; }
  void start();
  void stop();

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    bool done = false;  // guarded by connections_mutex_; the socket is closed once set
  };

  void accept_loop();
  template <class Stream>
  void serve(Stream& stream, Connection& connection);
  template <class Stream>
  bool answer(Stream& stream, Call& call, bool keep_alive);
  template <class Stream>
  bool stream_events(Stream& stream);
  void pause(std::chrono::milliseconds duration);  // returns early on stop

  ServerHooks hooks_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  std::mutex connections_mutex_;
  std::list<std::unique_ptr<Connection>> connections_;  // guarded by connections_mutex_
};

}  // namespace kelvo::devhub
