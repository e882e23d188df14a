#include "server/listener.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <iostream>

#include "server/session.hpp"

namespace kelvo {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// After an accept failure that is not about the one connection (out of descriptors, say).
constexpr std::chrono::seconds kAcceptPause{1};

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

  void accept() {
    // With three contexts or more the first one only accepts, so a handler that holds its
    // thread (waiting on a window, say) never holds up new connections.
    const std::size_t first = contexts_.size() >= 3 ? 1 : 0;
    place_ = contexts_[first + next_++ % (contexts_.size() - first)];
    acceptor_.async_accept(net::make_strand(*place_), [self = shared_from_this()](error_code ec, tcp::socket socket) {
      self->on_accept(ec, std::move(socket));
    });
  }

 private:
  void on_accept(error_code ec, tcp::socket socket) {
    if (!ec) {
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      start_session(std::move(socket), router_, rules_, state_, place_->get_executor());
      accept();
      return;
    }
    if (ec == net::error::operation_aborted) return;  // the acceptor was closed
    if (ec == net::error::connection_refused || ec == net::error::connection_reset ||
        ec == net::error::connection_aborted) {
      accept();
      return;
    }
    pause_.expires_after(kAcceptPause);
    pause_.async_wait([self = shared_from_this()](error_code) { self->accept(); });
  }

  const ConnectionContexts contexts_;
  std::size_t next_ = 0;
  net::io_context* place_ = nullptr;  // of the connection being accepted
  tcp::acceptor acceptor_;
  net::steady_timer pause_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<const AccessRules> rules_;
  AppState& state_;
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
  acceptor->open(endpoint.protocol(), ec);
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
  std::make_shared<Listener>(contexts, std::move(*socket.acceptor), std::move(router), std::move(rules), state)->accept();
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
