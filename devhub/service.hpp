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

#include "devhub/digest.hpp"
#include "devhub/event_bus.hpp"
#include "devhub/http_server.hpp"
#include "devhub/library.hpp"
#include "devhub/route_table.hpp"
#include "devhub/scheduler.hpp"

namespace kelvo::devhub {

struct ServiceOptions {
  std::string username = "demo";         // the library's owner, the only user enrolment is open for
  std::string test_device_token;         // the build's test token, always accepted
  bool approve_at_once = false;          // access requests are approved as they arrive
  std::filesystem::path state_folder;    // issued tokens and the artwork key (empty: keep nothing)
  std::filesystem::path library_folder;  // the generated files
  // Picture URLs handed out over the hub road name the control server, which forwards them here.
  std::string hub_public_base = "http://127.0.0.1:17600";
  std::function<void(const std::string&)> notice;  // lines for the operator (access requests)
};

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

  // The route tables (service_routes.cpp) and their handlers, by resource. Every handler runs
  // with mutex_ held.
  static const RouteTable& api_routes();
  static const RouteTable& seam_routes();
  Reply answer_api(const Call& call, const Segments& path);

  // device_access.cpp
  Reply health(const Call& call, const Params& p);
  Reply request_access(const Call& call, const Params& p);
  Reply access_status(const Call& call, const Params& p);
  Reply verify_token(const Call& call, const Params& p);
  Reply rotate_token(const Call& call, const Params& p);
  Reply open_event_stream(const Call& call, const Params& p);
  // media_files.cpp
  Reply track_artwork(const Call& call, const Params& p);
  Reply cover_picture(const Call& call, const Params& p);
  Reply track_stream(const Call& call, const Params& p);
  Reply artwork_key_reply(const Call& call, const Params& p);
  // track_calls.cpp
  Reply library_tracks(const Call& call, const Params& p);
  Reply disliked_tracks(const Call& call, const Params& p);
  Reply rate_track(const Call& call, const Params& p);
  Reply track_lyrics(const Call& call, const Params& p);
  Reply discovery_picks(const Call& call, const Params& p);
  Reply recent_plays(const Call& call, const Params& p);
  Reply add_play_events(const Call& call, const Params& p);
  // playlist_calls.cpp
  Reply list_playlists(const Call& call, const Params& p);
  Reply create_playlist(const Call& call, const Params& p);
  Reply generate_playlist(const Call& call, const Params& p);
  Reply playlist_entries(const Call& call, const Params& p);
  Reply rename_playlist(const Call& call, const Params& p);
  Reply delete_playlist(const Call& call, const Params& p);
  Reply set_playlist_tracks(const Call& call, const Params& p);
  Reply remove_playlist_track(const Call& call, const Params& p);
  // stations.cpp
  Reply start_station(const Call& call, const Params& p);
  Reply current_station(const Call& call, const Params& p);
  Reply stop_station(const Call& call, const Params& p);
  Reply station_played(const Call& call, const Params& p);
  Reply steer_station(const Call& call, const Params& p);
  Reply save_station(const Call& call, const Params& p);
  // catalog_calls.cpp
  Reply search_catalog(const Call& call, const Params& p);
  Reply catalog_artist(const Call& call, const Params& p);
  Reply catalog_album(const Call& call, const Params& p);
  Reply list_follows(const Call& call, const Params& p);
  Reply follow_artist(const Call& call, const Params& p);
  Reply unfollow_artist(const Call& call, const Params& p);
  // catalog_requests.cpp
  Reply request_from_catalog(const Call& call, const Params& p);
  Reply list_requests(const Call& call, const Params& p);
  Reply cancel_request(const Call& call, const Params& p);
  // audiobooks.cpp
  Reply search_books(const Call& call, const Params& p);
  Reply get_book(const Call& call, const Params& p);
  Reply book_library(const Call& call, const Params& p);
  Reply book_series(const Call& call, const Params& p);
  Reply book_details(const Call& call, const Params& p);
  Reply library_book(const Call& call, const Params& p);
  Reply remove_library_book(const Call& call, const Params& p);
  Reply set_book_progress(const Call& call, const Params& p);
  Reply add_bookmark(const Call& call, const Params& p);
  Reply remove_bookmark(const Call& call, const Params& p);
  Reply chapter_stream(const Call& call, const Params& p);
  Reply other_library_book_call(const Call& call, const Params& p);
  // statistics.cpp
  Reply top_plays(const Call& call, const Params& p);
  Reply listening_time(const Call& call, const Params& p);
  Reply on_this_day(const Call& call, const Params& p);
  Reply wrapped_year(const Call& call, const Params& p);
  // notifications.cpp
  Reply list_notifications(const Call& call, const Params& p);
  Reply read_all_notifications(const Call& call, const Params& p);
  Reply read_notification(const Call& call, const Params& p);
  Reply get_preferences(const Call& call, const Params& p);
  Reply set_preferences(const Call& call, const Params& p);
  // seams.cpp
  Reply list_calls(const Call& call, const Params& p);
  Reply clear_calls(const Call& call, const Params& p);
  Reply recent_events(const Call& call, const Params& p);
  Reply push_event(const Call& call, const Params& p);
  Reply list_faults(const Call& call, const Params& p);
  Reply add_fault(const Call& call, const Params& p);
  Reply clear_faults(const Call& call, const Params& p);
  Reply clock_status(const Call& call, const Params& p);
  Reply set_clock(const Call& call, const Params& p);
  Reply service_status(const Call& call, const Params& p);
  Reply library_contents(const Call& call, const Params& p);
  Reply list_access_requests(const Call& call, const Params& p);
  Reply approve_access_request(const Call& call, const Params& p);
  Reply deny_access_request(const Call& call, const Params& p);
  Reply decide_access_request(const std::string& id, bool approve);
  Reply set_enrolment(const Call& call, const Params& p);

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
  LibraryBook* find_library_book(const std::string& id);
  std::string catalog_state(const Track& t) const;
  std::string album_state(long long album_deezer_id) const;
  std::string cover_url(long long album_deezer_id, const Call& call) const;
  Json catalog_track_json(const Track& t, const Call& call) const;
  Json catalog_album_json(const AlbumPlan& a, const Call& call) const;
  Json catalog_artist_json(const ArtistPlan& a, const Call& call) const;
  void publish(const std::string& type);
  void add_notification(std::string kind, std::string title, std::string body);
  void seed_state(unsigned seed);
  void seed_ratings_and_picks();
  void seed_plays(unsigned seed, double now);
  void seed_notifications_and_books(double now);
  std::vector<int> pick_tracks(const std::string& words, const std::set<int>& exclude, std::size_t count,
                               unsigned salt) const;
  void curate(int station_id, int library_rows, bool new_find);
  void fetch_for_row(int station_id, int row_id);
  void end_station();
  bool station_named(const std::string& id) const;
  void pump_requests();
  void advance_request(int request_id);
  void import_request(CatalogRequest& r);
  int add_playlist(std::string name, std::vector<int> track_ids);
  Playlist* find_playlist(const std::string& id);
  void request_new_finds(int playlist_id, const std::string& name);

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
