// A directory only its owner may enter, for the web view's storage (the device token lives there).
#pragma once

#include <string>

namespace kelvo {

// Creates `path` and any missing parents with mode 0700, whatever the umask, and takes the
// group's and others' rights off `path` when it already exists (as left by an older build). The
// files inside are then out of other users' reach, whatever mode the web engine gives them.
// False when the directory cannot be made or its mode cannot be set.
bool make_private_dir(const std::string& path);

}  // namespace kelvo
