#pragma once
// Reads of nodes over the interaction's handle: one node, its neighbours
// and the detail assets it shows.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/model/node.h"
#include "graph/storage/sqlite/authored_detail_assets.h"

namespace vostrek::graph {

class GraphWriter;

namespace reads {

// A node this interaction can see, after the authority check in the same
// read transaction.
[[nodiscard]] boost::asio::awaitable<GraphResult<GraphNode>> get_node(const GraphWriter& writer, NodeId id);

// The accepted nodes joined to a node this interaction can read, with the
// node carrying the action whose lease produced it; ascending by id.
[[nodiscard]] boost::asio::awaitable<GraphResult<std::vector<GraphNode>>> neighbors(const GraphWriter& writer,
                                                                                    NodeId id);

// A detail asset or image icon of a node this interaction can see,
// whatever the node's state, with bytes that match their stored digest.
[[nodiscard]] boost::asio::awaitable<GraphResult<storage::AssetRow>> visible_detail_asset(const GraphWriter& writer,
                                                                                          NodeId node,
                                                                                          std::string asset_id);

}  // namespace reads
}  // namespace vostrek::graph
