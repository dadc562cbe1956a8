// The share's pass over its closures: the order in which it numbers
// nodes, layers and actions, the one definition of each layer action, and
// the mounted actions of authored detail packages pointed at portable ids.
#include "app_server/conversation_export/builder/share_detail_bindings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/model/authored_detail.h"

namespace share_detail_bindings_test {

using namespace vostrek::app_server::conversation_export_service;
namespace graph = vostrek::graph;
using Json = nlohmann::json;

// Builds an accepted action; the defaults describe a navigate action that expands and belongs to
// no layer. Input actions have to pass an empty relation explicitly, or they would carry the
// default one. The layer's id and its client key are separate arguments because numbering uses the
// id while mounts name the key.
graph::GraphAction action(std::int64_t id, std::int64_t source, std::optional<std::string> key,
                          graph::ActionKind kind = graph::ActionKind::navigate,
                          std::optional<graph::NavigateRelation> relation = graph::NavigateRelation::expand,
                          std::optional<std::int64_t> layer = std::nullopt,
                          std::optional<std::string> layer_key = std::nullopt) {
  graph::GraphAction a;
  a.id = graph::ActionId::unchecked(id);
  a.client_key = std::move(key);
  a.source_node_id = graph::NodeId::unchecked(source);
  if (layer) a.source_layer_id = graph::LayerId::unchecked(*layer);
  a.source_layer_client_key = std::move(layer_key);
  a.kind = kind;
  a.relation = relation;
  a.label = "Open";
  a.state = graph::RecordState::accepted;
  return a;
}

// The client key is what a mount's sourceNode refers to, so only nodes that own mounted actions
// need one.
graph::GraphNode node(std::int64_t id, std::optional<std::string> key = std::nullopt) {
  graph::GraphNode n;
  n.id = graph::NodeId::unchecked(id);
  n.client_key = std::move(key);
  n.kind = "note";
  n.icon = "sparkles";
  n.state = graph::RecordState::accepted;
  return n;
}

graph::ResolvedLayer layer(std::int64_t id, std::vector<graph::GraphNode> nodes,
                           std::vector<graph::GraphAction> actions) {
  graph::ResolvedLayer l;
  l.layer.id = graph::LayerId::unchecked(id);
  l.nodes = std::move(nodes);
  l.actions = std::move(actions);
  return l;
}

// The root action starts at the root node and has no client key, so no mount can name it. The
// root's own record is built from the same id and can be replaced afterwards, as one test below
// does.
graph::AcceptedGraphClosure closure(std::int64_t root, std::int64_t root_action, std::int64_t root_layer,
                                    std::vector<graph::ResolvedLayer> layers) {
  graph::AcceptedGraphClosure c;
  c.node_id = graph::NodeId::unchecked(root);
  c.interaction = node(root);
  c.root_action = action(root_action, root, std::nullopt);
  c.root_layer_id = graph::LayerId::unchecked(root_layer);
  c.layers = std::move(layers);
  return c;
}

// The kind says what the mount does, and the reference names its action by client keys rather than
// by ids.
Json capability(std::string_view kind, Json reference) { return {{"kind", kind}, {"action", std::move(reference)}}; }

// Wraps the capabilities in a package with one component, giving each its own mount id: m0, m1 and
// so on. Everything but the capabilities is fixed, so a refusal in a test can be traced to them.
Json package(const std::vector<Json>& capabilities) {
  Json mounts = Json::array();
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    mounts.push_back({{"id", "m" + std::to_string(i)},
                      {"kind", "capability"},
                      {"componentId", "c"},
                      {"host", "h"},
                      {"capability", capabilities[i]}});
  }
  Json result = {{"version", 1},
                 {"components", Json::array({{{"id", "c"}, {"order", 0}, {"html", "<p></p>"}, {"css", ""}}})},
                 {"mounts", std::move(mounts)},
                 {"assets", Json::array()}};
  // The digest is taken before the member that holds it exists, since the right side of an
  // assignment is evaluated first. It must come last: a change to the package after this line
  // would no longer match it.
  result["integritySha256"] = graph::authored_detail_integrity(result);
  return result;
}

// An id without a number comes back as "-", so a gap shows up as a readable mismatch instead of a
// null dereference.
std::string bound(PortableIdMap& map, std::int64_t local) {
  const std::string* found = map.find(local);
  return found == nullptr ? "-" : *found;
}

