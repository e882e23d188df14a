#include "server/bridge/state_post.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "server/json_text.hpp"

namespace kelvo {
namespace {

constexpr int kMaxDepth = 128;

// One pass over the text, writing each value as the server's writer would write the parsed
// value. Every `false` means "not taken here", never "not JSON".
class Reader {
 public:
  explicit Reader(std::string_view text) : in_(text) {}

  struct Member {
    std::string name;
    std::size_t begin, end;          // its written value in the object's scratch text
    std::size_t raw_begin, raw_end;  // its value as posted
  };

  void skip_space() {
    while (at_ < in_.size() && (in_[at_] == ' ' || in_[at_] == '\t' || in_[at_] == '\n' || in_[at_] == '\r')) ++at_;
  }
  bool at_end() const { return at_ == in_.size(); }
  char peek() const { return at_ < in_.size() ? in_[at_] : '\0'; }
  std::size_t position() const { return at_; }
  std::string_view slice(std::size_t begin, std::size_t end) const { return in_.substr(begin, end - begin); }

  bool value(std::string& out, int depth) {
    switch (peek()) {
      case '{':
        return object(out, depth + 1, nullptr);
      case '[':
        return array(out, depth + 1);
      case '"':
        return string_value(out);
      case 't':
        return literal(out, "true");
      case 'f':
        return literal(out, "false");
      case 'n':
        return literal(out, "null");
      default:
        return number(out);
    }
  }

  // An object, its members written in byte order of their names. With `members_out`, nothing is
  // written: the members go there in that order, their values written in `scratch_out`.
  bool object(std::string& out, int depth, std::vector<Member>* members_out, std::string* scratch_out = nullptr) {
    if (depth > kMaxDepth) return false;
    ++at_;  // '{'
    std::string& text = members_out ? *scratch_out : out;
    if (!members_out) out.push_back('{');
    const std::size_t base = text.size();
    std::vector<Member> members;
    if (!read_members(text, depth, members) || !sort_by_name(members)) return false;
    if (members_out) {
      *members_out = std::move(members);
      return true;
    }
    write_in_order(text, base, members);
    return true;
  }

 private:
  // An object's members up to its closing '}', each value written at the end of `text` in the
  // order posted.
  bool read_members(std::string& text, int depth, std::vector<Member>& members) {
    skip_space();
    if (peek() == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      skip_space();
      if (peek() != '"') return false;
      Member member;
      if (!string_text(member.name)) return false;
      skip_space();
      if (peek() != ':') return false;
      ++at_;
      skip_space();
      member.raw_begin = at_;
      member.begin = text.size();
      if (!value(text, depth)) return false;
      member.end = text.size();
      member.raw_end = at_;
      members.push_back(std::move(member));
      skip_space();
      if (peek() == ',') {
        ++at_;
        continue;
      }
      if (peek() != '}') return false;
      ++at_;
      return true;
    }
  }

  // Puts the members in byte order of their names; false when a name comes twice.
  static bool sort_by_name(std::vector<Member>& members) {
    const auto by_name = [](const Member& a, const Member& b) { return a.name < b.name; };
    const bool sorted = std::is_sorted(members.begin(), members.end(), by_name);
    if (!sorted) std::sort(members.begin(), members.end(), by_name);
    for (std::size_t i = 1; i < members.size(); ++i) {
      if (members[i].name == members[i - 1].name) return false;  // the last one would win: left to the parser
    }
    return true;
  }

  // The values were written from `base` one after the other; writes them again with their
  // names, in the members' order, and closes the object.
  void write_in_order(std::string& text, std::size_t base, const std::vector<Member>& members) {
    reorder_.assign(text, base, std::string::npos);
    text.resize(base);
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) text.push_back(',');
      append_json_string(text, members[i].name);
      text.push_back(':');
      text.append(reorder_, members[i].begin - base, members[i].end - members[i].begin);
    }
    text.push_back('}');
  }

  bool array(std::string& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++at_;  // '['
    out.push_back('[');
    skip_space();
    if (peek() == ']') {
      ++at_;
      out.push_back(']');
      return true;
    }
    for (bool first = true;; first = false) {
      if (!first) out.push_back(',');
      skip_space();
      if (!value(out, depth)) return false;
      skip_space();
      if (peek() == ',') {
        ++at_;
        continue;
      }
      if (peek() != ']') return false;
      ++at_;
      out.push_back(']');
      return true;
    }
  }

