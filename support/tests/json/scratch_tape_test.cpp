// Reads share one tape per thread: nothing of one read may leak into the
// next, and a read made inside another's codec must not disturb it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/json/record.h"

namespace scratch_test {

struct Inner {
  std::int64_t x = 0;
  std::string s;
};

// A member whose JSON string holds a JSON document of its own, read while
// the outer read still walks its tape.
struct Embedded {
  Inner inner;
};

struct Outer {
  std::string before;
  Embedded embedded;
  std::string after;
  std::vector<std::int64_t> numbers;
};

}  // namespace scratch_test

namespace vostrek::json {

using namespace scratch_test;

template <>
struct Shape<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto members = json::members(json::required("x", &Inner::x), json::required("s", &Inner::s));
};

template <>
struct Codec<Embedded> {
  static bool read(Reader& in, Embedded& out) {
    std::string text;
    if (!in.read_string(text)) return false;
    auto inner = read_text<Inner>(text);
    if (!inner) return in.fail("embedded: " + inner.error().message_with_position());
    out.inner = std::move(*inner);
    return true;
  }
  static void write(Writer& out, const Embedded& value) { out.write_string(write_text(value.inner)); }
};

template <>
struct Shape<Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr auto members =
      json::members(json::required("before", &Outer::before), json::required("embedded", &Outer::embedded),
                    json::required("after", &Outer::after), json::defaulted("numbers", &Outer::numbers));
};

namespace json_scratch_tape_test {

TEST(JsonScratchTape, SuccessiveReadsKeepNothingOfTheOneBefore) {
  struct Step {
    std::string text;
    std::string expected;  // the value written back, or the error with its position
  };
  const Step steps[] = {
      {R"({"x":1,"s":"tab\there \u00e9 \"q\""})", R"({"x":1,"s":"tab\there é \"q\""})"},
      {R"({"x":2,"s":"plain"})", R"({"x":2,"s":"plain"})"},
      {R"({"x":3,"s":"unterminated)", "s: EOF while parsing a string at line 1 column 24"},
      {R"({"x":4,"s":"a\nb"})", R"({"x":4,"s":"a\nb"})"},
      {"\n\n{\"x\":true}", "x: invalid type: boolean `true`, expected i64 at line 3 column 9"},
      {R"({"x":5,"s":""})", R"({"x":5,"s":""})"},
  };
  for (const Step& step : steps) {
    auto read = read_text<Inner>(step.text);
    const std::string outcome = read ? write_text(*read) : read.error().with_path();
    EXPECT_EQ(outcome, step.expected) << step.text;
  }
}

TEST(JsonScratchTape, ValuesAndTextsTakeTurns) {
  // A read from a value has no position; one from text right after it has.
  EXPECT_FALSE(read_value<Inner>(nlohmann::json{{"x", "no"}, {"s", "v"}}).error().position.has_value());
  auto from_text = read_text<Inner>(R"({"x":"no","s":"v"})");
  ASSERT_FALSE(from_text);
  EXPECT_EQ(from_text.error().with_path(), "x: invalid type: string \"no\", expected i64 at line 1 column 9");
  auto from_value = read_value<Inner>(nlohmann::json{{"x", 7}, {"s", "v\"w"}});
  ASSERT_TRUE(from_value);
  EXPECT_EQ(from_value->s, "v\"w");
}

TEST(JsonScratchTape, AReadInsideACodecLeavesTheOuterReadIntact) {
  const std::string text = fmt::format(R"({{"before":"b\u0041","embedded":{},"after":"a\tz","numbers":[1,2,3]}})",
                                       nlohmann::json(R"({"x":9,"s":"in\"ner"})").dump());
  auto read = read_text<Outer>(text);
  ASSERT_TRUE(read) << read.error().with_path();
  EXPECT_EQ(read->before, "bA");
  EXPECT_EQ(read->embedded.inner.x, 9);
  EXPECT_EQ(read->embedded.inner.s, "in\"ner");
  EXPECT_EQ(read->after, "a\tz");
  EXPECT_EQ(read->numbers, (std::vector<std::int64_t>{1, 2, 3}));

  // The nested read's failure is reported by the outer one at its place.
  auto failed = read_text<Outer>(R"({"before":"","embedded":"{\"x\":","after":""})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().with_path(),
            "embedded: embedded: EOF while parsing a value at line 1 column 5 at line 1 column 33");
}

TEST(JsonScratchTape, LargeAndSmallDocumentsAlternate) {
  // Past the size a thread keeps between reads, then small again.
  std::string large = "[";
  for (int i = 0; i < 300000; ++i) large += i == 0 ? "1" : ",1";
  large += "]";
  for (int round = 0; round < 2; ++round) {
    auto numbers = read_text<std::vector<std::int64_t>>(large);
    ASSERT_TRUE(numbers);
    EXPECT_EQ(numbers->size(), 300000u);
    auto small = read_text<Inner>(R"({"x":1,"s":"\u20ac"})");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->s, "\xE2\x82\xAC");
  }
}

TEST(JsonScratchTape, ThreadsReadAtTheSameTime) {
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < 500; ++i) {
        const std::string s = fmt::format("t{}\\n{}", t, i);
        auto read = read_text<Inner>(fmt::format(R"({{"x":{},"s":"{}"}})", i, s));
        if (!read || read->x != i || read->s != fmt::format("t{}\n{}", t, i)) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace json_scratch_tape_test
}  // namespace vostrek::json
