// What the forwarding holds and for how long, against local TLS servers: request bodies that go
// out while they arrive (framing, limits, a retry, the memory they take over a real connection),
// and an upstream that takes a connection and stalls.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "server/body_stream.hpp"
#include "server/loopback.hpp"
#include "server/session.hpp"
#include "upstream/upstream_fixture.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator statistics (its header comes with clang only).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kelvo::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kPiece = 64 * 1024;

Reply text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Answers with the size of the body it read, and whether every byte was the pattern's.
TlsServer::Handler body_size(std::string name) {
  return [name](const Seen& s) {
    return text(200, name + " " + std::to_string(s.body.size()) + (matches_pattern(s.body, 0) ? " ok" : " bad"));
  };
}

std::string pattern(std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = pattern_byte(offset + i);
  return out;
}

// Stands in for the connection: puts `size` pattern bytes into the stream as the stream takes
// them, then ends it (or fails it after `fail_after` bytes). Returns the most the stream held.
std::future<std::size_t> feed(std::shared_ptr<BodyStream> stream, std::uint64_t size,
                              std::uint64_t fail_after = std::numeric_limits<std::uint64_t>::max()) {
  return std::async(std::launch::async, [stream, size, fail_after] {
    std::size_t most = 0;
    for (std::uint64_t sent = 0; sent < size;) {
      if (sent >= fail_after) {
        stream->fail(BodyStream::Failure::Broken);
        return most;
      }
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - sent));
      const bool room = stream->put(pattern(sent, n));
      sent += n;
      most = std::max(most, stream->held());
      if (stream->failure() != BodyStream::Failure::None) return most;
      if (!room) {
        std::promise<void> more;
        stream->on_room([&more] { more.set_value(); });
        more.get_future().wait();
      }
    }
    stream->end();
    return most;
  });
}

class StreamedBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = random_loopback();
    hub_ = with_free_port([&](std::uint16_t port) {
      return std::make_unique<TlsServer>(CertKind::Hub, std::vector<std::string>{local_}, port, body_size("hub"));
    });
    cloud_ = std::make_unique<TlsServer>(CertKind::Cloud, std::vector<std::string>{"127.0.0.1"}, 0, body_size("cloud"));
    road_ = std::make_unique<Road>(hub_->port(), cloud_->port(), local_, random_loopback());
    road_->select(0);
  }

  // The request goes to the forwarding with its body to come through `stream`.
  std::shared_ptr<TestWriter> forward_streamed(std::shared_ptr<BodyStream> stream, std::string target = "/upload") {
    auto writer = std::make_shared<TestWriter>();
    proxy_upstream(RequestContext{*road_->state, io_.get_executor(), false, false, 0, std::move(stream)},
                   make_request(http::verb::post, std::move(target)), writer);
    return writer;
  }

  boost::asio::io_context io_;
  std::string local_;
  std::unique_ptr<TlsServer> hub_;
  std::unique_ptr<TlsServer> cloud_;
  std::unique_ptr<Road> road_;
};

