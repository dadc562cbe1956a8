/*
 * Pins the JSON text of accepted graph records: which members are written, in which order, and
 * whether an absent one is left out or becomes null. Small builders make fixed records around
 * interaction node 7, whose root action 30 opens layer 12, and the tests vary only what a case is
 * about. Nested texts in the expectations come from the same writer, so a mismatch points at the
 * outer record. The later tests read closures back from their own text and then replace the
 * revisions member with good and bad input.
 */
#include "graph/model/accepted_graph.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/model/personal_presentation.h"
#include "support/json/record.h"

namespace vostrek::graph {
namespace model_accepted_graph_test {

NodeId node_id(std::int64_t id) { return NodeId::unchecked(id); }
LayerId layer_id(std::int64_t id) { return LayerId::unchecked(id); }

GraphNode interaction_node() {
  return GraphNode{.id = node_id(7),
                   .client_key = std::nullopt,
                   .leased_action_id = std::nullopt,
                   .kind = "user-interaction",
                   .icon = "user",
                   .title = "draw it",
                   .detail = "draw it",
                   .authored_detail = std::nullopt,
                   .artifact = std::nullopt,
                   .state = RecordState::accepted};
}

// The ids have to fit closure: the action starts at its interaction node 7 and targets its root
// layer 12.
GraphAction root_action() {
  GraphAction action;
  action.id = ActionId::unchecked(30);
  action.client_key = "root";
  action.source_node_id = node_id(7);
  action.relation = NavigateRelation::expand;
  action.label = "Open";
  action.target_layer_id = layer_id(12);
  action.state = RecordState::accepted;
  return action;
}

// Builds a layer whose members appear twice in the same order, as ids in out.layer.nodes and as
// full records in out.nodes. For example, layer(12, {12, 15}) has client key "l12" and holds nodes
// "n12" and "n15".
ResolvedLayer layer(std::int64_t id, std::vector<std::int64_t> members) {
  ResolvedLayer out;
  out.layer.id = layer_id(id);
  out.layer.client_key = "l" + std::to_string(id);
  out.layer.state = RecordState::accepted;
  for (auto member : members) {
    // Starts from the interaction node and replaces only the identity and the kind, so icon,
    // title, detail and state stay the same for the members.
    GraphNode node = interaction_node();
    node.id = node_id(member);
    node.kind = "concept";
    node.client_key = "n" + std::to_string(member);
    // The id is copied before the node is moved into out.nodes on the next line.
    out.layer.nodes.push_back(node.id);
    out.nodes.push_back(std::move(node));
  }
  return out;
}

// Only the revisions vary between callers. The two flags have different values, so swapping them
// in the output would be noticed, and node 15 is a member of both layers.
AcceptedGraphClosure closure(std::optional<DetailAssetRevisions> revisions) {
  return AcceptedGraphClosure{.detail_asset_revisions = std::move(revisions),
                              .has_persistent_mutations = true,
                              .has_reusable_invocations = false,
                              .node_id = node_id(7),
                              .interaction = interaction_node(),
                              .root_action = root_action(),
                              .root_layer_id = layer_id(12),
                              .layers = {layer(12, {12, 15}), layer(14, {15})}};
}

// The nested records are written by their own tables; what is pinned here
// is each record's members, their order and what is left out.
TEST(AcceptedGraphJson, RecordsWriteTheirMembersInFixedOrder) {
  const std::string node = json::write_text(interaction_node());
  const std::string action = json::write_text(root_action());
  const std::string l12 = json::write_text(layer(12, {12, 15}));
  const std::string l14 = json::write_text(layer(14, {15}));
  const std::string layers = "[" + l12 + "," + l14 + "]";

  CompletionOutput output{.node_id = node_id(7), .root_action = root_action(), .root_layer = layer(12, {12, 15})};
  CompletionOutput with_icon = output;
  with_icon.thread_icon_proposal = "star";
  // This publication has no root action, which must be written as null, unlike an absent icon
  // proposal or absent revisions, whose members are left out.
  AcceptedGraphPublication current_only{.node_id = node_id(7),
                                        .interaction = interaction_node(),
                                        .root_action = std::nullopt,
                                        .root_layer_id = layer_id(14),
                                        .layers = {layer(14, {15})}};
  ResolvedPersonalPresentation presentation{.attachment = {.interaction_node_id = node_id(40),
                                                           .version_interaction_node_id = node_id(7),
                                                           .root_layer_id = layer_id(12)},
                                            .graph = closure(DetailAssetRevisions{{node_id(12), 0}, {node_id(15), 2}})};

  struct Case {
    const char* name;
    std::string written;
    std::string expected;
  };
  // Closures and the publication made from one end in the same members, so they share this text.
  // What differs is only what stands before it.
  const std::string closure_tail =
      "\"nodeId\":7,\"interaction\":" + node + ",\"rootAction\":" + action + ",\"rootLayerId\":12,\"layers\":" + layers;
  // The revisions case lists node 15 before node 12 but expects "12" first, so the output does not
  // follow the order in which the entries were given. The publication case starts from a closure
  // with revisions and flags and expects none of them in its text.
  const Case cases[] = {
      {"output without a proposal leaves the member out", json::write_text(output),
       "{\"nodeId\":7,\"rootAction\":" + action + ",\"rootLayer\":" + l12 + "}"},
      {"output with a proposal", json::write_text(with_icon),
       "{\"nodeId\":7,\"rootAction\":" + action + ",\"rootLayer\":" + l12 + ",\"threadIconProposal\":\"star\"}"},
      {"closure with revisions keyed by decimal ids",
       json::write_text(closure(DetailAssetRevisions{{node_id(15), 2}, {node_id(12), 0}})),
       "{\"detailAssetRevisions\":{\"12\":0,\"15\":2},\"hasPersistentMutations\":true,"
       "\"hasReusableInvocations\":false," +
           closure_tail + "}"},
      {"closure without revisions leaves the member out", json::write_text(closure(std::nullopt)),
       "{\"hasPersistentMutations\":true,\"hasReusableInvocations\":false," + closure_tail + "}"},
      {"publication from a closure keeps no trace of the closure facts",
       json::write_text(AcceptedGraphPublication::from(closure(DetailAssetRevisions{{node_id(12), 1}}))),
       "{" + closure_tail + "}"},
      {"publication without a root action writes null", json::write_text(current_only),
       "{\"nodeId\":7,\"interaction\":" + node + ",\"rootAction\":null,\"rootLayerId\":14,\"layers\":[" + l14 + "]}"},
      {"personal presentation puts the attachment before the graph", json::write_text(presentation),
       "{\"attachment\":{\"interactionNodeId\":40,\"versionInteractionNodeId\":7,\"rootLayerId\":12},\"graph\":" +
           json::write_text(presentation.graph) + "}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;
}

TEST(AcceptedGraphJson, ClosureReadsBackWhatItWrote) {
  const auto original = closure(DetailAssetRevisions{{node_id(12), 0}, {node_id(15), 2}});
  auto read = json::read_text<AcceptedGraphClosure>(json::write_text(original));
  ASSERT_TRUE(read) << read.error().with_path();
  // Revisions are compared as values, and the rest of the closure through its text, which covers
  // the nested nodes, action and layers in one comparison.
  EXPECT_EQ(read->detail_asset_revisions, original.detail_asset_revisions);
  EXPECT_EQ(json::write_text(*read), json::write_text(original));

  // A closure without the revisions member reads as absent revisions.
  auto without = json::read_text<AcceptedGraphClosure>(json::write_text(closure(std::nullopt)));
  ASSERT_TRUE(without) << without.error().with_path();
  // Absent revisions stay an empty optional. An empty object is a different input, which
  // RevisionKeysMustBePositiveDecimalIds accepts.
  EXPECT_FALSE(without->detail_asset_revisions);

  auto presentation = json::read_text<ResolvedPersonalPresentation>(json::write_text(
      ResolvedPersonalPresentation{.attachment = {node_id(40), node_id(7), layer_id(12)}, .graph = original}));
  ASSERT_TRUE(presentation) << presentation.error().with_path();
  EXPECT_EQ(presentation->attachment.interaction_node_id, node_id(40));
  EXPECT_EQ(presentation->graph.detail_asset_revisions, original.detail_asset_revisions);
}

TEST(AcceptedGraphJson, RevisionKeysMustBePositiveDecimalIds) {
  // Dropping the opening brace leaves text that can follow another member, so a case can put its
  // own detailAssetRevisions in front of an otherwise valid closure.
  const std::string tail = json::write_text(closure(std::nullopt)).substr(1);
  struct Case {
    const char* revisions;
    bool accepted;
  };
  // The limits differ for keys and values: a key must be at least 1, while a revision may be 0 but
  // not -1. A key with a trailing space is refused rather than trimmed, and an array cannot stand
  // in for the object.
  const Case cases[] = {
      {"{\"12\":0,\"15\":2}", true}, {"{}", true},           {"{\"0\":1}", false},  {"{\"-3\":1}", false},
      {"{\"x\":1}", false},          {"{\"12\":-1}", false}, {"{\"1 \":1}", false}, {"[]", false},
  };
  for (const auto& c : cases) {
    auto read =
        json::read_text<AcceptedGraphClosure>(std::string("{\"detailAssetRevisions\":") + c.revisions + "," + tail);
    EXPECT_EQ(read.has_value(), c.accepted) << c.revisions;
    if (!read && !c.accepted) {
      // Calling rfind with position 0 matches only at the start, so the error path must begin with
      // the member and may go on to name a key.
      EXPECT_EQ(read.error().path.rfind("detailAssetRevisions", 0), 0u) << c.revisions;
    }
  }
}

}  // namespace model_accepted_graph_test
}  // namespace vostrek::graph
