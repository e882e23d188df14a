// The service's living parts: stations that curate themselves, catalogue requests that move
// through their states, audiobooks, listening statistics and device enrolment.
#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <random>

#include "devhub/service.hpp"
#include "devhub/service_util.hpp"

namespace kelvo::devhub {

namespace {

// HEAD is treated as a read, so every route that checks this answers HEAD exactly as it answers
// GET.
bool is_get(const Call& call) { return call.method == "GET" || call.method == "HEAD"; }

// Timings of the service's processes, in service seconds.
constexpr double kCurateDelay = 0.8;
// A station's new find stays "queued" for this long, then "downloading" for kFetchDownload more,
// so it becomes ready about 2.0 service seconds after its row appears.
constexpr double kFetchQueued = 0.8;
constexpr double kFetchDownload = 1.2;
// Each step adds 20 to a request's progress, so a request that is not instant downloads in five
// steps (2.0 s) and is then imported kImportTime later.
constexpr double kRequestStep = 0.4;
constexpr double kImportTime = 0.8;
// A pending access request counts as expired once it is polled more than 600 service seconds after
// it was made; nothing expires it in between.
constexpr double kEnrolmentExpiry = 600;

}  // namespace

// Only library tracks with no origin that are not disliked and not in exclude are eligible. Tracks
// hitting any query word come first, then the rest, each group shuffled by an mt19937 seeded with
// salt, so the same salt and state give the same order. With empty words nothing can hit, and all
// eligible tracks land in the second group.
std::vector<int> Service::pick_tracks(const std::string& words, const std::set<int>& exclude, std::size_t count,
                                      unsigned salt) const {
  auto query = words_of(words);
  std::vector<int> matching, others;
  for (const auto& t : tracks_) {
    if (!t.in_library || !t.origin.empty() || t.state == "disliked" || exclude.count(t.id)) continue;
    // Two-digit decade label a word can match, e.g. year 1987: 1987/10 = 198, 198 % 10 = 8, 8 * 10
    // = 80, giving "80s". A track without a year gets an empty label.
    std::string decade = t.year ? std::to_string(*t.year / 10 % 10 * 10) + "s" : "";
    bool hit = false;
    // Each query word is checked by itself, so one matching word is enough to put the track in the
    // first group.
    for (const auto& q : query)
      if (matches_words({q}, {t.title, t.artist, t.album_artist, t.album, t.mood, decade})) hit = true;
    (hit ? matching : others).push_back(t.id);
  }
  // One generator serves both shuffles, so the order of the second group also depends on how many
  // tracks the first one had.
  std::mt19937 rng(salt);
  std::shuffle(matching.begin(), matching.end(), rng);
  std::shuffle(others.begin(), others.end(), rng);
  matching.insert(matching.end(), others.begin(), others.end());
  // resize only ever shrinks here: with fewer eligible tracks than count the list is simply
  // shorter, and a count of 0 gives an empty list.
  if (matching.size() > count) matching.resize(count);
  return matching;
}

// Gives JSON null when no station is running; a row still being fetched has a null track_id.
Json Service::station_json() const {
  if (!station_) return nullptr;
  const Station& st = *station_;
  Json rows = Json::array();
  for (const auto& r : st.rows)
    rows.push_back({{"row_id", r.row_id},
                    {"track_id", r.track_id ? Json(*r.track_id) : Json(nullptr)},
                    {"title", r.title},
                    {"artist", r.artist},
                    {"reason", r.reason},
                    {"state", r.state},
                    {"position", r.position}});
  return {{"id", st.id},
          {"kind", st.kind},
          {"seed", st.seed},
          {"status", st.status},
          {"position", st.position},
          {"curating", st.curating},
          {"direction", st.direction},
          {"playlist_id", st.playlist_id ? Json(*st.playlist_id) : Json(nullptr)},
          {"tracks", rows}};
}

// Adds rows to the station: songs from the library, ready at once, and maybe one new find that
// the service first fetches into the library.
void Service::curate(int station_id, int library_rows, bool new_find) {
  // Runs from scheduled tasks that can outlive the station, so a stopped station, a replaced one
  // (different id) or one that is no longer "active" makes the call do nothing. The caller holds
  // mutex_.
  if (!station_ || station_->id != station_id || station_->status != "active") return;
  Station& st = *station_;
  // Both ready and pending tracks are collected so that neither the library picks nor the new find
  // repeat a song already on the station.
  std::set<int> used;
  for (const auto& r : st.rows) {
    if (r.track_id) used.insert(*r.track_id);
    if (r.pending_track) used.insert(r.pending_track);
  }
  // The words that steer the picks are the steer direction plus, for a prompt station, the seed's
  // prompt text.
  std::string words = st.direction;
  std::string seed_artist = st.seed.is_object() && st.seed["artist"].is_string() ? st.seed["artist"].get<std::string>() : "";
  if (st.kind == "prompt" && st.seed.is_object() && st.seed["prompt"].is_string()) words += " " + st.seed["prompt"].get<std::string>();
  std::vector<int> chosen;
  // Seed artist songs are taken in library order, at most library_rows / 2 + 1 of them; with 3
  // rows that is 2.
  if (words.empty() && !seed_artist.empty()) {  // the seed's artist first
    for (const auto& t : tracks_)
      if (t.in_library && t.origin.empty() && t.state != "disliked" && !used.count(t.id) &&
          (t.artist == seed_artist || t.album_artist == seed_artist) && chosen.size() < static_cast<std::size_t>(library_rows) / 2 + 1)
        chosen.push_back(t.id);
  }
  // An unsteered DJ station tops up with favourites until chosen holds 2 tracks; seed artist songs
  // already chosen count toward that limit.
  if (words.empty() && st.kind == "dj") {  // the DJ starts from the favourites
    for (const auto& t : tracks_)
      if (t.in_library && t.state == "favorited" && !used.count(t.id) && chosen.size() < 2) chosen.push_back(t.id);
  }
  // The chosen ids go into used so pick_tracks cannot return them again.
  for (int id : chosen) used.insert(id);
  // The min keeps the count at zero rather than wrapping when chosen already fills library_rows.
  // The salt varies with the station and the next row id, e.g. station 1 with next_row 4 gives
  // 981, so each top-up draws a different order.
  auto more = pick_tracks(words, used, static_cast<std::size_t>(library_rows) - std::min<std::size_t>(chosen.size(), library_rows),
                          static_cast<unsigned>(st.id * 977 + st.next_row));
  chosen.insert(chosen.end(), more.begin(), more.end());
  // track(id) cannot be null here, since every chosen id was taken from tracks_.
  for (int id : chosen) {
    const Track& t = *track(id);
    // The first matching reason wins: a steer direction, then a favourite, then the seed artist,
    // then the track's mood.
    std::string reason = !st.direction.empty()      ? "Steered: " + st.direction
                         : t.state == "favorited"   ? "One of your favourites"
                         : t.artist == seed_artist  ? "More from " + seed_artist
                                                    : "Same " + t.mood + " mood";
    // Positions carry on from the last row, starting at 1 on an empty station.
    int pos = st.rows.empty() ? 1 : st.rows.back().position + 1;
    st.rows.push_back({st.next_row++, t.id, 0, t.title, t.artist, reason, "ready", pos});
  }
  // The new find is the first track in tracks_ that is outside the library and not already used,
  // and only one is added. Its row has no track_id, only pending_track, until fetch_for_row fills
  // it.
  if (new_find) {
    for (const auto& t : tracks_) {
      if (t.in_library || used.count(t.id)) continue;
      int pos = st.rows.empty() ? 1 : st.rows.back().position + 1;
      int row_id = st.next_row++;
      st.rows.push_back({row_id, std::nullopt, t.id, t.title, t.artist, "A new find for this station", "queued", pos});
      // The task takes mutex_ itself because the scheduler runs it outside any call. It moves the
      // row to "downloading" and schedules fetch_for_row, which locks for itself.
      scheduler_.after(kFetchQueued, [this, station_id, row_id] {
        std::lock_guard lock(mutex_);
        // A row moves on only while it is still "queued", and only on the same station.
        if (!station_ || station_->id != station_id) return;
        for (auto& r : station_->rows)
          if (r.row_id == row_id && r.state == "queued") r.state = "downloading";
        publish("radio");
        scheduler_.after(kFetchDownload, [this, station_id, row_id] { fetch_for_row(station_id, row_id); });
      });
      break;
    }
  }
  // Published even when the pass added nothing, so listeners always see curation finish.
  publish("radio");
}

// Takes mutex_ itself, so it must only be run from a scheduled task, never from code that already
// holds the lock.
void Service::fetch_for_row(int station_id, int row_id) {
  std::lock_guard lock(mutex_);
  if (!station_ || station_->id != station_id) return;
  for (auto& r : station_->rows) {
    if (r.row_id != row_id || r.state != "downloading") continue;
    // If the pending track cannot be found, the row is marked "failed" instead of ready.
    Track* t = track(r.pending_track);
    if (!t) {
      r.state = "failed";
    } else {
      // A track that reached the library meanwhile, for instance through a catalogue request,
      // keeps its own origin; only a track this row brings in is marked "radio".
      if (!t->in_library) {
        t->in_library = true;
        t->origin = "radio";  // kept only while the station runs, unless the listener likes it
      }
      r.track_id = t->id;
      r.state = "ready";
    }
  }
  // curating stays true while any row is still queued or downloading; once it turns false,
  // station_played may start the next top-up.
  bool fetching = std::any_of(station_->rows.begin(), station_->rows.end(),
                              [](const StationRow& r) { return r.state == "queued" || r.state == "downloading"; });
  station_->curating = fetching;
  publish("library");
  publish("radio");
}

// The caller holds mutex_. Songs the station brought in leave the library again unless they were
// favourited; songs saved to a playlist already had their origin cleared and are not touched.
void Service::end_station() {
  if (!station_) return;
  station_->status = "ended";
  for (auto& t : tracks_) {
    if (t.origin != "radio") continue;
    if (t.state == "favorited") {
      t.origin.clear();  // a thumbs-up keeps the song for good
    } else {
      t.in_library = false;
      t.origin.clear();
      t.state = "neutral";
    }
  }
  station_.reset();
  publish("library");
  publish("radio");
}

// Returns a default Reply with matched false when no radio route fits, so the caller can try other
// handlers.
Reply Service::radio_calls(const Call& call, const Segments& s, bool& matched) {
  const std::string& m = call.method;
  matched = true;
  // A new station replaces any running one, ending it first so that one's radio-only songs leave
  // the library. The reply comes at once with no rows; 3 library rows follow after 0.8 s, and 2
  // more plus one new find after 1.6 s.
  if (s.size() == 1 && s[0] == "radio" && m == "POST") {
    auto body = json_body(call);
    // A kind that passes the check below can only come from a parsed body, so dereferencing body
    // further down is sound.
    std::string kind = body && (*body)["kind"].is_string() ? (*body)["kind"].get<std::string>() : "";
    if (kind != "song" && kind != "artist" && kind != "prompt" && kind != "dj")
      return Reply::error(400, "kind must be song, artist, prompt or dj");
    Json seed = (*body)["seed"].is_object() ? (*body)["seed"] : Json::object();
    if (station_) end_station();
    Station st;
    st.id = next_station_id_++;
    st.kind = kind;
    st.seed = seed;
    station_ = st;
    int id = st.id;
    // The tasks capture only the id, so tasks of a replaced station fail curate's id check and do
    // nothing.
    scheduler_.after(kCurateDelay, [this, id] {
      std::lock_guard lock(mutex_);
      curate(id, 3, false);
    });
    scheduler_.after(kCurateDelay * 2, [this, id] {
      std::lock_guard lock(mutex_);
      curate(id, 2, true);
    });
    return Reply::json(200, station_json());
  }
  if (s.size() == 2 && s[0] == "radio" && s[1] == "current" && is_get(call)) {
    // With no station running the reply is empty rather than 404.
    if (!station_) return Reply::empty();
    return Reply::json(200, station_json());
  }
  if (s.size() >= 2 && s[0] == "radio") {
    // The station id is compared as text with the path segment, so "3" matches station 3 but "03"
    // does not.
    bool found = station_ && std::to_string(station_->id) == s[1];
    if (s.size() == 2 && m == "DELETE") {
      if (!found) return Reply::error(404, "no such station");
      end_station();
      return Reply::empty();
    }
    if (s.size() == 3 && m == "POST" && (s[2] == "played" || s[2] == "steer" || s[2] == "save")) {
      if (!found) return Reply::error(404, "no such station");
      auto body = json_body(call);
      if (!body) return Reply::error(400, "bad json");
      Station& st = *station_;
      int id = st.id;
      if (s[2] == "played") {
        if (!(*body)["row_id"].is_number_integer()) return Reply::error(400, "row_id is required");
        int row_id = (*body)["row_id"].get<int>();
        auto row = std::find_if(st.rows.begin(), st.rows.end(), [&](const StationRow& r) { return r.row_id == row_id; });
        if (row == st.rows.end()) return Reply::error(404, "no such row");
        row->state = "played";
        // The station's position is the furthest row played; marking an earlier row played does
        // not move it back.
        st.position = std::max(st.position, row->position);
        // Rows still being fetched count as ahead; played and failed rows do not.
        auto ahead = std::count_if(st.rows.begin(), st.rows.end(), [&](const StationRow& r) {
          return r.position > st.position && r.state != "played" && r.state != "failed";
        });
        // The curating flag keeps a second top-up from starting while one is pending. Top-ups
        // alternate: top_ups 0 gives no new find, 1 gives one, 2 gives none again.
        if (ahead < 3 && !st.curating) {
          st.curating = true;
          bool new_find = st.top_ups++ % 2 == 1;
          scheduler_.after(kCurateDelay, [this, id, new_find] {
            std::lock_guard lock(mutex_);
            // A top-up with a new find leaves curating true, and fetch_for_row clears it once the
            // find lands; a plain top-up clears it before curating.
            if (station_ && station_->id == id) station_->curating = new_find;
            curate(id, 3, new_find);
          });
        }
        return Reply::json(200, station_json());
      }
      if (s[2] == "steer") {
        if (!(*body)["direction"].is_string()) return Reply::error(400, "direction is required");
        st.direction = (*body)["direction"].get<std::string>();
        // Keep the next song (it may be playing), redo the rest around the new direction.
        bool kept = false;
        // Played rows and rows at or before position stay, as do queued, downloading and failed
        // rows. Of the ready rows after position, only the first is kept. E.g. with position 2 and
        // ready rows at 3, 4 and 5, row 3 stays and rows 4 and 5 go.
        std::erase_if(st.rows, [&](const StationRow& r) {
          if (r.position <= st.position || r.state == "played") return false;
          if (!kept && r.state == "ready") return !(kept = true);
          return r.state == "ready";
        });
        // Setting curating blocks played-driven top-ups until the re-curation 0.8 s later.
        st.curating = true;
        scheduler_.after(kCurateDelay, [this, id] {
          std::lock_guard lock(mutex_);
          if (station_ && station_->id == id) station_->curating = false;
          curate(id, 3, false);
        });
        return Reply::json(200, station_json());
      }
      // Only rows that have a track and did not fail are saved; rows still being fetched have no
      // track_id and are left out.
      std::string name = (*body)["name"].is_string() ? (*body)["name"].get<std::string>() : "";
      if (name.empty()) return Reply::error(400, "name is required");
      std::vector<int> ids;
      for (const auto& r : st.rows)
        if (r.track_id && r.state != "failed") ids.push_back(*r.track_id);
      // Clearing the "radio" origin keeps these songs in the library when end_station runs.
      for (int tid : ids)  // saved songs stay when the station ends
        if (track(tid)->origin == "radio") track(tid)->origin.clear();
      st.playlist_id = add_playlist(name, ids);
      publish("playlist");
      return Reply::json(200, {{"playlist_id", *st.playlist_id}});
    }
  }
  matched = false;
  return {};
}

// "have" means permanently in the library. A track in the pool, or in the library only for a while
// (it has an origin), is "in_pool"; anything else is "available".
std::string Service::catalog_state(const Track& t) const {
  if (t.in_library && t.origin.empty()) return "have";
  if (t.in_pool || t.in_library) return "in_pool";
  return "available";
}

// An album is "have" only if every track is had, "in_pool" if none is still "available", and
// "available" otherwise.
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

// Songs are listed only for album requests, and track ids index tracks_ as id - 1 because ids run
// 1..n in order. A queue_position of 0 or less is sent as null.
Json Service::request_json(const CatalogRequest& r, int queue_position) const {
  Json songs = Json::array();
  if (r.kind == "album")
    for (std::size_t i = 0; i < r.track_ids.size(); ++i)
      songs.push_back({{"name", tracks_[static_cast<std::size_t>(r.track_ids[i] - 1)].title}, {"done", r.songs_done[i]}});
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

// The caller holds mutex_. Every requested track becomes permanent (its origin is cleared, so a
// radio find stays), and the tracks are appended to the linked playlist if it still exists.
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
  // active_request_ is what limits the service to one running request; it is cleared on completion
  // or cancellation.
  if (active_request_) return;
  for (auto& r : requests_) {
    if (r.state != "queued") continue;
    active_request_ = r.id;
    r.state = "downloading";
    r.progress = 0;
    int id = r.id;
    publish("request");
    // advance_request takes mutex_ itself, so the task captures only the id.
    scheduler_.after(kRequestStep, [this, id] { advance_request(id); });
    return;
  }
}

// A request that was removed, cancelled, or replaced as the active one makes its pending task stop
// here. That is how a cancel stops the request's timer chain.
void Service::advance_request(int request_id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(requests_.begin(), requests_.end(), [&](const CatalogRequest& r) { return r.id == request_id; });
  if (it == requests_.end() || active_request_ != request_id) return;
  CatalogRequest& r = *it;
  if (r.state == "downloading") {
    // An instant request jumps to 100 in one step. Song i counts as done once (i + 1) * 100 <=
    // progress * n; e.g. with 3 songs at progress 40 only song 0 is done (100 <= 120, but 200 >
    // 120), and at 80 songs 0 and 1 are done.
    r.progress = r.instant ? 100 : std::min(100, r.progress + 20);
    for (std::size_t i = 0; i < r.songs_done.size(); ++i)
      r.songs_done[i] = (i + 1) * 100 <= static_cast<std::size_t>(r.progress) * r.songs_done.size();
    if (r.progress >= 100) r.state = "importing";
    publish("request");
    // Once importing, the next step waits kImportTime and then imports instead of adding progress.
    scheduler_.after(r.state == "importing" ? kImportTime : kRequestStep, [this, request_id] { advance_request(request_id); });
    return;
  }
  if (r.state == "importing") {
    import_request(r);
    active_request_.reset();
    publish("request");
    // Frees the slot before pumping so the oldest queued request can start at once; the lock is
    // still held, as pump_requests needs.
    pump_requests();
  }
}

Reply Service::catalog_calls(const Call& call, const Segments& s, bool& matched) {
  const std::string& m = call.method;
  const bool get = is_get(call);
  matched = true;
  // Gives an empty string when no album has that id.
  auto cover = [&](long long album_id) -> std::string {
    for (const auto& a : albums_)
      if (a.deezer_id == album_id) return public_base(call) + "/covers/" + a.cover;
    return "";
  };
  auto catalog_track = [&](const Track& t) {
    return Json{{"deezer_id", t.deezer_id},         {"title", t.title},
                {"artist", t.artist},               {"album", t.album},
                {"cover_url", cover(t.album_deezer_id)}, {"state", catalog_state(t)}};
  };
  auto catalog_album = [&](const AlbumPlan& a) {
    return Json{{"deezer_id", a.deezer_id},
                {"album", a.album},
                {"artist", a.artist},
                {"cover_url", public_base(call) + "/covers/" + a.cover},
                {"state", album_state(a.deezer_id)}};
  };
  auto album_count = [&](const std::string& name) {
    return std::count_if(albums_.begin(), albums_.end(), [&](const AlbumPlan& a) { return a.artist == name; });
  };
  // Matches are kept in stored order and capped at 20 tracks, 10 albums and 10 artists. Tracks of
  // origin "discovery" are left out, and "top" is the first track match or null.
  if (s.size() == 2 && s[0] == "catalog" && s[1] == "search" && get) {
    auto q = words_of(call.query.count("q") ? call.query.at("q") : "");
    Json tracks = Json::array(), albums = Json::array(), artists = Json::array();
    for (const auto& t : tracks_)
      if (t.origin != "discovery" && matches_words(q, {t.title, t.artist, t.album}) && tracks.size() < 20)
        tracks.push_back(catalog_track(t));
    for (const auto& a : albums_)
      if (matches_words(q, {a.album, a.artist}) && albums.size() < 10) albums.push_back(catalog_album(a));
    for (const auto& a : artists_)
      if (a.name != "Various Artists" && matches_words(q, {a.name}) && artists.size() < 10)
        artists.push_back({{"deezer_id", a.deezer_id},
                           {"name", a.name},
                           {"picture_url", a.picture.empty() ? "" : public_base(call) + "/covers/" + a.picture},
                           {"album_count", album_count(a.name)}});
    Json top = tracks.empty() ? Json(nullptr) : tracks[0];
    return Reply::json(200, {{"top", top}, {"tracks", tracks}, {"albums", albums}, {"artists", artists}});
  }
  // A known artist id overrides the name query; an unknown id falls back to ?name, and no albums
  // give an empty list rather than 404.
  if (s.size() == 3 && s[0] == "catalog" && s[1] == "artist" && get) {
    std::string name = call.query.count("name") ? call.query.at("name") : "";
    for (const auto& a : artists_)
      if (std::to_string(a.deezer_id) == s[2]) name = a.name;
    Json list = Json::array();
    for (const auto& a : albums_)
      if (a.artist == name) list.push_back(catalog_album(a));
    return Reply::json(200, list);
  }
  // The album id is compared as text with each track's album id; an album with no tracks is a 404.
  if (s.size() == 3 && s[0] == "catalog" && s[1] == "album" && get) {
    Json list = Json::array();
    for (const auto& t : tracks_)
      if (std::to_string(t.album_deezer_id) == s[2]) list.push_back(catalog_track(t));
    if (list.empty()) return Reply::error(404, "no such album");
    return Reply::json(200, list);
  }
  // Answers 202 with the new id even when nothing matched; that request is stored as "failed" and
  // never queued.
  if (s.size() == 2 && s[0] == "catalog" && s[1] == "get" && m == "POST") {
    auto body = json_body(call);
    std::string kind = body && (*body)["kind"].is_string() ? (*body)["kind"].get<std::string>() : "";
    if (kind != "track" && kind != "album") return Reply::error(400, "kind must be track or album");
    CatalogRequest r;
    r.id = next_request_id_++;
    r.kind = kind;
    auto text = [&](const char* key) { return (*body)[key].is_string() ? (*body)[key].get<std::string>() : std::string(); };
    r.title = text("title");
    r.album = text("album");
    r.artist = text("artist");
    r.cover_url = text("cover_url");
    // deezer_id may be sent as a string or a number; a number is dumped to text, e.g. 12345
    // becomes "12345". A missing id dumps as "null" and matches no track.
    std::string wanted = (*body)["deezer_id"].is_string() ? (*body)["deezer_id"].get<std::string>()
                                                          : (*body)["deezer_id"].dump();
    // An album request takes every track with that album id. A track request also skips tracks
    // whose deezer_id is 0.
    for (const auto& t : tracks_)
      if (std::to_string(kind == "track" ? t.deezer_id : t.album_deezer_id) == wanted && (kind == "album" || t.deezer_id))
        r.track_ids.push_back(t.id);
    if (r.track_ids.empty()) {
      r.state = "failed";
      r.detail = "Not found in the catalogue";
      requests_.push_back(r);
      publish("request");
      return Reply::json(202, {{"id", r.id}});
    }
    r.songs_done.assign(r.track_ids.size(), false);
    // A request is instant when none of its tracks is "available", so it reaches 100 on its first
    // step.
    r.instant = std::all_of(r.track_ids.begin(), r.track_ids.end(),
                            [&](int id) { return catalog_state(*track(id)) != "available"; });
    r.state = "queued";
    requests_.push_back(r);
    publish("request");
    // Pumping right away starts the request if nothing else is running.
    pump_requests();
    return Reply::json(202, {{"id", r.id}});
  }
  if (s.size() == 2 && s[0] == "catalog" && s[1] == "requests" && get) {
    Json list = Json::array();
    // The running request counts as one ahead, so with one running and two queued the queued ones
    // get positions 1 and 2. The list itself is sent newest first.
    int ahead = active_request_ ? 1 : 0;
    std::map<int, int> positions;
    for (const auto& r : requests_)
      if (r.state == "queued") positions[r.id] = ahead++;
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it)
      list.push_back(request_json(*it, positions.count(it->id) ? positions[it->id] : 0));
    return Reply::json(200, list);
  }
  // Only queued or downloading requests can be cancelled (409 otherwise). Cancelling the running
  // one frees the slot for the next, and its pending advance task then finds itself no longer
  // active and stops.
  if (s.size() == 3 && s[0] == "catalog" && s[1] == "requests" && m == "DELETE") {
    for (auto& r : requests_) {
      if (std::to_string(r.id) != s[2]) continue;
      if (r.state != "queued" && r.state != "downloading") return Reply::error(409, "request is " + r.state);
      r.state = "cancelled";
      if (active_request_ == r.id) active_request_.reset();
      publish("request");
      pump_requests();
      return Reply::empty();
    }
    return Reply::error(404, "no such request");
  }
  if (s.size() == 1 && s[0] == "follows") {
    if (get) {
      Json list = Json::array();
      // A picture_url starting with "@" is rebuilt on this call's public base, e.g.
      // "@covers/a.jpg" becomes base + "/covers/a.jpg"; any other value, null included, is passed
      // on as stored.
      for (const auto& f : follows_)
        list.push_back({{"deezer_id", f.deezer_id},
                        {"name", f.name},
                        {"picture_url", f.picture_url.is_string() && f.picture_url.get<std::string>().starts_with("@")
                                            ? Json(public_base(call) + "/" + f.picture_url.get<std::string>().substr(1))
                                            : f.picture_url}});
      return Reply::json(200, list);
    }
    // A follow replaces any earlier one with the same name or the same non-null deezer_id, then
    // goes to the end of the list.
    if (m == "PUT") {
      auto body = json_body(call);
      if (!body || !(*body)["name"].is_string() || (*body)["name"].get<std::string>().empty())
        return Reply::error(400, "name is required");
      Follow f{body->value("deezer_id", Json(nullptr)), (*body)["name"].get<std::string>(),
               body->value("picture_url", Json(nullptr))};
      std::erase_if(follows_, [&](const Follow& x) {
        return x.name == f.name || (!f.deezer_id.is_null() && x.deezer_id == f.deezer_id);
      });
      follows_.push_back(f);
      return Reply::empty();
    }
  }
  // The id is compared as text with the stored deezer_id; removing nothing still gives an empty
  // success reply.
  if (s.size() == 2 && s[0] == "follows" && m == "DELETE") {
    std::erase_if(follows_, [&](const Follow& f) {
      return (f.deezer_id.is_string() ? f.deezer_id.get<std::string>() : f.deezer_id.dump()) == s[1];
    });
    return Reply::empty();
  }
  matched = false;
  return {};
}

