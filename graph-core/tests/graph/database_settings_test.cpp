// Start-up's rewrite of the two singleton configuration rows.
#include "fixtures/db_fixture.h"

#include <fmt/format.h>

#include "graph/database_settings.h"
#include "graph/storage/sqlite/feature_config.h"

namespace vostrek::graph {
namespace graph_database_settings_test {

using testing::DbFixture;

// Reads the settings back through a connection of its own, so the tests compare what reached the
// store and not what the setter returned.
class DatabaseSettingsTest : public DbFixture {
 protected:
  // A failed read records a test failure and then yields a default config, so the caller's
  // comparison still runs without touching a missing value.
  TemporalFeatureConfig stored() {
    auto connection = db().store().acquire_sync();
    EXPECT_TRUE(connection);
    auto config = storage::currents::temporal_features(*connection);
    EXPECT_TRUE(config) << config.error().display();
    return config.value_or(TemporalFeatureConfig{});
  }
};

TEST_F(DatabaseSettingsTest, EveryPrefixOfTheChainIsWrittenAndAStartWithFewerSwitchesTurnsTheRestOff) {
  // Counts down so that each start after the first has one switch fewer than the row already
  // holds. For on = 3 the config is {1, true, true, true, false, false}, and the two false values
  // must overwrite what the earlier rounds stored as true.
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
  // Each switch needs the ones before it, in the order schema reads, root current writes,
  // projection UI, invoke resolution, provider recursion. The second case breaks two rules, root
  // writes without schema reads and recursion without invoke resolution, and must report the
  // earlier one.
  const Case cases[] = {
      {{2, true, false, false, false, false},
       "unsupported_temporal_config_version",
       "configVersion",
       "Temporal feature config version must be 1."},
      {{1, false, true, false, false, true},
       "invalid_temporal_feature_dependency",
       "rootCurrentWrite",
       "Root current writes require schema reads."},
      {{1, true, false, true, false, false},
       "invalid_temporal_feature_dependency",
       "projectionUi",
       "Projection UI requires schema reads and root current writes."},
      {{1, true, true, false, true, false},
       "invalid_temporal_feature_dependency",
       "invokeResolution",
       "Invoke resolution requires projection UI."},
      {{1, false, false, false, false, true},
       "invalid_temporal_feature_dependency",
       "providerRecursion",
       "Provider recursion requires invoke resolution."},
  };
  // A valid row with one switch on, so a refused config that was written anyway, or a reset to
  // defaults, would show up in the comparison after each case.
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
  // Going back to true after false shows that the row is overwritten in both directions, not just
  // set once.
  for (bool enabled : {true, false, true}) {
    ASSERT_TRUE(run(set_interaction_permissions_enabled(db(), enabled)));
    EXPECT_EQ(scalar("SELECT enabled FROM interaction_permission_config WHERE singleton=1"), enabled ? 1 : 0);
  }
}

TEST_F(DatabaseSettingsTest, MissingConfigurationRowIsInternal) {
  // An absent row must surface as an error. Falling back to a default config here would hide a
  // damaged store behind switches that are all off.
  sql("DELETE FROM temporal_feature_config");
  auto connection = db().store().acquire_sync();
  ASSERT_TRUE(connection);
  auto config = storage::currents::temporal_features(*connection);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().display(), "graph engine failed: temporal feature configuration is missing");
}

}  // namespace graph_database_settings_test
}  // namespace vostrek::graph
