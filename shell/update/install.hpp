// Installs a downloaded release over the running installation.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/update/expected.hpp"

namespace kelvo {

struct InstallTarget {
  std::string package_kind;          // "deb", "rpm", "appimage" or ""
  std::filesystem::path executable;  // the AppImage file, or the running executable
};

// The AppImage path (from the AppImage runtime) when running from one, else the executable.
InstallTarget current_install_target(std::string_view package_kind);

// Ends a package installation's prompts from another thread: the password dialog, and the
// privilege prompt while it is still the user's process (once it has become the package tool,
// running as the administrator, the signal is refused and the tool runs to its end). A cancelled
// installation changes nothing and fails with "Authentication failed or was cancelled". Final:
// no prompt starts after `cancel`.
class InstallCancel {
 public:
  void cancel();
  bool cancelled();

  // Used by the installation around a prompt's child process: `watch` lets `cancel` signal the
  // child (false when already cancelled: the caller ends the child itself); `unwatch` must come
  // before the child is reaped, so a signal never reaches a reused process id.
  bool watch(pid_t child);
  void unwatch();

 private:
  std::mutex mutex_;
  bool cancelled_ = false;  // guarded by mutex_
  pid_t child_ = -1;        // guarded by mutex_; a prompt not yet reaped, or -1
};

// AppImage or single file: replace it (the file itself or the one in a .tar.gz), moving the old
// one aside on the same file system and back on failure. deb/rpm: install with the package tool
// with administrator rights; `cancel` (optional) may end its prompts.
Expected<Unit> install_update(const InstallTarget& target, const std::string& bytes, InstallCancel* cancel = nullptr);

// For tests: the AppImage swap with an explicit list of candidate temporary directories.
Expected<Unit> install_single_file(const std::filesystem::path& target, const std::string& bytes,
                                   const std::vector<std::filesystem::path>& temp_candidates);

// Ends the process by executing `executable` again (every inherited descriptor closed). Returns
// only when that fails, after saying so on standard error: the program then runs on, and the
// installed version starts next time.
void restart_program(const std::filesystem::path& executable);

}  // namespace kelvo
