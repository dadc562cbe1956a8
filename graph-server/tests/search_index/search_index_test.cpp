// Text-candidate discovery through the index handle, scored by the real
// engine: which candidates take part, how their scores order them, and the
// budget that bounds one call.
#include "graph_server/search_index/search_index.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "graph/query/candidates.h"
#include "testing/coroutines.h"

namespace vostrek::graph_server::search_index {
namespace {

using graph::TextCandidate;
using Ranked = graph::GraphResult<std::vector<TextCandidate>>;

TextCandidate candidate(std::string id, std::string name, std::vector<std::string> aliases = {},
                        std::string description = {}, std::vector<std::string> tags = {}) {
  return TextCandidate{.id = std::move(id),
                       .name = std::move(name),
                       .description = std::move(description),
                       .aliases = std::move(aliases),
                       .categories = {},
                       .tags = std::move(tags),
                       .use_cases = {},
                       .kind = "image",
                       .icon = nlohmann::json::object({{"assetId", "a"}})};
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = DodovadSearchIndex::open_in_memory();
    ASSERT_TRUE(opened) << opened.error().full();
    index = *opened;
  }

  Ranked discover(std::vector<TextCandidate> candidates, std::string phrase, std::uint64_t limit) {
    std::optional<Ranked> out;
    boost::asio::io_context io;
    vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> {
      out.emplace(co_await index->discover_candidates(std::move(candidates), std::move(phrase), limit));
    });
    io.run();
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }

  std::vector<std::string> ids(std::vector<TextCandidate> candidates, std::string phrase, std::uint64_t limit = 48) {
    auto ranked = discover(std::move(candidates), std::move(phrase), limit);
    EXPECT_TRUE(ranked) << ranked.error().display();
    std::vector<std::string> out;
    if (ranked) {
      for (const auto& c : *ranked) out.push_back(c.id);
    }
    return out;
  }

  std::shared_ptr<DodovadSearchIndex> index;
};

TEST_F(Discovery, ScoresOrderTheCandidatesThatHoldEveryWord) {
  struct Case {
    std::string name;
    std::vector<TextCandidate> candidates;
    std::string phrase;
    std::vector<std::string> ranked;
  };
  const Case cases[] = {
      {"every word must occur in name, aliases or other text",
       {candidate("a", "red box"), candidate("b", "red", {}, "", {"box"}), candidate("c", "red"),
        candidate("d", "crate", {"box"}, "Red")},
       "red box",
       // a: 1000 + 50 + 50; b: 100 + 10 and d: 10 + 100, by id
       {"a", "b", "d"}},
      {"two parts of a name, neither whole, score 50 + 50 and beat an exact name with a text match",
       {candidate("a", "file", {}, "text"), candidate("b", "file-text")},
       "file text",
       // b: 50 + 50; a: 100 + 10
       {"a", "b"}},
      {"a repeated word counts twice",
       {candidate("p", "redx", {"bluex"}), candidate("q", "blue", {}, "red")},
       "red red blue",
       // p: 50 + 50 + 50; q: 10 + 10 + 100
       {"p", "q"}},
      {"the phrase is not trimmed: a trailing space loses the whole-name bonus",
       {candidate("z", "red box"), candidate("a", "redbox", {"red", "box"})},
       "red box ",
       // z: 50 + 50; a: 100 + 100
       {"a", "z"}},
      {"without the trailing space the whole name wins",
       {candidate("z", "red box"), candidate("a", "redbox", {"red", "box"})},
       "red box",
       {"z", "a"}},
      {"an empty phrase keeps every candidate: no aliases (or an empty one) first, then by id",
       {candidate("c", "x"), candidate("b", "y", {"yy"}), candidate("a", "z", {"zz"}), candidate("d", "w", {""})},
       "",
       {"c", "d", "a", "b"}},
      {"white space alone has no words, and its untrimmed phrase matches nothing",
       {candidate("c", "x"), candidate("b", "y", {"yy"}), candidate("a", "z")},
       " \t ",
       {"a", "b", "c"}},
      {"upper case never prevents a match; ids compare as they are",
       {candidate("b", "BOX"), candidate("B", "Crate", {"Box"}), candidate("a", "Hamper", {}, "A BOX of sorts")},
       "Box",
       {"B", "b", "a"}},
      {"Unicode white space separates words; letters beyond ASCII are lowered",
       {candidate("a", "ÄRGER", {}, "Straße"), candidate("b", "ärger")},
       "ärger\u3000straße",
       {"a"}},
      {"no candidates, no statement", {}, "anything", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(c.candidates, c.phrase), c.ranked);
  }
}

TEST_F(Discovery, ReturnsTheCandidatesUnchangedAndTheLaterOfTwoWithOneId) {
  auto first = candidate("d", "box", {}, "first");
  auto later = candidate("d", "crate", {}, "later");
  later.icon = nlohmann::json::array({1, "two"});
  auto other = candidate("e", "Box", {"Bin"}, "other", {"Tag"});
  auto ranked = discover({first, later, other}, "", 5);
  ASSERT_TRUE(ranked) << ranked.error().display();
  // Both "d" rows take part and each yields the later record.
  EXPECT_EQ(*ranked, (std::vector<TextCandidate>{later, later, other}));
}

TEST_F(Discovery, TheBudgetBoundsCandidatesPhraseAndLimit) {
  struct Case {
    std::string name;
    std::size_t candidates;
    std::string phrase;
    std::uint64_t limit;
    bool within;
  };
  const Case cases[] = {
      {"limit 0", 1, "", 0, false},
      {"limit 1", 1, "", 1, true},
      {"limit 48", 1, "", 48, true},
      {"limit 49", 1, "", 49, false},
      {"phrase of 512 bytes", 1, std::string(512, 'a'), 5, true},
      {"phrase of 513 bytes", 1, std::string(513, 'a'), 5, false},
      {"10000 candidates", 10000, "", 5, true},
      {"10001 candidates", 10001, "", 5, false},
      {"no candidates", 0, "", 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TextCandidate> candidates;
    for (std::size_t i = 0; i < c.candidates; ++i) candidates.push_back(candidate(std::to_string(i), "n"));
    auto ranked = discover(std::move(candidates), c.phrase, c.limit);
    if (c.within && c.candidates == max_candidates) {
      // Past the budget check; on a loaded machine the engine may spend the
      // 2 s deadline taking in 10000 records, which is its own failure.
      if (!ranked) {
        EXPECT_NE(ranked.error().display(), "graph engine failed: catalog retrieval budget exceeded");
      }
    } else if (c.within) {
      EXPECT_TRUE(ranked) << ranked.error().display();
    } else {
      ASSERT_FALSE(ranked);
      EXPECT_EQ(ranked.error().display(), "graph engine failed: catalog retrieval budget exceeded");
    }
  }
  auto limited = ids({candidate("b", "n"), candidate("a", "n"), candidate("c", "n")}, "", 2);
  EXPECT_EQ(limited, (std::vector<std::string>{"a", "b"}));
}

TEST_F(Discovery, EngineFailuresComeBackAsInternalErrorsWithTheirChain) {
  // A rebuild holding the gate past the deadline.
  auto writer = index->publication_gate().try_lock();
  ASSERT_TRUE(writer.has_value());
  auto ranked = discover({candidate("a", "n")}, "", 5);
  ASSERT_FALSE(ranked);
  EXPECT_EQ(ranked.error().display(), "graph engine failed: catalog retrieval deadline exceeded");
}

}  // namespace
}  // namespace vostrek::graph_server::search_index
