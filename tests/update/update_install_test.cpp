/*
 * Tests installing a downloaded update in two ways. install_single_file replaces an AppImage in
 * place: the AppImageSwap fixture puts an executable old file in a temporary folder and checks the
 * new content, the execute bit, unpacking from a tar.gz, refusals that leave the old file, and
 * that no temporary folders stay behind. install_update hands a .deb or .rpm to the package tool
 * through pkexec or, without it, through sudo given a password from zenity or kdialog. The
 * PackageInstall fixture puts logging scripts with those names alone on PATH and reads their logs.
 * The package_kind tests stamp a copy of this test executable and run that copy to read the kind
 * back.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <optional>
#include <thread>

#include "shell/update/install.hpp"
#include "shell/update/package_kind.hpp"
#include "test_support.hpp"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// Both begin with \x7f then ELF, as an executable does; the refusal test shows that bytes without
// this start are turned away.
const std::string kOld =
    "\x7f"
    "ELF the running version";
// Longer than kOld, so content left over from a partial write would be visible.
const std::string kNew =
    "\x7f"
    "ELF the new version, somewhat longer than the old one";

class AppImageSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir("kelvo-appimage");
    target_ = dir_ / "Kelvo_Music.AppImage";
    test::write_file(target_, kOld);
    // Starts executable; the swap test checks that the new file keeps the owner's execute bit.
    fs::permissions(target_, fs::perms(0755));
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Temporary folders left behind next to the file.
  int leftovers() const {
    int n = 0;
    // Counts every entry except the target, so a temporary folder or file left by an install shows
    // up as nonzero.
    for (const auto& e : fs::directory_iterator(dir_)) n += e.path() != target_;
    return n;
  }
  fs::path dir_, target_;
};

TEST_F(AppImageSwap, ReplacesTheFileWithAnAppImage) {
  // The last argument names the folder for the install's temporary files; dir_ lies on the same
  // mount point as the target.
  const auto r = install_single_file(target_, kNew, {dir_});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test::read_file(target_), kNew);
  EXPECT_EQ(fs::status(target_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(AppImageSwap, TakesTheAppImageOutOfATarGz) {
  const auto staging = dir_ / "staging";
  fs::create_directories(staging / "kelvo");
  test::write_file(staging / "kelvo" / "README", "not this one");
  test::write_file(staging / "kelvo" / "Kelvo_Music.AppImage", kNew);
  // The archive holds a kelvo folder with a README and the AppImage; only the AppImage's bytes may
  // end up in the target.
  ASSERT_EQ(test::run_program({"tar", "-czf", (dir_ / "u.tar.gz").string(), "-C", staging.string(), "kelvo"}), 0);
  const std::string archive = test::read_file(dir_ / "u.tar.gz");
  // The staging tree and archive are removed before the install, so the folder holds only the
  // target again.
  fs::remove_all(staging);
  fs::remove(dir_ / "u.tar.gz");
  const auto r = install_single_file(target_, archive, {dir_});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test::read_file(target_), kNew);
}

TEST_F(AppImageSwap, RefusesWhatItCannotInstallAndLeavesTheOldFile) {
  const auto staging = dir_ / "staging";
  fs::create_directories(staging);
  test::write_file(staging / "other.bin", kNew);
  ASSERT_EQ(test::run_program({"tar", "-czf", (dir_ / "u.tar.gz").string(), "-C", staging.string(), "other.bin"}), 0);
  const std::string archive = test::read_file(dir_ / "u.tar.gz");
  fs::remove_all(staging);
  fs::remove(dir_ / "u.tar.gz");

  // Neither case is installed: HTML is not a program, and the archive holds no AppImage, only
  // other.bin.
  const std::pair<std::string, std::string> cases[] = {
      {"<html>not a program</html>", "invalid updater binary format"},
      {archive, "binary for the current target not found in the archive"},
  };
  for (const auto& [bytes, message] : cases) {
    const auto r = install_single_file(target_, bytes, {dir_});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), message);
    EXPECT_EQ(test::read_file(target_), kOld);
  }
  // /proc is a different mount point from dir_, so the swap is refused before the target is
  // touched.
  const auto r = install_single_file(target_, kNew, {"/proc"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "temp directory is not on the same mount point as the AppImage");
  EXPECT_EQ(test::read_file(target_), kOld);
  // None of the refusals above left anything beside the target.
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(AppImageSwap, MovesTheOldFileBackWhenWritingTheNewOneFails) {
  // A file-size limit smaller than the new file makes the write fail half-way.
  const std::string big(64 * 1024, 'x');
  struct rlimit old_limit {};
  // The old limit and SIGXFSZ handler are saved and restored before any assertion, since a failing
  // ASSERT returns early and would leave the process limited.
  getrlimit(RLIMIT_FSIZE, &old_limit);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default; ignored, the
  // write instead fails with EFBIG.
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // \x7f ELF plus 64 KiB is far above the 4096-byte limit, so the write fails after the old file
  // has been moved aside.
  const auto r = install_single_file(target_,
                                     "\x7f"
                                     "ELF" +
                                         big,
                                     {dir_});
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  // The old file is back in place, with the same bytes.
  EXPECT_EQ(test::read_file(target_), kOld);
  EXPECT_EQ(leftovers(), 0);
}

// Recording stand-ins for pkexec, sudo and the password prompts, alone on PATH.
class PackageInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir("kelvo-pkg");
    bin_ = dir_ / "bin";
    fs::create_directories(bin_);
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", bin_.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // A stand-in that logs its arguments (one per line) and standard input, then exits `status`.
  void stand_in(const std::string& name, int status, const std::string& prints = "") {
    const auto log = dir_ / (name + ".log");
    // Appends each argument on its own line, so a log reads like "dpkg\n-i\n...".
    std::string script = "#!/bin/bash\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " + log.string() + "\n";
    if (name == "sudo" || name == "pkexec")
      script += "for a in \"$@\"; do [ -f \"$a\" ] && /bin/cp \"$a\" " + (dir_ / "package.copy").string() + "; done\n";
    // sudo also logs its standard input, where the password is expected.
    if (name == "sudo") script += "/bin/cat >> " + (dir_ / "sudo.stdin").string() + "\n";
    // Prints one line, the way a password prompt prints the typed password.
    if (!prints.empty()) script += "printf '%s\\n' '" + prints + "'\n";
    script += "exit " + std::to_string(status) + "\n";
    test::write_file(bin_ / name, script);
    fs::permissions(bin_ / name, fs::perms(0755));
  }
  std::string log(const std::string& name) const { return test::read_file(dir_ / (name + ".log")); }

  fs::path dir_, bin_;
  std::string saved_path_;
};

TEST_F(PackageInstall, UsesPkexecWithThePackageToolWhenPresent) {
  stand_in("pkexec", 0);
  // With pkexec on PATH it runs the package tool directly, here dpkg -i on the package file.
  const auto r = install_update({"deb", "/usr/bin/kelvo-desktop"}, "debian package bytes");
  ASSERT_TRUE(r) << r.error();
  const std::string args = log("pkexec");
  EXPECT_TRUE(args.starts_with("dpkg\n-i\n")) << args;
  EXPECT_EQ(test::read_file(dir_ / "package.copy"), "debian package bytes");

  // Exit 126 from pkexec is reported as an authentication failure; exit 1 is the tool's failure,
  // with a message that depends on the kind.
  stand_in("pkexec", 126);
  auto failed = install_update({"deb", "/usr/bin/kelvo-desktop"}, "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Authentication failed or was cancelled");
  stand_in("pkexec", 1);
  failed = install_update({"deb", "/usr/bin/kelvo-desktop"}, "x");
  EXPECT_EQ(failed.error(), "Failed to install .deb package");
  // An rpm kind runs rpm -U and gets the general failure message.
  failed = install_update({"rpm", "/usr/bin/kelvo-desktop"}, "x");
  EXPECT_EQ(failed.error(), "Failed to install package");
  EXPECT_NE(log("pkexec").find("rpm\n-U\n"), std::string::npos);
}

TEST_F(PackageInstall, AsksForThePasswordAndHandsItToSudoOnStandardInputOnly) {
  // No pkexec here, so the password comes from zenity and goes to sudo.
  stand_in("zenity", 0, "s3cret pass");
  stand_in("sudo", 0);
  const auto r = install_update({"deb", "/usr/bin/kelvo-desktop"}, "pkg");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(log("zenity"),
            "--password\n--title=Authentication Required\n--text=Enter your password to install the update:\n");
  const std::string sudo_args = log("sudo");
  // -S makes sudo read the password from standard input.
  EXPECT_NE(sudo_args.find("-S\n"), std::string::npos);
  EXPECT_NE(sudo_args.find("dpkg\n-i\n"), std::string::npos);
  EXPECT_EQ(sudo_args.find("s3cret"), std::string::npos) << "the password never goes in an argument";
  EXPECT_NE(test::read_file(dir_ / "sudo.stdin").find("s3cret pass\n"), std::string::npos);
}

TEST_F(PackageInstall, ACancelledPromptIsAnAuthenticationFailure) {
  // zenity exiting 1 is a cancelled prompt: sudo never starts, so it leaves no log.
  stand_in("zenity", 1);
  stand_in("sudo", 0);
  auto r = install_update({"deb", "/usr/bin/kelvo-desktop"}, "pkg");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Authentication failed or was cancelled");
  EXPECT_FALSE(fs::exists(dir_ / "sudo.log"));

  // With zenity gone, kdialog asks instead; sudo exiting 1 is treated like a wrong password.
  fs::remove(bin_ / "zenity");
  stand_in("kdialog", 0, "pw");
  stand_in("sudo", 1);  // wrong password
  r = install_update({"rpm", "/usr/bin/kelvo-desktop"}, "pkg");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Authentication failed or was cancelled");
  EXPECT_EQ(log("kdialog"), "--password\nEnter your password to install the update:\n");
}

// A prompt that stays up until it is ended: it notes that it is up, then waits.
void waiting_prompt(const fs::path& bin, const std::string& name, const fs::path& up) {
  // The marker file tells the test the prompt is up; exec keeps the prompt as the same process, so
  // ending it ends the sleep.
  test::write_file(bin / name, "#!/bin/bash\n: > " + up.string() + "\nexec /bin/sleep 30\n");
  fs::permissions(bin / name, fs::perms(0755));
}

TEST_F(PackageInstall, CancellingEndsThePromptAndInstallsNothing) {
  // The administrator's own signal would reach what pkexec becomes, so then pkexec is not ended.
  std::vector<std::string> prompts{"zenity"};
  if (::geteuid() != 0) prompts.push_back("pkexec");
  for (const auto& prompt : prompts) {
    SCOPED_TRACE(prompt);
    // pkexec is removed each round so the zenity round falls back to sudo; in the pkexec round
    // waiting_prompt writes it again.
    fs::remove(bin_ / "pkexec");
    const auto up = dir_ / (prompt + ".up");
    waiting_prompt(bin_, prompt, up);
    stand_in("sudo", 0);
    InstallCancel cancel;
    std::optional<Expected<Unit>> result;
    std::thread install([&] { result = install_update({"deb", "/usr/bin/kelvo-desktop"}, "pkg", &cancel); });
    while (!fs::exists(up)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Cancels only once the prompt is known to be running.
    cancel.cancel();
    install.join();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), "Authentication failed or was cancelled");
    // The prompt was ended, so neither sudo nor the package tool ran after it.
    EXPECT_FALSE(fs::exists(dir_ / "sudo.log")) << "the package tool ran";
  }

  // Once cancelled, no prompt starts at all.
  stand_in("pkexec", 0);
  InstallCancel cancel;
  // Cancelled before the call: the install returns at once without starting pkexec, so no pkexec
  // log exists.
  cancel.cancel();
  const auto r = install_update({"deb", "/usr/bin/kelvo-desktop"}, "pkg", &cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Authentication failed or was cancelled");
  EXPECT_FALSE(fs::exists(dir_ / "pkexec.log"));
}

TEST_F(PackageInstall, AnUnusableTemporaryDirectoryIsAFailureNotACrash) {
  stand_in("pkexec", 0);
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_tmpdir = saved ? saved : "";
  test::write_file(dir_ / "not-a-directory", "");
  // TMPDIR names a regular file, so no temporary directory can be made under it; the old value is
  // restored before any assertion can return early.
  setenv("TMPDIR", (dir_ / "not-a-directory").c_str(), 1);
  const auto r = install_update({"rpm", "/usr/bin/kelvo-desktop"}, "pkg");
  if (saved)
    setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  else
    unsetenv("TMPDIR");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to create temporary directory");
  // The failure comes before pkexec is started.
  EXPECT_FALSE(fs::exists(dir_ / "pkexec.log"));
}

TEST(PackageKind, AnUnstampedExecutableHasNone) {
  // An executable never run through the stamp tool reports an empty kind.
  EXPECT_EQ(package_kind(), "");
}

TEST(PackageKind, TheStampToolWritesTheKindIntoTheFile) {
  const auto dir = test::make_temp_dir("kelvo-stamp");
  const auto copy = dir / "exe";
  fs::copy_file("/proc/self/exe", copy);
  // The stamp tool writes "deb" into the copy, and refuses "exe" below with a nonzero exit.
  ASSERT_EQ(test::run_program({"bash", KELVO_STAMP_TOOL, copy.string(), "deb"}), 0);
  // Runs only PrintsItsKind in the stamped copy, whose exit status says whether it read "deb".
  ASSERT_EQ(test::run_program({copy.string(), "--gtest_filter=PackageKind.PrintsItsKind"}), 0);
  EXPECT_NE(test::run_program({"bash", KELVO_STAMP_TOOL, copy.string(), "exe"}), 0);
  fs::remove_all(dir);
}

// Run by the test above on a stamped copy of this executable.
TEST(PackageKind, PrintsItsKind) {
  // Only the stamped copy is named "exe"; in the normal test run the name differs and this test
  // checks nothing.
  if (fs::read_symlink("/proc/self/exe").filename() == "exe") {
    EXPECT_EQ(package_kind(), "deb");
  }
}

}  // namespace
}  // namespace kelvo