// A book counts as owned when any library entry refers to this plan index.
Json Service::book_summary(std::size_t plan, const Call& call) const {
  const BookPlan& b = books_[plan];
  bool owned = std::any_of(book_library_.begin(), book_library_.end(), [&](const LibraryBook& l) { return l.plan == plan; });
  return {{"asin", b.asin},
          {"title", b.title},
          {"authors", b.authors},
          {"narrators", b.narrators},
          {"cover_url", public_base(call) + "/covers/" + b.cover},
          {"series_name", b.series_name},
          {"series_position", b.series_position},
          {"owned", owned}};
}

// detail adds the chapter list and the bookmarks; the summary list sends only progress.
Json Service::library_book_json(const LibraryBook& l, const Call& call, bool detail) const {
  const BookPlan& b = books_[l.plan];
  Json j = {{"id", l.id},
            {"asin", b.asin},
            {"title", b.title},
            {"authors", b.authors},
            {"narrators", b.narrators},
            {"cover_url", public_base(call) + "/covers/" + b.cover},
            {"description", b.description},
            {"series_name", b.series_name},
            {"series_position", b.series_position},
            {"progress_chapter", l.progress_chapter},
            {"progress_position", l.progress_position}};
  if (detail) {
    Json chapters = Json::array(), bookmarks = Json::array();
    for (std::size_t i = 0; i < b.chapters.size(); ++i)
      chapters.push_back({{"idx", i},
                          {"title", b.chapters[i].title ? Json(*b.chapters[i].title) : Json(nullptr)},
                          {"start_sec", b.chapters[i].start_sec},
                          {"duration_sec", b.chapters[i].duration_sec}});
    for (const auto& m : l.bookmarks)
      bookmarks.push_back({{"id", m.id}, {"chapter_idx", m.chapter_idx}, {"position_sec", m.position_sec}, {"note", m.note}});
    j["chapters"] = chapters;
    j["bookmarks"] = bookmarks;
  }
  return j;
}

