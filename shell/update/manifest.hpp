// The release manifest the update endpoint answers, and the choice of download for this build.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "shell/update/expected.hpp"

namespace kelvo {

struct ReleasePlatform {
  std::string url;
  std::string signature;
};

struct ReleaseManifest {
  SemanticVersion version;
  std::string version_text;
  std::string notes;                    // empty when absent
  std::optional<std::string> pub_date;  // as given, validated as RFC 3339
  std::optional<std::map<std::string, ReleasePlatform>> platforms;
  ReleasePlatform download;  // top-level url/signature when there are no platforms
};

// Reads a manifest document (JSON text) with the updater's error messages.
Expected<ReleaseManifest> parse_release_manifest(std::string_view body);

// Checks an RFC 3339 date-time; the error text is the parser's message.
Expected<Unit> parse_rfc3339(std::string_view text);

// The target this build runs on: "linux-x86_64".
inline constexpr const char* kUpdateTarget = "linux-x86_64";
inline constexpr const char* kUpdateArch = "x86_64";

// The download for `target`, trying "{target}-{package_kind}" first when a kind is known.
Expected<ReleasePlatform> select_release_download(const ReleaseManifest& manifest, std::string_view target,
                                                  std::string_view package_kind);

}  // namespace kelvo
