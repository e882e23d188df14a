// A small HTTP/1.1 server on 127.0.0.1 (an ephemeral port, or a given one so that a test can kill
// it and start another in its place) for the player tests: serves bodies from memory, with or
// without Content-Length, with Range, a given status, a redirect, a cut, a pause or a stall at a
// byte of the body (so a Range request from there on goes past it), a rate per connection or one
// shared by all (a slow link), and endless bodies. One thread per connection; every connection
// closes after its response.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::test {

struct Route {
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();  // shared, never copied
  int status = 200;
  bool content_length = true;
  std::string location;  // for 3xx replies
  // Byte offsets in the body: close the connection there, wait `pause_for` there (a reply that
  // starts there is neither cut nor paused), wait there until released (or the server ends).
  std::size_t cut_after = std::numeric_limits<std::size_t>::max();
  std::size_t pause_after = std::numeric_limits<std::size_t>::max();
  std::chrono::milliseconds pause_for{0};
  std::size_t stall_after = std::numeric_limits<std::size_t>::max();
  std::size_t bytes_per_second = 0;  // 0 = as fast as possible
  int range_status = 0;              // a request with a Range header is answered with this status instead
  bool ignore_range = false;         // a request with a Range header gets the whole body, 200
  bool endless = false;              // the body, over and over, without a length

  static Route of(std::string body) {
    Route r;
    r.body = std::make_shared<const std::string>(std::move(body));
    return r;
  }
  static Route error(int status) {
    Route r;
    r.body = std::make_shared<const std::string>("error " + std::to_string(status));
    r.status = status;
    return r;
  }
  static Route redirect(std::string location) {
    Route r;
    r.status = 302;
    r.location = std::move(location);
    return r;
  }
  Route& without_length() {
    content_length = false;
    return *this;
  }
  Route& cut(std::size_t after) {
    cut_after = after;
    return *this;
  }
  Route& pause(std::size_t after, std::chrono::milliseconds duration) {
    pause_after = after;
    pause_for = duration;
    return *this;
  }
  Route& stall(std::size_t after) {
    stall_after = after;
    return *this;
  }
  Route& throttle(std::size_t per_second) {
    bytes_per_second = per_second;
    return *this;
  }
  Route& answer_ranges_with(int status) {
    range_status = status;
    return *this;
  }
  Route& without_ranges() {
    ignore_range = true;
    return *this;
  }
  Route& forever() {
    endless = true;
    content_length = false;
    return *this;
  }
};

// Keeps a server's port from every other socket while that server is down (tests run in
// parallel and take ephemeral ports), without listening: a connection there is refused.
class HeldPort {
 public:
  explicit HeldPort(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("test port cannot be held");
    }
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

 private:
  int fd_ = -1;
};