Reply Service::book_calls(const Call& call, const Segments& s, bool& matched) {
  const std::string& m = call.method;
  const bool get = is_get(call);
  matched = true;
  if (s.empty() || s[0] != "books") {
    matched = false;
    return {};
  }
  // Accepts an in-range chapter and a finite, non-negative position. The outputs are written
  // before the range check, so callers must only use them when it returns true.
  auto place = [](const Json& body, const BookPlan& b, int& chapter, double& position) {
    if (!body["chapter_idx"].is_number_integer() || !body["position_sec"].is_number()) return false;
    chapter = body["chapter_idx"].get<int>();
    position = body["position_sec"].get<double>();
    return chapter >= 0 && static_cast<std::size_t>(chapter) < b.chapters.size() && position >= 0 && std::isfinite(position);
  };
  if (s.size() == 2 && s[1] == "search" && get) {
    auto q = words_of(call.query.count("q") ? call.query.at("q") : "");
    Json list = Json::array();
    for (std::size_t i = 0; i < books_.size(); ++i)
      if (matches_words(q, {books_[i].title, books_[i].authors, books_[i].series_name, books_[i].narrators}))
        list.push_back(book_summary(i, call));
    return Reply::json(200, list);
  }
  // Adding a book already owned changes nothing and still succeeds; only a first add notifies and
  // publishes.
  if (s.size() == 2 && s[1] == "get" && m == "POST") {
    auto body = json_body(call);
    if (!body || !(*body)["asin"].is_string()) return Reply::error(400, "asin is required");
    for (std::size_t i = 0; i < books_.size(); ++i) {
      if (books_[i].asin != (*body)["asin"].get<std::string>()) continue;
      bool owned = std::any_of(book_library_.begin(), book_library_.end(), [&](const LibraryBook& l) { return l.plan == i; });
      if (!owned) {
        book_library_.push_back({next_book_id_++, i, 0, 0, {}});
        add_notification("request", "Audiobook added", books_[i].title);
        publish("library");
      }
      return Reply::empty();
    }
    return Reply::error(404, "no such book");
  }
  if (s.size() == 2 && s[1] == "library" && get) {
    Json list = Json::array();
    for (const auto& l : book_library_) list.push_back(library_book_json(l, call, false));
    return Reply::json(200, list);
  }
  // next_unowned_asin is the first unowned book in stored order, or an empty string when the whole
  // series is owned.
  if (s.size() == 3 && s[1] == "series" && get) {
    Json entries = Json::array();
    std::string name, next_unowned;
    for (std::size_t i = 0; i < books_.size(); ++i) {
      if (books_[i].series_asin.empty() || books_[i].series_asin != s[2]) continue;
      name = books_[i].series_name;
      Json e = book_summary(i, call);
      if (next_unowned.empty() && !e["owned"].get<bool>()) next_unowned = books_[i].asin;
      entries.push_back(e);
    }
    if (entries.empty()) return Reply::error(404, "no such series");
    return Reply::json(200, {{"series_name", name}, {"entries", entries}, {"next_unowned_asin", next_unowned}});
  }
  // This catch-all for /books/<asin> comes after the search, library and series routes, so those
  // words are never looked up as an asin.
  if (s.size() == 2 && get) {
    for (std::size_t i = 0; i < books_.size(); ++i) {
      if (books_[i].asin != s[1]) continue;
      Json j = book_summary(i, call);
      j["description"] = books_[i].description;
      j["series_asin"] = books_[i].series_asin;
      return Reply::json(200, j);
    }
    return Reply::error(404, "no such book");
  }
  if (s.size() >= 3 && s[1] == "library") {
    auto book = std::find_if(book_library_.begin(), book_library_.end(),
                             [&](const LibraryBook& l) { return std::to_string(l.id) == s[2]; });
    // The book is resolved before the method is checked, so an unknown id is a 404 for every
    // sub-route.
    if (book == book_library_.end()) return Reply::error(404, "no such book");
    const BookPlan& plan = books_[book->plan];
    if (s.size() == 3 && get) return Reply::json(200, library_book_json(*book, call, true));
    if (s.size() == 3 && m == "DELETE") {
      // erase invalidates the book iterator, so the branch returns at once.
      book_library_.erase(book);
      return Reply::empty();
    }
    if (s.size() == 4 && s[3] == "progress" && m == "PUT") {
      auto body = json_body(call);
      int chapter = 0;
      double position = 0;
      if (!body || !place(*body, plan, chapter, position)) return Reply::error(400, "chapter_idx and position_sec");
      book->progress_chapter = chapter;
      book->progress_position = position;
      return Reply::empty();
    }
    if (s.size() == 4 && s[3] == "bookmarks" && m == "POST") {
      auto body = json_body(call);
      int chapter = 0;
      double position = 0;
      if (!body || !place(*body, plan, chapter, position)) return Reply::error(400, "chapter_idx and position_sec");
      Json note = (*body)["note"].is_string() ? (*body)["note"] : Json(nullptr);
      book->bookmarks.push_back({next_bookmark_id_++, chapter, position, note});
      return Reply::json(201, {{"id", book->bookmarks.back().id}});
    }
    if (s.size() == 5 && s[3] == "bookmarks" && m == "DELETE") {
      auto before = book->bookmarks.size();
      std::erase_if(book->bookmarks, [&](const Bookmark& b) { return std::to_string(b.id) == s[4]; });
      if (book->bookmarks.size() == before) return Reply::error(404, "no such bookmark");
      return Reply::empty();
    }
    if (s.size() == 6 && s[3] == "chapters" && s[5] == "stream" && get) {
      auto n = parse_int(s[4]);
      // A negative chapter cast to size_t becomes huge and fails the bound, so it is a 404 as
      // well.
      if (!n || static_cast<std::size_t>(*n) >= plan.chapters.size()) return Reply::error(404, "no such chapter");
      Reply file;
      // A one-file book has one stream, whichever chapter is asked for.
      std::string name = plan.one_file ? plan.file : plan.chapters[static_cast<std::size_t>(*n)].file;
      file.file = options_.library_folder / name;
      // The MIME type comes only from the file name: ".m4a" means audio/mp4, anything else
      // audio/mpeg.
      file.content_type = name.ends_with(".m4a") ? "audio/mp4" : "audio/mpeg";
      return file;
    }
  }
  matched = false;
  return {};
}

