#include "shell/update/package_kind.hpp"

namespace kelvo {

// The marker and 16 bytes of room after it; the stamp tool writes the kind there, NUL-padded.
// volatile so the compiler reads the bytes in the file rather than the ones it knows.
extern "C" {
[[gnu::used]] volatile const char kelvo_package_kind[] = "KELVO-PACKAGE-KIND:\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0";
}

std::string package_kind() {
  constexpr std::size_t prefix = 19;  // strlen(kPackageKindMarker)
  std::string kind;
  for (std::size_t i = prefix; i < sizeof kelvo_package_kind && kelvo_package_kind[i] != '\0'; ++i)
    kind += kelvo_package_kind[i];
  return kind;
}

}  // namespace kelvo
