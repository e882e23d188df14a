// Stations: started from a song, an artist, a prompt or the DJ, they curate themselves over a
// few seconds, fetch one new find per round into the library, follow steering, and clean up
// after themselves when they end.
#include <algorithm>
#include <random>

#include "devhub/service.hpp"
#include "devhub/text.hpp"

namespace kelvo::devhub {

namespace {

// Timings of a station's processes, in service seconds.
constexpr double kCurateDelay = 0.8;
// A new find stays queued this long before it turns downloading, then waits kFetchDownload more
// before fetch_for_row adds it, so it is ready about 2.0 seconds after it appears.
constexpr double kFetchQueued = 0.8;
constexpr double kFetchDownload = 1.2;

}  // namespace

// Candidates are library tracks with an empty origin, so finds a station fetched are never offered
// here, and they must be neither disliked nor in exclude. Matching tracks are shuffled and placed
// before the shuffled rest, then the list is cut to count. With empty words nothing matches and
// the result is a random slice, and the same salt gives the same order for the same tracks.
std::vector<int> Service::pick_tracks(const std::string& words, const std::set<int>& exclude, std::size_t count,
                                      unsigned salt) const {
  auto query = words_of(words);
  std::vector<int> matching, others;
  for (const auto& t : tracks_) {
    if (!t.in_library || !t.origin.empty() || t.state == "disliked" || exclude.count(t.id)) continue;
    // The decade label comes from the year: 1987 / 10 = 198, then % 10 = 8, then * 10 = 80, giving
    // "80s". A track without a year gets an empty label.
    std::string decade = t.year ? std::to_string(*t.year / 10 % 10 * 10) + "s" : "";
    bool hit = false;
    // Each query word is tested on its own, so a single word that matches is enough to count the
    // track as a hit.
    for (const auto& q : query)
      if (matches_words({q}, {t.title, t.artist, t.album_artist, t.album, t.mood, decade})) hit = true;
    (hit ? matching : others).push_back(t.id);
  }
  std::mt19937 rng(salt);
  std::shuffle(matching.begin(), matching.end(), rng);
  std::shuffle(others.begin(), others.end(), rng);
  matching.insert(matching.end(), others.begin(), others.end());
  if (matching.size() > count) matching.resize(count);
  return matching;
}

Json Service::station_json() const {
  // Returns null when no station runs. Rows still fetching have a null track_id, and playlist_id
  // stays null until the station is saved.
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
  // Scheduled rounds carry the station id, so a round queued for a station that has since ended or
  // been replaced does nothing.
  if (!station_ || station_->id != station_id || station_->status != "active") return;
  Station& st = *station_;
  std::set<int> used;
  for (const auto& r : st.rows) {
    if (r.track_id) used.insert(*r.track_id);
    if (r.pending_track) used.insert(r.pending_track);
  }
  std::string words = st.direction;
  std::string seed_artist =
      st.seed.is_object() && st.seed["artist"].is_string() ? st.seed["artist"].get<std::string>() : "";
  if (st.kind == "prompt" && st.seed.is_object() && st.seed["prompt"].is_string())
    words += " " + st.seed["prompt"].get<std::string>();
  std::vector<int> chosen;
  // Seed-artist songs lead only when the station is neither steered nor prompted. The cap is
  // library_rows / 2 + 1, which is 2 for both 3 and 2 rows.
  if (words.empty() && !seed_artist.empty()) {  // the seed's artist first
    for (const auto& t : tracks_)
      if (t.in_library && t.origin.empty() && t.state != "disliked" && !used.count(t.id) &&
          (t.artist == seed_artist || t.album_artist == seed_artist) &&
          chosen.size() < static_cast<std::size_t>(library_rows) / 2 + 1)
        chosen.push_back(t.id);
  }
  // An unsteered DJ station adds favourites until chosen holds two songs.
  if (words.empty() && st.kind == "dj") {  // the DJ starts from the favourites
    for (const auto& t : tracks_)
      if (t.in_library && t.state == "favorited" && !used.count(t.id) && chosen.size() < 2) chosen.push_back(t.id);
  }
  for (int id : chosen) used.insert(id);
  // The min keeps the unsigned subtraction from wrapping: with 3 rows and 2 already chosen,
  // pick_tracks is asked for 1. The salt, for example 2 * 977 + 4 = 1958 for station 2 with
  // next_row 4, changes as rows are added, so each round shuffles differently.
  auto more = pick_tracks(words, used,
                          static_cast<std::size_t>(library_rows) - std::min<std::size_t>(chosen.size(), library_rows),
                          static_cast<unsigned>(st.id * 977 + st.next_row));
  chosen.insert(chosen.end(), more.begin(), more.end());
  for (int id : chosen) {
    const Track& t = *track(id);
    // A steer takes precedence over a favourite, a favourite over the seed artist, and the seed
    // artist over the mood fallback.
    std::string reason = !st.direction.empty()     ? "Steered: " + st.direction
                         : t.state == "favorited"  ? "One of your favourites"
                         : t.artist == seed_artist ? "More from " + seed_artist
                                                   : "Same " + t.mood + " mood";
    int pos = st.rows.empty() ? 1 : st.rows.back().position + 1;
    st.rows.push_back({st.next_row++, t.id, 0, t.title, t.artist, reason, "ready", pos});
  }
  // Adds at most one find: the first track that is outside the library and not on the station
  // becomes a queued row holding it in pending_track. If there is no such track, the round adds no
  // find. The fetch then runs in two scheduled steps, and each step checks that the same station
  // still runs.
  if (new_find) {
    for (const auto& t : tracks_) {
      if (t.in_library || used.count(t.id)) continue;
      int pos = st.rows.empty() ? 1 : st.rows.back().position + 1;
      int row_id = st.next_row++;
      st.rows.push_back({row_id, std::nullopt, t.id, t.title, t.artist, "A new find for this station", "queued", pos});
      scheduler_.after(kFetchQueued, [this, station_id, row_id] {
        std::lock_guard lock(mutex_);
        if (!station_ || station_->id != station_id) return;
        for (auto& r : station_->rows)
          if (r.row_id == row_id && r.state == "queued") r.state = "downloading";
        publish("radio");
        scheduler_.after(kFetchDownload, [this, station_id, row_id] { fetch_for_row(station_id, row_id); });
      });
      break;
    }
  }
  publish("radio");
}

// Only a row still downloading is changed, so a row removed by steering or a station that has
// ended leaves every row alone. A pending id that no longer resolves marks the row failed, and a
// track already in the library keeps its origin. Afterwards, curating stays true only while some
// row is still queued or downloading.
void Service::fetch_for_row(int station_id, int row_id) {
  std::lock_guard lock(mutex_);
  if (!station_ || station_->id != station_id) return;
  for (auto& r : station_->rows) {
    if (r.row_id != row_id || r.state != "downloading") continue;
    Track* t = track(r.pending_track);
    if (!t) {
      r.state = "failed";
    } else {
      if (!t->in_library) {
        t->in_library = true;
        t->origin = "radio";  // kept only while the station runs, unless the listener likes it
      }
      r.track_id = t->id;
      r.state = "ready";
    }
  }
  bool fetching = std::any_of(station_->rows.begin(), station_->rows.end(),
                              [](const StationRow& r) { return r.state == "queued" || r.state == "downloading"; });
  station_->curating = fetching;
  publish("library");
  publish("radio");
}

// Tracks with origin radio leave the library and return to neutral unless they are favourited. A
// favourited track has its origin cleared, so no later station end removes it. Resetting station_
// makes any still-scheduled round or fetch for this station return early.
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

// A missing body or an invalid kind fails before the body is dereferenced below. Any earlier
// station is ended first, which cleans up its finds. The new station starts empty and fills in two
// rounds: three library rows after 0.8 seconds, then two more rows plus a find after 1.6 seconds.
Reply Service::start_station(const Call& call, const Params&) {
  auto body = json_body(call);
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

Reply Service::current_station(const Call&, const Params&) {
  if (!station_) return Reply::empty();
  return Reply::json(200, station_json());
}

// Compares the text against the decimal form of the id, so for station 7 only "7" matches, not
// "07".
bool Service::station_named(const std::string& id) const {
  return station_ && std::to_string(station_->id) == id;
}

Reply Service::stop_station(const Call&, const Params& p) {
  if (!station_named(p[0])) return Reply::error(404, "no such station");
  end_station();
  return Reply::empty();
}

// A played row moves the station on; fewer than three rows ahead start another round.
Reply Service::station_played(const Call& call, const Params& p) {
  if (!station_named(p[0])) return Reply::error(404, "no such station");
  auto body = json_body(call);
  if (!body) return Reply::error(400, "bad json");
  if (!(*body)["row_id"].is_number_integer()) return Reply::error(400, "row_id is required");
  Station& st = *station_;
  int id = st.id;
  int row_id = (*body)["row_id"].get<int>();
  auto row = std::find_if(st.rows.begin(), st.rows.end(), [&](const StationRow& r) { return r.row_id == row_id; });
  if (row == st.rows.end()) return Reply::error(404, "no such row");
  row->state = "played";
  st.position = std::max(st.position, row->position);
  auto ahead = std::count_if(st.rows.begin(), st.rows.end(), [&](const StationRow& r) {
    return r.position > st.position && r.state != "played" && r.state != "failed";
  });
  // Rows ahead are those past position that are neither played nor failed. A top-up starts when
  // fewer than three remain and none is pending, and curating is set at once to block a second
  // one. Since top_ups is odd on every second top-up, counts 1 and 3 fetch a find. When a round
  // fetches a find, curating stays true until fetch_for_row clears it.
  if (ahead < 3 && !st.curating) {
    st.curating = true;
    bool new_find = st.top_ups++ % 2 == 1;
    scheduler_.after(kCurateDelay, [this, id, new_find] {
      std::lock_guard lock(mutex_);
      if (station_ && station_->id == id) station_->curating = new_find;
      curate(id, 3, new_find);
    });
  }
  return Reply::json(200, station_json());
}

// Keeps the next song (it may be playing) and redoes the rest around the new direction.
Reply Service::steer_station(const Call& call, const Params& p) {
  if (!station_named(p[0])) return Reply::error(404, "no such station");
  auto body = json_body(call);
  if (!body) return Reply::error(400, "bad json");
  if (!(*body)["direction"].is_string()) return Reply::error(400, "direction is required");
  Station& st = *station_;
  int id = st.id;
  st.direction = (*body)["direction"].get<std::string>();
  bool kept = false;
  // Rows at or before position and played rows stay. Past position, the first ready row stays,
  // later ready rows go, and queued, downloading or failed rows stay. Example: with position 4,
  // ready rows at 5 and 6 and a download at 7, rows 5 and 7 remain.
  std::erase_if(st.rows, [&](const StationRow& r) {
    if (r.position <= st.position || r.state == "played") return false;
    if (!kept && r.state == "ready") return !(kept = true);
    return r.state == "ready";
  });
  st.curating = true;
  // Curating is cleared just before the round because that round fetches no find, and the new
  // direction makes every reason read "Steered".
  scheduler_.after(kCurateDelay, [this, id] {
    std::lock_guard lock(mutex_);
    if (station_ && station_->id == id) station_->curating = false;
    curate(id, 3, false);
  });
  return Reply::json(200, station_json());
}

Reply Service::save_station(const Call& call, const Params& p) {
  if (!station_named(p[0])) return Reply::error(404, "no such station");
  auto body = json_body(call);
  if (!body) return Reply::error(400, "bad json");
  Station& st = *station_;
  std::string name = (*body)["name"].is_string() ? (*body)["name"].get<std::string>() : "";
  if (name.empty()) return Reply::error(400, "name is required");
  std::vector<int> ids;
  // Every row with a track that did not fail is saved, played rows included. Rows still fetching
  // have no track_id and are left out.
  for (const auto& r : st.rows)
    if (r.track_id && r.state != "failed") ids.push_back(*r.track_id);
  for (int tid : ids)  // saved songs stay when the station ends
    if (track(tid)->origin == "radio") track(tid)->origin.clear();
  st.playlist_id = add_playlist(name, ids);
  publish("playlist");
  return Reply::json(200, {{"playlist_id", *st.playlist_id}});
}

}  // namespace kelvo::devhub
