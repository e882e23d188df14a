// One HTTP/1 connection of the control server and the ResponseWriter its handlers answer through.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "server/access.hpp"
#include "server/router.hpp"

namespace kelvo {

struct AppState;

// Limits of one connection.
inline constexpr std::size_t kWriteBacklogLimit = 512 * 1024;  // bytes queued by write() before it says stop
inline constexpr std::size_t kWriteBacklogResume = kWriteBacklogLimit / 2;

// Serves requests on `socket` one after the other until either side closes. The socket must be
// bound to a strand of its own. Each request head is checked against `rules` before its route
// sees it; a refused one gets a bare 403 and the connection is closed.
void start_session(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                   std::shared_ptr<const AccessRules> rules, AppState& state, boost::asio::any_io_executor runtime);

}  // namespace kelvo
