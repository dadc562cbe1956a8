// Staging a full replacement of a node's presentation.
#include "graph/writer/presentation.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/completion/attached_navigation.h"

namespace vostrek::graph {

// Adds no check of its own: the expected revision goes on unchanged for stage_presentation to
// handle, and the document and assets are moved because this coroutine does not use them again.
boost::asio::awaitable<GraphResult<void>> writer::stage_node_presentation(
    const GraphWriter& writer, NodeId node, std::uint64_t expected_revision, nlohmann::json authored_detail,
    std::vector<PreparedDetailAsset> prepared_assets) {
  co_return co_await attached_navigation::stage_presentation(writer, node, expected_revision,
                                                             std::move(authored_detail), std::move(prepared_assets));
}

}  // namespace vostrek::graph
