#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "player/alsa_test_env.hpp"
#include "player/download.hpp"
#include "player/fixtures.hpp"
#include "player/streamed_track.hpp"
#include "player/test_http_server.hpp"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using test::Route;
using test::TempDir;
using test::TestHttpServer;

std::string pattern_body(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return body;
}

template <typename F>
bool wait_until(F&& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A download running on its own thread, with a reader of its file.
struct Download {
  DownloadHandle state = std::make_shared<DownloadState>();
  std::filesystem::path path;
  std::thread thread;

  Download(const std::filesystem::path& file, const std::string& url, DownloadOptions options = {}) : path(file) {
    thread = std::thread(download_track_to_file, path, url, state, options);
  }
  ~Download() { thread.join(); }

  std::unique_ptr<ProgressiveFile> reader() const {
    EXPECT_TRUE(wait_until([&] { return state->file_created.load() || state->complete.load(); }));
    return std::make_unique<ProgressiveFile>(state, ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
};

std::string read_all(ProgressiveFile& file) {
  std::string out;
  char buf[10000];
  for (;;) {
    const IoResult r = file.read(buf, sizeof buf);
    EXPECT_TRUE(r.ok) << r.error;
    if (!r.ok || r.value == 0) return out;
    out.append(buf, static_cast<std::size_t>(r.value));
  }
}

TEST(TempTrackFile, IsNamedAfterItsSlotInTheTemporaryDirectory) {
  EXPECT_EQ(temp_track_path("/var/tmp/x", 1), std::filesystem::path("/var/tmp/x/kelvo-play-1.tmp"));
  EXPECT_EQ(temp_track_path("/tmp", 0).filename(), "kelvo-play-0.tmp");
  EXPECT_FALSE(system_temp_dir().empty());
}

TEST(TempTrackFile, APlantedLinkCannotRedirectTheWrite) {
  TempDir dir;
  const auto victim = dir.path / "victim";
  std::ofstream(victim) << "keep me";
  const auto slot = temp_track_path(dir.path, 2);
  std::filesystem::create_symlink(victim, slot);
  const int fd = create_track_file(slot);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "new", 3), 3);
  ::close(fd);
  EXPECT_EQ(test::read_file(victim), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(slot));
  EXPECT_EQ(test::read_file(slot), "new");
  struct stat st {};
  ASSERT_EQ(::stat(slot.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DownloadTest, WritesTheWholeBodyAndAsksForNothingOfItsOwn) {
  TestHttpServer server;
  const std::string body = pattern_body(300000);
  server.set("/moved", Route::redirect("/track"));
  server.set("/track", Route::of(body));
  TempDir dir;
  {
    Download d(dir.path / "a.tmp", server.url("/moved"));
    auto file = d.reader();
    EXPECT_EQ(read_all(*file), body);
    ASSERT_TRUE(wait_until([&] { return d.state->complete.load(); }));
    EXPECT_FALSE(d.state->failed.load());
    EXPECT_EQ(d.state->total.load(), body.size());
    EXPECT_EQ(d.state->downloaded.load(), body.size());
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);  // the redirect was followed
  EXPECT_NE(requests[1].find("GET /track HTTP/1.1"), std::string::npos);
  EXPECT_NE(requests[1].find("Accept: */*"), std::string::npos);
  EXPECT_EQ(requests[1].find("Range:"), std::string::npos);
  EXPECT_EQ(test::read_file(dir.path / "a.tmp"), body);
}

TEST(DownloadTest, FailuresAreReportedAsDownloadFailed) {
  TestHttpServer server;
  server.set("/gone", Route::error(404));
  server.set("/error", Route::error(500));
  TempDir dir;
  server.set("/hang", Route::of(pattern_body(1000)).stall(0));
  for (const char* path : {"/gone", "/error", "/hang"}) {
    auto opened = open_streamed_track(server.url(path), 1, {dir.path, {30s, 500ms}});
    ASSERT_TRUE(std::holds_alternative<std::string>(opened)) << path;
    EXPECT_EQ(std::get<std::string>(opened), "download failed") << path;
  }
  auto refused = open_streamed_track("http://127.0.0.1:1/none", 1, {dir.path, {}});
  EXPECT_EQ(std::get<std::string>(refused), "download failed");
  server.release();
}

TEST(DownloadTest, AFailureAfterOneMegabyteFailsEveryLaterRead) {
  TestHttpServer server;
  server.set("/cut", Route::of(pattern_body(3'000'000)).cut(1'000'000));
  TempDir dir;
  Download d(dir.path / "cut.tmp", server.url("/cut"));
  auto file = d.reader();
  char buf[100];
  ASSERT_TRUE(wait_until([&] { return d.state->complete.load(); }));
  EXPECT_TRUE(d.state->failed.load());
  EXPECT_EQ(d.state->downloaded.load(), 1'000'000u);
  const IoResult low = file->read(buf, sizeof buf);  // below the part that arrived
  EXPECT_FALSE(low.ok);
  EXPECT_EQ(low.error, "download failed");
  EXPECT_FALSE(wait_for_bytes(*d.state, 10));
}

TEST(DownloadTest, AStalledBodyFailsAfterTheStallLimit) {
  TestHttpServer server;
  server.set("/stall", Route::of(pattern_body(200000)).stall(100000));
  TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  Download d(dir.path / "stall.tmp", server.url("/stall"), DownloadOptions{30s, 1000ms});
  ASSERT_TRUE(wait_until([&] { return d.state->complete.load(); }, 20s));
  EXPECT_TRUE(d.state->failed.load());
  EXPECT_EQ(d.state->downloaded.load(), 100000u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_LE(std::chrono::steady_clock::now() - start, 5s);
  server.release();
}

TEST(ByteLength, ComesFromTheAnnouncementTheEndOrWhatArrivedWithinTheSearch) {
  struct Case {
    const char* name;
    std::uint64_t total, downloaded;
    bool complete;
    std::uint64_t expected;
  };
  for (const Case& c : {Case{"announced", 5000, 100, false, 5000}, Case{"complete without length", 0, 777, true, 777},
                        Case{"still running", 0, 65536, false, 65536}}) {
    DownloadState state;
    state.total = c.total;
    state.downloaded = c.downloaded;
    state.complete = c.complete;
    EXPECT_EQ(find_byte_length(state, 1ms), c.expected) << c.name;
  }
}

TEST(ByteLength, WithoutContentLengthTakesTheFullSizeWhenTheStreamEndsWithinASecond) {
  TestHttpServer server;
  const std::string body = pattern_body(150000);
  server.set("/quick", Route::of(body).without_length().pause(70000, 300ms));
  server.set("/slow", Route::of(body).without_length().pause(100000, 1800ms));
  TempDir dir;
  Download quick(dir.path / "q.tmp", server.url("/quick"));
  wait_for_bytes(*quick.state, kDownloadChunk);
  EXPECT_EQ(find_byte_length(*quick.state), body.size());
  EXPECT_EQ(quick.state->total.load(), 0u);

  Download slow(dir.path / "s.tmp", server.url("/slow"));
  wait_for_bytes(*slow.state, kDownloadChunk);
  EXPECT_EQ(find_byte_length(*slow.state), 100000u);
}

TEST(ProgressiveFileTest, SeeksWaitClampAndReadsNeverPassTheCount) {
  TestHttpServer server;
  const std::string body = pattern_body(400000);
  server.set("/t", Route::of(body).without_length().stall(200000));
  TempDir dir;
  Download d(dir.path / "p.tmp", server.url("/t"));
  auto file = d.reader();
  ASSERT_TRUE(wait_for_bytes(*d.state, 200000));

  IoResult r = file->seek(SeekFrom::Current, -50);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, 0);  // a negative target lands at 0
  r = file->seek(SeekFrom::Start, 199990);
  EXPECT_EQ(r.value, 199990);
  char buf[100];
  r = file->read(buf, sizeof buf);
  EXPECT_EQ(r.value, 10);  // only what has been counted
  EXPECT_EQ(std::string(buf, 10), body.substr(199990, 10));

  // A seek from the end, and one beyond what has arrived, wait for the download.
  std::atomic<bool> end_seek_done{false};
  std::thread seeker([&] {
    const IoResult e = file->seek(SeekFrom::End, -100);
    EXPECT_EQ(e.value, 400000 - 100);
    end_seek_done = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(end_seek_done.load());
  server.release();
  seeker.join();
  EXPECT_TRUE(end_seek_done.load());
  r = file->read(buf, sizeof buf);
  EXPECT_EQ(r.value, 100);
  EXPECT_EQ(std::string(buf, 100), body.substr(400000 - 100));
  r = file->read(buf, sizeof buf);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, 0);
  EXPECT_EQ(file->seek(SeekFrom::Start, 900000).value, 900000);  // no upper bound
}

TEST(ProgressiveFileTest, ASeekBeyondTheDownloadedPartWaitsForThoseBytes) {
  TestHttpServer server;
  const std::string body = pattern_body(300000);
  server.set("/t", Route::of(body).pause(100000, 400ms));
  TempDir dir;
  Download d(dir.path / "w.tmp", server.url("/t"));
  auto file = d.reader();
  ASSERT_TRUE(wait_for_bytes(*d.state, 100000));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(file->seek(SeekFrom::Start, 250000).value, 250000);
  EXPECT_GE(d.state->downloaded.load(), 250000u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(SlotReuse, AnOlderDownloadOfTheSameSlotCannotDisturbTheNewFile) {
  TestHttpServer server;
  const std::string old_body(300000, 'o');
  const std::string new_body = pattern_body(120000);
  server.set("/old", Route::of(old_body).stall(70000));
  server.set("/new", Route::of(new_body));
  TempDir dir;
  const auto slot = temp_track_path(dir.path, 1);
  Download older(slot, server.url("/old"));
  ASSERT_TRUE(wait_for_bytes(*older.state, 70000));
  auto track = open_streamed_track(server.url("/new"), 1, {dir.path, {}});
  // Not audio, so the decoder refuses it; the download itself completed into its own file.
  ASSERT_TRUE(std::holds_alternative<std::string>(track));
  EXPECT_EQ(std::get<std::string>(track).rfind("decode: ", 0), 0u);
  server.release();  // the old download goes on writing
  ASSERT_TRUE(wait_until([&] { return older.state->complete.load(); }));
  EXPECT_FALSE(older.state->failed.load());
  EXPECT_EQ(test::read_file(slot), new_body);
}

}  // namespace
}  // namespace kelvo
