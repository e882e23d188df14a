// The song pop-up: its records (held in `AppState`) and the work every state post does besides
// being stored (track change, media-controls feed, pop-up). Its window's size and placement are
// in server/bridge/side_windows.hpp.
//
// The record keeping runs on the control server's worker threads, several posts at a time; what
// asks the windows runs on the window thread (server/bridge/window_work.hpp). No lock is held
// across another lock or across a window request; window requests wait for the event loop's
// answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "server/bridge/side_windows.hpp"
#include "server/http.hpp"

namespace kelvo {

inline constexpr std::string_view kDefaultAccent = "#ffb1cf";
inline constexpr std::uint64_t kToastShowMs = 4800;

struct ToastState {
  std::mutex mutex;
  std::optional<Json> payload;  // the current pop-up payload; guarded by mutex, never emptied
};

// The track id of the latest state post; none when that post had none.
struct LastTrackId {
  std::mutex mutex;
  std::optional<std::int64_t> id;  // guarded by mutex
};

// Pop-ups raised so far; 0 = none yet, the first pop-up is 1. Read without a lock.
using ToastSeq = std::atomic<std::uint64_t>;

struct AppState;

// The track id of a posted state: "track"."id" when it is an integer in the signed 64-bit range.
std::optional<std::int64_t> posted_track_id(const Json& state);

// The pop-up payload for a posted state, pop-up number `seq`, built at wall-clock time `now`.
Json build_toast_payload(const Json& state, std::uint64_t seq, std::chrono::system_clock::time_point now);

// True only when there is an app handle, a main window, and that window answers that it is focused.
bool main_in_foreground();

// What a POST /control/state does besides being stored; never fails. The two halves:
// `note_state_post` (the track change and the media controls, no window request) runs before the
// body is stored and returns whether the post names a new track; only then does `raise_popup`
// (the pop-up decision and the pop-up, window requests) follow, on the window thread.
void apply_state_post(AppState& app_state, const Json& state);
bool note_state_post(AppState& app_state, const Json& state);
void raise_popup(AppState& app_state, const Json& state);

// The diagnostic object of /control/debug (asks the toast and main windows).
Json control_debug(AppState& app_state);

}  // namespace kelvo
