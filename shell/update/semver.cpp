/*
 * Parses semantic version text and orders versions by precedence. parse_semver splits off build
 * metadata at the first '+', then the pre-release at the first '-' of what remains, checks every
 * dot-separated identifier, and requires exactly three numeric core parts. Build metadata is
 * checked but not stored. compare_semver dereferences number() without testing it, relying on the
 * checks parse_semver made.
 */
#include "shell/update/semver.hpp"

#include <charconv>
#include <vector>

namespace kelvo {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_ident(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// A numeric part: digits, no leading zero unless it is "0", fits 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  // Leading zeros such as "01" are rejected. from_chars fails on values above 2^64-1, such as
  // "18446744073709551616".
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty parts are kept: "1..2" gives "1", "" and "2", so is_ident then rejects the empty
// identifier.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

std::optional<SemanticVersion> parse_semver(std::string_view text) {
  std::string_view core = text, pre, build;
  // Splitting at '+' first keeps a '-' inside the build metadata from being read as a pre-release:
  // "1.0.0+build-1" has core "1.0.0".
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    for (auto id : split(build, '.'))
      if (!is_ident(id)) return std::nullopt;
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    for (auto id : split(pre, '.'))
      if (!is_ident(id) || (is_digits(id) && !number(id))) return std::nullopt;
  }
  const auto nums = split(core, '.');
  if (nums.size() != 3) return std::nullopt;
  SemanticVersion v;
  const auto major = number(nums[0]), minor = number(nums[1]), patch = number(nums[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  v.pre = std::string(pre);
  return v;
}

int compare_semver(const SemanticVersion& a, const SemanticVersion& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // An empty pre-release ranks higher: cmp(true, false) is 1, so "1.0.0" follows "1.0.0-rc.1". Two
  // empty pre-releases compare equal.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  const auto pa = split(a.pre, '.'), pb = split(b.pre, '.');
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    const bool na = is_digits(pa[i]), nb = is_digits(pb[i]);
    if (na && nb) {
      if (int c = cmp(*number(pa[i]), *number(pb[i]))) return c;
    } else if (na != nb) {
      return na ? -1 : 1;
    } else if (int c = pa[i].compare(pb[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  // With all shared identifiers equal, the longer list wins: "alpha" precedes "alpha.1".
  return cmp(pa.size(), pb.size());
}

// Build metadata is not stored, so it never appears in the output.
std::string to_string(const SemanticVersion& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) s += "-" + v.pre;
  return s;
}

}  // namespace kelvo
