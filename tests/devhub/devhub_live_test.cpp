// devhub's living parts: the event stream, stations, catalogue requests, audiobooks, statistics
// and device enrolment.
#include <gtest/gtest.h>

#include "hub_fixture.hpp"

namespace kelvo::devhub::test {
namespace {

using DevhubEvents = HubTest;

TEST_F(DevhubEvents, StreamCarriesPushedAndServiceEventsWithKeepAlives) {
  auto text = read_events(
      [](const std::string& t) {
        // Reading stops only once both a track event and at least one keep-alive comment have been
        // seen, so the 15 second limit has to cover the wait for a keep-alive.
        return t.find("\"type\":\"track\"") != std::string::npos && t.find(": keep-alive") != std::string::npos;
      },
      std::chrono::seconds(15),
      [&] {
        // The lambda sends two events: one posted directly through the control seam, and one that
        // the service raises itself when a track is rated.
        plain("/__devhub/events", {.method = "POST", .body = R"({"type":"desktop_update"})"});
        api_json("POST", "/track/4/rate", {{"state", "favorited"}});
      });
  EXPECT_NE(text.find("data: {\"type\":\"desktop_update\"}\n\n"), std::string::npos) << text;
  // The expected text also fixes the key order of the service event as id, state, type.
  EXPECT_NE(text.find("data: {\"id\":4,\"state\":\"favorited\",\"type\":\"track\"}\n\n"), std::string::npos) << text;
  EXPECT_NE(text.find(": keep-alive\n\n"), std::string::npos);
  // The event stream also needs a token; hub sends none.
  EXPECT_EQ(hub("/events").status, 401);
}

using DevhubStations = HubTest;

TEST_F(DevhubStations, StationCuratesFetchesNewSongsAndCleansUpAtTheEnd) {
  // 204 means that no station is running yet.
  EXPECT_EQ(api("/radio/current").status, 204);
  auto started = api_json("POST", "/radio", {{"kind", "artist"}, {"seed", {{"artist", "Aurora Fields"}}}});
  ASSERT_EQ(started.status, 200);
  auto station = started.json();
  EXPECT_EQ(station["status"], "active");
  EXPECT_TRUE(station["curating"].get<bool>());
  // A station that has not been saved has no playlist, so playlist_id is null.
  EXPECT_TRUE(station["playlist_id"].is_null());
  std::string id = std::to_string(station["id"].get<int>());

  // Rows arrive; the new find is fetched into the library (kept out of the browsable library).
  Json current;
  ASSERT_TRUE(eventually([&] {
    current = api("/radio/current").json();
    // Rows are checked only after curating ends, and at least five rows must be ready.
    if (current["curating"].get<bool>()) return false;
    int ready = 0;
    for (const auto& r : current["tracks"]) ready += r["state"] == "ready" ? 1 : 0;
    return ready >= 5;
  })) << current.dump();
  EXPECT_EQ(current["tracks"][0]["artist"], "Aurora Fields");
  int fetched = 0;
  for (const auto& r : current["tracks"])
    if (r["reason"] == "A new find for this station") fetched = r["track_id"];
  ASSERT_NE(fetched, 0);
  // True only when the track is listed and its origin is radio. A track that is missing, or that
  // is listed without that origin, counts as false.
  auto in_library = [&](int track_id) {
    for (const auto& t : api("/library/tracks").json())
      if (t["id"] == track_id) return t.value("origin", "") == "radio";
    return false;
  };
  EXPECT_TRUE(in_library(fetched));

  int row = current["tracks"][0]["row_id"];
  auto played = api_json("POST", "/radio/" + id + "/played", {{"row_id", row}}).json();
  // The played row's position becomes the station's position.
  EXPECT_EQ(played["position"], current["tracks"][0]["position"]);
  EXPECT_EQ(played["tracks"][0]["state"], "played");
  auto steered = api_json("POST", "/radio/" + id + "/steer", {{"direction", "heavier"}}).json();
  EXPECT_EQ(steered["direction"], "heavier");
  // Steering starts a new round of curating.
  EXPECT_TRUE(steered["curating"].get<bool>());

  EXPECT_EQ(api("/radio/" + id, {.method = "DELETE"}).status, 204);
  EXPECT_EQ(api("/radio/current").status, 204);
  // Deleting the station removes the track it fetched from the library as well.
  EXPECT_FALSE(in_library(fetched));
  // A mood station with an empty seed is refused.
  EXPECT_EQ(api_json("POST", "/radio", {{"kind", "mood"}, {"seed", Json::object()}}).status, 400);
}

TEST_F(DevhubStations, SavingKeepsTheSongs) {
  auto station = api_json("POST", "/radio", {{"kind", "dj"}, {"seed", Json::object()}}).json();
  std::string id = std::to_string(station["id"].get<int>());
  // Saving waits for curating to end so the playlist holds a full set of rows.
  ASSERT_TRUE(eventually([&] { return !api("/radio/current").json()["curating"].get<bool>(); }));
  auto saved = api_json("POST", "/radio/" + id + "/save", {{"name", "Saved DJ"}});
  ASSERT_EQ(saved.status, 200);
  int playlist = saved.json()["playlist_id"];
  EXPECT_EQ(api("/radio/current").json()["playlist_id"], playlist);
  auto entries = api("/playlists/" + std::to_string(playlist)).json();
  EXPECT_GE(entries.size(), 5u);
  api("/radio/" + id, {.method = "DELETE"});
  auto tracks = api("/library/tracks").json();
  for (const auto& e : entries) {
    bool kept = false;
    // A song counts as kept only when it is still in the library and no longer carries an origin.
    // Saving turns station finds into ordinary library tracks.
    for (const auto& t : tracks) kept = kept || (t["id"] == e["track_id"] && !t.contains("origin"));
    EXPECT_TRUE(kept) << e.dump();
  }
}

using DevhubRequests = HubTest;

TEST_F(DevhubRequests, AlbumRequestMovesThroughItsStatesIntoTheLibrary) {
  auto search = api("/catalog/search?q=satellite%20hearts").json();
  ASSERT_FALSE(search["albums"].empty());
  auto album = search["albums"][0];
  EXPECT_EQ(album["state"], "available");
  // With the clock this slow, the request stays at zero progress long enough to be seen in that
  // state.
  plain("/__devhub/clock", {.method = "POST", .body = R"({"speed":0.001})"});  // hold it mid-way
  auto got = api_json("POST", "/catalog/get",
                      {{"kind", "album"},
                       {"deezer_id", album["deezer_id"]},
                       {"artist", album["artist"]},
                       {"album", album["album"]},
                       {"cover_url", album["cover_url"]}});
  ASSERT_EQ(got.status, 202);
  // The newest request is listed first, so index 0 is the one just made.
  auto running = api("/catalog/requests").json()[0];
  EXPECT_EQ(running["state"], "downloading");
  EXPECT_EQ(running["progress"], 0);
  EXPECT_EQ(running["album"], album["album"]);
  for (const auto& s : running["songs"]) EXPECT_FALSE(s["done"].get<bool>());
  // Speeding the clock up lets the download finish quickly.
  plain("/__devhub/clock", {.method = "POST", .body = R"({"speed":100})"});
  Json last;
  ASSERT_TRUE(eventually([&] {
    last = api("/catalog/requests").json()[0];
    return last["state"] == "done";
  }));
  EXPECT_EQ(last["progress"], 100);
  ASSERT_EQ(last["songs"].size(), 5u);
  for (const auto& s : last["songs"]) EXPECT_TRUE(s["done"].get<bool>());
  EXPECT_EQ(api("/catalog/album/" + std::to_string(album["deezer_id"].get<long long>())).json()[0]["state"], "have");
  // 65 is the 60 default tracks plus the album's 5 songs.
  EXPECT_EQ(api("/library/tracks").json().size(), 65u);
  // A finished request cannot be deleted and answers 409.
  EXPECT_EQ(api("/catalog/requests/" + std::to_string(last["id"].get<int>()), {.method = "DELETE"}).status, 409);
  EXPECT_GT(api("/notifications").json()["unread"].get<int>(), 0);
}

TEST_F(DevhubRequests, QueueCancelAndUnknownItems) {
  // Slowing the clock keeps the first download running while the second one waits.
  plain("/__devhub/clock", {.method = "POST", .body = R"({"speed":0.01})"});  // hold everything still
  auto tracks = api("/catalog/search?q=night%20freight").json()["tracks"];
  ASSERT_GE(tracks.size(), 2u);
  for (int i = 0; i < 2; ++i)
    api_json("POST", "/catalog/get",
             {{"kind", "track"},
              {"deezer_id", tracks[i]["deezer_id"]},
              {"title", tracks[i]["title"]},
              {"artist", tracks[i]["artist"]},
              {"album", tracks[i]["album"]},
              {"cover_url", ""}});
  // deezer_id 1 matches nothing in the catalogue, so this request fails at once.
  api_json("POST", "/catalog/get", {{"kind", "track"}, {"deezer_id", 1}, {"title", "Nothing"}});
  auto list = api("/catalog/requests").json();  // newest first
  ASSERT_EQ(list.size(), 3u);
  // Newest first: index 0 is the failed third request, index 1 is the queued second request at
  // queue position 1, and index 2 is the first request, still downloading.
  EXPECT_EQ(list[0]["state"], "failed");
  EXPECT_FALSE(list[0]["detail"].get<std::string>().empty());
  EXPECT_EQ(list[1]["state"], "queued");
  EXPECT_EQ(list[1]["queue_position"], 1);
  EXPECT_EQ(list[2]["state"], "downloading");
  EXPECT_TRUE(list[2]["queue_position"].is_null());
  EXPECT_EQ(api("/catalog/requests/" + std::to_string(list[1]["id"].get<int>()), {.method = "DELETE"}).status, 204);
  // A cancelled request stays in the list, now in the cancelled state.
  EXPECT_EQ(api("/catalog/requests").json()[1]["state"], "cancelled");
  // Requests of kind playlist are refused with 400.
  EXPECT_EQ(api_json("POST", "/catalog/get", {{"kind", "playlist"}}).status, 400);
}

TEST_F(DevhubRequests, FollowsKeepOneEntryPerArtist) {
  auto before = api("/follows").json().size();
  EXPECT_EQ(api_json("PUT", "/follows", {{"name", "Nova Rail"}, {"deezer_id", 3010}, {"picture_url", nullptr}}).status,
            204);
  EXPECT_EQ(api_json("PUT", "/follows", {{"name", "Nova Rail"}, {"deezer_id", 3010}, {"picture_url", "x"}}).status,
            204);
  // The second PUT for the same deezer_id replaces the first entry instead of adding one, so the
  // count rises by one.
  EXPECT_EQ(api("/follows").json().size(), before + 1);
  // Unfollowing is addressed by deezer_id.
  EXPECT_EQ(api("/follows/3010", {.method = "DELETE"}).status, 204);
  EXPECT_EQ(api("/follows").json().size(), before);
}

using DevhubBooks = HubTest;

TEST_F(DevhubBooks, LibraryProgressBookmarksAndGetting) {
  auto books = api("/books/library").json();
  ASSERT_EQ(books.size(), 2u);
  auto one_file = api("/books/library/1").json();
  auto per_chapter = api("/books/library/2").json();
  bool offsets = false;
  // Book 1 is held as one file, so at least one chapter starts at an offset inside it. Book 2 has
  // a file per chapter, so every chapter starts at 0.
  for (const auto& c : one_file["chapters"]) offsets = offsets || c["start_sec"].get<double>() > 0;
  EXPECT_TRUE(offsets);
  for (const auto& c : per_chapter["chapters"]) EXPECT_EQ(c["start_sec"], 0.0);

  EXPECT_EQ(api_json("PUT", "/books/library/2/progress", {{"chapter_idx", 2}, {"position_sec", 7.5}}).status, 204);
  // Chapter index 9 is beyond book 2's chapters and is refused.
  EXPECT_EQ(api_json("PUT", "/books/library/2/progress", {{"chapter_idx", 9}, {"position_sec", 1}}).status, 400);
  auto mark =
      api_json("POST", "/books/library/2/bookmarks", {{"chapter_idx", 1}, {"position_sec", 3}, {"note", nullptr}});
  ASSERT_EQ(mark.status, 201);
  auto detail = api("/books/library/2").json();
  EXPECT_EQ(detail["progress_chapter"], 2);
  EXPECT_EQ(detail["progress_position"], 7.5);
  ASSERT_EQ(detail["bookmarks"].size(), 1u);
  // A bookmark created with a null note keeps it null.
  EXPECT_TRUE(detail["bookmarks"][0]["note"].is_null());
  EXPECT_EQ(
      api("/books/library/2/bookmarks/" + std::to_string(mark.json()["id"].get<int>()), {.method = "DELETE"}).status,
      204);

  auto series = api("/books/series/SR-HARBOUR").json();
  // The series' next unowned entry is BK-LIGHT-3 until that book is got, and then it becomes an
  // empty string.
  EXPECT_EQ(series["next_unowned_asin"], "BK-LIGHT-3");
  auto found = api("/books/search?q=tide").json();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_FALSE(found[0]["owned"].get<bool>());
  EXPECT_EQ(api("/books/BK-LIGHT-3").json()["series_asin"], "SR-HARBOUR");
  EXPECT_EQ(
      api_json("POST", "/books/get", {{"asin", "BK-LIGHT-3"}, {"title", "Tide Tables"}, {"author", nullptr}}).status,
      204);
  EXPECT_TRUE(api("/books/search?q=tide").json()[0]["owned"].get<bool>());
  EXPECT_EQ(api("/books/series/SR-HARBOUR").json()["next_unowned_asin"], "");
  EXPECT_EQ(api("/books/library").json().size(), 3u);
  // Deleting book 1 makes it answer 404 afterwards.
  EXPECT_EQ(api("/books/library/1", {.method = "DELETE"}).status, 204);
  EXPECT_EQ(api("/books/library/1").status, 404);
}

using DevhubStats = HubTest;

TEST_F(DevhubStats, PlayEventsFeedRecentsAndStatistics) {
  auto before = api("/stats/listening-time?period=4w").json();
  Json complete = {{"track_id", 33},          {"event_type", "complete"},  {"played_sec", 20},
                   {"track_duration", 20},    {"context_type", "desktop"}, {"played_at", "2026-01-01T00:00:00Z"},
                   {"client_event_id", "e-1"}};
  // skip and start are copies of complete with a different type, played time and client_event_id.
  Json skip = complete;
  skip["event_type"] = "skip";
  skip["played_sec"] = 2;
  skip["client_event_id"] = "e-2";
  Json start = complete;
  start["event_type"] = "start";
  start["client_event_id"] = "e-3";
  // The batch ends with complete a second time, with the same client_event_id e-1.
  ASSERT_EQ(api_json("POST", "/play-events", {{"events", {complete, skip, start, complete}}}).status, 200);

  auto recent = api("/play-events/recent?limit=2").json();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]["track_id"], 33);
  EXPECT_FALSE(recent[0]["is_counted_play"].get<bool>());  // the skip, newest
  EXPECT_TRUE(recent[1]["is_counted_play"].get<bool>());
  // Without a limit, the recent list returns 60 entries.
  EXPECT_EQ(api("/play-events/recent").json().size(), 60u);

