#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app_server/conversation_export/builder/invocation_inventory.h"
#include "app_server/conversation_export/builder/portable_ids.h"
#include "app_server/conversation_export/builder/project_path_redactor.h"
#include "app_server/conversation_export/builder/turn_contexts.h"
#include "app_server/conversation_export/builder/turn_export.h"
#include "app_server/product/export_build/export_build.h"
#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/records/run_status.h"
#include "support/json/shared_value.h"

#include <nlohmann/json.hpp>

namespace turn_export_test {

using namespace vostrek::app_server::conversation_export_service;
namespace graph = vostrek::graph;
namespace ce = vostrek::app_server::conversation_export;
namespace product = vostrek::app_server::product;

product::Interaction interaction(std::int64_t id, std::int64_t sequence, product::RunStatus status) {
  product::Interaction out;
  out.id = product::InteractionId{id};
  out.sequence = sequence;
  out.text = "message " + std::to_string(id);
  out.created_at = "1000";
  out.completion_status = status;
  out.permission_profile_id = "ask";
  return out;
}

struct TurnWorld {
  ImportedTurnNumbers numbers;
  SequenceByInteraction sequences;
  ProjectPathRedactor redactor{"/Users/ana/app"};
  AssociationsByNode associations;
  std::optional<std::string> settled;
  PortableIds ids;

  ExportStateResult<ce::ConversationExportTurn> turn(const product::Interaction& interaction,
                                                     const product::ActionInvocation* invocation = nullptr,
                                                     const graph::AcceptedGraphClosure* closure = nullptr,
                                                     const ImportedTurnView* imported = nullptr) {
    sequences[interaction.id.value] = interaction.sequence;
    TurnExportInputs inputs{.submitted_evidence = {},
                            .imported_turn_numbers = numbers,
                            .imported = imported,
                            .sequence_by_interaction = sequences,
                            .redactor = redactor,
                            .associations = associations,
                            .sequence = interaction.sequence,
                            .closure = closure,
                            .invocation = invocation,
                            .settled_outcome = &settled};
    return export_turn(interaction, inputs, ids);
  }
};

TEST(TurnExport, CompletionStatusesMapToTheSevenOfTheFile) {
  struct Case {
    product::RunStatus status;
    std::optional<ce::ExportCompletionStatus> exported;
  };
  using S = product::RunStatus;
  using E = ce::ExportCompletionStatus;
  const std::vector<Case> cases = {
      {S::not_started, E::not_started},   {S::queued, E::not_started},
      {S::paused, E::not_started},        {S::running, E::running},
      {S::submitted, E::submitted},       {S::waiting_for_approval, E::waiting_for_approval},
      {S::accepted, E::accepted},         {S::failed, E::failed},
      {S::interrupted, E::failed},        {S::stopped, E::stopped},
      {S::profile_pending, std::nullopt}, {S::preparing, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(product::run_status_text(c.status)));
    TurnWorld world;
    auto turn = world.turn(interaction(3, 2, c.status));
    if (!c.exported) {
      ASSERT_FALSE(turn);
      EXPECT_EQ(turn.error().message, "unknown completion status " + std::string(product::run_status_text(c.status)));
      continue;
    }
    ASSERT_TRUE(turn) << turn.error().display();
    EXPECT_EQ(turn->completion.status, *c.exported);
    EXPECT_EQ(turn->id, "turn:2");
    EXPECT_FALSE(turn->accepted_view.has_value());
    EXPECT_FALSE(turn->interaction_node_id.has_value());
  }
}

TEST(TurnExport, TheReceiptIsReadInAShareButNotWritten) {
  auto message = interaction(3, 1, product::RunStatus::accepted);
  message.text = "see /Users/ana/app/x";
  message.harness_configuration_digest = "sha256:h";
  message.effective_execution_digest = "sha256:e";
  message.effective_permission_receipt = vostrek::json::SharedValue(nlohmann::json{{"schemaVersion", 1},
                                                                                   {"permissionProfileId", "ask"},
                                                                                   {"label", "Ask"},
                                                                                   {"authority", "/Users/ana/app"},
                                                                                   {"reviewer", "r"},
                                                                                   {"bindingPresent", true},
                                                                                   {"unconfinedHostAccess", false}});
  {
    TurnWorld world;
    auto turn = world.turn(message);
    ASSERT_TRUE(turn) << turn.error().display();
    EXPECT_EQ(turn->text, "see [project-path]/x");
    EXPECT_EQ(turn->completion.harness_configuration_digest, "sha256:h");
    ASSERT_TRUE(turn->completion.effective_permission_receipt);
    EXPECT_EQ(turn->completion.effective_permission_receipt->authority, "[project-path]");
  }
  {
    TurnWorld world;
    world.redactor.set_share_mode();
    auto turn = world.turn(message);
    ASSERT_TRUE(turn) << turn.error().display();
    EXPECT_FALSE(turn->completion.harness_configuration_digest);
    EXPECT_FALSE(turn->completion.effective_execution_digest);
    EXPECT_FALSE(turn->completion.effective_permission_receipt);
  }
  message.effective_permission_receipt = vostrek::json::SharedValue(nlohmann::json{{"schemaVersion", "one"}});
  TurnWorld world;
  world.redactor.set_share_mode();
  auto refused = world.turn(message);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("interaction 3 has an invalid normalized permission receipt: "))
      << refused.error().message;
}

