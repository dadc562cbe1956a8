#pragma once
// The submitted inputs of an interaction (`interaction_input_children`):
// answers to input actions that earlier completions presented, checked
// against the accepted question they answer, stored once with the new
// interaction and listed back.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/model/input.h"
#include "graph/model/input_action.h"
#include "graph/storage/sqlite/values.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage {

// One stored child as `input_children::children` selects it, read by name.
struct InputChildRow {
  std::int64_t id = 0;
  std::int64_t parent_interaction_node_id = 0;
  std::int64_t presenting_interaction_node_id = 0;
  std::int64_t presenting_layer_id = 0;
  std::int64_t action_id = 0;
  std::int64_t source_node_id = 0;
  std::string action_snapshot_json;
  std::string value_snapshot_json;
  std::string attempt_key;
  std::string authority_digest;
  std::string semantic_digest;

  [[nodiscard]] static std::expected<InputChildRow, sqlite::SqliteError> read(const sqlite::Row& row);
};

namespace input_children {

// Ids first (child, parent and presenting node, presenting layer, action,
// source node), then the two snapshots; the first failure is Internal.
[[nodiscard]] GraphResult<InteractionInputChild> try_from(InputChildRow row);

// "attachments[<index>]".
std::string attachment_path(std::size_t attachment);

// The value to store (selections in canonical order, text untouched), or
// the one finding at "attachments[<index>].value".
[[nodiscard]] std::expected<SubmittedInputValue, ValidationIssue> validate_value(std::size_t attachment,
                                                                                 const InputAction& action,
                                                                                 const SubmittedInputValue& value);

// Moves the paths of validation findings about one attachment under
// "attachments[<index>]", a leading "occurrence" replaced; other errors
// come back unchanged.
GraphError attachment_error(std::size_t attachment, GraphError error);

// Question and answer of each child, in the canonical order of submitted
// inputs (not the stored order).
std::vector<SubmittedInput> normalized(std::vector<InteractionInputChild> children);

}  // namespace input_children

namespace input_children {
// Position order; the first row that does not convert fails the listing.
[[nodiscard]] GraphResult<std::vector<InteractionInputChild>> children(sqlite::Session& session, NodeId interaction);
[[nodiscard]] GraphResult<std::vector<SubmittedInput>> normalized(sqlite::Session& session, NodeId interaction);

// Runs inside the caller's creation transaction, after the interaction node
// (scope.interaction) is inserted. Inputs are stored in occurrence order,
// and that order's index names an input in every finding; every finding is
// reported before the first row is written. Returns what `children` lists
// for the new interaction, built from the rows as written (the rows are
// immutable) rather than selected again.
[[nodiscard]] GraphResult<std::vector<InteractionInputChild>> validate_and_insert_all(
    sqlite::Session& session, const ReaderScope& scope, std::string_view text, std::string_view attempt_key,
    std::string_view authority_digest, std::span<const SubmittedInputDraft> inputs);
}  // namespace input_children

}  // namespace vostrek::graph::storage
