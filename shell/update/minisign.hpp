// minisign signature checks with libsodium: Ed25519 over the file ("Ed", legacy) or over its
// BLAKE2b-512 hash ("ED", prehashed), the key identifier compared, and the trusted comment's
// global signature checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/update/expected.hpp"

namespace kelvo {

// `public_key_b64`: base64 of a minisign public-key file; `signature_b64`: base64 of a .minisig file.
Expected<Unit> minisign_verify(std::string_view data, std::string_view public_key_b64, std::string_view signature_b64);

// Standard base64 without line breaks; nothing on bad input.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kelvo
