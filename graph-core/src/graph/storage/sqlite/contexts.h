#pragma once
// Contexts of an interaction: the accepted node occurrences the user pointed
// at, stored as context actions with their annotations, and the assembly of
// an interaction's whole input from the store. Every operation runs on the
// caller's connection inside the caller's transaction.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/error.h"
#include "graph/model/context.h"
#include "graph/model/ids.h"
#include "graph/model/interaction_input.h"
#include "graph/storage/sqlite/values.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage {

namespace contexts {
// "database returned an invalid node ID" / "... action ID".
[[nodiscard]] GraphResult<NodeId> valid_node_id(std::int64_t value);
[[nodiscard]] GraphResult<ActionId> valid_action_id(std::int64_t value);

// NUL, then "interaction.context:" and the position: a key no author can
// submit, so context actions never collide with authored ones.
std::string client_key(std::size_t position);
}  // namespace contexts

// One stored context as `contexts::actions` selects it.
struct ContextRow {
  std::int64_t action_id = 0;
  std::int64_t source_node_id = 0;
  std::int64_t target_node_id = 0;
  std::int64_t source_interaction_node_id = 0;
  std::int64_t source_layer_id = 0;
  std::optional<std::int64_t> position;  // the column predates positions

  [[nodiscard]] static std::expected<ContextRow, sqlite::SqliteError> read(const sqlite::Row& row);
};

namespace contexts {
// Validates every draft first (repeated target, blank annotation, the
// occurrence), then stores them in order; nothing is written when one is
// refused. `scope` is the new interaction's.
[[nodiscard]] GraphResult<std::vector<InteractionContextAction>> insert_all(
    sqlite::Session& session, const ReaderScope& scope, std::span<const InteractionContextDraft> contexts);

// The target must be an accepted node of an accepted layer that the
// accepted source completion reached, both in the reader's scope; else
// Validation "invalid_context_occurrence" at `path`.
[[nodiscard]] GraphResult<void> validate_occurrence(sqlite::Session& session, const ReaderScope& scope,
                                                    std::string_view path, const InteractionContextTarget& target);

// The interaction's contexts in position order; positions must run
// 0, 1, 2, ... (Internal otherwise).
[[nodiscard]] GraphResult<std::vector<InteractionContextAction>> actions(sqlite::Session& session, NodeId interaction);
[[nodiscard]] inline GraphResult<std::vector<InteractionContextAction>> actions(sqlite::Session& session,
                                                                                const ReaderScope& scope) {
  return actions(session, scope.interaction);
}

// The interaction node, its contexts with their target nodes, contract
// and status, permissions and submitted inputs, all read under `reader`
// (the scope of the interaction itself).
[[nodiscard]] GraphResult<InteractionInput> interaction_input(sqlite::Session& session, const ReaderScope& reader);
}  // namespace contexts

}  // namespace vostrek::graph::storage
