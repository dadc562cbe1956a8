#pragma once
// Rows of `action_invocations`: which interaction's graph held an action
// (the source), which action, and which interaction runs it (the result).
// The invocations of one action are grouped by action scope: the project of
// the source's thread, else that thread. The `_on` functions run on the
// session their caller passes and never begin, commit or roll back; the
// store forms run one write (or one read) of the store each.
//
// Also here: the evidence of what a message's submitted inputs were when it
// was sent, and the small conversions that the send, retry and binding
// writes share.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/records/ids.h"
#include "app_server/records/interaction_context_intent.h"
#include "app_server/records/interaction_input.h"
#include "app_server/records/product_records.h"
#include "app_server/storage/storage_error.h"
#include "graph/model/ids.h"
#include "graph/model/input.h"
#include "graph/model/input_action.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
}

namespace vostrek::app_server::storage::sqlite::action_invocations {

// The eight columns every read of invocations selects, in this order, with
// `ai` the invocation and `result` its result interaction.
inline constexpr std::string_view invocation_columns =
    "SELECT ai.source_interaction_id,ai.action_id,ai.result_interaction_id,ai.created_at,"
    "result.completion_status,ai.agent_invoked,(ai.prepared_graph_node_id IS NOT NULL) AS durable,"
    "ai.invocation_key";

// The columns of `invocation_columns`, by name (the result's status as
// `completion_status`). A value that cannot be read is Database.
[[nodiscard]] std::expected<product::ActionInvocation, StorageError> invocation_from_row(
    const vostrek::sqlite::Row& row);

using InvocationWithResult = std::pair<product::ActionInvocation, product::Interaction>;

// The invocation of `row` with its result interaction read afresh on
// `session` (latest attempt, stop request, capacity wait). A result row
// that is missing is Database.
[[nodiscard]] std::expected<InvocationWithResult, StorageError> invocation_with_result(
    vostrek::sqlite::Session& session, const vostrek::sqlite::Row& row);

// The authoritative "legacy" invocation of `action_id` whose source lies in
// the action scope of `source_interaction_id` (not necessarily that
// interaction itself), with its result; the earliest `created_at` wins,
// then the lower source id. Keyed invocations are never returned.
[[nodiscard]] std::expected<std::optional<InvocationWithResult>, StorageError> existing_for_action_scope(
    vostrek::sqlite::Session& session, product::InteractionId source_interaction_id, std::int64_t action_id);

// How an invocation is recorded.
struct InvocationInsertMode {
  // No idempotency key of its own: stored with the key "legacy", no
  // prepared node and no presenting layer, found again by action scope.
  struct Legacy {
    friend bool operator==(const Legacy&, const Legacy&) = default;
  };
  // Found again by its key, source and action.
  struct Durable {
    std::string invocation_key;
    std::optional<std::int64_t> prepared_graph_node_id;  // when the graph server prepared it
    std::optional<std::int64_t> presenting_layer_id;     // the layer that presented the action
    friend bool operator==(const Durable&, const Durable&) = default;
  };
  std::variant<Legacy, Durable> value;

  friend bool operator==(const InvocationInsertMode&, const InvocationInsertMode&) = default;
};

// The draft answers a user's invocation captures.
struct InvocationInputSubmission {
  std::optional<std::int64_t> input_draft_revision;  // the revision the call names
  std::vector<product::ActionInputAttachment> attachments;

  friend bool operator==(const InvocationInputSubmission&, const InvocationInputSubmission&) = default;
};

struct InsertActionInvocation {
  product::InteractionId source_interaction_id;
  std::int64_t action_id = 0;
  std::string text;  // the result interaction's text
  InvocationInsertMode mode;
  std::optional<InvocationInputSubmission> submission;
  // An agent's completion broker launches a child, not the user.
  bool agent_invoked = false;
};

struct InvocationInsertOutcome {
  enum class Kind { created, existing };
  Kind kind = Kind::created;
  product::ActionInvocation invocation;
  // A created result has no attempt; a reused one comes with its latest.
  product::Interaction interaction;

