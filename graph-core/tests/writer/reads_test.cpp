// The writer's reads: authority and data from one snapshot, and the
// refusals a reader of another interaction's drafts gets.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixtures/graph_error_text.h"
#include "fixtures/writer_fixture.h"

namespace vostrek::graph {
namespace {

using testing::outcome;

class WriterReadsTest : public testing::WriterFixture {};

// Reads the completion of an interaction, of an ordinary node and through an agent whose
// generation has expired.
TEST_F(WriterReadsTest, TheCurrentCompletionOfAnInteractionAndOfAnythingElse) {
  const NodeId me = interaction();
  auto state = run_boxed(current_completion(db(), me));
  ASSERT_TRUE(state) << state.error().display();
  // A completion has no separate id here; it is identified by its interaction's node.
  EXPECT_EQ(state->completion_id, me);
  EXPECT_EQ(state->lifecycle, CompletionLifecycle::active);
  EXPECT_EQ(state->head_revision, 0u);

  GraphWriter writer = agent(me);
  const NodeId draft = submit_node(writer, "n").id;
  // The node belongs to the interaction but is not one itself, so it has no completion to read.
  EXPECT_EQ(outcome(run_boxed(current_completion(db(), draft))),
            "forbidden: graph writer requires an accepted user-interaction node");
  // The agent's read stops with its generation.
  sql(fmt::format("UPDATE completion_authorities SET authority_epoch=authority_epoch+1 WHERE interaction_node_id={}",
                  me.value()));
  EXPECT_NE(outcome(run_boxed(writer.current_completion())).find("authority_generation_expired"), std::string::npos);
  // The epoch binds the agent's writer, not the data: the direct read takes no writer and still
  // succeeds.
  EXPECT_TRUE(run_boxed(current_completion(db(), me)));
}

// Two interactions share one store, and the draft of one is hidden from the other.
TEST_F(WriterReadsTest, AnotherInteractionsDraftsAreNotReadable) {
  const NodeId mine = interaction();
  const NodeId theirs = interaction();
  GraphWriter me = agent(mine);
  GraphWriter them = agent(theirs);
  const NodeId their_node = submit_node(them, "n").id;
  EXPECT_EQ(outcome(run_boxed(me.get_node(their_node))),
            fmt::format("forbidden: node {} is not readable by this interaction", their_node.value()));
  // The owner reads the same node without trouble, so the refusal above depends on who asks.
  EXPECT_TRUE(run_boxed(them.get_node(their_node)));
  // A missing action is reported as not found, not as forbidden.
  EXPECT_EQ(outcome(run_boxed(me.action_invocations(ActionId::unchecked(999)))), "not found: action 999");
  auto input = run_boxed(me.interaction_input());
  ASSERT_TRUE(input) << input.error().display();
}

}  // namespace
}  // namespace vostrek::graph
