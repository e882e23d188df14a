// The player routes, the update wake-up and the visualiser's analysis routes. Each handler turns
// a request into at most one PlayerCommand, or a copy of a shared record, and answers at once.
#include <cmath>
#include <mutex>

#include "player/spectrum_buffer.hpp"
#include "server/analysis.hpp"
#include "server/app_state.hpp"
#include "server/json_text.hpp"
#include "server/routes.hpp"
#include "server/update_trigger.hpp"

namespace kelvo {
namespace {

Response no_content() { return json_response(http::status::no_content, Json::object()); }
Response error_reply(http::status status, const char* what) { return json_response(status, Json{{"error", what}}); }

// Members of a body that is not an object read as missing.
const Json* member(const Json& body, const char* name) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find(name);
  return it == body.end() ? nullptr : &*it;
}

std::string string_member(const Json& body, const char* name) {
  const Json* m = member(body, name);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

std::optional<double> number_if_present(const Json& body, const char* name) {
  const Json* m = member(body, name);
  if (!m || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

double number_member(const Json& body, const char* name) { return number_if_present(body, name).value_or(0.0); }

void send_command(AppState& state, PlayerCommand command) {
  std::lock_guard lock(state.player_tx.mutex);
  state.player_tx.sender.send(std::move(command));  // a player thread that has ended drops it
}

// The prologue of the routes that take a JSON body: OPTIONS answers 204 at once, other methods
// than `allowed` 405, then the body must be one JSON value. Answers and returns none when the
// handler is done.
std::optional<Json> json_prologue(const Request& request, const ResponseWriterPtr& writer, http::verb allowed) {
  if (request.method() == http::verb::options) {
    writer->send(no_content());
    return std::nullopt;
  }
  if (request.method() != allowed) {
    writer->send(error_reply(http::status::method_not_allowed, "method"));
    return std::nullopt;
  }
  auto body = parse_json_body(request.body());
  if (!body) writer->send(error_reply(http::status::bad_request, "bad json"));
  return body;
}

Response analysis_reply(std::string body) {
  Response response{http::status::ok, 11};
  response.set(http::field::content_type, "application/json");
  response.set(http::field::access_control_allow_origin, "*");
  response.body() = std::move(body);
  return response;
}

template <typename Command>
void load_like(const RequestContext& ctx, const Request& request, const ResponseWriterPtr& writer,
               bool empty_url_is_error) {
  const auto body = json_prologue(request, writer, http::verb::post);
  if (!body) return;
  Command command;
  command.url = string_member(*body, "url");
  command.duration = number_member(*body, "duration");
  if (command.url.empty()) {
    writer->send(empty_url_is_error ? error_reply(http::status::bad_request, "no url") : no_content());
    return;
  }
  command.gain_db = static_cast<float>(number_member(*body, "gain_db"));
  send_command(ctx.state, std::move(command));
  writer->send(no_content());
}

}  // namespace

void handle_player_load(const RequestContext& ctx, Request&& request, ResponseWriterPtr writer) {
  load_like<LoadCommand>(ctx, request, writer, true);
}

void handle_player_preload(const RequestContext& ctx, Request&& request, ResponseWriterPtr writer) {
  load_like<PreloadCommand>(ctx, request, writer, false);
}

void handle_player_cmd(const RequestContext& ctx, Request&& request, ResponseWriterPtr writer) {
  const auto body = json_prologue(request, writer, http::verb::post);
  if (!body) return;
  const std::string action = string_member(*body, "action");
  std::optional<PlayerCommand> command;
  if (action == "play") {
    command = PlayCommand{};
  } else if (action == "pause") {
    command = PauseCommand{};
  } else if (action == "seek") {
    if (const auto value = number_if_present(*body, "value")) command = SeekCommand{*value};
  } else if (action == "volume") {
    if (const auto value = number_if_present(*body, "value")) command = SetVolumeCommand{static_cast<float>(*value)};
  } else if (action == "rate") {
    // A rate that is not finite (a number too large for a double) is refused, not clamped.
    if (const auto value = number_if_present(*body, "value"); value && std::isfinite(*value))
      command = SetRateCommand{*value};
  }
  if (!command) {
    writer->send(error_reply(http::status::bad_request, "bad action"));
    return;
  }
  send_command(ctx.state, std::move(*command));
  writer->send(no_content());
}

void handle_player_status(const RequestContext& ctx, Request&& request, ResponseWriterPtr writer) {
  if (request.method() == http::verb::options) {
    writer->send(no_content());
    return;
  }
  const PlayerStatus status = ctx.state.player_status->snapshot();
  Json reply{
      {"duration", status.duration},
      {"ended", status.ended},
      {"error", status.error ? Json(*status.error) : Json(nullptr)},
      {"loadCount", status.load_count},
      {"loading", status.loading},
      {"playing", status.playing},
      {"position", status.position},
      {"preloadDrops", status.preload_drops},
      {"trackGen", status.track_gen},
  };
  writer->send(json_response(http::status::ok, reply));
}

void handle_player_devices(const RequestContext& ctx, Request&& request, ResponseWriterPtr writer) {
  switch (request.method()) {
    case http::verb::options:
      writer->send(no_content());
      return;
    case http::verb::get: {
      const PlayerStatus status = ctx.state.player_status->snapshot();
      writer->send(json_response(http::status::ok, Json{{"current", status.device}, {"devices", status.devices}}));
      return;
    }
    case http::verb::post: {
      const auto body = json_prologue(request, writer, http::verb::post);
      if (!body) return;
      send_command(ctx.state, SetDeviceCommand{string_member(*body, "name")});
      writer->send(no_content());
      return;
    }
    default:
      writer->send(error_reply(http::status::method_not_allowed, "method"));
  }
}

void handle_check_update(const RequestContext&, Request&&, ResponseWriterPtr writer) {
  if (const auto* trigger = update_trigger().get(); trigger && *trigger) (*trigger)();
  Response response{http::status::no_content, 11};
  response.set(http::field::access_control_allow_origin, "*");
  writer->send(std::move(response));
}

void handle_player_spectrum(const RequestContext&, Request&&, ResponseWriterPtr writer) {
  const SpectrumBuffer ring = spectrum_snapshot();
  std::string body;
  try {
    const auto levels = spectrum_levels(mono_signal(ring), ring.sample_rate);
    body = float_array_json(levels);
  } catch (const std::exception&) {
    body = "[]";
  }
  writer->send(analysis_reply(std::move(body)));
}

void handle_player_waveform(const RequestContext&, Request&&, ResponseWriterPtr writer) {
  const SpectrumBuffer ring = spectrum_snapshot();
  std::string body;
  try {
    body = float_array_json(waveform_points(mono_signal(ring)));
  } catch (const std::exception&) {
    body = "[]";
  }
  writer->send(analysis_reply(std::move(body)));
}

}  // namespace kelvo