TEST(ShareDetailBindings, IdsAreNumberedInTheWalksOrderWithoutAnyPackage) {
  // Closure 1: node 10, root action 100, root layer 50; its layer 50 holds
  // nodes 11, 12 and action 101 (layer 51), 102; closure 2 repeats node 11.
  std::vector<graph::AcceptedGraphClosure> closures = {
      closure(10, 100, 50,
              {layer(50, {node(11), node(12)},
                     {action(101, 11, "a", graph::ActionKind::input, std::nullopt, 51, "l"), action(102, 12, "b")})}),
      closure(20, 200, 60, {layer(60, {node(11), node(21)}, {})})};
  PortableIds ids;
  ASSERT_TRUE(share_bindings::project_share_bindings(closures, ids));
  // One closure is finished before the next begins, and its root comes ahead of its layers' nodes.
  // Root 10 takes 1, nodes 11 and 12 take 2 and 3, and root 20 takes 4. Node 11 is met again there
  // and keeps node:2, so 21 gets 5, not 6.
  EXPECT_EQ(bound(ids.nodes, 10), "node:1");
  EXPECT_EQ(bound(ids.nodes, 11), "node:2");
  EXPECT_EQ(bound(ids.nodes, 12), "node:3");
  EXPECT_EQ(bound(ids.nodes, 20), "node:4");
  EXPECT_EQ(bound(ids.nodes, 21), "node:5");
  // A closure's root action precedes the actions in its layers, so 200 from the second closure
  // comes after 101 and 102.
  EXPECT_EQ(bound(ids.actions, 100), "action:1");
  EXPECT_EQ(bound(ids.actions, 101), "action:2");
  EXPECT_EQ(bound(ids.actions, 102), "action:3");
  EXPECT_EQ(bound(ids.actions, 200), "action:4");
  EXPECT_EQ(bound(ids.layers, 50), "layer:1");
  // Layer 51 is in no closure's list of layers. It gets its number because action 101 names it as
  // its source layer, before the walk reaches layer 60.
  EXPECT_EQ(bound(ids.layers, 51), "layer:2");
  EXPECT_EQ(bound(ids.layers, 60), "layer:3");
  // The pass does not number edges; their table is left for whoever needs it next.
  EXPECT_EQ(ids.edges.size(), 0U);
}

TEST(ShareDetailBindings, ALayerActionHasOneDefinitionAcrossTheShare) {
  auto same = action(101, 11, "a");
  // Only the label differs while the id stays 101, so comparing ids alone would not notice the
  // conflict.
  auto relabelled = same;
  relabelled.label = "Close";
  // The same action may appear in several closures as long as each copy is equal.
  std::vector<graph::AcceptedGraphClosure> equal = {closure(10, 100, 50, {layer(50, {node(11)}, {same})}),
                                                    closure(20, 200, 60, {layer(60, {node(11)}, {same})})};
  PortableIds ids;
  EXPECT_TRUE(share_bindings::project_share_bindings(equal, ids));

  std::vector<graph::AcceptedGraphClosure> differing = {closure(10, 100, 50, {layer(50, {node(11)}, {same})}),
                                                        closure(20, 200, 60, {layer(60, {node(11)}, {relabelled})})};
  // New tables, so the numbers given out by the first run cannot influence this one.
  PortableIds fresh;
  const auto refused = share_bindings::project_share_bindings(differing, fresh);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "invalid durable conversation export state: conflicting accepted action in shared snapshot");
  // A root action equal in id to nothing of the layers is not compared.
}

TEST(ShareDetailBindings, MountedActionsPointAtPortableIds) {
  auto card = node(11, "card");
  // Two mounts on one node cover both reference shapes: one by key and node, and one that also
  // names the source layer.
  card.authored_detail =
      package({capability("expand", {{"clientKey", "open"}, {"sourceNode", {{"clientKey", "card"}}}}),
               capability("input", {{"clientKey", "pick"},
                                    {"sourceNode", {{"clientKey", "card"}}},
                                    {"sourceLayer", {{"clientKey", "main"}}}})});
  // A copy of the package as sealed, kept to show further down that the digest changed.
  const Json before = *card.authored_detail;
  auto interaction = node(10);
  interaction.authored_detail = Json{{"not", "a package"}};  // never visited
  auto c = closure(
      10, 100, 50,
      {layer(50, {card},
             {action(101, 11, "open"), action(102, 11, "pick", graph::ActionKind::input, std::nullopt, 50, "main")})});
  c.interaction = interaction;
  std::vector<graph::AcceptedGraphClosure> closures = {c};
  PortableIds ids;
  // The pass edits the closures it is given, so the results are read from this vector and not from
  // card or c, which were copied into it.
  const auto projected = share_bindings::project_share_bindings(closures, ids);
  ASSERT_TRUE(projected) << projected.error().message;
  const Json& rewritten = *closures[0].layers[0].nodes[0].authored_detail;
  // The reference keeps its shape, but each clientKey now holds a portable id. "open" resolves to
  // action 101, numbered after root action 100, hence action:2; "card" is node 11, numbered after
  // root node 10, hence node:2.
  EXPECT_EQ(rewritten["mounts"][0]["capability"]["action"],
            (Json{{"clientKey", "action:2"}, {"sourceNode", {{"clientKey", "node:2"}}}}));
  // "pick" is action 102 and so action:3, and "main" is layer 50, the first layer met.
  EXPECT_EQ(rewritten["mounts"][1]["capability"]["action"], (Json{{"clientKey", "action:3"},
                                                                  {"sourceNode", {{"clientKey", "node:2"}}},
                                                                  {"sourceLayer", {{"clientKey", "layer:1"}}}}));
  Json unsealed = rewritten;
  // The digest does not cover its own member, so that is removed before computing it again. A
  // match proves that the package was sealed after the rewrite.
  unsealed.erase("integritySha256");
  EXPECT_EQ(rewritten["integritySha256"], graph::authored_detail_integrity(unsealed));
  EXPECT_NE(rewritten["integritySha256"], before["integritySha256"]);
  // The interaction node gets a number like the others, yet its detail stays as it was, even
  // though it is no valid package.
  EXPECT_EQ(closures[0].interaction.authored_detail, interaction.authored_detail);

  // A package the validator refuses fails the share with its message.
  auto odd = node(11, "card");
  // The extra member is added before sealing, so the digest is right and the refusal concerns the
  // shape of the reference alone.
  odd.authored_detail =
      package({capability("expand", {{"clientKey", "open"}, {"sourceNode", {{"clientKey", "card"}}}, {"extra", 1}})});
  std::vector<graph::AcceptedGraphClosure> refused = {
      closure(10, 100, 50, {layer(50, {odd}, {action(101, 11, "open")})})};
  PortableIds other;
  const auto invalid = share_bindings::project_share_bindings(refused, other);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().display(),
            "invalid durable conversation export state: Authored Node Detail mount schema or reference is invalid.");
}

