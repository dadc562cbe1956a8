#pragma once
// The accepted nodes around one node, as the graph's neighbour read walks
// them: its accepted edges in the reader's project (or thread), and for an
// interaction node produced by a lease, the node carrying the leased action.
#include <vector>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/model/node.h"
#include "graph/storage/sqlite/values.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage::nodes {

// Ascending by id, each node once; drafts and stopped rows never show, not
// even the reader's own. Does not check that `id` itself is readable.
[[nodiscard]] GraphResult<std::vector<GraphNode>> neighbors(sqlite::Session& session, const ReaderScope& reader,
                                                            NodeId id);

}  // namespace vostrek::graph::storage::nodes