  auto after = api("/stats/listening-time?period=4w").json();
  // Only the first complete adds a counted play. The skip does not count, and the repeat of e-1 is
  // dropped.
  EXPECT_EQ(after["counted_plays"].get<int>(), before["counted_plays"].get<int>() + 1);  // the repeat is dropped
  // 22 is 20 seconds from the complete plus 2 from the skip. The start and the dropped repeat add
  // nothing even though the start reports 20 seconds.
  EXPECT_EQ(after["total_seconds"].get<double>(), before["total_seconds"].get<double>() + 22);

  auto top = api("/stats/top?metric=tracks&period=4w&limit=3").json();
  ASSERT_LE(top.size(), 3u);
  ASSERT_FALSE(top.empty());
  for (const char* key : {"track_id", "name", "plays"}) EXPECT_TRUE(top[0].contains(key));
  auto artists = api("/stats/top?metric=artists&period=all").json();
  EXPECT_LE(artists.size(), 20u);
  // Only the first entry is compared with the last, which checks that the list runs from most
  // plays to fewest.
  EXPECT_GE(artists[0]["plays"].get<int>(), artists.back()["plays"].get<int>());
  EXPECT_FALSE(api("/stats/on-this-day").json().empty());
  auto wrapped = api("/stats/wrapped/2026").json();
  EXPECT_EQ(wrapped["year"], 2026);
  EXPECT_GE(wrapped["skip_rate"].get<double>(), 0);
  EXPECT_LE(wrapped["skip_rate"].get<double>(), 1);
  // genres is not an accepted metric, and 2w is not an accepted period.
  EXPECT_EQ(api("/stats/top?metric=genres&period=4w").status, 400);
  EXPECT_EQ(api("/stats/listening-time?period=2w").status, 400);
}

