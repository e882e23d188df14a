// The test seams under "/__devhub/": the record of calls, events, faults, the clock, the
// service's status and library, and enrolment decisions.
#include "devhub/service.hpp"
#include "devhub/text.hpp"

namespace kelvo::devhub {

// Keeps records whose path starts with the path query value; an empty prefix keeps every record.
Reply Service::list_calls(const Call& call, const Params&) {
  std::string prefix = query_value(call, "path");
  Json list = Json::array();
  for (const auto& c : calls_)
    if (c["path"].get<std::string>().rfind(prefix, 0) == 0) list.push_back(c);
  return Reply::json(200, list);
}

Reply Service::clear_calls(const Call&, const Params&) {
  calls_.clear();
  return Reply::empty();
}

Reply Service::recent_events(const Call&, const Params&) {
  return Reply::json(200, events_.recent());
}

Reply Service::push_event(const Call& call, const Params&) {
  // Any valid JSON is published as it stands, objects or not; the parse reports failure through
  // is_discarded instead of throwing.
  auto event = Json::parse(call.body, nullptr, false);
  if (event.is_discarded()) return Reply::error(400, "bad json");
  events_.publish(event);
  return Reply::empty();
}

Reply Service::list_faults(const Call&, const Params&) {
  Json list = Json::array();
  for (const auto& f : faults_) list.push_back({{"id", f.id}, {"path", f.path}, {"times", f.times}});
  return Reply::json(200, list);
}

Reply Service::add_fault(const Call& call, const Params&) {
  auto body = json_body(call);
  if (!body || !(*body)["path"].is_string()) return Reply::error(400, "path is required");
  FaultRule rule;
  rule.id = next_fault_++;
  rule.path = (*body)["path"].get<std::string>();
  // Absent members take defaults: any method, status 0, no delay, cut_after and stall_after -1, a
  // 60000 ms stall, and times -1, which fault_for never counts down, so such a rule stays until
  // cleared.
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

Reply Service::clear_faults(const Call&, const Params&) {
  faults_.clear();
  return Reply::empty();
}

Reply Service::clock_status(const Call&, const Params&) {
  return Reply::json(200, {{"speed", scheduler_.speed()}, {"now", scheduler_.now()}});
}

Reply Service::set_clock(const Call& call, const Params&) {
  auto body = json_body(call);
  // Checked here because set_speed ignores a speed of 0 or below without telling the caller.
  if (!body || !(*body)["speed"].is_number() || !((*body)["speed"].get<double>() > 0))
    return Reply::error(400, "speed must be above 0");
  scheduler_.set_speed((*body)["speed"].get<double>());
  return Reply::empty();
}

Reply Service::service_status(const Call&, const Params&) {
  return Reply::json(200, {{"event_streams", events_.subscriber_count()},
                           {"speed", scheduler_.speed()},
                           {"username", options_.username},
                           {"station", station_ ? Json(station_->id) : Json(nullptr)}});
}

// Adds fields the API's track replies leave out, such as the file's path on disk and whether it is
// in the library, plus the artwork key so a test can compute artwork signatures.
Reply Service::library_contents(const Call&, const Params&) {
  Json list = Json::array();
  for (const auto& t : tracks_) {
    Json j = track_json(t);
    j["frequency"] = t.frequency;
    j["file"] = (options_.library_folder / t.file).string();
    j["content_type"] = find_format(t.format)->content_type;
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

Reply Service::list_access_requests(const Call&, const Params&) {
  Json list = Json::array();
  // Lists every request whatever its state, with its code.
  for (const auto& [id, r] : access_requests_)
    list.push_back(
        {{"id", id}, {"username", r.username}, {"device_name", r.device_name}, {"code", r.code}, {"state", r.state}});
  return Reply::json(200, list);
}

Reply Service::approve_access_request(const Call&, const Params& p) {
  return decide_access_request(p[0], true);
}

Reply Service::deny_access_request(const Call&, const Params& p) {
  return decide_access_request(p[0], false);
}

// Only a pending request can be decided; a second approve or deny gets 409 naming the current
// state. Approval issues a token, saving its hash with the others, and keeps the plain token on
// the request.
Reply Service::decide_access_request(const std::string& id, bool approve) {
  auto it = access_requests_.find(id);
  if (it == access_requests_.end()) return Reply::error(404, "no such request");
  if (it->second.state != "pending") return Reply::error(409, "request is " + it->second.state);
  if (approve) {
    it->second.state = "approved";
    it->second.token = issue_token(it->second.device_name);
  } else {
    it->second.state = "denied";
  }
  return Reply::empty();
}

Reply Service::set_enrolment(const Call& call, const Params&) {
  auto body = json_body(call);
  // Only a JSON boolean is accepted; anything else leaves enrolment_open_ unchanged.
  if (!body || !(*body)["open"].is_boolean()) return Reply::error(400, "open must be true or false");
  enrolment_open_ = (*body)["open"].get<bool>();
  return Reply::empty();
}

}  // namespace kelvo::devhub
