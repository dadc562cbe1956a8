#pragma once
// The `actions` table with its input payloads and invoke input bindings,
// read through the view `action_records`; the store-level checks that let an
// action take part in an invocation, a lease or a submitted input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/error.h"
#include "graph/model/action.h"
#include "graph/model/ids.h"
#include "graph/model/input_action.h"
#include "graph/storage/sqlite/values.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage {

namespace actions {
// "database returned an invalid action ID" / "... layer ID".
[[nodiscard]] GraphResult<ActionId> valid_action_id(std::int64_t value);
[[nodiscard]] GraphResult<LayerId> valid_layer_id(std::int64_t value);

// Every read of whole actions selects these columns from `action_records`.
extern const std::string projection;
}  // namespace actions

// One row of the action projection, read by column name.
struct ActionRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> resolved_invoke_interaction_id;
  bool converted_from_invoke = false;
  std::string client_key;
  std::int64_t source_node_id = 0;
  std::optional<std::int64_t> source_layer_id;
  std::optional<std::string> source_layer_client_key;
  std::string kind;
  std::optional<std::string> relation;
  std::string label;
  std::string variant;
  std::optional<std::string> icon;
  std::optional<std::string> description;
  std::optional<std::int64_t> target_layer_id;
  std::optional<std::string> interaction_text;
  std::string input_action_ids_json;
  std::optional<bool> reusable;
  std::optional<std::string> input_control;
  std::optional<std::string> input_prompt;
  std::optional<std::string> input_options_json;
  std::optional<std::int64_t> input_minimum_selections;
  std::string state;

  [[nodiscard]] static std::expected<ActionRow, sqlite::SqliteError> read(const sqlite::Row& row);
};

// A stored action in the shape of the graph record, store facts included.
struct ActionRecord {
  GraphAction action;

  // Payload first, then ids, enumerations, bindings and state; the first
  // failure is Internal ("database returned a partial input action
  // payload", the id texts, a JSON reader's message, the parsers' errors).
  [[nodiscard]] static GraphResult<ActionRecord> try_from(ActionRow row);

  friend bool operator==(const ActionRecord&, const ActionRecord&) = default;
};

