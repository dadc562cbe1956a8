// Edge creation: idempotent on the client key, one edge per pair of nodes.
#include "graph/writer/edges.h"

#include <fmt/format.h>

#include "graph/interaction_handle.h"
#include "graph/storage/sqlite/edges.h"
#include "graph/storage/sqlite/nodes.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {

namespace {

// Runs inside the write transaction, so no other writer can add the key or the pair between the
// lookups and the insert. The client key is looked up before the pair: a retry must get its own
// edge back, and with the order reversed it would be refused as a duplicate of itself.
GraphResult<GraphEdge> create_in(const GraphWriter& writer, sqlite::Session& tx, const EdgeDraft& draft, NodeId left,
                                 NodeId right) {
  if (auto writable = writer.ensure_writable(tx); !writable) return std::unexpected(writable.error());
  const auto reader = writer.scope().reader_scope();
  const std::array<NodeId, 2> ends{left, right};
  for (std::size_t i = 0; i < ends.size(); ++i) {
    // Whatever the read found (missing, outside, another's draft), the agent
    // is told only that it cannot use the node.
    if (auto node = storage::nodes::visible(tx, reader, ends[i]); !node) {
      // The index names the end at fault: a bad `right` is reported as endpoints[1].
      return std::unexpected(GraphError::validation(
          "unknown_endpoint", fmt::format("endpoints[{}]", i),
          fmt::format("Node {} is not available in this graph. Use a node returned by submitNode or getNode.",
                      ends[i].value())));
    }
  }
  auto keyed = storage::edges::owned_by_client_key(tx, writer.scope().root, draft.client_key);
  if (!keyed) return std::unexpected(std::move(keyed.error()));
  if (*keyed) {
    const GraphEdge& edge = (*keyed)->edge;
    // Ends are compared by position. If the key is stored for nodes 3 and 7, a call with 3 and 7
    // gets that edge back, and one with 3 and 8 is refused.
    if (edge.endpoints[0] == left && edge.endpoints[1] == right) return edge;
    return std::unexpected(GraphError::validation(
        "edge_key_reused", "clientKey",
        "This edge key already identifies another edge. Reuse the returned edge or choose a new local key."));
  }
  auto joined = storage::edges::joining(tx, reader, left, right);
  if (!joined) return std::unexpected(std::move(joined.error()));
  // Reached only when the key is new, so an edge found here was made under a different key or by a
  // different owner.
  if (*joined) {
    return std::unexpected(
        GraphError::validation("duplicate_edge", "endpoints",
                               fmt::format("Nodes {} and {} are already connected by edge {}. Reuse that edge instead.",
                                           left.value(), right.value(), (*joined)->value())));
  }
  auto id = storage::edges::insert_draft(tx, reader, left, right, draft.client_key);
  if (!id) return std::unexpected(std::move(id.error()));
  // Built from the values just inserted, without a second read.
  return GraphEdge{.id = *id, .endpoints = ends, .state = RecordState::draft};
}

}  // namespace

boost::asio::awaitable<GraphResult<GraphEdge>> writer::create_edge(const GraphWriter& writer, EdgeDraft draft) {
  // The draft's own rules read nothing, so they come before the transaction.
  auto pair = draft.validate();
  if (!pair) co_return std::unexpected(std::move(pair.error()));
  // Captures by reference: `draft` and `pair` stay in the coroutine frame until the write has been
  // awaited.
  auto work = [&](sqlite::Session& tx) { return create_in(writer, tx, draft, pair->first, pair->second); };
  co_return co_await writer.database().store().write<GraphEdge>(std::move(work));
}

}  // namespace vostrek::graph
