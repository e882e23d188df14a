// What a connection may hold of the control server: the connection cap and who goes when it is
// reached, the idle and head time limits, a request whose client has gone, and a forwarded body's
// window. Over real loopback connections where the behaviour is the connection's.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "server/body_stream.hpp"
#include "server/connection_table.hpp"
#include "server/loopback.hpp"
#include "server/session.hpp"
#include "server/test_server.hpp"

namespace kelvo::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A bare loopback connection, for holding many at once.
class Raw {
 public:
  explicit Raw(std::uint16_t port) : fd_(kelvo::testing::connect_loopback(port)) {
    if (fd_ < 0) throw std::runtime_error("connect");
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  ~Raw() { ::close(fd_); }

  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // True once the server has closed the connection, waiting up to `limit` for it.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count()))) <= 0) return false;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return true;  // EOF or reset
      // Bytes of a reply: read on.
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string status_request() {
  return request_text("GET", "/player/status", "");
}

// ---------------------------------------------------------------------------------------------
// The table on its own.

TEST(ConnectionTable, PastTheLimitAnUnusedThenTheLongestWaitingGoesAndBusyOnesStay) {
  ConnectionTable table(3);
  std::vector<std::string> evicted;
  auto slot = [&](std::string name) {
    return std::make_shared<ConnectionSlot>([&evicted, name] { evicted.push_back(name); });
  };
  const auto t0 = Clock::now();
  auto a = slot("a"), b = slot("b"), c = slot("c");
  a->used();
  a->waiting_on_client(t0);
  b->used();
  b->busy();
  c->waiting_on_client(t0 + 1s);
  ASSERT_TRUE(table.admit(a));
  ASSERT_TRUE(table.admit(b));
  ASSERT_TRUE(table.admit(c));

  // c never sent a request: it goes before a, which has waited longer; one being evicted is not
  // picked again before it is gone.
  auto d = slot("d");
  d->busy();
  EXPECT_TRUE(table.admit(d));
  EXPECT_EQ(evicted, (std::vector<std::string>{"c"}));
  EXPECT_EQ(table.open(), 3u);
  auto e = slot("e");
  e->busy();
  EXPECT_TRUE(table.admit(e));
  EXPECT_EQ(evicted, (std::vector<std::string>{"c", "a"}));
  table.release(c.get());
  table.release(a.get());
  table.release(a.get());  // twice is harmless
  EXPECT_EQ(table.open(), 3u);

  // Everyone busy: the newcomer is refused and nobody is cut.
  EXPECT_FALSE(table.admit(slot("f")));
  EXPECT_EQ(evicted.size(), 2u);
  // One of them goes back to waiting: it makes room.
  b->waiting_on_client(t0 + 5s);
  EXPECT_TRUE(table.admit(slot("g")));
  EXPECT_EQ(evicted.back(), "b");
}

// ---------------------------------------------------------------------------------------------
// A forwarded body's stream.

std::string take_all(BodyStream& stream) {
  std::string out;
  char chunk[1000];
  while (const std::size_t n = stream.take(chunk, sizeof chunk)) out.append(chunk, n);
  return out;
}

TEST(BodyStream, ABodyInsideTheWindowIsKeptWholeAndCanBeSentAgain) {
  BodyStream stream(1024, 4096, 10);
  bool ready = false, data = false;
  stream.on_ready([&] { ready = true; });
  stream.on_data([&] { data = true; });
  EXPECT_TRUE(stream.put("hello"));
  EXPECT_TRUE(data);
  EXPECT_FALSE(ready) << "ready before the body is whole or the window is full";
  EXPECT_TRUE(stream.put("world"));
  stream.end();
  EXPECT_TRUE(ready);
  EXPECT_EQ(take_all(stream), "helloworld");
  EXPECT_TRUE(stream.drained());
  ASSERT_TRUE(stream.rewind());
  EXPECT_FALSE(stream.drained());
  EXPECT_EQ(take_all(stream), "helloworld");
  EXPECT_EQ(stream.length(), 10u);
}

TEST(BodyStream, ALongBodyHoldsAboutAWindowAndTheConnectionWaitsForRoom) {
  constexpr std::size_t kWindow = 256 * 1024;
  BodyStream stream(kWindow, 64 * 1024 * 1024, std::nullopt);
  const std::string piece(16 * 1024, 'x');
  std::size_t put = 0;
  while (stream.put(piece)) put += piece.size();
  put += piece.size();
  EXPECT_GE(put, kWindow);
  EXPECT_TRUE(stream.ready());
  bool room = false;
  stream.on_room([&] { room = true; });
  EXPECT_FALSE(room);

  std::vector<char> out(kWindow / 2);
  EXPECT_EQ(stream.take(out.data(), out.size()), out.size());
  EXPECT_TRUE(room) << "taking half the window lets the connection read on";
  EXPECT_LE(stream.held(), kWindow);
  EXPECT_FALSE(stream.rewind()) << "bytes were let go";

  // Going on to 32 windows' worth, the stream never holds more than a window and a piece.
  std::size_t peak = 0, taken = out.size();
  for (int i = 0; i < 32 * 16; ++i) {
    if (!stream.put(piece)) taken += take_all(stream).size();
    put += piece.size();
    peak = std::max(peak, stream.held());
  }
  stream.end();
  taken += take_all(stream).size();
  EXPECT_EQ(taken, put);
  EXPECT_LE(peak, kWindow + piece.size());
  EXPECT_EQ(stream.length(), put);
}

TEST(BodyStream, OverTheLimitBrokenOrAbandonedEveryoneWaitingIsLetGo) {
  {
    BodyStream stream(1024, 8, std::nullopt);
    EXPECT_TRUE(stream.put("12345678"));
    take_all(stream);
    bool data = false;
    stream.on_data([&] { data = true; });
    EXPECT_FALSE(data);
    EXPECT_FALSE(stream.put("9"));
    EXPECT_TRUE(data);
    EXPECT_EQ(stream.failure(), BodyStream::Failure::OverLimit);
    EXPECT_FALSE(stream.rewind());
    EXPECT_EQ(stream.held(), 0u);
  }
  {
    BodyStream stream(1024, 4096, 100);
    bool data = false, ready = false;
    stream.on_data([&] { data = true; });
    stream.on_ready([&] { ready = true; });
    stream.fail(BodyStream::Failure::Broken);
    EXPECT_TRUE(data && ready);
    EXPECT_FALSE(stream.drained());
  }
  {
    BodyStream stream(4, 4096, std::nullopt);
    EXPECT_FALSE(stream.put("full"));
    bool room = false;
    stream.on_room([&] { room = true; });
    stream.abandon();
    EXPECT_TRUE(room);
    EXPECT_TRUE(stream.put("more")) << "after the reader has gone the rest is read and forgotten";
    EXPECT_EQ(stream.held(), 0u);
  }
}

// ---------------------------------------------------------------------------------------------
// Over real connections.

TEST(ConnectionLimits, IdleConnectionsAndSlowHeadsAreCutInSeconds) {
  TestServer server;
  Raw silent(server.port());
  Raw kept(server.port());
  ASSERT_TRUE(kept.send(status_request()));
  Raw slow(server.port());
  ASSERT_TRUE(slow.send("GET /player/status HTTP/1.1\r\n"));
  // The slow head goes on a byte a second, never finishing.
  std::atomic<bool> stop{false};
  std::thread dripping([&] {
    while (!stop && slow.send("X")) std::this_thread::sleep_for(1s);
  });

  // A kept-alive connection that is used again inside the limit is served.
  Client again(server.port());
  again.send(status_request());
  EXPECT_EQ(again.read().status, 200u);
  std::this_thread::sleep_for(2s);
  again.send(status_request());
  EXPECT_EQ(again.read().status, 200u);

  const auto start = Clock::now();
  EXPECT_TRUE(silent.closed_within(8s)) << "a connection that never sends";
  EXPECT_TRUE(kept.closed_within(8s)) << "a kept-alive connection with nothing after its reply";
  EXPECT_TRUE(slow.closed_within(12s)) << "a head that never ends";
  EXPECT_LT(Clock::now() - start, kIdleTimeLimit + kHeadTimeLimit + 3s);
  stop = true;
  dripping.join();
}

TEST(ConnectionLimits, PastTheCapAnIdleConnectionMakesRoom) {
  TestServer server;
  // A page's connection: used, and kept alive.
  Client page(server.port());
  page.send(status_request());
  EXPECT_EQ(page.read().status, 200u);
  // Connections that never send a request take every other place, and as many again come.
  std::vector<std::unique_ptr<Raw>> held;
  for (std::size_t i = 0; i < 2 * kConnectionLimit; ++i) held.push_back(std::make_unique<Raw>(server.port()));

  // A newcomer is served at once, and the page's connection, idle longer than any, is kept.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(exchange(server.port(), "GET", "/player/status").status, 200u);
  page.send(status_request());
  EXPECT_EQ(page.read().status, 200u);
  // The oldest went, the newest stayed.
  EXPECT_TRUE(held.front()->closed_within(5s));
  EXPECT_FALSE(held.back()->closed_within(100ms));
}

TEST(ConnectionLimits, LongPollsWaitOnNothingOfTheirsAndMakeRoomToo) {
  TestServer server;
  std::vector<std::unique_ptr<Raw>> polls;
  for (std::size_t i = 0; i < kConnectionLimit; ++i) {
    polls.push_back(std::make_unique<Raw>(server.port()));
    polls.back()->send(request_text("GET", "/control/commands", ""));
  }
  const auto deadline = Clock::now() + 20s;
  while (server.state().commands.notify.waiting() < kConnectionLimit && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.state().commands.notify.waiting(), kConnectionLimit);

  EXPECT_EQ(exchange(server.port(), "GET", "/player/status").status, 200u);
  // One of them is gone (the workers take the polls in about the order they came, not exactly).
  const auto cut = Clock::now() + 5s;
  std::size_t closed = 0;
  while (closed == 0 && Clock::now() < cut) {
    for (const auto& poll : polls) closed += poll->closed_within(0ms) ? 1 : 0;
  }
  EXPECT_EQ(closed, 1u);

  // The polls end with their connections (none is left waiting when the server goes).
  polls.clear();
  while (server.state().commands.notify.waiting() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.state().commands.notify.waiting(), 0u);
}

TEST(ConnectionLimits, ACommandWhoseClientHasGoneIsNotRun) {
  TestServer server(nullptr, 1);
  // Holds the server's only thread while the client sends its command and goes.
  std::promise<void> release;
  std::promise<void> held;
  net::post(server.io(), [&] {
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  {
    Raw gone(server.port());
    ASSERT_TRUE(gone.send(request_text("POST", "/player/cmd", R"({"action":"play"})")));
  }
  release.set_value();
  EXPECT_EQ(exchange(server.port(), "POST", "/player/cmd", R"({"action":"pause"})").status, 204u);
  EXPECT_EQ(server.commands(), (std::vector<std::string>{"Pause"}));
}

}  // namespace
}  // namespace kelvo::test