TEST_F(StreamedBodies, GoOutWholeInEveryFramingHoldingAtMostAWindow) {
  struct Case {
    const char* what;
    std::uint64_t size;
    bool declared;        // a content-length came with the request
    const char* sent_as;  // how the upstream got it: "length" or "chunked"
  };
  const std::vector<Case> cases = {
      {"declared, many windows", 5u << 20, true, "length"},
      {"chunked, many windows", 5u << 20, false, "chunked"},
      {"declared, inside the window", 10'000, true, "length"},
      {"chunked, inside the window (whole before it goes)", 10'000, false, "length"},
      {"chunked, empty", 0, false, "length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stream = std::make_shared<BodyStream>(kForwardBodyWindow, kForwardBodyLimit,
                                               c.declared ? std::optional<std::uint64_t>(c.size) : std::nullopt);
    auto writer = forward_streamed(stream);
    const std::size_t most = feed(stream, c.size).get();
    ASSERT_TRUE(writer->wait_done());
    EXPECT_EQ(writer->body(), "hub " + std::to_string(c.size) + " ok");
    EXPECT_LE(most, kForwardBodyWindow + kPiece);
    const Seen seen = hub_->seen().back();
    if (std::string(c.sent_as) == "length") {
      EXPECT_EQ(seen.header("content-length"), std::to_string(c.size));
    } else {
      EXPECT_EQ(seen.header("transfer-encoding"), "chunked");
    }
  }
  EXPECT_EQ(cloud_->count(), 0u);
}

TEST_F(StreamedBodies, OverTheLimitOrBrokenOffAre400AndTheHubIsKept) {
  {
    SCOPED_TRACE("over the limit on the way");
    auto stream = std::make_shared<BodyStream>(kForwardBodyWindow, 2u << 20, std::nullopt);
    auto writer = forward_streamed(stream);
    feed(stream, 3u << 20).get();
    ASSERT_TRUE(writer->wait_done());
    EXPECT_EQ(writer->outcome(), TestWriter::Outcome::Sent);
    EXPECT_EQ(writer->response().result_int(), 400);
  }
  for (const std::uint64_t broken_at : {std::uint64_t{10'000}, std::uint64_t{3u << 20}}) {
    SCOPED_TRACE("broken off after " + std::to_string(broken_at));
    auto stream = std::make_shared<BodyStream>(kForwardBodyWindow, kForwardBodyLimit, 5u << 20);
    auto writer = forward_streamed(stream);
    feed(stream, 5u << 20, broken_at).get();
    ASSERT_TRUE(writer->wait_done());
    EXPECT_EQ(writer->response().result_int(), 400);
  }
  EXPECT_EQ(road_->selected(), 0u) << "a client's fault says nothing about the hub";
  EXPECT_EQ(cloud_->count(), 0u);
}

TEST_F(StreamedBodies, TheHubFailingThePublicApiGetsTheBodyOnlyWhileItIsWhole) {
  hub_->set_handler([](const Seen&) {
    Reply r;
    r.drop = true;  // reads the body, then closes without a reply
    return r;
  });
  auto whole = std::make_shared<BodyStream>(kForwardBodyWindow, kForwardBodyLimit, 10'000);
  auto writer = forward_streamed(whole);
  feed(whole, 10'000).get();
  ASSERT_TRUE(writer->wait_done());
  EXPECT_EQ(writer->body(), "cloud 10000 ok");

  // Part of this one was let go already: it cannot be sent again, and no one gets half of it.
  road_->select(0);
  const std::size_t cloud_before = cloud_->count();
  auto big = std::make_shared<BodyStream>(kForwardBodyWindow, kForwardBodyLimit, 5u << 20);
  auto failed = forward_streamed(big);
  feed(big, 5u << 20).get();
  ASSERT_TRUE(failed->wait_done());
  EXPECT_EQ(failed->response().result_int(), 502);
  EXPECT_EQ(cloud_->count(), cloud_before);
}

// ---------------------------------------------------------------------------------------------
// Over a real connection of the control server.

// Heap bytes in use, where the build can tell (the sanitizer's allocator counts them exactly).
std::optional<std::size_t> heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return std::nullopt;
#endif
}

// The resident size in bytes.
std::size_t resident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// A client that posts `size` pattern bytes and reads the reply; `sent` counts what left it.
std::future<std::string> post_body(std::uint16_t port, std::uint64_t size, std::atomic<std::uint64_t>& sent) {
  return std::async(std::launch::async, [port, size, &sent]() -> std::string {
    const int fd = kelvo::testing::connect_loopback(port, 60);
    if (fd < 0) return "no connection";
    const std::string head =
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: audio/flac\r\nContent-Length: " +
        std::to_string(size) + "\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    for (std::uint64_t at = 0; at < size;) {
      const std::string piece = pattern(at, static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at)));
      const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::uint64_t>(n);
      sent += static_cast<std::uint64_t>(n);
    }
    // The reply: its head, then as many bytes as its content-length says.
    std::string reply;
    char chunk[4096];
    std::size_t body_at = std::string::npos, length = 0;
    while (body_at == std::string::npos || reply.size() < body_at + length) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      reply.append(chunk, static_cast<std::size_t>(n));
      if (body_at == std::string::npos && (body_at = reply.find("\r\n\r\n")) != std::string::npos) {
        body_at += 4;
        std::string head = reply.substr(0, body_at);
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const auto field = head.find("content-length: ");
        if (field != std::string::npos) length = std::stoul(head.substr(field + 16));
      }
    }
    ::close(fd);
    return body_at == std::string::npos ? reply : reply.substr(body_at);
  });
}

TEST(ForwardedBodies, ManyLargeBodiesCostAboutAWindowEachAndTheMemoryGoesBack) {
  constexpr int kBodies = 4;
  constexpr std::uint64_t kSize = 30u << 20;
  const std::string local = random_loopback();
  auto hub = with_free_port([&](std::uint16_t port) {
    return std::make_unique<TlsServer>(CertKind::Hub, std::vector<std::string>{local}, port, body_size("hub"));
  });
  Road road(hub->port(), free_port(), local, random_loopback());
  road.select(0);
  ControlServer server(*road.state);

  hub->keep_bodies(false);  // its own memory is not the server's
  hub->hold_bodies(true);   // the hub takes each request's head and then nothing
  const auto heap_before = heap_in_use();
  const std::size_t resident_before = resident();
  std::vector<std::atomic<std::uint64_t>> sent(kBodies);
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < kBodies; ++i) replies.push_back(post_body(server.port(), kSize, sent[i]));

  // Until the clients can send no more.
  std::uint64_t total = 0, last = 1;
  const auto deadline = Clock::now() + 30s;
  while (total != last && Clock::now() < deadline) {
    last = total;
    std::this_thread::sleep_for(1s);
    total = 0;
    for (auto& s : sent) total += s.load();
  }
  EXPECT_LT(total, kBodies * kSize) << "the clients sent every byte, and the hub took none";
  if (heap_before) {
    const auto held = *heap_in_use() - std::min(*heap_in_use(), *heap_before);
    EXPECT_LT(held, kBodies * (kForwardBodyWindow + (2u << 20))) << total << " bytes sent";
  } else {
    EXPECT_LT(resident() - std::min(resident(), resident_before), kBodies * (kForwardBodyWindow + (8u << 20)));
  }

  hub->hold_bodies(false);
  for (auto& reply : replies) EXPECT_EQ(reply.get(), "hub " + std::to_string(kSize) + " ok");
  if (heap_before) {
    const auto after = *heap_in_use() - std::min(*heap_in_use(), *heap_before);
    EXPECT_LT(after, 4u << 20) << "held after the bodies went";
  }
}

