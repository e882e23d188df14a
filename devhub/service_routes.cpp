// The service's two route tables: its API, and the test seams under "/__devhub/". Where patterns
// overlap, the earlier route wins.
#include "devhub/service.hpp"

namespace kelvo::devhub {

// Builds the API table on the first call as a function-local static, so every later call returns
// the same object. Order matters where two patterns could fit one path: "books/library" sits
// before "books/{}", so GET books/library reaches book_library rather than book_details with
// "library" as its parameter.
const RouteTable& Service::api_routes() {
  using A = Access;
  using S = Service;
  static const RouteTable table(
      {
          {kGet, "health", A::Open, &S::health},
          {kPost, "device-requests", A::Open, &S::request_access},
          {kPost, "device-requests/{}/status", A::Open, &S::access_status},
          {kGet, "art/{}", A::Open, &S::track_artwork},
          {kGet, "covers/{}", A::Open, &S::cover_picture},

          {kPost, "auth/verify", A::Token, &S::verify_token},
          {kPost, "auth/rotate", A::Token, &S::rotate_token},
          {kGet, "events", A::Token, &S::open_event_stream},
          {kGet, "stream/{}", A::TokenOrQuery, &S::track_stream},
          {kGet, "artwork-key", A::Token, &S::artwork_key_reply},

          {kGet, "library/tracks", A::Token, &S::library_tracks},
          {kGet, "library/disliked", A::Token, &S::disliked_tracks},
          {kPost, "track/{}/rate", A::Token, &S::rate_track},
          {kGet, "track/{}/lyrics", A::Token, &S::track_lyrics},
          {kGet, "discovery/current", A::Token, &S::discovery_picks},
          {kGet, "play-events/recent", A::Token, &S::recent_plays},
          {kPost, "play-events", A::Token, &S::add_play_events},

          {kGet, "playlists", A::Token, &S::list_playlists},
          {kPost, "playlists", A::Token, &S::create_playlist},
          {kPost, "playlists/generate", A::Token, &S::generate_playlist},
          {kGet, "playlists/{}", A::Token, &S::playlist_entries},
          {kPatch, "playlists/{}", A::Token, &S::rename_playlist},
          {kDelete, "playlists/{}", A::Token, &S::delete_playlist},
          {kPost | kPut, "playlists/{}/tracks", A::Token, &S::set_playlist_tracks},
          {kDelete, "playlists/{}/tracks/{}", A::Token, &S::remove_playlist_track},

          {kPost, "radio", A::Token, &S::start_station},
          {kGet, "radio/current", A::Token, &S::current_station},
          {kDelete, "radio/{}", A::Token, &S::stop_station},
          {kPost, "radio/{}/played", A::Token, &S::station_played},
          {kPost, "radio/{}/steer", A::Token, &S::steer_station},
          {kPost, "radio/{}/save", A::Token, &S::save_station},

          {kGet, "catalog/search", A::Token, &S::search_catalog},
          {kGet, "catalog/artist/{}", A::Token, &S::catalog_artist},
          {kGet, "catalog/album/{}", A::Token, &S::catalog_album},
          {kPost, "catalog/get", A::Token, &S::request_from_catalog},
          {kGet, "catalog/requests", A::Token, &S::list_requests},
          {kDelete, "catalog/requests/{}", A::Token, &S::cancel_request},
          {kGet, "follows", A::Token, &S::list_follows},
          {kPut, "follows", A::Token, &S::follow_artist},
          {kDelete, "follows/{}", A::Token, &S::unfollow_artist},

          {kGet, "books/search", A::Token, &S::search_books},
          {kPost, "books/get", A::Token, &S::get_book},
          {kGet, "books/library", A::Token, &S::book_library},
          {kGet, "books/series/{}", A::Token, &S::book_series},
          {kGet, "books/{}", A::Token, &S::book_details},
          {kGet, "books/library/{}", A::Token, &S::library_book},
          {kDelete, "books/library/{}", A::Token, &S::remove_library_book},
          {kPut, "books/library/{}/progress", A::Token, &S::set_book_progress},
          {kPost, "books/library/{}/bookmarks", A::Token, &S::add_bookmark},
          {kDelete, "books/library/{}/bookmarks/{}", A::Token, &S::remove_bookmark},
          {kGet, "books/library/{}/chapters/{}/stream", A::TokenOrQuery, &S::chapter_stream},
          {kAny, "books/library/{}/*", A::Token, &S::other_library_book_call},

          {kGet, "stats/top", A::Token, &S::top_plays},
          {kGet, "stats/listening-time", A::Token, &S::listening_time},
          {kGet, "stats/on-this-day", A::Token, &S::on_this_day},
          {kGet, "stats/wrapped/{}", A::Token, &S::wrapped_year},

          {kGet, "notifications", A::Token, &S::list_notifications},
          {kPost, "notifications/read-all", A::Token, &S::read_all_notifications},
          {kPost, "notifications/{}/read", A::Token, &S::read_notification},
          {kGet, "me/preferences", A::Token, &S::get_preferences},
          {kPut, "me/preferences", A::Token, &S::set_preferences},
      },
      404, "no such call");
  // The reference is to the static above, so callers may keep it for the whole run.
  return table;
}

// Builds the seam table once in the same way. It is kept apart from the API table, its paths are
// all under __devhub/ and Open, and it carries its own 404 text.
const RouteTable& Service::seam_routes() {
  using A = Access;
  using S = Service;
  // Method-specific entries come before the kAny entry on the same path. DELETE __devhub/calls
  // clears the log while every other method lists it, and POST or PUT __devhub/clock sets the
  // clock while any other method reports its status. Swapping either pair would let the kAny entry
  // take every method.
  static const RouteTable table(
      {
          {kDelete, "__devhub/calls", A::Open, &S::clear_calls},
          {kAny, "__devhub/calls", A::Open, &S::list_calls},
          {kGet, "__devhub/events", A::Open, &S::recent_events},
          {kPost, "__devhub/events", A::Open, &S::push_event},
          {kDelete, "__devhub/faults", A::Open, &S::clear_faults},
          {kGet, "__devhub/faults", A::Open, &S::list_faults},
          {kPost, "__devhub/faults", A::Open, &S::add_fault},
          {kPost | kPut, "__devhub/clock", A::Open, &S::set_clock},
          {kAny, "__devhub/clock", A::Open, &S::clock_status},
          {kGet, "__devhub/status", A::Open, &S::service_status},
          {kGet, "__devhub/library", A::Open, &S::library_contents},
          {kGet, "__devhub/device-requests", A::Open, &S::list_access_requests},
          {kPost, "__devhub/device-requests/{}/approve", A::Open, &S::approve_access_request},
          {kPost, "__devhub/device-requests/{}/deny", A::Open, &S::deny_access_request},
          {kPost, "__devhub/enrolment", A::Open, &S::set_enrolment},
      },
      404, "no such seam");
  // Like the API table, one object serves the whole run.
  return table;
}

}  // namespace kelvo::devhub
