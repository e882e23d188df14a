// The player routes, the update wake-up and the visualiser's analysis routes. Each handler turns
// a request into at most one PlayerCommand, or a copy of a shared record, and answers at once.
#include <curl/curl.h>

#include <boost/beast/core/string.hpp>
#include <cmath>
#include <mutex>

#include "player/spectrum_buffer.hpp"
#include "server/analysis.hpp"
#include "server/app_state.hpp"
#include "server/json_text.hpp"
#include "server/route_support.hpp"
#include "server/routes.hpp"
#include "server/update_trigger.hpp"

namespace kelvo {
namespace {

void send_command(AppState& state, PlayerCommand command) {
  state.player_tx.send(std::move(command));
}

Response analysis_reply(std::string body) {
  Response response{http::status::ok, 11};
  response.set(http::field::content_type, "application/json");
  response.set(http::field::access_control_allow_origin, "*");
  response.body() = std::move(body);
  return response;
}

// The web application's stream URLs name this server, and a track reaches the player through it
// (the forwarding). Nothing else is fetched: any local program or allowed page may post a load,
// and the player must not become its way into other hosts.
bool own_stream_url(const std::string& url, std::uint16_t port) {
  // A control character (a NUL would end the text early for libcurl) is no part of a URL.
  for (const char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  char* number = nullptr;
  char* user = nullptr;
  char* password = nullptr;
  // Read the way the player's download reads it: libcurl on both sides.
  bool ok = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_PORT, &number, 0) == CURLUE_OK;
  ok = ok && curl_url_get(parsed, CURLUPART_USER, &user, 0) == CURLUE_NO_USER &&
       curl_url_get(parsed, CURLUPART_PASSWORD, &password, 0) == CURLUE_NO_PASSWORD;
  ok = ok && boost::beast::iequals(scheme, "http") &&
       (boost::beast::iequals(host, "127.0.0.1") || boost::beast::iequals(host, "localhost")) && port != 0 &&
       std::string_view(number) == std::to_string(port);
  for (char* part : {scheme, host, number, user, password}) curl_free(part);
  curl_url_cleanup(parsed);
  return ok;
}

// A loudness gain: the web application's lie within -18..+6 dB; this much either way is already
// far past any real track.
constexpr double kGainLimitDb = 24;
// A track's length in seconds: an audiobook in one file is long, thirty days is not a track.
constexpr double kDurationLimit = 30.0 * 24 * 3600;

// A load or a preload: the track at "url", its "duration" and "gain_db".
template <typename Command>
void send_track_command(const RequestContext& ctx, const Request& request, const ResponseWriterPtr& writer,
                        bool empty_url_is_error) {
  const auto body = json_body_or_reply(request, writer);
  if (!body) return;
  Command command;
  command.url = text_member(*body, "url").value_or("");
  command.duration = number_or_zero(*body, "duration");
  if (command.url.empty()) {
    if (empty_url_is_error) return reply_error(writer, http::status::bad_request, "no url");
    return reply_no_content(writer);
  }
  if (!own_stream_url(command.url, ctx.port)) return reply_error(writer, http::status::bad_request, "bad url");
  if (!(command.duration >= 0 && command.duration <= kDurationLimit))
    return reply_error(writer, http::status::bad_request, "bad duration");
  const double gain = number_or_zero(*body, "gain_db");
  if (!(std::abs(gain) <= kGainLimitDb)) return reply_error(writer, http::status::bad_request, "bad gain");
  command.gain_db = static_cast<float>(gain);
  send_command(ctx.state, std::move(command));
  reply_no_content(writer);
}

}  // namespace

void handle_player_load(const RequestContext& ctx, Request&& request, ResponseWriterPtr writer) {
  send_track_command<LoadCommand>(ctx, request, writer, true);
}

void handle_player_preload(const RequestContext& ctx, Request&& request, ResponseWriterPtr writer) {
  send_track_command<PreloadCommand>(ctx, request, writer, false);
}

void handle_player_cmd(const RequestContext& ctx, Request&& request, ResponseWriterPtr writer) {
  const auto body = json_body_or_reply(request, writer);
  if (!body) return;
  const std::string action = text_member(*body, "action").value_or("");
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
  if (!command) return reply_error(writer, http::status::bad_request, "bad action");
  send_command(ctx.state, std::move(*command));
  reply_no_content(writer);
}

void handle_player_status(const RequestContext& ctx, Request&&, ResponseWriterPtr writer) {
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
  if (request.method() == http::verb::get) {
    const PlayerStatus status = ctx.state.player_status->snapshot();
    return reply(writer, http::status::ok, Json{{"current", status.device}, {"devices", status.devices}});
  }
  const auto body = json_body_or_reply(request, writer);  // POST
  if (!body) return;
  send_command(ctx.state, SetDeviceCommand{text_member(*body, "name").value_or("")});
  reply_no_content(writer);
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
