// The catalogue: search, an artist's albums, an album's tracks, and the artists followed.
#include <algorithm>

#include "devhub/service.hpp"
#include "devhub/text.hpp"

namespace kelvo::devhub {

// A library track with no origin is "have". One in the pool, or in the library but still carrying
// an origin, is "in_pool". Anything else is "available".
std::string Service::catalog_state(const Track& t) const {
  if (t.in_library && t.origin.empty()) return "have";
  if (t.in_pool || t.in_library) return "in_pool";
  return "available";
}

// Folds the states of every track with that album id: the album is "have" only when all its tracks
// are, and "in_pool" when none is "available". An id with no tracks comes out "have", because both
// flags stay true.
std::string Service::album_state(long long album_deezer_id) const {
  bool all_have = true, all_quick = true;
  for (const auto& t : tracks_) {
    if (t.album_deezer_id != album_deezer_id) continue;
    auto st = catalog_state(t);
    all_have = all_have && st == "have";
    all_quick = all_quick && st != "available";
  }
  return all_have ? "have" : all_quick ? "in_pool" : "available";
}

// Uses the first album with that id, or returns an empty string when none matches.
std::string Service::cover_url(long long album_deezer_id, const Call& call) const {
  for (const auto& a : albums_)
    if (a.deezer_id == album_deezer_id) return public_base(call) + "/covers/" + a.cover;
  return "";
}

Json Service::catalog_track_json(const Track& t, const Call& call) const {
  return Json{{"deezer_id", t.deezer_id},
              {"title", t.title},
              {"artist", t.artist},
              {"album", t.album},
              {"cover_url", cover_url(t.album_deezer_id, call)},
              {"state", catalog_state(t)}};
}

Json Service::catalog_album_json(const AlbumPlan& a, const Call& call) const {
  return Json{{"deezer_id", a.deezer_id},
              {"album", a.album},
              {"artist", a.artist},
              {"cover_url", public_base(call) + "/covers/" + a.cover},
              {"state", album_state(a.deezer_id)}};
}

Json Service::catalog_artist_json(const ArtistPlan& a, const Call& call) const {
  // album_count counts albums whose artist text equals the name; it does not match by id.
  auto albums =
      std::count_if(albums_.begin(), albums_.end(), [&](const AlbumPlan& album) { return album.artist == a.name; });
  return {{"deezer_id", a.deezer_id},
          {"name", a.name},
          {"picture_url", a.picture.empty() ? "" : public_base(call) + "/covers/" + a.picture},
          {"album_count", albums}};
}

Reply Service::search_catalog(const Call& call, const Params&) {
  auto q = words_of(query_value(call, "q"));
  Json tracks = Json::array(), albums = Json::array(), artists = Json::array();
  // Discovery tracks are left out. The caps of 20 tracks, 10 albums and 10 artists only stop
  // adding; every row is still scanned. "top" is the first listed track, or null.
  for (const auto& t : tracks_)
    if (t.origin != "discovery" && matches_words(q, {t.title, t.artist, t.album}) && tracks.size() < 20)
      tracks.push_back(catalog_track_json(t, call));
  for (const auto& a : albums_)
    if (matches_words(q, {a.album, a.artist}) && albums.size() < 10) albums.push_back(catalog_album_json(a, call));
  for (const auto& a : artists_)
    if (a.name != "Various Artists" && matches_words(q, {a.name}) && artists.size() < 10)
      artists.push_back(catalog_artist_json(a, call));
  Json top = tracks.empty() ? Json(nullptr) : tracks[0];
  return Reply::json(200, {{"top", top}, {"tracks", tracks}, {"albums", albums}, {"artists", artists}});
}

Reply Service::catalog_artist(const Call& call, const Params& p) {
  std::string name = query_value(call, "name");
  // The name query value is a fallback. An artist whose id text equals the segment overrides it,
  // with the last such artist winning, and albums are then chosen by that name.
  for (const auto& a : artists_)
    if (std::to_string(a.deezer_id) == p[0]) name = a.name;
  Json list = Json::array();
  for (const auto& a : albums_)
    if (a.artist == name) list.push_back(catalog_album_json(a, call));
  return Reply::json(200, list);
}

Reply Service::catalog_album(const Call& call, const Params& p) {
  Json list = Json::array();
  // Tracks come in track-table order. The 404 is given only when no track has that album id.
  for (const auto& t : tracks_)
    if (std::to_string(t.album_deezer_id) == p[0]) list.push_back(catalog_track_json(t, call));
  if (list.empty()) return Reply::error(404, "no such album");
  return Reply::json(200, list);
}

// A picture given as "@path" is one of ours and is named on the caller's road.
Reply Service::list_follows(const Call& call, const Params&) {
  Json list = Json::array();
  for (const auto& f : follows_)
    list.push_back({{"deezer_id", f.deezer_id},
                    {"name", f.name},
                    {"picture_url", f.picture_url.is_string() && f.picture_url.get<std::string>().starts_with("@")
                                        ? Json(public_base(call) + "/" + f.picture_url.get<std::string>().substr(1))
                                        : f.picture_url}});
  return Reply::json(200, list);
}

Reply Service::follow_artist(const Call& call, const Params&) {
  auto body = json_body(call);
  // A missing or empty name is refused. deezer_id and picture_url keep whatever JSON type was
  // sent, or become null.
  if (!body || !(*body)["name"].is_string() || (*body)["name"].get<std::string>().empty())
    return Reply::error(400, "name is required");
  Follow f{body->value("deezer_id", Json(nullptr)), (*body)["name"].get<std::string>(),
           body->value("picture_url", Json(nullptr))};
  // Drops any follow with the same name, or with the same id when one is given, then appends.
  // Following an artist again therefore moves it to the end.
  std::erase_if(follows_, [&](const Follow& x) {
    return x.name == f.name || (!f.deezer_id.is_null() && x.deezer_id == f.deezer_id);
  });
  follows_.push_back(f);
  return Reply::empty();
}

Reply Service::unfollow_artist(const Call&, const Params& p) {
  std::erase_if(follows_, [&](const Follow& f) {
    // A string id is compared as it is. Any other id is compared by its JSON text, so 42 matches
    // "42" and a null id matches "null". An unknown id still gets an empty reply.
    return (f.deezer_id.is_string() ? f.deezer_id.get<std::string>() : f.deezer_id.dump()) == p[0];
  });
  return Reply::empty();
}

}  // namespace kelvo::devhub
