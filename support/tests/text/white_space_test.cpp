#include "support/text/white_space.h"

#include <unicode/uchar.h>

#include <gtest/gtest.h>

#include "support/text/utf8.h"

namespace text_white_space_test {

using namespace vostrek::text;

TEST(WhiteSpace, MatchesUnicodeWhiteSpaceProperty) {
  int count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool expected = u_isUWhiteSpace(static_cast<UChar32>(c));
    ASSERT_EQ(is_white_space(c), expected) << std::hex << static_cast<std::uint32_t>(c);
    count += expected;
  }
  EXPECT_EQ(count, 25);
  EXPECT_FALSE(is_white_space(0x200B));  // zero width space is a format character
  EXPECT_FALSE(is_white_space(0xFEFF));
  EXPECT_FALSE(is_white_space(0x110000));
}

TEST(WhiteSpace, TrimsBothEnds) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xc2\xa0\xe3\x80\x80x\xe2\x80\xa9\xc2\x85", "x"},          // NBSP, ideographic space, U+2029, NEL
      {"\xe1\x9a\x80\xe2\x80\x8ax\xe2\x80\xaf\xe2\x81\x9f", "x"},  // U+1680, U+200A, U+202F, U+205F
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero width space stays
      {" \xc3\xa9 ", "\xc3\xa9"},
      {" \xff ", "\xff"},          // ill-formed byte is content
      {" \xe2\x80 ", "\xe2\x80"},  // truncated sequence is content
      {"\xa0 x", "\xa0 x"},        // bare continuation byte is not NBSP
      {"x \xc2", "x \xc2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    EXPECT_EQ(is_blank(c.text), c.trimmed.empty()) << c.text;
  }
}

TEST(WhiteSpace, BlankTexts) {
  for (const char* text : {"", " ", "\n\t", "\xe3\x80\x80", "\xc2\xa0\xe2\x80\x80 "}) {
    EXPECT_TRUE(is_blank(text)) << text;
    EXPECT_EQ(trim_white_space(text), "");
  }
  for (const char* text : {"x", " . ", "\xe2\x80\x8b", "\x80"}) EXPECT_FALSE(is_blank(text)) << text;
}

}  // namespace text_white_space_test
