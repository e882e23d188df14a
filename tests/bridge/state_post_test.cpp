// The one-pass reading of a posted control state must give exactly what parsing it gives: the
// stored reply text and the members the pop-up reads. Whatever it does not take goes to the parser.
#include "server/bridge/state_post.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// What the parser's road gives, or none when the body is not JSON.
struct Parsed {
  std::string before, after;
  Json members;
};
std::optional<Parsed> parsed(std::string_view body) {
  auto value = parse_json_body(body);
  if (!value) return std::nullopt;
  auto text = state_text_of(*value);
  Json members = Json::object();
  if (value->is_object())
    for (const auto& [name, member] : value->items())
      if (!member.is_array()) members[name] = member;
  return Parsed{text.before, text.after, members};
}

void expect_same_as_parser(std::string_view body) {
  const auto fast = read_state_post(body);
  if (!fast) return;  // left to the parser
  const auto slow = parsed(body);
  ASSERT_TRUE(slow) << "taken although the parser refuses it: " << body;
  EXPECT_EQ(fast->text.before, slow->before) << body;
  EXPECT_EQ(fast->text.after, slow->after) << body;
  EXPECT_EQ(fast->members, slow->members) << body;
}

const std::string kPosted =
    R"({"track":{"id":4821,"title":"Caf\u00e9 \"Noir\"","artist":"Zoë & the Tides","album":"Salt\/Signal","state":"favorited"},)"
    R"("artUrl":"http://127.0.0.1:17600/api/art/4821?sig=ab","playing":true,"position":83.52,"duration":215,)"
    R"("shuffle":false,"repeatOne":false,"volume":0.8,"accent":"#ffb1cf","libraryVersion":"2|1:4|4821.4820",)"
    R"("queue":[{"id":4822,"title":"Next","artist":"B","artUrl":null},{"id":4823,"title":"Then","artist":"C","artUrl":"x"}],)"
    R"("notifyPopups":true,"notifyClickable":false,"stale":true})";

TEST(StatePost, TakesWhatTheWebApplicationPostsAndWritesItAsTheParserDoes) {
  // Without the one "\u" escape, this is the form the web application posts.
  std::string plain = kPosted;
  plain.replace(plain.find("\\u00e9"), 6, "é");
  const auto post = read_state_post(plain);
  ASSERT_TRUE(post);
  expect_same_as_parser(plain);
  EXPECT_EQ(post->text.after,
            R"("track":{"album":"Salt/Signal","artist":"Zoë & the Tides","id":4821,"state":"favorited",)"
            R"("title":"Café \"Noir\""},"volume":0.8)");
  EXPECT_FALSE(post->members.contains("queue"));
  EXPECT_EQ(post->members["track"]["id"], 4821);
}

TEST(StatePost, EveryFormItTakesMatchesTheParser) {
  const std::vector<std::string> bodies = {
      "{}",
      " \t\r\n{ } \n",
      R"({"a":1})",
      R"({"b":1,"a":2,"stale":false,"z":[]})",
      R"({"n":[-0,0,-1,18446744073709551615,-9223372036854775808,1.5,-0.0,1e3,2E-3,1e20,123456789012345678901234]})",
      R"({"n":1e-400})",
      R"({"n":1e400})",
      R"({"n":18446744073709551616})",
      R"({"n":-9223372036854775809})",
      R"({"s":"\"\\\/\b\f\n\r\t"})",
      R"({"s":"\u0041"})",
      "{\"s\":\"\x01\"}",
      "{\"s\":\"\xC3\xA9\xF0\x9F\x8E\xB5\"}",
      "{\"s\":\"\xC3\"}",
      "{\"s\":\"\xED\xA0\x80\"}",
      "{\"s\":\"\xC0\xAF\"}",
      R"({"a":1,"a":2})",
      R"({"o":{"y":{"b":[{"d":1,"c":2}],"a":null}}})",
      R"({"t":true,"f":false,"n":null})",
      R"([1,2])",
      "null",
      "\xEF\xBB\xBF{}",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":.5})",
      R"({"a":-})",
      R"({"a":1}x)",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({"a":tru})",
      "{\"a\":1}\0",
      R"({"a":"unended)",
      std::string(130, '[') + std::string(130, ']'),
      "{\"d\":" + std::string(127, '[') + std::string(127, ']') + "}",
      "{\"d\":" + std::string(128, '[') + std::string(128, ']') + "}",
      kPosted};
  for (const auto& body : bodies) expect_same_as_parser(body);
}

TEST(StatePost, MangledPostsAreTakenOnlyWhereTheParserAgrees) {
  // Bytes flipped, dropped and doubled in a real post, and JSON's own characters put in at random:
  // the reader must never take a body the parser refuses, nor give other text for one it takes.
  std::mt19937 random(34);
  const std::string alphabet = "{}[]\",:\\ 0123456789.eE+-tfnulrsa\x01\xC3\xA9\xFF";
  int taken = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string body = kPosted;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % body.size();
      switch (random() % 3) {
        case 0:
          body[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          body.erase(at, 1);
          break;
        default:
          body.insert(at, 1, body[at]);
          break;
      }
    }
    expect_same_as_parser(body);
    if (read_state_post(body)) ++taken;
  }
  EXPECT_GT(taken, 0);
}

}  // namespace
}  // namespace kelvo
