// One HTTP/1 connection of the control server and the ResponseWriter its handlers answer through.
// Inside, the connection is one Session on its own strand (server/session_core.hpp).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

#include "server/access.hpp"
#include "server/router.hpp"

namespace kelvo {

struct AppState;
class ConnectionTable;

// Limits of one connection.
// Bytes queued by write() before it says stop, and the level under which a stopped writer resumes.
// Deep enough that a forwarded stream keeps flowing while the threads in between (upstream, the
// connection's, the client) wait for a core on a loaded machine; still a fixed bound per
// connection.
inline constexpr std::size_t kWriteBacklogLimit = 1024 * 1024;
inline constexpr std::size_t kWriteBacklogResume = kWriteBacklogLimit / 2;

// A connection waits this long for the first byte of a request (a new one, or the next on a
// kept-alive connection), then as long again for the rest of its head; a body for a local route
// must then arrive within kBodyTimeLimit, and a forwarded one may not pause longer than that while
// the upstream waits for it. A connection that runs out of time is closed.
inline constexpr std::chrono::seconds kIdleTimeLimit{5};
inline constexpr std::chrono::seconds kHeadTimeLimit{5};
inline constexpr std::chrono::seconds kBodyTimeLimit{10};

// A forwarded request body waits in memory at most this far ahead of the upstream that takes it
// (server/body_stream.hpp); a body up to this size is kept whole until the upstream has answered.
inline constexpr std::size_t kForwardBodyWindow = 1024 * 1024;

// Serves requests on `socket` one after the other until either side closes. The socket must be
// bound to a strand of its own. Each request head is checked against `rules` before its route
// sees it; a refused one gets a bare 403 and the connection is closed. With `connections`, the
// connection takes a place in that table, or is closed at once when the table refuses it.
void start_session(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                   std::shared_ptr<const AccessRules> rules, AppState& state, boost::asio::any_io_executor runtime,
                   std::shared_ptr<ConnectionTable> connections = nullptr);

}  // namespace kelvo
