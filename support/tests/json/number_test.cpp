/*
 * Pins the text form of doubles: the shortest digits that read back to the same value, laid out
 * plainly or with an exponent depending on size. A fixed table settles the layout, then random bit
 * patterns and the neighbours of powers of ten are parsed again and compared as bits. Infinities
 * and NaN come out as null, because JSON has no numbers for them.
 */
#include "support/json/number.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace json_number_test {

using vostrek::json::append_f64;
using vostrek::json::format_f64;

TEST(FormatF64, LaysOutShortestDigits) {
  struct Case {
    double value;
    const char* text;
  };
  // Plain digits are used from 1e-5 up to just below 1e16, and an exponent outside that range:
  // 1e15 is written out, 1e16 is not. The integer 9007199254740993 is 2^53 + 1, which no double
  // holds, so the cast already rounds it to 9007199254740992.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {1.5, "1.5"},
      {100.0, "100.0"},
      {12.34, "12.34"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {12345678901234568.0, "1.2345678901234568e16"},
      {1e-5, "0.00001"},
      {0.001234, "0.001234"},
      {1e-6, "1e-6"},
      {1.5e-5, "0.000015"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-7, "1.5e-7"},
      {123456.789, "123456.789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.234e33, "1.234e33"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {static_cast<double>(9007199254740993LL), "9007199254740992.0"},
      {9007199254740991.0, "9007199254740991.0"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_f64(c.value), c.text) << "value " << c.text;
  }
}

TEST(FormatF64, AppendsAfterExistingText) {
  std::string out = "[";
  append_f64(out, 2.5);
  out += ',';
  append_f64(out, -1e100);
  EXPECT_EQ(out, "[2.5,-1e100");
}

// Every finite double must read back bit for bit, and the text must keep
// to the layout: digits, at most one point, an exponent only without a point
// in the fixed forms.
TEST(FormatF64, RoundTripsRandomDoubles) {
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 200000; ++i) {
    // Raw bits reach all exponents, subnormals included. One pattern in 2048 is infinite or NaN,
    // about 98 of the 200000.
    const auto bits = random();
    const double value = std::bit_cast<double>(bits);
    const std::string text = format_f64(value);
    if (!std::isfinite(value)) {
      EXPECT_EQ(text, "null");
      continue;
    }
    double parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    ASSERT_EQ(ec, std::errc{}) << text;
    // from_chars stops at the first character it cannot use, so success alone would not prove that
    // the whole text is a number.
    ASSERT_EQ(end, text.data() + text.size()) << text;
    // Comparing bits tells -0.0 from 0.0, which == would not.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(parsed), bits) << text;
    EXPECT_EQ(text.find('+'), std::string::npos) << text;
    EXPECT_EQ(text.find("e-0"), std::string::npos) << text;
    EXPECT_EQ(text.find("e0"), std::string::npos) << text;
  }
}

TEST(FormatF64, RoundTripsValuesAtLayoutBoundaries) {
  // Powers of ten and their neighbours sit where the layout changes.
  for (int exponent = -330; exponent <= 310; ++exponent) {
    const std::string literal = "1e" + std::to_string(exponent);
    // Where the literal is out of range for a double, value stays 0; its upper neighbour 5e-324 is
    // then still tested.
    double value = 0;
    std::from_chars(literal.data(), literal.data() + literal.size(), value);
    for (double v : {value, std::nextafter(value, 0.0), std::nextafter(value, HUGE_VAL)}) {
      if (!std::isfinite(v) || v == 0) continue;
      const std::string text = format_f64(v);
      double parsed = 0;
      std::from_chars(text.data(), text.data() + text.size(), parsed);
      ASSERT_EQ(std::bit_cast<std::uint64_t>(parsed), std::bit_cast<std::uint64_t>(v)) << text;
    }
  }
  // Doubles are 2 apart here, so this is the last one before 1e16.
  EXPECT_EQ(format_f64(9999999999999998.0), "9999999999999998.0");
  EXPECT_EQ(format_f64(0.00009999), "0.00009999");
  EXPECT_EQ(format_f64(0.000009999), "9.999e-6");
}

}  // namespace json_number_test
