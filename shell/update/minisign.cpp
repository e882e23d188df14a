/*
 * Verifies minisign signatures with libsodium. The public key and the signature each arrive as
 * base64 of a whole minisign text file. Each is decoded, split into lines, and its second line
 * decoded again into a two-byte algorithm tag, an eight-byte key id and the key or signature
 * bytes. minisign_verify checks the tag and the key id, verifies the data or its BLAKE2b hash, and
 * then verifies the global signature over the signature bytes followed by the third line's comment
 * text.
 */
#include "shell/update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace kelvo {
namespace {

constexpr std::size_t kKeyIdBytes = 8;
constexpr const char* kBadEncoding = "Invalid encoding in minisign data";

// Splits on '\n' and drops one trailing '\r' per line. A final newline adds no empty line, and
// empty text gives no lines.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> key_id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

// The decoded key line must be exactly 2 + 8 + 32 = 42 bytes: the tag, the key id and the Ed25519
// key.
Expected<PublicKey> read_public_key(std::string_view key_b64) {
  const auto file = base64_decode(key_b64);
  if (!file) return Failure{kBadEncoding};
  const auto l = lines(*file);
  // At least the comment line and the key line are required.
  if (l.size() < 2) return Failure{kBadEncoding};
  const auto raw = base64_decode(l[1]);
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES) return Failure{kBadEncoding};
  if (raw->compare(0, 2, "Ed") != 0) return Failure{"Unexpected signature algorithm"};
  PublicKey key;
  std::copy_n(raw->begin() + 2, kKeyIdBytes, key.key_id.begin());
  std::copy_n(raw->begin() + 2 + kKeyIdBytes, crypto_sign_PUBLICKEYBYTES, key.key.begin());
  return key;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  // libsodium must be initialised before use; repeated calls are allowed.
  if (sodium_init() < 0) return std::nullopt;
  // Every 4 characters decode to at most 3 bytes, plus a small margin: 56 characters get 45 bytes
  // of room.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // With no characters to ignore, whitespace or line breaks fail the decode. The end check also
  // rejects text the decoder stopped before reaching.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

Expected<Unit> minisign_verify(std::string_view data, std::string_view public_key_b64, std::string_view signature_b64) {
  if (sodium_init() < 0) return Failure{"The signature verification failed"};
  const auto key = read_public_key(public_key_b64);
  if (!key) return Failure{key.error()};

  const auto file = base64_decode(signature_b64);
  if (!file) return Failure{"The signature is not valid base64"};
  const auto l = lines(*file);
  // untrusted comment, signature, trusted comment, global signature
  if (l.size() < 4 || !l[2].starts_with("trusted comment: ")) return Failure{kBadEncoding};
  const auto sig = base64_decode(l[1]);
  const auto global = base64_decode(l[3]);
  // The signature line must decode to 2 + 8 + 64 = 74 bytes and the global signature to 64.
  if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
    return Failure{kBadEncoding};

  const std::string_view algorithm(sig->data(), 2);
  // "ED" signs a hash of the data, "Ed" the data itself; any other tag is refused.
  const bool prehashed = algorithm == "ED";
  if (!prehashed && algorithm != "Ed") return Failure{"Unexpected signature algorithm"};
  // The key id is compared before any cryptographic check, so a mismatched key gets its own
  // message.
  if (!std::equal(key->key_id.begin(), key->key_id.end(), reinterpret_cast<const unsigned char*>(sig->data()) + 2))
    return Failure{"The signature was created with a different key than the one provided"};

  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data()) + 2 + kKeyIdBytes;
  int rc;
  if (prehashed) {
    // crypto_generichash_BYTES_MAX gives a 64-byte BLAKE2b hash, computed without a key.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash;
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    rc = crypto_sign_verify_detached(signature, hash.data(), hash.size(), key->key.data());
  } else {
    rc = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                     key->key.data());
  }
  // The data check comes first; the comment check below must also pass for success.
  if (rc != 0) return Failure{"The signature verification failed"};

  // The trusted comment is covered by the global signature over signature bytes + comment text.
  std::string signed_comment(signature, signature + crypto_sign_BYTES);
  // The prefix is stripped, and the '\r' was already removed by lines, so only the comment text is
  // signed.
  signed_comment += l[2].substr(std::string_view("trusted comment: ").size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key->key.data()) != 0)
    return Failure{"The signature verification failed"};
  return Unit{};
}

}  // namespace kelvo
