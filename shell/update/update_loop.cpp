#include "shell/update/update_loop.hpp"

#include "shell/update/install.hpp"

namespace kelvo {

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
  if (!ready_.wait_for(lock, stop, timeout, [&] { return pending_ > 0; })) return false;
  --pending_;
  return true;
}

UpdateSteps default_update_steps(UpdaterOptions options) {
  const InstallTarget target = current_install_target(options.package_kind);
  UpdateSteps steps;
  steps.check = [options] { return check_for_update(options); };
  steps.download = [options](const UpdateOffer& offer) { return download_update(options, offer); };
  steps.install = [target](const std::string& bytes) { return install_update(target, bytes); };
  steps.restart = [target] { restart_program(target.executable); };
  return steps;
}

std::string update_offer_text(const UpdateOffer& offer) {
  std::string text = "Kelvo Music " + offer.version + " is ready to install.";
  const auto first = offer.notes.find_first_not_of(" \t\r\n\f\v");
  if (first != std::string::npos) {
    const auto last = offer.notes.find_last_not_of(" \t\r\n\f\v");
    text += "\n\n" + offer.notes.substr(first, last - first + 1);
  }
  return text + "\n\nIt takes a few seconds and the app reopens by itself.";
}

void run_update_pass(const UpdateSteps& steps, UpdateDialogs& dialogs) {
  const auto checked = steps.check();
  if (!checked || !*checked) return;  // check failures are silent
  const UpdateOffer& offer = **checked;
  if (!dialogs.ask("Update available", update_offer_text(offer), "Install and reopen", "Later")) return;
  const auto bytes = steps.download(offer);
  if (!bytes) {
    dialogs.tell("Update failed", "The update could not be downloaded: " + bytes.error());
    return;
  }
  const auto installed = steps.install(*bytes);
  if (!installed) {
    dialogs.tell("Update failed", "The update could not be installed: " + installed.error());
    return;
  }
  steps.restart();
}

void run_update_loop(const UpdateSteps& steps, UpdateDialogs& dialogs, UpdateWakeups& wakeups, std::stop_token stop,
                     std::chrono::steady_clock::duration interval) {
  run_update_pass(steps, dialogs);
  while (!stop.stop_requested()) {
    wakeups.wait_for(interval, stop);
    if (stop.stop_requested()) return;
    run_update_pass(steps, dialogs);
  }
}

}  // namespace kelvo
