// Installs a downloaded release over the running installation.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/update/expected.hpp"

namespace kelvo {

struct InstallTarget {
  std::string package_kind;         // "deb", "rpm", "appimage" or ""
  std::filesystem::path executable;  // the AppImage file, or the running executable
};

// The AppImage path (from the AppImage runtime) when running from one, else the executable.
InstallTarget current_install_target(std::string_view package_kind);

// AppImage or single file: replace it (the file itself or the one in a .tar.gz), moving the old
// one aside on the same file system and back on failure. deb/rpm: install with the package tool
// with administrator rights.
Expected<Unit> install_update(const InstallTarget& target, const std::string& bytes);

// For tests: the AppImage swap with an explicit list of candidate temporary directories.
Expected<Unit> install_single_file(const std::filesystem::path& target, const std::string& bytes,
                                   const std::vector<std::filesystem::path>& temp_candidates);

// Ends the process by executing `executable` again (every inherited descriptor closed).
[[noreturn]] void restart_program(const std::filesystem::path& executable);

}  // namespace kelvo
