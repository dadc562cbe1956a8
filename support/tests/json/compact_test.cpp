/*
 * Pins the exact bytes of the compact JSON writer: no spaces, members in byte order of their
 * names, and string escapes only where JSON demands them. Strings are checked first on their own
 * through append_string, then whole values through write_value, which must treat names and nested
 * strings the same way. The append functions must extend the buffer they are given and keep what
 * it already holds.
 */
#include "support/json/compact.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace json_compact_test {

using nlohmann::json;
using vostrek::json::append_string;
using vostrek::json::append_value;
using vostrek::json::write_value;

TEST(CompactString, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The slash, 0x7f and multi-byte UTF-8 pass through raw, U+2028 and U+0085 included. The zero
  // byte needs the constructor with a length, since one from a plain literal would stop at it.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a/b", R"("a/b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x07\x0b\x0e\x1b\x1f", R"("\u0001\u0007\u000b\u000e\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80\""},
      {"\xc2\x85", "\"\xc2\x85\""},
      {"x\ny\"z", R"("x\ny\"z")"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_string(out, c.text);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(CompactString, EscapesEveryControlCharacter) {
  for (int c = 0; c < 0x20; ++c) {
    std::string out;
    append_string(out, std::string(1, static_cast<char>(c)));
    std::string expected;
    switch (c) {
      case '\b':
        expected = R"("\b")";
        break;
      case '\t':
        expected = R"("\t")";
        break;
      case '\n':
        expected = R"("\n")";
        break;
      case '\f':
        expected = R"("\f")";
        break;
      case '\r':
        expected = R"("\r")";
        break;
      default: {
        constexpr char hex[] = "0123456789abcdef";
        expected = std::string("\"\\u00") + hex[c >> 4] + hex[c & 0xF] + '"';
      }
    }
    EXPECT_EQ(out, expected) << "character " << c;
  }
}

TEST(CompactValue, WritesScalarsAndContainers) {
  struct Case {
    json value;
    std::string expected;
  };
  // The two integer limits would lose digits if they passed through a double. A whole double keeps
  // its ".0" so that it reads back as a double, and NaN, which JSON cannot express, becomes null.
  const Case cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {0, "0"},
      {-42, "-42"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5e-9, "-2.5e-9"},
      {1e300, "1e300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {"text", R"("text")"},
      {json::array(), "[]"},
      {json::object(), "{}"},
      {json::array({1, "two", nullptr, 3.5, json::array({false})}), R"([1,"two",null,3.5,[false]])"},
      {json{{"b", 1}, {"a", json::array({2, 3})}}, R"({"a":[2,3],"b":1})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_value(c.value), c.expected) << c.expected;
  }
}

TEST(CompactValue, ReadsNumbersBackInTheirOwnKinds) {
  // Parsed text keeps integers as integers and 1.0 as a double.
  EXPECT_EQ(write_value(json::parse("[1,-1,1.0,1e2,18446744073709551615,0.30000000000000004]")),
            "[1,-1,1.0,100.0,18446744073709551615,0.30000000000000004]");
}

TEST(CompactValue, SortsMembersByBytesAtEveryDepth) {
  const json value = json::parse(R"({
    "\u00e9": 1, "z": {"b": [ {"y": 1, "x": 2} ], "B": true, "a": null},
    "a": "first", "A": 0, "\u00c0": 2, "aa": 3, "": 4, "a b": 5
  })");
  // '' < 'A' < 'a' < 'a b' < 'aa' < 'z' < 'À' (C3 80) < 'é' (C3 A9)
  EXPECT_EQ(write_value(value),
            "{\"\":4,\"A\":0,\"a\":\"first\",\"a b\":5,\"aa\":3,"
            "\"z\":{\"B\":true,\"a\":null,\"b\":[{\"x\":2,\"y\":1}]},"
            "\"\xc3\x80\":2,\"\xc3\xa9\":1}");
}

TEST(CompactValue, RepeatedNameKeepsLastValue) {
  // The parser has already dropped the first "k", so the writer sees a single member.
  EXPECT_EQ(write_value(json::parse(R"({"k": 1, "j": 0, "k": {"n": 2}})")), R"({"j":0,"k":{"n":2}})");
}

// A braced list of pairs that start with a string becomes an object in nlohmann::json, here with
// one member.
TEST(CompactValue, EscapesMemberNames) { EXPECT_EQ(write_value(json{{"a\"b\n", "\x01"}}), R"({"a\"b\n":"\u0001"})"); }

TEST(CompactValue, AppendsToExistingText) {
  std::string out = "prefix:";
  append_value(out, json{{"k", 1}});
  EXPECT_EQ(out, R"(prefix:{"k":1})");
}

TEST(CompactValue, RefusesBinaryAsProgrammingFault) {
  EXPECT_THROW(write_value(json::binary({1, 2, 3})), std::logic_error);
  // The binary value sits inside an array, so the refusal has to hold at depth and not just for
  // the outermost value.
  EXPECT_THROW(write_value(json::array({json::binary({1})})), std::logic_error);
}

}  // namespace json_compact_test
