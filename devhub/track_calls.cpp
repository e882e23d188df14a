// The library's tracks: the lists, ratings, lyrics, the discovery picks and play events.
#include <algorithm>

#include "devhub/service.hpp"
#include "devhub/text.hpp"

namespace kelvo::devhub {

Reply Service::library_tracks(const Call&, const Params&) {
  Reply reply;
  reply.status = 200;
  reply.body = "[";
  for (const auto& t : tracks_)
    if (t.in_library) {
      // A size above 1 means an entry already follows "[", so commas go only between entries.
      if (reply.body.size() > 1) reply.body += ',';
      reply.body += track_text(t);
    }
  reply.body += ']';
  return reply;
}

Reply Service::disliked_tracks(const Call&, const Params&) {
  Json list = Json::array();
  for (const auto& t : tracks_)
    if (t.in_library && t.state == "disliked") list.push_back(track_json(t));
  return Reply::json(200, list);
}

Reply Service::rate_track(const Call& call, const Params& p) {
  auto id = parse_int(p[0]);
  // A non-numeric id skips the lookup, and it ends in the same 404 as an id that track() does not
  // find.
  Track* t = id ? track(*id) : nullptr;
  if (!t || !t->in_library) return Reply::error(404, "no such track");
  auto body = json_body(call);
  // A missing body, a missing state and a non-string state all become "", which the next check
  // rejects with 400.
  std::string state = body && (*body)["state"].is_string() ? (*body)["state"].get<std::string>() : "";
  if (state != "favorited" && state != "disliked" && state != "neutral")
    return Reply::error(400, "state must be favorited, disliked or neutral");
  t->state = state;
  // Published before any discovery cleanup, and also when the state was already the same.
  events_.publish({{"type", "track"}, {"id", t->id}, {"state", state}});
  if (state == "disliked") {  // a dislike bans the song from discovery
    auto before = picks_.size();
    std::erase_if(picks_, [&](const Pick& pick) { return pick.track_id == t->id; });
    // Discovery playlists are edited, and "playlist" published, only when the dislike actually
    // removed a pick; disliking a track that was never picked leaves the playlists alone.
    if (picks_.size() != before) {
      for (auto& playlist : playlists_)
        if (playlist.name == "Discovery Weekly") std::erase(playlist.track_ids, t->id);
      publish("playlist");
    }
  }
  return Reply::empty();
}

Reply Service::track_lyrics(const Call&, const Params& p) {
  auto id = parse_int(p[0]);
  Track* t = id ? track(*id) : nullptr;
  if (!t) return Reply::error(404, "no such track");
  // True when either kind of lyrics is present; both texts are returned as they are, empty or not.
  bool found = !t->lyrics_synced.empty() || !t->lyrics_plain.empty();
  return Reply::json(200, {{"found", found}, {"synced", t->lyrics_synced}, {"plain", t->lyrics_plain}});
}

Reply Service::discovery_picks(const Call&, const Params&) {
  Json picks = Json::array();
  for (const auto& pick : picks_) {
    bool listened = pick.listened;
    for (const auto& play : plays_)
      if (play.track_id == pick.track_id && play.at > started_wall_) listened = true;
    picks.push_back({{"track_id", pick.track_id}, {"reason", pick.reason}, {"listened", listened}});
  }
  return Reply::json(200, {{"picks", picks}});
}

Reply Service::recent_plays(const Call& call, const Params&) {
  int limit = 60;
  // Presence decides here, not emptiness: "?limit=" fails parse_int and gives 400, whereas
  // top_plays treats an empty limit as absent.
  if (call.query.count("limit")) {
    auto l = parse_int(call.query.at("limit"));
    if (!l) return Reply::error(400, "limit must be a number");
    limit = std::clamp(*l, 1, 500);
  }
  Json list = Json::array();
  // Walks from the end, so the most recently appended plays come first.
  for (auto it = plays_.rbegin(); it != plays_.rend() && static_cast<int>(list.size()) < limit; ++it)
    list.push_back({{"track_id", it->track_id}, {"is_counted_play", it->counted}, {"played_at", iso_time(it->at)}});
  return Reply::json(200, list);
}

Reply Service::add_play_events(const Call& call, const Params&) {
  auto body = json_body(call);
  if (!body || !(*body)["events"].is_array()) return Reply::error(400, "events must be a list");
  int accepted = 0;
  for (const auto& e : (*body)["events"]) {
    // Malformed events and unknown tracks are passed over silently; they neither count as accepted
    // nor fail the call.
    if (!e.is_object() || !member(e, "track_id").is_number_integer()) continue;
    Track* t = track(member(e, "track_id").get<int>());
    if (!t) continue;
    const Json& event_id = member(e, "client_event_id");
    // insert().second is false for an id already in the set, so the repeat is dropped. The id is
    // kept even for a start event, and events without a string id are never deduplicated.
    if (event_id.is_string() && !seen_event_ids_.insert(event_id.get<std::string>()).second)
      continue;  // sent again after a failed reply
    const Json& event_type = member(e, "event_type");
    const Json& played_sec = member(e, "played_sec");
    std::string type = event_type.is_string() ? event_type.get<std::string>() : "";
    double played = played_sec.is_number() ? played_sec.get<double>() : 0;
    // Every event that gets this far counts as accepted, starts and unknown types included, though
    // only completes and skips become plays.
    ++accepted;
    if (type != "complete" && type != "skip") continue;  // a start is not a play yet
    // A skip counts once it reached the lesser of 30 s and half the track: a 40 s track needs 20
    // s, a 300 s track 30 s.
    bool counted = type == "complete" || played >= std::min(30.0, t->duration_sec / 2);
    // The play is stamped with the time it arrives, not a time sent by the client.
    plays_.push_back({t->id, wall_now(), played, counted, type == "skip"});
  }
  return Reply::json(200, {{"accepted", accepted}});
}

}  // namespace kelvo::devhub