namespace actions {
// Not of type "interaction.context", by id. With an owner: that owner's
// actions in any state (the owner wins over the flag); else accepted only,
// or accepted and the reader's own.
[[nodiscard]] GraphResult<std::vector<ActionRecord>> for_source(sqlite::Session& session, const ReaderScope& scope,
                                                                NodeId source, const std::optional<NodeId>& owner,
                                                                bool accepted_only);
// for_source(scope, node, none, false) for every member node of the layer,
// concatenated in member order, in one statement.
[[nodiscard]] GraphResult<std::vector<ActionRecord>> for_layer_members(sqlite::Session& session,
                                                                       const ReaderScope& scope, LayerId layer);
// The reader's own actions authored from the layer, attached navigation left out.
[[nodiscard]] GraphResult<std::vector<ActionRecord>> for_source_layer(sqlite::Session& session,
                                                                      const ReaderScope& scope, LayerId source_layer);
// Any state, any type; outside the scope looks like missing.
[[nodiscard]] GraphResult<std::optional<ActionRecord>> record(sqlite::Session& session, const ReaderScope& scope,
                                                              ActionId id);
[[nodiscard]] GraphResult<std::optional<ActionRecord>> owned_by_client_key(sqlite::Session& session, NodeId owner,
                                                                           NodeId source, std::string_view client_key);
[[nodiscard]] GraphResult<ActionId> insert_draft(sqlite::Session& session, const ReaderScope& scope,
                                                 const ActionDraft& draft);
// Accepted, owned by the scope's interaction and inside its scope; none
// otherwise, whatever the reason.
[[nodiscard]] GraphResult<std::optional<ActionRecord>> accepted_owned(sqlite::Session& session,
                                                                      const ReaderScope& scope, ActionId id);
// Refuses making single-call an invoke that was already called twice.
[[nodiscard]] GraphResult<void> update_draft(sqlite::Session& session, ActionId id, const ActionDraft& draft);
[[nodiscard]] GraphResult<std::optional<std::pair<ActionId, std::string>>> active_root_identity(
    sqlite::Session& session, NodeId interaction);
[[nodiscard]] GraphResult<std::vector<NavigateRelation>> relations_for_owned_target(sqlite::Session& session,
                                                                                    NodeId owner, LayerId target);
// Whether another interaction holds `client_key` on `source`: an accepted
// action, or a draft while its author's completion is still active.
[[nodiscard]] GraphResult<bool> identity_held_elsewhere(sqlite::Session& session, NodeId source,
                                                        std::string_view client_key, NodeId interaction);
[[nodiscard]] GraphResult<void> replace_input_payload(sqlite::Session& session, ActionId id,
                                                      const std::optional<InputAction>& payload);
[[nodiscard]] GraphResult<void> replace_invoke_inputs(sqlite::Session& session, ActionId invoke,
                                                      const std::vector<ActionId>& inputs);
[[nodiscard]] GraphResult<void> validate_invoke_inputs(sqlite::Session& session, const ReaderScope& scope,
                                                       NodeId source, const std::vector<ActionId>& inputs);
// Forbidden unless the action, its source node, owner and source owner are
// all native (no thread of theirs has an import record).
[[nodiscard]] GraphResult<void> require_native_provenance(sqlite::Session& session, ActionId id);
[[nodiscard]] GraphResult<ActionRecord> validate_unresolved_lease(sqlite::Session& session, const ReaderScope& scope,
                                                                  NodeId source_interaction, ActionId leased);
[[nodiscard]] GraphResult<ActionRecord> canonical_input_occurrence(sqlite::Session& session, const ReaderScope& scope,
                                                                   const PresentingInputOccurrence& occurrence,
                                                                   bool allow_imported);
// The owner's accepted invoke actions whose source node is a member of
// the layer, ascending.
[[nodiscard]] GraphResult<std::vector<ActionId>> accepted_owned_invokes_in_layer(sqlite::Session& session,
                                                                                 LayerId layer, NodeId owner);

// Resolves the lease of `completion` to the layer it returned: the leased
// action, still an accepted invoke without a target, gets that layer. With
// `convert` it also becomes a navigate expand action without interaction
// text, takes the last position of every accepted, not imported layer of
// its own project (or standalone thread) that holds its source node, and
// the conversion is recorded. Validation "expand_cycle" at "invoke.resolve"
// when the converted action would expand into a layer holding its own
// source; "invoke_lease_already_consumed" when no row was eligible.
[[nodiscard]] GraphResult<void> resolve_leased_invoke(sqlite::Session& session, ActionId leased, NodeId completion,
                                                      LayerId returned, bool convert);
// The invoke action the completion's return converted, if any; Internal
// "Invalid converted action identity" for a stored id below 1.
[[nodiscard]] GraphResult<std::optional<ActionId>> converted_by(sqlite::Session& session, NodeId completion);
}  // namespace actions

// The action a draft write answers with; no storage access.
GraphAction draft_action(ActionId id, const ActionDraft& draft);

// An accepted invoke of an input action's source node that is bound to
// the input action: its reuse policy and whether it was ever called.
struct BoundInvokeRow {
  std::optional<std::int64_t> reusable;  // NULL keeps the reuse older actions implied
  std::int64_t called = 0;

  [[nodiscard]] static std::expected<BoundInvokeRow, sqlite::SqliteError> read(const sqlite::Row& row);
};

namespace actions {
// Whether the completion answered the action live in the presenting layer.
[[nodiscard]] GraphResult<bool> live_answer_exists(sqlite::Session& session, NodeId completion,
                                                   LayerId presenting_layer, ActionId action);
// The accepted invokes of `source_node` bound to the input action.
[[nodiscard]] GraphResult<std::vector<BoundInvokeRow>> bound_invokes(sqlite::Session& session, ActionId input_action,
                                                                     NodeId source_node);
}  // namespace actions

}  // namespace vostrek::graph::storage
