// A small HTTP server for the browser tests of the toast and mini pages: the bridge's real
// handlers behind a plain Beast loop, with the recording window fakes. Not the control server.
//
// Prints "port N" once it listens on 127.0.0.1 (an ephemeral port). Test-only routes:
//   GET  /test/windows  the fake windows' request log and the mini window's place
//   POST /test/clock    {"offset_ms": n} moves the bridge's monotonic clock
//   POST /test/reset    clears the request log and puts the mini window back at (100, 100)
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <iostream>
#include <map>

#include "bridge_fakes.hpp"
#include "server/routes.hpp"

namespace kelvo {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void reset_windows(testing::FakeAppHandle& app) {
  app.reset();
  app.add_window("main", {});
  testing::FakeWindow toast;
  toast.monitor = MonitorInfo{{0, 0}, {1920, 1080}, 1};
  toast.size = {380, 96};
  app.add_window("toast", toast);
  testing::FakeWindow mini;
  mini.monitor = MonitorInfo{{0, 0}, {1920, 1080}, 1};
  mini.position = {100, 100};
  mini.scale = 2;
  app.add_window("mini", mini);
}

Response test_route(const Request& request, testing::FakeAppHandle& app, testing::ManualClock& clock) {
  const auto path = request.target();
  if (path == "/test/windows") {
    auto mini = app.window("mini");
    return json_response(http::status::ok, Json{{"calls", app.calls()},
                                                {"mini", {{"x", mini.position.x}, {"y", mini.position.y},
                                                          {"visible", mini.visible}}}});
  }
  if (path == "/test/clock") {
    auto body = parse_json_body(request.body());
    clock.set(std::chrono::milliseconds(body ? body->value("offset_ms", 0) : 0));
    return json_response(http::status::no_content, Json::object());
  }
  reset_windows(app);
  return json_response(http::status::no_content, Json::object());
}

void serve(tcp::socket socket, const std::map<std::string, Handler, std::less<>>& routes, AppState& state,
           asio::any_io_executor executor, testing::FakeAppHandle& app, testing::ManualClock& clock) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) return;
    Request request = parser.release();
    const bool keep_alive = request.keep_alive();
    const std::string path(request.target().substr(0, request.target().find('?')));
    Response response;
    if (path.rfind("/test/", 0) == 0) {
      response = test_route(request, app, clock);
    } else if (auto it = routes.find(path); it != routes.end()) {
      auto writer = std::make_shared<testing::RecordingWriter>();
      const bool head = request.method() == http::verb::head;
      it->second(RequestContext{state, executor}, std::move(request), writer);
      auto answer = writer->wait(std::chrono::seconds(60));
      if (!answer) return;
      response = std::move(*answer);
      if (head) response.body().clear();
    } else {
      response = Response{http::status::not_found, 11};
    }
    response.keep_alive(keep_alive);
    if (response.result() != http::status::no_content) response.prepare_payload();
    http::write(socket, response, ec);
    if (ec || !keep_alive) return;
  }
}

}  // namespace
}  // namespace kelvo

int main() {
  using namespace kelvo;
  auto& app = testing::installed_app_handle();
  reset_windows(app);
  testing::BridgeHarness harness(2);
  testing::ManualClock clock;
  harness.state().control_state.clock = clock.function();

  const std::map<std::string, Handler, std::less<>> routes = {
      {"/control/state", handle_control_state},   {"/control/library", handle_control_library},
      {"/control/cmd", handle_control_cmd},       {"/control/commands", handle_control_commands},
      {"/mini", handle_mini_page},                {"/mini/toggle", handle_mini_toggle},
      {"/mini/drag", handle_mini_drag},           {"/toast", handle_toast_page},
      {"/toast/data", handle_toast_data},         {"/toast/ready", handle_toast_ready},
      {"/toast/click", handle_toast_click},       {"/control/debug", handle_control_debug},
  };

  boost::asio::io_context accept_io;
  tcp::acceptor acceptor(accept_io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  std::cout << "port " << acceptor.local_endpoint().port() << std::endl;
  for (;;) {
    tcp::socket socket(accept_io);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) continue;
    std::thread([socket = std::move(socket), &routes, &harness, &app, &clock]() mutable {
      serve(std::move(socket), routes, harness.state(), harness.io().get_executor(), app, clock);
    }).detach();
  }
}
