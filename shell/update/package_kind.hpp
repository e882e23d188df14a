// The kind of package this executable went into, stamped by the packaging step over a fixed
// marker inside the file (scripts/stamp-package-kind.sh): "deb", "rpm", "appimage", or "".
#pragma once

#include <string>

namespace kelvo {

inline constexpr const char* kPackageKindMarker = "KELVO-PACKAGE-KIND:";

std::string package_kind();

}  // namespace kelvo
