// The shell's AppHandle: every request looks the window up in the registry and runs on the main
// thread through `dispatch`; callers on other threads wait for the answer.
#pragma once

#include <memory>

#include "server/app_handle.hpp"

namespace kelvo {

std::shared_ptr<AppHandle> make_gtk_app_handle();

}  // namespace kelvo
