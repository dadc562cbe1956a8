#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/conversation_export/builder/portable_ids.h"
#include "app_server/conversation_export/builder/project_path_redactor.h"
#include "app_server/conversation_export/builder/view_export.h"

namespace view_export_test {

using namespace vostrek::app_server::conversation_export_service;
namespace graph = vostrek::graph;
namespace ce = vostrek::app_server::conversation_export;

graph::GraphNode node(std::int64_t id) {
  graph::GraphNode out;
  out.id = graph::NodeId::unchecked(id);
  out.client_key = "n" + std::to_string(id);
  out.kind = "concept";
  out.icon = "box";
  out.title = "Node " + std::to_string(id);
  out.detail = "Detail";
  out.state = graph::RecordState::accepted;
  return out;
}

graph::GraphAction navigate(std::int64_t id, std::int64_t source, std::int64_t target) {
  graph::GraphAction out;
  out.id = graph::ActionId::unchecked(id);
  out.source_node_id = graph::NodeId::unchecked(source);
  out.kind = graph::ActionKind::navigate;
  out.relation = graph::NavigateRelation::reference;
  out.label = "Open";
  out.target_layer_id = graph::LayerId::unchecked(target);
  out.state = graph::RecordState::accepted;
  return out;
}

// Layer 8 with nodes 5 and 7, edge 3 from 5 to 7, a navigate action 11 of
// node 5 to layer 9 without a source layer, and default node 5.
graph::ResolvedLayer numbered_layer() {
  graph::ResolvedLayer resolved;
  resolved.layer.id = graph::LayerId::unchecked(8);
  resolved.layer.client_key = "layer";
  resolved.layer.default_node_id = graph::NodeId::unchecked(5);
  resolved.layer.nodes = {graph::NodeId::unchecked(5), graph::NodeId::unchecked(7)};
  resolved.layer.edges = {graph::EdgeId::unchecked(3)};
  resolved.layer.state = graph::RecordState::accepted;
  resolved.nodes = {node(5), node(7)};
  graph::GraphEdge edge;
  edge.id = graph::EdgeId::unchecked(3);
  edge.endpoints = {graph::NodeId::unchecked(5), graph::NodeId::unchecked(7)};
  edge.state = graph::RecordState::accepted;
  resolved.edges = {edge};
  resolved.actions = {navigate(11, 5, 9)};
  return resolved;
}

TEST(ViewExport, IdsAreNumberedInTheOrderTheLayerMeetsThem) {
  PortableIds ids;
  ProjectPathRedactor redactor("");
  auto layer = export_layer(numbered_layer(), ids, redactor);
  ASSERT_TRUE(layer) << layer.error().display();
  EXPECT_EQ(layer->nodes.at(0).id, "node:1");
  EXPECT_EQ(layer->nodes.at(1).id, "node:2");
  EXPECT_EQ(layer->edges.at(0).id, "edge:1");
  EXPECT_EQ(layer->edges.at(0).endpoints, (std::array<std::string, 2>{"node:1", "node:2"}));
  EXPECT_EQ(layer->actions.at(0).id, "action:1");
  EXPECT_EQ(layer->actions.at(0).target_layer_id, "layer:1");
  EXPECT_EQ(layer->layer.id, "layer:2");
  EXPECT_EQ(layer->layer.default_node_id, "node:1");
  EXPECT_EQ(layer->layer.client_key, "layer");
  EXPECT_EQ(layer->layer.nodes, (std::vector<std::string>{"node:1", "node:2"}));
}

TEST(ViewExport, ARecordThatIsNotAcceptedEndsTheLayer) {
  struct Case {
    std::string name;
    void (*change)(graph::ResolvedLayer&);
    std::string message;
  };
  const std::vector<Case> cases = {
      {"the layer", [](graph::ResolvedLayer& l) { l.layer.state = graph::RecordState::draft; },
       "layer 8 is not accepted"},
      {"the second node", [](graph::ResolvedLayer& l) { l.nodes[1].state = graph::RecordState::stopped; },
       "node 7 is not accepted"},
      {"the edge", [](graph::ResolvedLayer& l) { l.edges[0].state = graph::RecordState::draft; },
       "edge 3 is not accepted"},
      {"the action", [](graph::ResolvedLayer& l) { l.actions[0].state = graph::RecordState::draft; },
       "action 11 is not accepted"},
      {"a context action", [](graph::ResolvedLayer& l) { l.actions[0].kind = graph::ActionKind::interaction_context; },
       "interaction context actions are not exported as graph actions"},
      {"a variant of its own",
       [](graph::ResolvedLayer& l) { l.actions[0].variant = graph::ActionVariant::from_text("huge"); },
       "accepted action 11 has unsupported variant huge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto layer = numbered_layer();
    c.change(layer);
    PortableIds ids;
    ProjectPathRedactor redactor("");
    auto exported = export_layer(layer, ids, redactor);
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error().message, c.message);
  }
  // Nothing of a refused layer is numbered before its state is read.
  auto layer = numbered_layer();
  layer.layer.state = graph::RecordState::draft;
  PortableIds ids;
  ProjectPathRedactor redactor("");
  ASSERT_FALSE(export_layer(layer, ids, redactor));
  EXPECT_EQ(ids.nodes.size(), 0U);
}

TEST(ViewExport, AShareNamesEveryRecordByItsPortableIdAndKeepsNoSensitiveArtifact) {
  auto layer = numbered_layer();
  layer.layer.renderer = "artifact";
  layer.nodes[0].artifact = nlohmann::json{{"kind", "table"}, {"text", "plain"}};
  layer.nodes[1].artifact = nlohmann::json{{"kind", "table"}, {"text", "sk-ant-api03-" + std::string(40, 'a')}};
  layer.actions[0].client_key = "open";

  ProjectPathRedactor regular("");
  PortableIds regular_ids;
  auto kept = export_layer(layer, regular_ids, regular);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->nodes[0].client_key, "n5");
  EXPECT_TRUE(kept->nodes[1].artifact.has_value());
  EXPECT_EQ(kept->layer.renderer, "artifact");

