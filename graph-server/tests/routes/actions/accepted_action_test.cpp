// The accepted action a completion may act on: only accepted actions, and
// without an output to walk, only the interaction's own.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "fixtures/in_process_state.h"
#include "fixtures/store_file.h"
#include "graph_server/routes/actions/accepted_action.h"

namespace vostrek::graph_server {
namespace {

class AcceptedAction : public testing::InProcessState {};

TEST_F(AcceptedAction, IsFoundAmongTheInteractionsOwnAcceptedActionsOnly) {
  const auto mine = interaction(5);
  const auto theirs = interaction(5);
  const auto writer = mint(mine, "agent");
  const auto source = node(writer, "source");
  auto action = [&](graph::NodeId owner, graph::NodeId from, std::string_view key, std::string_view state) {
    return testing::insert_row(
        database(), fmt::format("INSERT INTO actions(thread_id,owner_interaction_id,state,source_node_id,kind,label,"
                                "client_key) VALUES (5,{},'{}',{},'input','Pick {}','{}')",
                                owner.value(), state, from.value(), key, key));
  };
  const auto accepted = action(mine, source, "kept", "accepted");
  const auto draft = action(mine, source, "drafted", "draft");
  const auto stopped = action(mine, source, "dropped", "stopped");
  // The other interaction's root, accepted.
  const auto foreign = action(theirs, theirs, "foreign", "accepted");

  auto found = run(accepted_action(writer, graph::ActionId::unchecked(accepted)));
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ(found->id.value(), accepted);
  EXPECT_EQ(found->label, "Pick kept");
  EXPECT_EQ(found->state, graph::RecordState::accepted);

  const auto not_found =
      ApiError::make(404, "action_not_found", "This completion has no accepted action with that identity.");
  for (const auto id : {draft, stopped, foreign, foreign + 100}) {
    SCOPED_TRACE(id);
    const auto refused = run(accepted_action(writer, graph::ActionId::unchecked(id)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), not_found);
  }
}

}  // namespace
}  // namespace vostrek::graph_server
