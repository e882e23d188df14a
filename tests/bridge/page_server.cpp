// The control server's router and sessions on an ephemeral port for the browser tests of the
// toast and mini pages, with the recording window fakes in the window slot.
//
// Prints "port N" once it listens on 127.0.0.1 (an ephemeral port). Test-only routes:
//   GET  /test/windows  the fake windows' request log and the mini window's place
//   POST /test/clock    {"offset_ms": n} moves the bridge's monotonic clock
//   POST /test/reset    clears the request log and puts the mini window back at (100, 100)
#include <iostream>
#include <thread>

#include "bridge_fakes.hpp"
#include "server/body_collect.hpp"
#include "server/listener.hpp"
#include "server/router.hpp"

namespace kelvo {
namespace {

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
    return json_response(http::status::ok,
                         Json{{"calls", app.calls()},
                              {"mini", {{"x", mini.position.x}, {"y", mini.position.y}, {"visible", mini.visible}}}});
  }
  if (path == "/test/clock") {
    auto body = parse_json_body(request.body());
    clock.set(std::chrono::milliseconds(body ? body->value("offset_ms", 0) : 0));
    return json_response(http::status::no_content, Json::object());
  }
  reset_windows(app);
  return json_response(http::status::no_content, Json::object());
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

  // The control server's own router and sessions; the test routes stand in for the forwarding.
  Handler test_routes = [&](const RequestContext& ctx, Request&& request, ResponseWriterPtr writer) {
    if (!ctx.body_stream) return writer->send(test_route(request, app, clock));
    // A body reaches the forwarding's place while it arrives.
    testing::collect_body(ctx.body_stream,
                          [&, request = std::move(request), writer](std::optional<std::string> body) mutable {
                            request.body() = body.value_or("");
                            writer->send(test_route(request, app, clock));
                          });
  };
  auto router = std::make_shared<const Router>(make_control_router(std::move(test_routes)));
  const std::uint16_t port = listen_control(harness.state(), harness.io(), std::move(router), 0);
  if (port == 0) return 1;
  std::cout << "port " << port << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
