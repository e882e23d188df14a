// Core of the service: dispatch, tokens, the library, playlists, notifications, preferences and
// the test seams. Stations, catalogue requests, books, statistics and enrolment: service_live.cpp.
#include "devhub/service.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <random>

#include "devhub/service_util.hpp"

namespace kelvo::devhub {

namespace fs = std::filesystem;

std::string hmac_sha256_hex(const std::string& key, const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &length);
  return to_hex(digest, length);
}

std::string artwork_signature(const std::string& key, int track_id) {
  return hmac_sha256_hex(key, std::to_string(track_id)).substr(0, 32);
}

std::string to_hex(const unsigned char* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  if (RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1) throw std::runtime_error("no randomness");
  return to_hex(buffer.data(), bytes);
}

std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  return to_hex(digest, length);
}

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string iso_time(double seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::optional<int> parse_int(const std::string& text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : lower(text) + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || (c & 0x80)) {
      word.push_back(c);
    } else if (!word.empty()) {
      out.push_back(word);
      word.clear();
    }
  }
  return out;
}

bool matches_words(const std::vector<std::string>& query, const std::vector<std::string>& fields) {
  if (query.empty()) return false;
  for (const auto& q : query) {
    bool found = false;
    for (const auto& f : fields)
      for (const auto& w : words_of(f))
        if (w.rfind(q, 0) == 0) found = true;
    if (!found) return false;
  }
  return true;
}

