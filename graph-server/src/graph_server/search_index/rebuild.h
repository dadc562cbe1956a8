#pragma once
// The background rebuild: the whole index is rebuilt into a new generation
// while the old one serves, then swapped in under the graph database's
// search-publication lock and the index's publication gate, both taken
// exclusively. Started once, by opening, for targets it found out of step.
#include <chrono>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "graph/database.h"
#include "graph/error.h"
#include "graph/search_rebuild.h"
#include "graph_server/search_index/directory.h"
#include "graph_server/search_index/lifecycle.h"

namespace vostrek::graph_server::search_index {

class DodovadSearchIndex;

// Ends by telling the index whether it succeeded, which turns the targets
// marked rebuilding ready or failed; its error goes nowhere else. The run
// ends at `time_limit` after its start (shorter only in tests).
boost::asio::awaitable<void> background_rebuild(StoreLayout layout, graph::GraphDatabase database,
                                                std::shared_ptr<DodovadSearchIndex> index,
                                                std::chrono::milliseconds query_timeout,
                                                graph::SearchIndexVersions versions,
                                                std::filesystem::path expected_generation,
                                                std::chrono::milliseconds time_limit = rebuild_time_limit);

// One run without the final readiness change, for tests and benchmarks.
[[nodiscard]] boost::asio::awaitable<graph::GraphResult<void>> rebuild_in_background(
    StoreLayout layout, graph::GraphDatabase database, std::shared_ptr<DodovadSearchIndex> index,
    std::chrono::milliseconds query_timeout, graph::SearchIndexVersions versions,
    std::filesystem::path expected_generation, std::chrono::milliseconds time_limit = rebuild_time_limit);

}  // namespace vostrek::graph_server::search_index
