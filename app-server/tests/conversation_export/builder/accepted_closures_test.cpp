/*
 * Checks how the turns of a conversation are matched with the closures of a graph snapshot for
 * export. snapshot_roots turns interactions into the node ids to ask for, and lined_up_closures
 * takes those same roots with the snapshot and puts the closures back in the turns' positions, so
 * the order of turns, roots and closures has to agree. Two further checks look at single values:
 * whether a closure needs the current snapshot as well, and whether a settled run still has an
 * attempt marked as running. The small builders set just the fields these functions are tested on.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_server/conversation_export/builder/accepted_closures.h"
#include "app_server/records/product_records.h"
#include "app_server/records/run_status.h"

namespace accepted_closures_test {

using namespace vostrek::app_server::conversation_export_service;
namespace graph = vostrek::graph;
namespace product = vostrek::app_server::product;

// The node is optional because a turn may end, or still be queued, without having one. The id
// matters as well, since a refusal names it.
product::Interaction closure_interaction(std::int64_t id, std::optional<std::int64_t> node, product::RunStatus status) {
  product::Interaction interaction;
  interaction.id = product::InteractionId{id};
  interaction.graph_node_id = node;
  interaction.completion_status = status;
  return interaction;
}

// The node id is what lined_up_closures compares with the root at the same position, so it is
// enough for the matching tests.
graph::AcceptedGraphClosure closure_of(std::int64_t node) {
  graph::AcceptedGraphClosure closure;
  closure.node_id = graph::NodeId::unchecked(node);
  return closure;
}

// A turn without a node is skipped unless it is accepted; then the whole call is refused.
TEST(AcceptedClosures, RootsAreTheGraphNodesAndAnAcceptedTurnNeedsOne) {
  const std::vector<product::Interaction> none = {closure_interaction(1, std::nullopt, product::RunStatus::failed),
                                                  closure_interaction(2, std::nullopt, product::RunStatus::queued)};
  const auto empty = snapshot_roots(none);
  // No roots at all is a success with an empty list, not an error.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Node 10 belongs to a failed turn and is still a root: having a node decides, not the status.
  // The result keeps the order of the turns, 10 and then 30.
  const std::vector<product::Interaction> mixed = {closure_interaction(1, 10, product::RunStatus::failed),
                                                   closure_interaction(2, std::nullopt, product::RunStatus::failed),
                                                   closure_interaction(3, 30, product::RunStatus::accepted)};
  EXPECT_EQ(snapshot_roots(mixed),
            (std::vector<graph::NodeId>{graph::NodeId::unchecked(10), graph::NodeId::unchecked(30)}));

  const std::vector<product::Interaction> broken = {closure_interaction(4, std::nullopt, product::RunStatus::accepted)};
  const auto refused = snapshot_roots(broken);
  ASSERT_FALSE(refused);
  // display() puts a fixed prefix before the message, whereas the refusals of lined_up_closures
  // below are compared by message, without it.
  EXPECT_EQ(refused.error().display(),
            "invalid durable conversation export state: accepted interaction 4 has no graph node");
}

// The result has one slot per turn, while the snapshot has one closure per root, so the two lists
// are walked at different speeds.
TEST(AcceptedClosures, ClosuresLineUpWithTheTurnsThatHaveANode) {
  const std::vector<product::Interaction> turns = {closure_interaction(1, 10, product::RunStatus::failed),
                                                   closure_interaction(2, std::nullopt, product::RunStatus::failed),
                                                   closure_interaction(3, 30, product::RunStatus::accepted),
                                                   closure_interaction(4, 40, product::RunStatus::accepted)};
  // Three roots for four turns: turn 2 has no node and uses up no root, so turn 3 must take the
  // second closure and turn 4 the third.
  const std::vector<graph::NodeId> roots = {graph::NodeId::unchecked(10), graph::NodeId::unchecked(30),
                                            graph::NodeId::unchecked(40)};
  graph::ConversationGraphSnapshot snapshot;
  // The failed turn's closure is dropped; a null closure stays absent.
  snapshot.closures = {closure_of(10), closure_of(30), std::nullopt};
  // One empty entry is enough to show that the snapshot's bound inputs are passed on with the
  // result.
  snapshot.bound_inputs.emplace_back();
  const auto lined = lined_up_closures(turns, roots, snapshot);
  ASSERT_TRUE(lined);
  // Slots 0 and 1 are both empty for different reasons: turn 1 failed although its closure was
  // delivered, and turn 2 had no node to ask for. Slot 3 belongs to an accepted turn whose closure
  // was null, which is not an error here.
  ASSERT_EQ(lined->closures.size(), 4U);
  EXPECT_FALSE(lined->closures[0]);
  EXPECT_FALSE(lined->closures[1]);
  ASSERT_TRUE(lined->closures[2]);
  EXPECT_EQ(lined->closures[2]->node_id, graph::NodeId::unchecked(30));
  EXPECT_FALSE(lined->closures[3]);
  EXPECT_EQ(lined->bound_input_actions.size(), 1U);

  struct Case {
    const char* name;
    std::vector<std::optional<graph::AcceptedGraphClosure>> closures;
    std::string error;
  };
  // Two closures for three roots fail on the count. In the second row the count is right, but node
  // 40 stands where root 30 is expected; without the identity check turn 3 would be exported with
  // another turn's graph.
  const std::vector<Case> refusals = {
      {"one closure short", {closure_of(10), closure_of(30)}, "accepted snapshot root count mismatch"},
      {"another root's closure",
       {closure_of(10), closure_of(40), closure_of(40)},
       "accepted snapshot root identity mismatch"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    graph::ConversationGraphSnapshot wrong;
    wrong.closures = c.closures;
    const auto refused = lined_up_closures(turns, roots, wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.error);
  }
}

// Each closure starts from the plain case, which needs nothing, and changes one thing, so a row
// that expects true points to a single cause.
TEST(AcceptedClosures, WhatNeedsTheCurrentSnapshot) {
  // Puts the action into a layer and leaves the root action unset; the root rows add theirs
  // afterwards.
  const auto with_layer_action = [](graph::GraphAction action) {
    auto closure = closure_of(1);
    closure.layers.emplace_back();
    closure.layers.back().actions.push_back(std::move(action));
    return closure;
  };
  graph::GraphAction sourced_navigate;
  sourced_navigate.kind = graph::ActionKind::navigate;
  sourced_navigate.source_layer_id = graph::LayerId::unchecked(2);
  graph::GraphAction loose_navigate;
  loose_navigate.kind = graph::ActionKind::navigate;
  graph::GraphAction converted;
  converted.kind = graph::ActionKind::input;
  // A source layer is set here so that the conversion flag alone can be the cause.
  converted.source_layer_id = graph::LayerId::unchecked(2);
  converted.converted_from_invoke = true;
  graph::GraphAction resolved = sourced_navigate;
  // This differs from the plain navigate just by the interaction it resolved to.
  resolved.resolved_invoke_interaction_id = graph::NodeId::unchecked(9);

  auto mutated = with_layer_action(sourced_navigate);
  mutated.has_persistent_mutations = true;
  auto converted_root = with_layer_action(sourced_navigate);
  converted_root.root_action = converted;
  auto loose_root = with_layer_action(sourced_navigate);
  loose_root.root_action = loose_navigate;

  struct Case {
    const char* name;
    graph::AcceptedGraphClosure closure;
    bool needed;
  };
  // The position of an action matters. A converted invoke counts both as the root action and in a
  // layer, but a navigate without a source layer counts in a layer and not as the root action.
  const std::vector<Case> cases = {
      {"plain", with_layer_action(sourced_navigate), false},
      {"persistent mutations", mutated, true},
      {"a converted invoke as the root action only", converted_root, true},
      {"a layer's converted invoke", with_layer_action(converted), true},
      {"a resolved invoke", with_layer_action(resolved), true},
      {"a layer's navigate without a source layer", with_layer_action(loose_navigate), true},
      {"a root navigate without a source layer, alone", loose_root, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(needs_current_snapshot(c.closure), c.needed);
  }
}

// Both conditions must hold: the run has settled and its latest attempt still says running.
TEST(AcceptedClosures, ASettledRunRepairsARunningAttempt) {
  // Without an outcome latest_attempt stays unset, which stands for a turn that has no attempt to
  // repair.
  const auto with_attempt = [](product::RunStatus status, std::optional<std::string> outcome) {
    auto interaction = closure_interaction(1, 10, status);
    if (outcome) {
      interaction.latest_attempt.emplace();
      interaction.latest_attempt->outcome = *outcome;
    }
    return interaction;
  };
  EXPECT_TRUE(settled_outcome_needs_execution(with_attempt(product::RunStatus::stopped, "running")));
  EXPECT_TRUE(settled_outcome_needs_execution(with_attempt(product::RunStatus::failed, "running")));
  EXPECT_TRUE(settled_outcome_needs_execution(with_attempt(product::RunStatus::accepted, "running")));
  // A queued run has not settled, so a running attempt is left as it is; an attempt that already
  // says cancelled is left alone too.
  EXPECT_FALSE(settled_outcome_needs_execution(with_attempt(product::RunStatus::queued, "running")));
  EXPECT_FALSE(settled_outcome_needs_execution(with_attempt(product::RunStatus::stopped, "cancelled")));
  EXPECT_FALSE(settled_outcome_needs_execution(with_attempt(product::RunStatus::stopped, std::nullopt)));
  // These are the outcomes that go with a settled status. The words differ from the status names
  // except for accepted: stopped gives cancelled, and failed gives execution_failed.
  EXPECT_EQ(settled_outcome(product::RunStatus::stopped), "cancelled");
  EXPECT_EQ(settled_outcome(product::RunStatus::accepted), "accepted");
  EXPECT_EQ(settled_outcome(product::RunStatus::failed), "execution_failed");
}

}  // namespace accepted_closures_test
