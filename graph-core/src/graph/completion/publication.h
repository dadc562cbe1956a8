#pragma once
// What search publication indexes for one completion: its accepted layers,
// gathered from a root layer breadth first. Runs on the caller's open
// connection or transaction, so it sees the rows the caller wrote.
#include <optional>

#include "graph/error.h"
#include "graph/model/accepted_graph.h"
#include "graph/model/action.h"
#include "graph/model/ids.h"
#include "graph/model/layer.h"
#include "graph/scope.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::graph::storage {
class AcceptedLayers;
}

namespace vostrek::graph::completion {

// The root layer first, then each layer reached through an accepted
// navigate action (expand or reference) once, in the order the walk
// finishes them. A non-accepted action in a gathered layer, a navigate
// action without a target and a missing interaction node are Internal:
// the accepted graph broke its own invariants. With `ahead`, layers
// resolve through it (the same answers, read ahead for many closures).
[[nodiscard]] GraphResult<AcceptedGraphPublication> read_accepted_publication_on(
    std::optional<GraphAction> root_action, sqlite::Session& connection, const InteractionScope& scope,
    LayerId root_layer_id, storage::AcceptedLayers* ahead = nullptr);
// The same, from a root layer the caller already resolved accepted-only
// for the scope (a completion's output holds one).
[[nodiscard]] GraphResult<AcceptedGraphPublication> read_accepted_publication_on(
    std::optional<GraphAction> root_action, sqlite::Session& connection, const InteractionScope& scope,
    ResolvedLayer root_layer, storage::AcceptedLayers* ahead = nullptr);

}  // namespace vostrek::graph::completion