  friend bool operator==(const InvocationInsertOutcome&, const InvocationInsertOutcome&) = default;
};

// Records an invocation and its result interaction in the source's thread,
// or returns the one already recorded (by key for Durable, by action scope
// for Legacy) without writing a second. A Durable replay with another text
// or key is Catalog "invocation_input_conflict" "Invocation instruction
// changed."; with another presenting layer or prepared node "Invocation
// binding or presentation changed."; a replay that gives the prepared node
// binds a reservation and consumes its captured answers. A refusal leaves
// nothing of the call.
[[nodiscard]] std::expected<InvocationInsertOutcome, StorageError> insert_action_invocation_with_mode_on(
    vostrek::sqlite::Session& session, const InsertActionInvocation& call);
[[nodiscard]] async::Awaitable<std::expected<InvocationInsertOutcome, StorageError>> insert_action_invocation_with_mode(
    const SqliteProductStore& store, InsertActionInvocation call);

// The child's personal presentation attachment (pin and legacy mark) must
// be exactly its source's; else PersonalPresentationConflict "semantic
// child <result> does not inherit the exact personal presentation
// attachment of source interaction <source>".
[[nodiscard]] std::expected<void, StorageError> validate_inherited_personal_presentation_on(
    vostrek::sqlite::Session& session, product::InteractionId source_interaction_id,
    product::InteractionId result_interaction_id);

// Where an invocation's action sits on the graph: the source's graph node
// and the action.
struct InvocationGraphOccurrence {
  std::int64_t source_graph_node_id = 0;
  std::int64_t action_id = 0;

  friend bool operator==(const InvocationGraphOccurrence&, const InvocationGraphOccurrence&) = default;
};

// Lookups by result interaction over authoritative invocations, each one
// statement; an interaction that is no invocation result is false or none.
//
// Whether the interaction is an agent-invoked child.
[[nodiscard]] std::expected<bool, StorageError> is_agent_invoked_child_on(vostrek::sqlite::Session& session,
                                                                          product::InteractionId interaction_id);
// The occurrence whenever the source has a graph node, whatever its status.
[[nodiscard]] std::expected<std::optional<InvocationGraphOccurrence>, StorageError> invocation_graph_occurrence_on(
    vostrek::sqlite::Session& session, product::InteractionId result_interaction_id);
// The same only while the source is "accepted" or "running".
[[nodiscard]] std::expected<std::optional<InvocationGraphOccurrence>, StorageError> invocation_graph_source_on(
    vostrek::sqlite::Session& session, product::InteractionId result_interaction_id);
[[nodiscard]] std::expected<bool, StorageError> invocation_requires_graph_lease_on(
    vostrek::sqlite::Session& session, product::InteractionId result_interaction_id);
// None also when no node was prepared.
[[nodiscard]] std::expected<std::optional<std::int64_t>, StorageError> prepared_invocation_node_on(
    vostrek::sqlite::Session& session, product::InteractionId result_interaction_id);

// The node the graph server prepared for a durable invocation's result,
// with the invocation's key.
struct PreparedInvocationNode {
  std::int64_t graph_node_id = 0;
  std::string invocation_key;

