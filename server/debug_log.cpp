/*
 * Keeps the most recent diagnostic lines in one process-wide deque behind a mutex: a push past the
 * cap drops the oldest line first, and a read copies the whole deque under the same lock.
 */
#include "server/debug_log.hpp"

#include <deque>
#include <mutex>

namespace kelvo {
namespace {

struct DebugLog {
  std::mutex mutex;
  std::deque<std::string> lines;  // guarded by mutex
};

DebugLog& log() {
  static DebugLog* instance = new DebugLog;  // lives until the process ends
  return *instance;
}

}  // namespace

void debug_log_push_owned(std::string line) {
  auto& l = log();
  std::lock_guard lock(l.mutex);
  // At 41 lines the front line goes before the new one is appended, so the count never exceeds
  // kDebugLogLines.
  if (l.lines.size() >= kDebugLogLines) l.lines.pop_front();
  l.lines.push_back(std::move(line));
}

void debug_log_push(std::string_view line) {
  debug_log_push_owned(std::string(line));
}

std::vector<std::string> debug_log_lines() {
  auto& l = log();
  std::lock_guard lock(l.mutex);
  return {l.lines.begin(), l.lines.end()};
}

}  // namespace kelvo
