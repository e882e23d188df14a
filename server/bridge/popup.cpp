// The song pop-up: what a state post does besides being stored, and the toast routes.
#include "server/bridge/popup.hpp"

#include <cmath>
#include <limits>

#include "server/app_state.hpp"
#include "server/bridge/window_work.hpp"
#include "server/debug_log.hpp"
#include "server/media_controls.hpp"
#include "server/route_support.hpp"
#include "server/routes.hpp"

namespace kelvo {

namespace {

// Seconds as a time span; a negative, non-finite or too large value counts as absent.
std::optional<std::chrono::nanoseconds> seconds_member(const Json& object, const char* name) {
  const Json* value = member(object, name);
  if (!value || !value->is_number()) return std::nullopt;
  const double seconds = value->get<double>();
  // The `!(seconds >= 0)` form also rejects NaN, and the 9.2e18 bound keeps the nanosecond count
  // under the int64 maximum (about 9.22e18) before the conversion; 2.5 becomes 2,500,000,000 ns,
  // while -1 or 1e10 seconds gives none.
  if (!(seconds >= 0) || seconds * 1e9 >= 9.2e18) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

// An empty slot yields nullptr; each caller in this file checks the result before asking a window.
std::shared_ptr<AppHandle> app_handle() {
  const auto* cell = app_handle_slot().get();
  return cell ? *cell : nullptr;
}

// A missing slot or unset controls are skipped quietly. Track details are published only when the
// post had a usable id, playback on every post; title, artist and album come from the track
// object, cover and duration from the top-level state.
void feed_media_controls(const Json& state, const Json& track, bool has_id) {
  const auto* cell = media_controls_slot().get();
  if (!cell || !*cell) return;
  LockedMediaControls& locked = **cell;
  // Held through both publish calls, so one post's track and playback are not interleaved with
  // another worker's post.
  std::lock_guard lock(locked.mutex);
  if (!locked.controls) return;
  if (has_id) {
    MediaTrackInfo info;
    info.title = text_member(track, "title");
    info.artist = text_member(track, "artist");
    info.album = text_member(track, "album");
    info.cover_url = text_member(state, "artUrl");
    info.duration = seconds_member(state, "duration");
    locked.controls->publish_track(info);
  }
  MediaPlaybackState playback;
  const Json* playing = member(state, "playing");
  // Only a boolean true counts as playing; a missing member, the string "true" or a number reads
  // as Paused.
  playback.kind = playing && playing->is_boolean() && playing->get<bool>() ? MediaPlaybackState::Kind::Playing
                                                                           : MediaPlaybackState::Kind::Paused;
  playback.position = seconds_member(state, "position");
  locked.controls->publish_playback(playback);
}

// Steps 6 to 12 of a pop-up, once it is decided that the toast window gets it.
void raise_toast(AppHandle& app, AppState& app_state, const Json& state) {
  // fetch_add returns the previous count, so the first pop-up is 1 and 0 stays free for the
  // placeholder {"seq":0} served before any pop-up.
  const std::uint64_t seq = app_state.toast_seq.fetch_add(1) + 1;
  Json payload = build_toast_payload(state, seq, std::chrono::system_clock::now());
  // build_toast_payload always writes a boolean here, and it must be read before the payload is
  // moved away below.
  const bool clickable = payload["clickable"].get<bool>();
  {
    std::lock_guard lock(app_state.toast.mutex);
    app_state.toast.payload = std::move(payload);
  }

  // Without a monitor answer the window keeps its previous position.
  if (auto monitor = app.current_monitor(kToastWindow))
    app.set_position(kToastWindow, toast_position(*monitor, shown_mini_window(app)));
  // A non-clickable card lets the pointer pass through it.
  app.set_ignore_cursor_events(kToastWindow, !clickable);

  const std::string number = std::to_string(seq);
  // A failed show is only logged; the remaining steps still run.
  if (auto shown = app.show_reporting(kToastWindow))
    debug_log_push_owned("toast " + number + " shown");
  else
    debug_log_push_owned("toast " + number + " show FAILED: " + shown.error);
  app.set_always_on_top(kToastWindow, true);

  // The local payload was moved into the shared record, so the pushed content is a copy taken from
  // there under the lock.
  Json current;
  {
    std::lock_guard lock(app_state.toast.mutex);
    if (app_state.toast.payload) current = *app_state.toast.payload;
  }
  // The `window.__setToast &&` guard makes the script a no-op when the page has not defined that
  // function.
  std::string script = "window.__setToast && window.__setToast(" + current.dump() + ");";
  if (auto pushed = app.eval_reporting(kToastWindow, std::move(script)))
    debug_log_push_owned("toast " + number + " content pushed");
  else
    debug_log_push_owned("toast " + number + " eval FAILED: " + pushed.error);
}

}  // namespace

std::optional<std::int64_t> posted_track_id(const Json& state) {
  const Json* track = member(state, "track");
  if (!track) return std::nullopt;
  const Json* id = member(*track, "id");
  if (!id) return std::nullopt;
  // Unsigned integers are checked first: 9223372036854775808 gives none instead of wrapping
  // negative, and floats such as 5.0 or strings such as "5" also give none.
  if (id->is_number_unsigned()) {
    const auto value = id->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (id->is_number_integer()) return id->get<std::int64_t>();
  return std::nullopt;
}

Json build_toast_payload(const Json& state, std::uint64_t seq, std::chrono::system_clock::time_point now) {
  // A static null gives the lookups below something to read when "track" is missing; title and
  // artist then fall back to empty strings.
  static const Json kNoTrack;
  const Json* found = member(state, "track");
  const Json& track = found ? *found : kNoTrack;
  const Json* clickable = member(state, "notifyClickable");
  const Json* art = member(state, "artUrl");

  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // A clock before the epoch clamps to 0 instead of wrapping; with now at 1000 ms the deadline is
  // 1000 + 4800 = 5800.
  const std::uint64_t wall_ms = since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;

  Json payload = Json::object();
  payload["seq"] = seq;
  payload["title"] = text_member(track, "title").value_or("");
  payload["artist"] = text_member(track, "artist").value_or("");
  payload["art"] = art && art->is_string() ? *art : Json(nullptr);
  payload["accent"] = text_member(state, "accent").value_or(std::string(kDefaultAccent));
  // Clickable unless a boolean member says otherwise; a missing or non-boolean member counts as
  // true.
  payload["clickable"] = clickable && clickable->is_boolean() ? clickable->get<bool>() : true;
  payload["deadline_ms"] = wall_ms + kToastShowMs;
  return payload;
}

bool main_in_foreground() {
  auto app = app_handle();
  if (!app || !app->window_exists(kMainWindow)) return false;
  // A focus query that gets no answer counts as not focused, so the pop-up is not suppressed.
  return app->is_focused(kMainWindow).value_or(false);
}

bool note_state_post(AppState& app_state, const Json& state) {
  static const Json kNoTrack;
  const Json* found = member(state, "track");
  const Json& track = found ? *found : kNoTrack;
  const auto id = posted_track_id(state);

  bool is_new;
  {
    auto& last = app_state.last_track_id;
    std::lock_guard lock(last.mutex);
    // New only when this post has an id that differs from the last post's; an id-less post clears
    // the record. Ids 7, 7 make the second not new, while 7, none, 7 makes the third new again.
    is_new = id && last.id != id;
    last.id = id;
  }

  // Called after the track lock is released, so the track and media-controls mutexes never nest.
  feed_media_controls(state, track, id.has_value());
  return is_new;
}

void apply_state_post(AppState& app_state, const Json& state) {
  if (note_state_post(app_state, state)) raise_popup(app_state, state);
}

void raise_popup(AppState& app_state, const Json& state) {
  const Json* popups = member(state, "notifyPopups");
  // Popups are on only when notifyPopups is a boolean true. The cheap checks come before the
  // foreground check, which asks the window system; each early return logs its reason.
  if (!popups || !popups->is_boolean() || !popups->get<bool>()) return debug_log_push("suppressed: popups disabled");
  if (main_in_foreground()) return debug_log_push("suppressed: app in foreground");
  auto app = app_handle();
  if (!app) return debug_log_push("no app handle");
  if (!app->window_exists(kToastWindow)) return debug_log_push("toast window missing");
  raise_toast(*app, app_state, state);
}

void handle_toast_data(const RequestContext& ctx, Request&&, ResponseWriterPtr writer) {
  Json copy;
  {
    std::lock_guard lock(ctx.state.toast.mutex);
    if (ctx.state.toast.payload) copy = *ctx.state.toast.payload;
  }
  // Before any pop-up the record holds nothing, so the page gets seq 0, a number no real pop-up
  // uses.
  if (copy.is_null()) copy = Json{{"seq", 0}};
  reply(writer, http::status::ok, copy);
}

void handle_toast_ready(const RequestContext&, Request&&, ResponseWriterPtr writer) {
  debug_log_push("toast page loaded and scripting");
  reply_no_content(writer);
}

void handle_toast_click(const RequestContext&, Request&&, ResponseWriterPtr writer) {
  // Runs on the window thread and only while the client is still connected; the reply is sent even
  // when there is no app handle or window.
  post_window_work(writer, [writer] {
    if (auto app = app_handle()) {
      if (app->window_exists(kMainWindow)) {
        app->show(kMainWindow);
        app->unminimize(kMainWindow);
        app->set_focus(kMainWindow);
      }
      if (app->window_exists(kToastWindow)) app->close(kToastWindow);
    }
    reply_no_content(writer);
  });
}

void handle_control_debug(const RequestContext& ctx, Request&&, ResponseWriterPtr writer) {
  // The debug object asks windows, so it is built on the window thread.
  post_window_work(writer, [&state = ctx.state, writer] { reply(writer, http::status::ok, control_debug(state)); });
}

Json control_debug(AppState& app_state) {
  Json debug = Json::object();
  debug["toastLog"] = debug_log_lines();
  debug["toastSeq"] = app_state.toast_seq.load();
  // Nulls by default, so the object keeps the same keys when the toast window or one of its
  // queries gives no answer.
  debug["toastVisible"] = nullptr;
  debug["toastPosition"] = nullptr;
  debug["toastSize"] = nullptr;
  auto app = app_handle();
  if (app && app->window_exists(kToastWindow)) {
    if (auto visible = app->is_visible(kToastWindow)) debug["toastVisible"] = *visible;
    if (auto position = app->outer_position(kToastWindow)) debug["toastPosition"] = {position->x, position->y};
    if (auto size = app->outer_size(kToastWindow)) debug["toastSize"] = {size->width, size->height};
  }
  {
    auto& last = app_state.last_track_id;
    std::lock_guard lock(last.mutex);
    debug["lastTrack"] = last.id ? Json(*last.id) : Json(nullptr);
  }
  debug["mainInForeground"] = main_in_foreground();
  return debug;
}

}  // namespace kelvo
