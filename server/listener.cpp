#include "server/listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <iostream>

#include "server/connection_table.hpp"
#include "server/session.hpp"

namespace kelvo {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// After an accept failure that is not about the one connection (out of descriptors, say).
constexpr std::chrono::seconds kAcceptPause{1};
// Connections taken off the backlog at one wake-up before the others on the thread get a turn.
constexpr int kAcceptBatch = 32;

// The failures of accept that are about the one connection, not the listener.
bool connection_failure(int error) {
  return error == ECONNABORTED || error == EPROTO || error == EPERM || error == ENETDOWN || error == ENOPROTOOPT ||
         error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH || error == EOPNOTSUPP ||
         error == ENETUNREACH || error == EINTR;
}

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(ConnectionContexts contexts, tcp::acceptor acceptor, std::shared_ptr<const Router> router,
           std::shared_ptr<const AccessRules> rules, AppState& state)
      : contexts_(std::move(contexts)),
        acceptor_(std::move(acceptor)),
        pause_(acceptor_.get_executor()),
        router_(std::move(router)),
        rules_(std::move(rules)),
        state_(state) {}

  // Waits for connections on the backlog, then takes them with accept4, so each one is
  // close-on-exec from its first moment (asio's accept leaves the flag off).
  void accept() {
    error_code ignored;
    acceptor_.native_non_blocking(true, ignored);
    acceptor_.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](error_code ec) { self->on_ready(ec); });
  }

 private:
  void on_ready(error_code ec) {
    if (ec == net::error::operation_aborted) return;  // the acceptor was closed
    for (int i = 0; i < kAcceptBatch; ++i) {
      const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        start(fd);
        continue;
      }
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) break;
      if (connection_failure(error)) continue;  // a refused, reset or aborted connection is skipped
      pause_.expires_after(kAcceptPause);
      pause_.async_wait([self = shared_from_this()](error_code) { self->accept(); });
      return;
    }
    accept();
  }

  void start(int fd) {
    // With three contexts or more the first one only accepts, so a handler that holds its
    // thread never holds up new connections.
    const std::size_t first = contexts_.size() >= 3 ? 1 : 0;
    net::io_context* place = contexts_[first + next_++ % (contexts_.size() - first)];
    tcp::socket socket(net::make_strand(*place));
    error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    start_session(std::move(socket), router_, rules_, state_, place->get_executor(), connections_);
  }

  const ConnectionContexts contexts_;
  std::size_t next_ = 0;
  tcp::acceptor acceptor_;
  net::steady_timer pause_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<const AccessRules> rules_;
  AppState& state_;
  std::shared_ptr<ConnectionTable> connections_ = std::make_shared<ConnectionTable>();
};

}  // namespace

std::string ControlSocket::failure() const {
  if (!error) return {};
  const std::string address = "127.0.0.1:" + std::to_string(port);
  if (error == net::error::address_in_use) return address + " is in use by another program";
  return "cannot listen on " + address + ": " + error.message();
}

ControlSocket bind_control(net::io_context& io, std::uint16_t port) {
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  ControlSocket socket;
  socket.port = port;
  auto acceptor = std::make_unique<tcp::acceptor>(io);
  error_code& ec = socket.error;
  // Opened close-on-exec here rather than by asio, which leaves the flag off: a helper process
  // of the web engine would otherwise keep the port after the program has gone.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
  } else {
    acceptor->assign(endpoint.protocol(), fd, ec);
    if (ec) ::close(fd);
  }
  // Lets a restart bind while connections of the last run linger in TIME_WAIT; a socket that
  // listens on the address still refuses the bind.
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) socket.acceptor = std::move(acceptor);
  return socket;
}

std::uint16_t listen_control(AppState& state, const ConnectionContexts& contexts, std::shared_ptr<const Router> router,
                             ControlSocket& socket, std::optional<std::vector<std::string>> widget_origins) {
  if (!socket.acceptor) return 0;
  error_code& ec = socket.error;
  socket.acceptor->listen(net::socket_base::max_listen_connections, ec);
  std::uint16_t bound = 0;
  if (!ec) bound = socket.acceptor->local_endpoint(ec).port();
  if (ec) {
    socket.acceptor.reset();
    return 0;
  }
  auto rules = std::make_shared<AccessRules>(build_access_rules(bound));
  if (widget_origins) rules->widget_origins = std::move(*widget_origins);
  std::make_shared<Listener>(contexts, std::move(*socket.acceptor), std::move(router), std::move(rules), state)
      ->accept();
  socket.acceptor.reset();
  return bound;
}

std::uint16_t listen_control(AppState& state, const ConnectionContexts& contexts, std::shared_ptr<const Router> router,
                             std::uint16_t port, std::optional<std::vector<std::string>> widget_origins) {
  ControlSocket socket = bind_control(*contexts.front(), port);
  const std::uint16_t bound = listen_control(state, contexts, std::move(router), socket, std::move(widget_origins));
  if (bound == 0) std::cerr << "control server: " << socket.failure() << std::endl;
  return bound;
}

}  // namespace kelvo
