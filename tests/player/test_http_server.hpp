// A small HTTP/1.1 server on 127.0.0.1 (ephemeral port) for the player tests: serves bodies from
// memory, with or without Content-Length, with Range, a given status, a redirect, a cut after N
// bytes, a pause after N bytes, or a stall until released. One thread per connection; every
// connection closes after its response.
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
  std::string location;                                            // for 3xx replies
  std::size_t cut_after = std::numeric_limits<std::size_t>::max();  // close the connection after this many bytes
  std::size_t pause_after = std::numeric_limits<std::size_t>::max();  // wait `pause_for` after this many bytes
  std::chrono::milliseconds pause_for{0};
  std::size_t stall_after = std::numeric_limits<std::size_t>::max();  // wait until released (or the server ends)
  std::size_t bytes_per_second = 0;                                   // 0 = as fast as possible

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
};

class TestHttpServer {
 public:
  TestHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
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

  void set(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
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

 private:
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
    if (const auto r = head.find("\r\nRange: bytes="); r != std::string::npos && status == 200) {
      begin = std::stoul(head.substr(r + 15));
      const auto dash = head.find('-', r + 15);
      const auto eol = head.find("\r\n", r + 2);
      if (dash + 1 < eol) end = std::min(end, std::stoul(head.substr(dash + 1)) + 1);
      status = 206;
      extra = "Content-Range: bytes " + std::to_string(begin) + "-" + std::to_string(end - 1) + "/" +
              std::to_string(route.body->size()) + "\r\n";
    }
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\nAccept-Ranges: bytes\r\n" + extra;
    if (!route.location.empty()) reply += "Location: " + route.location + "\r\n";
    if (route.content_length) reply += "Content-Length: " + std::to_string(end - begin) + "\r\n";
    reply += "\r\n";
    if (send_all(fd, reply.data(), reply.size())) {
      std::size_t sent = 0;
      const std::size_t total = end - begin;
      const auto start = std::chrono::steady_clock::now();
      while (sent < total) {
        if (sent == route.stall_after) {
          std::unique_lock lock(mutex_);
          wake_.wait(lock, [&] { return released_; });
          if (stopping_) break;
        }
        if (sent == route.pause_after) {
          std::unique_lock lock(mutex_);
          wake_.wait_for(lock, route.pause_for, [&] { return stopping_; });
        }
        if (sent >= route.cut_after) break;
        std::size_t step = std::min<std::size_t>(16384, total - sent);
        for (std::size_t mark : {route.cut_after, route.pause_after, route.stall_after})
          if (mark > sent) step = std::min(step, mark - sent);
        if (route.bytes_per_second) {
          const auto due = start + std::chrono::microseconds(sent * 1000000 / route.bytes_per_second);
          std::this_thread::sleep_until(due);
        }
        if (!send_all(fd, route.body->data() + begin + sent, step)) break;
        sent += step;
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
};

}  // namespace kelvo::test