std::optional<Json> json_body(const Call& call) {
  auto value = Json::parse(call.body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

Service::Service(ServiceOptions options, const LibraryPlan& plan, EventBus& events, Scheduler& scheduler)
    : options_(std::move(options)), started_wall_(wall_now()), events_(events), scheduler_(scheduler) {
  for (const auto& t : plan.tracks) {
    Track track;
    static_cast<TrackPlan&>(track) = t;
    tracks_.push_back(std::move(track));
  }
  books_ = plan.books;
  artists_ = plan.artists;
  albums_ = plan.albums;

  // The artwork key and the issued tokens outlive a restart, so signed-in devices stay signed in.
  if (!options_.state_folder.empty()) {
    std::error_code ec;
    fs::create_directories(options_.state_folder, ec);
    std::ifstream key_in(options_.state_folder / "artwork.key");
    std::getline(key_in, artwork_key_);
    std::ifstream tokens_in(options_.state_folder / "tokens.json");
    auto tokens = Json::parse(tokens_in, nullptr, false);
    if (tokens.is_object())
      for (auto& [hash, device] : tokens.items())
        if (device.is_string()) token_hashes_[hash] = device.get<std::string>();
  }
  if (artwork_key_.empty()) {
    artwork_key_ = random_hex(16);
    if (!options_.state_folder.empty()) {
      auto path = options_.state_folder / "artwork.key";
      std::ofstream out(path);
      out << artwork_key_ << "\n";
      ::chmod(path.c_str(), 0600);
    }
  }
  seed_state(plan.seed);
  for (const auto& t : tracks_) track_text(t);  // the first list reply comes as fast as the next
}

std::string Service::artwork_key() const {
  std::lock_guard lock(mutex_);
  return artwork_key_;
}

void Service::seed_state(unsigned seed) {
  std::mt19937 rng(seed * 7919u + 0x5eed);
  const double now = wall_now();
  std::vector<int> browsable;
  for (const auto& t : tracks_)
    if (t.in_library && t.origin.empty()) browsable.push_back(t.id);

  // A few ratings to start with.
  for (int id : {3, 8, 14, 22, 31, 40}) track(id)->state = "favorited";
  for (int id : {12, 27}) track(id)->state = "disliked";

  // Discovery Weekly: the tracks kept for discovery, then a few library tracks.
  std::vector<int> picks;
  for (const auto& t : tracks_)
    if (t.in_library && t.origin == "discovery") picks.push_back(t.id);
  for (int id : {5, 17, 29, 36, 44}) picks.push_back(id);
  const std::vector<std::string> reasons = {"New from an artist you follow", "Because you play a lot of chill tones",
                                            "Fans of Aurora Fields love this", "A deep cut you haven't heard",
                                            "Trending with listeners like you"};
  for (std::size_t i = 0; i < picks.size(); ++i)
    picks_.push_back({picks[i], reasons[i % reasons.size()], i >= picks.size() - 2});
  std::vector<int> dw;
  for (auto& p : picks_) dw.push_back(p.track_id);
  add_playlist("Discovery Weekly", dw);
  add_playlist("Morning Sines", {1, 2, 3, 9, 10, 19, 20, 33, 34, 41});
  add_playlist("Late Night", {24, 25, 26, 28, 30, 45, 46, 52});
  add_playlist("Road Trip", {11, 13, 15, 35, 37, 38, 39, 47, 48, 50, 53, 55});

  // Two years of listening, with plays on this day in earlier years.
  for (int i = 0; i < 420; ++i) {
    int id = browsable[rng() % browsable.size()];
    const Track& t = *track(id);
    double at = now - 600 - std::uniform_real_distribution<double>(0, 730 * 86400.0)(rng);
    bool skipped = rng() % 6 == 0;
    plays_.push_back({id, at, skipped ? t.duration_sec * 0.3 : t.duration_sec, !skipped, skipped});
  }
  for (int years = 1; years <= 3; ++years)
    for (int k = 0; k < 3; ++k) {
      int id = browsable[(years * 7 + k * 5) % browsable.size()];
      plays_.push_back({id, now - years * 365.25 * 86400 + k * 60, track(id)->duration_sec, true, false});
    }
  for (int k = 0; k < 8; ++k) {  // the last hours
    int id = browsable[(k * 11) % browsable.size()];
    plays_.push_back({id, now - 3600 * (k + 1), track(id)->duration_sec, k != 3, k == 3});
  }
  std::sort(plays_.begin(), plays_.end(), [](const Play& a, const Play& b) { return a.at < b.at; });

  auto note = [&](std::string kind, std::string title, std::string body, double ago, bool read) {
    notifications_.push_back({next_notification_id_++, std::move(kind), std::move(title), std::move(body), now - ago, read});
  };
  note("discovery", "Your Discovery Weekly is ready", "Fresh picks, made for you.", 2 * 86400, true);
  note("release", "New release from Kite Parade", "Two new singles are in the catalogue.", 26 * 3600, false);
  note("desktop_update", "A desktop update is available", "", 5 * 3600, false);
  note("request", "Added to your library", "Pinewood by Hollow Pine", 30 * 60, false);
  std::reverse(notifications_.begin(), notifications_.end());

  preferences_ = {{"accent", "#ffb1cf"}};
  follows_.push_back({3001, "Aurora Fields", "@covers/artist-1.png"});  // expanded per road
  follows_.push_back({3005, "Kite Parade", nullptr});

  for (std::size_t i = 0; i < books_.size(); ++i)
    if (books_[i].owned) book_library_.push_back({next_book_id_++, i, 0, 0, {}});
  if (!book_library_.empty()) {
    book_library_[0].progress_chapter = 1;
    book_library_[0].progress_position = 6.5;
    book_library_[0].bookmarks.push_back({next_bookmark_id_++, 0, 4.0, "The first light"});
  }
}

int Service::add_playlist(std::string name, std::vector<int> track_ids) {
  int id = next_playlist_id_++;
  playlists_.push_back({id, std::move(name), std::move(track_ids)});
  return id;
}

Service::Track* Service::track(int id) {
  if (id < 1 || static_cast<std::size_t>(id) > tracks_.size()) return nullptr;
  return &tracks_[static_cast<std::size_t>(id - 1)];
}

std::string Service::public_base(const Call& call) const {
  return call.secure || !call.api_prefix ? options_.hub_public_base : std::string("/api");
}

Json Service::track_json(const Track& t) const {
  Json j = {{"id", t.id},
            {"title", t.title},
            {"artist", t.artist},
            {"album", t.album_null ? Json(nullptr) : Json(t.album)},
            {"album_artist", t.album_artist},
            {"year", t.year ? Json(*t.year) : Json(nullptr)},
            {"duration_sec", t.duration_sec},
            {"loudness_lufs", t.loudness_lufs ? Json(*t.loudness_lufs) : Json(nullptr)},
            {"state", t.state},
            {"disc_no", t.disc_no ? Json(*t.disc_no) : Json(nullptr)},
            {"track_no", t.track_no ? Json(*t.track_no) : Json(nullptr)},
            {"format", t.format}};
  if (!t.origin.empty()) j["origin"] = t.origin;
  return j;
}

const std::string& Service::track_text(const Track& t) const {
  if (t.text.empty() || t.text_state != t.state || t.text_origin != t.origin) {
    t.text = track_json(t).dump();
    t.text_state = t.state;
    t.text_origin = t.origin;
  }
  return t.text;
}

void Service::publish(const std::string& type) { events_.publish(Json{{"type", type}}); }

void Service::add_notification(std::string kind, std::string title, std::string body) {
  notifications_.insert(notifications_.begin(),
                        {next_notification_id_++, std::move(kind), std::move(title), std::move(body), wall_now(), false});
}

bool Service::token_valid(const std::string& token) const {
  if (token.empty()) return false;
  const std::string& test = options_.test_device_token;
  if (!test.empty() && token.size() == test.size() && CRYPTO_memcmp(token.data(), test.data(), test.size()) == 0)
    return true;
  return token_hashes_.count(sha256_hex(token)) != 0;
}

std::string Service::bearer(const Call& call) const {
  const std::string_view prefix = "Bearer ";
  if (call.authorization.size() > prefix.size() && call.authorization.compare(0, prefix.size(), prefix) == 0)
    return call.authorization.substr(prefix.size());
  return {};
}

std::string Service::issue_token(const std::string& device_name) {
  std::string token = random_hex(24);
  token_hashes_[sha256_hex(token)] = device_name;
  save_tokens();
  return token;
}

void Service::save_tokens() const {
  if (options_.state_folder.empty()) return;
  Json j = Json::object();
  for (auto& [hash, device] : token_hashes_) j[hash] = device;
  auto path = options_.state_folder / "tokens.json";
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp);
    out << j.dump(1) << "\n";
  }
  ::chmod(tmp.c_str(), 0600);
  std::error_code ec;
  fs::rename(tmp, path, ec);
}

