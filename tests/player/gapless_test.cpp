// Two tracks of different formats and rates, played through the player thread into an ALSA file
// sink, come out as one stream: the second starts on the frame after the first ends.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <thread>

#include "player/alsa_test_env.hpp"
#include "player/fixtures.hpp"
#include "player/player_runner.hpp"
#include "player/player_thread.hpp"
#include "player/test_http_server.hpp"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using test::Route;

using test::AlsaEnvironment;
const auto* const alsa_env = ::testing::AddGlobalTestEnvironment(new AlsaEnvironment);

std::size_t first_sound(const std::vector<float>& v) {
  std::size_t i = 0;
  while (i < v.size() && std::fabs(v[i]) < 1e-4f) ++i;
  return i;
}

TEST(GaplessTest, TwoTracksComeOutAsOneStreamWithoutGapOrOverlap) {
  const auto& dir = test::fixture_dir();
  test::TestHttpServer server;
  // The first track arrives at about twice real time, so the second is appended while it plays.
  server.set("/a", Route::of(test::read_file(dir / "gapless_a.wav")).throttle(44100 * 4 * 2));
  server.set("/b", Route::of(test::read_file(dir / "gapless_b.flac")));
  test::TempDir tmp;
  PlayerStatus s;
  {
    PlayerOptions options;
    options.open.temp_dir = tmp.path;
    test::PlayerRunner player(options);
    player.send(LoadCommand{0, 3.0, server.url("/a")});
    player.send(PreloadCommand{0, 2.0, server.url("/b")});
    s = player.wait_for([](const PlayerStatus& p) { return p.ended; }, 30s);
  }  // the thread has ended, which closes the output
  ASSERT_TRUE(s.ended);
  // The unpaced sink plays the second track in moments, often within the tick that would have
  // seen the hand-over; the hand-over itself is watched in the player and real-time tests.
  EXPECT_LE(s.track_gen, 1u);
  EXPECT_FALSE(s.error);

  std::vector<float> expected = test::read_floats(dir / "gapless_a.f32");
  const std::size_t seam = expected.size() / 2;  // frames of the first track, resampled
  const std::vector<float> second = test::read_floats(dir / "gapless_b.f32");
  expected.insert(expected.end(), second.begin(), second.end());

  const std::vector<float> all = test::read_floats(AlsaEnvironment::dir() / "default.raw");
  const std::size_t start = first_sound(all);
  ASSERT_EQ(start % 2, 0u);
  ASSERT_GE(all.size() - start, expected.size());
  const float* played = all.data() + start;

  double worst = 0, worst_seam = 0;
  std::size_t worst_at = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const double d = std::fabs(static_cast<double>(played[i]) - expected[i]);
    if (d > worst) worst = d, worst_at = i / 2;
    if (i / 2 + 64 > seam && i / 2 < seam + 64) worst_seam = std::max(worst_seam, d);
  }
  std::printf("largest difference %g, near the seam %g\n", worst, worst_seam);
  EXPECT_LT(worst, 1e-6) << "at frame " << worst_at << " of " << expected.size() / 2 << ", seam at " << seam;
  EXPECT_LT(worst_seam, 1e-6);
  // The second track begins on the frame after the first: its first frame is (0.4, -0.4).
  EXPECT_NEAR(played[seam * 2], 0.4f, 1e-3);
  EXPECT_NEAR(played[seam * 2 + 1], -0.4f, 1e-3);
  // Nothing but silence after the end.
  for (std::size_t i = expected.size(); i < all.size() - start; ++i) ASSERT_EQ(played[i], 0.0f) << i;
}

}  // namespace
}  // namespace kelvo