  ProjectPathRedactor share("");
  share.set_share_mode();
  PortableIds share_ids;
  auto shared = export_layer(layer, share_ids, share);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->layer.client_key, shared->layer.id);
  EXPECT_EQ(shared->nodes[0].client_key, "node:1");
  EXPECT_EQ(shared->actions[0].client_key, "action:1");
  EXPECT_TRUE(shared->nodes[0].artifact.has_value());
  EXPECT_FALSE(shared->nodes[1].artifact.has_value());
  // A node without an artifact takes the renderer from its layer.
  EXPECT_FALSE(shared->layer.renderer.has_value());
}

TEST(ViewExport, AnAuthoredDetailNamingTheProjectIsLeftOutWhole) {
  auto shown = node(5);
  shown.authored_detail = nlohmann::json{{"version", 1}, {"components", {{{"html", "<p>/Users/ana/app/x</p>"}}}}};
  shown.detail = "see /Users/ana/app/readme";
  PortableIds ids;
  ProjectPathRedactor redactor("/Users/ana/app");
  auto exported = export_node(shown, ids, redactor);
  ASSERT_TRUE(exported);
  EXPECT_FALSE(exported->authored_detail.has_value());
  EXPECT_EQ(exported->authored_detail_omitted, ce::ExportAuthoredDetailOmission::private_path);
  EXPECT_EQ(exported->detail, "see [project-path]/readme");
}

TEST(ViewExport, ActionsKeepTheirMeaningWithPortableIds) {
  PortableIds ids;
  ProjectPathRedactor redactor("");
  auto invoke = navigate(11, 5, 9);
  invoke.kind = graph::ActionKind::invoke;
  invoke.relation.reset();
  invoke.interaction_text = "Run it";
  invoke.input_action_ids = {graph::ActionId::unchecked(40), graph::ActionId::unchecked(41)};
  invoke.reusable = false;
  invoke.resolved_invoke_interaction_id = graph::NodeId::unchecked(99);
  auto exported = export_action(invoke, ids, redactor);
  ASSERT_TRUE(exported);
  // An invoke names no target layer whatever the graph holds.
  EXPECT_FALSE(exported->target_layer_id.has_value());
  EXPECT_TRUE(exported->converted_from_invoke);
  EXPECT_EQ(exported->input_action_ids, (std::vector<std::string>{"action:2", "action:3"}));
  EXPECT_EQ(exported->reusable, false);
  EXPECT_EQ(exported->interaction_text, "Run it");
}

TEST(ViewExport, OptionKeysArePortableAndDistinctWithinTheirQuestion) {
  ProjectPathRedactor redactor("/Users/ana/app");
  graph::InputAction question;
  question.control = graph::InputControl::single_select;
  question.prompt = "Which?";
  const std::string long_key(200, 'k');
  for (const auto& key : {std::string("Yes"), std::string("Yes "), std::string("Yes  "), long_key, long_key + "z",
                          std::string("/Users/ana/app/a"), std::string("  "), std::string(" ")}) {
    question.options.push_back(graph::InputOption{key, "label " + key, {}});
  }
  auto exported = export_input_action(question, redactor);
  ASSERT_TRUE(exported);
  std::vector<std::string> keys;
  for (const auto& option : exported->options) keys.push_back(option.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Yes", "Yes~2", "Yes~3", std::string(128, 'k'),
                                            std::string(126, 'k') + "~2", "[project-path]/a", "", "~2"}));
  EXPECT_EQ(exported->options[5].label, "label [project-path]/a");

  question.minimum_selections = 4294967295ULL;
  EXPECT_EQ(export_input_action(question, redactor)->minimum_selections, 4294967295U);
  question.minimum_selections = 4294967296ULL;
  auto beyond = export_input_action(question, redactor);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message, "accepted input action minimum exceeds portable range");
  question.control = graph::InputControl::unsupported;
  EXPECT_EQ(export_input_action(question, redactor).error().message,
            "accepted input action has an unsupported control");
}

TEST(ViewExport, AKeyIsCutBeforeTheCharacterItsLastByteFallsIn) {
  ProjectPathRedactor redactor("");
  graph::InputAction question;
  question.control = graph::InputControl::multi_select;
  question.options.push_back(graph::InputOption{std::string(127, 'a') + "é", "x", {}});
  auto exported = export_input_action(question, redactor);
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->options[0].key, std::string(127, 'a'));
}

}  // namespace view_export_test
