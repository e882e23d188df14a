/*
 * Splits each route pattern into segments once, at construction, and matches decoded path segments
 * against them in registration order, with methods tested as mask bits. match fills params with
 * the "{}" segments for the handler; takes_query_token looks at the path alone.
 */
#include "devhub/route_table.hpp"

namespace kelvo::devhub {

namespace {

unsigned method_bit(std::string_view method) {
  if (method == "GET" || method == "HEAD") return kGet;
  if (method == "POST") return kPost;
  if (method == "PUT") return kPut;
  if (method == "PATCH") return kPatch;
  if (method == "DELETE") return kDelete;
  return 1u << 31;  // a method no route names: only kAny takes it
}

// An empty pattern gives no segments and so fits only the empty path; "a/b" gives {"a","b"} and
// "a/" gives {"a",""}.
std::vector<std::string_view> split(std::string_view pattern) {
  std::vector<std::string_view> parts;
  if (pattern.empty()) return parts;
  for (std::size_t start = 0;;) {
    const auto slash = pattern.find('/', start);
    parts.push_back(pattern.substr(start, slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

bool fits(const std::vector<std::string_view>& parts, const Segments& path, Params* params) {
  const bool rest = !parts.empty() && parts.back() == "*";
  const std::size_t fixed = parts.size() - (rest ? 1 : 0);
  if (rest ? path.size() < fixed : path.size() != fixed) return false;
  for (std::size_t i = 0; i < fixed; ++i)
    if (parts[i] != "{}" && parts[i] != path[i]) return false;
  // Params are filled only once the whole pattern fits, so a route that fails adds nothing before
  // the next is tried.
  if (params)
    for (std::size_t i = 0; i < fixed; ++i)
      if (parts[i] == "{}") params->push_back(path[i]);
  return true;
}

}  // namespace

RouteTable::RouteTable(std::vector<Route> routes, int fallback_status, std::string fallback_message)
    : fallback_status_(fallback_status), fallback_message_(std::move(fallback_message)) {
  for (const auto& route : routes) entries_.push_back({route, split(route.pattern)});
}

const Route* RouteTable::match(std::string_view method, const Segments& path, Params& params) const {
  const unsigned bit = method_bit(method);
  for (const auto& entry : entries_)
    if ((entry.route.methods & bit) && fits(entry.parts, path, &params)) return &entry.route;
  return nullptr;
}

bool RouteTable::takes_query_token(const Segments& path) const {
  for (const auto& entry : entries_)
    if (entry.route.access == Access::TokenOrQuery && fits(entry.parts, path, nullptr)) return true;
  return false;
}

Segments path_segments(std::string_view path) {
  Segments s;
  for (std::size_t i = 1; i <= path.size();) {
    auto slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    s.push_back(percent_decode(path.substr(i, slash - i)));
    i = slash + 1;
  }
  // "/" yields one empty segment, dropped here, so it fits the pattern ""; "/a//b" keeps its inner
  // empty segment.
  if (!s.empty() && s.back().empty()) s.pop_back();
  return s;
}

}  // namespace kelvo::devhub
