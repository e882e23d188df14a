// One HTTP/1 connection of the control server and the ResponseWriter its handlers answer through.
// Inside, the connection is one Session on its own strand (server/session_core.hpp).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "server/access.hpp"
#include "server/router.hpp"

namespace kelvo {

struct AppState;

// Limits of one connection.
// Bytes queued by write() before it says stop, and the level under which a stopped writer resumes.
// Deep enough that a forwarded stream keeps flowing while the threads in between (upstream, the
// connection's, the client) wait for a core on a loaded machine; still a fixed bound per
// connection.
inline constexpr std::size_t kWriteBacklogLimit = 1024 * 1024;
inline constexpr std::size_t kWriteBacklogResume = kWriteBacklogLimit / 2;

// Serves requests on `socket` one after the other until either side closes. The socket must be
// bound to a strand of its own. Each request head is checked against `rules` before its route
// sees it; a refused one gets a bare 403 and the connection is closed.
void start_session(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                   std::shared_ptr<const AccessRules> rules, AppState& state, boost::asio::any_io_executor runtime);

}  // namespace kelvo
