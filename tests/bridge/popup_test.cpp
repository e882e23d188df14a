// What a state post does besides being stored, the toast routes, /control/debug and the mini
// window routes, against the recording window and media-controls fakes.
#include "server/bridge/popup.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "bridge_fakes.hpp"
#include "server/debug_log.hpp"
#include "server/routes.hpp"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using http::status;
using http::verb;
using testing::body_json;
using testing::BridgeHarness;
using testing::FakeWindow;

// Builds a monitor with its origin at (0, 0), so the expected placements below are plain offsets
// from its width and height.
MonitorInfo monitor(std::uint32_t w, std::uint32_t h, double scale) {
  return {{0, 0}, {w, h}, scale};
}

// The app handle and the media recorder are process-wide fakes, so SetUp resets them. For the same
// reason, each test compares toast_seq with the value it reads first rather than with a fixed
// number.
class Popup : public ::testing::Test {
 protected:
  void SetUp() override {
    app.reset();
    media.clear();
    // Forget the previous test's track so every test starts from "no track".
    apply_state_post(h.state(), Json::object());
    app.add_window("main", {});
    FakeWindow toast;
    toast.monitor = monitor(1920, 1080, 1);
    toast.size = {380, 96};
    app.add_window("toast", toast);
    // The resetting post above also reaches the media fakes, so the recorder is cleared again
    // after it.
    media.clear();
    app.clear_calls();
  }

  // Posts the fields the toast reads, with popups enabled and clickable. Members of extra replace
  // these defaults, which is how tests turn popups off or swap the track.
  static Json state(Json track, Json extra = Json::object()) {
    Json s = {{"track", std::move(track)},
              {"playing", true},
              {"position", 12.5},
              {"duration", 200},
              {"artUrl", "http://127.0.0.1:17600/art/1.jpg"},
              {"accent", "#00ff88"},
              {"notifyPopups", true},
              {"notifyClickable", true}};
    for (auto& [k, v] : extra.items()) s[k] = v;
    return s;
  }
  // The id is a Json so tests can post ids that are not integers.
  static Json track(Json id) { return {{"id", std::move(id)}, {"title", "Song"}, {"artist", "Band"}, {"album", "LP"}}; }

  // Goes through the state handler itself, so storing, the media controls and the pop-up all run
  // as for a real post.
  Response post(const Json& s) { return h.call(handle_control_state, verb::post, "/control/state", s.dump()); }
  // The log keeps only its newest 41 lines, so a test marks where it starts reading.
  static std::string mark_log() {
    static std::atomic<int> marks{0};
    std::string mark = "-- test mark " + std::to_string(++marks) + " --";
    debug_log_push(mark);
    return mark;
  }
  // Searches from the newest line back. at.base() is the element just after the found mark, so
  // only what was logged after it is returned; a mark already pushed out of the 41-line window
  // gives "(mark lost)".
  static std::vector<std::string> new_log_lines(const std::string& mark) {
    auto lines = debug_log_lines();
    auto at = std::find(lines.rbegin(), lines.rend(), mark);
    if (at == lines.rend()) return {"(mark lost)"};
    return {at.base(), lines.end()};
  }
  Json debug() { return body_json(h.call(handle_control_debug, verb::get, "/control/debug")); }

  testing::FakeAppHandle& app = testing::installed_app_handle();
  testing::MediaRecorder& media = testing::installed_media_controls();
  BridgeHarness h;
};

