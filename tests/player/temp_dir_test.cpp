// The temporary directory as the player meets it on a real machine: a tiny tmpfs that a track does
// not fit in, one full or read-only from the start, and a shared sticky directory holding another
// user's slot file. The mounts live in a mount namespace of this process's own (made before any
// thread starts); the other user's file is one this root process may not remove once it has given
// up the capability that lets root remove anyone's file there. Skipped where that cannot be had.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "player/alsa_test_env.hpp"
#include "player/fixtures.hpp"
#include "player/player_runner.hpp"
#include "player/test_http_server.hpp"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using test::Route;

// A mount namespace of the process's own, so the test's mounts never reach the machine's.
class MountNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::unshare(CLONE_NEWNS) != 0) {
      failure_ = std::string("no mount namespace: ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      failure_ = std::string("mounts cannot be made private: ") + std::strerror(errno);
  }
  static const std::string& failure() { return failure_; }

 private:
  static inline std::string failure_;
};

const auto* const mounts_env = ::testing::AddGlobalTestEnvironment(new MountNamespace);
const auto* const alsa_env = ::testing::AddGlobalTestEnvironment(new test::AlsaEnvironment);

// A tmpfs on a directory of its own, unmounted at the end of the scope.
struct Tmpfs {
  test::TempDir dir;
  std::string failure;
  Tmpfs(const std::string& options, unsigned long flags = 0) {
    if (::mount("tmpfs", dir.path.c_str(), "tmpfs", flags, options.c_str()) != 0)
      failure = "tmpfs: " + std::string(std::strerror(errno));
  }
  ~Tmpfs() {
    if (failure.empty()) ::umount2(dir.path.c_str(), MNT_DETACH);
  }
};

// While it lives, this thread and those it starts (the player's) may not remove another user's
// file from a sticky directory, as any user but root.
class WithoutFowner {
 public:
  WithoutFowner() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (::syscall(SYS_capget, &header_, data_) != 0) return;
    __user_cap_data_struct dropped[2] = {data_[0], data_[1]};
    dropped[CAP_FOWNER / 32].effective &= ~(1u << (CAP_FOWNER % 32));
    ok_ = ::syscall(SYS_capset, &header_, dropped) == 0;
  }
  ~WithoutFowner() {
    if (ok_) ::syscall(SYS_capset, &header_, data_);
  }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct data_[2]{};
  bool ok_ = false;
};

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MountNamespace::failure().empty()) GTEST_SKIP() << MountNamespace::failure();
    wav_ = test::read_file(test::fixture_dir() / "tone.wav");
    server_.set("/small", Route::of(wav_));
    server_.set("/big", Route::of(test::read_file(test::fixture_dir() / "noise.flac")));  // 13.7 MB
  }

  // A player whose temporary directory is `dir`, falling back to `fallback` (empty: nowhere).
  std::unique_ptr<test::PlayerRunner> player(const std::filesystem::path& dir, const std::filesystem::path& fallback) {
    PlayerOptions options;
    options.open.temp_dir = dir;
    options.open.fallback_dir = fallback;
    return std::make_unique<test::PlayerRunner>(options);
  }

  // Loads `url` and waits for that track to end or fail.
  static PlayerStatus play(test::PlayerRunner& p, const std::string& url, double duration) {
    const std::uint64_t loads = p.status().load_count;
    p.send(LoadCommand{0, duration, url});
    return p.wait_for([&](const PlayerStatus& s) { return s.load_count > loads && (s.ended || s.error) && !s.loading; },
                      60s);
  }

  // A small track whose slot file cannot be made in `dir`: it plays from the fallback directory,
  // and without one the load fails with `failure`.
  void expect_fallback_or(const std::filesystem::path& dir, const std::string& failure) {
    test::TempDir fallback;
    {
      auto p = player(dir, fallback.path);
      const PlayerStatus s = play(*p, server_.url("/small"), 2.0);
      EXPECT_TRUE(s.ended);
      EXPECT_FALSE(s.error) << *s.error;
      EXPECT_TRUE(test::read_file(fallback.path / "kelvo-play-1.tmp") == wav_);
    }
    auto p = player(dir, {});
    const PlayerStatus s = play(*p, server_.url("/small"), 2.0);
    ASSERT_TRUE(s.error);
    EXPECT_EQ(*s.error, failure);
  }

  test::TestHttpServer server_;
  std::string wav_;
};

