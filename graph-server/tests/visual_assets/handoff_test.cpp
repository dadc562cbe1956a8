// The gates and tokens a hand-off leaves behind, driven in-process against
// a stand-in service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/in_process_state.h"
#include "fixtures/visual_assets_service.h"
#include "graph_server/state/asset_gates.h"
#include "graph_server/state/bridge_slot.h"
#include "graph_server/state/session_map.h"
#include "graph_server/visual_assets/handoff.h"

namespace vostrek::graph_server {
namespace visual_assets_handoff_test {

using nlohmann::json;

class VisualAssetsHandOff : public testing::InProcessState {};

// A completed hand-off drops the moved interaction's gate: its next use
// starts again at asset generation 1, while a holder of the old gate keeps
// what it had.
TEST_F(VisualAssetsHandOff, AHandOffLeavesAFreshGateAndNoTokens) {
  const auto node = interaction(5);
  mint(node, "agent");
  testing::VisualAssetsService service;
  state().visual_assets.bridge_slot->bridge =
      VisualAssetsBridge{.url = service.url(), .token = service.token(), .generation = 1};
  const auto before = completion_asset_gate(state(), node);
  before->generation = 7;

  VisualAssetsHandoffPhase phase;
  const auto handed = run(hand_off_visual_assets(state(), phase, 2));
  ASSERT_TRUE(handed.has_value()) << handed.error().message;
  EXPECT_TRUE(phase.recovery_required);  // until the caller installs the new service
  ASSERT_EQ(service.operations().size(), 1u);
  EXPECT_EQ(service.operations()[0],
            json::parse(R"({"barrierId":"bridge-2-1","expectedGeneration":7,"kind":"pause"})"));
  EXPECT_EQ(before->generation, 8u);  // the pause's answer, stored while it was held
  const auto after = completion_asset_gate(state(), node);
  EXPECT_NE(after, before);
  EXPECT_EQ(after->generation, 1u);
  EXPECT_FALSE(state().capabilities.sessions->has_interaction(node));
}

}  // namespace visual_assets_handoff_test
}  // namespace vostrek::graph_server
