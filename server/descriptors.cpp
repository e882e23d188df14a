/*
 * Adjusts the process's descriptor budget and the close-on-exec flag with POSIX calls.
 * `raise_descriptor_limit` only moves the soft limit upward, capped by both the hard limit and
 * `ceiling`. `close_on_exec_sweep` lists /proc/self/fd into a vector first and sets flags
 * afterwards, so the listing's own descriptor is already closed when the flags change.
 */
#include "server/descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace kelvo {

DescriptorLimit raise_descriptor_limit(rlim_t ceiling) {
  rlimit limit{};
  // When the limit cannot be read, both fields stay 0.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  DescriptorLimit result{limit.rlim_cur, limit.rlim_cur};
  // With a soft limit of 1024, a hard limit of 1048576 and the default ceiling, `wanted` is 65536
  // and `after` becomes 65536; if setrlimit fails, `after` keeps 1024.
  const rlim_t wanted = std::min(limit.rlim_max, ceiling);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) result.after = wanted;
  }
  return result;
}

bool set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  if (flags & FD_CLOEXEC) return true;
  return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

int close_on_exec_sweep() {
  // The numbers first, then the flags: the listing's own descriptor is closed before they change.
  std::vector<int> open;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      // "." and ".." leave `end` at the start, so they are skipped; 0, 1 and 2 are skipped as
      // well.
      if (end != entry->d_name && *end == '\0' && fd > 2) open.push_back(static_cast<int>(fd));
    }
    ::closedir(dir);
  }
  int changed = 0;
  for (const int fd : open) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;
    if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0) ++changed;
  }
  return changed;
}

}  // namespace kelvo
