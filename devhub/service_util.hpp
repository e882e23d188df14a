// Small helpers shared by the service's source files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "devhub/http_server.hpp"

namespace kelvo::devhub {

std::string to_hex(const unsigned char* data, std::size_t size);
std::string random_hex(std::size_t bytes);
std::string sha256_hex(const std::string& text);
double wall_now();                    // seconds since 1970
std::string iso_time(double seconds);  // ISO 8601, UTC
std::optional<int> parse_int(const std::string& text);  // plain decimal digits only
std::string lower(std::string text);
std::vector<std::string> words_of(const std::string& text);  // lower-cased words
// Every query word begins some word of the fields.
bool matches_words(const std::vector<std::string>& query, const std::vector<std::string>& fields);
std::optional<Json> json_body(const Call& call);  // a JSON object, or nothing

}  // namespace kelvo::devhub
