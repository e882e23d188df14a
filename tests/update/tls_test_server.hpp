// A small HTTPS server for tests: one thread, one connection at a time, canned replies by path.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::test {

// Serves canned HTTPS replies on the loopback address for tests. The constructor loads the
// certificate chain and key into an OpenSSL context, binds a listening socket to a port the kernel
// picks, and starts one thread that accepts connections and answers them one after another. Tests
// register a CannedReply (status, reason, body, content type) per request path with route() and
// read back the request heads with requests(). Both share the route table and the request log with
// the serving thread under one mutex. Destruction sets the stop flag and shuts the socket so the
// blocked accept returns, then joins the thread.
struct CannedReply {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  std::string content_type = "application/json";
};

class TlsTestServer {
 public:
  TlsTestServer(const std::string& cert_pem_file, const std::string& key_pem_file) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert_pem_file.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key_pem_file.c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    // The address was bound with port zero, so the kernel chose a free port; getsockname reads it
    // back into addr so url() can name it.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting and closing the listening socket makes the pending accept4 fail; the loop then sees
  // stop_ set and ends, so join returns.
  ~TlsTestServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }

  void route(const std::string& path, CannedReply reply) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(reply);
  }
  // Request heads received so far (request line and headers).
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept, including the one the destructor causes, goes back to the loop condition,
      // which ends the thread once stop_ is set.
      if (client < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, client);
      if (SSL_accept(ssl) == 1) handle(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(client);
    }
  }

  void handle(SSL* ssl) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl, &c, 1) == 1) head += c;
    // The path is the text between the first two spaces of the request line: "GET
    // /desktop/latest.json HTTP/1.1" gives "/desktop/latest.json", and a query string would stay
    // part of it.
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    // A path with no route gets this 404 with an empty body.
    CannedReply reply{404, "Not Found", "", "text/plain"};
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head);
      if (auto it = routes_.find(path); it != routes_.end()) reply = it->second;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    // A 204 carries no body, so neither Content-Type nor Content-Length is sent and reply.body is
    // dropped.
    if (reply.status != 204) {
      out +=
          "Content-Type: " + reply.content_type + "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    // Each connection serves exactly one request, so a client makes a new connection for every
    // fetch.
    out += "Connection: close\r\n\r\n";
    if (reply.status != 204) out += reply.body;
    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, CannedReply> routes_;  // guarded by mutex_
  std::vector<std::string> requests_;          // guarded by mutex_
};

}  // namespace kelvo::test
