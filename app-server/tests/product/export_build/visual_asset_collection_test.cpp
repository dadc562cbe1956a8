// The picture reads of an export against a real graph server holding a
// published conversation import (behind the forwarder, which counts the
// reads and scripts the graph server's refusals): the package's picture
// comes back with its bytes read once, and the graph server's errors pass
// up unchanged.
#include "app_server/product/export_build/visual_asset_collection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/conversation_export/builder/project_path_redactor.h"
#include "app_server/conversation_import/materialization.h"
#include "app_server/product/export_build/export_snapshot.h"
#include "app_server/product/service.h"
#include "app_server/runtime/runtime_error.h"
#include "fixtures/import_graph_world.h"
#include "fixtures/import_staging.h"
#include "runtime/graph/control_conversation.h"
#include "storage/sqlite/product_rows.h"
#include "support/text/base64.h"
#include "support/text/digest.h"
#include "testing/failure_forwarder.h"

namespace product_visual_asset_collection_test {

namespace conversation_import = vostrek::app_server::conversation_import;
namespace product = vostrek::app_server::product;
namespace graph = vostrek::graph;
using namespace vostrek::app_server::conversation_export_service;
using vostrek::app_server::runtime_control_conversation::client_on;
using vostrek::app_server::runtime_control_conversation::run;
using vostrek::testing::FailureForwarder;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;

const ScriptedRoute detail_asset{"GET", "/api/control/nodes/{node}/detail-assets/{asset}"};

class ExportPictureReads : public vostrek::app_server::testing::ImportGraphWorld {
 protected:
  // The fixture conversation published on the graph server; its accepted
  // closures in turn order.
  std::vector<graph::AcceptedGraphClosure> published(const std::string& import_id, std::int64_t thread) {
    vostrek::app_server::testing::stage_import_rows(*connection, vostrek::app_server::testing::publishable_export(),
                                                    import_id, thread);
    const auto client = client_on(forwarder->port());
    auto receipt = run(conversation_import::materialize_conversation(*service, client, import_id));
    if (!receipt) {
      ADD_FAILURE() << receipt.error().display();
      return {};
    }
    std::vector<product::Interaction> interactions;
    for (const auto& turn : receipt->turns) {
      product::Interaction interaction;
      interaction.id = product::InteractionId{turn.interaction_id};
      interaction.graph_node_id = turn.graph_node_id;
      interaction.completion_status =
          turn.completion_status == vostrek::app_server::conversation_export::ExportCompletionStatus::accepted
              ? product::RunStatus::accepted
              : product::RunStatus::failed;
      interactions.push_back(interaction);
    }
    auto snapshot = run(snapshot_closures(client, interactions));
    if (!snapshot) {
      ADD_FAILURE() << snapshot.error().display();
      return {};
    }
    std::vector<graph::AcceptedGraphClosure> closures;
    for (auto& closure : snapshot->closures) {
      if (closure) closures.push_back(std::move(*closure));
    }
    // The root action's picture (read at the interaction node) is left out
    // here, so the reads below are the package's; it has its own test.
    root_icons.clear();
    for (auto& closure : closures) {
      root_icons.push_back(closure.root_action.icon);
      closure.root_action.icon.reset();
    }
    forwarder->reset(detail_asset);
    return closures;
  }

  ExportBuildResult<VisualAssets> collect(const std::vector<graph::AcceptedGraphClosure>& closures,
                                          const ProjectPathRedactor& redactor, bool pins_required) {
    const auto client = client_on(forwarder->port());
    const auto order = closure_order(closures);
    return run(collect_visual_assets_with_context_icons(client, order, {}, redactor, pins_required));
  }

