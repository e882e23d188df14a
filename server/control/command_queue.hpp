// Commands for the web interface, waiting for its long poll of /control/commands.
// At most 64 queued; a push while 64 are queued is dropped. Each command is handed out once,
// oldest first. The notifier wakes one waiting poll per push and remembers one wake while
// nobody waits.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include "server/http.hpp"

namespace kelvo {

inline constexpr std::size_t kCommandQueueCapacity = 64;

class CommandQueue {
 public:
  // False when the queue was full and the command was dropped.
  bool push(Json command);

 private:
  std::mutex mutex_;
  std::deque<Json> commands_;  // guarded by mutex_
};

}  // namespace kelvo
