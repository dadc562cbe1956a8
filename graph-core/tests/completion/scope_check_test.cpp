// Taking trusted control's writer checks the completion scope with a read:
// while the writers' turn is held (a publication spanning its waits), an
// interaction that has its scope gets its writer at once, and one without
// gets it, with the scope made, once the turn is let go.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "fixtures/db_fixture.h"
#include "graph/interaction_handle.h"

namespace vostrek::graph {
namespace completion_scope_check_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class ScopeCheck : public testing::DbFixture {};

// Futures need a default value, which a writer has not.
asio::awaitable<GraphResult<InteractionScope>> scope_of(GraphDatabase database, NodeId interaction) {
  auto writer = co_await writer_for_subgraph(database, interaction);
  if (!writer) co_return std::unexpected(std::move(writer.error()));
  co_return writer->scope();
}

TEST_F(ScopeCheck, AnInteractionWithItsScopeNeverWaitsForTheWritersTurn) {
  sql("INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state) VALUES "
      "(1,7,3,'user-interaction','user','a','a','accepted'),(2,7,3,'user-interaction','user','b','b','accepted')");
  ASSERT_TRUE(run(scope_of(db(), NodeId::unchecked(1))));
  ASSERT_EQ(scalar("SELECT count(*) FROM completion_states"), 1);

  auto turn = run(db().store().writer_turn());
  const struct {
    const char* name;
    std::int64_t node;
  } held[] = {{"with its scope", 1}, {"refused", 99}};
  for (const auto& c : held) {
    SCOPED_TRACE(c.name);
    auto answered = spawn(scope_of(db(), NodeId::unchecked(c.node)));
    // Generous: the held turn is never let go here, so a queued check would
    // wait for ever.
    ASSERT_EQ(answered.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(answered.get().has_value(), c.node == 1);
  }

  // Without its scope: the write waits for the turn.
  auto missing = spawn(scope_of(db(), NodeId::unchecked(2)));
  EXPECT_EQ(scalar("SELECT count(*) FROM completion_states"), 1);
  { auto released = std::move(turn); }
  auto made = missing.get();
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(made->root, NodeId::unchecked(2));
  EXPECT_EQ(scalar("SELECT count(*) FROM completion_states WHERE interaction_node_id=2"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM current_revisions WHERE interaction_node_id=2"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM graph_projection_outbox WHERE interaction_node_id=2"), 1);
}

}  // namespace completion_scope_check_test
}  // namespace vostrek::graph
