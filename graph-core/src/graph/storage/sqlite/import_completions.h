#pragma once
// Rows that finalising an imported conversation writes after its actions:
// context actions, layer action links, the read-only completions with their
// currents, authorities and projection events, submitted input children,
// the settling of staged asset bytes, and the stored receipt.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "graph/error.h"
#include "graph/model/ids.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::graph::storage::import_completions {

// Where an import writes, as its stage row holds it (unchecked).
struct StoredWriteTarget {
  std::optional<std::int64_t> project;
  std::int64_t thread = 0;
};
// Storage "query returned no rows" without a stage row.
[[nodiscard]] GraphResult<StoredWriteTarget> write_target(sqlite::Session& session, std::string_view import_id);

// An accepted "interaction.context" invoke owned by `owner`; the new row id.
[[nodiscard]] GraphResult<std::int64_t> insert_context_action(sqlite::Session& session,
                                                              std::optional<ProjectId> project, ThreadId thread,
                                                              std::int64_t owner, std::string_view client_key);

struct ContextLink {
  std::int64_t action = 0;
  std::int64_t interaction = 0;
  std::int64_t target = 0;
  std::int64_t source_interaction = 0;
  std::int64_t source_layer = 0;
  std::int64_t position = 0;
};
[[nodiscard]] GraphResult<void> insert_context_link(sqlite::Session& session, const ContextLink& link);
[[nodiscard]] GraphResult<void> insert_context_annotation(sqlite::Session& session, std::int64_t action,
                                                          std::int64_t position, std::string_view text);

[[nodiscard]] GraphResult<void> insert_layer_action(sqlite::Session& session, std::int64_t layer, std::int64_t action,
                                                    std::int64_t position);

// The completion of `interaction`, born succeeded at head revision 1 with
// its two current revisions, a read-only authority and its two projection
// events.
[[nodiscard]] GraphResult<void> insert_imported_completion(sqlite::Session& session, std::int64_t interaction,
                                                           std::int64_t root_action, std::int64_t root_layer);

struct InputChild {
  std::int64_t parent = 0;
  std::int64_t position = 0;
  std::int64_t presenting_interaction = 0;
  std::int64_t presenting_layer = 0;
  std::int64_t action = 0;
  std::int64_t source_node = 0;
  std::string action_snapshot_json;
  std::string value_snapshot_json;
  std::string attempt_key;
};
[[nodiscard]] GraphResult<void> insert_input_child(sqlite::Session& session, const InputChild& child);

// The position of the turn staged under `source_turn_id`, if any.
[[nodiscard]] GraphResult<std::optional<std::int64_t>> turn_position(sqlite::Session& session,
                                                                     std::string_view import_id,
                                                                     std::string_view source_turn_id);

// Keeps the staged bytes that the inert invocations or standalone inputs
// pin as inert contents of the import, then drops every staged byte row.
[[nodiscard]] GraphResult<void> settle_staged_contents(sqlite::Session& session, std::string_view import_id);

// The receipt of a finalised import, as its compact JSON text.
[[nodiscard]] GraphResult<void> store_receipt(sqlite::Session& session, std::string_view import_id,
                                              std::string_view receipt_json);
[[nodiscard]] GraphResult<std::optional<std::string>> stored_receipt(sqlite::Session& session,
                                                                     std::string_view import_id);

}  // namespace vostrek::graph::storage::import_completions
