// The self-update task: a pass at start, then one every four hours from the end of the previous
// pass, or sooner when /app/check-update sends a wake-up. Runs on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "shell/update/expected.hpp"
#include "shell/update/update_client.hpp"

namespace kelvo {

inline constexpr std::chrono::seconds kUpdateInterval{14400};
inline constexpr int kUpdateWakeupCapacity = 4;

// A channel of empty messages with room for four; a send while four are pending is dropped.
class UpdateWakeups {
 public:
  // Never waits; false when the message was dropped.
  bool try_send();
  // Waits until a message arrives (true, one message taken), `timeout` passes, or `stop` is asked.
  bool wait_for(std::chrono::steady_clock::duration timeout, const std::stop_token& stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;
  int pending_ = 0;  // guarded by mutex_
};

// The dialogs of a pass. Both block the calling thread until the user answers.
class UpdateDialogs {
 public:
  virtual ~UpdateDialogs() = default;
  // True when the first (accept) button was chosen.
  virtual bool ask(const std::string& title, const std::string& text, const std::string& accept,
                   const std::string& cancel) = 0;
  virtual void tell(const std::string& title, const std::string& text) = 0;
};

// The steps of a pass, replaceable in tests. A step may throw: the pass takes an exception for
// that step's failure.
struct UpdateSteps {
  std::function<Expected<std::optional<UpdateOffer>>()> check;
  std::function<Expected<std::string>(const UpdateOffer&)> download;
  std::function<Expected<Unit>(const std::string&)> install;
  std::function<void()> restart;  // does not return in the program, unless the restart fails
  // From any thread: ends the prompts of an installation under way (it then fails without a
  // change); may be empty.
  std::function<void()> cancel_install;
};

// The real steps for this build: the network, the installation over `target`, the restart.
UpdateSteps default_update_steps(UpdaterOptions options);

// Lets the program end at any moment of a pass without leaving an installation half done. A
// pass installs only while the gate is open and restarts only if it was still open when the
// installation ended; closing it waits for an installation under way, after cancelling its
// prompts. Once closed it stays closed.
class UpdateGate {
 public:
  // Called by `close` while an installation runs.
  void set_cancel(std::function<void()> cancel);
  // The pass, before installing: false when the gate is closed (install nothing).
  bool begin_install();
  // The pass, after installing: false when the gate was closed meanwhile (no restart, no dialog).
  bool end_install();
  // The program's end, from any thread but the pass's own: returns once no installation runs.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  bool closed_ = false;           // guarded by mutex_
  bool installing_ = false;       // guarded by mutex_
  std::function<void()> cancel_;  // guarded by mutex_
};

// The process's gate, closed when the program ends.
UpdateGate& update_gate();

// The text of the "Update available" dialog.
std::string update_offer_text(const UpdateOffer& offer);

// One pass. Never throws: what a step throws is that step's failure, shown as such and written
// to standard error.
void run_update_pass(const UpdateSteps& steps, UpdateDialogs& dialogs, UpdateGate& gate = update_gate());

// Never returns in the program; returns once `stop` is asked (tests). A pass that fails in any
// way leaves the loop going.
void run_update_loop(const UpdateSteps& steps, UpdateDialogs& dialogs, UpdateWakeups& wakeups,
                     std::stop_token stop = {}, std::chrono::steady_clock::duration interval = kUpdateInterval,
                     UpdateGate& gate = update_gate());

}  // namespace kelvo
