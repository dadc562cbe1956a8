/*
 * Stores a thread's messages together with what they were sent with: contexts and annotations,
 * answers taken from the composer draft, claimed confirmations and the model selection, and reads
 * that input back. A send with an identity first looks for a message already stored under it and
 * answers that as a replay; otherwise it reserves the draft's answers, settles the selection,
 * inserts the message row and hangs the rest on the new row id. The functions taking a session
 * leave the transaction to their caller, so an error halfway relies on that caller's rollback. The
 * coroutines near the end supply those transactions through the store's read and write.
 */
#include "app_server/storage/sqlite/interaction_contexts.h"

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "app_server/records/catalog/model_selection.h"
#include "app_server/storage/sqlite/catalog/execution_plans.h"
#include "app_server/storage/sqlite/catalog/harness_routes.h"
#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/conversation_compatibility.h"
#include "app_server/storage/sqlite/input_drafts.h"
#include "app_server/storage/sqlite/interactions.h"
#include "app_server/storage/sqlite/runs/interaction_moves.h"
#include "app_server/storage/sqlite/store.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"
#include "support/text/debug_quote.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::storage::sqlite::interaction_contexts {

namespace interaction_contexts_detail {

using vostrek::sqlite::Row;
using vostrek::sqlite::Session;

template <class T>
using Result = std::expected<T, StorageError>;

// The order is the same as in committed_inputs_sql, so the answers read back from a message come
// in the sequence in which the send digested them.
constexpr std::string_view submitted_inputs_sql =
    "SELECT presenting_interaction_node_id,presenting_layer_id,action_id,action_json,value_json "
    "FROM interaction_submitted_input_attachments WHERE interaction_id=?1 "
    "ORDER BY presenting_interaction_node_id,presenting_layer_id,action_id";
constexpr std::string_view context_intents_sql =
    "SELECT position,target_node_id,source_interaction_node_id,source_layer_id "
    "FROM interaction_context_intents WHERE interaction_id=?1 ORDER BY position";
// Ordering by context position first is what the pairing walk in fetch_context_intents depends on;
// the annotation's own position then keeps the order inside one context.
constexpr std::string_view context_annotations_sql =
    "SELECT context_position,text FROM interaction_context_annotations WHERE interaction_id=?1 "
    "ORDER BY context_position,position";
constexpr std::string_view input_identity_sql =
    "SELECT input_identity,input_digest,input_draft_revision FROM interactions WHERE id=?1";
// The ids arrive as one JSON text, so the statement is the same for any number of them. The OR
// keeps rows with just one of the two identity columns set, so that input_with_identity refuses
// them instead of the batch silently leaving them out.
constexpr std::string_view input_identities_sql =
    "SELECT id,input_identity,input_digest,input_draft_revision FROM interactions "
    "WHERE id IN (SELECT value FROM json_each(?1)) AND (input_identity IS NOT NULL OR input_digest IS NOT NULL) "
    "ORDER BY id";
constexpr std::string_view submitted_attempt_sql =
    "SELECT draft_revision,semantic_digest FROM interaction_submitted_input_attempts WHERE interaction_id=?1";

StorageError database(vostrek::sqlite::SqliteError error) { return StorageError::database(std::move(error)); }

// Zero is refused like a negative id: 1 passes, 0 and -3 give IncompatibleSchema with the caller's
// refusal text. A column that cannot be read keeps the error of the column read itself.
Result<std::int64_t> positive_column(const Row& row, std::string_view name, std::string_view refusal) {
  auto value = column<std::int64_t>(row, name);
  if (!value) return value;
  if (*value <= 0) return std::unexpected(StorageError::incompatible_schema(refusal));
  return value;
}

// Each selected key becomes the snapshot's first option of that key, whole.
Result<graph::SubmittedInputValue> submitted_value(const graph::InputAction& action, product::ActionInputValue value) {
  // A text answer needs nothing from the action's options. Whatever is not text is taken to be a
  // selection, and std::get would throw on any other alternative.
  if (auto* text = std::get_if<product::ActionInputValue::Text>(&value.value)) {
    return graph::SubmittedInputValue::text(std::move(text->text));
  }
  const auto& keys = std::get<product::ActionInputValue::Selected>(value.value).selected_keys;
  std::vector<graph::InputOption> selected;
  selected.reserve(keys.size());
  // The result follows the order of the selected keys, not that of the options: options a, b, c
  // with keys [c, a] give [c, a]. No keys give an empty selection, and a key listed twice gives
  // its option twice.
  for (const auto& key : keys) {
    const graph::InputOption* found = nullptr;
    for (const auto& option : action.options) {
      if (option.key == key) {
        found = &option;
        break;
      }
    }
    // One unknown key fails the whole answer; it is not skipped, since the selection would then
    // differ from what was submitted.
    if (found == nullptr) {
      return std::unexpected(StorageError::incompatible_schema("submitted input snapshot contains unknown option key " +
                                                               text::debug_quote(key)));
    }
    // The option is copied, because submitted_input_from_row still moves the action, with all its
    // options, into the same draft afterwards.
    selected.push_back(*found);
  }
  return graph::SubmittedInputValue::selection(std::move(selected));
}

}  // namespace interaction_contexts_detail

using interaction_contexts_detail::Result;

// Decodes any row that has the five answer columns, so it serves both the message's snapshot
// (submitted_inputs_sql) and the thread's draft (committed_inputs_sql). The JSON texts are read
// before the ids, so a row with both a bad text and a bad id reports the text.
Result<graph::SubmittedInputDraft> submitted_input_from_row(const vostrek::sqlite::Row& row) {
  using interaction_contexts_detail::positive_column;
  using storage::sqlite::column;
  auto action_json = column<std::string>(row, "action_json");
  if (!action_json) return std::unexpected(std::move(action_json.error()));
  auto action = input_drafts::parse_input_action(*action_json);
  if (!action) return std::unexpected(std::move(action.error()));
  auto value_json = column<std::string>(row, "value_json");
  if (!value_json) return std::unexpected(std::move(value_json.error()));
  auto stored = input_drafts::parse_input_value(*value_json);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The action has to be parsed first, because the stored value holds just the keys of selected
  // options and the options themselves come from the action.
  auto value = interaction_contexts_detail::submitted_value(*action, std::move(*stored));
  if (!value) return std::unexpected(std::move(value.error()));
  auto interaction = positive_column(row, "presenting_interaction_node_id", "invalid presenting interaction ID");
  if (!interaction) return std::unexpected(std::move(interaction.error()));
  auto layer = positive_column(row, "presenting_layer_id", "invalid presenting layer ID");
  if (!layer) return std::unexpected(std::move(layer.error()));
  auto action_id = positive_column(row, "action_id", "invalid input action ID");
  if (!action_id) return std::unexpected(std::move(action_id.error()));
  // The unchecked id constructors get values that positive_column has just shown to be above 0.
  return graph::SubmittedInputDraft{.presenting_interaction_node_id = graph::NodeId::unchecked(*interaction),
                                    .presenting_layer_id = graph::LayerId::unchecked(*layer),
                                    .action_id = graph::ActionId::unchecked(*action_id),
                                    .action = std::move(*action),
                                    .value = std::move(*value)};
}

