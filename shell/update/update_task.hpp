// Starts the self-update task on a thread of its own and fills UpdateTrigger with its wake-up.
#pragma once

#include <memory>

#include "config/app_config.hpp"
#include "shell/update/update_loop.hpp"

namespace kelvo {

// Once per process, from the setup step. `dialogs` must block until the user answers.
void start_update_task(const AppConfig& config, std::shared_ptr<UpdateDialogs> dialogs);

}  // namespace kelvo
