#include "shell/update/update_task.hpp"

#include <thread>

#include "server/update_trigger.hpp"
#include "shell/update/package_kind.hpp"

namespace kelvo {

void start_update_task(const AppConfig& config, std::shared_ptr<UpdateDialogs> dialogs) {
  auto* wakeups = new UpdateWakeups;  // lives until the process ends, like the task
  update_trigger().set([wakeups] { wakeups->try_send(); });
  UpdaterOptions options = updater_options(config);
  options.package_kind = package_kind();
  UpdateSteps steps = default_update_steps(std::move(options));
  update_gate().set_cancel(steps.cancel_install);
  // Detached: it owns its steps and dialogs and `wakeups` is never freed; at exit the update gate
  // lets an installation under way finish before the process ends the thread.
  std::thread([steps = std::move(steps), dialogs = std::move(dialogs), wakeups] {
    run_update_loop(steps, *dialogs, *wakeups);
  }).detach();
}

void end_update_task() {
  update_gate().close();
}

}  // namespace kelvo