// A 13.7 MB track in a 3 MB temporary directory plays what fits, then stops with the cause; its
// file is emptied once the track is dropped, so the next small load plays from that directory.
TEST_F(TempDirTest, ATrackLargerThanTheDirectoryStopsWithTheCauseAndTheNextLoadPlays) {
  Tmpfs small("size=3m,mode=1777");
  if (!small.failure.empty()) GTEST_SKIP() << small.failure;
  auto p = player(small.dir.path, {});
  PlayerStatus s = play(*p, server_.url("/big"), 120.0);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(*s.error, "download failed: no space left on device in " + small.dir.path.string());
  EXPECT_FALSE(s.ended);
  for (int load = 0; load < 3; ++load) {
    SCOPED_TRACE(load);
    s = play(*p, server_.url("/small"), 2.0);
    EXPECT_TRUE(s.ended);
    EXPECT_FALSE(s.error) << *s.error;
  }
  EXPECT_EQ(std::filesystem::file_size(small.dir.path / "kelvo-play-1.tmp"), 0u);  // the big one's, emptied
  for (const char* file : {"kelvo-play-2.tmp", "kelvo-play-3.tmp", "kelvo-play-0.tmp"})
    EXPECT_TRUE(test::read_file(small.dir.path / file) == wav_) << file;
}

// A directory that is full or read-only from the start sends the track to the fallback, where it
// plays; without a fallback the load says what and where.
TEST_F(TempDirTest, AFullOrReadOnlyDirectoryFallsBackOrSaysWhy) {
  Tmpfs full("size=1m,mode=1777");
  Tmpfs read_only("size=1m", MS_RDONLY);
  if (!full.failure.empty()) GTEST_SKIP() << full.failure;
  if (!read_only.failure.empty()) GTEST_SKIP() << read_only.failure;
  {
    std::ofstream filler(full.dir.path / "filler", std::ios::binary);
    const std::string block(64 * 1024, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  struct Case {
    const char* what;
    const std::filesystem::path& dir;
    std::string cause;
  };
  for (const Case& c : {Case{"full", full.dir.path, "no space left on device"},
                        Case{"read-only", read_only.dir.path, "read-only file system"}}) {
    SCOPED_TRACE(c.what);
    expect_fallback_or(c.dir, "download failed: " + c.cause + " in " + c.dir.string());
  }
}

// Another user's "kelvo-play-1.tmp" in a shared sticky directory cannot be replaced: that slot
// goes to the fallback, or says whose file is in the way.
TEST_F(TempDirTest, ASlotFileOfAnotherUserFallsBackOrSaysWhy) {
  test::TempDir shared;
  std::filesystem::permissions(shared.path, static_cast<std::filesystem::perms>(01777));
  const auto slot = shared.path / "kelvo-play-1.tmp";
  std::ofstream(slot) << "someone else's";
  // Neither the file nor the directory is ours, as with /tmp for anyone but root.
  if (::chown(slot.c_str(), 65534, 65534) != 0 || ::chown(shared.path.c_str(), 65534, 65534) != 0)
    GTEST_SKIP() << "cannot give a file to another user";
  WithoutFowner limited;
  if (!limited.ok()) GTEST_SKIP() << "cannot give up CAP_FOWNER";
  expect_fallback_or(shared.path,
                     "download failed: kelvo-play-1.tmp in " + shared.path.string() + " belongs to another user");
  EXPECT_EQ(test::read_file(slot), "someone else's");
}

}  // namespace
}  // namespace kelvo