// Bodies that leave out members a call reads: each member counts as absent, and the service
// answers and goes on serving.
TEST_F(DevhubStats, BodiesWithoutOptionalMembersAreAnswered) {
  auto bare = api_json("POST", "/play-events",
                       {{"events", {{{"track_id", 34}, {"event_type", "complete"}}, {{"track_id", 35}}}}});
  ASSERT_EQ(bare.status, 200);
  // The second event carries only a track_id and is still counted as accepted.
  EXPECT_EQ(bare.json()["accepted"], 2);
  EXPECT_EQ(api("/play-events/recent?limit=1").json()[0]["track_id"], 34);
  EXPECT_EQ(api_json("POST", "/playlists", Json::object()).status, 400);
  EXPECT_EQ(api_json("PUT", "/playlists/2/tracks", Json::object()).status, 400);
  EXPECT_EQ(api_json("PUT", "/books/library/1/progress", Json::object()).status, 400);
  // A final health check confirms that the service still answers after the bodies it rejected.
  EXPECT_EQ(api("/health").status, 200);
}

using DevhubEnrolment = HubTest;

TEST_F(DevhubEnrolment, RequestApproveAndSignIn) {
  auto post = [&](const std::string& path, const Json& body) {
    // Sends the body as JSON to the hub without a token, the way a device asks before it has one.
    return hub(path, {.method = "POST", .body = body.dump(), .headers = {"Content-Type: application/json"}});
  };
  // Only known users may ask for enrolment, so an unknown username is refused with 403.
  EXPECT_EQ(post("/device-requests", {{"username", "someone"}, {"device_name", "Desktop"}}).status, 403);
  auto ticket = post("/device-requests", {{"username", "demo"}, {"device_name", "Desktop"}});
  ASSERT_EQ(ticket.status, 201);
  auto t = ticket.json();
  std::string id = t["request_id"], secret = t["secret"];
  // The ticket carries a six-character code next to the request_id and the secret used to poll.
  EXPECT_EQ(t["code"].get<std::string>().size(), 6u);
  std::string status_path = "/device-requests/" + id + "/status";
  EXPECT_EQ(post(status_path, {{"secret", secret}}).json()["state"], "pending");
  // Polling with the wrong secret is refused.
  EXPECT_EQ(post(status_path, {{"secret", "nope"}}).status, 403);
  // Approval goes through the control seam, not through the hub.
  EXPECT_EQ(plain("/__devhub/device-requests/" + id + "/approve", {.method = "POST"}).status, 204);
  auto approved = post(status_path, {{"secret", secret}}).json();
  EXPECT_EQ(approved["state"], "approved");
  std::string token = approved["token"];
  // The approved token is good for the hub at once.
  EXPECT_EQ(hub("/auth/verify", {.method = "POST", .headers = {"Authorization: Bearer " + token}}).status, 200);

  auto second = post("/device-requests", {{"username", "demo"}, {"device_name", "Laptop"}}).json();
  plain("/__devhub/device-requests/" + second["request_id"].get<std::string>() + "/deny", {.method = "POST"});
  EXPECT_EQ(
      post("/device-requests/" + second["request_id"].get<std::string>() + "/status", {{"secret", second["secret"]}})
          .json()["state"],
      "denied");
  // Closing enrolment makes even a known user's request fail with 403.
  plain("/__devhub/enrolment", {.method = "POST", .body = R"({"open":false})"});
  EXPECT_EQ(post("/device-requests", {{"username", "demo"}, {"device_name", "Desktop"}}).status, 403);
}

class DevhubEnrolmentAtOnce : public HubTest {
  // Sets the option approve_at_once in the options passed to adjust, so every request is approved
  // as soon as it arrives.
  void adjust(DevHubOptions& o) override { o.approve_at_once = true; }
};

TEST_F(DevhubEnrolmentAtOnce, ApprovedAsItArrives) {
  // The body is sent without a Content-Type header, and the request is still handled.
  auto t = hub("/device-requests", {.method = "POST", .body = R"({"username":"demo","device_name":"D"})"}).json();
  auto status = hub("/device-requests/" + t["request_id"].get<std::string>() + "/status",
                    {.method = "POST", .body = Json{{"secret", t["secret"]}}.dump()})
                    .json();
  EXPECT_EQ(status["state"], "approved");
  // The token from the very first status poll already works against the library.
  EXPECT_EQ(hub("/library/tracks", {.headers = {"Authorization: Bearer " + status["token"].get<std::string>()}}).status,
            200);
}

}  // namespace
}  // namespace kelvo::devhub::test
