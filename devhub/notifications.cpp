// The listener's notifications and preferences.
#include "devhub/service.hpp"
#include "devhub/text.hpp"

namespace kelvo::devhub {

// Inserts at the front, so notifications_ stays newest first and list_notifications returns that
// order; each call takes the next id from next_notification_id_ and advances it.
void Service::add_notification(std::string kind, std::string title, std::string body) {
  notifications_.insert(notifications_.begin(), {next_notification_id_++, std::move(kind), std::move(title),
                                                 std::move(body), wall_now(), false});
}

Reply Service::list_notifications(const Call&, const Params&) {
  Json items = Json::array();
  int unread = 0;
  for (const auto& n : notifications_) {
    items.push_back({{"id", n.id},
                     {"kind", n.kind},
                     {"title", n.title},
                     {"body", n.body},
                     {"created_at", iso_time(n.created)},
                     {"read", n.read}});
    // The unread count is taken over the same items sent back, one for each whose read flag is
    // false.
    unread += n.read ? 0 : 1;
  }
  return Reply::json(200, {{"items", items}, {"unread", unread}});
}

Reply Service::read_all_notifications(const Call&, const Params&) {
  for (auto& n : notifications_) n.read = true;
  return Reply::empty();
}

// The path segment is compared as text with each id's decimal form, so "07" finds nothing and gets
// 404.
Reply Service::read_notification(const Call&, const Params& p) {
  for (auto& n : notifications_)
    if (std::to_string(n.id) == p[0]) {
      n.read = true;
      return Reply::empty();
    }
  return Reply::error(404, "no such notification");
}

Reply Service::get_preferences(const Call&, const Params&) {
  return Reply::json(200, {{"preferences", preferences_}});
}

// The keys given replace those kept; the others stay.
Reply Service::set_preferences(const Call& call, const Params&) {
  auto body = json_body(call);
  if (!body || !(*body)["preferences"].is_object()) return Reply::error(400, "preferences must be an object");
  // Each key given overwrites the kept value with whatever JSON was sent, null or nested included;
  // keys absent from the body stay as they were.
  for (auto& [k, v] : (*body)["preferences"].items()) preferences_[k] = v;
  return Reply::empty();
}

}  // namespace kelvo::devhub