TEST(TurnExport, AnInvokedTurnNamesTheActionItsSourceExported) {
  TurnWorld world;
  world.sequences[1] = 1;
  product::ActionInvocation invocation{.source_interaction_id = 1, .action_id = 40, .result_interaction_id = 3};
  auto unbound = world.turn(interaction(3, 2, product::RunStatus::accepted), &invocation);
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().message,
            "action invocation for interaction 3 references action 40 outside its source accepted view");

  world.ids.action(graph::ActionId::unchecked(40));
  auto turn = world.turn(interaction(3, 2, product::RunStatus::accepted), &invocation);
  ASSERT_TRUE(turn) << turn.error().display();
  const auto* origin = std::get_if<ce::ExportTurnOriginAction>(&turn->origin);
  ASSERT_NE(origin, nullptr);
  EXPECT_EQ(origin->source_turn_id, "turn:1");
  EXPECT_EQ(origin->source_action_id, "action:1");
}

TEST(TurnExport, ASequenceBeyondThirtyTwoBitsEndsTheTurn) {
  TurnWorld world;
  EXPECT_TRUE(world.turn(interaction(3, 4294967295LL, product::RunStatus::failed)));
  auto beyond = world.turn(interaction(4, 4294967296LL, product::RunStatus::failed));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message, "invalid interaction sequence 4294967296");
}

TEST(TurnExport, DurableContextsWithoutGraphAuthorityRefuseTheTurn) {
  TurnWorld world;
  ContextInput durable = DurableContextInput{2};
  auto message = interaction(3, 1, product::RunStatus::not_started);
  auto contexts =
      export_contexts(message, &durable, nullptr, world.numbers, world.associations, world.redactor, world.ids);
  ASSERT_FALSE(contexts);
  EXPECT_EQ(contexts.error().message,
            "interaction 3 has 2 durable context attachment(s) whose graph authority is not yet bound; retry export "
            "after interaction recovery");
}

