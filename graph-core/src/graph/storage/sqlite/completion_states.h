#pragma once
// The rows a completion starts with: its state at revision 0 (copied from
// the temporal feature configuration), the initial revision, the first
// projection event, and the contract digest marker on the state.
#include <cstdint>
#include <optional>
#include <string>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage::completion_states {

[[nodiscard]] GraphResult<bool> exists(sqlite::Session& session, NodeId interaction);

// Inserts the active state at revision 0 unless one exists; false when
// nothing was inserted (the state exists, or the configuration row that it
// is copied from is missing). A contract sealed just before gives the state
// its digest marker at once.
[[nodiscard]] GraphResult<bool> insert_initial(sqlite::Session& session, NodeId interaction,
                                               const std::optional<std::string>& contract_digest = std::nullopt);

// The 'initial' revision 0 and the 'initialized' projection event.
[[nodiscard]] GraphResult<void> insert_initial_revision(sqlite::Session& session, NodeId interaction);
[[nodiscard]] GraphResult<void> insert_initialized_event(sqlite::Session& session, NodeId interaction);

// Copies the sealed contract's digest onto a state that has none yet.
[[nodiscard]] GraphResult<void> mark_contract_digest(sqlite::Session& session, NodeId interaction);

}  // namespace vostrek::graph::storage::completion_states
