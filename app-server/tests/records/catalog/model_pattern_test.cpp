/*
 * Checks searching model names with stored regular expressions, both through a compiled
 * ModelPattern and through model_pattern_search, which takes the pattern text directly. A failed
 * compile is an ordinary result carrying the error text, so callers have to test the outcome
 * before using the match. Compiled patterns and refusals are cached and shared, hence the tests
 * that overflow the cache and call it from several threads.
 */
#include "app_server/records/catalog/model_pattern.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace product_model_pattern_test {

using vostrek::app_server::product::invalid_stored_regex;
using vostrek::app_server::product::model_pattern_cache_capacity;
using vostrek::app_server::product::model_pattern_search;
using vostrek::app_server::product::ModelPattern;

// An unanchored pattern may match in the middle of a name, so "gpt" finds "openai/gpt-5" while
// "^gpt" does not. "^.{5}$" matches "modèl", which has five characters but six bytes.
TEST(ModelPatterns, SearchAnywhereCaseSensitivelyUnlessAnchored) {
  struct Case {
    std::string pattern;
    std::string model;
    bool matches;
  };
  const std::vector<Case> cases{
      {"gpt", "openai/gpt-5", true},     {"^gpt", "openai/gpt-5", false},
      {"^gpt-5$", "gpt-5", true},        {"^gpt-5$", "gpt-5-mini", false},
      {"gpt", "GPT-5", false},           {"mini|nano", "o4-nano", true},
      {"^o[0-9]+(-mini)?$", "o3", true}, {"^o[0-9]+(-mini)?$", "o3-pro", false},
      {"é.", "modèle-é1", true},  // UTF-8: "." takes one whole character
      {"^.{5}$", "modèl", true},
  };
  for (const auto& c : cases) {
    const auto found = model_pattern_search(c.pattern, c.model);
    ASSERT_TRUE(found) << c.pattern;
    EXPECT_EQ(*found, c.matches) << c.pattern << " in " << c.model;
  }
}

TEST(ModelPatterns, AnswerTheEnginesTextForWhatDoesNotCompile) {
  struct Case {
    std::string pattern;
    std::string error;
  };
  // {100} is fine by itself; nested three deep it asks for 100 × 100 × 100 = 1,000,000 copies, and
  // the error names one of the counts. The byte 0xFF cannot occur in UTF-8, and that message does
  // not quote the pattern.
  const std::vector<Case> cases{
      {"(gpt", "missing ): (gpt"},
      {"[a-", "missing ]: [a-"},
      {"a**", "bad repetition operator: **"},
      {"x{2,1}", "invalid repetition size: {2,1}"},
      {"\xFF", "invalid UTF-8"},
      // Nested counts multiply; the engine bounds the whole.
      {"((a{100}){100}){100}", "invalid repetition size: {100}"},
  };
  for (const auto& c : cases) {
    const auto compiled = ModelPattern::compile(c.pattern);
    ASSERT_FALSE(compiled) << c.pattern;
    EXPECT_EQ(compiled.error(), c.error) << c.pattern;
    // The cached refusal reads the same.
    EXPECT_EQ(model_pattern_search(c.pattern, "x").error(), c.error) << c.pattern;
  }
  EXPECT_EQ(invalid_stored_regex("missing ): (gpt"), "invalid stored harness regex: missing ): (gpt");
}

// The limit applies to the pattern, not to the text searched: a pattern of 500 bytes still runs
// over 600 characters, and one more byte in the pattern is refused.
TEST(ModelPatterns, CompileNothingLongerThanFiveHundredBytes) {
  const std::string longest(500, 'a');
  ASSERT_TRUE(ModelPattern::compile(longest));
  EXPECT_TRUE(ModelPattern::compile(longest)->search(std::string(600, 'a')));
  const auto refused = ModelPattern::compile(longest + "a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "pattern longer than 500 bytes");
}

// The final "!" rules out a match, which would drive a backtracking engine through every way of
// splitting the 5000 letters.
TEST(ModelPatterns, StayLinearOnPatternsThatBacktrackElsewhere) {
  // Nested quantifiers take exponential time in a backtracking engine.
  const std::string model = std::string(5000, 'a') + "!";
  const auto found = model_pattern_search("^(a+)+$", model);
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
}

TEST(ModelPatterns, KeepMatchingRightPastTheCacheCapacity) {
  // More distinct patterns than the cache holds: it starts over and every
  // pattern still means itself.
  for (std::size_t i = 0; i < model_pattern_cache_capacity + 10; ++i) {
    // Anchored at both ends so that neighbours cannot stand in for each other: "^m1$" must refuse
    // "m10", the text the last check builds for i = 1. A mix-up in the cache would show up here.
    const std::string pattern = "^m" + std::to_string(i) + "$";
    const auto compiled = ModelPattern::compile(pattern);
    ASSERT_TRUE(compiled) << pattern;
    EXPECT_EQ(compiled->pattern(), pattern);
    EXPECT_TRUE(compiled->search("m" + std::to_string(i)));
    EXPECT_FALSE(compiled->search("m" + std::to_string(i) + "0"));
  }
}

// Eight threads walk the same 50 patterns, each one step ahead of the previous thread, so lookups
// of a pattern overlap with its first compile.
TEST(ModelPatterns, AreSharedSafelyBetweenThreads) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&wrong, t] {
      for (int i = 0; i < 200; ++i) {
        // The closing "-" keeps "^p1-" from matching "p10-x".
        const std::string pattern = "^p" + std::to_string((i + t) % 50) + "-";
        const auto found = model_pattern_search(pattern, "p" + std::to_string((i + t) % 50) + "-x");
        const auto other = model_pattern_search(pattern, "q-x");
        if (!found || !*found || !other || *other) wrong.fetch_add(1);
      }
    });
  }
  // All threads must be joined before the count is read, and destroying a thread that is still
  // joinable would end the program.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace product_model_pattern_test
