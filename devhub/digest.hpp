// Hex digests and random hex texts: token hashes, artwork signatures, ids and secrets.
#pragma once

#include <cstddef>
#include <string>

namespace kelvo::devhub {

std::string to_hex(const unsigned char* data, std::size_t size);
std::string random_hex(std::size_t bytes);
std::string sha256_hex(const std::string& text);
// HMAC-SHA256 of `message` under `key`, lower-case hex.
std::string hmac_sha256_hex(const std::string& key, const std::string& message);
// The artwork signature of a track id: the first 32 hex digits of its HMAC under the key.
std::string artwork_signature(const std::string& key, int track_id);

}  // namespace kelvo::devhub