TEST_F(Popup, ANewTrackRaisesThePopupAndAStoredOneDoesNot) {
  const auto seq = h.state().toast_seq.load();
  const auto log_before = mark_log();
  EXPECT_EQ(post(state(track(7))).result(), status::no_content);

  EXPECT_EQ(h.state().toast_seq.load(), seq + 1);
  const std::string n = std::to_string(seq + 1);
  EXPECT_EQ(new_log_lines(log_before),
            (std::vector<std::string>{"toast " + n + " shown", "toast " + n + " content pushed"}));
  // On a 1920 × 1080 monitor at scale 1 the toast goes to 1522, 920, which is 398 and 160 pixels
  // in from the bottom-right corner. A clickable toast gets set_ignore_cursor_events false.
  EXPECT_EQ(app.calls(),
            (std::vector<std::string>{"is_focused main", "current_monitor toast", "set_position toast 1522 920",
                                      "set_ignore_cursor_events toast false", "show toast",
                                      "set_always_on_top toast true", "eval toast"}));

  // The pushed script carries the payload as stored.
  auto data = body_json(h.call(handle_toast_data, verb::get, "/toast/data"));
  EXPECT_EQ(data["seq"], seq + 1);
  EXPECT_EQ(data["title"], "Song");
  EXPECT_EQ(data["artist"], "Band");
  EXPECT_EQ(data["art"], "http://127.0.0.1:17600/art/1.jpg");
  EXPECT_EQ(data["accent"], "#00ff88");
  EXPECT_EQ(data["clickable"], true);
  ASSERT_EQ(app.scripts().size(), 1u);
  // The script checks that window.__setToast exists and passes exactly the payload that
  // /toast/data returns.
  EXPECT_EQ(app.scripts()[0], "window.__setToast && window.__setToast(" + data.dump() + ");");

  // The same id again: no pop-up. A post without a track, then the same id: a pop-up again.
  app.clear_calls();
  post(state(track(7)));
  EXPECT_EQ(h.state().toast_seq.load(), seq + 1);
  // A post with a null track forgets the remembered id, which is why the same id raises a second
  // pop-up.
  post(state(nullptr));
  post(state(track(7)));
  EXPECT_EQ(h.state().toast_seq.load(), seq + 2);
  EXPECT_EQ(debug()["lastTrack"], 7);
}

TEST_F(Popup, IdsThatAreNotIntegersAreNoTrack) {
  const auto seq = h.state().toast_seq.load();
  // 7.0 and 1e3 are floating-point values and "7" is a string. 18446744073709551615 does not fit a
  // signed 64-bit id, so each of these counts as no track.
  for (Json id : {Json(7.0), Json("7"), Json(1e3), Json(nullptr), Json(18446744073709551615u)}) {
    post(state(track(id)));
    EXPECT_EQ(debug()["lastTrack"], nullptr) << id.dump();
  }
  EXPECT_EQ(h.state().toast_seq.load(), seq);
  auto record = media.snapshot();
  EXPECT_TRUE(record.tracks.empty());
  // Each of the five posts still records a playback state, but none records a track.
  EXPECT_EQ(record.playbacks.size(), 5u);

  // The smallest signed 64-bit value is still taken as an id.
  post(state(track(-9223372036854775807LL - 1)));
  EXPECT_EQ(debug()["lastTrack"], std::numeric_limits<std::int64_t>::min());
}