  bool literal(std::string& out, std::string_view word) {
    if (in_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    out.append(word);
    return true;
  }

  // A string's text: the simple escapes decoded, valid UTF-8 kept; a "\u" escape, a control
  // character or a byte that is not UTF-8 is not taken.
  bool string_text(std::string& text) {
    ++at_;  // '"'
    for (;;) {
      const std::size_t run = at_;
      while (at_ < in_.size()) {
        const auto c = static_cast<unsigned char>(in_[at_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++at_;
      }
      text.append(in_, run, at_ - run);
      if (at_ >= in_.size()) return false;
      const auto c = static_cast<unsigned char>(in_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t length = utf8_sequence(in_.substr(at_));
        if (length == 0) return false;
        text.append(in_, at_, length);
        at_ += length;
        continue;
      }
      if (at_ + 1 >= in_.size()) return false;
      const char escaped = in_[at_ + 1];
      at_ += 2;
      switch (escaped) {
        case '"':
          text.push_back('"');
          break;
        case '\\':
          text.push_back('\\');
          break;
        case '/':
          text.push_back('/');
          break;
        case 'b':
          text.push_back('\b');
          break;
        case 'f':
          text.push_back('\f');
          break;
        case 'n':
          text.push_back('\n');
          break;
        case 'r':
          text.push_back('\r');
          break;
        case 't':
          text.push_back('\t');
          break;
        default:
          return false;
      }
    }
  }

  bool string_value(std::string& out) {
    // Without escapes, valid UTF-8 with no control character is written as it stands.
    const std::size_t begin = at_;
    decoded_.clear();
    if (!string_text(decoded_)) return false;
    if (decoded_.size() == at_ - begin - 2) {
      out.append(in_, begin, at_ - begin);
    } else {
      append_json_string(out, decoded_);
    }
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number(std::string& out) {
    const std::size_t begin = at_;
    if (peek() == '-') ++at_;
    if (peek() == '0') {
      ++at_;
    } else if (digit(peek())) {
      while (digit(peek())) ++at_;
    } else {
      return false;
    }
    bool integer = true;
    if (peek() == '.') {
      integer = false;
      ++at_;
      if (!digit(peek())) return false;
      while (digit(peek())) ++at_;
    }
    if (peek() == 'e' || peek() == 'E') {
      integer = false;
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!digit(peek())) return false;
      while (digit(peek())) ++at_;
    }
    const char* first = in_.data() + begin;
    const char* last = in_.data() + at_;
    // As the parser reads numbers: an integer as a signed (with a sign) or unsigned 64-bit value,
    // anything else as the nearest double. One that does not fit is left to the parser.
    if (integer && *first == '-') {
      std::int64_t value = 0;
      const auto result = std::from_chars(first, last, value);
      if (result.ec != std::errc() || result.ptr != last) return false;
      char buffer[24];
      out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
    } else if (integer) {
      std::uint64_t value = 0;
      const auto result = std::from_chars(first, last, value);
      if (result.ec != std::errc() || result.ptr != last) return false;
      char buffer[24];
      out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
    } else {
      double value = 0;
      const auto result = std::from_chars(first, last, value);
      if (result.ec != std::errc() || result.ptr != last) return false;
      append_json_number(out, value);
    }
    return true;
  }

  std::string_view in_;
  std::size_t at_ = 0;
  std::string reorder_;  // an object's values while it is written again in order
  std::string decoded_;  // a string value's text
};

}  // namespace

std::optional<StatePost> read_state_post(std::string_view body) {
  Reader reader(body);
  reader.skip_space();
  if (reader.peek() != '{') return std::nullopt;
  std::vector<Reader::Member> members;
  std::string scratch, unused;
  if (!reader.object(unused, 1, &members, &scratch)) return std::nullopt;
  reader.skip_space();
  if (!reader.at_end()) return std::nullopt;

  StateText text;
  std::string small = "{";
  for (const auto& member : members) {
    const std::string_view value(scratch.data() + member.begin, member.end - member.begin);
    if (member.name != "stale") {
      std::string& piece = member.name < "stale" ? text.before : text.after;
      if (!piece.empty()) piece.push_back(',');
      append_json_string(piece, member.name);
      piece.push_back(':');
      piece.append(value);
    }
    if (value.front() == '[') continue;
    if (small.size() > 1) small.push_back(',');
    append_json_string(small, member.name);
    small.push_back(':');
    small.append(reader.slice(member.raw_begin, member.raw_end));
  }
  small.push_back('}');
  Json parsed = Json::parse(small, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  // Built whole: a default-made post would start from JSON's null constructor, which is noexcept
  // while the constructor it delegates to may throw.
  return StatePost{std::move(text), std::move(parsed)};
}

}  // namespace kelvo