class TestHttpServer {
 public:
  // `port` 0: an ephemeral one. `routes` are there before the first connection is taken (a server
  // started again in a killed one's place).
  explicit TestHttpServer(std::uint16_t port = 0, std::map<std::string, Route> routes = {})
      : routes_(std::move(routes)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);  // see HeldPort
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0)
      throw std::runtime_error("test server cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~TestHttpServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      released_ = true;
    }
    wake_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::uint16_t port() const { return port_; }

  void set(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
  }

  // Stalls hold again from now on (after a `release`).
  void hold() {
    std::lock_guard lock(mutex_);
    released_ = false;
  }

  // Lets stalled responses go on.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    wake_.notify_all();
  }

  // The request heads received so far.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Connections open now.
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return open_.size();
  }

  // Body bytes sent so far, over every connection.
  std::size_t bytes_sent() const { return bytes_sent_.load(); }

  // Every reply from now on shares one link of this many bytes a second (0: none).
  void limit_link(std::size_t bytes_per_second) {
    std::lock_guard lock(link_mutex_);
    link_rate_ = bytes_per_second;
    link_free_ = std::chrono::steady_clock::now();
  }

 private:
  // Waits for the shared link's turn to carry `bytes`.
  void pace_link(std::size_t bytes) {
    std::chrono::steady_clock::time_point due;
    {
      std::lock_guard lock(link_mutex_);
      if (link_rate_ == 0) return;
      due = std::max(link_free_, std::chrono::steady_clock::now());
      link_free_ = due + std::chrono::microseconds(bytes * 1000000 / link_rate_);
    }
    std::this_thread::sleep_until(due);
  }

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    Route route;
    bool found = false;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head);
      const auto sp1 = head.find(' ');
      const auto sp2 = head.find(' ', sp1 + 1);
      const std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
      if (auto it = routes_.find(path); it != routes_.end()) {
        route = it->second;
        found = true;
      }
    }
    if (!found) route = Route::error(404);
    std::size_t begin = 0, end = route.body->size();
    int status = route.status;
    std::string extra;
    const bool ranged = head.find("\r\nRange: bytes=") != std::string::npos;
    if (ranged && route.range_status != 0) {
      route = Route::error(route.range_status);
      status = route.status;
      end = route.body->size();
    }
    if (const auto r = head.find("\r\nRange: bytes="); r != std::string::npos && status == 200 && !route.ignore_range) {
      begin = std::stoul(head.substr(r + 15));
      const auto dash = head.find('-', r + 15);
      const auto eol = head.find("\r\n", r + 2);
      if (dash + 1 < eol) end = std::min(end, std::stoul(head.substr(dash + 1)) + 1);
      status = 206;
      extra = "Content-Range: bytes " + std::to_string(begin) + "-" + std::to_string(end - 1) + "/" +
              std::to_string(route.body->size()) + "\r\n";
      if (begin >= end) {
        status = 416;
        extra = "Content-Range: bytes */" + std::to_string(route.body->size()) + "\r\n";
        begin = end = 0;
      }
    }
    std::string reply =
        "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\nAccept-Ranges: bytes\r\n" + extra;
    if (!route.location.empty()) reply += "Location: " + route.location + "\r\n";
    if (route.content_length) reply += "Content-Length: " + std::to_string(end - begin) + "\r\n";
    reply += "\r\n";
    if (send_all(fd, reply.data(), reply.size())) {
      std::size_t sent = 0;
      const std::size_t size = route.body->size();
      const std::size_t total = route.endless ? std::numeric_limits<std::size_t>::max() : end - begin;
      const auto start = std::chrono::steady_clock::now();
      while (sent < total && !(route.endless && size == 0)) {
        const std::size_t at = begin + sent;  // the place in the body
        if (at == route.stall_after) {
          std::unique_lock lock(mutex_);
          wake_.wait(lock, [&] { return released_; });
          if (stopping_) break;
        }
        if (at == route.pause_after && begin < route.pause_after) {
          std::unique_lock lock(mutex_);
          wake_.wait_for(lock, route.pause_for, [&] { return stopping_; });
        }
        if (begin < route.cut_after && at >= route.cut_after) break;
        std::size_t step = std::min<std::size_t>(16384, total - sent);
        if (route.endless) step = std::min(step, size - at % size);
        for (std::size_t mark : {route.cut_after, route.pause_after, route.stall_after})
          if (mark > at) step = std::min(step, mark - at);
        if (route.bytes_per_second) {
          const auto due = start + std::chrono::microseconds(sent * 1000000 / route.bytes_per_second);
          std::this_thread::sleep_until(due);
        }
        pace_link(step);
        if (!send_all(fd, route.body->data() + (route.endless ? at % size : at), step)) break;
        sent += step;
        bytes_sent_ += step;
        std::lock_guard lock(mutex_);
        if (stopping_) break;
      }
    }
    std::lock_guard lock(mutex_);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    std::erase(open_, fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, Route> routes_;  // guarded by mutex_
  std::vector<std::string> requests_;    // guarded by mutex_
  std::vector<std::thread> workers_;     // guarded by mutex_
  std::vector<int> open_;                // guarded by mutex_
  bool stopping_ = false;                // guarded by mutex_
  bool released_ = false;                // guarded by mutex_
  std::atomic<std::size_t> bytes_sent_{0};
  std::mutex link_mutex_;
  std::size_t link_rate_ = 0;                        // guarded by link_mutex_
  std::chrono::steady_clock::time_point link_free_;  // guarded by link_mutex_
};

}  // namespace kelvo::test