void Service::record(const Call& call) {
  if (call.path.rfind("/__devhub/", 0) == 0) return;
  std::lock_guard lock(mutex_);
  // Tokens never reach the record: the query's access_token is masked, and only whether a token
  // came and whether it was good is kept.
  std::string target = call.target;
  if (auto at = target.find("access_token="); at != std::string::npos) {
    auto end = target.find('&', at);
    target.replace(at + 13, (end == std::string::npos ? target.size() : end) - at - 13, "***");
  }
  std::string token = bearer(call);
  std::string auth = token.empty() ? "none" : "bearer";
  if (token.empty() && call.query.count("access_token")) {
    token = call.query.at("access_token");
    auth = "query";
  }
  Json entry = {{"seq", next_call_++},         {"method", call.method},   {"target", target},
                {"path", call.path},           {"secure", call.secure},   {"auth", auth},
                {"token_ok", token_valid(token)}, {"at_ms", static_cast<long long>(wall_now() * 1000)}};
  if (!call.range.empty()) entry["range"] = call.range;
  bool secret_body = call.path.rfind("/device-requests/", 0) == 0;
  if (!call.body.empty() && !secret_body) {
    auto body = Json::parse(call.body, nullptr, false);
    entry["body"] = body.is_discarded() ? Json(call.body.substr(0, 4096)) : body;
  }
  calls_.push_back(std::move(entry));
  if (calls_.size() > 5000) calls_.erase(calls_.begin(), calls_.begin() + 1000);
}