// Only GET and HEAD match here; an unknown stats path is answered with 404 and stays matched.
Reply Service::stats_calls(const Call& call, const Segments& s, bool& matched) {
  matched = true;
  if (s.empty() || s[0] != "stats" || !is_get(call)) {
    matched = false;
    return {};
  }
  const double now = wall_now();
  // Maps a period to a cutoff in wall seconds, e.g. "4w" is now - 28 * 86400 = now - 2,419,200.
  // "all" is 0, and anything else is nullopt, which the routes turn into 400.
  auto since_of = [&](const std::string& period) -> std::optional<double> {
    if (period == "4w") return now - 28 * 86400.0;
    if (period == "6m") return now - 182 * 86400.0;
    if (period == "1y") return now - 365 * 86400.0;
    if (period == "all") return 0.0;
    return std::nullopt;
  };
  // Returns the whole UTC calendar breakdown, which on-this-day also uses for month and day.
  auto year_of = [](double at) {
    std::time_t t = static_cast<std::time_t>(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
  };
  auto q = [&](const char* key) { return call.query.count(key) ? call.query.at(key) : std::string(); };
  if (s.size() == 2 && s[1] == "top") {
    auto since = since_of(q("period"));
    std::string metric = q("metric");
    if (!since || (metric != "artists" && metric != "tracks")) return Reply::error(400, "metric and period");
    int limit = 20;
    if (!q("limit").empty()) {
      auto l = parse_int(q("limit"));
      if (!l) return Reply::error(400, "limit must be a number");
      // limit is clamped, so 500 becomes 100 and 0 becomes 1.
      limit = std::clamp(*l, 1, 100);
    }
    std::map<std::string, std::pair<int, double>> by_key;
    std::map<std::string, int> first_id;
    // Only counted plays inside the period are tallied, keyed by artist name or by track id as
    // text.
    for (const auto& p : plays_) {
      if (p.at < *since || !p.counted) continue;
      const Track& t = tracks_[static_cast<std::size_t>(p.track_id - 1)];
      std::string key = metric == "artists" ? t.artist : std::to_string(t.id);
      by_key[key].first += 1;
      by_key[key].second += p.played_sec;
      first_id[key] = t.id;
    }
    std::vector<std::pair<std::string, std::pair<int, double>>> rows(by_key.begin(), by_key.end());
    // Sorted by play count; the stable sort keeps ties in key order, and for track ids that order
    // is textual, so "10" comes before "9".
    std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.second.first > b.second.first; });
    Json list = Json::array();
    for (const auto& [key, v] : rows) {
      if (static_cast<int>(list.size()) >= limit) break;
      if (metric == "artists")
        list.push_back({{"name", key}, {"plays", v.first}, {"seconds", v.second}});
      else
        list.push_back({{"track_id", first_id[key]}, {"name", tracks_[static_cast<std::size_t>(first_id[key] - 1)].title},
                        {"plays", v.first}});
    }
    return Reply::json(200, list);
  }
  // Seconds and the distinct counts include plays that were not counted; counted_plays counts only
  // the counted ones.
  if (s.size() == 2 && s[1] == "listening-time") {
    auto since = since_of(q("period"));
    if (!since) return Reply::error(400, "period must be 4w, 6m, 1y or all");
    double seconds = 0;
    int counted = 0;
    std::set<int> distinct_tracks;
    std::set<std::string> distinct_artists;
    for (const auto& p : plays_) {
      if (p.at < *since) continue;
      seconds += p.played_sec;
      counted += p.counted ? 1 : 0;
      distinct_tracks.insert(p.track_id);
      distinct_artists.insert(tracks_[static_cast<std::size_t>(p.track_id - 1)].artist);
    }
    return Reply::json(200, {{"total_seconds", std::round(seconds)},
                             {"counted_plays", counted},
                             {"distinct_tracks", distinct_tracks.size()},
                             {"distinct_artists", distinct_artists.size()}});
  }
  // Lists plays from earlier years on today's UTC month and day. Iterating the map backwards puts
  // the newest year first and, within a year, higher track ids first.
  if (s.size() == 2 && s[1] == "on-this-day") {
    std::tm today = year_of(now);
    std::map<std::pair<int, int>, int> counts;  // (year, track) → plays
    for (const auto& p : plays_) {
      std::tm tm = year_of(p.at);
      if (tm.tm_year < today.tm_year && tm.tm_mon == today.tm_mon && tm.tm_mday == today.tm_mday)
        counts[{tm.tm_year + 1900, p.track_id}] += 1;
    }
    Json list = Json::array();
    for (auto it = counts.rbegin(); it != counts.rend(); ++it) {
      const Track& t = tracks_[static_cast<std::size_t>(it->first.second - 1)];
      list.push_back({{"year", it->first.first}, {"title", t.title}, {"artist", t.artist}, {"plays", it->second}});
    }
    return Reply::json(200, list);
  }
  // skip_rate is skips over all plays in the year, e.g. 3 skipped of 12 gives 0.25, and 0 when the
  // year has none. Top artists are the first five by counted plays.
  if (s.size() == 3 && s[1] == "wrapped") {
    auto year = parse_int(s[2]);
    if (!year) return Reply::error(400, "year must be a number");
    double seconds = 0;
    int counted = 0, skips = 0, all = 0;
    std::map<std::string, int> artist_plays;
    for (const auto& p : plays_) {
      if (year_of(p.at).tm_year + 1900 != *year) continue;
      ++all;
      seconds += p.played_sec;
      skips += p.skipped ? 1 : 0;
      if (p.counted) {
        ++counted;
        artist_plays[tracks_[static_cast<std::size_t>(p.track_id - 1)].artist] += 1;
      }
    }
    std::vector<std::pair<std::string, int>> top(artist_plays.begin(), artist_plays.end());
    std::stable_sort(top.begin(), top.end(), [](auto& a, auto& b) { return a.second > b.second; });
    Json artists = Json::array();
    for (std::size_t i = 0; i < top.size() && i < 5; ++i) artists.push_back({{"name", top[i].first}, {"plays", top[i].second}});
    return Reply::json(200, {{"year", *year},
                             {"total_seconds", std::round(seconds)},
                             {"counted_plays", counted},
                             {"skip_rate", all ? static_cast<double>(skips) / all : 0.0},
                             {"top_artists", artists}});
  }
  return Reply::error(404, "no such call");
}

