/*
 * Parses a reply's head one line at a time and says when a final head is complete; it also holds a
 * case-insensitive comparison and a filter that keeps allowed headers. Each status line starts the
 * head over, so only the last head's status and fields remain after interim replies and followed
 * redirects.
 */
#include "server/upstream/reply_head.hpp"

#include <algorithm>
#include <cctype>

namespace kelvo {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Only the back loses CR and LF, since each line curl hands over ends with "\r\n".
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool ReplyHeadParser::feed(std::string_view line) {
  line = trim(line);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK", "HTTP/2 200": a new reply starts; forget the previous block.
    fields_.clear();
    has_location_ = false;
    status_ = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      // "HTTP/2 200" gives "200" and so 200. A code that is not three digits leaves status_ at 0,
      // and the blank line then never completes the head.
      if (code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        status_ = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      }
    }
    return false;
  }
  if (line.empty()) {
    if (status_ == 0) return false;
    if (status_ < 200) return false;                                     // interim reply; the real one follows
    // A 3xx without a Location header has nothing to follow, so it counts as the final head.
    if (status_ >= 300 && status_ < 400 && has_location_) return false;  // the client follows it
    return true;
  }
  const auto colon = line.find(':');
  // A line with no colon, or with an empty name, is dropped rather than stored.
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim(line.substr(colon + 1));
  if (iequals(name, "location")) has_location_ = true;
  fields_.emplace_back(std::string(name), std::string(value));
  return false;
}

HeaderList select_headers(const HeaderList& fields, std::span<const std::string_view> allowed) {
  std::vector<std::string_view> order;  // allowed names, in order of first appearance
  for (const auto& [name, value] : fields) {
    const bool is_allowed =
        std::any_of(allowed.begin(), allowed.end(), [&](std::string_view a) { return iequals(a, name); });
    if (!is_allowed) continue;
    if (std::none_of(order.begin(), order.end(), [&](std::string_view seen) { return iequals(seen, name); })) {
      order.push_back(name);
    }
  }
  HeaderList selected;
  // Repeats of a name stay together, in the order of their name's first appearance. With a:1, b:2,
  // A:3 and both names allowed, the result is a:1, A:3, b:2.
  for (std::string_view wanted : order) {
    for (const auto& field : fields) {
      if (iequals(field.first, wanted)) selected.push_back(field);
    }
  }
  return selected;
}

}  // namespace kelvo
