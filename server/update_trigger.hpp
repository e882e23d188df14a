// The update task's wake-up: the shell fills the cell with a function that sends one wake-up on
// its capacity-4 channel without waiting (a wake-up sent while four are queued is dropped).
#pragma once

#include <functional>

#include "server/set_once.hpp"

namespace kelvo {

using UpdateTrigger = SetOnce<std::function<void()>>;

UpdateTrigger& update_trigger();

}  // namespace kelvo
