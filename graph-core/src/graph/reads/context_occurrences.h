#pragma once
// Whether a node really was shown where the user saw it: in an accepted
// layer that an earlier interaction's accepted completion reached. Asked by
// the app server before it attaches the node as context of a new message.
// Read-only, on pooled connections without a transaction.
#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/context.h"
#include "graph/model/node.h"

namespace vostrek::graph {

class GraphDatabase;

namespace reads {

// The node, read within the source interaction's scope. Validation
// "invalid_context_occurrence" at "target" when the source is not an
// accepted top-level interaction or the occurrence does not hold.
[[nodiscard]] boost::asio::awaitable<GraphResult<GraphNode>> canonical_interaction_context_occurrence(
    const GraphDatabase& database, InteractionContextTarget target);

}  // namespace reads
}  // namespace vostrek::graph
