// The service's core: its state at start, the tokens it issued, the record of calls, the faults
// a test set, and the way from a call to its route.
#include "devhub/service.hpp"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <fstream>

#include "devhub/text.hpp"

namespace kelvo::devhub {

namespace fs = std::filesystem;

// Each track copies its TrackPlan part from the plan, leaving the other members at their defaults;
// persisted state is loaded before seeding.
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
    // A missing key file leaves artwork_key_ empty; a missing or unparsable token file is skipped,
    // and entries whose value is not a string are dropped.
    std::ifstream key_in(options_.state_folder / "artwork.key");
    std::getline(key_in, artwork_key_);
    std::ifstream tokens_in(options_.state_folder / "tokens.json");
    auto tokens = Json::parse(tokens_in, nullptr, false);
    if (tokens.is_object())
      for (auto& [hash, device] : tokens.items())
        if (device.is_string()) token_hashes_[hash] = device.get<std::string>();
  }
  // A key is made only when none was loaded, and written readable by the owner alone so a restart
  // reuses it.
  if (artwork_key_.empty()) {
    artwork_key_ = random_hex(16);
    if (!options_.state_folder.empty()) {
      auto path = options_.state_folder / "artwork.key";
      std::ofstream out(path);
      out << artwork_key_ << "\n";
      ::chmod(path.c_str(), 0600);
    }
  }
  // Seeding needs the tracks in place, since it rates tracks and builds playlists by id.
  seed_state(plan.seed);
  for (const auto& t : tracks_) track_text(t);  // the first list reply comes as fast as the next
}

std::string Service::artwork_key() const {
  std::lock_guard lock(mutex_);
  return artwork_key_;
}

// Track ids are 1-based positions in tracks_: id 1 is tracks_[0]; 0, negatives and ids past the
// end give null.
Service::Track* Service::track(int id) {
  if (id < 1 || static_cast<std::size_t>(id) > tracks_.size()) return nullptr;
  return &tracks_[static_cast<std::size_t>(id - 1)];
}

// Secure calls and calls without the API prefix get the hub's public base; plain calls through the
// prefix get the relative "/api".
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

// Rebuilds the cached text only when it is empty or the track's state or origin differ from those
// it was made with; changes to other fields are not compared.
const std::string& Service::track_text(const Track& t) const {
  if (t.text.empty() || t.text_state != t.state || t.text_origin != t.origin) {
    t.text = track_json(t).dump();
    t.text_state = t.state;
    t.text_origin = t.origin;
  }
  return t.text;
}

void Service::publish(const std::string& type) {
  events_.publish(Json{{"type", type}});
}

// The test device token, when set, is compared in constant time; any other token is looked up by
// its hash, so plain tokens are not kept.
bool Service::token_valid(const std::string& token) const {
  if (token.empty()) return false;
  const std::string& test = options_.test_device_token;
  if (!test.empty() && token.size() == test.size() && CRYPTO_memcmp(token.data(), test.data(), test.size()) == 0)
    return true;
  return token_hashes_.count(sha256_hex(token)) != 0;
}

// Needs "Bearer " plus at least one character, matched case-sensitively; the remainder is returned
// as is.
std::string Service::bearer(const Call& call) const {
  const std::string_view prefix = "Bearer ";
  if (call.authorization.size() > prefix.size() && call.authorization.compare(0, prefix.size(), prefix) == 0)
    return call.authorization.substr(prefix.size());
  return {};
}

// Only the hash is stored and saved; the plain token is returned once, to the caller.
std::string Service::issue_token(const std::string& device_name) {
  std::string token = random_hex(24);
  token_hashes_[sha256_hex(token)] = device_name;
  save_tokens();
  return token;
}

// Writes a temporary file, restricts it to the owner, then renames it over tokens.json so a reader
// sees the old file or the new one whole; errors are not reported.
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
  // Seam calls are not recorded, so the record holds API traffic only.
  if (call.path.rfind("/__devhub/", 0) == 0) return;
  std::lock_guard lock(mutex_);
  // Tokens never reach the record: the query's access_token is masked, and only whether a token
  // came and whether it was good is kept.
  std::string target = call.target;
  if (auto at = target.find("access_token="); at != std::string::npos) {
    auto end = target.find('&', at);
    // 13 is the length of "access_token="; in "a=1&access_token=abc&b=2" the value "abc" becomes
    // "***".
    target.replace(at + 13, (end == std::string::npos ? target.size() : end) - at - 13, "***");
  }
  std::string token = bearer(call);
  std::string auth = token.empty() ? "none" : "bearer";
  if (token.empty() && call.query.count("access_token")) {
    token = call.query.at("access_token");
    auth = "query";
  }
  Json entry = {{"seq", next_call_++},
                {"method", call.method},
                {"target", target},
                {"path", call.path},
                {"secure", call.secure},
                {"auth", auth},
                {"token_ok", token_valid(token)},
                {"at_ms", static_cast<long long>(wall_now() * 1000)}};
  if (!call.range.empty()) entry["range"] = call.range;
  // Bodies under /device-requests/ are left out of the record; bodies that are not JSON are kept
  // as text, cut to 4096 characters.
  bool secret_body = call.path.rfind("/device-requests/", 0) == 0;
  if (!call.body.empty() && !secret_body) {
    auto body = Json::parse(call.body, nullptr, false);
    entry["body"] = body.is_discarded() ? Json(call.body.substr(0, 4096)) : body;
  }
  calls_.push_back(std::move(entry));
  // Past 5000 entries the oldest 1000 go at once, leaving 4001.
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
    // The fault is copied before a counted rule is erased, since erasing invalidates the iterator.
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

Reply Service::handle(const Call& call) {
  const Segments path = path_segments(call.path);
  // Preflight requests are answered before the lock and without a token.
  if (call.method == "OPTIONS") {
    Reply r = Reply::empty(204);
    r.headers = {{"access-control-allow-origin", "*"},
                 {"access-control-allow-headers", "authorization, content-type, range"},
                 {"access-control-allow-methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS"}};
    return r;
  }
  std::lock_guard lock(mutex_);
  if (!path.empty() && path[0] == "__devhub") {
    Params params;
    const Route* route = seam_routes().match(call.method, path, params);
    // Seam routes run without any token check.
    return route ? (this->*route->handler)(call, params) : seam_routes().fallback();
  }
  return answer_api(call, path);
}

// Every call but the open ones needs a token: the bearer header, or for streams the access_token
// query. A call no route takes is answered 401 without a good token, 404 with one.
Reply Service::answer_api(const Call& call, const Segments& path) {
  const RouteTable& routes = api_routes();
  Params params;
  const Route* route = routes.match(call.method, path, params);
  if (!route || route->access != Access::Open) {
    std::string token = bearer(call);
    // The query token is taken only when some route for this path allows it, judged by path alone,
    // whatever the method.
    if (token.empty() && routes.takes_query_token(path) && call.query.count("access_token"))
      token = call.query.at("access_token");
    if (!token_valid(token)) return Reply::error(401, "unauthorized");
  }
  if (!route) return routes.fallback();
  return (this->*route->handler)(call, params);
}

}  // namespace kelvo::devhub
