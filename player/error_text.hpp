// The C library's text for an errno value, safe on any thread: `std::strerror` may hand back a
// buffer shared by every thread, which the download, decoder and audio threads would overwrite for
// one another.
#pragma once

#include <cstring>
#include <string>

namespace kelvo {

inline std::string error_text(int code) {
  char buffer[256];
#if defined(_GNU_SOURCE) && !defined(__ANDROID__)
  // The GNU form returns the text, which may be a static string rather than the buffer.
  return ::strerror_r(code, buffer, sizeof buffer);
#else
  if (::strerror_r(code, buffer, sizeof buffer) != 0) return "error " + std::to_string(code);
  return buffer;
#endif
}

}  // namespace kelvo
