// The control server's JSON writer. Compact text, object members in ascending byte order of their
// names, integers in decimal, floating-point values in their shortest round-trip form with ".0" on
// a value that has no fraction, non-finite values as null. Invalid UTF-8 inside a string is written
// as U+FFFD so that a reply is always valid JSON.
#pragma once

#include <span>
#include <string>

#include "server/http.hpp"

namespace kelvo {

void append_json(std::string& out, const Json& value);
std::string json_text(const Json& value);

// One number each, as above; 32-bit values in their own shortest form.
void append_json_number(std::string& out, double value);
void append_json_number(std::string& out, float value);
void append_json_string(std::string& out, std::string_view text);

// Length of the valid UTF-8 sequence at the start of `s` (not empty), or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s);

// A JSON array of 32-bit values.
std::string float_array_json(std::span<const float> values);

}  // namespace kelvo
