/*
 * Runs a program through fork and execvp with all three standard streams on /dev/null, then waits
 * for it. The parent retries waitpid on EINTR and returns the status of a normal exit, -1
 * otherwise; a child whose exec fails exits 127.
 */
#include "devhub/process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kelvo::devhub {

int run_process(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return -1;

  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(null_fd);
    return -1;
  }
  if (pid == 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(null_fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kelvo::devhub
