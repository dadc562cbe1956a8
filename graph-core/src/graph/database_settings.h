#pragma once
// Start-up rewrites the singleton configuration rows from the command line,
// each in one write transaction; the temporal chain is validated before
// anything is written.
#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/current.h"

namespace vostrek::graph {

class GraphDatabase;

[[nodiscard]] boost::asio::awaitable<GraphResult<void>> set_temporal_features(const GraphDatabase& database,
                                                                              TemporalFeatureConfig config);
[[nodiscard]] boost::asio::awaitable<GraphResult<void>> set_interaction_permissions_enabled(
    const GraphDatabase& database, bool enabled);

}  // namespace vostrek::graph
