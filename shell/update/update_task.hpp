// Starts the self-update task on a thread of its own and fills UpdateTrigger with its wake-up.
#pragma once

#include <memory>

#include "config/app_config.hpp"
#include "shell/update/update_loop.hpp"

namespace kelvo {

// Once per process, from the setup step. `dialogs` must block until the user answers.
void start_update_task(const AppConfig& config, std::shared_ptr<UpdateDialogs> dialogs);

// When the program ends: no installation starts from now on, and one under way ends (its prompts
// cancelled) before this returns, so the process never goes with half an installation. The
// task's dialogs and downloads simply end with the process.
void end_update_task();

}  // namespace kelvo