TEST_F(Popup, TheMediaControlsGetEveryPost) {
  post(state(track(3)));
  // Here the title is a number, the duration a string, the position negative and "playing" a
  // string.
  post(Json{{"track", {{"id", 4}, {"title", 5}}}, {"duration", "long"}, {"position", -1}, {"playing", "yes"}});
  post(Json{{"track", nullptr}, {"playing", false}, {"position", 30}});

  auto record = media.snapshot();
  ASSERT_EQ(record.tracks.size(), 2u);
  EXPECT_EQ(record.tracks[0].title, "Song");
  EXPECT_EQ(record.tracks[0].artist, "Band");
  EXPECT_EQ(record.tracks[0].album, "LP");
  EXPECT_EQ(record.tracks[0].cover_url, "http://127.0.0.1:17600/art/1.jpg");
  EXPECT_EQ(record.tracks[0].duration, std::chrono::seconds(200));
  // Members of the wrong type are left out; a negative position is no time span.
  EXPECT_FALSE(record.tracks[1].title);
  EXPECT_FALSE(record.tracks[1].cover_url);
  EXPECT_FALSE(record.tracks[1].duration);

  ASSERT_EQ(record.playbacks.size(), 3u);
  EXPECT_EQ(record.playbacks[0].kind, MediaPlaybackState::Kind::Playing);
  // 12.5 seconds is recorded as 12'500 ms.
  EXPECT_EQ(record.playbacks[0].position, std::chrono::milliseconds(12'500));
  // A "playing" that is not a boolean counts as paused.
  EXPECT_EQ(record.playbacks[1].kind, MediaPlaybackState::Kind::Paused);
  EXPECT_FALSE(record.playbacks[1].position);
  EXPECT_EQ(record.playbacks[2].kind, MediaPlaybackState::Kind::Paused);
  // A null track records no track, yet the playback state is still recorded with its 30-second
  // position.
  EXPECT_EQ(record.playbacks[2].position, std::chrono::seconds(30));
}

TEST_F(Popup, SuppressedPopupsLeaveOneLineAndDoNotComeLater) {
  // Only the boolean true enables pop-ups: false, the string "true" and null all suppress. A
  // focused main window suppresses even when pop-ups are on.
  struct Case {
    Json extra;
    bool main_focused;
    std::string line;
  } cases[] = {
      {Json{{"notifyPopups", false}}, false, "suppressed: popups disabled"},
      {Json{{"notifyPopups", "true"}}, false, "suppressed: popups disabled"},
      {Json{{"notifyPopups", nullptr}}, false, "suppressed: popups disabled"},
      {Json::object(), true, "suppressed: app in foreground"},
  };
  std::int64_t id = 100;
  for (const auto& c : cases) {
    FakeWindow main;
    main.focused = c.main_focused;
    app.add_window("main", main);
    const auto seq = h.state().toast_seq.load();
    const auto before = mark_log();
    post(state(track(++id), c.extra));
    EXPECT_EQ(new_log_lines(before), std::vector<std::string>{c.line}) << c.extra.dump();
    EXPECT_EQ(h.state().toast_seq.load(), seq);

    // The main window loses focus during the same track: nothing follows.
    app.add_window("main", {});
    // The suppressed post already remembered this id, so losing focus brings no late pop-up for
    // it.
    post(state(track(id)));
    EXPECT_EQ(h.state().toast_seq.load(), seq);
  }
  // A post without "notifyPopups" at all.
  Json s = state(track(++id));
  // A missing key suppresses just as a false one does.
  s.erase("notifyPopups");
  const auto before = mark_log();
  post(s);
  EXPECT_EQ(new_log_lines(before), std::vector<std::string>{"suppressed: popups disabled"});
}

// Without a toast window, nothing is raised and toast_seq keeps its value, unlike a failing show.
TEST_F(Popup, AMissingToastWindowIsLogged) {
  app.reset();
  app.add_window("main", {});
  const auto seq = h.state().toast_seq.load();
  const auto before = mark_log();
  post(state(track(1)));
  EXPECT_EQ(new_log_lines(before), std::vector<std::string>{"toast window missing"});
  EXPECT_EQ(h.state().toast_seq.load(), seq);
}

// Show and eval errors are logged under the toast's number, yet the number stays used and
// /toast/data already holds the new payload.
TEST_F(Popup, FailedShowAndEvalAreLoggedAndTheNumberStaysTaken) {
  FakeWindow toast;
  toast.show_error = "window unmapped";
  toast.eval_error = "web process gone";
  app.add_window("toast", toast);  // no monitor: the window is not moved
  const auto seq = h.state().toast_seq.load();
  const auto before = mark_log();
  EXPECT_EQ(post(state(track(5), Json{{"notifyClickable", false}})).result(), status::no_content);
  const std::string n = std::to_string(seq + 1);
  EXPECT_EQ(new_log_lines(before), (std::vector<std::string>{"toast " + n + " show FAILED: window unmapped",
                                                             "toast " + n + " eval FAILED: web process gone"}));
  auto calls = app.calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.rfind("set_position", 0) == 0; }), 0);
  // notifyClickable false makes the toast let cursor events pass through.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "set_ignore_cursor_events toast true"), calls.end());
  EXPECT_EQ(body_json(h.call(handle_toast_data, verb::get, "/toast/data"))["seq"], seq + 1);
  // The state is stored all the same.
  EXPECT_EQ(body_json(h.call(handle_control_state, verb::get, "/control/state"))["track"]["id"], 5);
}

TEST_F(Popup, PlacementFollowsTheMonitorAndItsScale) {
  // Expected x is origin.x + width − 398 × scale and expected y is origin.y + height − 160 ×
  // scale, rounded. For example, at scale 2 this gives 3840 − 796 = 3044 and 2160 − 320 = 1840.
  // The toast fake has no size here, so the offsets do not come from the window.
  struct Case {
    MonitorInfo monitor;
    std::string set;
  } cases[] = {
      {monitor(1920, 1080, 1), "set_position toast 1522 920"},
      {monitor(3840, 2160, 2), "set_position toast 3044 1840"},
      // A monitor left of and below the primary one: its own corner, from its origin.
      {{{-1920, 300}, {2560, 1440}, 1.25}, "set_position toast 143 1540"},  // 142.5 → away from zero
      {{{1920, 0}, {1920, 1080}, 1}, "set_position toast 3442 920"},
  };
  // Each case posts a fresh id so that every post raises a pop-up.
  std::int64_t id = 40;
  for (const auto& c : cases) {
    FakeWindow toast;
    toast.monitor = c.monitor;
    app.add_window("toast", toast);
    app.clear_calls();
    post(state(track(++id)));
    auto calls = app.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), c.set), calls.end()) << c.set;
  }
}

