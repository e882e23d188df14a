/*
 * Wraps OpenSSL for hashing and randomness and renders every result as lower-case hex through
 * to_hex. SHA-256, HMAC-SHA256 and random bytes each fill a buffer that to_hex then encodes.
 * random_hex throws std::runtime_error when RAND_bytes fails rather than return a shorter text.
 */
#include "devhub/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace kelvo::devhub {

std::string hmac_sha256_hex(const std::string& key, const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &length);
  return to_hex(digest, length);
}

std::string artwork_signature(const std::string& key, int track_id) {
  // The HMAC runs over the decimal text of the id, such as "42". Of its 64 hex digits, the first
  // 32 (16 bytes of the MAC) are kept.
  return hmac_sha256_hex(key, std::to_string(track_id)).substr(0, 32);
}

std::string to_hex(const unsigned char* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first, then low nibble: byte 0xa7 becomes "a7".
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// The result is twice `bytes` long: random_hex(16) gives 32 digits.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  if (RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1) throw std::runtime_error("no randomness");
  return to_hex(buffer.data(), bytes);
}

std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  return to_hex(digest, length);
}

}  // namespace kelvo::devhub
