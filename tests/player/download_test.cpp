#include "player/download.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "player/alsa_test_env.hpp"
#include "player/fixtures.hpp"
#include "player/streamed_track.hpp"
#include "player/test_http_server.hpp"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using test::Route;
using test::TempDir;
using test::TestHttpServer;
using test::wait_until;

std::string pattern_body(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return body;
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
    int fd = -1;
    EXPECT_TRUE(wait_until([&] { return (fd = state->open_reader()) >= 0 || state->complete.load(); }));
    return std::make_unique<ProgressiveFile>(state, fd);
  }
};

// Short limits, so that a failure for good comes within a second or two (curl looks at a silent
// transfer about once a second, so a stall is seen within a second of its limit).
DownloadOptions quick_limits() {
  DownloadOptions o;
  o.stall_timeout = 400ms;
  o.give_up_after = 1500ms;
  o.give_up_at_start = 300ms;
  o.first_retry = 100ms;
  o.longest_retry = 400ms;
  return o;
}

std::size_t count_ranges(const std::vector<std::string>& requests) {
  return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const std::string& r) {
    return r.find("Range: bytes=") != std::string::npos;
  }));
}

// Reads to the end, or to the first failure.
std::string read_all_until_failure(ProgressiveFile& file) {
  std::string out;
  char buf[10000];
  for (;;) {
    const IoResult r = file.read(buf, sizeof buf);
    if (!r.ok || r.value == 0) return out;
    out.append(buf, static_cast<std::size_t>(r.value));
  }
}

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