TEST(TurnExport, AnInvocationMatchesTheActionItClaims) {
  auto result = interaction(3, 2, product::RunStatus::accepted);
  result.text = "Run the report";
  result.graph_node_id = 77;
  graph::AcceptedGraphClosure closure;
  closure.root_layer_id = graph::LayerId::unchecked(12);

  graph::GraphAction plain;
  plain.kind = graph::ActionKind::invoke;
  plain.interaction_text = "Run the report";
  graph::GraphAction converted;
  converted.kind = graph::ActionKind::navigate;
  converted.relation = graph::NavigateRelation::expand;
  converted.target_layer_id = graph::LayerId::unchecked(12);
  converted.resolved_invoke_interaction_id = graph::NodeId::unchecked(77);

  struct Case {
    std::string name;
    graph::GraphAction action;
    bool with_closure;
    bool matches;
  };
  auto trailing = plain;
  trailing.interaction_text = "Run the report ";
  auto reference = converted;
  reference.relation = graph::NavigateRelation::reference;
  auto with_text = converted;
  with_text.interaction_text = "Run the report";
  auto other_node = converted;
  other_node.resolved_invoke_interaction_id = graph::NodeId::unchecked(78);
  auto flagged = other_node;
  flagged.converted_from_invoke = true;
  const std::vector<Case> cases = {
      {"a plain invoke of the same text", plain, false, true},
      {"one trailing space more", trailing, false, false},
      {"a converted invoke to the result's root layer", converted, true, true},
      {"a converted invoke without the result's closure", converted, false, false},
      {"relation reference", reference, true, false},
      {"with an interaction text", with_text, true, false},
      {"resolved to another node", other_node, true, false},
      {"another node but flagged converted", flagged, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(invocation_matches_snapshot(c.action, result, c.with_closure ? &closure : nullptr), c.matches);
  }
}

// An imported turn whose node and layer share the id text "shared:1": the
// graph keyed the keyless one of the two by that id, and the keyed one has
// it as its own key. Each leaves again as the file had it.
TEST(TurnExport, AnImportedNodeAndLayerSharingAnIdKeepTheirOwnKeys) {
  struct Case {
    std::string name;
    bool node_keyed;
  };
  for (const Case& c :
       {Case{"the node keyless, the layer keyed", false}, Case{"the node keyed, the layer keyless", true}}) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> node_key = c.node_keyed ? std::optional<std::string>("shared:1") : std::nullopt;
    const std::optional<std::string> layer_key = c.node_keyed ? std::nullopt : std::optional<std::string>("shared:1");

    graph::AcceptedGraphClosure closure;
    closure.node_id = graph::NodeId::unchecked(10);
    closure.root_layer_id = graph::LayerId::unchecked(30);
    closure.root_action.id = graph::ActionId::unchecked(20);
    closure.root_action.source_node_id = closure.node_id;
    closure.root_action.kind = graph::ActionKind::navigate;
    closure.root_action.relation = graph::NavigateRelation::expand;
    closure.root_action.label = "Open";
    closure.root_action.target_layer_id = closure.root_layer_id;
    closure.root_action.client_key = "action:root";
    closure.root_action.state = graph::RecordState::accepted;
    graph::ResolvedLayer layer;
    layer.layer.id = closure.root_layer_id;
    layer.layer.client_key = "shared:1";
    layer.layer.nodes = {graph::NodeId::unchecked(11)};
    layer.layer.state = graph::RecordState::accepted;
    graph::GraphNode node;
    node.id = graph::NodeId::unchecked(11);
    node.client_key = "shared:1";
    node.kind = "task";
    node.icon = "sprout";
    node.title = "Beds";
    node.detail = "Two beds.";
    node.state = graph::RecordState::accepted;
    layer.nodes = {node};
    closure.layers = {layer};

    ce::ConversationExportTurn file_turn;
    file_turn.id = "turn:1";
    file_turn.sequence = 1;
    ce::ExportAcceptedView view;
    view.interaction_node_id = "node:root";
    view.root_action.id = "action:root";
    view.root_layer_id = "shared:1";
    ce::ExportResolvedLayer file_layer;
    file_layer.layer.id = "shared:1";
    file_layer.layer.client_key = layer_key;
    file_layer.layer.nodes = {"shared:1"};
    ce::ExportNode file_node;
    file_node.id = "shared:1";
    file_node.client_key = node_key;
    file_layer.nodes = {file_node};
    view.layers = {file_layer};
    file_turn.accepted_view = view;
    const ce::ExportTurnOrigin origin = ce::ExportTurnOriginUser{};
    const ImportedTurnView imported{.origin = &origin, .turn = &file_turn};

    TurnWorld world;
    auto turn = world.turn(interaction(3, 1, product::RunStatus::accepted), nullptr, &closure, &imported);
    ASSERT_TRUE(turn) << turn.error().display();
    ASSERT_TRUE(turn->accepted_view);
    const auto& exported = turn->accepted_view->layers.at(0);
    EXPECT_EQ(exported.layer.id, "shared:1");
    EXPECT_EQ(exported.layer.client_key, layer_key);
    EXPECT_EQ(exported.nodes.at(0).id, "shared:1");
    EXPECT_EQ(exported.nodes.at(0).client_key, node_key);
    EXPECT_EQ(turn->accepted_view->root_action.client_key, std::nullopt) << "the root action came keyless";
  }
}

TEST(ShareAcceptedInteractions, AnInvokedTurnIsSharedOnlyWithTheTurnItCameFrom) {
  std::vector<product::Interaction> turns = {
      interaction(1, 1, product::RunStatus::accepted), interaction(2, 2, product::RunStatus::failed),
      interaction(3, 3, product::RunStatus::accepted), interaction(4, 4, product::RunStatus::accepted),
      interaction(5, 5, product::RunStatus::accepted), interaction(6, 6, product::RunStatus::accepted)};
  std::vector<product::ActionInvocation> invocations = {
      {.source_interaction_id = 2, .action_id = 9, .result_interaction_id = 4},
      {.source_interaction_id = 4, .action_id = 9, .result_interaction_id = 5},
      {.source_interaction_id = 1, .action_id = 9, .result_interaction_id = 6}};
  std::vector<std::int64_t> shared;
  for (const auto* turn : share_accepted_interactions(turns, invocations)) shared.push_back(turn->id.value);
  EXPECT_EQ(shared, (std::vector<std::int64_t>{1, 3, 6}));
}

TEST(PortableIconMatches, TheSameImageIconMatchesHoweverItsMembersStand) {
  EXPECT_TRUE(portable_icon_matches("box", "box"));
  EXPECT_FALSE(portable_icon_matches("box", "circle"));
  EXPECT_TRUE(portable_icon_matches(R"({"kind":"image","assetId":"a","fit":"cover"})",
                                    R"({"fit":"cover","assetId":"a","kind":"image"})"));
  EXPECT_FALSE(portable_icon_matches(R"({"kind":"image","assetId":"a"})", R"({"kind":"image","assetId":"b"})"));
}

}  // namespace turn_export_test
