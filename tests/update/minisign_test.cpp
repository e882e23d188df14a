/*
 * Tests minisign_verify with two signing keys made once for the suite. Signatures from the right
 * key over the same bytes must pass, in both prehashed and legacy form. Each way the signature,
 * its encoding, its trusted comment, the data or the public key setting can be wrong must yield
 * its own error message. Altered signatures are built by decoding the signature file, editing one
 * line and re-encoding it with b64.
 */
#include "shell/update/minisign.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kelvo {
namespace {

using test::SigningKey;

// test::base64_file works on files, so the text goes through a temporary file that is removed
// afterwards.
std::string b64(const std::string& text) {
  const auto dir = test::make_temp_dir("kelvo-b64");
  test::write_file(dir / "f", text);
  auto out = test::base64_file(dir / "f");
  std::filesystem::remove_all(dir);
  return out;
}

// Replaces line `index` (0-based) of a minisign file's text.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // at throws when the text has fewer lines than index + 1. Every line is written back with a
  // trailing newline.
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class Minisign : public ::testing::Test {
 protected:
  // Keys are generated once for all tests in the suite; the pointers stay valid until
  // TearDownTestSuite.
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(test::make_temp_dir("kelvo-minisign"));
    key_ = new SigningKey(*dir_ / "a");
    other_ = new SigningKey(*dir_ / "b");
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete key_;
    delete other_;
    delete dir_;
  }
  static inline std::filesystem::path* dir_;
  static inline SigningKey* key_;
  static inline SigningKey* other_;
};

TEST_F(Minisign, AcceptsPrehashedAndLegacySignatures) {
  const std::string data = "release bytes\x01\x02";
  EXPECT_TRUE(minisign_verify(data, key_->public_key_setting(), key_->sign(data)));
  EXPECT_TRUE(minisign_verify(data, key_->public_key_setting(), key_->sign(data, /*legacy=*/true)));
}

TEST_F(Minisign, RejectsWithTheUpdatersMessages) {
  const std::string data = "release bytes";
  const std::string pub = key_->public_key_setting();
  const std::string good = key_->signature_file_text(data);
  std::istringstream lines(good);
  // A signature file's lines, in order: untrusted comment, base64 signature, trusted comment,
  // global signature.
  std::string untrusted, sig_line, trusted, global;
  std::getline(lines, untrusted);
  std::getline(lines, sig_line);
  std::getline(lines, trusted);
  std::getline(lines, global);
  auto raw_sig = *base64_decode(sig_line);
  std::string wrong_alg = raw_sig;
  // The signature starts with a two-byte algorithm id; replacing its second byte gives an id the
  // verifier does not accept.
  wrong_alg[1] = 'x';

  // An empty message stands for the generic "The signature verification failed".
  const std::pair<std::string, std::string> cases[] = {
      {key_->sign(data + "!"), ""},  // a signature of other bytes
      {other_->sign(data), "The signature was created with a different key than the one provided"},
      {"not base64 at all!", "The signature is not valid base64"},
      {b64("just one line\n"), "Invalid encoding in minisign data"},
      {b64(with_line(good, 1, b64(wrong_alg))), "Unexpected signature algorithm"},
      {b64(with_line(good, 2, "trusted comment: edited afterwards")), "The signature verification failed"},
  };
  for (const auto& [signature, message] : cases) {
    const auto r = minisign_verify(data, pub, signature);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), message.empty() ? "The signature verification failed" : message);
  }
  // Tampered data with a genuine signature.
  const auto tampered = minisign_verify("release bytez", pub, key_->sign(data));
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error(), "The signature verification failed");
  // A key setting that is not a key.
  const auto bad_key = minisign_verify(data, b64("untrusted comment: x\nAAAA\n"), key_->sign(data));
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error(), "Invalid encoding in minisign data");
}

}  // namespace
}  // namespace kelvo