  std::vector<std::optional<std::string>> root_icons;  // as the snapshot gave them
};

const std::string svg_digest = vostrek::text::sha256_hex("<svg/>");

TEST_F(ExportPictureReads, ThePackagesPictureComesWithItsBytesOnce) {
  const auto closures = published("11111111-1111-4111-8111-111111111111", 910);
  ASSERT_FALSE(closures.empty());
  const ProjectPathRedactor redactor("");
  const auto collected = collect(closures, redactor, false);
  ASSERT_TRUE(collected) << collected.error().display();
  ASSERT_EQ(collected->contents.size(), 1U);
  const auto& content = collected->contents[0];
  EXPECT_EQ(content.digest_sha256, svg_digest);
  EXPECT_EQ(content.media_type, "image/svg+xml");
  EXPECT_EQ(content.byte_length, 6U);
  EXPECT_EQ(content.content_base64, vostrek::text::base64_encode("<svg/>"));
  // The plan node's package and the node whose icon shows the same picture.
  ASSERT_EQ(collected->by_node.size(), 2U);
  for (const auto& [node, associations] : collected->by_node) {
    ASSERT_EQ(associations.size(), 1U);
    EXPECT_EQ(associations[0].asset_id, "asset:plan");
    EXPECT_EQ(associations[0].digest_sha256, svg_digest);
    EXPECT_EQ(associations[0].byte_length, 6U);
  }
  // One metadata read per pin, one content read per digest, each at the
  // node's pinned revision.
  const auto reads = forwarder->requests(detail_asset);
  ASSERT_EQ(reads.size(), 3U);
  EXPECT_NE(reads[0].request.query.find("metadataOnly=true"), std::string::npos) << reads[0].request.query;
  EXPECT_EQ(reads[1].request.query.find("metadataOnly"), std::string::npos) << reads[1].request.query;
  EXPECT_NE(reads[2].request.query.find("metadataOnly=true"), std::string::npos) << reads[2].request.query;
  for (const auto& read : reads) {
    EXPECT_NE(read.request.query.find("expectedRevision="), std::string::npos) << read.request.query;
  }
}

// The snapshot pins the interaction node beside its layers' nodes, so the
// root action's picture is read there at a revision even where the
// closures require pins.
TEST_F(ExportPictureReads, ARootActionPictureIsReadAtItsPinnedInteractionNode) {
  auto closures = published("44444444-4444-4444-8444-444444444444", 940);
  ASSERT_FALSE(closures.empty());
  ASSERT_TRUE(root_icons[0]);
  closures[0].root_action.icon = root_icons[0];
  ASSERT_TRUE(closures[0].detail_asset_revisions);
  EXPECT_TRUE(closures[0].detail_asset_revisions->contains(closures[0].node_id));
  const ProjectPathRedactor redactor("");
  const auto collected = collect(closures, redactor, true);
  ASSERT_TRUE(collected) << collected.error().display();
  ASSERT_TRUE(collected->by_node.contains(closures[0].node_id));
  const auto& shown = collected->by_node.at(closures[0].node_id);
  ASSERT_EQ(shown.size(), 1U);
  const auto icon = nlohmann::json::parse(*root_icons[0]);
  EXPECT_EQ(shown[0].asset_id, icon.at("assetId").get<std::string>());
  EXPECT_EQ(shown[0].digest_sha256, icon.at("digestSha256").get<std::string>());
  EXPECT_EQ(shown[0].media_type, icon.at("mediaType").get<std::string>());
  const bool read_its_bytes =
      std::any_of(collected->contents.begin(), collected->contents.end(),
                  [&](const auto& content) { return content.digest_sha256 == shown[0].digest_sha256; });
  EXPECT_TRUE(read_its_bytes);
  const auto reads = forwarder->requests(detail_asset);
  ASSERT_FALSE(reads.empty());
  const std::string at_interaction = "/api/control/nodes/" + std::to_string(closures[0].node_id.value()) + "/";
  EXPECT_TRUE(std::any_of(reads.begin(), reads.end(),
                          [&](const auto& read) { return read.request.path.starts_with(at_interaction); }));
  for (const auto& read : reads) {
    EXPECT_NE(read.request.query.find("expectedRevision="), std::string::npos) << read.request.query;
  }
}

TEST_F(ExportPictureReads, TheGraphServersRefusalsPassUpOrAreNamed) {
  const auto closures = published("22222222-2222-4222-8222-222222222222", 920);
  ASSERT_FALSE(closures.empty());
  const ProjectPathRedactor regular("");

  // A picture that changed while it was read: the runtime error, unchanged,
  // for the driver's retry.
  forwarder->on(detail_asset,
                ScriptedAnswer::json(409, R"({"error":{"code":"asset_snapshot_changed","message":"changed"}})"));
  const auto changed = collect(closures, regular, false);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().asset_snapshot_changed()) << changed.error().display();
  ASSERT_NE(changed.error().runtime_error(), nullptr);
  EXPECT_EQ(changed.error().runtime_error()->remote_status(), 409);

