/*
 * Pins a base64 encoder and its strict decoder by checking fixed text in both directions, round
 * trips over growing input, and the error given for each kind of malformed text. The decoder
 * returns either bytes or a Base64Error, so tests assert which one it holds before reading it.
 * Refusals are compared by exact value, which also fixes which check wins when a text breaks
 * several rules.
 */
#include "support/text/base64.h"

#include <array>

#include <gtest/gtest.h>

namespace text_base64_test {

using namespace vostrek::text;

TEST(Base64, EncodesAndDecodesRfc4648Vectors) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The last two rows reach the top of the alphabet: fb ff bf splits into 62, 63, 62, 63, hence
  // "+/+/".
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"A", "QQ=="},
      {std::string("\x00\x00\x00", 3), "AAAA"},
      {"\xfb\xff\xbf", "+/+/"},
      {"\xff\xff\xff\xff", "/////w=="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    const auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
  const std::array<std::uint8_t, 2> span_bytes{0x66, 0x6f};
  EXPECT_EQ(base64_encode(span_bytes), "Zm8=");
}

TEST(Base64, RoundTripsEveryByteAtEveryLength) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    // 37 is odd, so 256 successive steps visit each byte value once; 300 steps cover them all, at
    // lengths 1 to 300.
    bytes += static_cast<char>((i * 37 + 11) & 0xFF);
    const auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded.has_value()) << i;
    ASSERT_EQ(*decoded, bytes);
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  struct Case {
    std::string text;
    Base64Error error;
  };
  // Length is judged first: the newline row has 9 characters and fails as Length, not Character.
  // In "QR==", R is 17 (010001), whose low four bits belong to no byte and must be zero.
  const Case cases[] = {
      {"Q", Base64Error::Length},
      {"QQ", Base64Error::Length},
      {"QQ=", Base64Error::Length},
      {"Zm9vY", Base64Error::Length},
      {"QQ===", Base64Error::Length},
      {"====", Base64Error::Padding},
      {"Q===", Base64Error::Padding},
      {"Q=Q=", Base64Error::Padding},
      {"QQ==QQ==", Base64Error::Padding},
      {"=QQQ", Base64Error::Padding},
      {"Zm9v\nYmFy", Base64Error::Length},
      {"Zm 9", Base64Error::Character},
      {"Zm9v YmE", Base64Error::Character},
      {"Zm9-", Base64Error::Character},
      {"Zm9_", Base64Error::Character},
      {"Zm\xc3\xa9", Base64Error::Character},
      {std::string("Zm9\0", 4), Base64Error::Character},
      {"QR==", Base64Error::TrailingBits},
      {"QQ/=", Base64Error::TrailingBits},
      {"Zm9=", Base64Error::TrailingBits},
  };
  for (const Case& c : cases) {
    const auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

TEST(Base64, DescribesEachRefusal) {
  EXPECT_EQ(describe(Base64Error::Length), "base64 text length is not a multiple of 4");
  EXPECT_EQ(describe(Base64Error::Padding), "base64 padding is misplaced");
  EXPECT_EQ(describe(Base64Error::Character), "base64 text contains a character outside the alphabet");
  EXPECT_EQ(describe(Base64Error::TrailingBits), "base64 text has non-zero trailing bits");
}

}  // namespace text_base64_test
