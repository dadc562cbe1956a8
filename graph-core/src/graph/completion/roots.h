#pragma once
// Which of a set of requested completions (with an output, not imported)
// have a root layer with attached navigation, or holding a resolved invoke.
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/ids.h"

namespace vostrek::graph {

class GraphDatabase;

// Unordered; one pooled connection each.
[[nodiscard]] boost::asio::awaitable<GraphResult<std::vector<NodeId>>> attached_navigation_roots(
    const GraphDatabase& database, std::vector<NodeId> completions);
[[nodiscard]] boost::asio::awaitable<GraphResult<std::vector<NodeId>>> resolved_invoke_roots(
    const GraphDatabase& database, std::vector<NodeId> completions);

}  // namespace vostrek::graph
