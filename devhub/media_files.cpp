// The files the service hands out: track artwork (signed, no token), covers (no token), track
// streams, and the artwork key the hub road signs picture addresses with.
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include "devhub/service.hpp"
#include "devhub/text.hpp"

namespace kelvo::devhub {

// An image element sends no token; a track's artwork carries its signature instead.
Reply Service::track_artwork(const Call& call, const Params& p) {
  auto id = parse_int(p[0]);
  Track* t = id ? track(*id) : nullptr;
  if (!t) return Reply::error(404, "no such track");
  auto given = query_value(call, "s");
  std::string want = artwork_signature(artwork_key_, t->id);
  if (given.size() != want.size() || CRYPTO_memcmp(given.data(), want.data(), want.size()) != 0)
    return Reply::error(403, "bad signature");
  Reply file;
  file.file = options_.library_folder / t->art;
  file.content_type = "image/png";
  file.headers = {{"cache-control", "max-age=86400"}};
  return file;
}

Reply Service::cover_picture(const Call&, const Params& p) {
  const std::string& name = p[0];
  bool ok = name.size() > 4 && name.size() < 64 && name.ends_with(".png") &&
            std::all_of(name.begin(), name.end() - 4,
                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
  if (!ok || !std::filesystem::exists(options_.library_folder / "covers" / name))
    return Reply::error(404, "no such picture");
  Reply file;
  file.file = options_.library_folder / "covers" / name;
  file.content_type = "image/png";
  return file;
}

Reply Service::track_stream(const Call&, const Params& p) {
  auto id = parse_int(p[0]);
  Track* t = id ? track(*id) : nullptr;
  if (!t) return Reply::error(404, "no such track");
  Reply file;
  file.file = options_.library_folder / t->file;
  file.content_type = find_format(t->format)->content_type;
  return file;
}

Reply Service::artwork_key_reply(const Call&, const Params&) {
  return Reply::json(200, {{"key", artwork_key_}});
}

}  // namespace kelvo::devhub
