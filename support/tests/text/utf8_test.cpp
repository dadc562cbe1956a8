/*
 * Checks UTF-8 validation, counting, decoding, encoding and truncation against each other. One
 * table of byte strings feeds the first three tests, so a row states a verdict and a unit count
 * that validation, lossy conversion and stepwise decoding must all agree with. The remaining tests
 * use their own inputs for decoded values, iterator offsets, encoder round trips and cut
 * positions. A new row in the table is therefore exercised by several functions at once.
 */
#include "support/text/utf8.h"

#include <vector>

#include <gtest/gtest.h>

namespace text_utf8_test {

using namespace vostrek::text;

struct Utf8Case {
  const char* name;
  // Held as std::string so that a NUL can be content: the "nul" row passes the length 3, since a
  // plain literal would end after "a".
  std::string bytes;
  bool valid;
  std::size_t scalars;  // ill-formed subparts count one each
};

const Utf8Case utf8_cases[] = {
    {"empty", "", true, 0},
    {"ascii", "hello", true, 5},
    {"two byte", "\xc3\xa9", true, 1},
    {"three byte", "\xe2\x82\xac", true, 1},
    {"four byte", "\xf0\x9f\x98\x80", true, 1},
    {"highest scalar", "\xf4\x8f\xbf\xbf", true, 1},
    {"lowest two byte", "\xc2\x80", true, 1},
    {"lowest three byte", "\xe0\xa0\x80", true, 1},
    {"lowest four byte", "\xf0\x90\x80\x80", true, 1},
    {"before surrogates", "\xed\x9f\xbf", true, 1},
    {"after surrogates", "\xee\x80\x80", true, 1},
    {"nul", std::string("a\0b", 3), true, 3},
    {"mixed", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z", true, 5},
    {"overlong slash C0", "\xc0\xaf", false, 2},
    {"overlong C1", "\xc1\xbf", false, 2},
    {"overlong three byte", "\xe0\x80\xaf", false, 3},
    {"overlong three byte high", "\xe0\x9f\xbf", false, 3},
    {"overlong four byte", "\xf0\x8f\xbf\xbf", false, 4},
    {"surrogate D800", "\xed\xa0\x80", false, 3},
    {"surrogate DFFF", "\xed\xbf\xbf", false, 3},
    {"above 10FFFF", "\xf4\x90\x80\x80", false, 4},
    {"F5 lead", "\xf5\x80\x80\x80", false, 4},
    {"FF byte", "\xff", false, 1},
    {"lone continuation", "\x80", false, 1},
    {"truncated two byte", "\xc3", false, 1},
    {"truncated three byte", "\xe2\x82", false, 1},
    {"truncated four byte", "\xf0\x9f\x98", false, 1},
    {"truncated then ascii",
     "\xf0\x9f\x98"
     "a",
     false, 2},
    {"interrupted sequence", "\xe2\x28\xa1", false, 3},
};

TEST(Utf8, ValidityAndScalarCount) {
  for (const Utf8Case& c : utf8_cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    EXPECT_EQ(count_scalars(c.bytes), c.scalars) << c.name;
  }
}

TEST(Utf8, LossyConversionReplacesEachIllFormedSubpart) {
  for (const Utf8Case& c : utf8_cases) {
    // Each ill-formed subpart becomes one U+FFFD; well-formed text stays.
    const std::string lossy = to_utf8_lossy(c.bytes);
    EXPECT_TRUE(is_valid_utf8(lossy)) << c.name;
    // The count survives conversion because a subpart and its U+FFFD each count as one: E2 28 A1
    // becomes U+FFFD, "(", U+FFFD, still 3.
    EXPECT_EQ(count_scalars(lossy), c.scalars) << c.name;
    if (c.valid) {
      EXPECT_EQ(lossy, c.bytes) << c.name;
    }
  }
  // The literal is split because a hex escape takes every hex digit that follows, so "\xffb" would
  // be read as one escape.
  EXPECT_EQ(to_utf8_lossy("a\xff"
                          "b"),
            "a\uFFFD"
            "b");
  EXPECT_EQ(to_utf8_lossy("\xe2\x82"
                          "a\xc3\xa9"),
            "\uFFFD"
            "a\xc3\xa9");
}

TEST(Utf8, DecodeFrontAndBackAgree) {
  for (const Utf8Case& c : utf8_cases) {
    std::vector<std::size_t> forward;
    for (std::string_view rest = c.bytes; !rest.empty();) {
      const Utf8Step step = decode_front(rest);
      // Must stop the test at once: a step of length 0 would leave rest unchanged and the loop
      // would not end.
      ASSERT_GE(step.length, 1u) << c.name;
      forward.push_back(step.length);
      rest.remove_prefix(step.length);
    }
    // Only well-formed rows go on to the backward pass; the ill-formed ones have shown that
    // forward decoding makes progress.
    if (!c.valid) continue;
    std::vector<std::size_t> backward;
    for (std::string_view rest = c.bytes; !rest.empty();) {
      const Utf8Step step = decode_back(rest);
      ASSERT_TRUE(step.scalar) << c.name;
      // Steps arrive last first, so each goes to the front: "mixed" yields 1, 4, 3, 2, 1 and is
      // stored as 1, 2, 3, 4, 1.
      backward.insert(backward.begin(), step.length);
      rest.remove_suffix(step.length);
    }
    EXPECT_EQ(forward, backward) << c.name;
  }
}

TEST(Utf8, DecodesScalarValues) {
  std::vector<char32_t> scalars;
  for (char32_t c : Utf8Scalars("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff\xf4\x8f\xbf\xbf")) scalars.push_back(c);
  EXPECT_EQ(scalars, (std::vector<char32_t>{U'a', 0xE9, 0x20AC, 0x1F600, replacement_character, 0x10FFFF}));

  std::vector<std::size_t> offsets;
  const Utf8Scalars view("x\xe2\x82\xacy");
  // Offsets count bytes, not scalars: the three-byte character at 1 puts "y" at 4.
  for (auto it = view.begin(); it != view.end(); ++it) offsets.push_back(it.offset());
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 1, 4}));
}

