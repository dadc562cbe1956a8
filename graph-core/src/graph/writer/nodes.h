#pragma once
// Node submission over the interaction's handle.
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "graph/error.h"
#include "graph/model/node.h"

namespace vostrek::graph {

class GraphWriter;

namespace writer {

// A draft node created, or rewritten in place under its client key, with
// its authored detail's prepared assets, its image icon pin and its
// artifact; one write transaction, rolled back on any refusal.
[[nodiscard]] boost::asio::awaitable<GraphResult<GraphNode>> submit_node_with_artifact(
    const GraphWriter& writer, NodeDraft draft, AuthoredDetailChange authored_detail,
    std::optional<std::vector<PreparedDetailAsset>> prepared_assets, std::optional<PreparedDetailAsset> prepared_icon,
    std::optional<nlohmann::json> artifact);

}  // namespace writer
}  // namespace vostrek::graph
