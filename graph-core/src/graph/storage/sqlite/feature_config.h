#pragma once
// The two singleton configuration rows that start-up rewrites from the
// command line, so the stored switches always match the running process.
#include <string_view>

#include "graph/error.h"
#include "graph/model/current.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage {

namespace currents {
inline constexpr std::string_view missing_temporal_features_text = "temporal feature configuration is missing";

// Validates first (the first broken rule wins), then updates the row; the
// number of changed rows is not examined.
[[nodiscard]] GraphResult<void> set_temporal_features(sqlite::Session& transaction,
                                                      const TemporalFeatureConfig& config);
// The stored switches; a missing row is Internal.
[[nodiscard]] GraphResult<TemporalFeatureConfig> temporal_features(sqlite::Session& session);
}  // namespace currents

namespace permissions {
[[nodiscard]] GraphResult<void> set_enabled(sqlite::Session& transaction, bool enabled);
}  // namespace permissions

}  // namespace vostrek::graph::storage
