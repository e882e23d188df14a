/*
 * Runs the self-update passes on the update thread. Each pass checks, asks the user, downloads,
 * installs and restarts, in that order, and stops at the first step that is declined or fails.
 * Every step runs under guarded, which turns a thrown exception into that step's Failure.
 * UpdateWakeups lets other threads cut the wait between passes short. UpdateGate is shared with
 * the thread that ends the program: it brackets the install, so the end of the program can wait
 * for the install or keep it from starting.
 */
#include "shell/update/update_loop.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <new>

#include "shell/update/install.hpp"

namespace kelvo {
namespace {

// Must be called from inside a catch handler, because the bare throw rethrows the exception that
// is being handled.
std::string exception_text() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

void log_failure(const char* step, const std::string& text) {
  std::fprintf(stderr, "update %s failed: %s\n", step, text.c_str());
  std::fflush(stderr);
}

// A step's result; what it throws becomes its failure.
template <typename F>
auto guarded(const char* step, F&& run) -> decltype(run()) {
  try {
    return run();
  } catch (...) {
    std::string text = exception_text();
    log_failure(step, text);
    // Failure converts to the step's own Expected type, so a step that throws looks the same as
    // one that returned an error.
    return Failure{std::move(text)};
  }
}

void run_pass(const UpdateSteps& steps, UpdateDialogs& dialogs, UpdateGate& gate) {
  const auto checked = guarded("check", [&] { return steps.check(); });
  if (!checked || !*checked) return;  // check failures are silent
  const UpdateOffer& offer = **checked;
  if (!dialogs.ask("Update available", update_offer_text(offer), "Install and reopen", "Later")) return;
  const auto bytes = guarded("download", [&] { return steps.download(offer); });
  if (!bytes) {
    dialogs.tell("Update failed", "The update could not be downloaded: " + bytes.error());
    return;
  }
  // begin_install and end_install bracket the install so that close can wait for it; if the gate
  // is already closed, the install is skipped entirely.
  if (!gate.begin_install()) return;
  const auto installed = guarded("install", [&] { return steps.install(*bytes); });
  if (!gate.end_install()) return;  // the program is ending: no dialog, no restart
  if (!installed) {
    dialogs.tell("Update failed", "The update could not be installed: " + installed.error());
    return;
  }
  steps.restart();
}

}  // namespace

bool UpdateWakeups::try_send() {
  {
    std::lock_guard lock(mutex_);
    if (pending_ >= kUpdateWakeupCapacity) return false;
    ++pending_;
  }
  ready_.notify_one();
  return true;
}

bool UpdateWakeups::wait_for(std::chrono::steady_clock::duration timeout, const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  // The stop_token overload also wakes on a stop request. It returns the predicate's value, so it
  // is false on a timeout or a stop with no message pending; a true result takes exactly one
  // message.
  if (!ready_.wait_for(lock, stop, timeout, [&] { return pending_ > 0; })) return false;
  --pending_;
  return true;
}

UpdateSteps default_update_steps(UpdaterOptions options) {
  const InstallTarget target = current_install_target(options.package_kind);
  auto cancel = std::make_shared<InstallCancel>();
  UpdateSteps steps;
  steps.check = [options] { return check_for_update(options); };
  steps.download = [options](const UpdateOffer& offer) { return download_update(options, offer); };
  // install and cancel_install share one InstallCancel through the shared_ptr, so a cancel from
  // another thread reaches the install running on the update thread.
  steps.install = [target, cancel](const std::string& bytes) { return install_update(target, bytes, cancel.get()); };
  steps.restart = [target] { restart_program(target.executable); };
  steps.cancel_install = [cancel] { cancel->cancel(); };
  return steps;
}

std::string update_offer_text(const UpdateOffer& offer) {
  std::string text = "Kelvo Music " + offer.version + " is ready to install.";
  // Whitespace is cut from both ends of the notes, and notes that are empty or all whitespace add
  // no paragraph; for example, notes "\n Fixes \n" add "Fixes".
  const auto first = offer.notes.find_first_not_of(" \t\r\n\f\v");
  if (first != std::string::npos) {
    const auto last = offer.notes.find_last_not_of(" \t\r\n\f\v");
    text += "\n\n" + offer.notes.substr(first, last - first + 1);
  }
  return text + "\n\nIt takes a few seconds and the app reopens by itself.";
}

void UpdateGate::set_cancel(std::function<void()> cancel) {
  std::lock_guard lock(mutex_);
  cancel_ = std::move(cancel);
}

bool UpdateGate::begin_install() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  installing_ = true;
  return true;
}

bool UpdateGate::end_install() {
  {
    std::lock_guard lock(mutex_);
    installing_ = false;
    // Only close waits on idle_, and only after it has set closed_, so no notification is needed
    // while the gate is open.
    if (!closed_) return true;
  }
  idle_.notify_all();
  return false;
}

void UpdateGate::close() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  if (!installing_) return;
  if (auto cancel = cancel_) {
    lock.unlock();  // the cancel may take a moment; the pass must be able to end meanwhile
    cancel();
    lock.lock();
  }
  // Returns once end_install clears installing_; closed_ is already set, so no new install can
  // begin in the meantime.
  idle_.wait(lock, [&] { return !installing_; });
}

UpdateGate& update_gate() {
  static auto* gate = new UpdateGate;  // never destroyed: the update thread may outlive main
  return *gate;
}

void run_update_pass(const UpdateSteps& steps, UpdateDialogs& dialogs, UpdateGate& gate) {
  try {
    run_pass(steps, dialogs, gate);
  } catch (...) {
    // A dialog or the restart threw; the steps' own failures were handled inside.
    log_failure("pass", exception_text());
  }
}

void run_update_loop(const UpdateSteps& steps, UpdateDialogs& dialogs, UpdateWakeups& wakeups, std::stop_token stop,
                     std::chrono::steady_clock::duration interval, UpdateGate& gate) {
  // The first pass runs at once. Each wait starts after a pass ends and lasts until a wake-up
  // arrives, the interval passes or a stop is requested.
  run_update_pass(steps, dialogs, gate);
  while (!stop.stop_requested()) {
    wakeups.wait_for(interval, stop);
    if (stop.stop_requested()) return;
    run_update_pass(steps, dialogs, gate);
  }
}

}  // namespace kelvo