// Reads the message's own snapshot and not the thread's draft, so an answer changed in the
// composer after the send does not alter what comes back here.
Result<std::vector<graph::SubmittedInputDraft>> fetch_submitted_inputs(vostrek::sqlite::Session& session,
                                                                       product::InteractionId id) {
  return fetch_rows_with(session, submitted_input_from_row, interaction_contexts_detail::submitted_inputs_sql,
                         id.value);
}

namespace interaction_contexts_detail {

// The position is not part of the intent; it travels beside it until fetch_context_intents has
// matched the annotations, and is dropped then.
struct ContextIntentRow {
  std::int64_t position = 0;
  product::InteractionContextIntent intent;

  static std::expected<ContextIntentRow, vostrek::sqlite::SqliteError> read(const Row& row) {
    ColumnReader columns(row);
    ContextIntentRow read;
    read.position = columns.get<std::int64_t>("position");
    read.intent.target = {graph::NodeId::unchecked(columns.get<std::int64_t>("target_node_id")),
                          graph::NodeId::unchecked(columns.get<std::int64_t>("source_interaction_node_id")),
                          graph::LayerId::unchecked(columns.get<std::int64_t>("source_layer_id"))};
    // The getters return plain values even when a column cannot be read, and the failure comes out
    // of finish. Nothing read above may be acted on before finish has answered.
    return columns.finish(std::move(read));
  }
};

struct ContextAnnotationRow {
  std::int64_t context_position = 0;
  std::string text;

  static std::expected<ContextAnnotationRow, vostrek::sqlite::SqliteError> read(const Row& row) {
    ColumnReader columns(row);
    return columns.finish(ContextAnnotationRow{.context_position = columns.get<std::int64_t>("context_position"),
                                               .text = columns.get<std::string>("text")});
  }
};

// The columns are all nullable. A message from insert_interaction_on has NULL in each of them,
// while an identified send that names no draft revision leaves just the revision NULL.
struct IdentityRow {
  std::optional<std::string> input_identity;
  std::optional<std::string> input_digest;
  std::optional<std::int64_t> input_draft_revision;

  static std::expected<IdentityRow, vostrek::sqlite::SqliteError> read(const Row& row) {
    ColumnReader columns(row);
    return columns.finish(
        IdentityRow{.input_identity = columns.get<std::optional<std::string>>("input_identity"),
                    .input_digest = columns.get<std::optional<std::string>>("input_digest"),
                    .input_draft_revision = columns.get<std::optional<std::int64_t>>("input_draft_revision")});
  }
};

// take_submitted_inputs writes this row, so a message that took no answer from the draft has none.
struct SubmittedAttemptRow {
  std::int64_t draft_revision = 0;
  std::string semantic_digest;

  static std::expected<SubmittedAttemptRow, vostrek::sqlite::SqliteError> read(const Row& row) {
    ColumnReader columns(row);
    return columns.finish(SubmittedAttemptRow{.draft_revision = columns.get<std::int64_t>("draft_revision"),
                                              .semantic_digest = columns.get<std::string>("semantic_digest")});
  }
};

}  // namespace interaction_contexts_detail

// Returns the contexts in position order with their annotations attached. Two statements are used
// instead of a join, so a context without annotations needs no special row and its columns are not
// repeated for each annotation.
Result<std::vector<product::InteractionContextIntent>> fetch_context_intents(vostrek::sqlite::Session& session,
                                                                             product::InteractionId id) {
  auto intents = fetch_rows<interaction_contexts_detail::ContextIntentRow>(
      session, interaction_contexts_detail::context_intents_sql, id.value);
  if (!intents) return std::unexpected(std::move(intents.error()));
  std::vector<product::InteractionContextIntent> contexts;
  // Runs parallel to contexts: positions[i] is the stored position of contexts[i]. Both must be
  // appended to together, or annotations land on the wrong context.
  std::vector<std::int64_t> positions;
  for (auto& intent : *intents) {
    positions.push_back(intent.position);
    contexts.push_back(std::move(intent.intent));
  }
  // Without contexts there is nothing to attach an annotation to, and the second statement is
  // saved.
  if (contexts.empty()) return contexts;
  auto annotations = fetch_rows<interaction_contexts_detail::ContextAnnotationRow>(
      session, interaction_contexts_detail::context_annotations_sql, id.value);
  if (!annotations) return std::unexpected(std::move(annotations.error()));
  // Both lists are ordered by context position, so one forward walk pairs them.
  std::size_t at = 0;
  // With contexts at 0, 1, 2 and annotations at 0, 0, 2, the index stays at 0 for the first two,
  // then steps over 1 to reach 2, and context 1 keeps an empty list. The index does not move back,
  // so an annotation out of order would miss its context.
  for (auto& annotation : *annotations) {
    while (at < positions.size() && positions[at] < annotation.context_position) ++at;
    // The size test comes first because the walk may have run off the end: an annotation at 3 with
    // contexts 0 to 2 stops at index 3, where positions has no element.
    if (at == positions.size() || positions[at] != annotation.context_position) {
      return std::unexpected(StorageError::incompatible_schema("interaction context annotation has no context"));
    }
    contexts[at].annotations.push_back(std::move(annotation.text));
  }
  return contexts;
}

namespace interaction_contexts_detail {

// The rest of a message's stored input once its identity row is read.
Result<std::optional<product::DurableInteractionInput>> input_with_identity(vostrek::sqlite::Session& session,
                                                                            product::InteractionId id,
                                                                            IdentityRow stored) {
  product::DurableInteractionInput input;
  // Neither column set means a message stored without an identity. That is a normal case and gives
  // none, not an empty input.
  if (!stored.input_identity && !stored.input_digest) return std::nullopt;
  // Both being empty is already ruled out, so this catches exactly one of them missing.
  // insert_interaction_input_on writes the two together.
  if (!stored.input_identity || !stored.input_digest) {
    return std::unexpected(StorageError::incompatible_schema("interaction input identity is partially populated"));
  }
  input.input_identity = std::move(*stored.input_identity);
  input.input_digest = std::move(*stored.input_digest);
  input.input_draft_revision = stored.input_draft_revision;

  auto attempt = fetch_optional_row<interaction_contexts_detail::SubmittedAttemptRow>(
      session, interaction_contexts_detail::submitted_attempt_sql, id.value);
  if (!attempt) return std::unexpected(std::move(attempt.error()));
  // A reservation succeeds only when the send's revision equals the draft's, so the message's
  // column and the attempt's agree for sends written here. The attempt's value fills in for a
  // message whose own column is NULL. Without an attempt the semantic digest keeps its default.
  if (*attempt) {
    if (!input.input_draft_revision) input.input_draft_revision = (*attempt)->draft_revision;
    input.semantic_digest = std::move((*attempt)->semantic_digest);
  }
  auto contexts = fetch_context_intents(session, id);
  if (!contexts) return std::unexpected(std::move(contexts.error()));
  input.contexts = std::move(*contexts);
  auto submitted = fetch_submitted_inputs(session, id);
  if (!submitted) return std::unexpected(std::move(submitted.error()));
  input.submitted_inputs = std::move(*submitted);
  return input;
}

// One row of the batch lookup: the same identity columns as the single lookup, plus the id that
// says which message they belong to.
struct ListedIdentityRow {
  std::int64_t id = 0;
  IdentityRow identity;

