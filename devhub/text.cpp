/*
 * Small helpers the service's calls share: the current time and its UTC text, strict number
 * parsing, word splitting with prefix search, and reading JSON bodies and query values without
 * throwing.
 */
#include "devhub/text.hpp"

#include <cctype>
#include <chrono>
#include <ctime>

namespace kelvo::devhub {

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string iso_time(double seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  // The pattern fills 20 characters plus the terminator, within the 32 bytes; fractions of a
  // second are dropped.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::optional<int> parse_int(const std::string& text) {
  // Nine digits at most keep the value within int (999,999,999 fits). No sign is taken, so "-5",
  // "+5" and "" all give nullopt.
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
  // The appended space ends the last word, so "Hey Jude" gives "hey" and "jude".
  for (char c : lower(text) + " ") {
    // Bytes with the high bit set count as word characters, so UTF-8 letters stay inside their
    // words.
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
  // An empty query matches nothing.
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
  // Parsing with exceptions off turns malformed text into a discarded value instead of a throw.
  auto value = Json::parse(call.body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

const Json& member(const Json& object, const char* key) {
  // A single static null, so the reference returned for a missing key stays valid after the call.
  static const Json none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

std::string query_value(const Call& call, const char* key) {
  auto it = call.query.find(key);
  return it == call.query.end() ? std::string() : it->second;
}

}  // namespace kelvo::devhub
