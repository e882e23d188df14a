// The song pop-up's process-wide records: the current payload and the count of pop-ups raised.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "server/http.hpp"

namespace kelvo {

struct ToastState {
  std::mutex mutex;
  std::optional<Json> payload;  // the current pop-up payload; guarded by mutex, never emptied
};

// The one ToastState of the process.
ToastState& toast_state();

// Pop-ups raised so far; 0 = none yet, the first pop-up is 1. Read without a lock.
std::atomic<std::uint64_t>& toast_seq();

}  // namespace kelvo
