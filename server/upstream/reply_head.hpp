// Reads the header lines that libcurl hands over (status line, fields, blank line) and tells when
// the header block of the final reply is complete: not an interim 1xx, and not a redirect that the
// client follows by itself. Header lines after that block (chunked trailers) are not its business.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class ReplyHeadParser {
 public:
  // One line with its line ending. True when it ended the final reply's header block.
  bool feed(std::string_view line);

  int status() const { return status_; }
  const HeaderList& fields() const { return fields_; }

 private:
  int status_ = 0;
  bool has_location_ = false;
  HeaderList fields_;
};

bool iequals(std::string_view a, std::string_view b);

// The values of the allowed names, name by name in the order the names first appear, each
// name's values in their order.
HeaderList select_headers(const HeaderList& fields, std::span<const std::string_view> allowed);

}  // namespace kelvo
