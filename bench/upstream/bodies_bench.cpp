// What forwarded request bodies cost the control server, and how long an upstream that stalls
// holds a request, with the build's own limits:
//
//   1. bodies: ROUNDS rounds of CONCURRENT clients that each POST a SIZE MiB body through a real
//      control server on a loopback port to a hub that reads and discards it (a TLS server in a
//      child process, so its memory is not counted). Prints this process's resident size before,
//      at its peak in each round, after each round, and WAIT seconds after the last;
//   2. stall: a GET forwarded to a hub that (a) takes the TCP connection into its backlog and
//      never does the TLS handshake, (b) reads the request and never answers, (c) sends the reply's
//      head and 1 MiB of its body at once, then nothing. Prints the time to the client's answer,
//      or to the cut reply (at most CAP seconds are waited).
//
// Usage: bodies_bench [ROUNDS (4)] [CONCURRENT (16)] [SIZE MiB (30)] [WAIT s (10)] [CAP s (150)]
//                     [only one section by name]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "server/loopback.hpp"
#include "upstream/upstream_fixture.hpp"

using namespace kelvo;
using namespace kelvo::test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

long rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

// ---- the discarding hub, in a child process ----

void serve_discarding(ssl::context& ctx, int fd) {
  boost::asio::io_context io;
  ssl::stream<tcp::socket> stream(io, ctx);
  boost::system::error_code ec;
  stream.next_layer().assign(tcp::v4(), fd, ec);
  stream.handshake(ssl::stream_base::server, ec);
  boost::beast::flat_buffer buffer;
  std::vector<char> sink(256 * 1024);
  while (!ec) {
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read_header(stream, buffer, parser, ec);
    if (ec) break;
    std::uint64_t got = 0;
    while (!parser.is_done()) {
      parser.get().body().data = sink.data();
      parser.get().body().size = sink.size();
      http::read(stream, buffer, parser, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) break;
      got += sink.size() - parser.get().body().size;
    }
    if (ec) break;
    const std::string body = "got " + std::to_string(got);
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    boost::asio::write(stream, boost::asio::buffer(reply), ec);
  }
  stream.next_layer().close(ec);
}

[[noreturn]] void run_discarding_hub(int listen_fd) {
  ssl::context ctx(ssl::context::tls_server);
  ctx.use_certificate_chain_file(pki().hub_cert.string());
  ctx.use_private_key_file(pki().hub_key.string(), ssl::context::pem);
  for (;;) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([&ctx, fd] { serve_discarding(ctx, fd); }).detach();
  }
}