// A directory that cannot take a slot's file (here: missing) sends it to the fallback, and says
// why when there is none; the private directory is only one that nobody else may enter.
TEST(TempTrackFile, ADirectoryThatCannotTakeTheFileFallsBackOrSaysWhy) {
  TempDir dir, fallback;
  const auto missing = dir.path / "missing";
  const std::string cause = "no such file or directory in " + missing.string();
  TrackFile moved = make_track_file(missing, fallback.path, 2);
  ASSERT_GE(moved.fd, 0);
  ::close(moved.fd);
  EXPECT_EQ(moved.path, fallback.path / "kelvo-play-2.tmp");
  EXPECT_EQ(moved.problem, cause);
  EXPECT_TRUE(moved.fallback_dir.empty());  // no further fallback from there
  TrackFile stays = make_track_file(dir.path, fallback.path, 3);
  ASSERT_GE(stays.fd, 0);
  ::close(stays.fd);
  EXPECT_EQ(stays.path, dir.path / "kelvo-play-3.tmp");
  EXPECT_EQ(stays.fallback_dir, fallback.path);  // kept for a first write that fails
  EXPECT_EQ(make_track_file(missing, {}, 2).problem, cause);
  EXPECT_EQ(make_track_file(missing, missing / "b", 2).problem,
            cause + "; no such file or directory in " + (missing / "b").string());

  auto opened = open_streamed_track("http://127.0.0.1:1/x", 1, {missing, quick_limits(), {}, std::filesystem::path()});
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  EXPECT_EQ(std::get<std::string>(opened), "download failed: " + cause);

  const char* before = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = before ? before : "";
  ::setenv("XDG_RUNTIME_DIR", fallback.path.c_str(), 1);
  EXPECT_EQ(private_temp_dir(), fallback.path);
  std::filesystem::permissions(fallback.path, std::filesystem::perms::group_exec, std::filesystem::perm_options::add);
  EXPECT_EQ(private_temp_dir(), std::filesystem::path());  // others may enter it
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  EXPECT_EQ(private_temp_dir(), std::filesystem::path());
  if (before)
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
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

// A load that gets nothing says why: the status that will not change at once, a status that may
// (5xx), a redirect loop, a server that never answers and a refused connection, after the short
// retries of a start.
TEST(DownloadTest, AFailureBeforeTheFirstByteNamesItsCause) {
  TestHttpServer server;
  server.set("/gone", Route::error(404));
  server.set("/error", Route::error(503));
  server.set("/loop", Route::redirect("/loop"));
  server.set("/hang", Route::of(pattern_body(1000)).stall(0));
  TempDir dir;
  struct Case {
    std::string url;
    std::string text;
    std::size_t requests;  // to this server; 0 = any number
  };
  for (const Case& c : {Case{server.url("/gone"), "download failed: HTTP 404", 1},
                        Case{server.url("/error"), "download failed: HTTP 503", 0},
                        Case{server.url("/loop"), "download failed: too many redirects", 11},
                        Case{server.url("/hang"), "download failed: no data for ", 1},
                        Case{"http://127.0.0.1:1/none", "download failed: connection refused", 0}}) {
    SCOPED_TRACE(c.url);
    const std::size_t before = server.requests().size();
    auto opened = open_streamed_track(c.url, 1, {dir.path, quick_limits()});
    ASSERT_TRUE(std::holds_alternative<std::string>(opened));
    EXPECT_EQ(std::get<std::string>(opened).substr(0, c.text.size()), c.text);
    if (c.requests) {
      EXPECT_EQ(server.requests().size() - before, c.requests);
    }
  }
  const auto requests = server.requests();
  EXPECT_GT(
      std::count_if(requests.begin(), requests.end(), [](const std::string& r) { return r.find("GET /error") == 0; }),
      1);  // a 503 was asked again
  server.release();
}

// A body that breaks off is resumed from the count with a Range request, and the file ends whole:
// a reply of the rest (206), a body that pauses longer than the stall limit, and a server that
// sends the whole body again (200: the part already there is skipped, never written twice; its
// first reply stalls until the second has been asked for).
TEST(DownloadTest, ABrokenOrStalledBodyIsResumedWhereItStopped) {
  const std::string body = pattern_body(3'000'000);
  for (const char* path : {"/cut", "/stall", "/whole"}) {
    SCOPED_TRACE(path);
    TestHttpServer server;
    server.set("/cut", Route::of(body).cut(1'000'000));
    server.set("/stall", Route::of(body).pause(1'000'000, 5s));
    server.set("/whole", Route::of(body).stall(1'000'000).without_ranges());
    TempDir dir;
    const std::size_t before = server.requests().size();
    Download d(dir.path / "r.tmp", server.url(path), quick_limits());
    std::thread releaser([&] {
      wait_until([&] { return d.state->resumes.load() > 0 || d.state->complete.load(); }, 20s);
      server.release();
    });
    auto file = d.reader();
    EXPECT_TRUE(read_all(*file) == body);
    ASSERT_TRUE(wait_until([&] { return d.state->complete.load(); }));
    EXPECT_FALSE(d.state->failed.load());
    EXPECT_EQ(d.state->downloaded.load(), body.size());
    EXPECT_EQ(d.state->resumes.load(), 1u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size() - before, 2u);
    EXPECT_NE(requests.back().find("Range: bytes=1000000-\r\n"), std::string::npos) << requests.back();
    EXPECT_TRUE(test::read_file(dir.path / "r.tmp") == body);
    releaser.join();
  }
}

// A download that cannot be resumed fails for good, and what it wrote stays readable: the reads
// below the break give their bytes, the read at it fails with the cause and marks the track cut
// short. Causes: a status that will not change, and a server that is gone (retried until the
// give-up limit, then the last cause).
TEST(DownloadTest, WhenResumingFailsForGoodWhatArrivedStaysReadable) {
  const std::string body = pattern_body(3'000'000);
  std::optional<TestHttpServer> server(std::in_place);
  server->set("/refused", Route::of(body).cut(1'000'000).answer_ranges_with(404));
  server->set("/killed", Route::of(body).stall(1'000'000));
  TempDir dir;
  {
    Download d(dir.path / "a.tmp", server->url("/refused"), quick_limits());
    auto file = d.reader();
    ASSERT_TRUE(wait_until([&] { return d.state->complete.load(); }));
    EXPECT_TRUE(d.state->failed.load());
    EXPECT_EQ(d.state->failure_text(), "download failed: HTTP 404");
    EXPECT_EQ(d.state->downloaded.load(), 1'000'000u);
    EXPECT_FALSE(d.state->cut_short.load());
    EXPECT_EQ(read_all_until_failure(*file), body.substr(0, 1'000'000));
    char byte;
    const IoResult at_break = file->read(&byte, 1);
    EXPECT_FALSE(at_break.ok);
    EXPECT_EQ(at_break.error, "download failed: HTTP 404");
    EXPECT_TRUE(d.state->cut_short.load());
    EXPECT_TRUE(wait_for_bytes(*d.state, 10));
    EXPECT_FALSE(wait_for_bytes(*d.state, 1'000'001));
  }
  {
    const auto start = std::chrono::steady_clock::now();
    Download d(dir.path / "b.tmp", server->url("/killed"), quick_limits());
    ASSERT_TRUE(wait_for_bytes(*d.state, 1'000'000));
    test::HeldPort held(server->port());
    server.reset();  // killed: the connection drops and nobody listens any more
    ASSERT_TRUE(wait_until([&] { return d.state->complete.load(); }));
    EXPECT_EQ(d.state->failure_text(), "download failed: connection refused");
    EXPECT_EQ(d.state->downloaded.load(), 1'000'000u);
    EXPECT_GE(d.state->resumes.load(), 2u);
    // The give-up limit counts from the last byte.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  }
}

// A server that answers again within the give-up limit gets the rest asked of it: the same port,
// a new server.
TEST(DownloadTest, AServerStartedAgainGetsTheRestAskedOfIt) {
  const std::string body = pattern_body(2'000'000);
  std::optional<TestHttpServer> server(std::in_place);
  const std::uint16_t port = server->port();
  server->set("/t", Route::of(body).stall(700'000));
  TempDir dir;
  DownloadOptions patient = quick_limits();
  patient.give_up_after = 20s;
  Download d(dir.path / "t.tmp", server->url("/t"), patient);
  ASSERT_TRUE(wait_for_bytes(*d.state, 700'000));
  std::optional<test::HeldPort> held(std::in_place, port);
  server.reset();
  ASSERT_TRUE(wait_until([&] { return d.state->resumes.load() >= 2; }));  // refused meanwhile
  server.emplace(port, std::map<std::string, Route>{{"/t", Route::of(body)}});
  held.reset();
  ASSERT_TRUE(wait_until([&] { return d.state->complete.load(); }, 20s));
  EXPECT_FALSE(d.state->failed.load()) << d.state->failure_text();
  EXPECT_TRUE(test::read_file(dir.path / "t.tmp") == body);
  EXPECT_EQ(count_ranges(server->requests()), 1u);
}

// Never more than the bound without an announced length: an endless body stops there and fails
// with a text that says so.
TEST(DownloadTest, AnEndlessBodyStopsAtTheBound) {
  TestHttpServer server;
  server.set("/endless", Route::of(pattern_body(100'000)).forever());
  TempDir dir;
  DownloadOptions bounded = quick_limits();
  bounded.length_bound = 3 << 20;
  Download d(dir.path / "e.tmp", server.url("/endless"), bounded);
  ASSERT_TRUE(wait_until([&] { return d.state->complete.load(); }, 20s));
  EXPECT_EQ(d.state->failure_text(), "download failed: the stream is longer than 3 MiB");
  EXPECT_EQ(std::filesystem::file_size(dir.path / "e.tmp"), 3u << 20);
  EXPECT_TRUE(wait_until([&] { return server.connections() == 0; }));
}

// A stalled body is dropped after the stall limit and asked again; a server stuck at that byte
// fails the download once the give-up limit has passed without a byte.
TEST(DownloadTest, AStuckBodyFailsAfterTheGiveUpLimit) {
  TestHttpServer server;
  server.set("/stall", Route::of(pattern_body(200000)).stall(100000));
  TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  Download d(dir.path / "stall.tmp", server.url("/stall"), quick_limits());
  ASSERT_TRUE(wait_until([&] { return d.state->complete.load(); }, 20s));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(d.state->failed.load());
  EXPECT_EQ(d.state->failure_text().rfind("download failed: no data for ", 0), 0u) << d.state->failure_text();
  EXPECT_EQ(d.state->downloaded.load(), 100000u);
  EXPECT_GE(d.state->resumes.load(), 1u);
  EXPECT_GE(took, 1400ms);
  EXPECT_LE(took, 6s);
  server.release();
}

// Dropping the reader stops the download: the server sees its connection close and the file stops
// growing.
TEST(DownloadTest, DroppingTheReaderStopsTheDownload) {
  TestHttpServer server;
  server.set("/slow", Route::of(pattern_body(2'000'000)).throttle(200'000));
  TempDir dir;
  Download d(dir.path / "s.tmp", server.url("/slow"));
  auto file = d.reader();
  ASSERT_TRUE(wait_for_bytes(*d.state, 100'000));
  file.reset();
  ASSERT_TRUE(wait_until([&] { return d.state->complete.load(); }));
  EXPECT_TRUE(wait_until([&] { return server.connections() == 0; }));
  const auto size = std::filesystem::file_size(dir.path / "s.tmp");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(std::filesystem::file_size(dir.path / "s.tmp"), size);
  EXPECT_LT(size, 1'000'000u);
}

// A process started while a download runs inherits neither its connection nor its file: every
// TCP socket of this process (the test server's included) and the file are close-on-exec then.
TEST(DownloadTest, ItsConnectionAndFileAreClosedOnExec) {
  TestHttpServer server;
  server.set("/t", Route::of(pattern_body(500'000)).stall(100'000));
  TempDir dir;
  Download d(dir.path / "c.tmp", server.url("/t"));
  auto file = d.reader();
  ASSERT_TRUE(wait_for_bytes(*d.state, 100'000));
  std::size_t sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const bool tcp = target.starts_with("socket:") &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                     address.ss_family == AF_INET;
    if (fd <= 2 || ec || !(tcp || target == (dir.path / "c.tmp").string())) continue;
    if (tcp) ++sockets;
    const int flags = ::fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << fd << " -> " << target;
  }
  EXPECT_GE(sockets, 3u);  // the listener, and both ends of the download's connection
  server.release();
}

// A read that finds nothing there after the track has run dry waits for the refill beyond the
// byte it needs, and is counted as waiting meanwhile.
TEST(ProgressiveFileTest, AReadThatRanDryWaitsForTheRefill) {
  TestHttpServer server;
  const std::string body = pattern_body(600'000);
  server.set("/t", Route::of(body).stall(100'000));
  TempDir dir;
  Download d(dir.path / "f.tmp", server.url("/t"));
  auto file = d.reader();
  file->set_refill(1e12, 150'000);  // a track no link keeps up with
  ASSERT_TRUE(wait_for_bytes(*d.state, 100'000));
  ASSERT_EQ(file->seek(SeekFrom::Start, 100'000).value, 100'000);
  std::uint64_t there_when_read = 0;
  std::thread reader([&] {
    char buf[100];
    const IoResult r = file->read(buf, sizeof buf);
    there_when_read = d.state->downloaded.load();
    EXPECT_EQ(r.value, 100);
  });
  EXPECT_TRUE(wait_until([&] { return d.state->readers_waiting.load() == 1; }));
  server.release();
  reader.join();
  EXPECT_GE(there_when_read, 250'001u);
  EXPECT_EQ(d.state->readers_waiting.load(), 0);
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