Reply Service::enrolment_calls(const Call& call, const Segments& s, bool& matched) {
  matched = true;
  if (s.size() == 1 && s[0] == "device-requests" && call.method == "POST") {
    auto body = json_body(call);
    if (!body || !(*body)["username"].is_string()) return Reply::error(400, "username is required");
    std::string user = (*body)["username"].get<std::string>();
    // Requests are accepted only for the configured username and only while enrolment is open.
    if (!enrolment_open_ || user != options_.username) return Reply::error(403, "enrollment is not open for that name");
    AccessRequest r;
    r.id = random_hex(8);
    r.secret = random_hex(16);
    // The modulo keeps the code below 1,000,000, and "%06u" pads it to six digits, e.g. 4321
    // becomes "004321"; eight bytes hold the six digits and the terminating NUL.
    unsigned code = static_cast<unsigned>(std::stoul(random_hex(4), nullptr, 16) % 1000000);
    char text[8];
    std::snprintf(text, sizeof text, "%06u", code);
    r.code = text;
    r.username = user;
    r.device_name = (*body)["device_name"].is_string() ? (*body)["device_name"].get<std::string>() : "Desktop";
    // Stamped on the scheduler's clock, the same clock the status poll compares against for
    // expiry.
    r.created = scheduler_.now();
    // With approve_at_once the token is issued here, so the first status poll already returns it.
    if (options_.approve_at_once) {
      r.state = "approved";
      r.token = issue_token(r.device_name);
    }
    if (options_.notice)
      options_.notice("access request " + r.id + " from \"" + r.device_name + "\", code " + r.code +
                      (options_.approve_at_once ? " (approved)" : ""));
    access_requests_[r.id] = r;
    return Reply::json(201, {{"request_id", r.id}, {"secret", r.secret}, {"code", r.code}});
  }
  if (s.size() == 3 && s[0] == "device-requests" && s[2] == "status" && call.method == "POST") {
    auto it = access_requests_.find(s[1]);
    if (it == access_requests_.end()) return Reply::error(404, "no such request");
    auto body = json_body(call);
    std::string secret = body && (*body)["secret"].is_string() ? (*body)["secret"].get<std::string>() : "";
    AccessRequest& r = it->second;
    // The lengths are compared first, and CRYPTO_memcmp then compares the bytes in time that does
    // not depend on where they differ.
    if (secret.size() != r.secret.size() || CRYPTO_memcmp(secret.data(), r.secret.data(), secret.size()) != 0)
      return Reply::error(403, "wrong secret");
    // Expiry is applied lazily when polled, and only to requests still pending; approved or denied
    // requests never expire.
    if (r.state == "pending" && scheduler_.now() - r.created > kEnrolmentExpiry) r.state = "expired";
    Json reply = {{"state", r.state}};
    // The token is returned on every poll of an approved request, not just the first.
    if (r.state == "approved") reply["token"] = r.token;
    return Reply::json(200, reply);
  }
  matched = false;
  return {};
}

}  // namespace kelvo::devhub
