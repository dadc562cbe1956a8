#pragma once
// Reads of layers over the interaction's handle: a layer resolved with its
// contents, and the interaction that owns a layer it may read.
#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/model/layer.h"

namespace vostrek::graph {

class GraphWriter;

namespace reads {

// Accepted layers and the interaction's own in any state, after the
// authority check in the same read transaction.
[[nodiscard]] boost::asio::awaitable<GraphResult<ResolvedLayer>> get_layer(const GraphWriter& writer, LayerId id);

// In one read transaction after the writer's authority check: NotFound
// "layer <id>" outside the scope (or for an import's provenance layer),
// Forbidden "layer <id> is not readable by this interaction" for a layer
// that is neither accepted nor the writer's own.
[[nodiscard]] boost::asio::awaitable<GraphResult<NodeId>> get_layer_owner(const GraphWriter& writer, LayerId id);

}  // namespace reads
}  // namespace vostrek::graph
