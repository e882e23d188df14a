#include "shell/autostart.hpp"

#include <gio/gdesktopappinfo.h>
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

// The desktop's launcher runs the entry: GLib reads the file as a key file, then splits the Exec
// line by the desktop entry rules. Each program here writes the path it was started
// by, which must be its own, whole. (A "%" is written "%%" as those rules say, which GLib
// does not undo before it looks for the program: its launcher refuses such an entry.)
TEST_F(AutostartTest, ProgramPathsThatNeedQuotingAreStartedByTheLauncher) {
  fs::create_directory(home_ / ".config");
  const std::vector<std::string> names = {
      "kelvo-desktop",
      "My Apps/Kelvo Music.AppImage",
      "it's \"quoted\"",
      "back\\slash and $HOME `date`",
      "#1 (new); a&b|c<d>e*?~",
      "tab\there",
      "line\nfeed",
  };
  const fs::path marker = home_ / "started";
  for (const auto& name : names) {
    const std::string path = (home_ / "apps" / name).string();
    fs::create_directories(fs::path(path).parent_path());
    // Written whole, then renamed: the marker appears only once it holds the path.
    std::ofstream(path) << "#!/bin/sh\nprintf %s \"$0\" > '" << marker.string() << ".new' && mv '" << marker.string()
                        << ".new' '" << marker.string() << "'\n";
    fs::permissions(path, fs::perms::owner_all);
    fs::remove(marker);
    AutostartService service("Kelvo Music", path);
    ASSERT_TRUE(service.enable(home_.string()));
    const std::string file = service.entry_path(home_.string());
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
    ASSERT_NE(info, nullptr) << "not a valid entry for " << path << ":\n" << read_all(file);
    GError* error = nullptr;
    EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "") << "\n"
                                                                               << read_all(file);
    g_clear_error(&error);
    g_object_unref(info);
    for (int i = 0; i < 500 && !fs::exists(marker); ++i) g_usleep(10'000);
    EXPECT_EQ(read_all(marker), path) << read_all(file);
  }
}

TEST(AutostartEntry, QuotesOnlyWhatDesktopEntriesReserve) {
  struct Case {
    std::string arg, written;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/kelvo-desktop", "/usr/bin/kelvo-desktop"},
      {"/home/u/My Apps/K.AppImage", "\"/home/u/My Apps/K.AppImage\""},
      {"/a\"b", "\"/a\\\\\"b\""},    // \" inside quotes, its backslash escaped for the file
      {"/a\\b", "\"/a\\\\\\\\b\""},  // four backslashes for one
      {"/a$b", "\"/a\\\\$b\""},
      {"/100%", "/100%%"},  // no quoting, but no field code either
      {"/50% off", "\"/50%% off\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_argument(c.arg), c.written) << c.arg;
  EXPECT_EQ(autostart_entry("A", "/my apps/k", {"--x", "two words"}),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=A\nComment=Astartup script\n"
            "Exec=\"/my apps/k\" --x \"two words\"\nStartupNotify=false\nTerminal=false");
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
