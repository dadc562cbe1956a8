#pragma once
// The context actions of an interaction, as its creation answers them.
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/context.h"
#include "graph/model/ids.h"

namespace vostrek::graph {

class GraphDatabase;

namespace reads {

// In position order: the scope is read on one pooled connection (Forbidden
// "graph writer requires an accepted user-interaction node"), the contexts
// on a second.
[[nodiscard]] boost::asio::awaitable<GraphResult<std::vector<InteractionContextAction>>> interaction_context_actions(
    const GraphDatabase& database, NodeId interaction);

}  // namespace reads
}  // namespace vostrek::graph
