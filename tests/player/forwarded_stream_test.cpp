// A track played through the control server's forwarding, from a hub that cuts its first reply:
// the player resumes it with a Range request that the forwarding passes on (and its 206 back), so
// the track plays to its end; a hub that refuses the rest stops it with the cause.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <future>
#include <thread>

#include "player/alsa_test_env.hpp"
#include "player/fixtures.hpp"
#include "player/player_runner.hpp"
#include "server/app_state.hpp"
#include "server/control_server.hpp"
#include "upstream/upstream_fixture.hpp"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using test::CertKind;
using test::Reply;
using test::Seen;
using test::TlsServer;

const auto* const alsa_env = ::testing::AddGlobalTestEnvironment(new test::AlsaEnvironment);

// The hub serves `body` at "/stream/t": the first reply stops after `cut` bytes; a Range request
// gets 206 with the rest, or `range_status` when that is not 206.
Reply stream_reply(const Seen& seen, const std::string& body, std::size_t cut, int range_status, bool first) {
  Reply r;
  if (seen.target == "/health") return r;
  r.headers = {{"Content-Type", "audio/flac"}, {"Accept-Ranges", "bytes"}};
  const auto range = seen.header("range");
  if (!range) {
    r.body = body;
    if (first) r.cut_after = cut;
    return r;
  }
  if (range_status != 206) {
    r.status = range_status;
    return r;
  }
  std::size_t from = 0;
  std::from_chars(range->data() + 6, range->data() + range->size() - 1, from);  // "bytes=N-"
  r.status = 206;
  r.body = body.substr(from);
  r.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                                              "/" + std::to_string(body.size()));
  return r;
}

// Seconds of sound in a capture of the test's sink (48 kHz stereo floats).
double seconds_heard(const std::vector<float>& samples) {
  std::size_t a = 0, b = samples.size();
  while (a < b && samples[a] == 0.0f) ++a;
  while (b > a && samples[b - 1] == 0.0f) --b;
  return static_cast<double>(b - a) / 2 / 48000;
}

TEST(ForwardedStream, ACutReplyIsResumedThroughTheForwardingOrStopsTheTrackWithTheCause) {
  const std::string body = test::read_file(test::fixture_dir() / "tone.flac");  // 2 s
  const std::size_t cut = body.size() * 3 / 10;
  struct Case {
    const char* what;
    int range_status;
  };
  for (const Case& c : {Case{"resumed", 206}, Case{"refused", 404}}) {
    SCOPED_TRACE(c.what);
    std::atomic<int> streams{0};
    const std::string local = test::random_loopback();
    auto hub = test::with_free_port([&](std::uint16_t port) {
      return std::make_unique<TlsServer>(CertKind::Hub, std::vector<std::string>{local}, port, [&](const Seen& s) {
        const bool first = s.target.starts_with("/stream/") && streams.fetch_add(1) == 0;
        return stream_reply(s, body, cut, c.range_status, first);
      });
    });
    TlsServer cloud(CertKind::Cloud, {"127.0.0.1"}, 0, [](const Seen&) { return Reply{}; });
    test::Road road(hub->port(), cloud.port(), local, test::random_loopback());

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::promise<std::uint16_t> bound;
    ASSERT_EQ(start_control_server(*road.state, io, 0,
                                   [&](std::uint16_t port, const std::string&) { bound.set_value(port); }),
              "");
    std::thread runner([&] { io.run(); });
    auto listening = bound.get_future();
    ASSERT_EQ(listening.wait_for(30s), std::future_status::ready);
    const std::uint16_t port = listening.get();
    ASSERT_EQ(road.selected(), 0u);

    test::TempDir tmp;
    PlayerOptions options;
    options.open.temp_dir = tmp.path;
    options.open.refill_seconds = 0;  // the capture sink is not paced
    PlayerStatus s;
    {
      test::PlayerRunner player(options);
      player.send(LoadCommand{0, 2.0, "http://127.0.0.1:" + std::to_string(port) + "/stream/t?access_token=x"});
      s = player.wait_for([](const PlayerStatus& p) { return p.ended || p.error; }, 30s);
    }  // the output closes: the capture is complete
    io.stop();
    runner.join();

    const auto seen = hub->seen();
    std::vector<std::string> ranges;
    for (const auto& request : seen)
      if (auto range = request.header("range")) ranges.push_back(*range);
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.front(), "bytes=" + std::to_string(cut) + "-");
    const double heard = seconds_heard(test::read_floats(test::AlsaEnvironment::dir() / "default.raw"));
    if (c.range_status == 206) {
      EXPECT_TRUE(s.ended);
      EXPECT_FALSE(s.error) << *s.error;
      EXPECT_EQ(ranges.size(), 1u);
      EXPECT_NEAR(heard, 2.0, 0.02);
    } else {
      EXPECT_FALSE(s.ended);
      ASSERT_TRUE(s.error);
      EXPECT_EQ(*s.error, "download failed: HTTP 404");
      EXPECT_GT(heard, 0.3);  // what came before the cut (30 % of the bytes; FLAC frames vary)
      EXPECT_LT(heard, 1.0);
    }
  }
}

}  // namespace
}  // namespace kelvo
