// Placeholder until the control server is built.
#include "server/control_server.hpp"

namespace kelvo {

void start_control_server(AppState&, boost::asio::io_context&, std::uint16_t) {}

}  // namespace kelvo
