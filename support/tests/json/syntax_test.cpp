// Strict JSON text: what is accepted, and the exact message and place of
// every refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "support/json/record.h"

namespace vostrek::json {
namespace json_syntax_test {

// Feeds texts to read_text<nlohmann::json> and checks either the value that comes out or the exact
// refusal. One table of malformed texts carries the refusals: outcome turns each read into a
// single string, "ok" or the message with its line and column, which is compared with the row's.
// The other tests cover the accepted grammar, the nesting limit with help from closers, the type
// given to numbers, and repeated names. They share no state and can run in any order.
struct SyntaxCase {
  // Owning, so that a text may hold a NUL byte: std::string("\"a\0b\"", 5) keeps all five bytes,
  // while the plain literal would end after the a.
  std::string text;
  std::string expected;  // message with position
};

// Closes pairs opened with `[{"a":`. The object is the inner one of a pair, so its brace comes
// first: closers(2) gives `}]}]`.
std::string closers(int pairs) {
  std::string text;
  for (int i = 0; i < pairs; ++i) text += "}]";
  return text;
}

std::string outcome(std::string_view text) {
  auto read = read_text<nlohmann::json>(text);
  if (read) return "ok";
  // A generic JSON value takes any type, so a refusal can only be one of syntax. The check doesn't
  // end the test, and the message is still compared.
  EXPECT_EQ(read.error().kind, ReadError::Kind::syntax) << text;
  return read.error().message_with_position();
}

TEST(JsonSyntax, RefusesMalformedTextWithTheMessageAndPlaceOfTheFault) {
  const SyntaxCase cases[] = {
      // Values and the end of input.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"\f1", "expected value at line 1 column 1"},
      {"\xc2\xa0"
       "1",
       "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}}", "trailing characters at line 1 column 3"},
      // Literals.
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[fals]", "expected ident at line 1 column 6"},
      {"True", "expected value at line 1 column 1"},
      // Arrays.
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1,,2]", "expected value at line 1 column 4"},
      // Objects.
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"{'a':1}", "key must be a string at line 1 column 2"},
      // Numbers.
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"[-]", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ea", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1x", "trailing characters at line 1 column 2"},
      // Strings and escapes.
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\'\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12zz\"", "invalid escape at line 1 column 7"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {std::string("\"a\0b\"", 5),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      // Ill-formed UTF-8 is judged when the string is complete.
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"ab\xc0\xaf\"", "invalid unicode code point at line 1 column 6"},        // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},      // surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},  // above U+10FFFF
      {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 4"},          // cut short
      {"{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},          // in a member name
      {"[1,{\"skip\":\"\x80\"}]", "invalid unicode code point at line 1 column 14"},
      {"\"\xff\\q\"", "invalid escape at line 1 column 4"},  // the escape is met first
      // Places across lines count bytes after the last newline.
      {"[\n1,\n2\n3]", "expected `,` or `]` at line 4 column 1"},
      {"{\r\n\"a\":\r\n}", "expected value at line 3 column 1"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << "text: " << c.text;
}

TEST(JsonSyntax, AcceptsEveryFormOfRfc8259) {
  const auto value = read_text<nlohmann::json>(
      " \t\r\n{\"a\" : [1, -2, 3.5e1, 1E-2, 0.25, true, false, null, \"x\\n\\u00e9\\uD83D\\uDE00\\/\"],"
      "\"\":{}, \"\xc3\xa9\":[]}\n");
  ASSERT_TRUE(value) << value.error().with_path();
  EXPECT_EQ((*value)["a"],
            nlohmann::json::parse(R"([1, -2, 35.0, 0.01, 0.25, true, false, null, "x\n\u00e9\uD83D\uDE00/"])"));
  EXPECT_EQ((*value)[""], nlohmann::json::object());
  EXPECT_EQ((*value)["\xc3\xa9"], nlohmann::json::array());
}

// Open arrays and objects count together. The 128th opening is refused where it stands, which
// gives column 128 for a run of brackets.
TEST(JsonSyntax, LimitsNestingTo127Levels) {
  const std::string deepest = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(outcome(deepest), "ok");
  // The innermost 1 is a scalar and adds no level.
  const std::string objects = [] {
    std::string text;
    for (int i = 0; i < 127; ++i) text += "{\"a\":";
    text += "1";
    for (int i = 0; i < 127; ++i) text += "}";
    return text;
  }();
  EXPECT_EQ(outcome(objects), "ok");
  EXPECT_EQ(outcome(std::string(128, '[') + std::string(128, ']')), "recursion limit exceeded at line 1 column 128");
  // 63 pairs make 126 levels, so `[1]` is the 127th and passes, while the second bracket of
  // `[[1]]` is the 128th. Each pair is six bytes long, so mixed has 378 bytes and that bracket
  // stands at column 380.
  std::string mixed;
  for (int i = 0; i < 63; ++i) mixed += "[{\"a\":";
  EXPECT_EQ(outcome(mixed + "[1]" + closers(63)), "ok");
  EXPECT_EQ(outcome(mixed + "[[1]]" + closers(63)),
            "recursion limit exceeded at line 1 column " + std::to_string(mixed.size() + 2));
}

TEST(JsonSyntax, KeepsIntegersExactAndFloatsApart) {
  struct NumberCase {
    std::string text;
    nlohmann::json::value_t type;
  };
  // Integers stay exact while they fit: unsigned from zero to 2^64 - 1, signed below zero down to
  // -2^63. One step past either end gives a float instead of wrapping or failing. An exponent
  // makes a float even of a whole number such as 1e2, and `-0` is a float because an integer zero
  // can't carry the sign.
  const NumberCase cases[] = {
      {"0", nlohmann::json::value_t::number_unsigned},
      {"18446744073709551615", nlohmann::json::value_t::number_unsigned},
      {"-9223372036854775808", nlohmann::json::value_t::number_integer},
      {"-1", nlohmann::json::value_t::number_integer},
      {"18446744073709551616", nlohmann::json::value_t::number_float},
      {"-9223372036854775809", nlohmann::json::value_t::number_float},
      {"-0", nlohmann::json::value_t::number_float},
      {"1.0", nlohmann::json::value_t::number_float},
      {"1e2", nlohmann::json::value_t::number_float},
  };
  for (const auto& c : cases) {
    const auto value = read_text<nlohmann::json>(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(value->type(), c.type) << c.text;
  }
  EXPECT_EQ(read_text<nlohmann::json>("18446744073709551615")->get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(read_text<nlohmann::json>("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
  // -0.0 == 0.0 holds, so an ordinary comparison would miss a lost sign.
  EXPECT_TRUE(std::signbit(read_text<nlohmann::json>("-0")->get<double>()));
  // A number too small for a double becomes zero and is accepted, whereas 1e400 is refused as out
  // of range.
  EXPECT_EQ(read_text<nlohmann::json>("1e-400")->get<double>(), 0.0);
  EXPECT_EQ(read_text<nlohmann::json>("0.1")->get<double>(), 0.1);
  EXPECT_EQ(read_text<nlohmann::json>("123456789012345678901234567890")->get<double>(), 1.2345678901234568e29);
}

// The later `a` replaces the 1 whole, even though its type differs, and no error is raised.
TEST(JsonSyntax, GenericValueKeepsTheLastOfRepeatedNames) {
  const auto value = read_text<nlohmann::json>(R"({"a":1,"b":2,"a":{"c":3}})");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, nlohmann::json::parse(R"({"a":{"c":3},"b":2})"));
}

}  // namespace json_syntax_test
}  // namespace vostrek::json
