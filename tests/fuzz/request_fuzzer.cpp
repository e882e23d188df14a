// libFuzzer target: raw request bytes → HTTP/1 parser with the routes' body limits → router →
// handlers → finished response on the wire, for up to eight pipelined requests per input.
// Checks that every request gets exactly one well-formed answer and that the JSON writer's text
// reads back as the same value.
//
// The control-bridge, page and forwarding handlers belong to other parts of the server; here
// they are stand-ins that answer at once, so the input reaches the shared code paths.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/app_state.hpp"
#include "server/http_framing.hpp"
#include "server/json_text.hpp"
#include "server/router.hpp"
#include "server/routes.hpp"

namespace kelvo {

#define KELVO_STUB(name)                                                  \
  void name(const RequestContext&, Request&&, ResponseWriterPtr writer) { \
    writer->send(json_response(http::status::ok, Json{{"stub", #name}})); \
  }
KELVO_STUB(handle_control_state)
KELVO_STUB(handle_control_library)
KELVO_STUB(handle_control_cmd)
KELVO_STUB(handle_control_commands)
KELVO_STUB(handle_control_signout)
KELVO_STUB(handle_mini_page)
KELVO_STUB(handle_mini_toggle)
KELVO_STUB(handle_mini_drag)
KELVO_STUB(handle_toast_page)
KELVO_STUB(handle_toast_data)
KELVO_STUB(handle_toast_ready)
KELVO_STUB(handle_toast_click)
KELVO_STUB(handle_control_debug)
KELVO_STUB(handle_edge_page)
KELVO_STUB(handle_ghost_png)
#undef KELVO_STUB

namespace {

class MemoryWriter final : public ResponseWriter {
 public:
  explicit MemoryWriter(Exchange exchange) : exchange_(exchange) {}
  void send(Response response) override {
    if (++answers_ != 1) std::abort();
    finalize_response(response, exchange_);
    wire_ = serialize_head(response) + response.body();
    if (exchange_.head && !response.body().empty()) std::abort();
  }
  void send_head(Response head) override {
    if (++answers_ != 1) std::abort();
    bool keep_alive = false;
    std::uint64_t length = 0;
    finalize_stream_head(head, exchange_, keep_alive, length);
    wire_ = serialize_head(head);
  }
  bool write(std::string chunk) override {
    wire_ += chunk;
    return true;
  }
  void on_drained(std::function<void()> resume) override { resume(); }
  void finish() override {}
  void abort() override {}
  bool client_gone() const override { return false; }
  void on_client_gone(std::function<void()>) override {}

  int answers() const { return answers_; }
  const std::string& wire() const { return wire_; }

 private:
  Exchange exchange_;
  int answers_ = 0;
  std::string wire_;
};

struct Fixture {
  std::pair<PlayerSender, PlayerReceiver> channel = make_channel<PlayerCommand>();
  AppState state{std::array<HttpClient, 3>{}, HttpClient{}, make_player_status(), channel.first};
  boost::asio::io_context io;
  Router router = make_control_router([](const RequestContext& ctx, Request&& request, ResponseWriterPtr writer) {
    // The forwarding's own rule for a body over its limit, so both paths run.
    if (ctx.body_over_limit && !request.body().empty()) std::abort();
    writer->send(Response{ctx.body_over_limit ? http::status::bad_request : http::status::bad_gateway, 11});
  });
};

// The JSON writer's text must parse, and writing that again gives the same text.
void check_json_round_trip(std::string_view text) {
  const auto value = parse_json_body(text);
  if (!value) return;
  const std::string written = json_text(*value);
  const auto again = parse_json_body(written);
  if (!again || json_text(*again) != written) std::abort();
}

// One request from the front of `input`; false when no complete request is left.
bool serve_one(Fixture& f, std::string_view& input) {
  RequestParser parser;
  prepare_parser(parser);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (!parser.is_header_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(input.data() + used, input.size() - used), ec);
    used += n;
    if (ec) return false;  // incomplete, or the layer's own 400
    if (n == 0) return false;
  }
  const RouteMatch match = f.router.match(target_path(parser.get().target()));
  parser.get().body().limit = match.body_limit;
  while (!parser.is_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(input.data() + used, input.size() - used), ec);
    used += n;
    if (ec || n == 0) return false;
  }
  input.remove_prefix(used);

  auto& message = parser.get();
  const Exchange exchange = exchange_of(message);
  const bool over_limit = message.body().over_limit;
  if (message.body().data.size() > match.body_limit) std::abort();
  Request request(std::move(message.base()));
  request.body() = std::move(message.body().data);
  check_json_round_trip(request.body());

  auto writer = std::make_shared<MemoryWriter>(exchange);
  const RequestContext ctx{f.state, f.io.get_executor(), over_limit};
  f.router.dispatch(match, ctx, std::move(request), writer);
  if (writer->answers() != 1) std::abort();
  if (writer->wire().find("\r\n\r\n") == std::string::npos) std::abort();

  PlayerCommand command;
  while (f.channel.second.try_recv(command) == RecvStatus::Item) {
  }
  return true;
}

}  // namespace
}  // namespace kelvo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* fixture = new kelvo::Fixture;  // lives for the whole run, like the server's state
  std::string_view input(reinterpret_cast<const char*>(data), size);
  kelvo::check_json_round_trip(input);
  for (int i = 0; i < 8 && !input.empty(); ++i)
    if (!kelvo::serve_one(*fixture, input)) break;
  return 0;
}
