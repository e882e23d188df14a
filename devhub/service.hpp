// The stand-in music service: its state and every call of its API, plus the test seams.
//
// One mutex guards all of the service's state; each call takes it for its whole (short) run, and
// so do the scheduler's tasks (station curation, request progress). Events are published while
// it is held; the event bus never calls back into the service. Paths are those of the service's
// API without any prefix; the seams live under "/__devhub/".
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devhub/event_bus.hpp"
#include "devhub/http_server.hpp"
#include "devhub/library.hpp"
#include "devhub/scheduler.hpp"

namespace kelvo::devhub {

struct ServiceOptions {
  std::string username = "demo";      // the library's owner, the only user enrolment is open for
  std::string test_device_token;      // the build's test token, always accepted
  bool approve_at_once = false;       // access requests are approved as they arrive
  std::filesystem::path state_folder;    // issued tokens and the artwork key (empty: keep nothing)
  std::filesystem::path library_folder;  // the generated files
  // Picture URLs handed out over the hub road name the control server, which forwards them here.
  std::string hub_public_base = "http://127.0.0.1:17600";
  std::function<void(const std::string&)> notice;  // lines for the operator (access requests)
};

// HMAC-SHA256 of `message` under `key`, lower-case hex.
std::string hmac_sha256_hex(const std::string& key, const std::string& message);
// The artwork signature of a track id: the first 32 hex digits of its HMAC under the key.
std::string artwork_signature(const std::string& key, int track_id);

class Service {
 public:
  Service(ServiceOptions options, const LibraryPlan& plan, EventBus& events, Scheduler& scheduler);

  Reply handle(const Call& call);
  std::optional<Fault> fault_for(const Call& call);
  void record(const Call& call);

  std::string artwork_key() const;

 private:
  struct Track : TrackPlan {
    std::string state = "neutral";
    // The row's JSON text as the track list last sent it, and the rating and origin it was made
    // for (the fields that change): making 50,000 rows anew was most of a list reply's cost.
    mutable std::string text, text_state, text_origin;
  };
  struct Playlist {
    int id = 0;
    std::string name;
    std::vector<int> track_ids;
  };
  struct Pick {
    int track_id = 0;
    std::string reason;
    bool listened = false;
  };
  struct Play {
    int track_id = 0;
    double at = 0;  // seconds since 1970
    double played_sec = 0;
    bool counted = false;
    bool skipped = false;
  };
  struct Notification {
    long long id = 0;
    std::string kind, title, body;
    double created = 0;
    bool read = false;
  };
  struct Follow {
    Json deezer_id;
    std::string name;
    Json picture_url;
  };
  struct StationRow {
    int row_id = 0;
    std::optional<int> track_id;
    int pending_track = 0;  // a catalogue track being fetched for the row
    std::string title, artist, reason, state;
    int position = 0;
  };
  struct Station {
    int id = 0;
    std::string kind;
    Json seed;
    std::string status = "active";
    int position = 0;
    bool curating = true;
    std::string direction;
    std::optional<int> playlist_id;
    std::vector<StationRow> rows;
    int next_row = 1;
    int top_ups = 0;
  };
  struct CatalogRequest {
    int id = 0;
    std::string kind, title, album, artist, cover_url, state, detail;
    int progress = 0;
    std::vector<int> track_ids;
    std::vector<bool> songs_done;
    bool instant = false;
    std::optional<int> playlist_id;  // a generated playlist the songs join when they arrive
  };
  struct Bookmark {
    int id = 0;
    int chapter_idx = 0;
    double position_sec = 0;
    Json note;
  };
  struct LibraryBook {
    int id = 0;
    std::size_t plan = 0;  // index into books_
    int progress_chapter = 0;
    double progress_position = 0;
    std::vector<Bookmark> bookmarks;
  };
  struct AccessRequest {
    std::string id, secret, code, username, device_name, state = "pending", token;
    double created = 0;  // service clock
  };
  struct FaultRule {
    int id = 0;
    std::string path;  // exact, or a prefix when it ends with '*'
    std::string method;
    Fault fault;
    int times = -1;  // -1: every time
  };

  using Segments = std::vector<std::string>;
  Reply dispatch(const Call& call, const Segments& s);
  Reply seams(const Call& call, const Segments& s);
  Reply library_calls(const Call& call, const Segments& s, bool& matched);
  Reply playlist_calls(const Call& call, const Segments& s, bool& matched);
  Reply radio_calls(const Call& call, const Segments& s, bool& matched);
  Reply catalog_calls(const Call& call, const Segments& s, bool& matched);
  Reply book_calls(const Call& call, const Segments& s, bool& matched);
  Reply stats_calls(const Call& call, const Segments& s, bool& matched);
  Reply enrolment_calls(const Call& call, const Segments& s, bool& matched);

  // All of these run with mutex_ held.
  bool token_valid(const std::string& token) const;
  std::string bearer(const Call& call) const;
  std::string issue_token(const std::string& device_name);
  void save_tokens() const;
  std::string public_base(const Call& call) const;
  Track* track(int id);
  Json track_json(const Track& t) const;
  const std::string& track_text(const Track& t) const;
  Json station_json() const;
  Json request_json(const CatalogRequest& r, int queue_position) const;
  Json book_summary(std::size_t plan, const Call& call) const;
  Json library_book_json(const LibraryBook& b, const Call& call, bool detail) const;
  std::string catalog_state(const Track& t) const;
  std::string album_state(long long album_deezer_id) const;
  void publish(const std::string& type);
  void add_notification(std::string kind, std::string title, std::string body);
  void seed_state(unsigned seed);
  std::vector<int> pick_tracks(const std::string& words, const std::set<int>& exclude, std::size_t count,
                               unsigned salt) const;
  void curate(int station_id, int library_rows, bool new_find);
  void fetch_for_row(int station_id, int row_id);
  void end_station();
  void pump_requests();
  void advance_request(int request_id);
  void import_request(CatalogRequest& r);
  int add_playlist(std::string name, std::vector<int> track_ids);

  ServiceOptions options_;
  double started_wall_ = 0;  // immutable after construction
  EventBus& events_;
  Scheduler& scheduler_;

  mutable std::mutex mutex_;
  std::vector<Track> tracks_;  // ids are 1..n in order     guarded by mutex_ (as is all below)
  std::vector<BookPlan> books_;
  std::vector<ArtistPlan> artists_;
  std::vector<AlbumPlan> albums_;
  std::vector<Playlist> playlists_;
  int next_playlist_id_ = 1;
  std::vector<Pick> picks_;
  std::vector<Play> plays_;  // oldest first
  std::set<std::string> seen_event_ids_;
  std::vector<Notification> notifications_;  // newest first
  long long next_notification_id_ = 1;
  Json preferences_;
  std::vector<Follow> follows_;
  std::optional<Station> station_;
  int next_station_id_ = 1;
  std::vector<CatalogRequest> requests_;  // oldest first
  int next_request_id_ = 1;
  std::optional<int> active_request_;
  std::vector<LibraryBook> book_library_;
  int next_book_id_ = 1;
  int next_bookmark_id_ = 1;
  std::map<std::string, AccessRequest> access_requests_;
  bool enrolment_open_ = true;
  std::map<std::string, std::string> token_hashes_;  // SHA-256 hex of a token → device name
  std::string artwork_key_;
  std::vector<Json> calls_;
  long long next_call_ = 1;
  std::vector<FaultRule> faults_;
  int next_fault_ = 1;
};

}  // namespace kelvo::devhub