TEST_F(Popup, WhileTheMiniPlayerShowsThePopupGoesJustAboveIt) {
  struct Case {
    std::string name;
    MonitorInfo monitor;
    FakeWindow mini;
    std::string set;
  };
  // Builds a mini window fake with only visibility, position and size set; it has no monitor of
  // its own.
  auto mini = [](bool visible, PhysicalPosition at, PhysicalSize size) {
    FakeWindow w;
    w.visible = visible;
    w.position = at;
    w.size = size;
    return w;
  };
  // A shown mini window puts the toast right-aligned with it and 114 logical pixels higher (96 for
  // the toast plus 18). At scale 2 that gives 2952 + 840 − 760 = 3032 and 1724 − 228 = 1496. When
  // going above would cross the monitor's top, the toast goes 18 pixels below instead: 40 + 128 +
  // 18 = 186.
  const Case cases[] = {
      // At its corner (1476, 862), 420 × 128: right edges meet at 1896, 18 px between the two.
      {"corner", monitor(1920, 1080, 1), mini(true, {1476, 862}, {420, 128}), "set_position toast 1516 748"},
      {"scaled", monitor(3840, 2160, 2), mini(true, {2952, 1724}, {840, 256}), "set_position toast 3032 1496"},
      {"dragged", monitor(1920, 1080, 1), mini(true, {200, 300}, {420, 128}), "set_position toast 240 186"},
      {"no room above: below it", monitor(1920, 1080, 1), mini(true, {600, 40}, {420, 128}),
       "set_position toast 640 186"},
      {"on a monitor at 1920,0",
       {{1920, 0}, {1920, 1080}, 1},
       mini(true, {3396, 862}, {420, 128}),
       "set_position toast 3436 748"},
      {"hidden: the corner", monitor(1920, 1080, 1), mini(false, {1476, 862}, {420, 128}),
       "set_position toast 1522 920"},
  };
  std::int64_t id = 60;
  for (const auto& c : cases) {
    FakeWindow toast;
    toast.monitor = c.monitor;
    app.add_window("toast", toast);
    app.add_window("mini", c.mini);
    app.clear_calls();
    post(state(track(++id)));
    auto calls = app.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), c.set), calls.end()) << c.name;
  }
  // A mini window whose place cannot be had counts as not shown.
  FakeWindow unknown = mini(true, {1476, 862}, {420, 128});
  unknown.queries_fail = true;
  app.add_window("mini", unknown);
  FakeWindow toast;
  toast.monitor = monitor(1920, 1080, 1);
  app.add_window("toast", toast);
  app.clear_calls();
  post(state(track(++id)));
  auto calls = app.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "set_position toast 1522 920"), calls.end());
}

