/*
 * Tests make_private_dir in a fresh directory under /tmp that each test gets to itself. New
 * directories, and any parents the call creates, must come out 0700 whatever the umask. An
 * existing directory is tightened to 0700 with its files and its existing parent left as they
 * were. Paths where no directory can exist make the call return false. The fixture sets the umask
 * to 022 for each test and restores the previous one afterwards.
 */
#include "shell/private_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace kelvo {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits, so a directory with only the owner's rwx compares equal to 0700.
  return st.st_mode & 07777;
}

class PrivateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvo-private-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // umask returns the mask it replaces, which is kept so TearDown can give the process its old
    // value back.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    // Owner rights are added back to root_ first, so remove_all can still list and delete its
    // entries.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  fs::path root_;
  mode_t old_umask_ = 0;
};

// The modes do not follow the umask: neither a permissive one nor one that takes the owner's rights.
TEST_F(PrivateDirTest, NewDirectoryAndItsNewParentsAre0700WhateverTheUmask) {
  // A mask of 0277 would strip the owner's write and execute bits, so 0700 can only come out if
  // the resulting mode does not depend on the umask.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    ::umask(mask);
    // Each mask gets its own subtree, named after the mask in decimal ("m0", "m18", "m191"), so
    // all three checked levels are created by this call.
    const fs::path dir = root_ / ("m" + std::to_string(mask)) / "share" / "com.example.app";
    ASSERT_TRUE(make_private_dir(dir.string())) << "umask " << mask;
    ::umask(022);
    EXPECT_EQ(mode_of(dir), 0700u) << "umask " << mask;
    EXPECT_EQ(mode_of(dir.parent_path()), 0700u) << "umask " << mask;
    EXPECT_EQ(mode_of(dir.parent_path().parent_path()), 0700u) << "umask " << mask;
  }
}

TEST_F(PrivateDirTest, ClosesADirectoryLeftOpenAndKeepsItsFilesAndParent) {
  const fs::path dir = root_ / "data" / "com.example.app";
  fs::create_directories(dir);
  fs::permissions(root_ / "data", fs::perms(0755));
  fs::permissions(dir, fs::perms(0755));
  std::ofstream(dir / "localstorage.sqlite3") << "token";
  ASSERT_TRUE(make_private_dir(dir.string()));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(root_ / "data"), 0755u) << "an existing parent is the user's own business";
  std::ifstream in(dir / "localstorage.sqlite3");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "token");
}

TEST_F(PrivateDirTest, FailsWhereNoDirectoryCanBe) {
  // A regular file cannot become a directory, and neither can a path that runs through it; the
  // empty path is rejected as well.
  std::ofstream(root_ / "file") << "x";
  EXPECT_FALSE(make_private_dir((root_ / "file").string()));
  EXPECT_FALSE(make_private_dir((root_ / "file" / "below").string()));
  EXPECT_FALSE(make_private_dir(""));
}

}  // namespace
}  // namespace kelvo
