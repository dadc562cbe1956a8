#pragma once
// Opening the search index at start-up. SQLite is canonical: the index
// found beside the store either serves unchanged, serves at once while the
// targets found out of step are rebuilt in the background, or is rebuilt
// in line into a new generation before the server serves.
#include <chrono>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "graph/database.h"
#include "graph/error.h"

namespace vostrek::graph_server::search_index {

class DodovadSearchIndex;

// The whole opening, an in-line rebuild included, ends within
// `rebuild_time_limit` of its start.
[[nodiscard]] boost::asio::awaitable<graph::GraphResult<std::shared_ptr<DodovadSearchIndex>>> open_reconciled(
    std::filesystem::path graph_store, graph::GraphDatabase database, std::chrono::milliseconds query_timeout,
    std::chrono::milliseconds rebuild_time_limit);

}  // namespace vostrek::graph_server::search_index
