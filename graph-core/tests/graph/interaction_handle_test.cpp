/*
 * Opens graph writers over a real test database and compares the scope they end up with, along
 * with the rows that opening leaves behind. Two ways of opening are covered: by node, which also
 * creates the completion's rows on first use, and by an interaction plus epoch, which writes
 * nothing. Most tests seed nodes with raw SQL, run the opening through scope_of, then read row
 * counts for the completion tables as one string. A refused or failed opening must leave those
 * counts as they were.
 */
#include "graph/interaction_handle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "fixtures/db_fixture.h"
#include "support/async/co_try.h"

namespace vostrek::graph {
namespace graph_interaction_handle_test {

namespace asio = boost::asio;
using testing::DbFixture;

class WriterTest : public DbFixture {};

// Rows of completion states, revisions, authorities, events, permissions, contracts.
constexpr std::string_view completion_rows =
    "SELECT (SELECT count(*) FROM completion_states)||'|'||(SELECT count(*) FROM current_revisions)||'|'||"
    "(SELECT count(*) FROM completion_authorities)||'|'||(SELECT count(*) FROM graph_projection_outbox)||'|'||"
    "(SELECT count(*) FROM interaction_permissions)||'|'||(SELECT count(*) FROM completion_contracts)";

// Futures need a default value, which a writer has not: tests look at its scope.
asio::awaitable<GraphResult<InteractionScope>> scope_of(asio::awaitable<GraphResult<GraphWriter>> opening) {
  // A failed opening leaves here with its error, so tests can check the refusal text on the result
  // of scope_of. On success the scope is handed over and the writer itself does not outlive the
  // coroutine.
  VOSTREK_CO_TRY(writer, std::move(opening));
  co_return writer->scope();
}

// Gives back the six counts joined by bars, such as 1|1|1|1|0|0. A database failure comes back as
// its text in the same string, so the comparison in the test fails and prints the cause.
std::string completion_counts(GraphDatabase& db) {
  auto connection = db.store().acquire_sync();
  if (!connection) return connection.error().display();
  auto statement = connection->prepare(completion_rows);
  if (!statement) return statement.error().text();
  auto row = statement->step();
  // Covers both a step that failed and a step that succeeded without yielding a row.
  if (!row || !*row) return "no row";
  auto text = (*row)->get<std::string>(0);
  return text ? *text : text.error().text();
}

TEST_F(WriterTest, WriterForSubgraphRefusesAnythingButAnAcceptedTopLevelInteraction) {
  // Node 1 is the valid owner that nodes 3 and 4 refer to. Nodes 2, 3 and 4 each miss one
  // condition: accepted state, no owner, or the right kind.
  sql("INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key) VALUES "
      "(1,7,3,'user-interaction','user','a','a','accepted',NULL,NULL),"
      "(2,7,3,'user-interaction','user','b','b','draft',NULL,NULL),"
      "(3,7,3,'user-interaction','user','c','c','accepted',1,'child'),"
      "(4,7,3,'concept','box','d','d','accepted',1,'concept')");
  const struct {
    const char* name;
    std::int64_t node;
  } cases[] = {
      {"draft interaction", 2}, {"owned by another interaction", 3}, {"not an interaction", 4}, {"missing", 99}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto writer = run(scope_of(writer_for_subgraph(db(), NodeId::unchecked(c.node))));
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().display(), "access denied: graph writer requires an accepted user-interaction node");
    auto by_token =
        run(scope_of(writer_for_completion_authority(db(), {.interaction = NodeId::unchecked(c.node), .epoch = 1})));
    ASSERT_FALSE(by_token);
    EXPECT_EQ(by_token.error().display(), "access denied: graph writer requires an accepted user-interaction node");
    // Checked after both openings, so neither refusal may have initialised any part of the
    // completion.
    EXPECT_EQ(completion_counts(db()), "0|0|0|0|0|0");
  }
}

TEST_F(WriterTest, WriterForSubgraphInitialisesTheCompletionScopeOnce) {
  // Node 2 belongs to thread 5, which has a graph_imports row, and that is what makes its scope
  // imported. Node 1 is in thread 3, which has none.
  sql("INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state) VALUES "
      "(1,7,3,'user-interaction','user','a','a','accepted'),(2,NULL,5,'user-interaction','user','b','b','accepted');"
      "INSERT INTO graph_imports(import_id,source_sha256,thread_id,created_at) VALUES ('imp','x',5,'now')");
  auto writer = run(scope_of(writer_for_subgraph(db(), NodeId::unchecked(1))));
  ASSERT_TRUE(writer) << writer.error().display();
  EXPECT_EQ(*writer,
            (InteractionScope{
                .project = ProjectId::unchecked(7), .thread = ThreadId::unchecked(3), .root = NodeId::unchecked(1)}));
  // The completion's own rows only: no permissions and no contract.
  EXPECT_EQ(completion_counts(db()), "1|1|1|1|0|0");
  // Equal counts would not reveal an event that was deleted and written again. The sequence would
  // change in that case, so it is kept for comparison after the second opening.
  const auto sequence = scalar("SELECT sequence FROM graph_projection_outbox");
  ASSERT_TRUE(run(scope_of(writer_for_subgraph(db(), NodeId::unchecked(1)))));
  EXPECT_EQ(completion_counts(db()), "1|1|1|1|0|0");
  EXPECT_EQ(scalar("SELECT sequence FROM graph_projection_outbox"), sequence);
  EXPECT_EQ(scalar("SELECT author_eligible FROM completion_authorities WHERE interaction_node_id=1"), 1);

  // An imported conversation's completion is never author eligible.
  auto imported = run(scope_of(writer_for_subgraph(db(), NodeId::unchecked(2))));
  ASSERT_TRUE(imported) << imported.error().display();
  EXPECT_TRUE(imported->imported);
  EXPECT_EQ(scalar("SELECT author_eligible FROM completion_authorities WHERE interaction_node_id=2"), 0);
}

TEST_F(WriterTest, WriterForSubgraphRollsBackWhenInitialisationFails) {
  sql("INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state) VALUES "
      "(1,7,3,'user-interaction','user','a','a','accepted');"
      "PRAGMA foreign_keys=OFF;"
      "INSERT INTO graph_projection_outbox(interaction_node_id,revision,event_kind) VALUES (1,0,'initialized');"
      "PRAGMA foreign_keys=ON;");
  auto writer = run(scope_of(writer_for_subgraph(db(), NodeId::unchecked(1))));
  ASSERT_FALSE(writer);
  EXPECT_TRUE(writer.error().get_if<GraphError::Storage>()) << writer.error().display();
  // The single event is the planted one. The state, revision and authority rows of the failed
  // attempt are gone.
  EXPECT_EQ(completion_counts(db()), "0|0|0|1|0|0");
  // The failed writer left no write transaction open.
  sql("DELETE FROM graph_projection_outbox");
  // With the planted event removed, the same opening succeeds, which needs a fresh write
  // transaction.
  EXPECT_TRUE(run(scope_of(writer_for_subgraph(db(), NodeId::unchecked(1)))));
}

TEST_F(WriterTest, WriterForCompletionAuthorityCarriesTheEpochAndWritesNothing) {
  sql("INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state) VALUES "
      "(1,NULL,3,'user-interaction','user','a','a','accepted')");
  // No authority row exists for node 1, yet opening with epoch 4 succeeds: the epoch is carried in
  // the scope and not compared with the store at this point.
  auto writer = run(scope_of(writer_for_completion_authority(db(), {.interaction = NodeId::unchecked(1), .epoch = 4})));
  ASSERT_TRUE(writer) << writer.error().display();
  EXPECT_EQ(*writer, (InteractionScope{.project = std::nullopt,
                                       .authority_epoch = 4,
                                       .thread = ThreadId::unchecked(3),
                                       .root = NodeId::unchecked(1)}));
  EXPECT_EQ(completion_counts(db()), "0|0|0|0|0|0");
}

}  // namespace graph_interaction_handle_test
}  // namespace vostrek::graph
