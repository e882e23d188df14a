// The update task's message dialogs, drawn by GTK on the main thread.
#pragma once

#include <memory>

#include "shell/update/update_loop.hpp"

namespace kelvo {

// Dialogs that block the calling (update) thread until the user answers on the main thread.
std::shared_ptr<UpdateDialogs> make_gtk_update_dialogs();

}  // namespace kelvo
