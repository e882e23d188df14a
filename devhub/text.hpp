// Texts in and out of the service's calls: times, numbers, search words and JSON bodies.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "devhub/http_server.hpp"

namespace kelvo::devhub {

double wall_now();                                      // seconds since 1970
std::string iso_time(double seconds);                   // ISO 8601, UTC
std::optional<int> parse_int(const std::string& text);  // plain decimal digits only
std::string lower(std::string text);
std::vector<std::string> words_of(const std::string& text);  // lower-cased words
// Every query word begins some word of the fields.
bool matches_words(const std::vector<std::string>& query, const std::vector<std::string>& fields);
std::optional<Json> json_body(const Call& call);  // a JSON object, or nothing
// The member of a JSON object, or null when it has none (a const object's [] must not be asked
// for a key it lacks).
const Json& member(const Json& object, const char* key);
// The query parameter, or "" when it is not there.
std::string query_value(const Call& call, const char* key);

}  // namespace kelvo::devhub