  // The row is read twice, by name, so IdentityRow::read serves this wider statement unchanged and
  // the two lookups cannot drift apart in how they read the identity.
  static std::expected<ListedIdentityRow, vostrek::sqlite::SqliteError> read(const Row& row) {
    auto identity = IdentityRow::read(row);
    if (!identity) return std::unexpected(std::move(identity.error()));
    ColumnReader columns(row);
    return columns.finish(ListedIdentityRow{.id = columns.get<std::int64_t>("id"), .identity = std::move(*identity)});
  }
};

}  // namespace interaction_contexts_detail

// None has two causes the caller cannot tell apart: no message with this id, or a message stored
// without an identity. Neither is an error.
Result<std::optional<product::DurableInteractionInput>> fetch_interaction_input(vostrek::sqlite::Session& session,
                                                                                product::InteractionId id) {
  auto identity = fetch_optional_row<interaction_contexts_detail::IdentityRow>(
      session, interaction_contexts_detail::input_identity_sql, id.value);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!*identity) return std::nullopt;
  return interaction_contexts_detail::input_with_identity(session, id, std::move(**identity));
}

// Messages that do not exist or have no input are simply absent from the map, so callers must look
// an id up and not assume an entry. An id given twice still yields one entry. The first message
// whose input cannot be read fails the whole batch.
Result<std::map<product::InteractionId, product::DurableInteractionInput>> fetch_interaction_inputs(
    vostrek::sqlite::Session& session, std::span<const product::InteractionId> ids) {
  // One statement finds the messages that have an input at all; only those
  // read the rest of it.
  auto identities = fetch_rows<interaction_contexts_detail::ListedIdentityRow>(
      session, interaction_contexts_detail::input_identities_sql, id_list(ids));
  if (!identities) return std::unexpected(std::move(identities.error()));
  std::map<product::InteractionId, product::DurableInteractionInput> inputs;
  for (auto& row : *identities) {
    const product::InteractionId id{row.id};
    // Runs further statements for this message. The identities were collected into a list
    // beforehand, so no row of the outer statement is being stepped meanwhile.
    auto input = interaction_contexts_detail::input_with_identity(session, id, std::move(row.identity));
    if (!input) return std::unexpected(std::move(input.error()));
    if (*input) inputs.emplace(id, std::move(**input));
  }
  return inputs;
}

