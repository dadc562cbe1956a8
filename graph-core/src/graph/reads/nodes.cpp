/*
 * Reads a node, its neighbours or one of its detail assets over an interaction's handle. Each read
 * checks authority and then the node's visibility inside one transaction, so the data returned
 * belongs to the state that was checked. The writer is held by reference and must outlive the
 * await.
 */
#include "graph/reads/nodes.h"

#include <utility>
#include <vector>

#include "graph/interaction_handle.h"
#include "graph/storage/sqlite/authored_detail_assets.h"
#include "graph/storage/sqlite/neighbors.h"
#include "graph/storage/sqlite/nodes.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {

boost::asio::awaitable<GraphResult<GraphNode>> reads::get_node(const GraphWriter& writer, NodeId id) {
  auto work = [&writer, id](sqlite::Session& session) -> GraphResult<GraphNode> {
    if (auto active = writer.scope().require_active_authority(session); !active) return std::unexpected(active.error());
    // Visibility and loading are one call: it returns the node itself or the error that explains
    // the refusal.
    return storage::nodes::visible(session, writer.scope().reader_scope(), id);
  };
  co_return co_await writer.database().store().read<GraphNode>(std::move(work));
}

boost::asio::awaitable<GraphResult<std::vector<GraphNode>>> reads::neighbors(const GraphWriter& writer, NodeId id) {
  auto work = [&writer, id](sqlite::Session& session) -> GraphResult<std::vector<GraphNode>> {
    if (auto active = writer.scope().require_active_authority(session); !active) return std::unexpected(active.error());
    const auto reader = writer.scope().reader_scope();
    // Only the neighbours of a node the caller may read itself.
    if (auto node = storage::nodes::visible(session, reader, id); !node)
      return std::unexpected(std::move(node.error()));
    // The reader is passed on as well, because being allowed to see the node does not settle which
    // of its neighbours may be seen.
    return storage::nodes::neighbors(session, reader, id);
  };
  co_return co_await writer.database().store().read<std::vector<GraphNode>>(std::move(work));
}

boost::asio::awaitable<GraphResult<storage::AssetRow>> reads::visible_detail_asset(const GraphWriter& writer,
                                                                                   NodeId node, std::string asset_id) {
  // `asset_id` is a by-value parameter of the coroutine, so this reference stays valid while the
  // read runs.
  auto work = [&writer, node, &asset_id](sqlite::Session& session) -> GraphResult<storage::AssetRow> {
    if (auto active = writer.scope().require_active_authority(session); !active) return std::unexpected(active.error());
    // The loaded node is dropped; only whether the call succeeded matters here.
    if (auto visible = storage::nodes::visible(session, writer.scope().reader_scope(), node); !visible) {
      return std::unexpected(std::move(visible.error()));
    }
    // This lookup gets no reader scope and accepts a node in any state, so the visibility check
    // above is what limits access and must stay before it.
    return storage::authored_detail_assets::read_any_state(session, node, asset_id);
  };
  co_return co_await writer.database().store().read<storage::AssetRow>(std::move(work));
}

}  // namespace vostrek::graph
