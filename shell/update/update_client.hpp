// The updater's network steps: the release check and the download with its signature check.
// Blocking; run on the update task's own thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "shell/update/expected.hpp"

namespace kelvo {

struct UpdaterOptions {
  std::vector<std::string> endpoints;
  std::string public_key;  // base64 of a minisign public-key file
  SemanticVersion current;
  std::string package_kind;  // "deb", "rpm", "appimage" or ""
  std::string user_agent;
  std::string ca_pem;  // empty: the system roots (a test's own root otherwise)
};

struct UpdateOffer {
  std::string version;
  std::string notes;
  std::string url;
  std::string signature;
};

// The updater options of this build.
UpdaterOptions updater_options(const AppConfig& config);

// Replaces the URL templates ({{current_version}}, {{target}}, {{arch}}, {{bundle_type}} and their
// percent-encoded forms).
std::string expand_endpoint(std::string url, const UpdaterOptions& options);

// Nothing when there is no newer release.
Expected<std::optional<UpdateOffer>> check_for_update(const UpdaterOptions& options);

// The release file's bytes, verified against the offer's signature.
Expected<std::string> download_update(const UpdaterOptions& options, const UpdateOffer& offer);

}  // namespace kelvo