// A mount has to match exactly one accepted action by key, source node, kind and, where given,
// layer. No match and several matches fail alike, and one unresolved mount fails the whole pass.
TEST(ShareDetailBindings, AMountThatDoesNotResolveFailsTheShare) {
  const auto reference = graph::NavigateRelation::reference;
  struct Case {
    const char* name;
    Json capability;
    std::vector<graph::GraphAction> actions;
    bool resolves;
  };
  // Equal to the action that resolves in the first row except for its state, so the state alone
  // must cause the refusal.
  auto draft = action(101, 11, "open");
  draft.state = graph::RecordState::draft;
  const Json open_ref = {{"clientKey", "open"}, {"sourceNode", {{"clientKey", "card"}}}};
  // Expand and reference are both navigate actions, so the relation has to agree with the mount's
  // kind. In the last row actions 101 and 102 fit equally well; picking the first would hide the
  // ambiguity.
  const std::vector<Case> cases = {
      {"resolves", capability("expand", open_ref), {action(101, 11, "open")}, true},
      {"not accepted", capability("expand", open_ref), {draft}, false},
      {"expand meets a reference",
       capability("expand", open_ref),
       {action(101, 11, "open", graph::ActionKind::navigate, reference)},
       false},
      {"reference meets a reference",
       capability("reference", open_ref),
       {action(101, 11, "open", graph::ActionKind::navigate, reference)},
       true},
      {"another node's key",
       capability("expand", {{"clientKey", "open"}, {"sourceNode", {{"clientKey", "x"}}}}),
       {action(101, 11, "open")},
       false},
      {"two candidates",
       capability(
           "input",
           {{"clientKey", "pick"}, {"sourceNode", {{"clientKey", "card"}}}, {"sourceLayer", {{"clientKey", "main"}}}}),
       {action(101, 11, "pick", graph::ActionKind::input, std::nullopt, 50, "main"),
        action(102, 11, "pick", graph::ActionKind::input, std::nullopt, 50, "main")},
       false},
  };
  for (const auto& c : cases) {
    auto card = node(11, "card");
    card.authored_detail = package({c.capability});
    // Closures and id tables are built anew for each row, because the pass changes both.
    std::vector<graph::AcceptedGraphClosure> closures = {closure(10, 100, 50, {layer(50, {card}, c.actions)})};
    PortableIds ids;
    const auto result = share_bindings::project_share_bindings(closures, ids);
    EXPECT_EQ(result.has_value(), c.resolves) << c.name;
    // The expectation above does not stop the test, and error() may be read only from a failed
    // result, so both conditions are checked.
    if (!c.resolves && !result) {
      EXPECT_EQ(result.error().message,
                "A shared detail action must resolve to its exact accepted source node, layer, and action.")
          << c.name;
    }
  }
  // The loop compares only the message; the code and path of the same error are checked here on
  // the value itself.
  EXPECT_EQ(share_bindings::invalid_binding().code, "share_detail_binding_invalid");
  EXPECT_EQ(share_bindings::invalid_binding().path, "authoredDetail.mounts");
}

}  // namespace share_detail_bindings_test
