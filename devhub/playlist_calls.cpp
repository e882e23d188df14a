// Playlists: the list, making one by name or from a prompt, renaming, deleting and their tracks.
#include <algorithm>
#include <functional>

#include "devhub/service.hpp"
#include "devhub/text.hpp"

namespace kelvo::devhub {

namespace {

// Appends to ids without clearing it; a missing or non-array track_ids, or any element that is not
// an integer, fails the whole list.
bool read_id_list(const Json& body, std::vector<int>& ids) {
  const Json& list = member(body, "track_ids");
  if (!list.is_array()) return false;
  for (const auto& v : list) {
    if (!v.is_number_integer()) return false;
    ids.push_back(v.get<int>());
  }
  return true;
}

// A name must be a non-empty string; no body, a missing member or a number all count as no name.
bool has_name(const std::optional<Json>& body) {
  if (!body) return false;
  const Json& name = member(*body, "name");
  return name.is_string() && !name.get<std::string>().empty();
}

}  // namespace

// Takes next_playlist_id_ and then advances it, so this method does not hand out the id of a
// deleted playlist again; the track list is stored as given, unchecked.
int Service::add_playlist(std::string name, std::vector<int> track_ids) {
  int id = next_playlist_id_++;
  playlists_.push_back({id, std::move(name), std::move(track_ids)});
  return id;
}

// A linear search on the id's decimal text, so route segments need no parsing; the pointer is into
// playlists_ and holds only until that vector changes.
Service::Playlist* Service::find_playlist(const std::string& id) {
  for (auto& p : playlists_)
    if (std::to_string(p.id) == id) return &p;
  return nullptr;
}

Reply Service::list_playlists(const Call&, const Params&) {
  Json list = Json::array();
  for (const auto& p : playlists_)
    list.push_back({{"id", p.id}, {"name", p.name}, {"track_count", p.track_ids.size()}});
  return Reply::json(200, list);
}

Reply Service::create_playlist(const Call& call, const Params&) {
  auto body = json_body(call);
  if (!has_name(body)) return Reply::error(400, "name is required");
  int id = add_playlist((*body)["name"].get<std::string>(), {});
  publish("playlist");
  return Reply::json(201, {{"id", id}});
}

// With minutes given, up to 400 candidates are picked and then cut to a running length; otherwise
// count decides, 25 by default, clamped to 1..200 and truncated, so 12.9 gives 12. The seed is the
// prompt's hash, so within one run the same prompt gives the same picks.
Reply Service::generate_playlist(const Call& call, const Params&) {
  auto body = json_body(call);
  if (!body || !(*body)["prompt"].is_string() || !has_name(body))
    return Reply::error(400, "prompt and name are required");
  const std::string prompt = (*body)["prompt"].get<std::string>();
  std::size_t count = 25;
  double minutes = 0;
  if ((*body)["count"].is_number())
    count = static_cast<std::size_t>(std::clamp((*body)["count"].get<double>(), 1.0, 200.0));
  if ((*body)["minutes"].is_number()) minutes = std::clamp((*body)["minutes"].get<double>(), 1.0, 600.0);
  auto chosen =
      pick_tracks(prompt, {}, minutes > 0 ? 400 : count, static_cast<unsigned>(std::hash<std::string>{}(prompt)));
  if (minutes > 0) {
    double total = 0;
    std::size_t keep = 0;
    while (keep < chosen.size() && total < minutes * 60) total += track(chosen[keep++])->duration_sec;
    chosen.resize(keep);
  }
  int id = add_playlist((*body)["name"].get<std::string>(), chosen);
  // Only a JSON true asks for new finds; a string "true" or a missing member is ignored.
  if ((*body)["allow_new"].is_boolean() && (*body)["allow_new"].get<bool>())
    request_new_finds(id, (*body)["name"].get<std::string>());
  publish("playlist");
  return Reply::json(200, {{"playlist_id", id}});
}

// Songs not yet owned arrive later through a catalogue request and then join the playlist.
void Service::request_new_finds(int playlist_id, const std::string& name) {
  CatalogRequest r;
  r.id = next_request_id_++;
  r.kind = "album";
  r.album = name;
  r.artist = "New finds";
  r.state = "queued";
  r.playlist_id = playlist_id;
  // At most two tracks not yet in the library are taken, in tracks_ order; with none, no request
  // is queued.
  for (const auto& t : tracks_)
    if (!t.in_library && r.track_ids.size() < 2) r.track_ids.push_back(t.id);
  if (r.track_ids.empty()) return;
  r.songs_done.assign(r.track_ids.size(), false);
  requests_.push_back(r);
  publish("request");
  pump_requests();
}

Reply Service::playlist_entries(const Call&, const Params& p) {
  Playlist* playlist = find_playlist(p[0]);
  if (!playlist) return Reply::error(404, "no such playlist");
  Json list = Json::array();
  for (std::size_t i = 0; i < playlist->track_ids.size(); ++i)
    list.push_back({{"track_id", playlist->track_ids[i]}, {"position", i}});
  return Reply::json(200, list);
}

Reply Service::rename_playlist(const Call& call, const Params& p) {
  Playlist* playlist = find_playlist(p[0]);
  if (!playlist) return Reply::error(404, "no such playlist");
  auto body = json_body(call);
  if (!has_name(body)) return Reply::error(400, "name is required");
  playlist->name = (*body)["name"].get<std::string>();
  publish("playlist");
  return Reply::empty();
}

Reply Service::delete_playlist(const Call&, const Params& p) {
  Playlist* playlist = find_playlist(p[0]);
  if (!playlist) return Reply::error(404, "no such playlist");
  int id = playlist->id;
  // Removes by id rather than through the pointer, then drops the station's link to this playlist
  // so it does not name a deleted one.
  std::erase_if(playlists_, [&](const Playlist& x) { return x.id == id; });
  if (station_ && station_->playlist_id == id) station_->playlist_id.reset();
  publish("playlist");
  return Reply::empty();
}

// POST adds the tracks at the end, PUT makes them the whole list.
Reply Service::set_playlist_tracks(const Call& call, const Params& p) {
  Playlist* playlist = find_playlist(p[0]);
  if (!playlist) return Reply::error(404, "no such playlist");
  auto body = json_body(call);
  std::vector<int> ids;
  if (!body || !read_id_list(*body, ids)) return Reply::error(400, "track_ids must be a list of ids");
  // Every id is checked before anything changes, so one unknown id leaves the playlist as it was.
  for (int id : ids)
    if (!track(id)) return Reply::error(400, "no such track " + std::to_string(id));
  // Any method but POST replaces the list; duplicates in the body are kept either way.
  if (call.method == "POST") {
    playlist->track_ids.insert(playlist->track_ids.end(), ids.begin(), ids.end());
  } else {
    playlist->track_ids = ids;
  }
  publish("playlist");
  return Reply::empty();
}

Reply Service::remove_playlist_track(const Call&, const Params& p) {
  Playlist* playlist = find_playlist(p[0]);
  if (!playlist) return Reply::error(404, "no such playlist");
  auto id = parse_int(p[1]);
  if (!id) return Reply::error(404, "no such track");
  // Removes every occurrence of the id; an id not in the list still succeeds and still publishes.
  std::erase(playlist->track_ids, *id);
  publish("playlist");
  return Reply::empty();
}

}  // namespace kelvo::devhub
