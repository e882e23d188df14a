// Semantic versions (major.minor.patch, optional pre-release, build metadata ignored) and their
// precedence order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.hpp"

namespace kelvo {

// Nothing when the text is not a semantic version. A leading "v" is not accepted.
std::optional<SemanticVersion> parse_semver(std::string_view text);

// <0, 0 or >0 by precedence: numbers compare numerically, a pre-release ranks below its release,
// pre-release identifiers compare one by one (numeric below alphanumeric, numbers numerically,
// the rest in byte order), and a longer list wins when all shared identifiers are equal.
int compare_semver(const SemanticVersion& a, const SemanticVersion& b);

std::string to_string(const SemanticVersion& v);

}  // namespace kelvo
