// The connection's ResponseWriter: answers given later from other threads, streamed bodies in
// each framing, the bounded write backlog, a client that goes away, and a handler that never
// answers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "server/control_server.hpp"
#include "server/session.hpp"
#include "test_server.hpp"

namespace kelvo::test {
namespace {

// A router whose only route runs `handler`.
std::shared_ptr<const Router> one_route(Handler handler) {
  std::vector<Route> routes{{"/t", RouteKind::AnyMethod, std::move(handler), 1024}};
  return std::make_shared<const Router>(
      std::move(routes),
      [](const RequestContext&, Request&&, ResponseWriterPtr w) {
        w->send(Response{http::status::bad_gateway, 11});
      },
      0);
}

// Threads started by `later` that have not yet let go of what they hold (a writer keeps its
// connection, and with it the server's executor, alive).
struct LaterThreads {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;  // guarded by mutex
};
LaterThreads& later_threads() {
  static LaterThreads threads;
  return threads;
}

// Runs `f` on a thread of its own, detached from the handler's strand. The job and all it holds
// are destroyed before the thread counts itself done.
template <typename F>
void later(F f) {
  auto& threads = later_threads();
  {
    std::lock_guard lock(threads.mutex);
    ++threads.running;
  }
  std::thread([job = std::move(f), &threads]() mutable {
    {
      auto run = std::move(job);
      run();
    }
    std::lock_guard lock(threads.mutex);
    if (--threads.running == 0) threads.idle.notify_all();
  }).detach();
}

// A test server that first waits for the `later` threads to let go of their writers: a
// connection must not outlive the executor it runs on. The wait is bounded against a job that
// never ends (a failed test's), which is then left to the process's end.
class Server : public TestServer {
 public:
  using TestServer::TestServer;
  ~Server() {
    auto& threads = later_threads();
    std::unique_lock lock(threads.mutex);
    threads.idle.wait_for(lock, std::chrono::seconds(60), [&] { return threads.running == 0; });
  }
};

Response plain(http::status status, std::string body) {
  Response r{status, 11};
  r.set(http::field::content_type, "text/plain");
  r.body() = std::move(body);
  return r;
}

TEST(Writer, AnswersLaterFromAnotherThread) {
  std::promise<void> go;
  auto released = go.get_future().share();
  Server server(one_route([released](const RequestContext&, Request&& request, ResponseWriterPtr writer) {
    later([released, writer, body = request.body()] {
      released.wait();
      writer->send(plain(http::status::ok, "late:" + body));
    });
  }));
  Client client(server.port());
  client.send(request_text("POST", "/t", "x"));
  go.set_value();
  const Reply reply = client.read();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "late:x");
  // The connection serves the next request after a late answer.
  client.send(request_text("POST", "/t", "y"));
  EXPECT_EQ(client.read().body, "late:y");
}

TEST(Writer, StreamsChunkedAndWithLength) {
  Server server(one_route([](const RequestContext&, Request&& request, ResponseWriterPtr writer) {
    const bool with_length = request.body() == "length";
    later([writer, with_length] {
      Response head{http::status::ok, 11};
      head.set(http::field::content_type, "audio/mpeg");
      if (with_length) head.content_length(9);
      writer->send_head(std::move(head));
      writer->write("abc");
      writer->write("");  // an empty chunk must not end a chunked body
      writer->write("def");
      writer->write("ghi");
      if (with_length) writer->write("overrun");  // past the declared length: dropped
      writer->finish();
    });
  }));
  Client client(server.port());
  client.send(request_text("POST", "/t", "chunked"));
  Reply reply = client.read();
  EXPECT_EQ(reply.header("transfer-encoding"), "chunked");
  EXPECT_EQ(reply.body, "abcdefghi");
  client.send(request_text("POST", "/t", "length"));
  reply = client.read();
  EXPECT_FALSE(reply.has("transfer-encoding"));
  EXPECT_EQ(reply.header("content-length"), "9");
  EXPECT_EQ(reply.body, "abcdefghi");
  // HEAD: the head only; the chunks are dropped and the connection stays usable.
  client.send(request_text("HEAD", "/t", ""));
  reply = client.read(true);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_FALSE(reply.has("transfer-encoding"));
  client.send(request_text("POST", "/t", "length"));
  EXPECT_EQ(client.read().body, "abcdefghi");
}

TEST(Writer, Http10StreamEndsWithTheConnection) {
  Server server(one_route([](const RequestContext&, Request&&, ResponseWriterPtr writer) {
    later([writer] {
      writer->send_head(Response{http::status::ok, 11});
      writer->write("one,");
      writer->write("two");
      writer->finish();
    });
  }));
  Client client(server.port());
  client.send("GET /t HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string raw = client.read_to_close();
  EXPECT_TRUE(raw.starts_with("HTTP/1.0 200 OK\r\n")) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\none,two")) << raw;
  EXPECT_EQ(raw.find("chunked"), std::string::npos);
}

// Writes `chunks` in order as a streaming handler must: after a write that reports the backlog
// full, nothing more until the drained callback has run. Calls `on_full` at the first such stop
// and returns how many stops there were.
int write_paced(ResponseWriter& writer, std::vector<std::string> chunks, std::function<void()> on_full = {}) {
  std::mutex m;
  std::condition_variable cv;
  bool resumed = false;
  int drains = 0;
  for (auto& chunk : chunks) {
    if (writer.write(std::move(chunk))) continue;
    if (drains == 0 && on_full) on_full();
    {
      std::lock_guard lock(m);
      resumed = false;
    }
    writer.on_drained([&] {
      std::lock_guard lock(m);
      resumed = true;
      cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return resumed; });
    ++drains;
  }
  return drains;
}

TEST(Writer, BacklogIsBoundedAndDrains) {
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::size_t kChunks = 160;  // 10 MiB, far more than the socket buffers hold
  std::promise<void> saw_full_promise;
  auto saw_full = saw_full_promise.get_future();
  std::atomic<int> drains{0};

  Server server(one_route([&](const RequestContext&, Request&&, ResponseWriterPtr writer) {
    later([&, writer] {
      Response head{http::status::ok, 11};
      head.content_length(kChunk * kChunks);
      writer->send_head(std::move(head));
      std::vector<std::string> chunks;
      for (std::size_t i = 0; i < kChunks; ++i) chunks.emplace_back(kChunk, static_cast<char>('a' + i % 26));
      drains = write_paced(*writer, std::move(chunks), [&] { saw_full_promise.set_value(); });
      writer->finish();
    });
  }));
  Client client(server.port());
  client.send(request_text("GET", "/t", ""));
  // The client reads nothing until the writer has been told to stop.
  ASSERT_EQ(saw_full.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const Reply reply = client.read();
  ASSERT_EQ(reply.body.size(), kChunk * kChunks);
  for (std::size_t i = 0; i < kChunks; ++i) ASSERT_EQ(reply.body[i * kChunk], static_cast<char>('a' + i % 26)) << i;
  EXPECT_GT(drains.load(), 0);
}

// A client that lets the socket fill up before it reads makes the connection send pieces that
// end inside a chunk (and, chunked, inside a size line's neighbour): every byte must still arrive
// once, in order, and the connection must serve the next request from a clean start.
TEST(Writer, StreamedBodyIsExactAcrossPartialSends) {
  // Byte i of the body: no period that a repeated or skipped piece could hide in.
  auto byte_at = [](std::size_t i) { return static_cast<char>((i * 131 + i / 4099) & 0xff); };
  // Odd sizes, so that sends end at arbitrary places; 12 MiB in all.
  std::vector<std::size_t> sizes;
  std::size_t total = 0;
  for (std::size_t i = 0; total < (12u << 20); ++i) {
    sizes.push_back(i % 5 == 0 ? 1 : 1 + (i * 40'009) % 300'007);
    total += sizes.back();
  }
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    std::promise<void> full_promise;
    auto full = full_promise.get_future();
    Server server(one_route([&](const RequestContext&, Request&& request, ResponseWriterPtr writer) {
      if (request.body() == "small") return writer->send(plain(http::status::ok, "next"));
      later([&, writer] {
        Response head{http::status::ok, 11};
        if (!chunked) head.content_length(total);
        writer->send_head(std::move(head));
        std::vector<std::string> chunks;
        std::size_t offset = 0;
        for (std::size_t size : sizes) {
          std::string chunk(size, '\0');
          for (std::size_t k = 0; k < size; ++k) chunk[k] = byte_at(offset + k);
          offset += size;
          chunks.push_back(std::move(chunk));
        }
        write_paced(*writer, std::move(chunks), [&] { full_promise.set_value(); });
        writer->finish();
      });
    }));
    Client client(server.port());
    client.send(request_text("POST", "/t", "big"));
    ASSERT_EQ(full.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the socket fills meanwhile
    const Reply reply = client.read();
    EXPECT_EQ(reply.header("transfer-encoding") == "chunked", chunked);
    ASSERT_EQ(reply.body.size(), total);
    for (std::size_t i = 0; i < total; ++i) ASSERT_EQ(reply.body[i], byte_at(i)) << "byte " << i;
    client.send(request_text("POST", "/t", "small"));
    EXPECT_EQ(client.read().body, "next");
  }
}

TEST(Writer, ClientThatGoesAwayIsNoticed) {
  std::promise<ResponseWriterPtr> gone_promise;
  auto gone = gone_promise.get_future();
  std::promise<void> registered_promise;
  auto registered = registered_promise.get_future();
  Server server(one_route([&](const RequestContext&, Request&&, ResponseWriterPtr writer) {
    // A long poll: keep the writer, answer nothing until the client leaves.
    writer->on_client_gone([&gone_promise, writer] { gone_promise.set_value(writer); });
    registered_promise.set_value();
  }));
  {
    Client client(server.port());
    client.send(request_text("GET", "/t", ""));
    registered.wait();
  }
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto writer = gone.get();
  EXPECT_TRUE(writer->client_gone());
  EXPECT_FALSE(writer->write("late"));
  writer->send(plain(http::status::ok, "nobody hears this"));  // harmless
}

TEST(Writer, HandlerThatNeverAnswersClosesTheConnection) {
  Server server(one_route([](const RequestContext&, Request&&, ResponseWriterPtr writer) {
    later([writer]() mutable { writer.reset(); });
  }));
  Client client(server.port());
  client.send(request_text("GET", "/t", ""));
  EXPECT_TRUE(client.closed_without_reply());
}

TEST(Writer, AbortLeavesTheBodyUnended) {
  Server server(one_route([](const RequestContext&, Request&&, ResponseWriterPtr writer) {
    later([writer] {
      writer->send_head(Response{http::status::ok, 11});
      writer->write("partial");
      writer->abort();
    });
  }));
  Client client(server.port());
  client.send(request_text("GET", "/t", ""));
  const std::string raw = client.read_to_close();
  EXPECT_NE(raw.find("\r\n\r\n7\r\npartial\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("0\r\n\r\n"), std::string::npos) << raw;
}

TEST(StartControlServer, ListensAfterTheHealthCheckAndServesEveryRoute) {
  auto channel = make_channel<PlayerCommand>();
  auto state =
      std::make_unique<AppState>(std::array<HttpClient, 3>{}, HttpClient{}, make_player_status(), channel.first);
  {
    std::unique_lock lock(state->selected_upstream.mutex);
    state->selected_upstream.index = 2;  // the check's result replaces whatever was there
  }
  net::io_context io;
  std::promise<std::uint16_t> bound;
  EXPECT_EQ(start_control_server(*state, io, 0, [&](std::uint16_t port, const std::string&) { bound.set_value(port); }),
            "");
  std::thread runner([&] { io.run(); });
  auto future = bound.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const std::uint16_t port = future.get();
  ASSERT_NE(port, 0);
  {
    std::shared_lock lock(state->selected_upstream.mutex);
    EXPECT_EQ(state->selected_upstream.index, std::nullopt);  // no hub answers in this test
  }
  EXPECT_EQ(exchange(port, "GET", "/player/status").status, 200u);
  EXPECT_EQ(exchange(port, "POST", "/mini").status, 405u);
  io.stop();
  runner.join();
}

TEST(StartControlServer, NamesTheTakenAddressAndStartsNothing) {
  net::io_context other;
  tcp::acceptor holder(other, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  const std::uint16_t taken = holder.local_endpoint().port();

  auto channel = make_channel<PlayerCommand>();
  auto state =
      std::make_unique<AppState>(std::array<HttpClient, 3>{}, HttpClient{}, make_player_status(), channel.first);
  net::io_context io;
  bool called = false;
  const std::string failure =
      start_control_server(*state, io, taken, [&](std::uint16_t, const std::string&) { called = true; });
  EXPECT_EQ(failure, "127.0.0.1:" + std::to_string(taken) + " is in use by another program");
  // Nothing was posted: no health check, no watch loop, no listening.
  EXPECT_EQ(io.poll(), 0u);
  EXPECT_FALSE(called);
  // The other socket still accepts.
  Client client(taken);
}

TEST(StartControlServer, RefusesConnectionsUntilItListensAndHoldsTheAddressMeanwhile) {
  net::io_context io;
  ControlSocket socket = bind_control(io, 0);
  ASSERT_TRUE(socket.acceptor) << socket.failure();
  const std::uint16_t port = socket.acceptor->local_endpoint().port();
  // Bound, not listening: a client is refused at once rather than left waiting.
  tcp::socket early(io);
  boost::system::error_code ec;
  early.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), ec);
  EXPECT_EQ(ec, net::error::connection_refused);
  // A listener of another program cannot take the address while it is held.
  tcp::acceptor other(io);
  other.open(tcp::v4());
  other.set_option(net::socket_base::reuse_address(false));
  other.bind(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), ec);
  EXPECT_EQ(ec, net::error::address_in_use);
}

}  // namespace
}  // namespace kelvo::test