  friend bool operator==(const PreparedInvocationNode&, const PreparedInvocationNode&) = default;
};
// None when no node was prepared.
[[nodiscard]] std::expected<std::optional<PreparedInvocationNode>, StorageError> prepared_invocation_on(
    vostrek::sqlite::Session& session, product::InteractionId result_interaction_id);

// The prepared nodes of the results among `result_interaction_ids`, in one
// statement; a result without one has no entry.
[[nodiscard]] std::expected<std::map<product::InteractionId, std::int64_t>, StorageError> prepared_invocation_nodes_on(
    vostrek::sqlite::Session& session, std::span<const product::InteractionId> result_interaction_ids);

// The layer that presented the action; none also when none was stored.
[[nodiscard]] std::expected<std::optional<std::int64_t>, StorageError> invocation_presentation_on(
    vostrek::sqlite::Session& session, product::InteractionId result_interaction_id);
// True exactly when the result of a keyed, unprepared user invocation has
// failed with its preparation refusal and submission receipt recorded,
// without a graph node, attempt, execution or stop request.
[[nodiscard]] std::expected<bool, StorageError> user_invocation_preparation_rejected_on(
    vostrek::sqlite::Session& session, product::InteractionId result_interaction_id);

// The user's keyed reservations of `action_id` at the source (with
// `invocation_key`, only that key's), by ascending result id: with a key
// the first; without one the first whose preparation is still
// recoverable. All candidates are read before the first check.
[[nodiscard]] std::expected<std::optional<InvocationWithResult>, StorageError> user_invocation_reservation_on(
    vostrek::sqlite::Session& session, product::InteractionId source_interaction_id, std::int64_t action_id,
    const std::optional<std::string>& invocation_key);

// Every invocation, authoritative or not, whose source and result both lie
// in the thread; by the source's sequence, the action, the creation time
// and the result id.
[[nodiscard]] std::expected<std::vector<product::ActionInvocation>, StorageError> action_invocations_for_export_on(
    vostrek::sqlite::Session& session, product::ThreadId thread_id);

// The same as reads of the store.
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> is_agent_invoked_child(
    const SqliteProductStore& store, product::InteractionId interaction_id);
[[nodiscard]] async::Awaitable<std::expected<std::optional<InvocationGraphOccurrence>, StorageError>>
invocation_graph_occurrence(const SqliteProductStore& store, product::InteractionId result_interaction_id);
[[nodiscard]] async::Awaitable<std::expected<std::optional<InvocationGraphOccurrence>, StorageError>>
invocation_graph_source(const SqliteProductStore& store, product::InteractionId result_interaction_id);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> invocation_requires_graph_lease(
    const SqliteProductStore& store, product::InteractionId result_interaction_id);
[[nodiscard]] async::Awaitable<std::expected<std::optional<std::int64_t>, StorageError>> prepared_invocation_node(
    const SqliteProductStore& store, product::InteractionId result_interaction_id);
[[nodiscard]] async::Awaitable<std::expected<std::optional<PreparedInvocationNode>, StorageError>> prepared_invocation(
    const SqliteProductStore& store, product::InteractionId result_interaction_id);

// The refusal texts of the invocation writes.
namespace refusal_text {
inline constexpr std::string_view input_conflict_code = "invocation_input_conflict";
inline constexpr std::string_view instruction_changed = "Invocation instruction changed.";
inline constexpr std::string_view binding_changed = "Invocation binding or presentation changed.";
inline constexpr std::string_view recursive_source_inactive_code = "recursive_source_inactive";
inline constexpr std::string_view recursive_source_inactive =
    "Recursive Complete requires an active or accepted graph-bound source completion.";
inline constexpr std::string_view selection_missing_code = "source_model_selection_missing";
inline constexpr std::string_view selection_missing = "The source interaction has no model selection to inherit.";
inline constexpr std::string_view unbound_reservation =
    "Unbound user reservation requires its immutable submission receipt";
inline constexpr std::string_view imported_submission = "Imported calls cannot record executable input submissions";
inline constexpr std::string_view receipt_needs_native_call =
    "Submission receipt requires a native user call and same-thread inputs";
inline constexpr std::string_view invalid_identity = "durable invocation identity is invalid";
}  // namespace refusal_text

// The authoritative invocations whose source lies in `thread_id` or, when
// that thread has a project, in any thread of the project; by the source's
// thread id, then its sequence, then the action id (a thread's own
// invocations are not necessarily first).
[[nodiscard]] std::expected<std::vector<product::ActionInvocation>, StorageError> fetch_action_invocations(
    vostrek::sqlite::Session& session, product::ThreadId thread_id);

// One submitted-input snapshot with the state of its message's send: the
// submitted input's named columns (as submitted_input_from_row reads
// them), then `source_node_id` and `state` by name.
[[nodiscard]] std::expected<product::SubmittedInputEvidence, StorageError> evidence_from_row(
    const vostrek::sqlite::Row& row);

// The snapshots of an interaction with its attempt's state, by presenting
// interaction node, presenting layer and action; empty without an attempt
// row. The first row that fails fails the read.
[[nodiscard]] std::expected<std::vector<product::SubmittedInputEvidence>, StorageError> fetch_submitted_input_evidence(
    vostrek::sqlite::Session& session, product::InteractionId interaction_id);

// fetch_submitted_input_evidence of every interaction among
// `interaction_ids`, in one statement; one without snapshots has no entry.
[[nodiscard]] std::expected<std::map<product::InteractionId, std::vector<product::SubmittedInputEvidence>>,
                            StorageError>
fetch_submitted_input_evidence_of(vostrek::sqlite::Session& session,
                                  std::span<const product::InteractionId> interaction_ids);

// A prepared interaction's input children as the drafts a binding stores:
// occurrence, action snapshot and value copied, in the children's order.
[[nodiscard]] std::vector<graph::SubmittedInputDraft> drafts_from_input_children(
    std::span<const graph::InteractionInputChild> children);

// One annotation of a context, with the occurrence of its target.
struct ContextAnnotationRow {
  graph::NodeId node_id;
  graph::NodeId source_interaction_node_id;
  graph::LayerId source_layer_id;
  std::string annotation;

