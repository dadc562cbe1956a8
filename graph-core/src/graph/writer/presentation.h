#pragma once
// A node's presentation replaced over the interaction's handle.
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/model/node.h"

namespace vostrek::graph {

class GraphWriter;

namespace writer {

// Stages a full replacement of the node's authored detail with its
// prepared assets (attached_navigation::stage) in one write transaction.
[[nodiscard]] boost::asio::awaitable<GraphResult<void>> stage_node_presentation(
    const GraphWriter& writer, NodeId node, std::uint64_t expected_revision, nlohmann::json authored_detail,
    std::vector<PreparedDetailAsset> prepared_assets);

}  // namespace writer
}  // namespace vostrek::graph
