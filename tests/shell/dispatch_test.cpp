/*
 * Tests that dispatch, dispatch_wait and dispatch_wait_for hand jobs to the thread running GLib's
 * default main context, and that the tray handlers route clicks and menu ids to the right action.
 * Each dispatch test first makes a LoopThread, which runs that context on its own thread for the
 * test's life. The tests check the thread's identity, FIFO order, a nested request made from the
 * loop thread, many concurrent waiters, and the TimedOut and Skipped outcomes of bounded waits
 * while the loop is held.
 */
#include "shell/dispatch.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "shell/tray.hpp"

namespace kelvo {
namespace {

// The default context stands for the window system's loop; a thread of the test runs it.
class LoopThread {
 public:
  LoopThread() : loop_(g_main_loop_new(nullptr, FALSE)) {
    // The constructor does not return until the loop reports running, so the first job a test
    // dispatches finds it already iterating on thread_.
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
    while (!g_main_loop_is_running(loop_)) std::this_thread::yield();
  }
  ~LoopThread() {
    // Quit is queued as a job, so it runs after every job dispatched earlier; it must be sent
    // before join, or join would block forever.
    dispatch([loop = loop_] { g_main_loop_quit(loop); });
    thread_.join();
    g_main_loop_unref(loop_);
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  GMainLoop* loop_;
  std::thread thread_;
};

TEST(Dispatch, JobsRunOnTheLoopThreadInOrderAndAnswersComeBack) {
  LoopThread loop;
  // The id comes back as the job's answer and must be the loop thread's, not the caller's.
  EXPECT_EQ(dispatch_wait([] { return std::this_thread::get_id(); }), loop.id());
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) dispatch([&order, i] { order.push_back(i); });
  // Reading order inside a waited job sees all 50 pushes, made before it on the same thread, so
  // order needs no lock.
  auto seen = dispatch_wait([&order] { return order; });
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ((*seen)[i], i);
}

TEST(Dispatch, FromTheLoopThreadItselfTheJobRunsAtOnce) {
  LoopThread loop;
  auto nested = dispatch_wait([] {
    // A request made from the loop thread must not wait for the loop it is blocking.
    return dispatch_wait([] { return 7; }).value_or(0);
  });
  EXPECT_EQ(nested, 7);
}

TEST(Dispatch, AJobManyThreadsWaitOnConcurrently) {
  LoopThread loop;
  std::atomic<int> total{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      // 8 threads each make 100 waits worth 1, so 800; value_or(0) turns any unanswered wait into
      // a shortfall in total.
      for (int i = 0; i < 100; ++i) total += dispatch_wait([] { return 1; }).value_or(0);
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(total, 800);
}

TEST(Dispatch, ABoundedWaitOnABusyLoopEndsAtItsLimitAndTheNextOnesAreSkippedUntilItIsBack) {
  using namespace std::chrono_literals;
  LoopThread loop;
  std::promise<void> release;
  // The shared future lets the copied job block on release, holding the loop thread until release
  // is set below.
  dispatch([busy = release.get_future().share()] { busy.wait(); });  // the loop is held

  WaitOutcome outcome = WaitOutcome::Answered;
  auto start = std::chrono::steady_clock::now();
  // The 5 s bound only shows the wait did not hang; the 200 ms limit is the one expected to end
  // it.
  EXPECT_EQ(dispatch_wait_for([] { return 1; }, 200ms, &outcome), std::nullopt);
  EXPECT_EQ(outcome, WaitOutcome::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // While the given-up job has not run, the next one does not wait out a limit of its own.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(dispatch_wait_for([] { return 2; }, 10s, &outcome), std::nullopt);
  EXPECT_EQ(outcome, WaitOutcome::Skipped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  release.set_value();
  // This unlimited wait queues behind the freed busy job and the given-up one, so once it answers,
  // both have run and bounded waits are answered again.
  ASSERT_TRUE(dispatch_wait([] { return true; }));  // the given-up job has run by now
  EXPECT_EQ(dispatch_wait_for([] { return 3; }, 10s, &outcome), 3);
  EXPECT_EQ(outcome, WaitOutcome::Answered);
}

TEST(TrayClick, OnlyAReleasedLeftClickShowsTheMainWindow) {
  using E = TrayIconEvent;
  struct Case {
    E event;
    bool shows;
  } cases[] = {
      {{E::Kind::Click, E::Button::Left, E::State::Up}, true},
      {{E::Kind::Click, E::Button::Left, E::State::Down}, false},
      {{E::Kind::Click, E::Button::Right, E::State::Up}, false},
      {{E::Kind::Click, E::Button::Middle, E::State::Up}, false},
      {{E::Kind::DoubleClick, E::Button::Left, E::State::Up}, false},
      {{E::Kind::Enter, E::Button::Left, E::State::Up}, false},
      {{E::Kind::Move, E::Button::Left, E::State::Up}, false},
      {{E::Kind::Leave, E::Button::Left, E::State::Up}, false},
  };
  // Static so the captureless lambdas in TrayActions can reach them; shown is reset before each
  // case.
  static int shown = 0, quits = 0;
  TrayActions actions{[] { ++shown; }, [] { ++quits; }};
  for (const auto& c : cases) {
    shown = 0;
    on_tray_icon_event(actions, c.event);
    EXPECT_EQ(shown, c.shows ? 1 : 0);
  }
  shown = 0;
  // Of the five ids only "show" and "quit" act, "Quit" included, so the ids are compared
  // case-sensitively and each counter ends at 1.
  for (const char* id : {"show", "quit", "Quit", "other", ""}) on_tray_menu_event(actions, id);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace kelvo
