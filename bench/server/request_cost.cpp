// CPU the control server spends per request, on the program's own runtime (one worker per core),
// counted on the runtime's threads alone from /proc/self/task/*/schedstat while a client thread
// of this process sends the web application's requests one after the other:
//
//   keep-alive GET /player/status   (the 300 ms status poll)
//   GET /player/status on a new connection each time
//   keep-alive POST /control/state  (the 1 s state push, a playing state with a full queue)
//
//   request_cost [ROUNDS]   (default 3; each round times every case once)
//
// Prints, per case, the server's CPU per request in microseconds and the runtime threads' times
// scheduled in per request (their wake-ups), as min / median / max over the rounds. Each reply is
// checked against the first one of its case, byte for byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "server/app_state.hpp"
#include "server/listener.hpp"
#include "server/runtime.hpp"
#include "server/upstream/upstream.hpp"

namespace {

using namespace kelvo;

struct ThreadTimes {
  std::uint64_t run_ns = 0;
  std::uint64_t slices = 0;
};

ThreadTimes times_of(const std::vector<pid_t>& tids) {
  ThreadTimes total;
  for (const pid_t tid : tids) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    std::uint64_t run = 0, wait = 0, slices = 0;
    in >> run >> wait >> slices;
    total.run_ns += run;
    total.slices += slices;
  }
  return total;
}

// A blocking HTTP/1.1 client that reads one reply at a time (content-length framing only, which
// is all these routes send).
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port) {}
  ~Client() { disconnect(); }

  void connect() {
    disconnect();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pending_.clear();
  }
  void disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string exchange(const std::string& request) {
    for (std::size_t sent = 0; sent < request.size();) {
      const auto n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) fail("send");
      sent += static_cast<std::size_t>(n);
    }
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) more();
    head_end += 4;
    std::size_t length = 0;
    const auto field = pending_.find("\r\nContent-Length: ");
    if (field != std::string::npos && field < head_end)
      length = std::strtoul(pending_.c_str() + field + 18, nullptr, 10);
    while (pending_.size() < head_end + length) more();
    std::string reply = pending_.substr(0, head_end + length);
    pending_.erase(0, head_end + length);
    return reply;
  }

 private:
  void more() {
    char buffer[16384];
    const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) fail("recv");
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  [[noreturn]] static void fail(const char* what) {
    std::perror(what);
    std::exit(1);
  }

  std::uint16_t port_;
  int fd_ = -1;
  std::string pending_;
};

// What the web application posts every second while a track plays: the track, its artwork, the
// settings it reports and the next 30 queue entries.
std::string playing_state_body() {
  const std::string art =
      "http://127.0.0.1:17600/api/art/4821?size=300&exp=1767225600&sig=9f2c1d0e8b7a6f5e4d3c2b1a0f9e8d7c";
  std::string body = R"({"track":{"id":4821,"title":"Lanterns Over the Harbour","artist":"The Quiet Tides",)"
                     R"("album":"Salt and Signal","state":"favorited"},"artUrl":")" +
                     art +
                     R"(","playing":true,"position":83.52,"duration":215.04,"shuffle":false,)"
                     R"("repeatOne":false,"volume":0.8,"accent":"#ffb1cf",)"
                     R"("libraryVersion":"2000|1:40,2:12,3:7|4821.4820.4777.4102.3990","queue":[)";
  for (int i = 0; i < 30; ++i) {
    if (i) body += ',';
    const std::string id = std::to_string(4822 + i);
    body += R"({"id":)" + id + R"(,"title":"Track number )" + id + R"( of the album","artist":"The Quiet Tides",)" +
            R"("artUrl":"http://127.0.0.1:17600/api/art/)" + id +
            R"(?size=300&exp=1767225600&sig=0123456789abcdef0123456789abcdef"})";
  }
  body += R"(],"notifyPopups":true,"notifyClickable":true})";
  return body;
}

// Headers as the engine sends them from the main window's page.
std::string request_of(std::uint16_t port, const char* method, const char* path, const std::string& body) {
  std::string request = std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nOrigin: kelvo://localhost\r\nAccept: */*\r\nAccept-Encoding: gzip, deflate\r\n"
                        "Accept-Language: en-US\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 "
                        "(KHTML, like Gecko) Version/18.0 Safari/605.1.15\r\nConnection: keep-alive\r\n";
  if (!body.empty())
    request += "Content-Type: text/plain;charset=UTF-8\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  return request;
}

struct Figures {
  double cpu_us;
  double wakes;
};

template <typename F>
Figures timed(const std::vector<pid_t>& tids, int count, F&& one) {
  const auto before = times_of(tids);
  for (int i = 0; i < count; ++i) one();
  // Let the workers finish what follows the last reply (the read of the next request) before counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto after = times_of(tids);
  return {static_cast<double>(after.run_ns - before.run_ns) / 1e3 / count,
          static_cast<double>(after.slices - before.slices) / count};
}

void check_same(const std::string& reply, std::string& first, const char* what) {
  if (first.empty()) first = reply;
  if (reply != first) {
    std::cerr << what << ": the reply changed:\n" << first << "\n---\n" << reply << std::endl;
    std::exit(1);
  }
}

void print(const char* label, std::vector<Figures> rounds) {
  auto row = [&](auto field, const char* unit) {
    std::vector<double> values;
    for (const auto& r : rounds) values.push_back(r.*field);
    std::sort(values.begin(), values.end());
    std::printf("%-44s %8.1f %8.1f %8.1f  %s\n", label, values.front(), values[values.size() / 2], values.back(), unit);
  };
  row(&Figures::cpu_us, "us CPU / request");
  row(&Figures::wakes, "wake-ups / request");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  auto channel = make_channel<PlayerCommand>();
  auto* state = new AppState(std::array<HttpClient, 3>{}, HttpClient{}, make_player_status(), channel.first);
  state->player_status->update([](PlayerStatus& s) {
    s.position = 83.52099773242631;
    s.duration = 215.04;
    s.playing = true;
    s.track_gen = 3;
  });
  Runtime& runtime = build_runtime();
  const auto port = listen_control(*state, runtime.contexts(),
                                   std::make_shared<const Router>(make_control_router(proxy_upstream)), 0);
  if (!port) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::vector<pid_t> tids = runtime.thread_ids();

  const std::string status = request_of(port, "GET", "/player/status", "");
  const std::string post = request_of(port, "POST", "/control/state", playing_state_body());
  std::string first_status, first_post;
  std::vector<Figures> keep_alive, fresh, posts;
  Client client(port);
  for (int round = 0; round < rounds; ++round) {
    client.connect();
    for (int i = 0; i < 50; ++i) client.exchange(status);  // warm up
    keep_alive.push_back(timed(tids, 2000, [&] { check_same(client.exchange(status), first_status, "status"); }));
    posts.push_back(timed(tids, 500, [&] { check_same(client.exchange(post), first_post, "state post"); }));
    fresh.push_back(timed(tids, 500, [&] {
      client.connect();
      check_same(client.exchange(status), first_status, "status");
    }));
  }
  std::printf("control server, %zu runtime threads, %d rounds%*s %8s %8s %8s\n", tids.size(), rounds, 8, "", "min",
              "median", "max");
  print("keep-alive GET /player/status", keep_alive);
  print("keep-alive POST /control/state", posts);
  print("GET /player/status, new connection", fresh);
  return 0;
}
