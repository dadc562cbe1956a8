#pragma once
// Two reads of trusted control through an interaction's writer: the
// submitted inputs the interaction was started with, and the interaction
// that owns a layer it may read.
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/model/input.h"

namespace vostrek::graph {

class GraphWriter;

// In stored position order, on one connection; no authority check.
[[nodiscard]] boost::asio::awaitable<GraphResult<std::vector<InteractionInputChild>>> interaction_input_children(
    const GraphWriter& writer);

// In one read transaction after the writer's authority check: NotFound
// "layer <id>" outside the scope (or for an import's provenance layer),
// Forbidden "layer <id> is not readable by this interaction" for a layer
// that is neither accepted nor the writer's own.
[[nodiscard]] boost::asio::awaitable<GraphResult<NodeId>> get_layer_owner(const GraphWriter& writer, LayerId id);

}  // namespace vostrek::graph
