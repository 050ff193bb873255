/*
 * Checks the updater's signature decoding and verification against keys and signatures made by the
 * real minisign program, so agreement with the actual format is tested rather than agreement with
 * itself. The fixture makes two key pairs for each test, and verify() follows the whole path from
 * encoded text to verdict. Broken inputs are made by editing a genuine signature, which leaves one
 * thing wrong at a time.
 */
#include "app/update/minisign.hpp"

#include <gtest/gtest.h>

#include "app/update/tests/fixtures.hpp"

namespace zq::app {
namespace {

using testing::base64;

class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping or failing in SetUp keeps the test body from running, so the tests can dereference
    // key_ and other_ without checking them.
    if (!testing::have_program("minisign")) GTEST_SKIP() << "minisign is not installed";
    key_ = testing::make_minisign_key(dir_, "main");
    other_ = testing::make_minisign_key(dir_, "other");
    ASSERT_TRUE(key_ && other_);
  }

  // An error from any of the three steps comes back as the Status, so a test can tell by its text
  // which step refused the input.
  Status verify(std::string_view signature_file, std::string_view data,
                const testing::MinisignKey& key) {
    auto pub = decode_minisign_public_key(key.pubkey_base64());
    if (!pub) return std::move(pub).error();
    auto sig = decode_minisign_signature(base64(signature_file));
    if (!sig) return std::move(sig).error();
    return verify_minisign(*pub, *sig, as_bytes(data));
  }

  testing::ScratchDir dir_;
  std::optional<testing::MinisignKey> key_, other_;
};

TEST_F(MinisignTest, PrehashedAndLegacySignaturesVerify) {
  // The length is given because the data holds a zero byte: 13 characters of text and 3 raw bytes
  // make 16. Without it the string would stop before the zero.
  const std::string data("package bytes\x00\x01\xff", 16);
  const std::string prehashed = key_->sign(dir_, data);
  const std::string legacy = key_->sign(dir_, data, /*legacy=*/true);
  // sign() returns an empty string when minisign fails; stopping here keeps the decoding below
  // from working on nothing.
  ASSERT_FALSE(prehashed.empty());
  ASSERT_FALSE(legacy.empty());
  EXPECT_TRUE(decode_minisign_signature(base64(prehashed))->prehashed);
  EXPECT_FALSE(decode_minisign_signature(base64(legacy))->prehashed);
  EXPECT_TRUE(verify(prehashed, data, *key_));
  EXPECT_TRUE(verify(legacy, data, *key_));
  EXPECT_EQ(decode_minisign_signature(base64(prehashed))->trusted_comment,
            "timestamp:1 file:package");
}

TEST_F(MinisignTest, TamperedDataOtherKeyAndSwappedCommentFail) {
  const std::string data = "package bytes";
  const std::string sig = key_->sign(dir_, data);
  const std::string legacy = key_->sign(dir_, data, true);
  EXPECT_EQ(verify(sig, "package byteS", *key_).error().text(), MINISIGN_VERIFICATION_FAILED);
  EXPECT_EQ(verify(legacy, "package byteS", *key_).error().text(), MINISIGN_VERIFICATION_FAILED);
  // The key id in the signature differs from that of the other key, which has an error of its own,
  // apart from a failed check.
  EXPECT_EQ(verify(sig, data, *other_).error().text(), MINISIGN_OTHER_KEY);

  // The trusted comment is covered by the global signature: changing it fails the check.
  std::string swapped = sig;
  const auto at = swapped.find("timestamp:1");
  // 11 is the length of "timestamp:1", the start of the default trusted comment that sign() uses.
  swapped.replace(at, 11, "timestamp:2");
  EXPECT_EQ(verify(swapped, data, *key_).error().text(), MINISIGN_VERIFICATION_FAILED);

  // So is the key id: the same signature relabelled with the other key's id no longer verifies
  // against that key.
  auto other_pub = decode_minisign_public_key(other_->pubkey_base64());
  auto parsed = decode_minisign_signature(base64(sig));
  // With the ids now equal, the other-key error no longer applies, and the refusal has to come
  // from the cryptographic check.
  parsed->key_id = other_pub->key_id;
  EXPECT_EQ(verify_minisign(*other_pub, *parsed, as_bytes(data)).error().text(),
            MINISIGN_VERIFICATION_FAILED);
}

TEST_F(MinisignTest, MalformedSignaturesAndKeysAreNamed) {
  const std::string sig = key_->sign(dir_, "x");
  auto lines = [&](std::size_t i) {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(sig);
    while (std::getline(in, line)) out.push_back(line);
    return out.at(i);
  };
  // The signature line with another algorithm name ("Xd" in place of "ED").
  auto raw = *proto::base64_decode(lines(1));
  raw[0] = 'X';
  const std::string other_algorithm =
      lines(0) + "\n" + proto::base64_encode(raw) + "\n" + lines(2) + "\n" + lines(3) + "\n";

  // The rows go from the outside in: not base64 at all, base64 of something else, the last two
  // lines absent, a signature line of only 3 bytes ("AAAA"), a third line without its
  // trusted-comment prefix, and an unknown algorithm in an otherwise whole file.
  const struct {
    std::string base64_text;
    std::string_view expected;
  } cases[] = {
      {"not base64!", "the signature is not valid base64"},
      {base64("just text"), MINISIGN_INVALID_ENCODING},
      {base64(lines(0) + "\n" + lines(1) + "\n"), MINISIGN_INVALID_ENCODING},
      {base64(lines(0) + "\nAAAA\n" + lines(2) + "\n" + lines(3)), MINISIGN_INVALID_ENCODING},
      {base64(lines(0) + "\n" + lines(1) + "\ncomment: x\n" + lines(3)), MINISIGN_INVALID_ENCODING},
      {base64(other_algorithm), MINISIGN_UNEXPECTED_ALGORITHM},
  };
  for (const auto& c : cases) {
    auto parsed = decode_minisign_signature(c.base64_text);
    ASSERT_FALSE(parsed) << c.expected;
    EXPECT_EQ(parsed.error().text(), c.expected);
  }
  // For public keys, bad base64 and a key line of the wrong size give the same error, unlike
  // signatures, where bad base64 has its own message.
  EXPECT_EQ(decode_minisign_public_key("%%%").error().text(), MINISIGN_INVALID_ENCODING);
  EXPECT_EQ(decode_minisign_public_key(base64("untrusted comment: k\nAAAA\n")).error().text(),
            MINISIGN_INVALID_ENCODING);
  // Windows line ends in the signature file are read like Unix ones.
  std::string crlf;
  for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // The global signature covers the trusted comment, so this passes only if the carriage return is
  // not taken as part of that comment.
  EXPECT_TRUE(verify(crlf, "x", *key_));
}

}  // namespace
}  // namespace zq::app
