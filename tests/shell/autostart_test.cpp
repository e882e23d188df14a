#include "shell/autostart.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace kelvo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kExpected =
    "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Kelvo Music\nComment=Kelvo Musicstartup script\n"
    "Exec=/opt/kelvo/kelvo-desktop \nStartupNotify=false\nTerminal=false";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvo-autostart-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path home_;
};

TEST(AutostartEntry, ExactBytesWithTrailingBlankOnExecAndNoFinalNewline) {
  EXPECT_EQ(autostart_entry("Kelvo Music", "/opt/kelvo/kelvo-desktop"), kExpected);
  EXPECT_EQ(autostart_entry("A", "/p", {"--x", "y"}),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=A\nComment=Astartup script\nExec=/p --x y\n"
            "StartupNotify=false\nTerminal=false");
}

TEST_F(AutostartTest, WritesTheEntryCreatingAutostartAndRewritesItEveryTime) {
  fs::create_directory(home_ / ".config");
  AutostartService service("Kelvo Music", "/opt/kelvo/kelvo-desktop");
  const fs::path file = home_ / ".config/autostart/Kelvo Music.desktop";
  ASSERT_TRUE(service.enable(home_.string()));
  EXPECT_EQ(read_all(file), kExpected);

  // A longer file left by someone else is truncated, and a deleted one comes back.
  std::ofstream(file) << std::string(500, 'x');
  ASSERT_TRUE(service.enable(home_.string()));
  EXPECT_EQ(read_all(file), kExpected);
  fs::remove(file);
  ASSERT_TRUE(service.enable(home_.string()));
  EXPECT_EQ(read_all(file), kExpected);
}

TEST_F(AutostartTest, CreatesOneLevelOnly) {
  AutostartService service("Kelvo Music", "/opt/kelvo/kelvo-desktop");
  EXPECT_FALSE(service.enable(home_.string()));
  EXPECT_FALSE(fs::exists(home_ / ".config"));
}

TEST_F(AutostartTest, UsesHomeFromTheEnvironment) {
  fs::create_directory(home_ / ".config");
  const char* old = getenv("HOME");
  const std::string saved = old ? old : "";
  setenv("HOME", home_.c_str(), 1);
  const bool ok = AutostartService("Kelvo Music", "/bin/x").enable();
  setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(fs::exists(home_ / ".config/autostart/Kelvo Music.desktop"));
}

TEST(ProgramPath, PrefersTheAppImageFile) {
  setenv("APPIMAGE", "/home/u/Kelvo.AppImage", 1);
  EXPECT_EQ(program_path(), "/home/u/Kelvo.AppImage");
  unsetenv("APPIMAGE");
  auto path = program_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(fs::path(*path).filename(), "shell_autostart_test");
}

}  // namespace
}  // namespace kelvo
