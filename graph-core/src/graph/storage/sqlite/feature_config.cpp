/*
 * Updates and reads configuration kept in rows marked singleton=1. The writers only update, so the
 * rows must already exist; the temporal settings are validated before they are written and their
 * version is range-checked again when read back.
 */
#include "graph/storage/sqlite/feature_config.h"

#include <limits>

#include "graph/storage/sqlite/values.h"

namespace vostrek::graph::storage {

GraphResult<void> currents::set_temporal_features(sqlite::Session& transaction, const TemporalFeatureConfig& config) {
  // A rejected configuration returns before any SQL runs, so the stored row stays as it was.
  if (auto valid = config.validate(); !valid) return valid;
  // An UPDATE that matches no row still succeeds; a missing row shows up only when
  // temporal_features reads it.
  auto changed =
      execute(transaction,
              "UPDATE temporal_feature_config SET config_version=?1,schema_read=?2,root_current_write=?3,"
              "projection_ui=?4,invoke_resolution=?5,provider_recursion=?6 WHERE singleton=1",
              static_cast<std::int64_t>(config.config_version), config.schema_read, config.root_current_write,
              config.projection_ui, config.invoke_resolution, config.provider_recursion);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

namespace {

// The version is held as 64 bits, wider than the model's 32, so that an out-of-range stored value
// can be seen before it is narrowed.
struct TemporalFeatureRow {
  std::int64_t config_version = 0;
  bool schema_read = false;
  bool root_current_write = false;
  bool projection_ui = false;
  bool invoke_resolution = false;
  bool provider_recursion = false;

  static std::expected<TemporalFeatureRow, sqlite::SqliteError> read(const sqlite::Row& row) {
    ColumnReader columns(row);
    // Values are matched to fields by position. Five bools follow one another, so a swapped pair
    // would still compile and silently exchange two switches.
    TemporalFeatureRow out{columns.get<std::int64_t>("config_version"), columns.get<bool>("schema_read"),
                           columns.get<bool>("root_current_write"),     columns.get<bool>("projection_ui"),
                           columns.get<bool>("invoke_resolution"),      columns.get<bool>("provider_recursion")};
    return columns.finish(std::move(out));
  }
};

}  // namespace

GraphResult<TemporalFeatureConfig> currents::temporal_features(sqlite::Session& session) {
  auto row = fetch_optional_row<TemporalFeatureRow>(
      session,
      "SELECT config_version,schema_read,root_current_write,projection_ui,invoke_resolution,provider_recursion "
      "FROM temporal_feature_config WHERE singleton=1");
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(GraphError::internal(missing_temporal_features_text));
  const auto& stored = **row;
  // Accepts 0 to 4294967295. Without this test the cast below would wrap, turning 4294967296 into
  // 0.
  if (stored.config_version < 0 || stored.config_version > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(GraphError::internal("database returned invalid temporal config version"));
  }
  return TemporalFeatureConfig{static_cast<std::uint32_t>(stored.config_version),
                               stored.schema_read,
                               stored.root_current_write,
                               stored.projection_ui,
                               stored.invoke_resolution,
                               stored.provider_recursion};
}

// As with the temporal settings, a missing row is not reported: the update changes nothing and the
// call succeeds.
GraphResult<void> permissions::set_enabled(sqlite::Session& transaction, bool enabled) {
  auto changed = execute(transaction, "UPDATE interaction_permission_config SET enabled=?1 WHERE singleton=1", enabled);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace vostrek::graph::storage