int listen_on(const std::string& address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---- the clients ----

bool post_body(std::uint16_t port, std::uint64_t size, const std::string& block) {
  const int fd = kelvo::testing::connect_loopback(port, 120);
  if (fd < 0) return false;
  const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: audio/flac\r\nContent-Length: " +
                           std::to_string(size) + "\r\n\r\n";
  bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  for (std::uint64_t sent = 0; ok && sent < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - sent));
    const ssize_t w = ::send(fd, block.data(), n, MSG_NOSIGNAL);
    ok = w > 0;
    if (ok) sent += static_cast<std::uint64_t>(w);
  }
  std::string reply;
  char chunk[4096];
  while (ok && reply.find("got ") == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply.find("got " + std::to_string(size)) != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 4;
  const int concurrent = argc > 2 ? std::atoi(argv[2]) : 16;
  const std::uint64_t size = (argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 30) << 20;
  const int wait_s = argc > 4 ? std::atoi(argv[4]) : 10;
  const int cap_s = argc > 5 ? std::atoi(argv[5]) : 150;
  const std::string only = argc > 6 ? argv[6] : "";
  auto runs = [&](const char* name) { return only.empty() || only == name; };

  pki();  // before the child: it needs the files, made once
  const std::string local = random_loopback();
  int hub_fd = -1;
  std::uint16_t hub_port = 0;
  while (hub_fd < 0) hub_fd = listen_on(local, hub_port = free_port());
  const pid_t hub = fork();
  if (hub == 0) run_discarding_hub(hub_fd);
  ::close(hub_fd);

  if (runs("bodies")) {
    Road road(hub_port, free_port(), local, random_loopback());
    road.select(0);
    ControlServer server(*road.state, std::max(2u, std::thread::hardware_concurrency()));
    const std::string block(1 << 20, 'b');
    std::printf("bodies: %d rounds of %d concurrent POSTs of %llu MiB through the control server\n", rounds, concurrent,
                static_cast<unsigned long long>(size >> 20));
    std::printf("  resident before: %ld MiB\n", rss_mib());
    for (int round = 1; round <= rounds; ++round) {
      std::atomic<bool> done{false};
      std::atomic<long> peak{0};
      std::thread sampler([&] {
        while (!done) {
          peak = std::max(peak.load(), rss_mib());
          std::this_thread::sleep_for(10ms);
        }
      });
      const auto t0 = Clock::now();
      std::vector<std::future<bool>> clients;
      for (int i = 0; i < concurrent; ++i) {
        clients.push_back(std::async(std::launch::async, [&] { return post_body(server.port(), size, block); }));
      }
      int ok = 0;
      for (auto& c : clients) ok += c.get() ? 1 : 0;
      const double took = std::chrono::duration<double>(Clock::now() - t0).count();
      done = true;
      sampler.join();
      std::printf(
          "  round %d: %d/%d bodies arrived whole in %.2f s (%.0f MB/s); resident peak %ld MiB, after %ld MiB\n", round,
          ok, concurrent, took, concurrent * static_cast<double>(size) / 1e6 / took, peak.load(), rss_mib());
    }
    std::this_thread::sleep_for(std::chrono::seconds(wait_s));
    std::printf("  resident %d s after the last round: %ld MiB\n", wait_s, rss_mib());
  }

  if (runs("stall")) {
    std::printf("stall: time to the client's answer for a GET to a hub that stalls (at most %d s waited)\n", cap_s);
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runtime([&io] { io.run(); });
    runtime.detach();
    const auto measure = [&](const char* what, std::uint16_t port, const std::string& address) {
      Road* road = new Road(port, free_port(), address, random_loopback());  // left: a late check may use it
      road->select(0);
      auto writer = std::make_shared<TestWriter>();
      const auto t0 = Clock::now();
      proxy_upstream(RequestContext{*road->state, io.get_executor()}, make_request(http::verb::get, "/stream/t1"),
                     writer);
      const bool done = writer->wait_done(std::chrono::seconds(cap_s));
      const double took = std::chrono::duration<double>(Clock::now() - t0).count();
      if (done) {
        std::printf("  %-46s %6.1f s, status %d%s\n", what, took, writer->response().result_int(),
                    writer->outcome() == TestWriter::Outcome::Aborted ? ", the reply cut" : "");
      } else {
        std::printf("  %-46s > %d s, no answer yet\n", what, cap_s);
      }
    };
    {
      const std::string address = random_loopback();
      const std::uint16_t port = free_port();
      StallListener backlog(address, port);
      measure("takes the connection, no TLS handshake", port, address);
    }
    {
      const std::string address = random_loopback();
      std::promise<void> release;
      auto released = release.get_future().share();
      auto silent = with_free_port([&](std::uint16_t port) {
        return std::make_unique<TlsServer>(CertKind::Hub, std::vector<std::string>{address}, port,
                                           [released](const Seen& s) {
                                             if (s.target != "/health") released.wait();
                                             Reply r;
                                             r.drop = s.target != "/health";
                                             return r;
                                           });
      });
      measure("reads the request, never answers", silent->port(), address);
      silent->set_handler([released](const Seen& s) {
        Reply r;
        if (s.target == "/health") return r;
        r.generated = 64u << 20;
        r.stall_after = 1u << 20;
        r.resume = released;
        return r;
      });
      measure("sends a head and 1 MiB, then nothing", silent->port(), address);
      release.set_value();
      silent.release();  // its threads may still serve a late check; the process ends here anyway
    }
  }
  ::kill(hub, SIGKILL);
  ::waitpid(hub, nullptr, 0);
  std::fflush(stdout);
  std::_Exit(0);
}