  friend bool operator==(const ContextAnnotationRow&, const ContextAnnotationRow&) = default;
};

// One row per annotation text, in intent order and then annotation order;
// an intent without annotations gives none.
[[nodiscard]] std::vector<ContextAnnotationRow> context_annotation_rows(
    std::span<const product::InteractionContextIntent> intents);

// The occurrences a send asks for: none means every one, an empty list
// means none.
using RequestedOccurrences = std::optional<std::span<const graph::PresentingInputOccurrence>>;

// Whether a committed attachment row goes with the send: every row when no
// list is given, else when its `presenting_interaction_node_id`,
// `presenting_layer_id` and `action_id` (by name) are a requested
// occurrence; a row whose occurrence cannot be read is then not kept.
[[nodiscard]] bool keeps_committed_attachment(const vostrek::sqlite::Row& row, const RequestedOccurrences& requested);

// Steps `statement` (a thread's committed attachment rows) and maps the
// kept rows with `read(const Row&)`, which returns
// std::expected<T, StorageError>, keeping their order. A failing step is
// Database; the first failing `read` ends the walk. Stepped by hand: it
// runs a statement its caller prepared and leaves rows out, which the
// collecting readers do not.
template <class Read>
auto kept_committed_attachments(vostrek::sqlite::Statement& statement, const RequestedOccurrences& requested,
                                Read&& read)
    -> std::expected<std::vector<typename std::invoke_result_t<Read&, const vostrek::sqlite::Row&>::value_type>,
                     StorageError> {
  using T = typename std::invoke_result_t<Read&, const vostrek::sqlite::Row&>::value_type;
  std::vector<T> kept;
  while (true) {
    auto row = statement.step();
    if (!row) return std::unexpected(StorageError::database(std::move(row.error())));
    if (!*row) return kept;
    if (!keeps_committed_attachment(**row, requested)) continue;
    auto value = read(**row);
    if (!value) return std::unexpected(std::move(value.error()));
    kept.push_back(std::move(*value));
  }
}

}  // namespace vostrek::app_server::storage::sqlite::action_invocations
