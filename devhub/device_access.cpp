// Devices and their tokens: the health check, access requests (enrolment), checking and rotating
// a token, and the event stream a signed-in device opens.
#include <openssl/crypto.h>

#include <cstdio>

#include "devhub/service.hpp"
#include "devhub/text.hpp"

namespace kelvo::devhub {

namespace {

// Maximum age, on the scheduler's clock, of a pending access request. access_status checks it only
// when the request's state is read.
constexpr double kEnrolmentExpiry = 600;  // service seconds

}  // namespace

Reply Service::health(const Call&, const Params&) {
  return Reply::json(200, {{"status", "ok"}});
}

Reply Service::request_access(const Call& call, const Params&) {
  auto body = json_body(call);
  if (!body || !(*body)["username"].is_string()) return Reply::error(400, "username is required");
  std::string user = (*body)["username"].get<std::string>();
  // Enrolment is refused with the same 403 whether it is closed or the name differs from
  // options_.username. A caller therefore cannot tell which of the two failed.
  if (!enrolment_open_ || user != options_.username) return Reply::error(403, "enrollment is not open for that name");
  AccessRequest r;
  r.id = random_hex(8);
  r.secret = random_hex(16);
  // Four random bytes give at most eight hex digits, so stoul fits them in an unsigned long. The
  // remainder keeps six decimal digits, and %06u pads them. For example, 0x0001e240 gives 123456,
  // and 0x00000007 gives "000007". The buffer holds those six digits plus the terminator.
  unsigned code = static_cast<unsigned>(std::stoul(random_hex(4), nullptr, 16) % 1000000);
  char text[8];
  std::snprintf(text, sizeof text, "%06u", code);
  r.code = text;
  r.username = user;
  r.device_name = (*body)["device_name"].is_string() ? (*body)["device_name"].get<std::string>() : "Desktop";
  r.created = scheduler_.now();
  // With approve_at_once the token is issued before the request is stored. The first status poll
  // with the right secret then already returns it.
  if (options_.approve_at_once) {
    r.state = "approved";
    r.token = issue_token(r.device_name);
  }
  if (options_.notice)
    options_.notice("access request " + r.id + " from \"" + r.device_name + "\", code " + r.code +
                    (options_.approve_at_once ? " (approved)" : ""));
  access_requests_[r.id] = r;
  return Reply::json(201, {{"request_id", r.id}, {"secret", r.secret}, {"code", r.code}});
}

Reply Service::access_status(const Call& call, const Params& p) {
  auto it = access_requests_.find(p[0]);
  if (it == access_requests_.end()) return Reply::error(404, "no such request");
  auto body = json_body(call);
  std::string secret = body && (*body)["secret"].is_string() ? (*body)["secret"].get<std::string>() : "";
  AccessRequest& r = it->second;
  // The lengths are compared first because CRYPTO_memcmp needs equal lengths, and its running time
  // does not depend on where the bytes differ. A missing or non-string secret becomes empty and
  // fails against the 32-digit stored secret.
  if (secret.size() != r.secret.size() || CRYPTO_memcmp(secret.data(), r.secret.data(), secret.size()) != 0)
    return Reply::error(403, "wrong secret");
  // Expiry is written back into the stored request, so an expired request stays expired. Requests
  // that are already approved never expire here.
  if (r.state == "pending" && scheduler_.now() - r.created > kEnrolmentExpiry) r.state = "expired";
  Json reply = {{"state", r.state}};
  if (r.state == "approved") reply["token"] = r.token;
  return Reply::json(200, reply);
}

Reply Service::verify_token(const Call&, const Params&) {
  return Reply::json(200, {{"username", options_.username}});
}

Reply Service::rotate_token(const Call& call, const Params&) {
  auto body = json_body(call);
  std::string device = body && (*body)["device_name"].is_string() ? (*body)["device_name"].get<std::string>() : "";
  if (device.empty()) device = "Desktop";
  const std::string token = bearer(call);
  // The presented token's hash is dropped from token_hashes_ unless it is
  // options_.test_device_token, whose entry is left in place. A new token is issued either way.
  if (token != options_.test_device_token) token_hashes_.erase(sha256_hex(token));
  return Reply::json(200, {{"token", issue_token(device)}});
}

// The reply has no body, only the event_stream flag. HttpServer::answer turns it into a
// server-sent events stream when its hooks carry an event bus.
Reply Service::open_event_stream(const Call&, const Params&) {
  Reply r;
  r.event_stream = true;
  return r;
}

}  // namespace kelvo::devhub
