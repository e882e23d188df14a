// The reply conventions: the JSON writer, json_response, the cross-origin set, and what counts
// as one JSON body.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/json_text.hpp"

namespace kelvo {
namespace {

// The writer emits no whitespace and orders object keys by raw byte value. A double with an
// integral value keeps ".0", so 3.0 is told apart from the integer 3. Other doubles use the fewest
// digits that read back to the same value, with a bare exponent such as "1e20" or "1.5e-7".
// Infinity and NaN become null, even inside objects.
TEST(JsonText, WritesCompactSortedShortest) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Json value;
    std::string text;
  };
  const std::vector<Case> cases{
      {Json{{"trackGen", 1}, {"position", 2.5}, {"duration", 3.0}}, R"({"duration":3.0,"position":2.5,"trackGen":1})"},
      {Json{{"devices", Json::array()}, {"current", ""}}, R"({"current":"","devices":[]})"},
      // Byte order: upper case before lower case, multi-byte names after ASCII.
      {Json{{"b", 1}, {"B", 2}, {"\xC3\xA9", 3}, {"z", 4}, {"", 5}}, "{\"\":5,\"B\":2,\"b\":1,\"z\":4,\"\xC3\xA9\":3}"},
      {Json{{"a", Json{{"y", nullptr}, {"x", true}}}, {"l", Json::array({1, false, "s"})}},
       R"({"a":{"x":true,"y":null},"l":[1,false,"s"]})"},
      {Json(3.0), "3.0"},
      {Json(0.0), "0.0"},
      {Json(-0.0), "-0.0"},
      {Json(0.1), "0.1"},
      {Json(215.25), "215.25"},
      {Json(1e20), "1e20"},
      {Json(1.5e-7), "1.5e-7"},
      {Json(1e300), "1e300"},
      {Json(5e-324), "5e-324"},
      {Json(123456789.0), "123456789.0"},
      {Json(inf), "null"},
      {Json(-inf), "null"},
      {Json(nan), "null"},
      {Json{{"position", nan}, {"ended", false}}, R"({"ended":false,"position":null})"},
      {Json(std::int64_t{-5}), "-5"},
      {Json(std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {Json(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Json("q\"b\\s/\n\t\r\b\f\x01\x1f\x7f"), R"("q\"b\\s/\n\t\r\b\f\u0001\u001f)"
                                               "\x7f\""},
      {Json("\xE2\x82\xAC \xF0\x9F\x8E\xB5"), "\"\xE2\x82\xAC \xF0\x9F\x8E\xB5\""},
      // Invalid UTF-8 (a stray continuation byte, a truncated sequence, an encoded surrogate,
      // an overlong form) becomes U+FFFD, one per bad byte.
      {Json("a\x80z"), "\"a\xEF\xBF\xBDz\""},
      {Json("\xE2\x82"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {Json("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {Json("\xC0\xAF"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {Json::object(), "{}"},
      {Json::array(), "[]"},
  };
  // Each failure prints the expected text, which identifies the case.
  for (const auto& c : cases) EXPECT_EQ(json_text(c.value), c.text) << c.text;
}

// Floats are shortened as floats, not widened to double first: 0.1f prints "0.1" rather than the
// double digits of the stored value. Non-finite values become null, and an empty vector gives
// "[]".
TEST(JsonText, FloatsInTheirOwnShortestForm) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> values{
      0.0f, 1.0f, 0.1f, -0.25f, 16000.0f, 1e-45f, 3.4028235e38f, nan, std::numeric_limits<float>::infinity()};
  EXPECT_EQ(float_array_json(values), "[0.0,1.0,0.1,-0.25,16000.0,1e-45,3.4028235e38,null,null]");
  EXPECT_EQ(float_array_json({}), "[]");
}

TEST(JsonResponse, HeadersAndBody) {
  // The body is sorted too ("a" before "z"), and each reply carries the same fixed cross-origin
  // headers.
  Response ok = json_response(http::status::ok, Json{{"z", 1}, {"a", 0.5}});
  EXPECT_EQ(ok.result(), http::status::ok);
  EXPECT_EQ(ok.body(), R"({"a":0.5,"z":1})");
  EXPECT_EQ(ok[http::field::content_type], "application/json");
  EXPECT_EQ(ok["access-control-allow-origin"], "*");
  EXPECT_EQ(ok["access-control-allow-headers"], "authorization, content-type, range");
  EXPECT_EQ(ok["access-control-allow-methods"], "GET, POST, PUT, PATCH, DELETE, OPTIONS");

  // With 204 the body stays empty even though the value would print as "{}", yet the content type
  // and cross-origin headers are still set.
  Response none = json_response(http::status::no_content, Json::object());
  EXPECT_EQ(none.body(), "");
  EXPECT_EQ(none[http::field::content_type], "application/json");
  EXPECT_EQ(none["access-control-allow-origin"], "*");

  // add_cors_headers replaces what is there and leaves the rest alone.
  Response r{http::status::created, 11};
  // A preset origin must be overwritten; the equal_range count below proves it is replaced, not
  // added beside the new one.
  r.set("access-control-allow-origin", "https://127.0.0.1");
  r.body() = "kept";
  add_cors_headers(r);
  EXPECT_EQ(r["access-control-allow-origin"], "*");
  EXPECT_EQ(std::distance(r.equal_range("access-control-allow-origin").first,
                          r.equal_range("access-control-allow-origin").second),
            1);
  EXPECT_EQ(r.body(), "kept");
  EXPECT_EQ(r.result(), http::status::created);
}

// A body is accepted only if it holds one complete JSON value with nothing but whitespace around
// it. Trailing text, trailing commas, single quotes, NaN, comments, invalid UTF-8 and NUL bytes
// are all rejected.
TEST(ParseJsonBody, ExactlyOneValue) {
  // nest(d, open, inner, close) repeats open d times, then inner, then close d times; nest(2, "[",
  // "", "]") is "[[]]".
  auto nest = [](int depth, const char* open, const char* inner, const char* close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  struct Case {
    std::string text;
    bool ok;
  };
  // Nesting is capped at 128 levels counted across arrays and objects together. In the mixed case
  // one outer array, 127 objects and the innermost array make 129.
  const std::vector<Case> cases{
      {"", false},
      {"   \n", false},
      {"{}", true},
      {" \t{\"a\":1}\r\n", true},
      {"1", true},
      {"\"s\"", true},
      {"null", true},
      {"[1] x", false},
      {"{} {}", false},
      {"{\"a\":1,}", false},
      {"{'a':1}", false},
      {"NaN", false},
      {"/* c */ {}", false},
      {"{\"a\":\"\xFF\"}", false},  // not UTF-8
      {std::string("{\"a\":1}\0", 8), false},
      {std::string("{\"a\":1}\0 x", 10), false},
      {std::string("\0", 1), false},
      {nest(128, "[", "", "]"), true},
      {nest(129, "[", "", "]"), false},
      {nest(128, "{\"k\":", "1", "}"), true},
      {nest(129, "{\"k\":", "1", "}"), false},
      {"[" + nest(127, "{\"k\":", "[]", "}") + "]", false},  // 129 counting both kinds
      // Brackets inside strings are text, not nesting.
      {"[\"" + std::string(300, '[') + "\\\"\"]", true},
  };
  // Only the first 80 characters are printed, since the nested cases run to hundreds.
  for (const auto& c : cases) EXPECT_EQ(parse_json_body(c.text).has_value(), c.ok) << c.text.substr(0, 80);
  // With a repeated key, the later value wins.
  EXPECT_EQ(*parse_json_body(R"({"a":1,"a":2})"), (Json{{"a", 2}}));
}

}  // namespace
}  // namespace kelvo