std::optional<Fault> Service::fault_for(const Call& call) {
  if (call.path.rfind("/__devhub/", 0) == 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    bool path_ok = !it->path.empty() && it->path.back() == '*'
                       ? call.path.rfind(it->path.substr(0, it->path.size() - 1), 0) == 0
                       : call.path == it->path;
    if (!path_ok || (!it->method.empty() && it->method != call.method)) continue;
    Fault fault = it->fault;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

Reply Service::handle(const Call& call) {
  Segments s;
  for (std::size_t i = 1; i <= call.path.size();) {
    auto slash = call.path.find('/', i);
    if (slash == std::string::npos) slash = call.path.size();
    s.push_back(percent_decode(std::string_view(call.path).substr(i, slash - i)));
    i = slash + 1;
  }
  if (!s.empty() && s.back().empty()) s.pop_back();

  if (call.method == "OPTIONS") {
    Reply r = Reply::empty(204);
    r.headers = {{"access-control-allow-origin", "*"},
                 {"access-control-allow-headers", "authorization, content-type, range"},
                 {"access-control-allow-methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS"}};
    return r;
  }
  std::lock_guard lock(mutex_);
  if (!s.empty() && s[0] == "__devhub") return seams(call, s);
  return dispatch(call, s);
}

Reply Service::dispatch(const Call& call, const Segments& s) {
  const std::string& m = call.method;
  const bool get = m == "GET" || m == "HEAD";
  if (s.size() == 1 && s[0] == "health" && get) return Reply::json(200, {{"status", "ok"}});

  bool matched = false;
  Reply r = enrolment_calls(call, s, matched);
  if (matched) return r;

  // Pictures: an image element sends no token; a track's artwork carries its signature instead.
  if (s.size() == 2 && s[0] == "art" && get) {
    auto id = parse_int(s[1]);
    Track* t = id ? track(*id) : nullptr;
    if (!t) return Reply::error(404, "no such track");
    auto given = call.query.count("s") ? call.query.at("s") : std::string();
    std::string want = artwork_signature(artwork_key_, t->id);
    if (given.size() != want.size() || CRYPTO_memcmp(given.data(), want.data(), want.size()) != 0)
      return Reply::error(403, "bad signature");
    Reply file;
    file.file = options_.library_folder / t->art;
    file.content_type = "image/png";
    file.headers = {{"cache-control", "max-age=86400"}};
    return file;
  }
  if (s.size() == 2 && s[0] == "covers" && get) {
    const std::string& name = s[1];
    bool ok = name.size() > 4 && name.size() < 64 && name.ends_with(".png") &&
              std::all_of(name.begin(), name.end() - 4, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
    if (!ok || !fs::exists(options_.library_folder / "covers" / name)) return Reply::error(404, "no such picture");
    Reply file;
    file.file = options_.library_folder / "covers" / name;
    file.content_type = "image/png";
    return file;
  }

  // Everything else needs a token: the bearer header, or for streams the access_token query.
  std::string token = bearer(call);
  bool stream_path = (s.size() == 2 && s[0] == "stream") ||
                     (s.size() == 6 && s[0] == "books" && s[1] == "library" && s[3] == "chapters" && s[5] == "stream");
  if (token.empty() && stream_path && call.query.count("access_token")) token = call.query.at("access_token");
  if (!token_valid(token)) return Reply::error(401, "unauthorized");

  if (s.size() == 2 && s[0] == "auth" && s[1] == "verify" && m == "POST")
    return Reply::json(200, {{"username", options_.username}});
  if (s.size() == 2 && s[0] == "auth" && s[1] == "rotate" && m == "POST") {
    auto body = json_body(call);
    std::string device = body && (*body)["device_name"].is_string() ? (*body)["device_name"].get<std::string>() : "";
    if (device.empty()) device = "Desktop";
    if (token != options_.test_device_token) token_hashes_.erase(sha256_hex(token));
    return Reply::json(200, {{"token", issue_token(device)}});
  }
  if (s.size() == 1 && s[0] == "events" && get) {
    Reply r2;
    r2.event_stream = true;
    return r2;
  }
  if (s.size() == 2 && s[0] == "stream" && get) {
    auto id = parse_int(s[1]);
    Track* t = id ? track(*id) : nullptr;
    if (!t) return Reply::error(404, "no such track");
    Reply file;
    file.file = options_.library_folder / t->file;
    file.content_type = find_format(t->format)->content_type;
    return file;
  }
  if (s.size() == 1 && s[0] == "artwork-key" && get) return Reply::json(200, {{"key", artwork_key_}});

  for (auto part : {&Service::library_calls, &Service::playlist_calls, &Service::radio_calls, &Service::catalog_calls,
                    &Service::book_calls, &Service::stats_calls}) {
    r = (this->*part)(call, s, matched);
    if (matched) return r;
  }

  if (s.size() == 1 && s[0] == "notifications" && get) {
    Json items = Json::array();
    int unread = 0;
    for (const auto& n : notifications_) {
      items.push_back({{"id", n.id},
                       {"kind", n.kind},
                       {"title", n.title},
                       {"body", n.body},
                       {"created_at", iso_time(n.created)},
                       {"read", n.read}});
      unread += n.read ? 0 : 1;
    }
    return Reply::json(200, {{"items", items}, {"unread", unread}});
  }
  if (s.size() == 2 && s[0] == "notifications" && s[1] == "read-all" && m == "POST") {
    for (auto& n : notifications_) n.read = true;
    return Reply::empty();
  }
  if (s.size() == 3 && s[0] == "notifications" && s[2] == "read" && m == "POST") {
    for (auto& n : notifications_)
      if (std::to_string(n.id) == s[1]) {
        n.read = true;
        return Reply::empty();
      }
    return Reply::error(404, "no such notification");
  }
  if (s.size() == 2 && s[0] == "me" && s[1] == "preferences") {
    if (get) return Reply::json(200, {{"preferences", preferences_}});
    if (m == "PUT") {
      auto body = json_body(call);
      if (!body || !(*body)["preferences"].is_object()) return Reply::error(400, "preferences must be an object");
      for (auto& [k, v] : (*body)["preferences"].items()) preferences_[k] = v;
      return Reply::empty();
    }
  }
  return Reply::error(404, "no such call");
}

Reply Service::library_calls(const Call& call, const Segments& s, bool& matched) {
  const std::string& m = call.method;
  const bool get = m == "GET" || m == "HEAD";
  matched = true;
  if (s.size() == 2 && s[0] == "library" && s[1] == "tracks" && get) {
    Reply reply;
    reply.status = 200;
    reply.body = "[";
    for (const auto& t : tracks_)
      if (t.in_library) {
        if (reply.body.size() > 1) reply.body += ',';
        reply.body += track_text(t);
      }
    reply.body += ']';
    return reply;
  }
  if (s.size() == 2 && s[0] == "library" && s[1] == "disliked" && get) {
    Json list = Json::array();
    for (const auto& t : tracks_)
      if (t.in_library && t.state == "disliked") list.push_back(track_json(t));
    return Reply::json(200, list);
  }
  if (s.size() == 3 && s[0] == "track") {
    auto id = parse_int(s[1]);
    Track* t = id ? track(*id) : nullptr;
    if (s[2] == "rate" && m == "POST") {
      if (!t || !t->in_library) return Reply::error(404, "no such track");
      auto body = json_body(call);
      std::string state = body && (*body)["state"].is_string() ? (*body)["state"].get<std::string>() : "";
      if (state != "favorited" && state != "disliked" && state != "neutral")
        return Reply::error(400, "state must be favorited, disliked or neutral");
      t->state = state;
      events_.publish({{"type", "track"}, {"id", t->id}, {"state", state}});
      if (state == "disliked") {  // a dislike bans the song from discovery
        auto before = picks_.size();
        std::erase_if(picks_, [&](const Pick& p) { return p.track_id == t->id; });
        if (picks_.size() != before) {
          for (auto& p : playlists_)
            if (p.name == "Discovery Weekly") std::erase(p.track_ids, t->id);
          publish("playlist");
        }
      }
      return Reply::empty();
    }
    if (s[2] == "lyrics" && get) {
      if (!t) return Reply::error(404, "no such track");
      bool found = !t->lyrics_synced.empty() || !t->lyrics_plain.empty();
      return Reply::json(200, {{"found", found}, {"synced", t->lyrics_synced}, {"plain", t->lyrics_plain}});
    }
  }
  if (s.size() == 2 && s[0] == "discovery" && s[1] == "current" && get) {
    Json picks = Json::array();
    for (const auto& p : picks_) {
      bool listened = p.listened;
      for (const auto& play : plays_)
        if (play.track_id == p.track_id && play.at > started_wall_) listened = true;
      picks.push_back({{"track_id", p.track_id}, {"reason", p.reason}, {"listened", listened}});
    }
    return Reply::json(200, {{"picks", picks}});
  }
  if (s.size() == 2 && s[0] == "play-events" && s[1] == "recent" && get) {
    int limit = 60;
    if (call.query.count("limit")) {
      auto l = parse_int(call.query.at("limit"));
      if (!l) return Reply::error(400, "limit must be a number");
      limit = std::clamp(*l, 1, 500);
    }
    Json list = Json::array();
    for (auto it = plays_.rbegin(); it != plays_.rend() && static_cast<int>(list.size()) < limit; ++it)
      list.push_back({{"track_id", it->track_id}, {"is_counted_play", it->counted}, {"played_at", iso_time(it->at)}});
    return Reply::json(200, list);
  }
  if (s.size() == 1 && s[0] == "play-events" && m == "POST") {
    auto body = json_body(call);
    if (!body || !(*body)["events"].is_array()) return Reply::error(400, "events must be a list");
    int accepted = 0;
    for (const auto& e : (*body)["events"]) {
      if (!e.is_object() || !e["track_id"].is_number_integer()) continue;
      Track* t = track(e["track_id"].get<int>());
      if (!t) continue;
      if (e["client_event_id"].is_string() && !seen_event_ids_.insert(e["client_event_id"].get<std::string>()).second)
        continue;  // sent again after a failed reply
      std::string type = e["event_type"].is_string() ? e["event_type"].get<std::string>() : "";
      double played = e["played_sec"].is_number() ? e["played_sec"].get<double>() : 0;
      ++accepted;
      if (type != "complete" && type != "skip") continue;  // a start is not a play yet
      bool counted = type == "complete" || played >= std::min(30.0, t->duration_sec / 2);
      plays_.push_back({t->id, wall_now(), played, counted, type == "skip"});
    }
    return Reply::json(200, {{"accepted", accepted}});
  }
  matched = false;
  return {};
}

Reply Service::playlist_calls(const Call& call, const Segments& s, bool& matched) {
  const std::string& m = call.method;
  const bool get = m == "GET" || m == "HEAD";
  matched = true;
  auto find = [&](const std::string& id) -> Playlist* {
    for (auto& p : playlists_)
      if (std::to_string(p.id) == id) return &p;
    return nullptr;
  };
  auto id_list = [](const Json& body, std::vector<int>& ids) {
    if (!body["track_ids"].is_array()) return false;
    for (const auto& v : body["track_ids"]) {
      if (!v.is_number_integer()) return false;
      ids.push_back(v.get<int>());
    }
    return true;
  };
  if (s.size() == 1 && s[0] == "playlists") {
    if (get) {
      Json list = Json::array();
      for (const auto& p : playlists_)
        list.push_back({{"id", p.id}, {"name", p.name}, {"track_count", p.track_ids.size()}});
      return Reply::json(200, list);
    }
    if (m == "POST") {
      auto body = json_body(call);
      if (!body || !(*body)["name"].is_string() || (*body)["name"].get<std::string>().empty())
        return Reply::error(400, "name is required");
      int id = add_playlist((*body)["name"].get<std::string>(), {});
      publish("playlist");
      return Reply::json(201, {{"id", id}});
    }
  }
  if (s.size() == 2 && s[0] == "playlists" && s[1] == "generate" && m == "POST") {
    auto body = json_body(call);
    if (!body || !(*body)["prompt"].is_string() || !(*body)["name"].is_string() ||
        (*body)["name"].get<std::string>().empty())
      return Reply::error(400, "prompt and name are required");
    const std::string prompt = (*body)["prompt"].get<std::string>();
    std::size_t count = 25;
    double minutes = 0;
    if ((*body)["count"].is_number()) count = static_cast<std::size_t>(std::clamp((*body)["count"].get<double>(), 1.0, 200.0));
    if ((*body)["minutes"].is_number()) minutes = std::clamp((*body)["minutes"].get<double>(), 1.0, 600.0);
    auto chosen = pick_tracks(prompt, {}, minutes > 0 ? 400 : count, static_cast<unsigned>(std::hash<std::string>{}(prompt)));
    if (minutes > 0) {
      double total = 0;
      std::size_t keep = 0;
      while (keep < chosen.size() && total < minutes * 60) total += track(chosen[keep++])->duration_sec;
      chosen.resize(keep);
    }
    int id = add_playlist((*body)["name"].get<std::string>(), chosen);
    if ((*body)["allow_new"].is_boolean() && (*body)["allow_new"].get<bool>()) {
      // Songs not yet owned arrive later through a catalogue request and then join the playlist.
      CatalogRequest r;
      r.id = next_request_id_++;
      r.kind = "album";
      r.album = (*body)["name"].get<std::string>();
      r.artist = "New finds";
      r.state = "queued";
      r.playlist_id = id;
      for (const auto& t : tracks_)
        if (!t.in_library && r.track_ids.size() < 2) r.track_ids.push_back(t.id);
      if (!r.track_ids.empty()) {
        r.songs_done.assign(r.track_ids.size(), false);
        requests_.push_back(r);
        publish("request");
        pump_requests();
      }
    }
    publish("playlist");
    return Reply::json(200, {{"playlist_id", id}});
  }
  if (s.size() >= 2 && s[0] == "playlists") {
    Playlist* p = find(s[1]);
    if (s.size() == 2 && (get || m == "PATCH" || m == "DELETE")) {
      if (!p) return Reply::error(404, "no such playlist");
      if (get) {
        Json list = Json::array();
        for (std::size_t i = 0; i < p->track_ids.size(); ++i)
          list.push_back({{"track_id", p->track_ids[i]}, {"position", i}});
        return Reply::json(200, list);
      }
      if (m == "PATCH") {
        auto body = json_body(call);
        if (!body || !(*body)["name"].is_string() || (*body)["name"].get<std::string>().empty())
          return Reply::error(400, "name is required");
        p->name = (*body)["name"].get<std::string>();
      } else {
        int id = p->id;
        std::erase_if(playlists_, [&](const Playlist& x) { return x.id == id; });
        if (station_ && station_->playlist_id == id) station_->playlist_id.reset();
      }
      publish("playlist");
      return Reply::empty();
    }
    if (s.size() == 3 && s[2] == "tracks" && (m == "POST" || m == "PUT")) {
      if (!p) return Reply::error(404, "no such playlist");
      auto body = json_body(call);
      std::vector<int> ids;
      if (!body || !id_list(*body, ids)) return Reply::error(400, "track_ids must be a list of ids");
      for (int id : ids)
        if (!track(id)) return Reply::error(400, "no such track " + std::to_string(id));
      if (m == "POST") {
        p->track_ids.insert(p->track_ids.end(), ids.begin(), ids.end());
      } else {
        p->track_ids = ids;
      }
      publish("playlist");
      return Reply::empty();
    }
    if (s.size() == 4 && s[2] == "tracks" && m == "DELETE") {
      if (!p) return Reply::error(404, "no such playlist");
      auto id = parse_int(s[3]);
      if (!id) return Reply::error(404, "no such track");
      std::erase(p->track_ids, *id);
      publish("playlist");
      return Reply::empty();
    }
  }
  matched = false;
  return {};
}

Reply Service::seams(const Call& call, const Segments& s) {
  const std::string& m = call.method;
  const bool get = m == "GET" || m == "HEAD";
  auto body = json_body(call);
  if (s.size() == 2 && s[1] == "calls") {
    if (m == "DELETE") {
      calls_.clear();
      return Reply::empty();
    }
    std::string prefix = call.query.count("path") ? call.query.at("path") : "";
    Json list = Json::array();
    for (const auto& c : calls_)
      if (c["path"].get<std::string>().rfind(prefix, 0) == 0) list.push_back(c);
    return Reply::json(200, list);
  }
  if (s.size() == 2 && s[1] == "events") {
    if (get) return Reply::json(200, events_.recent());
    if (m == "POST") {
      auto event = Json::parse(call.body, nullptr, false);
      if (event.is_discarded()) return Reply::error(400, "bad json");
      events_.publish(event);
      return Reply::empty();
    }
  }
  if (s.size() == 2 && s[1] == "faults") {
    if (m == "DELETE") {
      faults_.clear();
      return Reply::empty();
    }
    if (get) {
      Json list = Json::array();
      for (const auto& f : faults_) list.push_back({{"id", f.id}, {"path", f.path}, {"times", f.times}});
      return Reply::json(200, list);
    }
    if (m == "POST") {
      if (!body || !(*body)["path"].is_string()) return Reply::error(400, "path is required");
      FaultRule rule;
      rule.id = next_fault_++;
      rule.path = (*body)["path"].get<std::string>();
      rule.method = body->value("method", "");
      rule.fault.status = body->value("status", 0);
      rule.fault.delay_ms = body->value("delay_ms", 0);
      rule.fault.cut_after = body->value("cut_after", -1LL);
      rule.fault.stall_after = body->value("stall_after", -1LL);
      rule.fault.stall_ms = body->value("stall_ms", 60000);
      rule.times = body->value("times", -1);
      faults_.push_back(rule);
      return Reply::json(201, {{"id", rule.id}});
    }
  }
  if (s.size() == 2 && s[1] == "clock") {
    if (m == "POST" || m == "PUT") {
      if (!body || !(*body)["speed"].is_number() || !((*body)["speed"].get<double>() > 0))
        return Reply::error(400, "speed must be above 0");
      scheduler_.set_speed((*body)["speed"].get<double>());
      return Reply::empty();
    }
    return Reply::json(200, {{"speed", scheduler_.speed()}, {"now", scheduler_.now()}});
  }
  if (s.size() == 2 && s[1] == "status" && get)
    return Reply::json(200, {{"event_streams", events_.subscriber_count()},
                             {"speed", scheduler_.speed()},
                             {"username", options_.username},
                             {"station", station_ ? Json(station_->id) : Json(nullptr)}});
  if (s.size() == 2 && s[1] == "library" && get) {
    Json list = Json::array();
    for (const auto& t : tracks_) {
      const AudioFormat* f = find_format(t.format);
      Json j = track_json(t);
      j["frequency"] = t.frequency;
      j["file"] = (options_.library_folder / t.file).string();
      j["content_type"] = f->content_type;
      j["in_library"] = t.in_library;
      j["deezer_id"] = t.deezer_id;
      list.push_back(j);
    }
    Json books = Json::array();
    for (const auto& b : books_) {
      Json chapters = Json::array();
      for (const auto& c : b.chapters)
        chapters.push_back({{"frequency", c.frequency}, {"start_sec", c.start_sec}, {"duration_sec", c.duration_sec}});
      books.push_back({{"asin", b.asin}, {"title", b.title}, {"one_file", b.one_file}, {"chapters", chapters}});
    }
    return Reply::json(200, {{"tracks", list}, {"books", books}, {"artwork_key", artwork_key_}});
  }
  if (s.size() >= 2 && s[1] == "device-requests") {
    if (s.size() == 2 && get) {
      Json list = Json::array();
      for (const auto& [id, r] : access_requests_)
        list.push_back({{"id", id}, {"username", r.username}, {"device_name", r.device_name}, {"code", r.code},
                        {"state", r.state}});
      return Reply::json(200, list);
    }
    if (s.size() == 4 && m == "POST" && (s[3] == "approve" || s[3] == "deny")) {
      auto it = access_requests_.find(s[2]);
      if (it == access_requests_.end()) return Reply::error(404, "no such request");
      if (it->second.state != "pending") return Reply::error(409, "request is " + it->second.state);
      if (s[3] == "approve") {
        it->second.state = "approved";
        it->second.token = issue_token(it->second.device_name);
      } else {
        it->second.state = "denied";
      }
      return Reply::empty();
    }
  }
  if (s.size() == 2 && s[1] == "enrolment" && m == "POST") {
    if (!body || !(*body)["open"].is_boolean()) return Reply::error(400, "open must be true or false");
    enrolment_open_ = (*body)["open"].get<bool>();
    return Reply::empty();
  }
  return Reply::error(404, "no such seam");
}

}  // namespace kelvo::devhub
