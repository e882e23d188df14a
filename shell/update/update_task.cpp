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
  std::thread([options = std::move(options), dialogs = std::move(dialogs), wakeups] {
    run_update_loop(default_update_steps(options), *dialogs, *wakeups);
  }).detach();
}

}  // namespace kelvo
