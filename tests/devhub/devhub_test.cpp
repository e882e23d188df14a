// devhub: tokens, the library and its files, streams with Range, signed artwork, playlists, the
// browser road and the test seams.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "devhub/process.hpp"
#include "devhub/service.hpp"
#include "hub_fixture.hpp"

namespace kelvo::devhub::test {
namespace {

TEST(DevhubUnits, RangeHeaders) {
  struct Case {
    const char* header;
    std::uint64_t total;
    RangeResult result;
    // first and last are checked only for partial results.
    std::uint64_t first, last;
  } cases[] = {
      {"bytes=0-99", 1000, RangeResult::partial, 0, 99},
      {"bytes=1000-", 5000, RangeResult::partial, 1000, 4999},
      {"bytes=-100", 1000, RangeResult::partial, 900, 999},
      {"bytes=-5000", 1000, RangeResult::partial, 0, 999},
      {"bytes=900-2000", 1000, RangeResult::partial, 900, 999},
      {"bytes=0-0, 5-9", 1000, RangeResult::partial, 0, 0},
      {"bytes=1000-", 1000, RangeResult::unsatisfiable, 0, 0},
      {"bytes=-0", 1000, RangeResult::unsatisfiable, 0, 0},
      {"bytes=9-3", 1000, RangeResult::full, 0, 0},
      {"items=0-1", 1000, RangeResult::full, 0, 0},
      {"bytes=x-", 1000, RangeResult::full, 0, 0},
  };
  for (const auto& c : cases) {
    ByteRange r;
    EXPECT_EQ(parse_range(c.header, c.total, r), c.result) << c.header;
    if (c.result == RangeResult::partial) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

TEST(DevhubUnits, ArtworkSignatureIsTruncatedHmacSha256) {
  // RFC 4231, test case 2.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The signature is the first 32 hex characters, or 128 bits, of the HMAC over the decimal id
  // under the key.
  EXPECT_EQ(artwork_signature("K", 42), hmac_sha256_hex("K", "42").substr(0, 32));
}

TEST(DevhubUnits, RefusesToListenBeyondLoopback) {
  // Wildcard, LAN, IPv6 any and unparsable addresses all throw. Port 0 only asks for any free
  // port.
  for (const char* address : {"0.0.0.0", "192.168.1.10", "::", "not-an-address"}) {
    HttpServer server(ServerHooks{}, nullptr);
    EXPECT_THROW(server.listen(address, 0), std::runtime_error) << address;
  }
  HttpServer server(ServerHooks{}, nullptr);
  EXPECT_NO_THROW(server.listen("127.0.0.5", 0));
}

using DevhubAuth = HubTest;

TEST_F(DevhubAuth, HealthIsOpenEverythingElseWantsAToken) {
  EXPECT_EQ(hub("/health").status, 200);
  EXPECT_EQ(hub("/library/tracks").status, 401);
  EXPECT_EQ(hub("/library/tracks", {.headers = {"Authorization: Bearer wrong"}}).status, 401);
  EXPECT_EQ(hub("/stream/1?access_token=wrong").status, 401);
  // Even the correct token is refused in the query string here, because only stream routes accept
  // access_token.
  EXPECT_EQ(hub("/playlists?access_token=" + std::string(kToken)).status, 401);  // only streams take the query
  auto verify = api("/auth/verify", {.method = "POST"});
  EXPECT_EQ(verify.status, 200);
  EXPECT_EQ(verify.json()["username"], "demo");
}

TEST_F(DevhubAuth, RotateIssuesADeviceTokenThatOutlivesARestart) {
  // The device name may contain non-ASCII characters such as the middle dot.
  auto rotated = api_json("POST", "/auth/rotate", {{"device_name", "Desktop · Linux · ab12"}});
  ASSERT_EQ(rotated.status, 200);
  std::string token = rotated.json()["token"];
  EXPECT_NE(token, kToken);
  Ask with_token{.headers = {"Authorization: Bearer " + token}};
  EXPECT_EQ(hub("/library/tracks", with_token).status, 200);

  // The store keeps no token in clear.
  std::ifstream stored(state_ / "tokens.json");
  std::string text((std::istreambuf_iterator<char>(stored)), {});
  // The raw token must not appear anywhere in the stored file.
  EXPECT_EQ(text.find(token), std::string::npos);

  restart();
  // A device token is kept in the state directory, so it still works after the hub restarts.
  EXPECT_EQ(hub("/library/tracks", with_token).status, 200);
  // Rotating a device token retires it; the build's test token stays good.
  auto again = hub("/auth/rotate", {.method = "POST", .body = "{}", .headers = with_token.headers});
  ASSERT_EQ(again.status, 200);
  // After rotating, the old device token is rejected, while kToken still works.
  EXPECT_EQ(hub("/library/tracks", with_token).status, 401);
  EXPECT_EQ(api("/library/tracks").status, 200);
}

using DevhubLibrary = HubTest;

TEST_F(DevhubLibrary, TracksCarryTheRecordFieldsAndEveryFormat) {
  auto tracks = api("/library/tracks").json();
  ASSERT_TRUE(tracks.is_array());
  // The default library has 60 tracks.
  EXPECT_EQ(tracks.size(), 60u);
  std::set<std::string> artists, albums;
  int with_origin = 0, null_album = 0, no_year = 0, second_disc = 0;
  for (const auto& t : tracks) {
    for (const char* key : {"id", "title", "artist", "album", "album_artist", "year", "duration_sec", "loudness_lufs",
                            "state", "disc_no", "track_no"})
      EXPECT_TRUE(t.contains(key)) << key;
    // Every generated tone lasts between 10 and 30 seconds.
    EXPECT_TRUE(t["duration_sec"].get<double>() >= 10 && t["duration_sec"].get<double>() <= 30);
    artists.insert(t["album_artist"]);
    if (t["album"].is_string()) albums.insert(t["album"]);
    with_origin += t.contains("origin") ? 1 : 0;
    null_album += t["album"].is_null() ? 1 : 0;
    no_year += t["year"].is_null() ? 1 : 0;
    second_disc += t["disc_no"] == 2 ? 1 : 0;
  }
  EXPECT_GE(artists.size(), 6u);
  EXPECT_GE(albums.size(), 8u);
  // Each counter must be non-zero, so the default library has to include every edge case: origin
  // rows, null albums, missing years and second discs.
  EXPECT_GT(with_origin, 0);
  EXPECT_GT(null_album, 0);
  EXPECT_GT(no_year, 0);
  EXPECT_GT(second_disc, 0);

  // The seam's view: a tone of its own for every track, and every format the player reads.
  auto all = plain("/__devhub/library").json()["tracks"];
  std::set<double> tones;
  std::set<std::string> formats;
  for (const auto& t : all) {
    tones.insert(t["frequency"].get<double>());
    formats.insert(t["format"]);
  }
  // Every track must have its own frequency, so there are as many distinct tones as tracks.
  EXPECT_EQ(tones.size(), all.size());
  // The number of distinct formats must equal the size of audio_formats.
  EXPECT_EQ(formats.size(), audio_formats().size());

  auto disliked = api("/library/disliked").json();
  ASSERT_FALSE(disliked.empty());
  for (const auto& t : disliked) EXPECT_EQ(t["state"], "disliked");
}

TEST_F(DevhubLibrary, FilesAreWhatTheirFormatSays) {
  auto all = plain("/__devhub/library").json()["tracks"];
  std::set<std::string> checked;
  for (const auto& t : all) {
    std::string format = t["format"];
    // Checks only the first file of each format. insert returns false for a format already seen.
    if (!checked.insert(format).second) continue;
    std::ifstream in(t["file"].get<std::string>(), std::ios::binary);
    std::string head(64, '\0');
    in.read(head.data(), 64);
    // True when head holds magic at offset. All offsets used here are within the 64 bytes read.
    auto at = [&](std::size_t offset, std::string_view magic) {
      return head.compare(offset, magic.size(), magic) == 0;
    };
    bool ok = false;
    if (format == "mp3")
      ok = at(0, "ID3");
    else if (format == "mp2")
      ok = at(0, "ID3") || static_cast<unsigned char>(head[0]) == 0xFF;
    else if (format.ends_with("m4a"))
      ok = at(4, "ftyp");
    else if (format == "aac_adts")
      ok = static_cast<unsigned char>(head[0]) == 0xFF && (head[1] & 0xF0) == 0xF0;
    else if (format == "flac")
      ok = at(0, "fLaC");
    else if (format == "vorbis_ogg")
      ok = at(0, "OggS");
    else if (format.ends_with("webm") || format == "flac_mka")
      ok = at(0, "\x1A\x45\xDF\xA3");
    else if (format == "aiff")
      ok = at(0, "FORM") && at(8, "AIFF");
    else if (format == "caf")
      ok = at(0, "caff");
    else if (format.ends_with("wav")) {
      // Reads the little-endian format tag at offset 20, where the fmt chunk's format field sits
      // when fmt directly follows the RIFF header.
      int code = static_cast<unsigned char>(head[20]) | static_cast<unsigned char>(head[21]) << 8;
      // Plain wav must carry tag 1, adpcm_ms_wav tag 2, and any other wav variant tag 0x11.
      int want = format == "wav" ? 1 : format == "adpcm_ms_wav" ? 2 : 0x11;
      ok = at(0, "RIFF") && at(8, "WAVE") && code == want;
    }
    EXPECT_TRUE(ok) << format;
  }
  // Every format in audio_formats must have had a file checked.
  EXPECT_EQ(checked.size(), audio_formats().size());
}

TEST_F(DevhubLibrary, ATrackSoundsAtItsRecordedFrequency) {
  auto first = plain("/__devhub/library").json()["tracks"][0];
  auto raw = state_ / "track.raw";
  // ffmpeg decodes the first 2 seconds to raw mono 16-bit samples at 44100 Hz, so frequency can be
  // measured by counting samples.
  ASSERT_EQ(run_process({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", first["file"].get<std::string>(), "-t",
                         "2", "-ac", "1", "-ar", "44100", "-f", "s16le", raw.string()}),
            0);
  std::ifstream in(raw, std::ios::binary);
  std::vector<std::int16_t> samples(44100 * 2);
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  // Keeps only the samples actually read, since the decoded file may be shorter than 2 seconds.
  samples.resize(static_cast<std::size_t>(in.gcount() / 2));
  ASSERT_GT(samples.size(), 40000u);
  int rising = 0;
  // Counts upward zero crossings, one per cycle of a pure tone.
  for (std::size_t i = 1; i < samples.size(); ++i) rising += samples[i - 1] < 0 && samples[i] >= 0 ? 1 : 0;
  // Divides crossings by seconds read: a 440 Hz tone over 2 seconds gives about 880 crossings, and
  // 880 / 2 = 440.
  double hz = rising / (static_cast<double>(samples.size()) / 44100);
  EXPECT_NEAR(hz, first["frequency"].get<double>(), 3.0);
}

TEST_F(DevhubLibrary, LyricsDiscoveryAndRatings) {
  int synced = 0, plain_only = 0, none = 0;
  for (int id = 1; id <= 8; ++id) {
    auto l = api("/track/" + std::to_string(id) + "/lyrics").json();
    // Each of tracks 1 to 8 is sorted by its best lyrics: synced text first, then plain text, then
    // none found. The test needs at least one of each.
    if (!l["synced"].get<std::string>().empty())
      ++synced;
    else if (!l["plain"].get<std::string>().empty())
      ++plain_only;
    else if (!l["found"].get<bool>())
      ++none;
  }
  EXPECT_GT(synced, 0);
  EXPECT_GT(plain_only, 0);
  EXPECT_GT(none, 0);

  auto picks = api("/discovery/current").json()["picks"];
  ASSERT_GE(picks.size(), 5u);
  int victim = picks[0]["track_id"];
  // Disliking a track removes it from the current discovery picks and from playlist 1.
  EXPECT_EQ(api_json("POST", "/track/" + std::to_string(victim) + "/rate", {{"state", "disliked"}}).status, 204);
  auto after = api("/discovery/current").json();
  for (const auto& p : after["picks"]) EXPECT_NE(p["track_id"], victim);
  auto weekly = api("/playlists/1").json();
  for (const auto& e : weekly) EXPECT_NE(e["track_id"], victim);
  // loved is not an accepted rating state.
  EXPECT_EQ(api_json("POST", "/track/1/rate", {{"state", "loved"}}).status, 400);
  EXPECT_EQ(api_json("POST", "/track/9999/rate", {{"state", "neutral"}}).status, 404);
}

// A heavy user's library: generated rows fill it up to the size asked for, after the default
// library's tracks and the catalogue, and play the default tracks' files.
class DevhubLargeLibrary : public HubTest {
 protected:
  // 3000 rows, well above the default library's 60.
  static constexpr int kTracks = 3000;
  void adjust(DevHubOptions& o) override { o.library_tracks = kTracks; }
};

TEST_F(DevhubLargeLibrary, GeneratedRowsFillTheLibraryAndPlayExistingFiles) {
  auto tracks = api("/library/tracks").json();
  ASSERT_TRUE(tracks.is_array());
  EXPECT_EQ(tracks.size(), static_cast<std::size_t>(kTracks));
  std::set<int> ids;
  std::set<std::string> album_artists, albums;
  bool accented = false;
  for (const auto& t : tracks) {
    ids.insert(t["id"].get<int>());
    album_artists.insert(t["album_artist"]);
    if (t["album"].is_string() && !t["album"].get<std::string>().empty())
      albums.insert(t["album_artist"].get<std::string>() + "/" + t["album"].get<std::string>());
    // Looks for any byte of 0x80 or above, meaning a non-ASCII UTF-8 character in a name.
    for (const char* key : {"title", "artist", "album_artist"})
      for (unsigned char c : t[key].get<std::string>()) accented |= c >= 0x80;
  }
  EXPECT_EQ(ids.size(), tracks.size());
  EXPECT_GT(album_artists.size(), 100u);
  // Albums are counted by album artist and album together, so equal album names from different
  // artists count separately. 3000 tracks at about ten per album gives roughly 300.
  EXPECT_GT(albums.size(), 200u);  // albums of about ten tracks
  EXPECT_LT(albums.size(), 400u);
  EXPECT_TRUE(accented);

  // The first rows are the default library's, with their own files.
  auto all = plain("/__devhub/library").json()["tracks"];
  // plan_library with the default options' seed gives the default library that the first rows must
  // match.
  auto default_plan = plan_library(DevHubOptions{}.seed);
  ASSERT_GT(all.size(), default_plan.tracks.size());
  for (std::size_t i = 0; i < default_plan.tracks.size(); ++i) {
    EXPECT_EQ(all[i]["title"], default_plan.tracks[i].title) << i;
    EXPECT_EQ(all[i]["frequency"].get<double>(), default_plan.tracks[i].frequency) << i;
  }

  // A generated row streams the very bytes of an existing file, and its artwork is signed as any.
  const auto& last = tracks.back();
  const int id = last["id"];
  std::string file;
  for (const auto& t : all)
    if (t["id"] == id) file = t["file"];
  ASSERT_FALSE(file.empty());
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(bytes.empty());
  auto stream = hub("/stream/" + std::to_string(id) + "?access_token=" + kToken);
  EXPECT_EQ(stream.status, 200);
  // The generated row must stream exactly the bytes of the default track file it shares.
  EXPECT_EQ(stream.body, bytes);
  std::string key = api("/artwork-key").json()["key"];
  EXPECT_EQ(hub("/art/" + std::to_string(id) + "?s=" + artwork_signature(key, id)).status, 200);
}

TEST(DevhubUnits, LargeLibraryPlansAreRepeatableAndBounded) {
  auto a = plan_library(1, 5000), b = plan_library(1, 5000);
  ASSERT_EQ(a.tracks.size(), b.tracks.size());
  // Compares every 97th row to sample the plan without checking all 5000.
  for (std::size_t i = 0; i < a.tracks.size(); i += 97) {
    EXPECT_EQ(a.tracks[i].title, b.tracks[i].title) << i;
    EXPECT_EQ(a.tracks[i].album, b.tracks[i].album) << i;
  }
  // Asking for the default size, or none, gives the default library; less than that is refused.
  auto plain_plan = plan_library(1);
  // A size of 60 gives the same plan as giving no size, and 59 is refused with invalid_argument,
  // which fixes the default library at 60 tracks.
  EXPECT_EQ(plan_library(1, 60).tracks.size(), plain_plan.tracks.size());
  EXPECT_THROW(plan_library(1, 59), std::invalid_argument);
  // Generated rows make no files of their own: theirs are among the default tracks' files.
  std::set<std::string> own;
  // The comma operator records both the audio file and the artwork of each default track.
  for (const auto& t : plain_plan.tracks) own.insert(t.file), own.insert(t.art);
  int generated = 0;
  for (const auto& t : a.tracks)
    if (t.shared_files) {
      ++generated;
      EXPECT_TRUE(own.count(t.file) && own.count(t.art)) << t.id;
    }
  // Exactly the rows beyond the 60 default ones are marked as sharing files.
  EXPECT_EQ(generated, 5000 - 60);
}

using DevhubStreams = HubTest;

TEST_F(DevhubStreams, RangeRequestsOnTrackAndChapterStreams) {
  const std::string q = std::string("?access_token=") + kToken;
  auto full = hub("/stream/2" + q);
  ASSERT_EQ(full.status, 200);
  // Track 2 is served as audio/mp4, and ranges are advertised.
  EXPECT_EQ(full.headers["content-type"], "audio/mp4");
  EXPECT_EQ(full.headers["accept-ranges"], "bytes");
  const std::size_t total = full.body.size();
  EXPECT_EQ(full.headers["content-length"], std::to_string(total));

  auto part = hub("/stream/2" + q, {.headers = {"Range: bytes=1000-"}});
  EXPECT_EQ(part.status, 206);
  // An open-ended range from 1000 covers 1000 to total - 1, and Content-Range also states the
  // total.
  EXPECT_EQ(part.headers["content-range"], "bytes 1000-" + std::to_string(total - 1) + "/" + std::to_string(total));
  EXPECT_EQ(part.headers["content-length"], std::to_string(total - 1000));
  EXPECT_EQ(part.body, full.body.substr(1000));

  auto tail = api("/stream/2", {.headers = {"Range: bytes=-10"}});  // the bearer header works too
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, full.body.substr(total - 10));
  auto beyond = hub("/stream/2" + q, {.headers = {"Range: bytes=" + std::to_string(total) + "-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers["content-range"], "bytes */" + std::to_string(total));
  auto head = hub("/stream/2" + q, {.method = "HEAD"});
  // HEAD reports the full length.
  EXPECT_EQ(head.headers["content-length"], std::to_string(total));
  EXPECT_EQ(hub("/stream/9999" + q).status, 404);

  auto chapter = hub("/books/library/2/chapters/1/stream" + q, {.headers = {"Range: bytes=0-99"}});
  EXPECT_EQ(chapter.status, 206);
  EXPECT_EQ(chapter.body.size(), 100u);
  // Chapter streams also honour Range and are served as audio/mpeg.
  EXPECT_EQ(chapter.headers["content-type"], "audio/mpeg");
  EXPECT_EQ(hub("/books/library/2/chapters/9/stream" + q).status, 404);
}

TEST_F(DevhubStreams, ArtworkNeedsItsSignatureNotAToken) {
  std::string key = api("/artwork-key").json()["key"];
  ASSERT_FALSE(key.empty());
  auto art = hub("/art/7?s=" + artwork_signature(key, 7));
  EXPECT_EQ(art.status, 200);
  EXPECT_EQ(art.headers["content-type"], "image/png");
  EXPECT_EQ(art.body.substr(1, 3), "PNG");
  // A signature made for another id is refused, as are a missing signature and one cut to 31
  // characters.
  EXPECT_EQ(hub("/art/7?s=" + artwork_signature(key, 8)).status, 403);
  EXPECT_EQ(hub("/art/7").status, 403);
  EXPECT_EQ(hub("/art/7?s=" + artwork_signature(key, 7).substr(0, 31)).status, 403);
  // The key stays across a restart, so signatures a page cached stay good.
  restart();
  EXPECT_EQ(hub("/art/7?s=" + artwork_signature(key, 7)).status, 200);
}

using DevhubPlaylists = HubTest;

TEST_F(DevhubPlaylists, CreateEditReorderAndDelete) {
  auto lists = api("/playlists").json();
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists[0]["name"], "Discovery Weekly");
  auto created = api_json("POST", "/playlists", {{"name", "Mine"}});
  ASSERT_EQ(created.status, 201);
  std::string id = std::to_string(created.json()["id"].get<int>());
  // Appending 4, 5, 6 and then replacing with 6, 4, 5, 9 leaves 6, 4, 5, 9. Removing 4 then leaves
  // 6, 5, 9.
  EXPECT_EQ(api_json("POST", "/playlists/" + id + "/tracks", {{"track_ids", {4, 5, 6}}}).status, 204);
  EXPECT_EQ(api_json("PUT", "/playlists/" + id + "/tracks", {{"track_ids", {6, 4, 5, 9}}}).status, 204);
  EXPECT_EQ(api("/playlists/" + id + "/tracks/4", {.method = "DELETE"}).status, 204);
  auto entries = api("/playlists/" + id).json();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["track_id"], 6);
  EXPECT_EQ(entries[1]["track_id"], 5);
  // Positions are renumbered from zero after a removal, so the third entry sits at 2.
  EXPECT_EQ(entries[2]["position"], 2);
  EXPECT_EQ(api_json("PATCH", "/playlists/" + id, {{"name", "Renamed"}}).status, 204);
  // A non-integer track id is refused with 400.
  EXPECT_EQ(api_json("POST", "/playlists/" + id + "/tracks", {{"track_ids", {"x"}}}).status, 400);
  EXPECT_EQ(api("/playlists/" + id, {.method = "DELETE"}).status, 204);
  EXPECT_EQ(api("/playlists/" + id).status, 404);
}

TEST_F(DevhubPlaylists, GeneratedPlaylistsFollowCountOrMinutes) {
  auto by_count =
      api_json("POST", "/playlists/generate",
               {{"prompt", "rainy 90s"}, {"name", "Rain"}, {"count", 5}, {"minutes", nullptr}, {"allow_new", false}});
  ASSERT_EQ(by_count.status, 200);
  auto entries = api("/playlists/" + std::to_string(by_count.json()["playlist_id"].get<int>())).json();
  EXPECT_EQ(entries.size(), 5u);

  // The slow clock keeps the new songs downloading, so at first the playlist has only owned
  // tracks.
  plain("/__devhub/clock", {.method = "POST", .body = R"({"speed":0.001})"});  // the new songs wait
  auto by_minutes =
      api_json("POST", "/playlists/generate",
               {{"prompt", "chill"}, {"name", "Ten"}, {"count", nullptr}, {"minutes", 3}, {"allow_new", true}});
  ASSERT_EQ(by_minutes.status, 200);
  std::string id = std::to_string(by_minutes.json()["playlist_id"].get<int>());
  auto tracks = api("/library/tracks").json();
  double seconds = 0;
  for (const auto& e : api("/playlists/" + id).json())
    for (const auto& t : tracks)
      if (t["id"] == e["track_id"]) seconds += t["duration_sec"].get<double>();
  // The total must reach the 180 seconds asked for and stay below 210, that is, within the longest
  // possible 30 second track of the target.
  EXPECT_GE(seconds, 180);
  EXPECT_LT(seconds, 210);
  // allow_new: songs not owned yet arrive through a request and join the playlist.
  std::size_t before = api("/playlists/" + id).json().size();
  plain("/__devhub/clock", {.method = "POST", .body = R"({"speed":100})"});
  // Once the clock speeds up, the finished requests add their songs to this playlist.
  EXPECT_TRUE(eventually([&] { return api("/playlists/" + id).json().size() > before; }));
  // A body with only a prompt, and neither count nor minutes, is refused.
  EXPECT_EQ(api_json("POST", "/playlists/generate", {{"prompt", "x"}}).status, 400);
}

using DevhubSeams = HubTest;

TEST_F(DevhubSeams, FaultsOnAPath) {
  auto set = [&](const Json& rule) {
    // Returns only the status code of posting the fault rule to the seam, which is 201 when the
    // rule is accepted.
    return plain("/__devhub/faults", {.method = "POST", .body = rule.dump()}).status;
  };
  ASSERT_EQ(set({{"path", "/library/tracks"}, {"status", 503}, {"times", 1}}), 201);
  EXPECT_EQ(api("/library/tracks").status, 503);
  // times 1 means that the fault applies once, and the next call is served normally.
  EXPECT_EQ(api("/library/tracks").status, 200);

  // cut_after ends the body after 5000 bytes while the header still announces the full length.
  ASSERT_EQ(set({{"path", "/stream/*"}, {"cut_after", 5000}, {"times", 1}}), 201);
  auto cut = hub(std::string("/stream/3?access_token=") + kToken);
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body.size(), 5000u);
  EXPECT_NE(cut.curl_code, 0);  // the announced length never came

  ASSERT_EQ(set({{"path", "/stream/3"}, {"stall_after", 100}, {"stall_ms", 30000}, {"times", 1}}), 201);
  // The stall of 30000 ms lasts longer than the client's 800 ms timeout, so the call ends in a
  // curl timeout after the first 100 bytes.
  auto stalled = hub(std::string("/stream/3?access_token=") + kToken, {.timeout_ms = 800});
  EXPECT_EQ(stalled.body.size(), 100u);
  EXPECT_EQ(stalled.curl_code, CURLE_OPERATION_TIMEDOUT);

  // A fault on everything breaks the API on both roads but not the web application's files.
  ASSERT_EQ(set({{"path", "*"}, {"status", 502}}), 201);
  EXPECT_EQ(api("/library/tracks").status, 502);
  EXPECT_EQ(plain("/api/health").status, 502);
  EXPECT_EQ(plain("/index.html").status, 200);
  EXPECT_EQ(plain("/__devhub/status").status, 200);
  EXPECT_EQ(plain("/__devhub/faults", {.method = "DELETE"}).status, 204);

  ASSERT_EQ(set({{"path", "/health"}, {"delay_ms", 400}, {"times", 1}}), 201);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(hub("/health").status, 200);
  // delay_ms holds the reply for at least that long, and the body is still served normally.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
  EXPECT_EQ(plain("/__devhub/faults", {.method = "DELETE"}).status, 204);
}

TEST_F(DevhubSeams, RecordOfCallsMasksTokens) {
  // Clears the call record so that only the three calls below are listed.
  plain("/__devhub/calls", {.method = "DELETE"});
  // Sends the token both as the bearer header and in the query, so masking the query can be
  // checked.
  api("/stream/1?access_token=" + std::string(kToken) + "&x=1", {.headers = {"Range: bytes=0-9"}});
  api_json("POST", "/play-events", {{"events", Json::array()}});
  hub("/library/tracks");
  auto calls = plain("/__devhub/calls").json();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["target"], "/stream/1?access_token=***&x=1");
  EXPECT_EQ(calls[0]["range"], "bytes=0-9");
  // The call carried a bearer header, so auth is recorded as bearer even though the query also
  // held a token.
  EXPECT_EQ(calls[0]["auth"], "bearer");
  EXPECT_TRUE(calls[0]["secure"].get<bool>());
  EXPECT_EQ(calls[1]["body"]["events"], Json::array());
  // The plain hub call had no token, so auth is none and token_ok is false.
  EXPECT_EQ(calls[2]["auth"], "none");
  EXPECT_FALSE(calls[2]["token_ok"].get<bool>());
  // The path filter keeps only the library call.
  EXPECT_EQ(plain("/__devhub/calls?path=/library").json().size(), 1u);
  // The token must not appear anywhere in the record.
  EXPECT_EQ(calls.dump().find(kToken), std::string::npos);
}

TEST_F(DevhubSeams, BrowserRoadServesTheApplicationAndTheApi) {
  auto page = plain("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Kelvo Music"), std::string::npos);
  // Routes that the application handles itself get the same start page.
  EXPECT_EQ(plain("/library").body, page.body);  // the application's own routes
  EXPECT_EQ(plain("/../secret.txt").status, 404);
  // Both raw and percent-encoded parent-directory paths are refused.
  EXPECT_EQ(plain("/%2e%2e/secret.txt").status, 404);
  // The /api prefix reaches the hub API, and that API still needs a token.
  EXPECT_EQ(plain("/api/library/tracks").status, 401);
  auto tracks = plain("/api/library/tracks", {.headers = {std::string("Authorization: Bearer ") + kToken}});
  EXPECT_EQ(tracks.status, 200);
  // Pictures handed out on this road are reachable on it.
  auto search =
      plain("/api/catalog/search?q=nova", {.headers = {std::string("Authorization: Bearer ") + kToken}}).json();
  std::string cover = search["albums"][0]["cover_url"];
  // Cover links handed out on the browser road begin with /api/covers/, so they stay on that road.
  EXPECT_EQ(cover.rfind("/api/covers/", 0), 0u);
  EXPECT_EQ(plain(cover).status, 200);
  // The hub road names the control server, which forwards to the hub.
  std::string hub_cover = api("/catalog/search?q=nova").json()["albums"][0]["cover_url"];
  EXPECT_EQ(hub_cover.rfind("http://127.0.0.1:17600/covers/", 0), 0u);
}

}  // namespace
}  // namespace kelvo::devhub::test