// to_physical_pixel rounds halves away from zero and clamps to the int32 range, infinity included.
TEST(PopupArithmetic, PixelsRoundHalvesAwayFromZeroWithin32Bits) {
  EXPECT_EQ(to_physical_pixel(2.5), 3);
  EXPECT_EQ(to_physical_pixel(-2.5), -3);
  EXPECT_EQ(to_physical_pixel(2.49), 2);
  EXPECT_EQ(to_physical_pixel(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(to_physical_pixel(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(to_physical_pixel(std::numeric_limits<double>::infinity()), std::numeric_limits<std::int32_t>::max());
  // At scale 1.5 the mini corner is 2880 − 666 = 2214 and 1620 − 327 = 1293. The monitor at
  // (−2880, −400) gives −666 and 893, measured from its own origin.
  auto mini = corner_position(monitor(2880, 1620, 1.5), kMiniOffsetX, kMiniOffsetY);
  EXPECT_EQ(mini.x, 2214);
  EXPECT_EQ(mini.y, 1293);
  auto beside = corner_position({{-2880, -400}, {2880, 1620}, 1.5}, kMiniOffsetX, kMiniOffsetY);
  EXPECT_EQ(beside.x, -666);
  EXPECT_EQ(beside.y, 893);
}

TEST(PopupArithmetic, PayloadDefaultsAndDeadline) {
  using namespace std::chrono;
  // at is 1,700,000,000.250999 s. The deadline is that time in whole milliseconds plus 4800, so
  // the 999 µs are dropped: 1700000000250 + 4800 = 1700000005050.
  const system_clock::time_point at{seconds(1'700'000'000) + milliseconds(250) + microseconds(999)};
  auto full = build_toast_payload(
      Json{{"track", {{"title", "T"}, {"artist", "A"}}}, {"artUrl", "u"}, {"accent", ""}, {"notifyClickable", false}},
      3, at);
  EXPECT_EQ(
      full.dump(),
      R"({"accent":"","art":"u","artist":"A","clickable":false,"deadline_ms":1700000005050,"seq":3,"title":"T"})");

  // With a null artUrl, no title or artist, and a notifyClickable that is not a boolean, the
  // payload falls back to the default accent, null art, empty strings and clickable true.
  auto bare = build_toast_payload(Json{{"track", {{"id", 1}}}, {"artUrl", nullptr}, {"notifyClickable", "no"}}, 1, at);
  EXPECT_EQ(
      bare.dump(),
      R"({"accent":"#ffb1cf","art":null,"artist":"","clickable":true,"deadline_ms":1700000005050,"seq":1,"title":""})");
  // A state that is not an object still yields a payload with empty text.
  EXPECT_EQ(build_toast_payload(Json(5), 1, at)["title"], "");

  // A clock before 1970 counts as 0.
  EXPECT_EQ(build_toast_payload(Json::object(), 1, system_clock::time_point{-seconds(5)})["deadline_ms"], 4800);
}

// In each of 20 rounds, eight threads post the same new id at once. toast_seq must grow by exactly
// 20, so checking the last id and taking a number have to act as one step.
TEST_F(Popup, OverlappingPostsWithTheSameNewIdRaiseOnePopup) {
  const auto seq = h.state().toast_seq.load();
  constexpr int kPosts = 8;
  for (int round = 0; round < 20; ++round) {
    const Json s = state(track(1000 + round));
    std::vector<std::thread> posters;
    for (int i = 0; i < kPosts; ++i) posters.emplace_back([&] { apply_state_post(h.state(), s); });
    for (auto& t : posters) t.join();
  }
  EXPECT_EQ(h.state().toast_seq.load(), seq + 20);
}

TEST_F(Popup, ToastDataBeforeAndAfterPopups) {
  // The payload record lives for the process; in a fresh process it starts empty.
  if (h.state().toast_seq.load() == 0) {
    EXPECT_EQ(h.call(handle_toast_data, verb::get, "/toast/data").body(), R"({"seq":0})");
  }
  const auto seq = h.state().toast_seq.load();
  post(state(track(1)));
  // The extra track replaces the default one, so the newest payload has the title "Second".
  post(state(track(2), Json{{"track", {{"id", 2}, {"title", "Second"}}}}));
  auto data = h.call(handle_toast_data, verb::get, "/toast/data");
  EXPECT_EQ(data.result(), status::ok);
  EXPECT_EQ(body_json(data)["seq"], seq + 2);
  EXPECT_EQ(body_json(data)["title"], "Second");
}

// Every method, OPTIONS included, answers 204 and logs the same line.
TEST_F(Popup, ToastReadyLogsForEveryMethod) {
  for (verb method : {verb::post, verb::get, verb::options, verb::delete_}) {
    const auto before = mark_log();
    auto r = h.call(handle_toast_ready, method, "/toast/ready", "ignored");
    EXPECT_EQ(r.result(), status::no_content);
    EXPECT_EQ(new_log_lines(before), std::vector<std::string>{"toast page loaded and scripting"});
  }
}

TEST_F(Popup, ToastClickOpensTheMainWindowAndHidesTheToast) {
  // OPTIONS answers without touching any window. Other methods raise and focus the main window and
  // close the toast.
  EXPECT_EQ(h.call(handle_toast_click, verb::options, "/toast/click").result(), status::no_content);
  EXPECT_TRUE(app.calls().empty());

  for (verb method : {verb::post, verb::get}) {
    app.clear_calls();
    EXPECT_EQ(h.call(handle_toast_click, method, "/toast/click").result(), status::no_content);
    EXPECT_EQ(app.calls(), (std::vector<std::string>{"show main", "unminimize main", "set_focus main", "close toast"}));
  }
  // With no windows registered, the route still answers 204 and makes no calls.
  app.reset();
  EXPECT_EQ(h.call(handle_toast_click, verb::post, "/toast/click").result(), status::no_content);
  EXPECT_TRUE(app.calls().empty());
}

TEST_F(Popup, DebugObjectNamesItsMembersInOrder) {
  FakeWindow toast;
  toast.visible = true;
  toast.position = {-12, 920};
  toast.size = {380, 96};
  app.add_window("toast", toast);
  // Even with popups off, the last track is stored and toastLog ends with the suppression line.
  post(state(track(77), Json{{"notifyPopups", false}}));
  auto r = h.call(handle_control_debug, verb::get, "/control/debug");
  EXPECT_EQ(r.result(), status::ok);
  const std::string body = r.body();
  std::vector<std::size_t> at;
  // The body must list its members in alphabetical order, starting right after the opening brace,
  // hence at.front() == 1.
  for (const char* name : {"\"lastTrack\"", "\"mainInForeground\"", "\"toastLog\"", "\"toastPosition\"", "\"toastSeq\"",
                           "\"toastSize\"", "\"toastVisible\""})
    at.push_back(body.find(name));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << body;
  EXPECT_EQ(at.front(), 1u);
  auto d = Json::parse(body);
  EXPECT_EQ(d["lastTrack"], 77);
  EXPECT_EQ(d["mainInForeground"], false);
  EXPECT_EQ(d["toastLog"].back(), "suppressed: popups disabled");
  EXPECT_EQ(d["toastPosition"], Json::parse("[-12,920]"));
  EXPECT_EQ(d["toastSize"], Json::parse("[380,96]"));
  EXPECT_EQ(d["toastSeq"], h.state().toast_seq.load());
  EXPECT_EQ(d["toastVisible"], true);

  // When the toast's queries fail, its visibility, position and size come back as null.
  // mainInForeground follows the main window's focus.
  toast.queries_fail = true;
  app.add_window("toast", toast);
  FakeWindow main;
  main.focused = true;
  app.add_window("main", main);
  d = debug();
  EXPECT_EQ(d["toastVisible"], nullptr);
  EXPECT_EQ(d["toastPosition"], nullptr);
  EXPECT_EQ(d["toastSize"], nullptr);
  EXPECT_EQ(d["mainInForeground"], true);
}

class Mini : public Popup {
 protected:
  // Adds a mini window on a 1920 × 1080 monitor at scale 1, with no position set.
  void SetUp() override {
    Popup::SetUp();
    FakeWindow mini;
    mini.monitor = monitor(1920, 1080, 1);
    app.add_window("mini", mini);
    app.clear_calls();
  }
  Response toggle(verb method = verb::post) { return h.call(handle_mini_toggle, method, "/mini/toggle"); }
  Response drag(std::string body, verb method = verb::post) {
    return h.call(handle_mini_drag, method, "/mini/drag", std::move(body));
  }
};

TEST_F(Mini, ToggleShowsAtTheCornerAndHides) {
  EXPECT_EQ(toggle().result(), status::no_content);
  // Showing asks for visibility and the monitor, then places the window before show and
  // always-on-top. At scale 1 the corner is 1920 − 444 = 1476 and 1080 − 218 = 862.
  EXPECT_EQ(app.calls(),
            (std::vector<std::string>{"is_visible mini", "current_monitor mini", "set_position mini 1476 862",
                                      "show mini", "set_always_on_top mini true"}));
  EXPECT_TRUE(app.window("mini").visible);

  app.clear_calls();
  EXPECT_EQ(toggle(verb::get).result(), status::no_content);  // every method but OPTIONS
  EXPECT_EQ(app.calls(), (std::vector<std::string>{"is_visible mini", "hide mini"}));
  EXPECT_FALSE(app.window("mini").visible);

  // Dragged while hidden, it comes back to the corner when shown again.
  drag(R"({"dx":-300,"dy":-200})");
  EXPECT_EQ(app.window("mini").position.x, 1176);
  // PUT toggles too. Showing again recomputes the corner instead of keeping the dragged 1176.
  toggle(verb::put);
  EXPECT_EQ(app.window("mini").position.x, 1476);
  EXPECT_EQ(app.window("mini").position.y, 862);
  EXPECT_TRUE(app.window("mini").visible);

  app.clear_calls();
  // OPTIONS answers 204 on both routes without any window call.
  EXPECT_EQ(toggle(verb::options).result(), status::no_content);
  EXPECT_EQ(drag("{\"dx\":5}", verb::options).result(), status::no_content);
  EXPECT_TRUE(app.calls().empty());
}

TEST_F(Mini, ToggleOnAScaledMonitorAndWithFailingQueries) {
  FakeWindow mini;
  mini.monitor = monitor(2880, 1620, 1.5);
  mini.queries_fail = true;  // visibility unknown: counts as hidden
  app.add_window("mini", mini);
  // At scale 1.5 the corner is 2880 − 666 = 2214 and 1620 − 327 = 1293.
  toggle();
  EXPECT_EQ(app.window("mini").position.x, 2214);
  EXPECT_EQ(app.window("mini").position.y, 1293);
  EXPECT_TRUE(app.window("mini").visible);

  // A second monitor right of the first (visibility still unknown): the corner of that monitor.
  mini.monitor = MonitorInfo{{1920, 0}, {1920, 1080}, 1};
  app.add_window("mini", mini);
  toggle();
  EXPECT_EQ(app.window("mini").position.x, 3396);
  EXPECT_EQ(app.window("mini").position.y, 862);

  // Without a monitor the position is left alone, but the window is still shown.
  mini.monitor.reset();
  mini.position = {5, 6};
  app.add_window("mini", mini);
  toggle();
  EXPECT_EQ(app.window("mini").position.x, 5);  // no monitor: left where it was, still shown
  EXPECT_TRUE(app.window("mini").visible);
}

// The pointer delta is multiplied by the scale (2) and added to the position, and the sum is then
// rounded. So dx 3, dy −2 gives 106, 96, and dy −0.25 gives 99.5, which rounds to 100. Missing or
// non-number deltas, and a body that is an array, count as zero.
TEST_F(Mini, DragMovesByThePointerTimesTheScale) {
  struct Case {
    std::string body;
    int x, y;
  } cases[] = {
      {R"({"dx":3,"dy":-2})", 106, 96},
      {R"({})", 100, 100},
      {R"({"dx":"3","dy":null})", 100, 100},
      {R"([3,-2])", 100, 100},
      {R"({"dx":0.25,"dy":-0.25})", 101, 100},             // 100.5 and 99.5: halves go away from zero
      {R"({"dx":-100.25,"dy":1e300})", -101, 2147483647},  // -100.5, and limited to 32 bits
  };
  for (const auto& c : cases) {
    FakeWindow mini;
    mini.position = {100, 100};
    mini.scale = 2;
    app.add_window("mini", mini);
    app.clear_calls();
    EXPECT_EQ(drag(c.body).result(), status::no_content) << c.body;
    EXPECT_EQ(app.window("mini").position.x, c.x) << c.body;
    EXPECT_EQ(app.window("mini").position.y, c.y) << c.body;
    // Every accepted body ends in a set_position call, even when the place does not change.
    EXPECT_EQ(app.calls().back(), "set_position mini " + std::to_string(c.x) + " " + std::to_string(c.y));
  }

  // A body that is not JSON gets 400 with an error object.
  auto bad = drag("abc");
  EXPECT_EQ(bad.result(), status::bad_request);
  EXPECT_EQ(bad.body(), R"({"error":"bad json"})");
  // This body is valid JSON over 4 KiB, so the refusal here does not come from its syntax.
  EXPECT_EQ(drag("{\"dx\":1,\"pad\":\"" + std::string(4096, ' ') + "\"}").result(), status::bad_request);

  // Without a scale factor answer the window is not moved.
  FakeWindow mini;
  mini.position = {100, 100};
  mini.scale.reset();
  app.add_window("mini", mini);
  app.clear_calls();
  drag(R"({"dx":3,"dy":-2})");
  // Place and scale are queried, and without a scale answer no set_position follows.
  EXPECT_EQ(app.calls(), (std::vector<std::string>{"outer_position mini", "scale_factor mini"}));
}

TEST_F(Mini, WithoutAMiniWindowTheRoutesOnlyAnswer) {
  // With no mini window registered, both routes answer 204 and make no window calls.
  app.reset();
  EXPECT_EQ(toggle().result(), status::no_content);
  EXPECT_EQ(drag(R"({"dx":3})").result(), status::no_content);
  EXPECT_TRUE(app.calls().empty());
}

}  // namespace
}  // namespace kelvo
