#pragma once
// The writes that make a completion's draft records accepted: the state
// change of each record it authored and the order of the actions an
// accepted layer shows. On the caller's write transaction.
#include <cstdint>
#include <optional>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage::acceptance {

// Accepted when `owner` authored the record; the revision that accepted it
// first stays. A record of another owner is left as it is.
[[nodiscard]] GraphResult<void> promote_layer(sqlite::Session& session, LayerId id, NodeId owner,
                                              std::optional<std::int64_t> revision);
[[nodiscard]] GraphResult<void> promote_node(sqlite::Session& session, NodeId id, NodeId owner,
                                             std::optional<std::int64_t> revision);
[[nodiscard]] GraphResult<void> promote_edge(sqlite::Session& session, EdgeId id, NodeId owner,
                                             std::optional<std::int64_t> revision);
[[nodiscard]] GraphResult<void> promote_action(sqlite::Session& session, ActionId id, NodeId owner,
                                               std::optional<std::int64_t> revision);

// The action at `position` of the layer when the layer is an accepted
// layer of `owner`; nothing is written for any other layer. A second
// position for the action, or a taken position, is Storage.
[[nodiscard]] GraphResult<void> place_layer_action(sqlite::Session& session, LayerId layer, ActionId action,
                                                   std::int64_t position, NodeId owner);

}  // namespace vostrek::graph::storage::acceptance
