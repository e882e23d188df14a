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

// The steps of a pass, replaceable in tests.
struct UpdateSteps {
  std::function<Expected<std::optional<UpdateOffer>>()> check;
  std::function<Expected<std::string>(const UpdateOffer&)> download;
  std::function<Expected<Unit>(const std::string&)> install;
  std::function<void()> restart;  // does not return in the program
};

// The real steps for this build: the network, the installation over `target`, the restart.
UpdateSteps default_update_steps(UpdaterOptions options);

// The text of the "Update available" dialog.
std::string update_offer_text(const UpdateOffer& offer);

void run_update_pass(const UpdateSteps& steps, UpdateDialogs& dialogs);

// Never returns in the program; returns once `stop` is asked (tests).
void run_update_loop(const UpdateSteps& steps, UpdateDialogs& dialogs, UpdateWakeups& wakeups,
                     std::stop_token stop = {}, std::chrono::steady_clock::duration interval = kUpdateInterval);

}  // namespace kelvo
