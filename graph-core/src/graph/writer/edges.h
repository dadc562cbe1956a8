#pragma once
// Edge creation over the interaction's handle.
#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/edge.h"

namespace vostrek::graph {

class GraphWriter;

namespace writer {

// Idempotent on the client key, one edge per pair of nodes; one write
// transaction.
[[nodiscard]] boost::asio::awaitable<GraphResult<GraphEdge>> create_edge(const GraphWriter& writer, EdgeDraft draft);

}  // namespace writer
}  // namespace vostrek::graph