namespace interaction_contexts_detail {

// The interaction columns of every read, then the stored input digest, of
// the send with identity ?2 in thread ?1.
constexpr std::string_view replay_digest_column = ",i.input_digest";
// An identity counts within its thread: the same identity sent to another thread finds nothing
// here and is treated as a new send.
constexpr std::string_view replay_condition = " WHERE i.thread_id=?1 AND i.input_identity=?2";
constexpr std::string_view replay_sql =
    interactions::detail::JoinedSql<interactions::interaction_columns, replay_digest_column,
                                    interactions::interactions_from, interactions::interaction_latest_attempt_join,
                                    replay_condition>::value;

// Imported threads are excluded in the condition, so a missing thread and an imported one both
// show up as no row, and input_thread words its error for both.
constexpr std::string_view thread_sql =
    "SELECT updated_at,permission_profile_id,harness_configuration_name FROM threads "
    "WHERE id=?1 AND conversation_import_id IS NULL";
// The order matters: replay_send compares this list with the sorted request by equality and by
// std::ranges::includes, and both need the two lists in the same order.
constexpr std::string_view consumed_confirmations_sql =
    "SELECT draft_id FROM node_context_draft_resolutions WHERE consumed_interaction_id=?1 ORDER BY draft_id";
constexpr std::string_view draft_revision_sql = "SELECT revision FROM action_input_drafts WHERE thread_id=?1";
constexpr std::string_view committed_inputs_sql =
    "SELECT presenting_interaction_node_id,presenting_layer_id,action_id,action_json,value_json "
    "FROM action_input_attachments WHERE thread_id=?1 "
    "ORDER BY presenting_interaction_node_id,presenting_layer_id,action_id";
// The selection of the thread's latest turn that an agent's invocation did
// not start.
constexpr std::string_view inherited_selection_sql =
    "SELECT turn.model_provider_id,turn.provider_model_id,turn.model_family_id FROM interactions turn "
    "WHERE turn.thread_id=?1 AND NOT EXISTS(SELECT 1 FROM action_invocations child "
    "WHERE child.result_interaction_id=turn.id AND child.agent_invoked=1) ORDER BY turn.sequence DESC LIMIT 1";
// A thread with no messages starts at 1, and one whose highest sequence is 7 continues with 8.
// Gaps are not filled: 1, 2, 5 is followed by 6.
constexpr std::string_view next_sequence_sql =
    "SELECT COALESCE(MAX(sequence),0)+1 AS next_sequence FROM interactions WHERE thread_id=?1";
// Shared by both inserts. The plain one binds NULL to the last three columns, which is how a later
// read knows the message has no stored input.
constexpr std::string_view insert_interaction_sql =
    "INSERT INTO interactions(thread_id,sequence,text,created_at,permission_profile_id,model_provider_id,"
    "provider_model_id,model_family_id,input_identity,input_digest,input_draft_revision) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";
constexpr std::string_view insert_context_sql =
    "INSERT INTO interaction_context_intents(interaction_id,position,target_node_id,source_interaction_node_id,"
    "source_layer_id) VALUES (?1,?2,?3,?4,?5)";
constexpr std::string_view insert_annotation_sql =
    "INSERT INTO interaction_context_annotations(interaction_id,context_position,position,text) "
    "VALUES (?1,?2,?3,?4)";
// The authority digest is the send's own input digest, which reserve_submitted_inputs has by then
// found equal to the digest of the text and the answers taken.
constexpr std::string_view insert_submitted_attempt_sql =
    "INSERT INTO interaction_submitted_input_attempts(interaction_id,thread_id,draft_revision,authority_digest,"
    "semantic_digest,state,created_at) VALUES (?1,?2,?3,?4,?5,'reserved',?6)";
// ?3 is the scope as a JSON array of occurrences, or NULL for every answer.
constexpr std::string_view copy_submitted_inputs_sql =
    "INSERT INTO interaction_submitted_input_attachments(interaction_id,presenting_interaction_node_id,"
    "presenting_layer_id,action_id,source_node_id,action_json,value_json,committed_at) "
    "SELECT ?1,a.presenting_interaction_node_id,a.presenting_layer_id,a.action_id,a.source_node_id,a.action_json,"
    "a.value_json,a.committed_at FROM action_input_attachments a WHERE a.thread_id=?2 AND (?3 IS NULL OR EXISTS "
    "(SELECT 1 FROM json_each(?3) scope "
    "WHERE json_extract(scope.value,'$.presentingInteractionNodeId')=a.presenting_interaction_node_id "
    "AND json_extract(scope.value,'$.presentingLayerId')=a.presenting_layer_id "
    "AND json_extract(scope.value,'$.actionId')=a.action_id))";
// Deletes by what the message's snapshot holds, not by repeating the scope, so exactly the copied
// answers leave the draft. It therefore has to run after copy_submitted_inputs_sql; before it,
// nothing would match.
constexpr std::string_view remove_taken_inputs_sql =
    "DELETE FROM action_input_attachments WHERE thread_id=?1 AND EXISTS (SELECT 1 FROM "
    "interaction_submitted_input_attachments submitted WHERE submitted.interaction_id=?2 "
    "AND submitted.presenting_interaction_node_id=action_input_attachments.presenting_interaction_node_id "
    "AND submitted.presenting_layer_id=action_input_attachments.presenting_layer_id "
    "AND submitted.action_id=action_input_attachments.action_id)";
// The revision in the condition makes this a compare-and-set: if the draft is no longer at the
// reserved revision, no row changes and the caller sees a count of 0.
constexpr std::string_view advance_draft_sql =
    "UPDATE action_input_drafts SET revision=revision+1,updated_at=?1 WHERE thread_id=?2 AND revision=?3";
constexpr std::string_view touch_thread_sql = "UPDATE threads SET updated_at=?1 WHERE id=?2";

// A confirmation already consumed by this same message (?3) still qualifies, because a replay
// passes its whole list again. One consumed by another message, dismissed, of another thread or
// not confirmed gives no row.
constexpr std::string_view pending_confirmation_sql =
    "SELECT target_node_id,source_interaction_node_id,source_layer_id,composer_text,consumed_interaction_id "
    "FROM node_context_draft_resolutions WHERE draft_id=?1 AND thread_id=?2 AND outcome='confirmed' "
    "AND dismissed_at IS NULL AND (consumed_interaction_id IS NULL OR consumed_interaction_id=?3)";
// Repeats the conditions of the lookup, except that the confirmation must still be unconsumed, so
// the number of changed rows tells whether this message really got it.
constexpr std::string_view consume_confirmation_sql =
    "UPDATE node_context_draft_resolutions SET consumed_interaction_id=?1 WHERE draft_id=?2 AND thread_id=?3 "
    "AND outcome='confirmed' AND dismissed_at IS NULL AND consumed_interaction_id IS NULL";

constexpr std::string_view reused_content = "interaction input identity was reused with different content";
constexpr std::string_view reused_selection = "interaction input identity was reused with a different model selection";
constexpr std::string_view reused_confirmations =
    "interaction input identity was reused with different context confirmations";
constexpr std::string_view invalid_confirmation_ids = "context confirmation IDs must be non-empty and unique";
constexpr std::string_view reservation_lost = "submitted input reservation lost its draft revision";
// The same text as input_drafts::revision_conflict_code, so a moved draft is reported under one
// code whether the composer was committing, detaching or sending.
constexpr std::string_view draft_conflict_code = "input_draft_revision_conflict";
constexpr std::string_view draft_moved_message =
    "The committed interaction inputs changed while Send was reserving them. Reload the draft and send again.";
constexpr std::string_view draft_mismatch_message =
    "The committed interaction inputs no longer match the Send snapshot. Reload the draft and send again.";
constexpr std::string_view not_pending_code = "context_confirmation_not_pending";
constexpr std::string_view not_pending_message = "A submitted context confirmation is no longer pending.";
constexpr std::string_view consumed_concurrently_message =
    "A submitted context confirmation was consumed concurrently.";
constexpr std::string_view payload_mismatch_code = "context_confirmation_payload_mismatch";
constexpr std::string_view payload_mismatch_message =
    "A submitted context confirmation does not match the interaction contexts.";

struct DraftRevisionRow {
  static std::expected<std::int64_t, vostrek::sqlite::SqliteError> read(const Row& row) {
    return row.get<std::int64_t>("revision");
  }
};

// What a new message takes from its thread: the last update time as the base of its own time, the
// permission profile that is copied onto it, and the harness its model selection is checked
// against.
struct InputThread {
  std::string updated_at;
  std::string permission_profile_id;
  std::string harness_configuration_name;
};

struct InputThreadRow {
  static Result<InputThread> read(const Row& row) {
    InputThread thread;
    Columns columns(row);
    // The chain stops at the first column that fails, and the error returned is the one that read
    // left in columns.
    if (!(columns.read("updated_at", thread.updated_at) &&
          columns.read("permission_profile_id", thread.permission_profile_id) &&
          columns.read("harness_configuration_name", thread.harness_configuration_name))) {
      return std::unexpected(std::move(columns).error());
    }
    return thread;
  }
};

struct DraftIdRow {
  static std::expected<std::string, vostrek::sqlite::SqliteError> read(const Row& row) {
    return row.get<std::string>("draft_id");
  }
};

// Both inserts call this before anything else, so a missing or imported thread refuses even a
// replay of a message it already holds.
Result<InputThread> input_thread(Session& session, product::ThreadId thread_id) {
  auto thread = fetch_optional_row<InputThreadRow>(session, thread_sql, thread_id);
  if (!thread) return std::unexpected(std::move(thread.error()));
  if (!*thread) {
    return std::unexpected(
        StorageError::incompatible_schema("thread " + std::to_string(thread_id) + " is missing or immutable"));
  }
  return std::move(**thread);
}

// The ids in byte order, each non-blank and none twice.
Result<std::vector<std::string>> sorted_confirmation_ids(std::span<const std::string> ids) {
  std::vector<std::string> sorted(ids.begin(), ids.end());
  std::ranges::sort(sorted);
  // Sorting brings equal ids next to each other, so comparing with the previous one finds every
  // duplicate: b, a, b becomes a, b, b and is refused at index 2. An empty list passes, and a
  // single bad id refuses the whole list.
  for (std::size_t at = 0; at < sorted.size(); ++at) {
    if (text::is_blank(sorted[at]) || (at > 0 && sorted[at] == sorted[at - 1])) {
      return std::unexpected(StorageError::incompatible_schema(invalid_confirmation_ids));
    }
  }
  return sorted;
}

Result<std::vector<std::string>> consumed_confirmations(Session& session, product::InteractionId id) {
  return fetch_rows<DraftIdRow>(session, consumed_confirmations_sql, id.value);
}

// The send replayed under an identity already stored: the stored message
// when the request is the one that wrote it, with any confirmations it adds
// claimed while the message has not started.
Result<InteractionInsertOutcome> replay_send(Session& session, const InteractionInputInsert& input, const Row& row) {
  auto stored_digest = column<std::optional<std::string>>(row, "input_digest");
  if (!stored_digest) return std::unexpected(std::move(stored_digest.error()));
  // The stored digest is optional, and an empty optional never equals a string, so a message with
  // an identity but no digest is refused here too.
  if (*stored_digest != input.input_digest) return std::unexpected(StorageError::incompatible_schema(reused_content));
  auto interaction = interactions::interaction_from_row(row);
  if (!interaction) return std::unexpected(std::move(interaction.error()));
  // A replay that names no selection accepts whatever the message was stored with. One that does
  // name a selection is compared by family alone, since the stored provider and model are those
  // the catalog resolved and may differ from the requested ones.
  if (input.model_selection &&
      (!interaction->model_selection || interaction->model_selection->family_id != input.model_selection->family_id)) {
    return std::unexpected(StorageError::incompatible_schema(reused_selection));
  }
  auto requested = sorted_confirmation_ids(input.context_confirmation_ids);
  if (!requested) return std::unexpected(std::move(requested.error()));
  auto consumed = consumed_confirmations(session, interaction->id);
  if (!consumed) return std::unexpected(std::move(consumed.error()));
  // The plain retry, including the case where both lists are empty: nothing is written and the
  // stored message is returned.
  if (*consumed == *requested) {
    return InteractionInsertOutcome{.kind = InteractionInsertOutcome::Kind::existing,
                                    .interaction = std::move(*interaction)};
  }
  // True when the request contains everything already consumed. With a consumed, a request for a,
  // b only adds b and may go on; a request for b alone would drop a and is refused. Both lists
  // must be sorted for this test.
  const bool kept = std::ranges::includes(*requested, *consumed);
  // Confirmations can be added only while the message has not started; after that its set is fixed
  // and any difference is an error.
  if (interaction->completion_status != product::RunStatus::not_started || !kept) {
    return std::unexpected(StorageError::incompatible_schema(reused_confirmations));
  }
  // Matched against the contexts the message was stored with: the digest
  // does not cover contexts, so the replay's own may differ, and a
  // confirmation must never be consumed by a message that does not carry it.
  auto stored_contexts = fetch_context_intents(session, interaction->id);
  if (!stored_contexts) return std::unexpected(std::move(stored_contexts.error()));
  // The whole request is passed, not just the additions. Those already consumed by this message
  // are not written again, but they still take up their annotation, so an added confirmation
  // cannot be matched to the same one.
  auto claimed = claim_context_confirmations(session, *stored_contexts, *requested, interaction->id, input.thread_id);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  return InteractionInsertOutcome{.kind = InteractionInsertOutcome::Kind::existing,
                                  .interaction = std::move(*interaction)};
}

// What the send takes from the thread's committed answers: none, or the
// answers with their semantic digest.
struct Reservation {
  // The draft revision found at reservation; take_submitted_inputs requires the draft to be still
  // at it when it advances the draft.
  std::int64_t revision = 0;
  std::vector<graph::SubmittedInputDraft> taken;
  std::string semantic_digest;
};

// Only reads and checks. The answers are moved later by take_submitted_inputs, because the
// snapshot rows need the id of a message that does not exist yet. None means the send takes
// nothing from the draft.
Result<std::optional<Reservation>> reserve_submitted_inputs(Session& session, const InteractionInputInsert& input) {
  if (!input.input_draft_revision) return std::nullopt;
  auto revision = fetch_optional_row<DraftRevisionRow>(session, draft_revision_sql, input.thread_id);
  if (!revision) return std::unexpected(std::move(revision.error()));
  // A thread without a draft row counts as revision 0, the same as the empty draft that
  // input_drafts reports, so a send made from an untouched composer passes with 0.
  const std::int64_t stored_revision = revision->value_or(0);
  // Any difference is a conflict, in either direction: an answer committed or detached since the
  // sender read the draft would otherwise be sent, or left out, without the sender having seen it.
  if (stored_revision != *input.input_draft_revision) {
    return std::unexpected(input_draft_conflict(draft_conflict_code, draft_moved_message));
  }
  Reservation reservation{.revision = stored_revision, .taken = {}, .semantic_digest = {}};
  // Reading the occurrence first keeps answers outside the scope from being
  // decoded at all.
  auto take = [&input](const Row& row) -> Result<std::optional<graph::SubmittedInputDraft>> {
    Columns columns(row);
    std::int64_t node = 0;
    std::int64_t layer = 0;
    std::int64_t action = 0;
    if (!(columns.read("presenting_interaction_node_id", node) && columns.read("presenting_layer_id", layer) &&
          columns.read("action_id", action))) {
      return std::unexpected(std::move(columns).error());
    }
    // No scope means every answer of the thread is taken, whereas an empty scope matches none.
    // copy_submitted_inputs_sql draws the same distinction, and the two must agree, or the answers
    // digested here would not be the ones copied.
    if (input.submitted_input_scope) {
      const graph::PresentingInputOccurrence occurrence{
          graph::NodeId::unchecked(node), graph::LayerId::unchecked(layer), graph::ActionId::unchecked(action)};
      if (std::ranges::find(*input.submitted_input_scope, occurrence) == input.submitted_input_scope->end()) {
        return std::nullopt;
      }
    }
    auto draft = submitted_input_from_row(row);
    if (!draft) return std::unexpected(std::move(draft.error()));
    return std::move(*draft);
  };
  auto committed = fetch_rows_with(session, take, committed_inputs_sql, input.thread_id);
  if (!committed) return std::unexpected(std::move(committed.error()));
  // Rows outside the scope come back as empty optionals and are dropped here. The order of the
  // statement is kept, so the digests below see the answers by occurrence.
  for (auto& draft : *committed) {
    if (draft) reservation.taken.push_back(std::move(*draft));
  }
  // With no answer taken no attempt row is written, and the draft keeps both its contents and its
  // revision.
  if (reservation.taken.empty()) return std::nullopt;
  // The revision alone does not show that sender and store mean the same content. The digest is
  // recomputed from the text and the stored answers, and if it differs from the one the send
  // carries, the send is refused as a conflict and the user has to reload.
  if (graph::interaction_input_authority_digest(input.text, reservation.taken) != input.input_digest) {
    return std::unexpected(input_draft_conflict(draft_conflict_code, draft_mismatch_message));
  }
  reservation.semantic_digest = graph::interaction_input_semantic_digest(input.text, reservation.taken);
  return reservation;
}

// The given selection, or the one of the thread's latest turn that an
// agent's invocation did not start.
Result<std::optional<product::InteractionModelSelection>> chosen_selection(Session& session,
                                                                           const InteractionInputInsert& input) {
  // A selection named by the send wins, and the thread's history is not read at all.
  if (input.model_selection) return input.model_selection;
  auto read = [](const Row& row) {
    return interactions::interaction_model_selection_from_row(row, "model_provider_id", "provider_model_id",
                                                              "model_family_id");
  };
  auto found = fetch_optional_row_with(session, read, inherited_selection_sql, input.thread_id);
  if (!found) return std::unexpected(std::move(found.error()));
  // The result is doubly optional: there may be no earlier turn, or a turn stored without a
  // selection. Both become none here.
  std::optional<product::InteractionModelSelection> inherited = found->value_or(std::nullopt);
  // Having nothing to inherit is an error only for a caller that demands a selection; otherwise
  // the message is stored with its three model columns NULL.
  if (!inherited && input.require_model_selection) {
    return std::unexpected(StorageError::catalog(product::CatalogError::invalid(
        "model_selection_required", "The previous interaction has no model selection to inherit.")));
  }
  return inherited;
}

// The selection as the catalog resolves it, checked for the thread's route
// and against the catalog of the thread's harness.
Result<product::InteractionModelSelection> checked_selection(Session& session, const InteractionInputInsert& input,
                                                             const InputThread& thread,
                                                             const product::InteractionModelSelection& selection) {
  auto resolved = catalog::resolve_execution_model_plan_on(session, thread.harness_configuration_name, selection);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // From here on the resolved selection is used, not the one passed in. It is the one checked,
  // stored and returned, so a message records what the catalog settled on.
  auto chosen = resolved->second.interaction_selection();
  const product::ModelSelection route{.harness_id = thread.harness_configuration_name,
                                      .family_id = chosen.family_id,
                                      .provider_id = chosen.provider_id,
                                      .model_id = chosen.model_id};
  // Both checks must pass before the selection is used. This one comes first, so its error is the
  // one reported when the catalog check would fail as well.
  if (auto compatible = conversation_compatibility::validate_on(session, input.thread_id, std::nullopt, route);
      !compatible) {
    return std::unexpected(std::move(compatible.error()));
  }
  if (auto valid = catalog::validate_model_selection_on(session, route); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return chosen;
}

// The selection a new message is stored with, checked against the thread's
// harness and its conversation, and the three columns it fills.
struct SelectionColumns {
  // The selection and the three columns are filled together or not at all, so a message is not
  // stored with a provider but no model. The columns are bound in the insert, and the selection
  // goes into the returned interaction.
  std::optional<product::InteractionModelSelection> selection;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::int64_t> family;
};

Result<SelectionColumns> selection_columns(Session& session, const InteractionInputInsert& input,
                                           const InputThread& thread) {
  auto selection = chosen_selection(session, input);
  if (!selection) return std::unexpected(std::move(selection.error()));
  SelectionColumns columns;
  // An inherited selection is resolved and checked exactly like a given one, so a choice that was
  // valid for the previous turn can still be refused for this one.
  if (*selection) {
    auto checked = checked_selection(session, input, thread, **selection);
    if (!checked) return std::unexpected(std::move(checked.error()));
    // The three columns are copied out before the selection is moved below; the other way round
    // they would read a moved-from object.
    columns.provider = checked->provider_id.text();
    columns.model = checked->model_id;
    columns.family = checked->family_id.value();
    columns.selection = std::move(*checked);
  }
  return columns;
}

struct NextSequenceRow {
  static std::expected<std::int64_t, vostrek::sqlite::SqliteError> read(const Row& row) {
    return row.get<std::int64_t>("next_sequence");
  }
};

// The number holds only until another message is inserted into the thread, so it has to be read in
// the same transaction as the insert that uses it.
Result<std::int64_t> next_sequence(Session& session, product::ThreadId thread_id) {
  auto next = fetch_optional_row<NextSequenceRow>(session, next_sequence_sql, thread_id);
  if (!next) return std::unexpected(std::move(next.error()));
  // An aggregate without GROUP BY yields one row even for an empty thread, so a missing row points
  // to a database problem and is not taken to mean sequence 1.
  if (!*next) return std::unexpected(database(vostrek::sqlite::SqliteError::column("no next interaction sequence")));
  return **next;
}

// Drops the number of changed rows. Statements whose count decides something, such as advancing
// the draft or consuming a confirmation, call session.execute directly.
Result<void> execute(Session& session, std::string_view sql, const auto&... params) {
  auto done = session.execute(sql, params...);
  if (!done) return std::unexpected(database(std::move(done.error())));
  return {};
}

// Positions are the indexes of the span, from 0, and annotations are numbered anew from 0 in each
// context. A(x, y) and B(z) store the annotations (0,0,x), (0,1,y) and (1,0,z), the keys by which
// fetch_context_intents puts them back together.
Result<void> insert_contexts(Session& session, product::InteractionId id,
                             std::span<const product::InteractionContextIntent> contexts) {
  for (std::size_t position = 0; position < contexts.size(); ++position) {
    const auto& context = contexts[position];
    const auto at = static_cast<std::int64_t>(position);
    if (auto done = execute(session, insert_context_sql, id.value, at, context.target.node_id.value(),
                            context.target.source_interaction_node_id.value(), context.target.source_layer_id.value());
        !done) {
      return done;
    }
    for (std::size_t annotation = 0; annotation < context.annotations.size(); ++annotation) {
      if (auto done = execute(session, insert_annotation_sql, id.value, at, static_cast<std::int64_t>(annotation),
                              context.annotations[annotation]);
          !done) {
        return done;
      }
    }
  }
  return {};
}

// The scope as the JSON array the copy statement reads; none without one.
std::optional<std::string> scope_json(const std::optional<std::vector<graph::PresentingInputOccurrence>>& scope) {
  // None is bound as NULL and makes the copy take every answer. A scope that is present but empty
  // becomes "[]", for which the copy finds no match.
  if (!scope) return std::nullopt;
  std::string out = "[";
  for (const auto& occurrence : *scope) {
    // The text holds more than the opening bracket only once an element has been written, so the
    // comma goes between elements and not before the first.
    if (out.size() > 1) out += ',';
    // The member names must match the paths that copy_submitted_inputs_sql extracts; a differing
    // name would extract NULL there and match no answer. The values are integers, so nothing needs
    // escaping.
    out += "{\"presentingInteractionNodeId\":" + std::to_string(occurrence.presenting_interaction_node_id.value()) +
           ",\"presentingLayerId\":" + std::to_string(occurrence.presenting_layer_id.value()) +
           ",\"actionId\":" + std::to_string(occurrence.action_id.value()) + "}";
  }
  return out + "]";
}

// Moves the reserved answers from the draft into the message's snapshot and
// advances the draft past the revision the send reserved.
Result<void> take_submitted_inputs(Session& session, const InteractionInputInsert& input, product::InteractionId id,
                                   const Reservation& reservation, const std::string& created_at) {
  // Records the revision and both digests beside the message. fetch_interaction_input later reads
  // the semantic digest from this row, since the message itself has no column for it here.
  if (auto done = execute(session, insert_submitted_attempt_sql, id.value, input.thread_id, reservation.revision,
                          input.input_digest, reservation.semantic_digest, created_at);
      !done) {
    return done;
  }
  // The copy is made inside the database from the stored columns, so the JSON texts and the commit
  // time reach the snapshot unchanged and are not serialized again from the decoded answers.
  if (auto done = execute(session, copy_submitted_inputs_sql, id.value, input.thread_id,
                          scope_json(input.submitted_input_scope));
      !done) {
    return done;
  }
  if (auto done = execute(session, remove_taken_inputs_sql, input.thread_id, id.value); !done) return done;
  // A draft reserved at revision 4 moves to 5, so a composer still holding 4 gets a conflict on
  // its next write and has to reload the draft without the answers that were taken.
  auto advanced = session.execute(advance_draft_sql, created_at, input.thread_id, reservation.revision);
  if (!advanced) return std::unexpected(database(std::move(advanced.error())));
  // Anything but one changed row means that the draft is no longer at the reserved revision. The
  // answers have already been moved by then, so the caller must roll back.
  if (*advanced != 1) return std::unexpected(StorageError::incompatible_schema(reservation_lost));
  return {};
}

// A confirmation as stored, with the message that consumed it, if any.
struct PendingConfirmationRow {
  std::int64_t node = 0;
  std::int64_t source_interaction = 0;
  std::int64_t source_layer = 0;
  std::string text;
  // The lookup returns a consumed confirmation only when the consumer is the asking message, so a
  // value here means this message has claimed it before.
  std::optional<std::int64_t> consumed_by;

  static Result<PendingConfirmationRow> read(const Row& row) {
    PendingConfirmationRow pending;
    Columns columns(row);
    if (!(columns.read("target_node_id", pending.node) &&
          columns.read("source_interaction_node_id", pending.source_interaction) &&
          columns.read("source_layer_id", pending.source_layer) && columns.read("composer_text", pending.text) &&
          columns.read("consumed_interaction_id", pending.consumed_by))) {
      return std::unexpected(std::move(columns).error());
    }
    return pending;
  }
};

}  // namespace interaction_contexts_detail

// Each confirmation must be matched by an annotation of the message with the same target and the
// same text, and is then marked as consumed by it. New sends and replays both come through here
// with sorted ids free of duplicates. On an error, confirmations claimed earlier in the loop stay
// marked until the caller rolls back.
Result<void> claim_context_confirmations(vostrek::sqlite::Session& session,
                                         std::span<const product::InteractionContextIntent> contexts,
                                         std::span<const std::string> draft_ids, product::InteractionId interaction_id,
                                         product::ThreadId thread_id) {
  using namespace interaction_contexts_detail;
  // A message needs no confirmations, whatever its contexts hold. Likewise, annotations left over
  // after the loop are not an error.
  if (draft_ids.empty()) return {};
  // One entry per annotation; each backs at most one confirmation.
  struct Entry {
    const graph::InteractionContextTarget* target;
    const std::string* text;
    bool used = false;
  };
  // The entries point into the caller's contexts, which must stay in place for the whole call. A
  // context without annotations adds no entry and so cannot back a confirmation.
  std::vector<Entry> entries;
  for (const auto& context : contexts) {
    for (const auto& annotation : context.annotations) entries.push_back({&context.target, &annotation});
  }
  for (const auto& draft_id : draft_ids) {
    auto pending = fetch_optional_row<PendingConfirmationRow>(session, pending_confirmation_sql, draft_id, thread_id,
                                                              interaction_id.value);
    if (!pending) return std::unexpected(std::move(pending.error()));
    // No row covers each reason at once: unknown id, another thread, not confirmed, dismissed, or
    // consumed by a different message. The caller gets the same conflict for all of them.
    if (!*pending) return std::unexpected(context_draft_conflict(not_pending_code, not_pending_message));
    const std::int64_t node = (*pending)->node;
    const std::int64_t source_interaction = (*pending)->source_interaction;
    const std::int64_t source_layer = (*pending)->source_layer;
    const std::string& text = (*pending)->text;
    const std::optional<std::int64_t> consumed_by = (*pending)->consumed_by;
    // Takes the first unused entry with the same three ids and exactly the same text. Two
    // confirmations with equal target and text need two such annotations; with just one, the
    // second finds its entry used and ends in the payload mismatch.
    auto entry = std::ranges::find_if(entries, [&](const Entry& candidate) {
      return !candidate.used && candidate.target->node_id.value() == node &&
             candidate.target->source_interaction_node_id.value() == source_interaction &&
             candidate.target->source_layer_id.value() == source_layer && *candidate.text == text;
    });
    if (entry == entries.end()) {
      return std::unexpected(context_draft_conflict(payload_mismatch_code, payload_mismatch_message));
    }
    entry->used = true;
    // Already consumed by this message, so there is nothing to write, and the update would change
    // no row. The entry is marked before this point, so its annotation stays taken.
    if (consumed_by == interaction_id.value) continue;
    auto changed = session.execute(consume_confirmation_sql, interaction_id.value, draft_id, thread_id);
    if (!changed) return std::unexpected(database(std::move(changed.error())));
    // The lookup found the confirmation free, yet the update did not change it, so it is reported
    // as consumed in between.
    if (*changed != 1) return std::unexpected(context_draft_conflict(not_pending_code, consumed_concurrently_message));
  }
  return {};
}

Result<InteractionInsertOutcome> insert_interaction_input_on(vostrek::sqlite::Session& session,
                                                             const InteractionInputInsert& input) {
  using namespace interaction_contexts_detail;
  auto thread = input_thread(session, input.thread_id);
  if (!thread) return std::unexpected(std::move(thread.error()));
  // The replay runs its reads and writes while the stored message's row is
  // held.
  auto replay = [&](const Row& row) { return replay_send(session, input, row); };
  // The replay is looked up before the draft is read. The first send has already moved its answers
  // and advanced the revision, so a retry carrying the old revision would otherwise be refused as
  // a conflict instead of getting its message back.
  auto replayed = fetch_optional_row_with(session, replay, replay_sql, input.thread_id, input.input_identity);
  if (!replayed) return std::unexpected(std::move(replayed.error()));
  if (*replayed) return std::move(**replayed);
  // Runs before the first write, so a draft conflict is found while nothing has been stored yet.
  auto reservation = reserve_submitted_inputs(session, input);
  if (!reservation) return std::unexpected(std::move(reservation.error()));

  auto columns = selection_columns(session, input, *thread);
  if (!columns) return std::unexpected(std::move(columns.error()));

  // This one time goes into the message, the attempt row, the draft and the thread. The next
  // message in turn starts from the thread's new updated_at.
  auto created_at = interactions::monotonic_timestamp(thread->updated_at);
  auto sequence = next_sequence(session, input.thread_id);
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  if (auto done = execute(session, insert_interaction_sql, input.thread_id, *sequence, input.text, created_at,
                          thread->permission_profile_id, columns->provider, columns->model, columns->family,
                          input.input_identity, input.input_digest, input.input_draft_revision);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  // Read directly after the insert, because the inserts that follow on this session change the
  // last row id.
  const product::InteractionId id{session.last_insert_rowid()};

  if (auto done = insert_contexts(session, id, input.contexts); !done) return std::unexpected(std::move(done.error()));
  // The ids are checked with the message row and its contexts already inserted, so a blank or
  // repeated id leaves the undoing to the caller's rollback.
  auto confirmations = sorted_confirmation_ids(input.context_confirmation_ids);
  if (!confirmations) return std::unexpected(std::move(confirmations.error()));
  // These are the contexts just stored, so unlike in a replay there is no need to read them back.
  if (auto claimed = claim_context_confirmations(session, input.contexts, *confirmations, id, input.thread_id);
      !claimed) {
    return std::unexpected(std::move(claimed.error()));
  }
  if (*reservation) {
    if (auto taken = take_submitted_inputs(session, input, id, **reservation, created_at); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
  }
  if (auto done = execute(session, touch_thread_sql, created_at, input.thread_id); !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (auto failed = interaction_moves::fail_stale_returned_messages(session, input.thread_id); !failed) {
    return std::unexpected(std::move(failed.error()));
  }

  // The result is assembled from the values bound above and not read back from the database, so a
  // column added to the insert has to be added here as well. The time, the profile and the
  // selection are moved only now, after their last use in a statement.
  product::Interaction interaction;
  interaction.id = id;
  interaction.thread_id = input.thread_id;
  interaction.sequence = *sequence;
  interaction.text = input.text;
  interaction.created_at = std::move(created_at);
  interaction.completion_status = product::RunStatus::not_started;
  interaction.permission_profile_id = std::move(thread->permission_profile_id);
  interaction.model_selection = std::move(columns->selection);
  return InteractionInsertOutcome{.kind = InteractionInsertOutcome::Kind::created,
                                  .interaction = std::move(interaction)};
}

// Stores a message without an identity. There is nothing to recognize a retry by, so calling this
// twice stores two messages, and it takes no contexts, confirmations or draft answers.
Result<product::Interaction> insert_interaction_on(vostrek::sqlite::Session& session, const InteractionInsert& input) {
  using namespace interaction_contexts_detail;
  auto thread = input_thread(session, input.thread_id);
  if (!thread) return std::unexpected(std::move(thread.error()));
  // The selection rules of an identified send, which read only these.
  const InteractionInputInsert as_send{.thread_id = input.thread_id,
                                       .text = {},
                                       .input_identity = {},
                                       .input_digest = {},
                                       .contexts = {},
                                       .context_confirmation_ids = {},
                                       .submitted_input_scope = std::nullopt,
                                       .input_draft_revision = std::nullopt,
                                       .model_selection = input.model_selection,
                                       .require_model_selection = input.require_model_selection};
  auto columns = selection_columns(session, as_send, *thread);
  if (!columns) return std::unexpected(std::move(columns.error()));
  auto created_at = interactions::monotonic_timestamp(thread->updated_at);
  auto sequence = next_sequence(session, input.thread_id);
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  // Typed empty optionals, so that the shared insert binds NULL to the identity, the digest and
  // the draft revision. fetch_interaction_input then answers none for this message.
  const std::optional<std::string> no_identity;
  const std::optional<std::int64_t> no_revision;
  if (auto done = execute(session, insert_interaction_sql, input.thread_id, *sequence, input.text, created_at,
                          thread->permission_profile_id, columns->provider, columns->model, columns->family,
                          no_identity, no_identity, no_revision);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  const product::InteractionId id{session.last_insert_rowid()};
  if (auto done = execute(session, touch_thread_sql, created_at, input.thread_id); !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (auto failed = interaction_moves::fail_stale_returned_messages(session, input.thread_id); !failed) {
    return std::unexpected(std::move(failed.error()));
  }
  product::Interaction interaction;
  interaction.id = id;
  interaction.thread_id = input.thread_id;
  interaction.sequence = *sequence;
  interaction.text = input.text;
  interaction.created_at = std::move(created_at);
  interaction.completion_status = product::RunStatus::not_started;
  interaction.permission_profile_id = std::move(thread->permission_profile_id);
  interaction.model_selection = std::move(columns->selection);
  return interaction;
}

// Keeps the order and the number of the children. Their values are copied as they are, without the
// option lookup that stored answers go through in submitted_value.
std::vector<graph::SubmittedInputDraft> submitted_inputs_from_children(
    std::span<const graph::InteractionInputChild> children) {
  std::vector<graph::SubmittedInputDraft> drafts;
  drafts.reserve(children.size());
  for (const auto& child : children) {
    drafts.push_back({.presenting_interaction_node_id = child.occurrence.presenting_interaction_node_id,
                      .presenting_layer_id = child.occurrence.presenting_layer_id,
                      .action_id = child.occurrence.action_id,
                      .action = child.action,
                      .value = child.value});
  }
  return drafts;
}

namespace interaction_contexts_detail {

boost::asio::awaitable<Result<InteractionInsertOutcome>> write_interaction_input(SqliteProductStore store,
                                                                                 InteractionInputInsert input) {
  // The lambda refers to the input in this coroutine's frame, which stays alive because the write
  // is awaited right here. Starting the write without awaiting it would leave the reference
  // dangling.
  auto work = [&input](Session& transaction) { return insert_interaction_input_on(transaction, input); };
  co_return co_await store.write<InteractionInsertOutcome>(std::move(work));
}

// The store is a parameter so that the coroutine's frame keeps its state.
boost::asio::awaitable<Result<std::optional<product::DurableInteractionInput>>> read_interaction_input(
    SqliteProductStore store, product::InteractionId id) {
  auto read = [id](Session& transaction) { return fetch_interaction_input(transaction, id); };
  co_return co_await store.read<std::optional<product::DurableInteractionInput>>(std::move(read));
}

}  // namespace interaction_contexts_detail

}  // namespace vostrek::app_server::storage::sqlite::interaction_contexts

namespace vostrek::app_server::storage::sqlite {

// Not a coroutine itself: *this is copied into the reader's parameter during the call, so the
// returned awaitable does not refer to this object even if it is awaited after the object is gone.
boost::asio::awaitable<std::expected<std::optional<product::DurableInteractionInput>, StorageError>>
SqliteProductStore::interaction_input(product::InteractionId id) const {
  return interaction_contexts::interaction_contexts_detail::read_interaction_input(*this, id);
}

}  // namespace vostrek::app_server::storage::sqlite

namespace vostrek::app_server::storage::sqlite::interaction_contexts {

// A plain function for the same reason: the store reference is used up in the call, and the
// awaitable carries its own store and input.
boost::asio::awaitable<std::expected<InteractionInsertOutcome, StorageError>> insert_interaction_input(
    const SqliteProductStore& store, InteractionInputInsert input) {
  return interaction_contexts_detail::write_interaction_input(store, std::move(input));
}

}  // namespace vostrek::app_server::storage::sqlite::interaction_contexts

namespace vostrek::app_server::storage::sqlite::interaction_contexts {

namespace interaction_contexts_detail {

// The counterpart of write_interaction_input for messages without an identity, with store and
// input held by value in the frame and the whole insert in one write of the store.
boost::asio::awaitable<Result<product::Interaction>> write_interaction(SqliteProductStore store,
                                                                       InteractionInsert input) {
  auto work = [&input](Session& transaction) { return insert_interaction_on(transaction, input); };
  co_return co_await store.write<product::Interaction>(std::move(work));
}

}  // namespace interaction_contexts_detail

boost::asio::awaitable<std::expected<product::Interaction, StorageError>> insert_interaction(
    const SqliteProductStore& store, InteractionInsert input) {
  return interaction_contexts_detail::write_interaction(store, std::move(input));
}

}  // namespace vostrek::app_server::storage::sqlite::interaction_contexts