// ---------------------------------------------------------------------------------------------
// Upstreams that take the connection and then say nothing.

// Lets a stalled reply go on at the end of a test, however it ends.
struct Release {
  std::promise<void> promise;
  std::shared_future<void> future = promise.get_future().share();
  ~Release() { promise.set_value(); }
};

constexpr TransferLimits kShortLimits{std::chrono::milliseconds(1000), std::chrono::seconds(2),
                                      std::chrono::seconds(30)};

TEST(UpstreamLimits, AnUpstreamThatStallsEndsTheRequestInTimeAndIsCheckedAgain) {
  struct Case {
    const char* what;
    std::function<Reply(const Seen&, const std::shared_future<void>&)> hub;  // nothing: a listener that never accepts
    int status;                                                              // what the client sees
    TestWriter::Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"accepts into its backlog, no TLS handshake", nullptr, 502, TestWriter::Outcome::Sent},
      {"reads the request and never answers",
       [](const Seen&, const std::shared_future<void>& resume) {
         resume.wait();
         Reply r;
         r.drop = true;
         return r;
       },
       502, TestWriter::Outcome::Sent},
      {"sends a head and part of the body, then nothing",
       [](const Seen&, const std::shared_future<void>& resume) {
         Reply r;
         r.generated = 1u << 20;
         r.stall_after = 100'000;
         r.resume = resume;
         return r;
       },
       200, TestWriter::Outcome::Aborted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string local = random_loopback();
    std::atomic<int> checks{0};
    std::unique_ptr<TlsServer> hub;
    std::unique_ptr<StallListener> stall;
    Release release;  // before the hub goes, whose threads wait on it
    std::uint16_t port = 0;
    if (c.hub) {
      hub = with_free_port([&](std::uint16_t p) {
        return std::make_unique<TlsServer>(CertKind::Hub, std::vector<std::string>{local}, p,
                                           [&c, &checks, resume = release.future](const Seen& s) {
                                             if (s.target == "/health") {
                                               ++checks;
                                               return text(200, "");
                                             }
                                             return c.hub(s, resume);
                                           });
      });
      port = hub->port();
    } else {
      port = free_port();
      stall = std::make_unique<StallListener>(local, port);
    }
    // The re-check's timer needs a runtime that runs; it outlives the road, which waits for it.
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runtime([&io] { io.run(); });
    // The public API is not there: only the hub's limits decide.
    auto road = std::make_unique<Road>(port, free_port(), local, random_loopback(), kShortLimits);
    road->select(0);
    const auto start = Clock::now();
    auto writer = std::make_shared<TestWriter>();
    proxy_upstream(RequestContext{*road->state, io.get_executor()}, make_request(http::verb::get, "/stream/t1"),
                   writer);
    writer->wait_done();
    const auto took = Clock::now() - start;
    EXPECT_EQ(writer->outcome(), c.outcome);
    EXPECT_EQ(writer->response().result_int(), c.status);
    // Before the limits, each of these held the request for minutes.
    EXPECT_LT(took, kShortLimits.connect + kShortLimits.stall + 5s);
    if (hub) {
      // The failure asks for a health check of the hub soon.
      const auto deadline = Clock::now() + 20s;
      while (checks.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
      EXPECT_GE(checks.load(), 1) << "no health check after the stall";
    }
    road.reset();
    work.reset();
    runtime.join();
  }
}

TEST(UpstreamLimits, AReaderThatTakesItsTimeIsNoStall) {
  const std::string local = random_loopback();
  auto hub = with_free_port([&](std::uint16_t port) {
    return std::make_unique<TlsServer>(CertKind::Hub, std::vector<std::string>{local}, port, [](const Seen&) {
      Reply r;
      r.generated = 4u << 20;
      return r;
    });
  });
  Road road(hub->port(), free_port(), local, random_loopback(), kShortLimits);
  road.select(0);
  auto writer = std::make_shared<TestWriter>(256 * 1024, false);
  boost::asio::io_context io;
  proxy_upstream(RequestContext{*road.state, io.get_executor()}, make_request(http::verb::get, "/stream/t1"), writer);
  ASSERT_TRUE(writer->wait_head());
  // Nothing read for twice the stall limit: the transfer is paused, not stalled.
  std::this_thread::sleep_for(2 * kShortLimits.stall);
  while (writer->outcome() == TestWriter::Outcome::Pending) writer->read(64 * 1024, 100ms);
  EXPECT_EQ(writer->outcome(), TestWriter::Outcome::Finished);
  EXPECT_EQ(writer->bytes(), 4u << 20);
  EXPECT_TRUE(writer->pattern_ok());
}

}  // namespace
}  // namespace kelvo::test
