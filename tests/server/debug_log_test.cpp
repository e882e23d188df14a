#include "server/debug_log.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kelvo {
namespace {

// The log is process-wide and never cleared, so one test walks it through its whole life.
TEST(DebugLog, KeepsTheNewest41LinesOldestFirst) {
  EXPECT_TRUE(debug_log_lines().empty());
  for (int i = 1; i <= 40; ++i) debug_log_push("line " + std::to_string(i));
  debug_log_push("");  // an empty text is a line of its own
  auto lines = debug_log_lines();
  ASSERT_EQ(lines.size(), 41u);
  EXPECT_EQ(lines.front(), "line 1");
  EXPECT_EQ(lines.back(), "");

  debug_log_push_owned(std::string("line 42"));
  lines = debug_log_lines();
  ASSERT_EQ(lines.size(), 41u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines[39], "");
  EXPECT_EQ(lines.back(), "line 42");

  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 500; ++i) debug_log_push("w" + std::to_string(t));
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(debug_log_lines().size(), 41u);
}

}  // namespace
}  // namespace kelvo
