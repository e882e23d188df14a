/*
 * Parses the JSON release manifest and picks the download for a build. parse_release_manifest
 * requires a semantic version, checks an optional pub_date with parse_rfc3339, and then takes
 * either a platforms object of url/signature pairs or a top-level url and signature.
 * select_release_download reads whichever of the two the parse filled. JSON syntax errors are
 * detected without exceptions and returned as Failure messages, like every other error here.
 */
#include "shell/update/manifest.hpp"

#include <nlohmann/json.hpp>

#include "server/json_members.hpp"
#include "shell/update/semver.hpp"

namespace kelvo {
namespace {

using Json = nlohmann::json;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// One cursor i walks the text. digits and expect advance it and return a Failure that is passed
// straight up, so the first syntax error wins. Range checks come only after the whole text has
// parsed.
Expected<Unit> parse_rfc3339(std::string_view s) {
  std::size_t i = 0;
  // Reads exactly n digits into out, failing at the end of the text or at any non-digit.
  auto digits = [&](std::size_t n, int& out) -> std::optional<Failure> {
    out = 0;
    for (std::size_t k = 0; k < n; ++k, ++i) {
      if (i >= s.size()) return Failure{"premature end of input"};
      if (!is_digit(s[i])) return Failure{"input contains invalid characters"};
      out = out * 10 + (s[i] - '0');
    }
    return std::nullopt;
  };
  auto expect = [&](std::string_view any_of) -> std::optional<Failure> {
    if (i >= s.size()) return Failure{"premature end of input"};
    if (any_of.find(s[i]) == std::string_view::npos) return Failure{"input contains invalid characters"};
    ++i;
    return std::nullopt;
  };
  int year, month, day, hour, minute, second;
  if (auto f = digits(4, year)) return *f;
  if (auto f = expect("-")) return *f;
  if (auto f = digits(2, month)) return *f;
  if (auto f = expect("-")) return *f;
  if (auto f = digits(2, day)) return *f;
  // The date and time may be separated by T, t or a space.
  if (auto f = expect("Tt ")) return *f;
  if (auto f = digits(2, hour)) return *f;
  if (auto f = expect(":")) return *f;
  if (auto f = digits(2, minute)) return *f;
  if (auto f = expect(":")) return *f;
  if (auto f = digits(2, second)) return *f;
  // A fraction is optional but needs at least one digit; its value is not checked.
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == start)
      return i >= s.size() ? Failure{"premature end of input"} : Failure{"input contains invalid characters"};
  }
  // A zone is required: text ending after the seconds is reported as premature end of input.
  if (i >= s.size()) return Failure{"premature end of input"};
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    ++i;
    int oh, om;
    if (auto f = digits(2, oh)) return *f;
    if (auto f = expect(":")) return *f;
    if (auto f = digits(2, om)) return *f;
    if (oh > 23 || om > 59) return Failure{"input is out of range"};
  } else {
    return Failure{"input contains invalid characters"};
  }
  // Anything after the zone, even a space, is rejected.
  if (i != s.size()) return Failure{"trailing input"};
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A year divisible by 100 but not by 400, such as 1900, is not a leap year, so February 29 is
  // out of range for it.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12) return Failure{"input is out of range"};
  const int month_days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  // A second of 60 is accepted for a leap second.
  if (day < 1 || day > month_days || hour > 23 || minute > 59 || second > 60) return Failure{"input is out of range"};
  return Unit{};
}

Expected<ReleaseManifest> parse_release_manifest(std::string_view body) {
  // Parsing without exceptions returns a discarded value on invalid JSON, which is checked next.
  const Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Failure{"the release manifest is not a JSON object"};
  ReleaseManifest m;
  const auto version = text_member(doc, "version");
  if (!version) return Failure{"the `version` field was not set on the updater response"};
  const auto parsed = parse_semver(*version);
  if (!parsed) return Failure{"invalid value for `version`: " + *version};
  m.version = *parsed;
  // The text is kept as written. With "1.2.3+build5", version_text keeps the build suffix, which
  // the parsed version does not store.
  m.version_text = *version;
  m.notes = text_member(doc, "notes").value_or("");
  // pub_date may be absent, but when present it must be valid or the whole manifest fails.
  if (const auto date = text_member(doc, "pub_date")) {
    const auto ok = parse_rfc3339(*date);
    if (!ok) return Failure{"invalid value for `pub_date`: " + ok.error()};
    m.pub_date = *date;
  }
  // A platforms object takes precedence, and top-level url and signature are then ignored.
  // Non-object entries and entries lacking either field are skipped silently, so the map may end
  // up empty.
  if (const auto it = doc.find("platforms"); it != doc.end() && it->is_object()) {
    std::map<std::string, ReleasePlatform> platforms;
    for (const auto& [name, entry] : it->items()) {
      if (!entry.is_object()) continue;
      const auto url = text_member(entry, "url");
      const auto signature = text_member(entry, "signature");
      if (url && signature) platforms[name] = {*url, *signature};
    }
    m.platforms = std::move(platforms);
    return m;
  }
  // Without platforms, both top-level fields are required.
  const auto url = text_member(doc, "url");
  if (!url) return Failure{"the `url` field was not set on the updater response"};
  const auto signature = text_member(doc, "signature");
  if (!signature) return Failure{"the `signature` field was not set on the updater response"};
  m.download = {*url, *signature};
  return m;
}

Expected<ReleasePlatform> select_release_download(const ReleaseManifest& manifest, std::string_view target,
                                                  std::string_view package_kind) {
  // A manifest without platforms always yields its top-level download, whatever target is asked
  // for.
  if (!manifest.platforms) return manifest.download;
  std::vector<std::string> tried;
  // For target "linux-x86_64" and kind "deb", "linux-x86_64-deb" is tried first, then
  // "linux-x86_64".
  if (!package_kind.empty()) tried.push_back(std::string(target) + "-" + std::string(package_kind));
  tried.emplace_back(target);
  for (const auto& name : tried)
    if (const auto it = manifest.platforms->find(name); it != manifest.platforms->end()) return it->second;
  std::string list = "[";
  // Builds the tried names as a list, such as ["linux-x86_64-deb", "linux-x86_64"], for the error
  // message.
  for (std::size_t k = 0; k < tried.size(); ++k) list += (k ? ", \"" : "\"") + tried[k] + "\"";
  list += "]";
  return Failure{"None of the fallback platforms `" + list + "` were found in the response `platforms` object"};
}

}  // namespace kelvo
