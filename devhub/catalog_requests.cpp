// Catalogue requests: a track or an album asked for runs queued → downloading → importing →
// done, one request at a time, and then its songs are in the library.
#include <algorithm>
#include <map>

#include "devhub/service.hpp"
#include "devhub/text.hpp"

namespace kelvo::devhub {

namespace {

// Timings of a request's steps, in service seconds.
constexpr double kRequestStep = 0.4;
// A normal request takes five 20% steps and one import wait: 5 × 0.4 + 0.8 = 2.8 service seconds.
constexpr double kImportTime = 0.8;

}  // namespace

// A queue_position of 0 or less shows as null. Album songs are looked up as tracks_[id - 1], which
// relies on each track id n sitting at index n - 1.
Json Service::request_json(const CatalogRequest& r, int queue_position) const {
  Json songs = Json::array();
  if (r.kind == "album")
    for (std::size_t i = 0; i < r.track_ids.size(); ++i)
      songs.push_back(
          {{"name", tracks_[static_cast<std::size_t>(r.track_ids[i] - 1)].title}, {"done", r.songs_done[i]}});
  return {{"id", r.id},
          {"kind", r.kind},
          {"title", r.title},
          {"album", r.album},
          {"artist", r.artist},
          {"cover_url", r.cover_url},
          {"state", r.state},
          {"progress", r.progress},
          {"queue_position", queue_position > 0 ? Json(queue_position) : Json(nullptr)},
          {"detail", r.detail},
          {"songs", songs}};
}

// Marks each track as in the library with its origin cleared, which makes catalog_state report
// "have". When a playlist is given, all the ids are appended to it.
void Service::import_request(CatalogRequest& r) {
  for (int id : r.track_ids) {
    Track* t = track(id);
    t->in_library = true;
    t->origin.clear();
  }
  if (r.playlist_id)
    for (auto& p : playlists_)
      if (p.id == *r.playlist_id) p.track_ids.insert(p.track_ids.end(), r.track_ids.begin(), r.track_ids.end());
  r.state = "done";
  r.progress = 100;
  std::fill(r.songs_done.begin(), r.songs_done.end(), true);
  add_notification("request", "Added to your library",
                   (r.kind == "album" ? r.album : r.title) + (r.artist.empty() ? "" : " by " + r.artist));
  publish("library");
  if (r.playlist_id) publish("playlist");
}

// Starts the oldest queued request when none is running; requests run one at a time.
void Service::pump_requests() {
  // Oldest means first in requests_ order.
  if (active_request_) return;
  for (auto& r : requests_) {
    if (r.state != "queued") continue;
    active_request_ = r.id;
    r.state = "downloading";
    r.progress = 0;
    int id = r.id;
    publish("request");
    // The callback captures the id, not a reference, so it looks the request up again after
    // requests_ may have grown.
    scheduler_.after(kRequestStep, [this, id] { advance_request(id); });
    return;
  }
}

void Service::advance_request(int request_id) {
  std::lock_guard lock(mutex_);
  auto it =
      std::find_if(requests_.begin(), requests_.end(), [&](const CatalogRequest& r) { return r.id == request_id; });
  // A cancelled request, or one that is no longer active, turns a pending callback into a no-op.
  // Cancelling therefore needs no way to revoke the timer.
  if (it == requests_.end() || active_request_ != request_id) return;
  CatalogRequest& r = *it;
  if (r.state == "downloading") {
    // An instant request, one whose tracks were all already obtainable, jumps to 100 at its first
    // step.
    r.progress = r.instant ? 100 : std::min(100, r.progress + 20);
    for (std::size_t i = 0; i < r.songs_done.size(); ++i)
      r.songs_done[i] = (i + 1) * 100 <= static_cast<std::size_t>(r.progress) * r.songs_done.size();
    if (r.progress >= 100) r.state = "importing";
    publish("request");
    scheduler_.after(r.state == "importing" ? kImportTime : kRequestStep,
                     [this, request_id] { advance_request(request_id); });
    return;
  }
  // The slot is freed before pump_requests runs, because pump_requests returns at once while a
  // request is active.
  if (r.state == "importing") {
    import_request(r);
    active_request_.reset();
    publish("request");
    pump_requests();
  }
}

Reply Service::request_from_catalog(const Call& call, const Params&) {
  auto body = json_body(call);
  // A missing body gives an empty kind, so the call returns 400 before the body is dereferenced
  // below.
  std::string kind = body && (*body)["kind"].is_string() ? (*body)["kind"].get<std::string>() : "";
  if (kind != "track" && kind != "album") return Reply::error(400, "kind must be track or album");
  CatalogRequest r;
  r.id = next_request_id_++;
  r.kind = kind;
  auto text = [&](const char* key) {
    return (*body)[key].is_string() ? (*body)[key].get<std::string>() : std::string();
  };
  r.title = text("title");
  r.album = text("album");
  r.artist = text("artist");
  r.cover_url = text("cover_url");
  // deezer_id may arrive as a string or as a number. A number is compared by its JSON text, so 42
  // is compared as "42".
  std::string wanted =
      (*body)["deezer_id"].is_string() ? (*body)["deezer_id"].get<std::string>() : (*body)["deezer_id"].dump();
  for (const auto& t : tracks_)
    if (std::to_string(kind == "track" ? t.deezer_id : t.album_deezer_id) == wanted && (kind == "album" || t.deezer_id))
      r.track_ids.push_back(t.id);
  // A request that finds nothing is still stored and listed as failed, but it is never queued. The
  // reply is 202 either way.
  if (r.track_ids.empty()) {
    r.state = "failed";
    r.detail = "Not found in the catalogue";
  } else {
    r.songs_done.assign(r.track_ids.size(), false);
    r.instant = std::all_of(r.track_ids.begin(), r.track_ids.end(),
                            [&](int id) { return catalog_state(*track(id)) != "available"; });
    r.state = "queued";
  }
  requests_.push_back(r);
  publish("request");
  if (r.state == "queued") pump_requests();
  return Reply::json(202, {{"id", r.id}});
}

Reply Service::list_requests(const Call&, const Params&) {
  Json list = Json::array();
  // Queued requests are numbered in list order, starting at 1 when a request is running and at 0
  // otherwise, and request_json shows 0 as null. The list itself is newest first.
  int ahead = active_request_ ? 1 : 0;
  std::map<int, int> positions;
  for (const auto& r : requests_)
    if (r.state == "queued") positions[r.id] = ahead++;
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it)
    list.push_back(request_json(*it, positions.count(it->id) ? positions[it->id] : 0));
  return Reply::json(200, list);
}

Reply Service::cancel_request(const Call&, const Params& p) {
  for (auto& r : requests_) {
    if (std::to_string(r.id) != p[0]) continue;
    // Only queued or downloading requests can be cancelled. Importing, done, failed or cancelled
    // ones give 409.
    if (r.state != "queued" && r.state != "downloading") return Reply::error(409, "request is " + r.state);
    r.state = "cancelled";
    // Freeing the slot lets pump_requests start the next queued request at once. The cancelled
    // request's pending callback then finds it inactive.
    if (active_request_ == r.id) active_request_.reset();
    publish("request");
    pump_requests();
    return Reply::empty();
  }
  return Reply::error(404, "no such request");
}

}  // namespace kelvo::devhub
