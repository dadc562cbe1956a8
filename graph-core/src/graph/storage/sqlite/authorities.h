#pragma once
// The completion authority rows: who may author a completion and under
// which epoch. Raising the epoch makes every graph capability issued under
// the old one stale.
#include <cstdint>
#include <optional>
#include <string_view>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage::authorities {

// The row of a new completion at epoch 0.
[[nodiscard]] GraphResult<void> insert(sqlite::Session& session, NodeId interaction, bool author_eligible,
                                       std::string_view read_entitlement, std::string_view read_entitlement_digest);

// Raises the epoch of an author-eligible authority; false when there is none.
[[nodiscard]] GraphResult<bool> raise_for_cutover(sqlite::Session& session, NodeId interaction);

// Raises the epoch of the author-eligible authority of an active completion
// and answers the raised epoch, read back in the same statement; none when
// there is no such authority.
[[nodiscard]] GraphResult<std::optional<std::int64_t>> raise_for_activation(sqlite::Session& session,
                                                                            NodeId interaction);

// Whether the author-eligible authority still has this epoch and
// entitlement; `active` also asks for a running completion.
[[nodiscard]] GraphResult<bool> holds(sqlite::Session& session, NodeId interaction, std::int64_t epoch,
                                      std::string_view read_entitlement, std::string_view read_entitlement_digest,
                                      bool active);

}  // namespace vostrek::graph::storage::authorities
