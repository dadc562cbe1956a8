#pragma once
// The answer of an accepted completion and its whole accepted graph. Both
// reads run on the caller's connection or transaction, so they combine
// with its other reads into one view; neither writes. Absent means the
// completion has no accepted output yet (no `completions` row).
//
// The Internal texts report an inconsistent store, never a bad request.
#include <optional>

#include "support/async/awaitable_fwd.h"

#include "graph/error.h"
#include "graph/model/accepted_graph.h"
#include "graph/model/ids.h"
#include "graph/scope.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::graph::storage {
class AcceptedLayers;
}

namespace vostrek::graph {

class GraphDatabase;

namespace completion {

// The completion of the scope's node: its root action, which must be an
// accepted root expand action with a target, the target layer resolved
// accepted-only for the scope (through `ahead` when given), and the
// proposed thread icon.
[[nodiscard]] GraphResult<std::optional<CompletionOutput>> read_output_on(sqlite::Session& connection,
                                                                          const InteractionScope& scope,
                                                                          storage::AcceptedLayers* ahead = nullptr);

// `node` must be the scope's node. The publication from the output's root
// layer, with each node's presentation revision (0 without one) and whether
// anything persistent was attached to the graph or invocations hang off it.
[[nodiscard]] GraphResult<std::optional<AcceptedGraphClosure>> read_accepted_closure_on(sqlite::Session& connection,
                                                                                        const InteractionScope& scope,
                                                                                        NodeId node);

}  // namespace completion

// In one read transaction: the node's scope (Forbidden "graph writer
// requires an accepted user-interaction node"), then its closure.
[[nodiscard]] vostrek::async::Awaitable<GraphResult<std::optional<AcceptedGraphClosure>>> accepted_graph_closure(
    const GraphDatabase& database, NodeId interaction);

}  // namespace vostrek::graph
