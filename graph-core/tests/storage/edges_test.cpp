/*
 * Tests which stored edges a reader may see, which accepted edge counts as a duplicate of another,
 * and how rows become edge records. Edges are inserted directly with a chosen project, thread,
 * state and owner, and the reader's scope is then varied against them. Scope decides first:
 * outside it an edge looks missing, while inside it state and ownership decide between a result
 * and a denial. Conversion runs on the rows that are read, so a damaged edge fails the read.
 */
#include "graph/storage/sqlite/edges.h"

#include <gtest/gtest.h>

#include "fixtures/store_tables.h"

namespace vostrek::graph::storage {
namespace storage_edges_test {

using testing::failure_of;
using testing::reader;

class StoreEdgesTest : public testing::StoreTablesTest {
 protected:
  // A missing project is written as SQL NULL, which marks an edge that stands in its thread alone.
  // The id is taken right after the insert, before another insert can change it.
  std::int64_t edge(std::optional<std::int64_t> project, std::int64_t thread, std::int64_t left, std::int64_t right,
                    std::string_view state, std::int64_t owner, std::string_view key) {
    sql(
        fmt::format("INSERT INTO edges(project_id,thread_id,left_id,right_id,state,owner_interaction_id,client_key) "
                    "VALUES ({},{},{},{},'{}',{},'{}')",
                    project ? std::to_string(*project) : "NULL", thread, left, right, state, owner, key));
    return last_id();
  }
};

TEST_F(StoreEdgesTest, VisibleFollowsScopeStateAndOwnership) {
  std::int64_t me = interaction(std::nullopt, 1);
  std::int64_t other = interaction(std::nullopt, 1);
  std::int64_t a = node(std::nullopt, 1, "accepted", me, "a");
  std::int64_t b = node(std::nullopt, 1, "accepted", me, "b");
  std::int64_t own_draft = edge(std::nullopt, 1, a, b, "draft", me, "e1");
  std::int64_t stopped = edge(std::nullopt, 1, a, b, "stopped", me, "e2");
  std::int64_t accepted = edge(std::nullopt, 1, a, b, "accepted", other, "e3");
  // Accepted and owned by the reader, so the thread is the one thing that can hide it.
  std::int64_t elsewhere = edge(std::nullopt, 2, a, b, "accepted", me, "e4");
  // An empty `expected` means the read succeeds. Otherwise it is a format string whose `{}`
  // receives the edge id.
  struct Case {
    const char* name;
    std::int64_t reader_node;
    std::int64_t id;
    const char* expected;
  } cases[] = {
      {"own draft", me, own_draft, ""},
      {"another's draft", other, own_draft, "access denied: edge {} is not readable by this interaction"},
      {"stopped", me, stopped, "access denied: edge {} is not readable by this interaction"},
      {"accepted", me, accepted, ""},
      // No probe beyond the scope: another thread's edge looks missing.
      {"other thread", me, elsewhere, "not found: edge {}"},
      {"missing", me, 999, "not found: edge {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = edges::visible(*db, reader(std::nullopt, 1, c.reader_node), EdgeId::unchecked(c.id));
    if (std::string_view(c.expected).empty()) {
      ASSERT_TRUE(read) << failure_of(read);
      EXPECT_EQ(read->edge.endpoints[0].value(), a);
      EXPECT_EQ(read->edge.endpoints[1].value(), b);
    } else {
      // `fmt::runtime` is needed because the pattern comes from the table and cannot be checked at
      // compile time.
      EXPECT_EQ(failure_of(read), fmt::format(fmt::runtime(c.expected), c.id));
    }
  }
}

TEST_F(StoreEdgesTest, AnAcceptedDuplicateJoinsTheSameEndsInTheSameProjectOrThread) {
  std::int64_t me = interaction(std::nullopt, 1);
  std::int64_t other = interaction(std::nullopt, 1);
  std::int64_t a = node(std::nullopt, 1, "draft", me, "a");
  std::int64_t b = node(std::nullopt, 1, "draft", me, "b");
  std::int64_t c = node(std::nullopt, 1, "draft", me, "c");
  std::int64_t draft = edge(std::nullopt, 1, a, b, "draft", me, "mine");
  std::int64_t lone = edge(std::nullopt, 1, a, c, "draft", me, "lone");
  std::int64_t accepted_ab = edge(std::nullopt, 1, a, b, "accepted", other, "theirs");
  // In thread 1 without a project, b and c are joined by a draft alone; their accepted edges lie
  // in thread 2 and in project 7. This makes the same pair give nothing for a standalone reader
  // and `project_bc` for a reader in project 7.
  edge(std::nullopt, 1, b, c, "draft", other, "their-draft");
  edge(std::nullopt, 2, b, c, "accepted", other, "other-thread");
  // Shares thread number 1 with `lone` but has a project, so the thread number alone must not make
  // it a match.
  edge(7, 1, a, c, "accepted", other, "in-project");
  std::int64_t project_bc = edge(7, 3, b, c, "accepted", other, "project-other-thread");
  // `id` is the edge to leave out of the search, so an accepted edge is not reported as its own
  // duplicate. The ends are passed separately and need not be those of `id`: the third case passes
  // `draft`, which joins a and b, with the ends b and c.
  struct Case {
    const char* name;
    std::optional<std::int64_t> project;
    std::int64_t id;
    std::int64_t left;
    std::int64_t right;
    std::optional<std::int64_t> found;
  } cases[] = {
      {"an accepted edge of the thread", std::nullopt, draft, a, b, accepted_ab},
      {"the accepted edge itself", std::nullopt, accepted_ab, a, b, std::nullopt},
      {"only drafts or other threads join them", std::nullopt, draft, b, c, std::nullopt},
      {"a project edge does not count without the project", std::nullopt, lone, a, c, std::nullopt},
      {"in a project, any of its threads", 7, draft, b, c, project_bc},
      {"in a project, the standalone thread does not count", 7, draft, a, b, std::nullopt},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // The reader stays in thread 1 throughout. With project 7 the match still comes from thread 3,
    // so the project replaces the thread as the scope.
    auto found = edges::accepted_duplicate(*db, reader(each.project, 1, me), EdgeId::unchecked(each.id),
                                           NodeId::unchecked(each.left), NodeId::unchecked(each.right));
    ASSERT_TRUE(found) << failure_of(found);
    std::optional<std::int64_t> id;
    if (*found) id = (*found)->value();
    EXPECT_EQ(id, each.found);
  }
}

TEST(EdgeConversionTest, ChecksIdsInOrder) {
  // The row fields are id, left end, right end, state and owner. Several rows hold more than one
  // bad value, and the error shows which check comes first: {0, 0, 2, "bogus", 0} reports the id,
  // and {1, 1, 2, "Draft", 0} reports the state before the owner.
  struct Case {
    EdgeRow row;
    const char* expected;
  } cases[] = {
      {{0, 0, 2, "bogus", 0}, "graph engine failed: database returned an invalid edge ID"},
      {{1, 0, 2, "draft", 5}, "graph engine failed: database returned an invalid node ID"},
      {{1, 1, -2, "draft", 5}, "graph engine failed: database returned an invalid node ID"},
      {{1, 1, 2, "Draft", 0}, "graph engine failed: unknown record state Draft"},
      {{1, 1, 2, "draft", 0}, "graph engine failed: database returned an invalid node ID"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(EdgeRecord::try_from(c.row)), c.expected);
  auto ok = EdgeRecord::try_from({3, 1, 2, "accepted", 9});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->owner_interaction_id.value(), 9);
  EXPECT_EQ(failure_of(edges::valid_edge_id(0)), "graph engine failed: database returned an invalid edge ID");
}

TEST_F(StoreEdgesTest, DamagedStoredEdgeFailsTheRead) {
  std::int64_t me = interaction(std::nullopt, 1);
  // The edge is accepted and in the reader's thread, so scope and state let it through and the
  // left end 0 is what fails. The result must be an engine failure, not "not found" or a denial.
  damaged(
      fmt::format("INSERT INTO edges(id,thread_id,left_id,right_id,state,owner_interaction_id,client_key) VALUES "
                  "(50,1,0,3,'accepted',{},'x')",
                  me));
  EXPECT_EQ(failure_of(edges::visible(*db, reader(std::nullopt, 1, me), EdgeId::unchecked(50))),
            "graph engine failed: database returned an invalid node ID");
}

}  // namespace storage_edges_test
}  // namespace vostrek::graph::storage
