#include "shell/private_dir.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace kelvo {
namespace {

// mkdir's mode passes through the umask, which may take even the owner's rights: a directory
// made here gets 0700 set outright.
bool make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return ::chmod(path.c_str(), 0700) == 0;
  return errno == EEXIST;
}

}  // namespace

bool make_private_dir(const std::string& path) {
  if (path.empty()) return false;
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (!make_dir(path.substr(0, slash))) return false;
  }
  if (!make_dir(path)) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & 07777) == 0700) return true;
  return ::chmod(path.c_str(), 0700) == 0;  // left open by an older build
}

}  // namespace kelvo
