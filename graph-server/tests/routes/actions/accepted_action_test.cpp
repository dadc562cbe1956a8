// The accepted action a completion may act on: only accepted actions, and
// without an output to walk, only the interaction's own; with one, also
// what its accepted graph shows.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "fixtures/in_process_state.h"
#include "fixtures/store_file.h"
#include "graph_server/routes/actions/accepted_action.h"

namespace vostrek::graph_server {
namespace routes_actions_accepted_action_test {

// Looks up actions through accepted_action for the writer of one completion, against rows placed
// straight into the store by SQL. Both tests create two interactions in thread 5 and mint a writer
// for the first, so the second one's actions are foreign to it. The first test leaves the
// completion without an output and varies state and owner. The second builds two linked layers and
// repeats one lookup before and after the completions row exists, so that row alone turns the
// refusal into a hit.
class AcceptedAction : public testing::InProcessState {};

TEST_F(AcceptedAction, IsFoundAmongTheInteractionsOwnAcceptedActionsOnly) {
  const auto mine = interaction(5);
  const auto theirs = interaction(5);
  const auto writer = mint(mine, "agent");
  const auto source = node(writer, "source");
  // Yields the id of the new row, which the lookups below ask for. The key is also written into
  // the label, so the key kept gives the label Pick kept.
  auto action = [&](graph::NodeId owner, graph::NodeId from, std::string_view key, std::string_view state) {
    return testing::insert_row(
        database(), fmt::format("INSERT INTO actions(thread_id,owner_interaction_id,state,source_node_id,kind,label,"
                                "client_key) VALUES (5,{},'{}',{},'input','Pick {}','{}')",
                                owner.value(), state, from.value(), key, key));
  };
  // These three share owner and source node and differ in state, so a refusal of the last two
  // comes from their state.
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
  // The id foreign + 100 lies past the last row inserted, so it stands for an action that does not
  // exist. It must get the same error as the others, which keeps the answer from telling them
  // apart.
  for (const auto id : {draft, stopped, foreign, foreign + 100}) {
    SCOPED_TRACE(id);
    const auto refused = run(accepted_action(writer, graph::ActionId::unchecked(id)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), not_found);
  }
}

TEST_F(AcceptedAction, IsFoundWhereTheAcceptedOutputShowsItWhoeverAuthoredIt) {
  const auto mine = interaction(5);
  const auto theirs = interaction(5);
  const auto writer = mint(mine, "agent");
  const auto source = node(writer, "source");
  auto row = [&](const std::string& sql) { return testing::insert_row(database(), sql); };
  // The node was created through the writer, so its state is set by hand here to make it part of
  // an accepted graph.
  row(fmt::format("UPDATE nodes SET state='accepted' WHERE id={}", source.value()));
  // Root layer -> (reference) second layer, which shows the other
  // interaction's accepted action.
  const auto first = row(fmt::format(
      "INSERT INTO layers(thread_id,state,owner_interaction_id,client_key) VALUES (5,'accepted',{},'first')",
      mine.value()));
  const auto second = row(fmt::format(
      "INSERT INTO layers(thread_id,state,owner_interaction_id,client_key) VALUES (5,'accepted',{},'second')",
      mine.value()));
  // The argument {2} fills both rows, so the one source node stands in both layers and actions can
  // leave it from either.
  row(fmt::format("INSERT INTO layer_nodes(layer_id,node_id,position) VALUES ({0},{2},0),({1},{2},0)", first, second,
                  source.value()));
  // The source layer is passed as SQL text and inserted unquoted, so it is either a number or the
  // word NULL. NULL marks the root action, and that case alone sets response to 1.
  auto navigate = [&](graph::NodeId owner, graph::NodeId from, std::string_view relation, std::int64_t target,
                      std::string_view key, std::string source_layer) {
    return row(fmt::format(
        "INSERT INTO actions(thread_id,owner_interaction_id,state,source_node_id,kind,relation,label,target_layer_id,"
        "client_key,response,source_layer_id) VALUES (5,{},'accepted',{},'navigate','{}','Go',{},'{}',{},{})",
        owner.value(), from.value(), relation, target, key, source_layer == "NULL" ? 1 : 0, source_layer));
  };
  // The links run from the interaction to first, from first to second, and from second back to
  // first. A walk of this output therefore meets a cycle before it is done.
  const auto root = navigate(mine, mine, "expand", first, "root", "NULL");
  const auto onward = navigate(mine, source, "reference", second, "onward", std::to_string(first));
  const auto foreign = navigate(theirs, source, "reference", first, "foreign", std::to_string(second));
  row(fmt::format("INSERT INTO layer_actions(layer_id,action_id,position) VALUES ({},{},0),({},{},0)", first, onward,
                  second, foreign));

  // Before acceptance there is no output to walk.
  auto before = run(accepted_action(writer, graph::ActionId::unchecked(foreign)));
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().status, 404);

  // This row names the root action as the completion's output, which gives the lookup a starting
  // point for reaching the foreign action two layers down.
  row(fmt::format("INSERT INTO completions(interaction_node_id,root_action_id) VALUES ({},{})", mine.value(), root));
  auto found = run(accepted_action(writer, graph::ActionId::unchecked(foreign)));
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ(found->id.value(), foreign);
  EXPECT_EQ(found->target_layer_id, graph::LayerId::unchecked(first));
}

}  // namespace routes_actions_accepted_action_test
}  // namespace vostrek::graph_server
