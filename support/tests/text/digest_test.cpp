/*
 * Checks SHA-256 and SHA-384 results against known digests, then the hex, prefixed-text and
 * recognition helpers built around them. The one-shot functions serve as the reference for the
 * incremental hasher, which must give the same digest however its input is split.
 */
#include "support/text/digest.h"

#include <gtest/gtest.h>

namespace text_digest_test {

using namespace vostrek::text;

constexpr const char* sha256_empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* sha256_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Digest, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), sha256_empty);
  EXPECT_EQ(sha256_hex("abc"), sha256_abc);
  EXPECT_EQ(hex_lower(sha256("abc")), sha256_abc);
  // These 56 bytes leave no room for the padding and length in one 64-byte block, so a second
  // block is hashed.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex_lower(sha384("abc")),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
            "8086072ba1e7cc2358baeca134c825a7");
  // The explicit length keeps the NUL; a plain literal would be read as empty.
  EXPECT_EQ(sha256_hex(std::string("\0", 1)), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

TEST(Digest, HexIsLowercaseTwoDigitsPerByte) {
  const std::array<std::uint8_t, 4> bytes{0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");
  // 0xab is negative where char is signed, and must still give just two digits.
  EXPECT_EQ(hex_lower(std::string_view("\x01\xab", 2)), "01ab");
  EXPECT_EQ(hex_lower(std::string_view()), "");
}

TEST(Digest, PrefixedDigestTexts) {
  EXPECT_EQ(sha256_digest("sha256:", "abc"), std::string("sha256:") + sha256_abc);
  EXPECT_EQ(sha256_digest("sha256:v1:", ""), std::string("sha256:v1:") + sha256_empty);
  EXPECT_EQ(sha256_digest("", "abc"), sha256_abc);
}

TEST(Digest, RecognisesDigestTexts) {
  const std::string hex = sha256_abc;
  struct Case {
    std::string text;
    std::string prefix;
    bool expected;
  };
  // What follows the prefix must be exactly 64 lowercase hex digits. The "g" and space rows keep
  // that length, so only the character check can refuse them.
  const Case cases[] = {
      {"sha256:" + hex, "sha256:", true},
      {"sha256:v1:" + hex, "sha256:v1:", true},
      {hex, "", true},
      {"sha256:v1:" + hex, "sha256:", false},
      {"sha256:" + hex, "sha256:v1:", false},
      {"SHA256:" + hex, "sha256:", false},
      {"sha256:" + hex.substr(1), "sha256:", false},
      {"sha256:" + hex + "0", "sha256:", false},
      {"sha256:BA" + hex.substr(2), "sha256:", false},
      {"sha256:g" + hex.substr(1), "sha256:", false},
      {"sha256: " + hex.substr(1), "sha256:", false},
      {"", "sha256:", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_digest_text(c.text, c.prefix), c.expected) << c.text;
}

TEST(Digest, IncrementalHasherMatchesOneShot) {
  std::string large;
  for (int i = 0; i < 100000; ++i) large += static_cast<char>('a' + i % 26);
  Sha256Hasher hasher;
  // 4093 is no multiple of the 64-byte block, so updates end mid-block; substr shortens the last
  // piece to 1768 bytes.
  for (std::size_t i = 0; i < large.size(); i += 4093) hasher.update(std::string_view(large).substr(i, 4093));
  EXPECT_EQ(hasher.finish(), sha256(large));
  // After finishing, the hasher starts over.
  hasher.update("a");
  hasher.update("bc");
  EXPECT_EQ(hex_lower(hasher.finish()), sha256_abc);
  // Nothing was added since the previous finish, so this is the digest of empty input.
  EXPECT_EQ(hex_lower(hasher.finish()), sha256_empty);
}

}  // namespace text_digest_test
