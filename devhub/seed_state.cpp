// The state a new service starts with: ratings, discovery picks, playlists, two years of
// listening, notifications, follows and the book library.
#include <algorithm>
#include <random>

#include "devhub/service.hpp"
#include "devhub/text.hpp"

namespace kelvo::devhub {

// Ratings and picks come first because the Discovery Weekly playlist is built from the picks; the
// same seed replays the same plays, placed relative to the current wall clock.
void Service::seed_state(unsigned seed) {
  const double now = wall_now();
  seed_ratings_and_picks();
  seed_plays(seed, now);
  seed_notifications_and_books(now);
}

void Service::seed_ratings_and_picks() {
  // A few ratings to start with.
  for (int id : {3, 8, 14, 22, 31, 40}) track(id)->state = "favorited";
  for (int id : {12, 27}) track(id)->state = "disliked";

  // Discovery Weekly: the tracks kept for discovery, then a few library tracks.
  std::vector<int> picks;
  for (const auto& t : tracks_)
    if (t.in_library && t.origin == "discovery") picks.push_back(t.id);
  for (int id : {5, 17, 29, 36, 44}) picks.push_back(id);
  const std::vector<std::string> reasons = {"New from an artist you follow", "Because you play a lot of chill tones",
                                            "Fans of Aurora Fields love this", "A deep cut you haven't heard",
                                            "Trending with listeners like you"};
  // Reasons cycle by index, and the third field is true for the last two picks only; the five
  // fixed ids make sure there are at least two.
  for (std::size_t i = 0; i < picks.size(); ++i)
    picks_.push_back({picks[i], reasons[i % reasons.size()], i >= picks.size() - 2});
  std::vector<int> dw;
  for (auto& p : picks_) dw.push_back(p.track_id);
  add_playlist("Discovery Weekly", dw);
  add_playlist("Morning Sines", {1, 2, 3, 9, 10, 19, 20, 33, 34, 41});
  add_playlist("Late Night", {24, 25, 26, 28, 30, 45, 46, 52});
  add_playlist("Road Trip", {11, 13, 15, 35, 37, 38, 39, 47, 48, 50, 53, 55});
}

void Service::seed_plays(unsigned seed, double now) {
  std::mt19937 rng(seed * 7919u + 0x5eed);
  std::vector<int> browsable;
  for (const auto& t : tracks_)
    if (t.in_library && t.origin.empty()) browsable.push_back(t.id);

  // Two years of listening, with plays on this day in earlier years.
  for (int i = 0; i < 420; ++i) {
    int id = browsable[rng() % browsable.size()];
    const Track& t = *track(id);
    // Each play lands between ten minutes and 730 days before now.
    double at = now - 600 - std::uniform_real_distribution<double>(0, 730 * 86400.0)(rng);
    // About one draw in six is a skip, recorded at 30% of the length: a skipped 200 s track counts
    // 60 s.
    bool skipped = rng() % 6 == 0;
    plays_.push_back({id, at, skipped ? t.duration_sec * 0.3 : t.duration_sec, !skipped, skipped});
  }
  // Three plays a year for each of the last three years, a minute apart, 365.25 days per year back
  // from now.
  for (int years = 1; years <= 3; ++years)
    for (int k = 0; k < 3; ++k) {
      int id = browsable[(years * 7 + k * 5) % browsable.size()];
      plays_.push_back({id, now - years * 365.25 * 86400 + k * 60, track(id)->duration_sec, true, false});
    }
  for (int k = 0; k < 8; ++k) {  // the last hours
    int id = browsable[(k * 11) % browsable.size()];
    // One play per hour over the last eight hours; the fourth (k=3) is the only skip.
    plays_.push_back({id, now - 3600 * (k + 1), track(id)->duration_sec, k != 3, k == 3});
  }
  std::sort(plays_.begin(), plays_.end(), [](const Play& a, const Play& b) { return a.at < b.at; });
}

void Service::seed_notifications_and_books(double now) {
  auto note = [&](std::string kind, std::string title, std::string body, double ago, bool read) {
    notifications_.push_back(
        {next_notification_id_++, std::move(kind), std::move(title), std::move(body), now - ago, read});
  };
  note("discovery", "Your Discovery Weekly is ready", "Fresh picks, made for you.", 2 * 86400, true);
  note("release", "New release from Kite Parade", "Two new singles are in the catalogue.", 26 * 3600, false);
  note("desktop_update", "A desktop update is available", "", 5 * 3600, false);
  note("request", "Added to your library", "Pinewood by Hollow Pine", 30 * 60, false);
  // The notes were added oldest first; reversing puts the newest first, the order add_notification
  // keeps.
  std::reverse(notifications_.begin(), notifications_.end());

  preferences_ = {{"accent", "#ffb1cf"}};
  follows_.push_back({3001, "Aurora Fields", "@covers/artist-1.png"});  // expanded per road
  follows_.push_back({3005, "Kite Parade", nullptr});

  // One library entry per owned book, in books_ order, with ids from next_book_id_.
  for (std::size_t i = 0; i < books_.size(); ++i)
    if (books_[i].owned) book_library_.push_back({next_book_id_++, i, 0, 0, {}});
  if (!book_library_.empty()) {
    book_library_[0].progress_chapter = 1;
    book_library_[0].progress_position = 6.5;
    book_library_[0].bookmarks.push_back({next_bookmark_id_++, 0, 4.0, "The first light"});
  }
}

}  // namespace kelvo::devhub
