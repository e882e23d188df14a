// A local program that wants a server's descriptors: it holds COUNT idle connections to
// 127.0.0.1:PORT for SECONDS, sending nothing, and opens a new one whenever the server closes one
// (with "once", it opens COUNT and no more).
//
// Usage: hold_connections PORT COUNT SECONDS [once]
// Prints "holding N" once N connections are open for the first time, and at the end
// "reopened M" (how many it had to open again). Exits 1 when it cannot open the first N.
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "server/loopback.hpp"

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::string_view(argv[4]) == "once")) {
    std::fprintf(stderr, "usage: hold_connections PORT COUNT SECONDS [once]\n");
    return 2;
  }
  const bool reopen = argc == 4;
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int count = std::atoi(argv[2]);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));

  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  std::unordered_set<int> open;
  auto add = [&] {
    const int fd = kelvo::testing::connect_loopback(port, 1);  // a backlog that takes none: give up
    if (fd < 0) return false;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
    open.insert(fd);
    return true;
  };
  for (int i = 0; i < count; ++i) {
    if (!add()) {
      std::fprintf(stderr, "hold_connections: connection %d failed\n", i);
      return 1;
    }
  }
  std::printf("holding %d\n", count);
  std::fflush(stdout);

  long reopened = 0;
  epoll_event events[256];
  while (std::chrono::steady_clock::now() < end) {
    const int n = ::epoll_wait(poller, events, 256, 50);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      char chunk[4096];
      if (::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) continue;  // a reply: the server still holds it
      ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
      ::close(fd);
      open.erase(fd);
    }
    while (reopen && static_cast<int>(open.size()) < count && std::chrono::steady_clock::now() < end) {
      if (!add()) break;
      ++reopened;
    }
  }
  std::printf("reopened %ld\n", reopened);
  for (const int fd : open) ::close(fd);
  return 0;
}
