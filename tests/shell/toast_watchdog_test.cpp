/*
 * Tests toast_watchdog_pass, one pass of the check that hides the "toast" window once the
 * deadline_ms in the shared ToastState payload has passed. Each pass runs against a
 * RecordingAppHandle, whose recorded calls show what the pass asked and did. The fixture's now
 * replaces the wall clock. Further tests cover deadlines that are not whole non-negative numbers
 * within the uint64 range, a missing window, an unreadable clock, and a pass made while the
 * sequence counter is still zero. The last test checks wall_clock_ms against the system clock.
 */
#include "shell/toast_watchdog.hpp"

#include <gtest/gtest.h>

#include <future>

#include "shell/recording_app_handle.hpp"

namespace kelvo {
namespace {

using Calls = std::vector<std::string>;

struct Fixture {
  test::RecordingAppHandle app;
  ToastState state;
  // Starts at 1 so that passes act; the lock test sets it to 0.
  std::atomic<std::uint64_t> seq{1};
  std::uint64_t now = 1'000'000;

  Calls pass() {
    app.clear();
    // The calls are cleared first, so the returned list holds only this pass's requests.
    toast_watchdog_pass(app, state, seq, [this] { return std::optional<std::uint64_t>(now); });
    return app.calls();
  }
};

// The calls a hiding pass makes: does the window exist, is it visible, then hide it.
const Calls kHides{"exists toast", "is_visible toast", "hide toast"};

TEST(ToastWatchdog, HidesAVisibleToastOnlyAfterItsDeadline) {
  Fixture f;
  f.app.add_window("toast", true);
  f.state.payload = Json{{"deadline_ms", 1'000'000}, {"title", "x"}};
  // The clock must be strictly past the deadline, so 1'000'000 does nothing and 1'000'001 hides.
  EXPECT_EQ(f.pass(), Calls{});  // now == deadline: not yet
  f.now = 1'000'001;
  EXPECT_EQ(f.pass(), kHides);
  // Hidden now: asked again every pass, hidden again when something shows it.
  EXPECT_EQ(f.pass(), (Calls{"exists toast", "is_visible toast"}));
  f.app.set_visible("toast", true);
  EXPECT_EQ(f.pass(), kHides);
  // A new pop-up with a later deadline stops the hiding until that one passes.
  f.state.payload = Json{{"deadline_ms", 1'004'801}};
  f.app.set_visible("toast", true);
  EXPECT_EQ(f.pass(), Calls{});
  f.now = 1'004'802;
  EXPECT_EQ(f.pass(), kHides);
  // Setting the clock back delays the hiding by as much.
  f.app.set_visible("toast", true);
  // Each pass compares the deadline with the clock's current value, so moving now back below
  // 1'004'801 stops the hiding again.
  f.now = 1'000'000;
  EXPECT_EQ(f.pass(), Calls{});
}

TEST(ToastWatchdog, DeadlinesThatAreNoWholeNonNegativeNumberAreNeverActedOn) {
  const char* payloads[] = {
      R"({"deadline_ms": -1})",
      R"({"deadline_ms": 5.5})",
      R"({"deadline_ms": 1e3})",
      R"({"deadline_ms": 10.0})",
      R"({"deadline_ms": "10"})",
      R"({"deadline_ms": null})",
      R"({"deadline_ms": 18446744073709551616})",
      R"({"other": 1})",
      R"([1, 2])",
      R"(17)",
  };
  for (const char* text : payloads) {
    Fixture f;
    f.app.add_window("toast", true);
    // now is the largest uint64, so any deadline that was accepted would already have passed. An
    // empty call list therefore means the payload was rejected.
    f.now = ~std::uint64_t{0};
    f.state.payload = Json::parse(text);
    EXPECT_EQ(f.pass(), Calls{}) << text;
  }
  Fixture f;
  f.app.add_window("toast", true);
  f.now = ~std::uint64_t{0};
  EXPECT_EQ(f.pass(), Calls{}) << "no payload";
  // 2^64 − 2 stays below now = 2^64 − 1, so the toast is hidden; 2^64, in the list above, does not
  // fit in uint64.
  f.state.payload = Json{{"deadline_ms", 18446744073709551614ull}};
  EXPECT_EQ(f.pass(), kHides) << "the largest deadlines still count";
}

TEST(ToastWatchdog, AMissingToastOrAClockBefore1970DoesNothing) {
  Fixture f;
  f.state.payload = Json{{"deadline_ms", 0}};
  // Deadline 0 has passed, but the window does not exist, so the pass stops after asking.
  EXPECT_EQ(f.pass(), Calls{"exists toast"});
  f.app.add_window("toast", true);
  f.app.clear();
  // A clock that returns nullopt ends the pass before any window request.
  toast_watchdog_pass(f.app, f.state, f.seq, [] { return std::optional<std::uint64_t>(); });
  EXPECT_EQ(f.app.calls(), Calls{});
}

TEST(ToastWatchdog, BeforeTheFirstPopUpItTakesNoLock) {
  Fixture f;
  f.seq = 0;
  f.app.add_window("toast", true);
  f.state.payload = Json{{"deadline_ms", 0}};
  // The test thread holds the state's mutex. If the pass with seq 0 tried to lock it, the async
  // task would block and wait_for would time out.
  std::unique_lock held(f.state.mutex);
  auto done = std::async(std::launch::async, [&] { return f.pass(); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done.get(), Calls{});
}

TEST(WallClock, ReadsMillisecondsSince1970) {
  const auto ms = wall_clock_ms();
  ASSERT_TRUE(ms);
  const auto expected =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Allows up to one second between the two clock readings.
  EXPECT_LE(std::llabs(static_cast<long long>(*ms) - expected), 1000);
}

}  // namespace
}  // namespace kelvo
