// What an update pass does when a step throws, and when the program ends in the middle of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <new>
#include <stdexcept>
#include <thread>

#include "shell/update/update_loop.hpp"
#include "test_support.hpp"

namespace kelvo {
namespace {

using Offer = Expected<std::optional<UpdateOffer>>;
// The offer question, asked before any download; every pass that finds 0.8.0 shows it first.
const std::string kOffered =
    "Update available|Kelvo Music 0.8.0 is ready to install.\n\nIt takes a few seconds and the app reopens by "
    "itself.|Install and reopen|Later";

// Offers 0.8.0 and succeeds at each step; the flags are captured by reference, so they must
// outlive the returned steps.
UpdateSteps offering_steps(bool& installed, bool& restarted) {
  UpdateSteps steps;
  steps.check = [] { return Offer(std::optional<UpdateOffer>(UpdateOffer{"0.8.0", "", "u", "s"})); };
  steps.download = [](const UpdateOffer&) -> Expected<std::string> { return std::string("bytes"); };
  steps.install = [&installed](const std::string&) -> Expected<Unit> {
    installed = true;
    return Unit{};
  };
  steps.restart = [&restarted] { restarted = true; };
  return steps;
}

TEST(UpdatePass, AThrowingStepIsThatStepsFailure) {
  struct Case {
    const char* what;
    std::function<void(UpdateSteps&)> breaks;
    std::vector<std::string> shown;
  };
  // A thrown check is silent, as a failed check is; a thrown download or install shows the failure
  // dialog with the exception's text, "out of memory" for bad_alloc and "unknown error" for
  // something that is not an exception class.
  const Case cases[] = {
      {"the check (silent, like its failures)",
       [](UpdateSteps& s) { s.check = []() -> Offer { throw std::runtime_error("no such host"); }; },
       {}},
      {"the download running out of memory",
       [](UpdateSteps& s) { s.download = [](const UpdateOffer&) -> Expected<std::string> { throw std::bad_alloc(); }; },
       {kOffered, "Update failed|The update could not be downloaded: out of memory"}},
      {"the install's temporary directory",
       [](UpdateSteps& s) {
         s.install = [](const std::string&) -> Expected<Unit> {
           // The dialog carries this exception's what() text, which the expected message spells
           // out.
           throw std::filesystem::filesystem_error("temp_directory_path",
                                                   std::make_error_code(std::errc::not_a_directory));
         };
       },
       {kOffered,
        "Update failed|The update could not be installed: filesystem error: temp_directory_path: Not a directory"}},
      {"something that is not an exception class",
       [](UpdateSteps& s) { s.install = [](const std::string&) -> Expected<Unit> { throw 42; }; },
       {kOffered, "Update failed|The update could not be installed: unknown error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::RecordingDialogs dialogs;
    dialogs.answer = [] { return true; };
    bool installed = false, restarted = false;
    UpdateSteps steps = offering_steps(installed, restarted);
    c.breaks(steps);
    UpdateGate gate;
    // Each broken step is caught inside the pass, so nothing escapes to the caller and restart
    // never runs.
    EXPECT_NO_THROW(run_update_pass(steps, dialogs, gate));
    EXPECT_EQ(dialogs.seen(), c.shown);
    EXPECT_FALSE(restarted);
  }

  // A dialog that throws, or a restart that does, ends only the pass.
  test::RecordingDialogs dialogs;
  // A throwing question ends the pass before the download, so nothing is installed.
  dialogs.answer = []() -> bool { throw std::runtime_error("no display"); };
  bool installed = false, restarted = false;
  UpdateGate gate;
  EXPECT_NO_THROW(run_update_pass(offering_steps(installed, restarted), dialogs, gate));
  EXPECT_FALSE(installed);
  dialogs.answer = [] { return true; };
  UpdateSteps steps = offering_steps(installed, restarted);
  // The install has already run when the restart throws; the pass still returns normally.
  steps.restart = [] { throw std::runtime_error("exec failed"); };
  EXPECT_NO_THROW(run_update_pass(steps, dialogs, gate));
  EXPECT_TRUE(installed);
}

TEST(UpdateLoop, GoesOnAfterAPassThatThrew) {
  test::RecordingDialogs dialogs;
  UpdateWakeups wakeups;
  UpdateGate gate;
  std::atomic<int> passes{0};
  // Released by the second check, proving that a pass ran after the throwing one.
  std::latch second(1);
  UpdateSteps steps;
  steps.check = [&]() -> Offer {
    // The first pass throws; the loop must survive it and keep serving triggers.
    if (passes++ == 0) throw std::bad_alloc();
    second.count_down();
    return std::optional<UpdateOffer>{};
  };
  std::jthread loop(
      [&](std::stop_token stop) { run_update_loop(steps, dialogs, wakeups, stop, std::chrono::hours(1), gate); });
  while (passes.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(wakeups.try_send());
  second.wait();  // the trigger's pass ran on the same loop
  EXPECT_EQ(passes.load(), 2);
  loop.request_stop();
}

TEST(UpdateGate, NothingIsInstalledOnceTheProgramEnds) {
  test::RecordingDialogs dialogs;
  dialogs.answer = [] { return true; };
  bool installed = false, restarted = false;
  UpdateGate gate;
  gate.close();  // no installation runs: returns at once
  run_update_pass(offering_steps(installed, restarted), dialogs, gate);
  EXPECT_FALSE(installed);
  EXPECT_FALSE(restarted);
  // The offer is still asked, but the closed gate skips installing and shows no failure dialog.
  EXPECT_EQ(dialogs.seen(), std::vector<std::string>{kOffered});
}

TEST(UpdateGate, TheEndWaitsForAnInstallationUnderWayAndCancelsItsPrompts) {
  test::RecordingDialogs dialogs;
  dialogs.answer = [] { return true; };
  UpdateGate gate;
  std::mutex order_mutex;
  std::vector<std::string> order;
  const auto note = [&](const char* what) {
    std::lock_guard lock(order_mutex);
    order.push_back(what);
  };
  std::latch installing(1), cancelled(1);
  bool restarted = false;
  UpdateSteps steps;
  steps.check = [] { return Offer(std::optional<UpdateOffer>(UpdateOffer{"0.8.0", "", "u", "s"})); };
  steps.download = [](const UpdateOffer&) -> Expected<std::string> { return std::string("bytes"); };
  // Blocks after signalling that installation has begun, as a password prompt would, until the
  // cancel callback releases it.
  steps.install = [&](const std::string&) -> Expected<Unit> {
    installing.count_down();
    cancelled.wait();  // a prompt, until the end cancels it
    note("installation ended");
    return Failure{"Authentication failed or was cancelled"};
  };
  steps.restart = [&] { restarted = true; };
  // close() runs this callback to end prompts of an installation under way.
  gate.set_cancel([&] {
    note("prompt cancelled");
    cancelled.count_down();
  });
  std::thread pass([&] { run_update_pass(steps, dialogs, gate); });
  // The gate is closed only once the installation has begun, so close has something to wait for.
  installing.wait();
  gate.close();
  note("program may end");
  pass.join();
  // close() called the cancel callback, then waited for the installation to return before
  // returning itself.
  EXPECT_EQ(order, (std::vector<std::string>{"prompt cancelled", "installation ended", "program may end"}));
  EXPECT_FALSE(restarted);
  EXPECT_EQ(dialogs.seen(), std::vector<std::string>{kOffered}) << "no failure dialog while the program ends";
}

}  // namespace
}  // namespace kelvo
