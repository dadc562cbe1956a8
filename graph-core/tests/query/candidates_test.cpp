// Discovery candidates: their JSON forms, and the do-nothing index refusing
// discovery.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "graph/search_index.h"
#include "graph/query/candidates.h"
#include "support/json/record.h"
#include "testing/coroutines.h"

namespace vostrek::graph {
namespace query_candidates_test {

// The object form matches members by name. The text leaves out description, aliases, categories
// and useCases, so the reader has to supply empty values for them, while the unknown `extra` is
// skipped without an error. The icon stays a raw JSON value, here a plain string.
TEST(TextCandidateTest, ObjectFormDefaultsTheListsAndIgnoresOtherMembers) {
  auto read = json::read_text<TextCandidate>(
      R"({"id":"symbol:user","name":"user","kind":"symbol","icon":"user","extra":1,"tags":["person"]})");
  ASSERT_TRUE(read) << read.error().message_with_position();
  EXPECT_EQ(read->id, "symbol:user");
  EXPECT_EQ(read->description, "");
  EXPECT_TRUE(read->aliases.empty());
  EXPECT_EQ(read->tags, std::vector<std::string>{"person"});
  EXPECT_EQ(read->icon, nlohmann::json("user"));
}

TEST(TextCandidateTest, WritesAllNineMembersInOrderAndReadsThemBackAsAnArray) {
  TextCandidate candidate{"image:1", "Logo", "", {}, {"brand"}, {}, {"header"}, "image", {{"assetId", "a"}}};
  const std::string text = json::write_text(candidate);
  // Comparing the exact text pins the member order and shows that empty strings and lists are
  // written out, not dropped.
  EXPECT_EQ(text, R"({"id":"image:1","name":"Logo","description":"","aliases":[],"categories":["brand"],"tags":[],)"
                  R"("useCases":["header"],"kind":"image","icon":{"assetId":"a"}})");
  // The array form goes by position, so each empty list still has to hold its place for the later
  // values to land in the right member.
  auto positional =
      json::read_text<TextCandidate>(R"(["image:1","Logo","",[],["brand"],[],["header"],"image",{"assetId":"a"}])");
  ASSERT_TRUE(positional) << positional.error().message_with_position();
  EXPECT_EQ(*positional, candidate);
}

TEST(TextCandidateTest, RefusesWhatTheReaderMustRefuse) {
  // The arrays of eight and ten values sit on either side of the nine that are required, so a
  // short or long array is refused, not padded or cut.
  const char* cases[] = {
      R"({"name":"user","kind":"symbol","icon":"user"})",                         // missing id
      R"({"id":"a","id":"b","name":"user","kind":"symbol","icon":"user"})",       // repeated key
      R"({"id":"a","name":"user","kind":"symbol","icon":"user","aliases":"x"})",  // wrong type
      R"(["a","user","",[],[],[],[],"symbol"])",                                  // eight values
      R"(["a","user","",[],[],[],[],"symbol","user",1])",                         // ten values
      R"("a")",                                                                   // not a record
  };
  for (const char* text : cases) EXPECT_FALSE(json::read_text<TextCandidate>(text)) << text;
}

TEST(TextCandidateTest, DoNothingIndexRefusesDiscovery) {
  NoSearchIndex index;
  boost::asio::io_context io;
  // The optional tells a coroutine that never finished from one that finished with an error.
  std::optional<GraphResult<std::vector<TextCandidate>>> result;
  vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> {
    auto discovering = index.discover_candidates(nullptr, {}, "user", 5);
    result = co_await std::move(discovering);
  });
  io.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().display(), "graph engine failed: catalog candidate retrieval unavailable");
}

}  // namespace query_candidates_test
}  // namespace vostrek::graph