  // A 404 on the metadata: these closures require pins, so even the
  // regular export refuses (a share refuses in any case).
  forwarder->reset(detail_asset);
  forwarder->on(detail_asset, ScriptedAnswer::json(404, R"({"error":{"code":"not_found","message":"gone"}})"));
  const auto missing = collect(closures, regular, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "invalid durable conversation export state: snapshot visual asset metadata is unavailable");

  ProjectPathRedactor share("");
  share.set_share_mode();
  const auto refused = collect(closures, share, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "invalid durable conversation export state: public visual asset metadata is unavailable");

  // A content read that fails after its metadata passes up too, 404 included.
  forwarder->reset(detail_asset);
  std::size_t seen = 0;
  forwarder->rewrite(detail_asset, [&seen](const auto&, ScriptedAnswer real) {
    if (++seen == 2) return ScriptedAnswer::json(404, R"({"error":{"code":"not_found","message":"gone"}})");
    return real;
  });
  const auto content_missing = collect(closures, regular, false);
  ASSERT_FALSE(content_missing);
  ASSERT_NE(content_missing.error().runtime_error(), nullptr);
  EXPECT_EQ(content_missing.error().runtime_error()->remote_status(), 404);
}

TEST_F(ExportPictureReads, BoundInputIconsAreCollectedAloneAtTheirSourceNode) {
  const auto closures = published("33333333-3333-4333-8333-333333333333", 930);
  ASSERT_FALSE(closures.empty());
  // An input action with the package's picture as its icon, on the plan node.
  const graph::GraphNode* plan = nullptr;
  for (const auto& closure : closures) {
    for (const auto& layer : closure.layers) {
      for (const auto& node : layer.nodes) {
        if (node.authored_detail) plan = &node;
      }
    }
  }
  ASSERT_NE(plan, nullptr);
  graph::GraphAction symbol;
  symbol.id = graph::ActionId::unchecked(1);
  symbol.source_node_id = plan->id;
  symbol.icon = "sparkles";
  graph::GraphAction pictured = symbol;
  pictured.id = graph::ActionId::unchecked(2);
  pictured.icon =
      nlohmann::json{
          {"kind", "image"}, {"assetId", "asset:plan"}, {"digestSha256", svg_digest}, {"mediaType", "image/svg+xml"}}
          .dump();
  const std::vector<graph::GraphAction> actions = {symbol, pictured};
  const auto client = client_on(forwarder->port());
  const auto order = closure_order(closures);
  const ProjectPathRedactor redactor("");
  auto collected = run(collect_bound_input_assets(client, actions, order, redactor));
  if (!collected) {
    // Pins are required for a bound input: a closure without revision pins
    // is refused by name, never read loosely.
    EXPECT_EQ(collected.error().display(),
              "invalid durable conversation export state: runtime lacks coherent asset revision pins");
    EXPECT_TRUE(forwarder->requests(detail_asset).empty());
    return;
  }
  EXPECT_FALSE(collected->icon_assets.contains(graph::ActionId::unchecked(1)));
  ASSERT_TRUE(collected->icon_assets.contains(graph::ActionId::unchecked(2)));
  EXPECT_EQ(collected->icon_assets.at(graph::ActionId::unchecked(2)).digest_sha256, svg_digest);
  ASSERT_EQ(collected->contents.size(), 1U);
  EXPECT_EQ(collected->contents[0].digest_sha256, svg_digest);
}

}  // namespace product_visual_asset_collection_test
