// Test pieces for the upstream road: a private PKI made with OpenSSL, small TLS
// servers on loopback addresses that stand in for the hub and the public API, a recording response
// writer with a bounded backlog, and the road (clients + AppState) built from test settings.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/app_state.hpp"
#include "server/http.hpp"
#include "server/upstream/reply_head.hpp"
#include "server/upstream/upstream.hpp"

namespace kelvo::test {

// Roots and leaf certificates for "localhost" (and 127.0.0.1), made with OpenSSL once per process
// in a private temporary directory that is removed at exit.
struct Pki {
  std::filesystem::path dir;
  std::string hub_root_pem;  // signs hub.pem
  std::filesystem::path hub_cert, hub_key;
  std::filesystem::path cloud_root;  // signs cloud.pem; the public API's "system roots" in tests
  std::filesystem::path cloud_cert, cloud_key;
  std::filesystem::path rogue_cert, rogue_key;  // signed by a root nobody trusts
};
const Pki& pki();

// A random 127.x.y.z address (not 127.0.0.1), so tests running in parallel never share one.
std::string random_loopback();

// Byte i of every generated body.
inline char pattern_byte(std::uint64_t i) {
  return static_cast<char>('a' + i % 23);
}
bool matches_pattern(std::string_view data, std::uint64_t offset);

struct Seen {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_names() const;
};

struct Reply {
  int status = 200;
  HeaderList headers;  // sent as given; content-length is added unless `chunked`
  std::string body;
  std::uint64_t generated = 0;  // when set: this many pattern bytes instead of `body`
  std::uint64_t generated_offset = 0;
  std::uint64_t cut_after = std::numeric_limits<std::uint64_t>::max();  // close after this many body bytes
  bool chunked = false;
  bool drop = false;  // close the connection without a reply
  // After this many body bytes the reply stops until `resume` is ready, then the connection closes.
  std::uint64_t stall_after = std::numeric_limits<std::uint64_t>::max();
  std::shared_future<void> resume;
};

enum class CertKind { Hub, Cloud, Rogue };

// A TLS HTTP/1.1 server on one port of several loopback addresses. One thread per connection
// (blocking I/O), keep-alive. Records every request it reads.
class TlsServer {
 public:
  using Handler = std::function<Reply(const Seen&)>;
  TlsServer(CertKind cert, const std::vector<std::string>& addresses, std::uint16_t port, Handler handler);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<Seen> seen() const;
  std::size_t count() const;
  // Body writes that failed because the client went away.
  int broken_writes() const { return broken_writes_.load(); }
  void set_handler(Handler handler);
  // While held, a request's head is read and its body left unread (a hub slow to take bodies).
  void hold_bodies(bool held);
  // Without, what `seen` records of a request has its body emptied once the handler has seen it.
  void keep_bodies(bool keep);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<int> broken_writes_{0};
};

// Accepts TCP connections into its backlog and never answers: a TLS handshake against it hangs.
class StallListener {
 public:
  StallListener(const std::string& address, std::uint16_t port);
  ~StallListener();
  StallListener(const StallListener&) = delete;
  StallListener& operator=(const StallListener&) = delete;

 private:
  int fd_ = -1;
};

// Binds a free port on 127.0.0.1 (throws when `address` is given and that port is taken there).
std::uint16_t free_port();

// Runs `make(port)` with fresh ports until it does not throw (a port taken on one of several
// addresses by another test).
template <typename F>
auto with_free_port(F make) {
  for (int attempt = 0;; ++attempt) {
    try {
      return make(free_port());
    } catch (const std::system_error&) {
      if (attempt == 20) throw;
    }
  }
}

// The response writer of a connection whose client reads at the test's pace. `write` returns false
// once the backlog reaches `bound`; the drained callback runs when the reader brings it below.
class TestWriter : public ResponseWriter {
 public:
  enum class Outcome { Pending, Sent, Finished, Aborted };

  explicit TestWriter(std::size_t bound = std::numeric_limits<std::size_t>::max(), bool keep_body = true);

  void send(Response response) override;
  void send_head(Response head) override;
  bool write(std::string chunk) override;
  void on_drained(std::function<void()> resume) override;
  void finish() override;
  void abort() override;
  bool client_gone() const override;
  void on_client_gone(std::function<void()> callback) override;

  // Test side.
  bool wait_done(std::chrono::milliseconds timeout = std::chrono::seconds(90));
  bool wait_head(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Takes up to `max` bytes off the backlog; waits up to `timeout` for some to arrive. Returns
  // the count taken.
  std::size_t read(std::size_t max, std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  void disconnect();

  Outcome outcome() const;
  Response response() const;  // the complete reply, or the head of a streamed one
  std::string body() const;
  std::uint64_t bytes() const;
  std::size_t max_backlog() const;
  std::size_t backlog() const;
  bool pattern_ok() const;  // every byte so far matched the generated pattern from offset 0

 private:
  const std::size_t bound_;
  const bool keep_body_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Outcome outcome_ = Outcome::Pending;  // guarded by mutex_
  bool head_ = false;
  Response response_;
  std::string body_;
  std::uint64_t bytes_ = 0;
  std::size_t backlog_ = 0;
  std::size_t max_backlog_ = 0;
  bool pattern_ok_ = true;
  bool gone_ = false;
  std::function<void()> drained_;
  std::function<void()> gone_callback_;
};

// Clients and AppState from test settings: the hub named "localhost" at `hub_port`, client 0
// pinned to `local_address`, client 1 to `lan_address`, client 2 through the resolver (127.0.0.1);
// the public API at https://localhost:`cloud_port`/api trusting only the cloud root.
struct Road {
  Road(std::uint16_t hub_port, std::uint16_t cloud_port, std::string local_address, std::string lan_address,
       TransferLimits limits = {});
  // Waits for a health check that a failed request started: it writes into `state`.
  ~Road();
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;
  std::unique_ptr<AppState> state;
  std::string local_address, lan_address;

  void select(std::optional<std::size_t> index);
  std::optional<std::size_t> selected() const;
};

Request make_request(http::verb method, std::string target, HeaderList headers = {}, std::string body = {});

// The control server's router and sessions on a free loopback port, with the forwarding as its
// fallback, on `threads` threads of its own.
class ControlServer {
 public:
  explicit ControlServer(AppState& state, unsigned threads = 2);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// Runs proxy_upstream with a fresh writer and waits for the outcome.
std::shared_ptr<TestWriter> forward(AppState& state, Request request,
                                    std::size_t bound = std::numeric_limits<std::size_t>::max());

}  // namespace kelvo::test