TEST(Utf8, EncodeRoundTripsEveryScalar) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates have no UTF-8 form and are encoded as U+FFFD, so they could not round-trip.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string bytes;
    append_utf8(bytes, c);
    const Utf8Step step = decode_front(bytes);
    ASSERT_TRUE(step.scalar && *step.scalar == c && step.length == bytes.size()) << std::hex << uint32_t(c);
  }
  std::string bytes;
  // Both values lie outside the scalar range, and each adds EF BF BD instead of being dropped.
  append_utf8(bytes, 0xD800);
  append_utf8(bytes, 0x110000);
  EXPECT_EQ(bytes, "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Utf8, TruncatesOnScalarBoundaries) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // 1 + 2 + 3 + 4 bytes
  struct ByteCase {
    std::size_t max;
    std::size_t kept;
  };
  // A character that does not fit whole is left out: with max 5, "a" and the two-byte character
  // use 3 bytes, and the next would need 6.
  for (const ByteCase c :
       {ByteCase{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {7, 6}, {9, 6}, {10, 10}, {100, 10}}) {
    EXPECT_EQ(truncate_to_bytes(text, c.max), text.substr(0, c.kept)) << "max bytes " << c.max;
  }
  // Here max counts characters while kept still counts bytes, so 3 scalars keep 1 + 2 + 3 = 6.
  for (const ByteCase c : {ByteCase{0, 0}, {1, 1}, {2, 3}, {3, 6}, {4, 10}, {5, 10}}) {
    EXPECT_EQ(truncate_to_scalars(text, c.max), text.substr(0, c.kept)) << "max scalars " << c.max;
  }
  // Stray continuation bytes are units of their own and may be cut between.
  EXPECT_EQ(truncate_to_bytes("ab\x80\x80\x80\x80", 4), "ab\x80\x80");
  // A truncated sequence is one ill-formed unit and is not split.
  EXPECT_EQ(truncate_to_bytes("ab\xe2\x82", 3), "ab");
}

}  // namespace text_utf8_test
