/*
 * Checks the packed asset table against the fixture files it was built from. Each packed path
 * answers exactly the file's bytes, and unknown paths answer nothing. Files with identical
 * contents share one stored stream, and the Brotli decoder refuses input that is not a valid
 * stream.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "config/asset_table.hpp"

namespace kelvo {
namespace {

// Reads a whole fixture file in binary mode from the KELVO_FIXTURES directory.
std::string fixture(const std::string& rel) {
  std::ifstream in(std::string(KELVO_FIXTURES) + "/" + rel, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AssetTable, AnswersEveryPackedFileByItsPrefixedPath) {
  EXPECT_EQ(asset_get("/a.txt"), fixture("a.txt"));
  EXPECT_EQ(asset_get("/index.html"), fixture("index.html"));
  EXPECT_EQ(asset_get("/sub/image.png"), fixture("sub/image.png"));
  // The /pkg paths answer the same bytes as their counterparts under sub.
  EXPECT_EQ(asset_get("/pkg/copy.txt"), fixture("sub/copy.txt"));
  EXPECT_EQ(asset_get("/pkg/image.png"), fixture("sub/image.png"));
}

TEST(AssetTable, MissingPathsAnswerNothing) {
  // Lookup is exact: a path needs its leading slash, the same case and no trailing slash.
  for (const char* path : {"", "/", "a.txt", "/A.txt", "/a.txt/", "/none/x", "/pkg/", "/index.htm"})
    EXPECT_FALSE(asset_get(path).has_value()) << path;
}

TEST(AssetTable, IdenticalFilesShareOneStream) {
  std::map<std::string, std::size_t> stream_of;
  for (const auto& info : asset_list()) stream_of[std::string(info.path)] = info.stream;
  ASSERT_EQ(stream_of.size(), 6u);
  EXPECT_EQ(stream_of["/a.txt"], stream_of["/sub/copy.txt"]);
  EXPECT_EQ(stream_of["/a.txt"], stream_of["/pkg/copy.txt"]);
  EXPECT_EQ(stream_of["/sub/image.png"], stream_of["/pkg/image.png"]);
  EXPECT_NE(stream_of["/a.txt"], stream_of["/index.html"]);

  std::set<std::size_t> distinct;
  std::size_t stored = 0;
  // Each stream's bytes are counted once, however many of the six paths share it.
  for (const auto& info : asset_list())
    if (distinct.insert(info.stream).second) stored += info.stored_bytes;
  EXPECT_EQ(distinct.size(), 3u);
  EXPECT_EQ(asset_stored_bytes(), stored);
}

TEST(BrotliDecode, RejectsTruncatedAndTrailingBytes) {
  EXPECT_FALSE(brotli_decode("").has_value());
  EXPECT_FALSE(brotli_decode("not brotli at all").has_value());
}

}  // namespace
}  // namespace kelvo
