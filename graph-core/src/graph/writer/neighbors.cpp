/*
 * Answers which nodes are joined to a given node, using one read session for the authority check,
 * the visibility check and the lookup. A failed check ends the read with its error before the
 * neighbours are queried.
 */
#include <utility>
#include <vector>

#include "graph/storage/sqlite/neighbors.h"
#include "graph/storage/sqlite/nodes.h"
#include "graph/writer/writer.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {

// The id is captured by value and the writer through this, so the writer must outlive the awaited
// read.
boost::asio::awaitable<GraphResult<std::vector<GraphNode>>> GraphWriter::neighbors(NodeId id) const {
  auto work = [this, id](sqlite::Session& session) -> GraphResult<std::vector<GraphNode>> {
    if (auto active = scope_.require_active_authority(session); !active) return std::unexpected(active.error());
    const auto reader = scope_.reader_scope();
    // Only the neighbours of a node the caller may read itself.
    if (auto node = storage::nodes::visible(session, reader, id); !node)
      return std::unexpected(std::move(node.error()));
    return storage::nodes::neighbors(session, reader, id);
  };
  co_return co_await database_.store().read<std::vector<GraphNode>>(std::move(work));
}

}  // namespace vostrek::graph
