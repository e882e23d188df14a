// The control server next to a local program that holds many idle connections, reopening each
// one the server closes: how the pages' requests fare meanwhile. Run it with the descriptor limit
// of a desktop session, e.g.
//
//   prlimit --nofile=1024:4096 neighbours_bench [HELD (1000)] [SECONDS (30)] [once]
//
// The server runs as in the program: the program's start raises the soft limit first, then the control server on one
// worker per core with the program's routes. The tests' hold_connections holds HELD connections to it for SECONDS,
// opening a new one for each the server closes (with "once", only the first HELD). Meanwhile the "page", a child
// process of this binary, sends every 50 ms GET /control/state on its kept-alive connection, and every 250 ms GET
// /player/status and POST /player/cmd, each on a new connection. A request without an answer within 5 s counts as
// failed. Prints the latency percentiles of each, the failures, and the server's open descriptors at most.
//
//   neighbours_bench page PORT SECONDS           (the page; started by the bench itself)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "server/app_state.hpp"
#include "server/descriptors.hpp"
#include "server/listener.hpp"
#include "server/runtime.hpp"
#include "server/upstream/upstream.hpp"
#include "tests/server/loopback.hpp"

extern char** environ;

namespace {

using namespace kelvo;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int connect_to(std::uint16_t port, int timeout_s) {
  const int fd = kelvo::testing::connect_loopback(port, timeout_s);
  const int one = 1;
  if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// ---- the page ----

// One request on `fd`; the reply read to its content-length. False on no answer within the
// socket's time-out.
bool exchange(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  std::string reply;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    reply.append(chunk, static_cast<std::size_t>(n));
    const auto head_end = reply.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    std::size_t length = 0;
    std::string head = reply.substr(0, head_end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const auto at = head.find("content-length: "); at != std::string::npos)
      length = std::stoul(head.substr(at + 16));
    if (reply.size() >= head_end + 4 + length) return true;
  }
}

struct Series {
  explicit Series(const char* what) : name(what) {}
  const char* name;
  std::vector<double> ms;
  int failed = 0;
  void print() {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
      return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
    };
    std::printf("  %-34s %5zu answered, %3d failed; p50 %7.2f ms  p99 %7.2f ms  max %8.2f ms\n", name, ms.size(),
                failed, at(0.5), at(0.99), ms.empty() ? 0.0 : ms.back());
  }
};

// Counted from /proc/self/fd; at a full table even that directory cannot be opened.
std::optional<std::size_t> open_descriptors() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), done; !ec && it != done; it.increment(ec)) ++n;
  if (ec) return std::nullopt;
  return n;
}

// The page, in a process of its own as the web engine's is: its poll on a kept-alive connection
// made before the holder starts, and requests on new connections.
int page(std::uint16_t port, int seconds) {
  const std::string state_poll = "GET /control/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string status_poll = "GET /player/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string command =
      "POST /player/cmd HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 17\r\n\r\n{\"action\":\"play\"}";
  int kept_fd = connect_to(port, 5);
  if (kept_fd < 0 || !exchange(kept_fd, state_poll)) return 1;
  std::this_thread::sleep_for(2s);  // the holder opens its connections

  Series kept("kept-alive GET /control/state"), fresh("new connection GET /player/status"),
      commands("new connection POST /player/cmd");
  const auto end = Clock::now() + std::chrono::seconds(seconds - 3);
  for (int round = 0; Clock::now() < end; ++round) {
    auto t0 = Clock::now();
    if (kept_fd >= 0 && exchange(kept_fd, state_poll)) {
      kept.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    } else {
      ++kept.failed;
      if (kept_fd >= 0) ::close(kept_fd);
      kept_fd = connect_to(port, 5);  // as a browser does: a new connection for the next poll
    }
    if (round % 5 == 0) {
      for (auto* series : {&fresh, &commands}) {
        t0 = Clock::now();
        const int fd = connect_to(port, 5);
        const bool ok = fd >= 0 && exchange(fd, series == &fresh ? status_poll : command);
        if (fd >= 0) ::close(fd);
        if (ok)
          series->ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        else
          ++series->failed;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  kept.print();
  fresh.print();
  commands.print();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "page") return page(std::atoi(argv[2]), std::atoi(argv[3]));
  const int held = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
  const bool once = argc > 3 && std::string(argv[3]) == "once";

  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const auto soft_before = limit.rlim_cur;
  raise_descriptor_limit();
  ::getrlimit(RLIMIT_NOFILE, &limit);
  std::printf("descriptor limit: soft %llu at start, %llu after the start, hard %llu\n",
              static_cast<unsigned long long>(soft_before), static_cast<unsigned long long>(limit.rlim_cur),
              static_cast<unsigned long long>(limit.rlim_max));

  auto channel = make_channel<PlayerCommand>();
  auto* state = new AppState(std::array<HttpClient, 3>{}, HttpClient{}, make_player_status(), channel.first);
  Runtime& runtime = build_runtime();
  const auto port = listen_control(*state, runtime.contexts(),
                                   std::make_shared<const Router>(make_control_router(proxy_upstream)), 0);
  // The player's side of the channel: commands are taken as they come.
  std::thread player([rx = std::move(channel.second)]() mutable {
    PlayerCommand command;
    while (rx.recv(command) == RecvStatus::Item) {
    }
  });
  player.detach();

  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string port_text = std::to_string(port), held_text = std::to_string(held),
                    seconds_text = std::to_string(seconds);
  const auto spawn = [&](const std::string& program, std::vector<const char*> args) {
    args.insert(args.begin(), program.c_str());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char**>(args.data()), environ) != 0) {
      std::exit(1);
    }
    return pid;
  };
  std::printf("%d connections held for %d s on port %u, %s:\n", held, seconds, port,
              once ? "none opened again" : "each one the server closes opened again");
  std::fflush(stdout);
  const pid_t page_pid = spawn(self, {"page", port_text.c_str(), seconds_text.c_str()});
  std::this_thread::sleep_for(500ms);  // its kept-alive connection first
  std::vector<const char*> holder_args = {port_text.c_str(), held_text.c_str(), seconds_text.c_str()};
  if (once) holder_args.push_back("once");
  const pid_t holder = spawn(KELVO_HOLD_CONNECTIONS, holder_args);

  std::size_t most_open = 0;
  bool table_full = false;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (const auto n = open_descriptors())
      most_open = std::max(most_open, *n);
    else
      table_full = true;
    std::this_thread::sleep_for(100ms);
  }
  ::waitpid(page_pid, nullptr, 0);
  ::waitpid(holder, nullptr, 0);
  std::printf("  the server's process held at most %zu descriptors%s\n", most_open,
              table_full ? " (and at times its table was full: /proc/self/fd could not be opened)" : "");
  std::fflush(stdout);
  std::_Exit(0);
}
