// Reply conventions shared by every local route, and the JSON writer behind them.
#include "server/http.hpp"

#include <charconv>
#include <cmath>

#include "server/json_text.hpp"

namespace kelvo {
namespace {

// Bodies nested deeper than this many arrays and objects are refused before they reach the parser.
constexpr int kMaxJsonDepth = 128;

// Rewrites the exponent of a to_chars result to its shortest form ("1e+20" → "1e20",
// "1e-07" → "1e-7") and gives a value written without fraction or exponent its ".0".
void finish_number(std::string& out, const char* begin, const char* end) {
  // Traced: "1e+20" becomes "1e20", "1e-07" becomes "1e-7", "3" becomes "3.0", and "2.5" is kept
  // as it is.
  std::string_view text(begin, static_cast<std::size_t>(end - begin));
  const auto e = text.find('e');
  if (e == std::string_view::npos) {
    out.append(text);
    if (text.find('.') == std::string_view::npos) out.append(".0");
    return;
  }
  out.append(text.substr(0, e + 1));
  std::string_view exponent = text.substr(e + 1);
  if (!exponent.empty() && exponent.front() == '+') exponent.remove_prefix(1);
  if (!exponent.empty() && exponent.front() == '-') {
    out.push_back('-');
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out.append(exponent);
}

template <typename F>
void append_float_value(std::string& out, F value) {
  // NaN and both infinities have no JSON form and are written as null.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char buffer[64];
  // Shortest round-trip form for the argument's own type, so 0.1f writes "0.1" rather than the
  // digits of its double widening.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  finish_number(out, buffer, result.ptr);
}

template <typename I>
void append_integer(std::string& out, I value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace

// Returns the byte length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is
// malformed or truncated; `s` must not be empty.
std::size_t utf8_sequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t length;
  std::uint32_t min;
  if (b0 < 0x80) return 1;
  // C0 and C1 could only begin overlong two-byte forms, and F5 to FF no valid sequence, so those
  // lead bytes return 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  // Keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four. E2 82
  // AC gives 0x02, then 0x82, then 0x20AC, length 3.
  std::uint32_t cp = b0 & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong encodings, values above U+10FFFF and UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

namespace {

// Deepest nesting of arrays and objects in `text`, counting only brackets outside strings. Exact
// for valid JSON; for anything else the parser rejects the text anyway.
int nesting_depth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash skips the next byte, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        break;
      case ']':
      case '}':
        // Stray closers can drive `depth` below zero; only the maximum matters.
        --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

}  // namespace

void append_json_number(std::string& out, double value) {
  append_float_value(out, value);
}
void append_json_number(std::string& out, float value) {
  append_float_value(out, value);
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    if (c >= 0x80) {
      // A malformed byte becomes one U+FFFD and the scan moves on by a single byte, so one bad
      // byte never swallows the valid text after it.
      const std::size_t length = utf8_sequence(text);
      if (length == 0) {
        out.append("\xEF\xBF\xBD");
        text.remove_prefix(1);
      } else {
        out.append(text.substr(0, length));
        text.remove_prefix(length);
      }
      continue;
    }
    text.remove_prefix(1);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void append_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      // The object's map keeps its members sorted by std::string's order, which is byte order.
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, name);
        out.push_back(':');
        append_json(out, member);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_json(out, element);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      break;
    case Json::value_t::number_integer:
      // Signed and unsigned integers are written exactly with to_chars; only number_float goes
      // through the float path and gains ".0".
      append_integer(out, value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      append_float_value(out, value.get<double>());
      break;
    case Json::value_t::null:
    // Binary and discarded values have no JSON text and come out as null, like a real null.
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out.append("null");
      break;
  }
}

std::string json_text(const Json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

// About 12 characters per element are reserved up front; longer numbers simply grow the string.
std::string float_array_json(std::span<const float> values) {
  std::string out;
  // Non-finite elements become null, as in append_json.
  out.reserve(values.size() * 12 + 2);
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    append_float_value(out, values[i]);
  }
  out.push_back(']');
  return out;
}

void add_cors_headers(Response& response) {
  response.set("access-control-allow-origin", "*");
  response.set("access-control-allow-headers", "authorization, content-type, range");
  response.set("access-control-allow-methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
}

Response json_text_response(http::status status, std::string text) {
  // 11 is HTTP/1.1.
  Response response{status, 11};
  response.set(http::field::content_type, "application/json");
  // A 204 goes out without a body; the writer sends neither a body nor a content-length.
  if (status != http::status::no_content) response.body() = std::move(text);
  add_cors_headers(response);
  return response;
}

Response json_response(http::status status, const Json& value) {
  // A 204 skips serialising the value, since its body would be dropped anyway.
  return json_text_response(status, status == http::status::no_content ? std::string() : json_text(value));
}

std::optional<Json> parse_json_body(std::string_view body) {
  // A NUL byte is never valid JSON, and the parser would take it for the end of the input.
  if (body.find('\0') != std::string_view::npos) return std::nullopt;
  // The depth scan runs over the raw text before parsing, so text nested too deeply costs one
  // linear pass and is never parsed.
  if (nesting_depth(body) > kMaxJsonDepth) return std::nullopt;
  // With exceptions off, malformed input, trailing text included, yields a discarded value instead
  // of throwing.
  Json value = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace kelvo
