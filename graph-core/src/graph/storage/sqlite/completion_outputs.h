#pragma once
// The rows that make a completion's answer: its `completions` row (written
// once its graph is accepted) and the thread icon it proposed.
#include <optional>
#include <string>
#include <string_view>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage::completion_outputs {

// The root action of the completion; none without a `completions` row.
// Internal "database returned an invalid action ID" for a stored id below 1.
[[nodiscard]] GraphResult<std::optional<ActionId>> root_action(sqlite::Session& session, NodeId interaction);

// Records the completion's root action once its graph is accepted; a
// second row for the completion or the action is Storage.
[[nodiscard]] GraphResult<void> insert(sqlite::Session& session, NodeId interaction, ActionId root_action);

[[nodiscard]] GraphResult<std::optional<std::string>> thread_icon_proposal(sqlite::Session& session,
                                                                           NodeId interaction);
// Keeps the first proposal: a row already there is left as it is.
[[nodiscard]] GraphResult<void> propose_thread_icon(sqlite::Session& session, NodeId interaction,
                                                    std::string_view icon);

}  // namespace vostrek::graph::storage::completion_outputs
