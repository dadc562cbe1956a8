// Start-up's rewrite of the two singleton configuration rows, and the
// activation of a completion's authority when a graph token is bound.
#include "fixtures/db_fixture.h"

#include <fmt/format.h>

#include "graph/completion/authority.h"
#include "graph/database_settings.h"
#include "graph/interaction_creation.h"
#include "graph/storage/sqlite/feature_config.h"

namespace vostrek::graph {
namespace {

using testing::DbFixture;

class DatabaseSettingsTest : public DbFixture {
 protected:
  TemporalFeatureConfig stored() {
    auto connection = db().store().acquire_sync();
    EXPECT_TRUE(connection);
    auto config = storage::currents::temporal_features(*connection);
    EXPECT_TRUE(config) << config.error().display();
    return config.value_or(TemporalFeatureConfig{});
  }
};

TEST_F(DatabaseSettingsTest, EveryPrefixOfTheChainIsWrittenAndAStartWithFewerSwitchesTurnsTheRestOff) {
  for (int on = 5; on >= 0; --on) {
    const TemporalFeatureConfig config{1, on >= 1, on >= 2, on >= 3, on >= 4, on >= 5};
    auto written = run(set_temporal_features(db(), config));
    ASSERT_TRUE(written) << on << ": " << written.error().display();
    EXPECT_EQ(stored(), config) << on;
  }
}

TEST_F(DatabaseSettingsTest, BrokenChainIsRefusedByItsFirstRuleAndWritesNothing) {
  struct Case {
    TemporalFeatureConfig config;
    std::string_view code;
    std::string_view path;
    std::string_view message;
  };
  const Case cases[] = {
      {{2, true, false, false, false, false}, "unsupported_temporal_config_version", "configVersion",
       "Temporal feature config version must be 1."},
      {{1, false, true, false, false, true}, "invalid_temporal_feature_dependency", "rootCurrentWrite",
       "Root current writes require schema reads."},
      {{1, true, false, true, false, false}, "invalid_temporal_feature_dependency", "projectionUi",
       "Projection UI requires schema reads and root current writes."},
      {{1, true, true, false, true, false}, "invalid_temporal_feature_dependency", "invokeResolution",
       "Invoke resolution requires projection UI."},
      {{1, false, false, false, false, true}, "invalid_temporal_feature_dependency", "providerRecursion",
       "Provider recursion requires invoke resolution."},
  };
  const TemporalFeatureConfig before{1, true, false, false, false, false};
  ASSERT_TRUE(run(set_temporal_features(db(), before)));
  for (const auto& c : cases) {
    auto written = run(set_temporal_features(db(), c.config));
    ASSERT_FALSE(written) << c.path;
    const auto* validation = written.error().get_if<GraphError::Validation>();
    ASSERT_NE(validation, nullptr) << written.error().display();
    EXPECT_EQ(validation->code, c.code);
    EXPECT_EQ(validation->path, c.path);
    EXPECT_EQ(validation->message, c.message);
    EXPECT_EQ(stored(), before) << c.path;
  }
}

TEST_F(DatabaseSettingsTest, InteractionPermissionSwitchFollowsTheLastStart) {
  for (bool enabled : {true, false, true}) {
    ASSERT_TRUE(run(set_interaction_permissions_enabled(db(), enabled)));
    EXPECT_EQ(scalar("SELECT enabled FROM interaction_permission_config WHERE singleton=1"), enabled ? 1 : 0);
  }
}

TEST_F(DatabaseSettingsTest, MissingConfigurationRowIsInternal) {
  sql("DELETE FROM temporal_feature_config");
  auto connection = db().store().acquire_sync();
  ASSERT_TRUE(connection);
  auto config = storage::currents::temporal_features(*connection);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().display(), "graph engine failed: temporal feature configuration is missing");
}

}  // namespace
}  // namespace vostrek::graph

namespace vostrek::graph {
namespace {

TEST_F(DatabaseSettingsTest, ActivationRaisesTheEpochOfAnActiveEligibleCompletionOnly) {
  InvocationInteractionRequest request{std::nullopt, ThreadId::unchecked(1), "hello", std::nullopt, {}};
  auto created = run(create_interaction_with_invocation_and_context(db(), request));
  ASSERT_TRUE(created) << created.error().display();
  const NodeId interaction = created->node.id;
  const auto epoch_sql = fmt::format(
      "SELECT authority_epoch FROM completion_authorities WHERE interaction_node_id={}", interaction.value());

  for (std::uint64_t expected : {1u, 2u}) {
    auto epoch = run(activate_completion_authority(db(), interaction));
    ASSERT_TRUE(epoch) << epoch.error().display();
    EXPECT_EQ(*epoch, expected);
    EXPECT_EQ(scalar(epoch_sql), static_cast<std::int64_t>(expected));
  }

  const std::string refusals[] = {
      fmt::format("UPDATE completion_authorities SET author_eligible=0 WHERE interaction_node_id={}",
                  interaction.value()),
      fmt::format("UPDATE completion_authorities SET author_eligible=1 WHERE interaction_node_id={0};"
                  "UPDATE completion_states SET lifecycle='stopped',safe_reason='user_stopped' WHERE interaction_node_id={0}",
                  interaction.value()),
  };
  for (const auto& setup : refusals) {
    sql(setup);
    auto epoch = run(activate_completion_authority(db(), interaction));
    ASSERT_FALSE(epoch) << setup;
    const auto* validation = epoch.error().get_if<GraphError::Validation>();
    ASSERT_NE(validation, nullptr) << epoch.error().display();
    EXPECT_EQ(validation->code, "terminal_completion");
    EXPECT_EQ(validation->path, "completion");
    EXPECT_EQ(validation->message, "Only an active author-eligible completion can activate execution authority.");
    EXPECT_EQ(scalar(epoch_sql), 2) << setup;
  }

  auto missing = run(activate_completion_authority(db(), NodeId::unchecked(9999)));
  ASSERT_FALSE(missing);
}

}  // namespace
}  // namespace vostrek::graph
