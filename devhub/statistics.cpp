// Listening statistics over the plays: the top artists or tracks, listening time, this day in
// earlier years, and a year's summary.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <set>

#include "devhub/service.hpp"
#include "devhub/text.hpp"

namespace kelvo::devhub {

namespace {

// The start of a period ("4w", "6m", "1y", "all") in seconds since 1970.
std::optional<double> period_start(const std::string& period, double now) {
  // Periods are fixed day counts, not calendar months or years: "4w" with now at 10,000,000 s
  // starts at 10,000,000 − 28·86,400 = 7,580,800. "6m" is 182 days and "1y" is 365 days, even
  // across a leap year.
  if (period == "4w") return now - 28 * 86400.0;
  if (period == "6m") return now - 182 * 86400.0;
  if (period == "1y") return now - 365 * 86400.0;
  if (period == "all") return 0.0;
  // Any other text, including the "" of a missing query value, gives nullopt, and each caller
  // answers that with a 400.
  return std::nullopt;
}

// Splits a time into UTC calendar fields, dropping the fraction of a second; tm_year counts from
// 1900 and tm_mon from 0.
std::tm utc_date(double at) {
  std::time_t t = static_cast<std::time_t>(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

}  // namespace

Reply Service::top_plays(const Call& call, const Params&) {
  auto since = period_start(query_value(call, "period"), wall_now());
  std::string metric = query_value(call, "metric");
  // Both parameters are checked before any play is read; a missing metric arrives as "" and fails
  // here.
  if (!since || (metric != "artists" && metric != "tracks")) return Reply::error(400, "metric and period");
  int limit = 20;
  // An absent or empty limit keeps 20. Any other value must be plain digits and is then clamped,
  // so "0" gives 1 and "500" gives 100.
  if (!query_value(call, "limit").empty()) {
    auto l = parse_int(query_value(call, "limit"));
    if (!l) return Reply::error(400, "limit must be a number");
    limit = std::clamp(*l, 1, 100);
  }
  // Keyed by artist name or by the track id as text; the map orders keys as text, so "10" comes
  // before "9".
  std::map<std::string, std::pair<int, double>> by_key;  // plays and seconds
  std::map<std::string, int> first_id;
  for (const auto& p : plays_) {
    // Only counted plays at or after the period start are tallied here.
    if (p.at < *since || !p.counted) continue;
    // Track ids are 1-based: track 1 is tracks_[0].
    const Track& t = tracks_[static_cast<std::size_t>(p.track_id - 1)];
    std::string key = metric == "artists" ? t.artist : std::to_string(t.id);
    by_key[key].first += 1;
    by_key[key].second += p.played_sec;
    // For a track key this is that track's own id; for an artist key it holds whichever track was
    // seen last and is never read.
    first_id[key] = t.id;
  }
  std::vector<std::pair<std::string, std::pair<int, double>>> rows(by_key.begin(), by_key.end());
  // Orders by play count only, highest first; stable_sort keeps the map's text order among ties,
  // so two artists with 5 plays each stay alphabetical.
  std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.second.first > b.second.first; });
  Json list = Json::array();
  for (const auto& [key, v] : rows) {
    if (static_cast<int>(list.size()) >= limit) break;
    if (metric == "artists")
      list.push_back({{"name", key}, {"plays", v.first}, {"seconds", v.second}});
    else
      list.push_back({{"track_id", first_id[key]},
                      {"name", tracks_[static_cast<std::size_t>(first_id[key] - 1)].title},
                      {"plays", v.first}});
  }
  return Reply::json(200, list);
}

Reply Service::listening_time(const Call& call, const Params&) {
  auto since = period_start(query_value(call, "period"), wall_now());
  if (!since) return Reply::error(400, "period must be 4w, 6m, 1y or all");
  double seconds = 0;
  int counted = 0;
  std::set<int> distinct_tracks;
  std::set<std::string> distinct_artists;
  for (const auto& p : plays_) {
    // Unlike top_plays, every play since the start adds its seconds, track and artist, counted or
    // not; only counted_plays looks at the flag.
    if (p.at < *since) continue;
    seconds += p.played_sec;
    counted += p.counted ? 1 : 0;
    distinct_tracks.insert(p.track_id);
    distinct_artists.insert(tracks_[static_cast<std::size_t>(p.track_id - 1)].artist);
  }
  // Seconds are rounded to a whole number, so 3599.6 becomes 3600.
  return Reply::json(200, {{"total_seconds", std::round(seconds)},
                           {"counted_plays", counted},
                           {"distinct_tracks", distinct_tracks.size()},
                           {"distinct_artists", distinct_artists.size()}});
}

Reply Service::on_this_day(const Call&, const Params&) {
  std::tm today = utc_date(wall_now());
  std::map<std::pair<int, int>, int> counts;  // (year, track) → plays
  for (const auto& p : plays_) {
    std::tm tm = utc_date(p.at);
    // Same UTC month and day in any earlier year; this year's plays never match, and a play on 29
    // February matches only when today is 29 February.
    if (tm.tm_year < today.tm_year && tm.tm_mon == today.tm_mon && tm.tm_mday == today.tm_mday)
      counts[{tm.tm_year + 1900, p.track_id}] += 1;
  }
  Json list = Json::array();
  // Walking the map backwards puts the latest year first, and within a year the higher track ids
  // first.
  for (auto it = counts.rbegin(); it != counts.rend(); ++it) {
    const Track& t = tracks_[static_cast<std::size_t>(it->first.second - 1)];
    list.push_back({{"year", it->first.first}, {"title", t.title}, {"artist", t.artist}, {"plays", it->second}});
  }
  return Reply::json(200, list);
}

Reply Service::wrapped_year(const Call&, const Params& p) {
  auto year = parse_int(p[0]);
  if (!year) return Reply::error(400, "year must be a number");
  double seconds = 0;
  int counted = 0, skips = 0, all = 0;
  std::map<std::string, int> artist_plays;
  for (const auto& play : plays_) {
    // The year is judged in UTC, so a late-evening play in a zone east of UTC can fall in the year
    // before.
    if (utc_date(play.at).tm_year + 1900 != *year) continue;
    ++all;
    seconds += play.played_sec;
    // Skips are counted over every play in the year, counted or not: 3 skips among 12 plays give a
    // skip_rate of 0.25, and a year with no plays gives 0.
    skips += play.skipped ? 1 : 0;
    if (play.counted) {
      ++counted;
      // Only counted plays rank an artist.
      artist_plays[tracks_[static_cast<std::size_t>(play.track_id - 1)].artist] += 1;
    }
  }
  std::vector<std::pair<std::string, int>> top(artist_plays.begin(), artist_plays.end());
  // Ranked by counted plays, ties left in alphabetical order, then cut to five.
  std::stable_sort(top.begin(), top.end(), [](auto& a, auto& b) { return a.second > b.second; });
  Json artists = Json::array();
  for (std::size_t i = 0; i < top.size() && i < 5; ++i)
    artists.push_back({{"name", top[i].first}, {"plays", top[i].second}});
  return Reply::json(200, {{"year", *year},
                           {"total_seconds", std::round(seconds)},
                           {"counted_plays", counted},
                           {"skip_rate", all ? static_cast<double>(skips) / all : 0.0},
                           {"top_artists", artists}});
}

}  // namespace kelvo::devhub
