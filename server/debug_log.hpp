// The in-memory list of recent diagnostic lines about the song pop-up, shown by /control/debug.
// Process-wide, at most 41 lines, oldest first; never written anywhere else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

inline constexpr std::size_t kDebugLogLines = 41;

void debug_log_push(std::string_view line);
void debug_log_push_owned(std::string line);
// A copy of every line, oldest first.
std::vector<std::string> debug_log_lines();

}  // namespace kelvo
