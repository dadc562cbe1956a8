#pragma once
// Reads before a node's presentation is replaced, over the interaction's
// handle.
#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/model/node_presentation.h"
#include "graph/model/permission.h"

namespace vostrek::graph {

class GraphWriter;

namespace reads {

// The node's presentation for an interaction allowed to add navigation to
// it, read in one transaction after the authority and the "navigate.add"
// grant.
[[nodiscard]] boost::asio::awaitable<GraphResult<NodePresentation>> get_node_presentation(const GraphWriter& writer,
                                                                                          NodeId node);

// The grant alone, in a read transaction of its own: checked before an
// outside service is asked to prepare anything for it.
[[nodiscard]] boost::asio::awaitable<GraphResult<void>> authorize_interaction_permission(
    const GraphWriter& writer, InteractionPermission permission);

}  // namespace reads
}  // namespace vostrek::graph
