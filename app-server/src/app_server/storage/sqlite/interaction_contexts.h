#pragma once
// What a sent message carries besides its text: its input identity and
// digest, the context intents with their annotations, the confirmations it
// consumes, its model selection and the submitted-input snapshot taken from
// the thread's composer draft. The `_on` functions run on the session their
// caller passes and never begin or commit; the store forms run one write
// (or one read) of the store's own. A missing column or a value of the
// wrong type is Database.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/records/catalog/execution_plan.h"
#include "app_server/records/ids.h"
#include "app_server/records/interaction_input.h"
#include "app_server/records/product_records.h"
#include "app_server/storage/storage_error.h"
#include "graph/model/input.h"

namespace vostrek::sqlite {
class Row;
class Session;
class Statement;
}  // namespace vostrek::sqlite

namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
}

namespace vostrek::app_server::storage::sqlite::interaction_contexts {

// A message to store with everything it carries besides the text.
struct InteractionInputInsert {
  product::ThreadId thread_id = 0;
  std::string text;
  // The client's idempotency key and the digest the graph server will check
  // (with submitted inputs, their authority digest).
  std::string input_identity;
  std::string input_digest;
  std::vector<product::InteractionContextIntent> contexts;  // in request order
  // The node-context confirmations the message consumes, any order.
  std::vector<std::string> context_confirmation_ids;
  // Only the committed answers at these occurrences; all of them when none.
  std::optional<std::vector<graph::PresentingInputOccurrence>> submitted_input_scope;
  // The draft revision the send reserved; none takes no submitted inputs.
  std::optional<std::int64_t> input_draft_revision;
  std::optional<product::InteractionModelSelection> model_selection;
  // Refuse a send that neither gives a selection nor can inherit one.
  bool require_model_selection = false;
};

// `created` when a new row was written, `existing` when an earlier send with
// the same input identity was found; either way the interaction as stored.
struct InteractionInsertOutcome {
  enum class Kind { created, existing };
  Kind kind = Kind::created;
  product::Interaction interaction;

  bool created() const noexcept { return kind == Kind::created; }
};

// The whole send in the caller's write transaction; a refusal leaves the
// caller to roll back. Refusals (texts exact):
//   IncompatibleSchema "thread <id> is missing or immutable" (also for an
//     imported thread), "interaction input identity was reused with
//     different content" | "... with a different model selection" | "...
//     with different context confirmations", "context confirmation IDs must
//     be non-empty and unique", "submitted input reservation lost its draft
//     revision";
//   ActionInputDraftConflict "input_draft_revision_conflict" when the
//     reserved revision moved or the committed answers no longer match the
//     digest;
//   Catalog "model_selection_required" when a required selection cannot be
//     inherited, or the refusal of the plan, route or selection check;
//   the ContextDraftConflict of claim_context_confirmations;
//   Database for a schema trigger's abort ("thread_archived", "personal
//     presentation version is unavailable") or any failing statement.
[[nodiscard]] std::expected<InteractionInsertOutcome, StorageError> insert_interaction_input_on(
    vostrek::sqlite::Session& session, const InteractionInputInsert& input);

// The same as one write on the store's write road.
[[nodiscard]] async::Awaitable<std::expected<InteractionInsertOutcome, StorageError>> insert_interaction_input(
    const SqliteProductStore& store, InteractionInputInsert input);

// A message sent without an input identity: its text already trimmed.
struct InteractionInsert {
  product::ThreadId thread_id = 0;
  std::string text;
  std::optional<product::InteractionModelSelection> model_selection;
  // Refuse a send that neither gives a selection nor can inherit one.
  bool require_model_selection = false;
};

// The plain message in the caller's write transaction: the selection given
// or inherited (resolved and checked as for an identified send), the next
// sequence, the thread touched and its stale returned messages failed.
// Refusals: IncompatibleSchema "thread <id> is missing or immutable";
// Catalog "model_selection_required" or the plan, route or selection
// check's; Database for the archive trigger ("thread_archived").
[[nodiscard]] std::expected<product::Interaction, StorageError> insert_interaction_on(vostrek::sqlite::Session& session,
                                                                                      const InteractionInsert& input);

[[nodiscard]] async::Awaitable<std::expected<product::Interaction, StorageError>> insert_interaction(
    const SqliteProductStore& store, InteractionInsert input);

// Marks each pending confirmation of `draft_ids` (processed in that order)
// as consumed by `interaction_id`, each backed by its own annotation of
// `contexts` (target, source interaction node, source layer and text equal,
// byte for byte). One already consumed by the same interaction is left as
// it is. ContextDraftConflict "context_confirmation_not_pending" for one
// that is missing, dismissed, discarded, of another thread or consumed by
// another interaction (also when that happens between read and update),
// "context_confirmation_payload_mismatch" for one that no remaining
// annotation backs.
[[nodiscard]] std::expected<void, StorageError> claim_context_confirmations(
    vostrek::sqlite::Session& session, std::span<const product::InteractionContextIntent> contexts,
    std::span<const std::string> draft_ids, product::InteractionId interaction_id, product::ThreadId thread_id);

// The graph's submitted input children of an interaction as the drafts they
// were sent as: occurrence, action snapshot and value, in the children's
// order.
[[nodiscard]] std::vector<graph::SubmittedInputDraft> submitted_inputs_from_children(
    std::span<const graph::InteractionInputChild> children);

// One stored snapshot, by the column names `action_json`, `value_json`,
// `presenting_interaction_node_id`, `presenting_layer_id` and `action_id`
// (any SELECT naming them maps). Unreadable JSON is Serialization with the
// reader's message; a selected key the snapshot's options lack, or an
// occurrence id below 1, is IncompatibleSchema.
[[nodiscard]] std::expected<graph::SubmittedInputDraft, StorageError> submitted_input_from_row(
    const vostrek::sqlite::Row& row);

// The message's submitted inputs by presenting interaction node, presenting
// layer and action id.
[[nodiscard]] std::expected<std::vector<graph::SubmittedInputDraft>, StorageError> fetch_submitted_inputs(
    vostrek::sqlite::Session& session, product::InteractionId id);

// The message's contexts by position, each with its annotations by position.
[[nodiscard]] std::expected<std::vector<product::InteractionContextIntent>, StorageError> fetch_context_intents(
    vostrek::sqlite::Session& session, product::InteractionId id);

// None for an unknown message or one without input identity and digest;
// IncompatibleSchema "interaction input identity is partially populated"
// when only one of the two is stored.
[[nodiscard]] std::expected<std::optional<product::DurableInteractionInput>, StorageError> fetch_interaction_input(
    vostrek::sqlite::Session& session, product::InteractionId id);
// fetch_interaction_input of every message among `ids`: one statement for
// the list, the rest only for messages that have an input; one without has
// no entry.
[[nodiscard]] std::expected<std::map<product::InteractionId, product::DurableInteractionInput>, StorageError>
fetch_interaction_inputs(vostrek::sqlite::Session& session, std::span<const product::InteractionId> ids);

}  // namespace vostrek::app_server::storage::sqlite::interaction_contexts
