/*
 * Records which interaction holds the result of an action invoked on a source interaction, and
 * answers questions about those records. An insert first searches for a recorded invocation: by
 * key, source and action for a keyed call, or by action within the source's project or thread for
 * a legacy one. A hit may restart a failed result, bind its graph node or set the agent mark; a
 * miss creates the result interaction, its invocation row and, if answers were submitted, a
 * receipt. Both paths check the stored identity rule after writing, and an error leaves earlier
 * writes for the transaction's owner to roll back. The remaining session functions are reads, some
 * with coroutine forms that run the same body in a store read.
 */
#include "app_server/storage/sqlite/runs/action_invocations.h"

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <string>
#include <utility>

#include "app_server/records/catalog/execution_plan.h"
#include "app_server/storage/sqlite/catalog/execution_plans.h"
#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/input_drafts.h"
#include "app_server/storage/sqlite/interaction_contexts.h"
#include "app_server/storage/sqlite/interactions.h"
#include "app_server/storage/sqlite/runs/node_runs.h"
#include "app_server/storage/sqlite/personal_presentation.h"
#include "app_server/storage/sqlite/runs/run_moves.h"
#include "app_server/storage/sqlite/store.h"

namespace vostrek::app_server::storage::sqlite::action_invocations {

namespace invocation_rows {

using vostrek::sqlite::Row;
using vostrek::sqlite::Session;
using vostrek::sqlite::SqliteError;

template <class T>
using Result = std::expected<T, StorageError>;

// Fills `error` only when it returns false, so reads can be chained with && and the caller may
// dereference `error` as soon as the chain breaks.
template <class T>
bool read_into(const Row& row, auto column, T& out, std::optional<StorageError>& error) {
  auto value = row.get<T>(column);
  if (!value) {
    error = StorageError::database(std::move(value.error()));
    return false;
  }
  out = std::move(*value);
  return true;
}

// The interaction read with its latest attempt, for one id.
const std::string& result_interaction_sql() {
  // Built once on first use and kept for the life of the program, so the returned reference stays
  // valid for statements that hold a view of the text. The other composed statements below work
  // the same way.
  static const std::string sql = std::string(interactions::interaction_columns) +
                                 std::string(interactions::interactions_from) +
                                 std::string(interactions::interaction_latest_attempt_join) + " WHERE i.id=?1";
  return sql;
}

// `?1` is the requested source, `?2` the action. The source's scope is its
// thread's project when it has one, else its thread.
constexpr std::string_view existing_for_action_scope_tail =
    " FROM action_invocations ai"
    " JOIN interactions result ON result.id=ai.result_interaction_id"
    " JOIN interactions source ON source.id=ai.source_interaction_id"
    " JOIN threads source_thread ON source_thread.id=source.thread_id"
    " JOIN interactions requested ON requested.id=?1"
    " JOIN threads requested_thread ON requested_thread.id=requested.thread_id"
    " WHERE ai.action_id=?2 AND ai.authoritative=1 AND ai.invocation_key='legacy'"
    " AND (CASE WHEN requested_thread.project_id IS NOT NULL"
    " THEN source_thread.project_id=requested_thread.project_id"
    " ELSE source.thread_id=requested.thread_id END)"
    " ORDER BY ai.created_at,ai.source_interaction_id LIMIT 1";

// The source's thread decides, not the result's. For thread 4 in project 2 this also lists
// invocations whose source lies in thread 9 of project 2; a thread without a project gets its own
// alone. Keyed and legacy rows both count.
constexpr std::string_view thread_invocations_tail =
    " FROM action_invocations ai"
    " JOIN interactions source ON source.id=ai.source_interaction_id"
    " JOIN interactions result ON result.id=ai.result_interaction_id"
    " JOIN threads source_thread ON source_thread.id=source.thread_id"
    " JOIN threads requested ON requested.id=?1"
    " WHERE ai.authoritative=1 AND (source.thread_id=requested.id"
    " OR (requested.project_id IS NOT NULL AND source_thread.project_id=requested.project_id))"
    " ORDER BY source_thread.id,source.sequence,ai.action_id";

const std::string& existing_for_action_scope_sql() {
  static const std::string sql = std::string(invocation_columns) + std::string(existing_for_action_scope_tail);
  return sql;
}

const std::string& thread_invocations_sql() {
  static const std::string sql = std::string(invocation_columns) + std::string(thread_invocations_tail);
  return sql;
}

// The inner join means an attachment without an attempt row yields nothing. The state belongs to
// the interaction's attempt, so it repeats on each of its attachments.
constexpr std::string_view evidence_sql =
    "SELECT snapshot.presenting_interaction_node_id,snapshot.presenting_layer_id,snapshot.action_id,"
    "snapshot.source_node_id,snapshot.action_json,snapshot.value_json,attempt.state"
    " FROM interaction_submitted_input_attachments snapshot"
    " JOIN interaction_submitted_input_attempts attempt ON attempt.interaction_id=snapshot.interaction_id"
    " WHERE snapshot.interaction_id=?1"
    " ORDER BY snapshot.presenting_interaction_node_id,snapshot.presenting_layer_id,snapshot.action_id";

// The ids arrive as one JSON array, so a single statement text serves a list of any length. An id
// given twice still yields its rows once, because IN tests membership. The leading interaction_id
// lets the reader sort the rows back to their owners.
constexpr std::string_view evidence_list_sql =
    "SELECT snapshot.interaction_id,snapshot.presenting_interaction_node_id,snapshot.presenting_layer_id,"
    "snapshot.action_id,snapshot.source_node_id,snapshot.action_json,snapshot.value_json,attempt.state"
    " FROM interaction_submitted_input_attachments snapshot"
    " JOIN interaction_submitted_input_attempts attempt ON attempt.interaction_id=snapshot.interaction_id"
    " WHERE snapshot.interaction_id IN (SELECT value FROM json_each(?1))"
    " ORDER BY snapshot.interaction_id,snapshot.presenting_interaction_node_id,snapshot.presenting_layer_id,"
    "snapshot.action_id";

// The invocation rows read beside their result interaction; the caller's
// condition follows.
constexpr std::string_view from_result_where =
    " FROM action_invocations ai JOIN interactions result ON result.id=ai.result_interaction_id WHERE ";

// The durable invocation of ?1 key, ?2 source, ?3 action.
const std::string& durable_invocation_sql() {
  static const std::string sql = std::string(invocation_columns) + std::string(from_result_where) +
                                 "ai.invocation_key=?1 AND "
                                 "ai.source_interaction_id=?2 AND ai.action_id=?3 AND ai.authoritative=1";
  return sql;
}

// The invocation whose result is ?1, read again after the reuse path wrote.
const std::string& invocation_by_result_sql() {
  static const std::string sql =
      std::string(invocation_columns) + std::string(from_result_where) + "ai.result_interaction_id=?1";
  return sql;
}

// The permission profile and harness come from the thread as it stands now, while the model fields
// and the status come from the source interaction itself.
constexpr std::string_view source_sql =
    "SELECT i.thread_id,t.conversation_import_id,t.permission_profile_id,t.harness_configuration_name,"
    "i.model_provider_id,i.provider_model_id,i.model_family_id,i.completion_status,i.graph_node_id "
    "FROM interactions i JOIN threads t ON t.id=i.thread_id WHERE i.id=?1";

// The caller has read the result as failed in the same transaction; the
// guard says so to the statement too.
constexpr RunMoveStatement restart_failed_result_sql{
    RunMove::restart_failed_invocation_result,
    "UPDATE interactions SET completion_status='not_started',completion_error=NULL WHERE id=?1 "
    "AND completion_status='failed'"};

constexpr std::string_view stored_binding_sql =
    "SELECT prepared_graph_node_id,presenting_layer_id FROM action_invocations WHERE result_interaction_id=?1";

constexpr std::string_view receipt_sql =
    "SELECT input_draft_revision,attachments_json FROM invocation_input_submission_receipts "
    "WHERE result_interaction_id=?1";

// The NULL test makes a repeated bind harmless: a node once stored is never replaced by this
// statement, and the second call simply changes no row.
constexpr std::string_view bind_prepared_node_sql =
    "UPDATE action_invocations SET prepared_graph_node_id=?1 WHERE result_interaction_id=?2 AND "
    "prepared_graph_node_id IS NULL";

// Changing no row is a regular outcome. The mark is set only if the result already has an
// execution or the source is not accepted; with an accepted source and no execution, the row stays
// a user invocation.
constexpr std::string_view mark_agent_invoked_sql =
    "UPDATE action_invocations SET agent_invoked=1 "
    "WHERE result_interaction_id=?1 AND authoritative=1 AND agent_invoked=0 "
    "AND (EXISTS(SELECT 1 FROM completion_executions WHERE interaction_id=?1) "
    "OR EXISTS(SELECT 1 FROM interactions source "
    "WHERE source.id=action_invocations.source_interaction_id "
    "AND source.completion_status!='accepted'))";

constexpr std::string_view thread_updated_at_sql = "SELECT updated_at FROM threads WHERE id=?1";
// Counts on from the highest number and does not fill gaps: a thread with 1, 2 and 5 gets 6, and
// an empty thread gets 1.
constexpr std::string_view next_sequence_sql =
    "SELECT COALESCE(MAX(sequence),0)+1 FROM interactions WHERE thread_id=?1";

// The status and the graph node are not listed, so they take the column defaults; `create` reports
// the new row as not_started on that basis.
constexpr std::string_view insert_result_sql =
    "INSERT INTO interactions(thread_id,sequence,text,created_at,permission_profile_id,model_provider_id,"
    "provider_model_id,model_family_id) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)";

// Has to run before the source's pin is copied, so that the child does not keep, or collide with,
// a pin it already holds.
constexpr std::string_view drop_trigger_pin_sql =
    "DELETE FROM interaction_personal_presentation_pins WHERE interaction_id=?1";
// Copies nothing when the source has no pin, which leaves the child without one too. Only the
// interaction and the time differ from the source's row.
constexpr std::string_view copy_source_pin_sql =
    "INSERT INTO interaction_personal_presentation_pins(interaction_id,version_key,version_interaction_node_id,"
    "root_layer_id,pinned_at) SELECT ?1,version_key,version_interaction_node_id,root_layer_id,?2 FROM "
    "interaction_personal_presentation_pins WHERE interaction_id=?3";
// The SELECT gives one row if the source carries the mark and none otherwise, so no separate test
// is needed in the code.
constexpr std::string_view copy_legacy_mark_sql =
    "INSERT INTO legacy_unpinned_personal_presentation_interactions(interaction_id) SELECT ?1 WHERE EXISTS(SELECT 1 "
    "FROM legacy_unpinned_personal_presentation_interactions WHERE interaction_id=?2)";

// The two literal ones set graph_lease_required and authoritative, so every invocation recorded
// through this statement starts with both.
constexpr std::string_view insert_invocation_sql =
    "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
    "graph_lease_required,authoritative,agent_invoked,invocation_key,prepared_graph_node_id,presenting_layer_id) "
    "VALUES (?1,?2,?3,?4,1,1,?5,?6,?7,?8)";

constexpr std::string_view insert_receipt_sql =
    "INSERT INTO invocation_input_submission_receipts(result_interaction_id,input_draft_revision,attachments_json) "
    "VALUES (?1,?2,?3)";

constexpr std::string_view touch_thread_sql = "UPDATE threads SET updated_at=?1 WHERE id=?2";

// The stored rule for a keyed invocation, checked on the one row a write
// left: start-up refuses a file that breaks it, so a write never may.
constexpr std::string_view identity_broken_sql =
    "SELECT EXISTS(SELECT 1 FROM action_invocations ai WHERE ai.result_interaction_id=?1 AND ("
    "trim(ai.invocation_key,' '||char(9,10,11,12,13))='' "
    "OR (ai.prepared_graph_node_id IS NOT NULL AND (ai.prepared_graph_node_id<=0 OR ai.authoritative<>1)) "
    "OR (ai.prepared_graph_node_id IS NULL AND ai.invocation_key<>'legacy' "
    "AND (ai.authoritative<>1 OR ai.agent_invoked<>0 OR NOT EXISTS(SELECT 1 FROM "
    "invocation_input_submission_receipts receipt WHERE receipt.result_interaction_id=ai.result_interaction_id)))))";

constexpr std::string_view is_agent_invoked_child_sql =
    "SELECT EXISTS(SELECT 1 FROM action_invocations WHERE result_interaction_id=?1 AND authoritative=1 AND "
    "agent_invoked=1)";
// Does not look at the source's status, so a source that has since failed still gives its node.
// `graph_source_sql` asks the same question but accepts only a source that is accepted or running.
constexpr std::string_view graph_occurrence_sql =
    "SELECT source.graph_node_id,ai.action_id FROM action_invocations ai JOIN interactions source ON "
    "source.id=ai.source_interaction_id WHERE ai.result_interaction_id=?1 AND ai.authoritative=1 AND "
    "source.graph_node_id IS NOT NULL";
constexpr std::string_view graph_source_sql =
    "SELECT source.graph_node_id,ai.action_id FROM action_invocations ai JOIN interactions source ON "
    "source.id=ai.source_interaction_id WHERE ai.result_interaction_id=?1 AND ai.authoritative=1 AND "
    "source.completion_status IN ('accepted','running') AND source.graph_node_id IS NOT NULL";
// The row's own flag answers this; neither the state of the result nor that of the source plays a
// part.
constexpr std::string_view graph_lease_sql =
    "SELECT graph_lease_required FROM action_invocations WHERE result_interaction_id=?1 AND authoritative=1";
constexpr std::string_view prepared_node_sql =
    "SELECT prepared_graph_node_id FROM action_invocations WHERE result_interaction_id=?1 AND authoritative=1";

constexpr std::string_view prepared_invocation_sql =
    "SELECT prepared_graph_node_id,invocation_key FROM action_invocations"
    " WHERE result_interaction_id=?1 AND authoritative=1 AND prepared_graph_node_id IS NOT NULL";

// Results without a prepared node are filtered out here, so the reader can take the node as a
// plain integer.
constexpr std::string_view prepared_nodes_sql =
    "SELECT result_interaction_id,prepared_graph_node_id FROM action_invocations "
    "WHERE result_interaction_id IN (SELECT value FROM json_each(?1)) AND authoritative=1 "
    "AND prepared_graph_node_id IS NOT NULL";

constexpr std::string_view presentation_sql =
    "SELECT presenting_layer_id FROM action_invocations WHERE result_interaction_id=?1 AND authoritative=1";
// True only for a keyed user reservation that was refused before anything ran. The refusal and the
// receipt must both exist, and the result must be failed with no graph node, attempt, execution or
// stop request. Any one of these turns the answer to false, since it would show that work had
// begun or been asked to stop.
constexpr std::string_view preparation_rejected_sql =
    "SELECT EXISTS(SELECT 1 FROM interactions result JOIN action_invocations ai ON ai.result_interaction_id=result.id "
    "JOIN invocation_preparation_refusals refusal ON refusal.result_interaction_id=result.id "
    "JOIN invocation_input_submission_receipts receipt ON receipt.result_interaction_id=result.id "
    "WHERE result.id=?1 AND result.completion_status='failed' AND result.graph_node_id IS NULL "
    "AND ai.authoritative=1 AND ai.agent_invoked=0 AND ai.invocation_key<>'legacy' "
    "AND ai.prepared_graph_node_id IS NULL "
    "AND NOT EXISTS(SELECT 1 FROM interaction_attempts a WHERE a.interaction_id=result.id) "
    "AND NOT EXISTS(SELECT 1 FROM completion_executions e WHERE e.interaction_id=result.id) "
    "AND NOT EXISTS(SELECT 1 FROM interaction_stop_requests stop WHERE stop.interaction_id=result.id))";

// ?1 the source, ?2 the action, ?3 the key or NULL for any.
const std::string& user_reservations_sql() {
  // With a NULL key the last condition holds for every row, so all keyed user reservations of the
  // action come back, oldest result first. That order decides which one
  // `user_invocation_reservation_on` picks.
  static const std::string sql = std::string(invocation_columns) + std::string(from_result_where) +
                                 "ai.source_interaction_id=?1 AND "
                                 "ai.action_id=?2 AND ai.authoritative=1 AND ai.agent_invoked=0 AND "
                                 "ai.invocation_key<>'legacy' AND (?3 IS NULL OR ai.invocation_key=?3) "
                                 "ORDER BY result.id ASC";
  return sql;
}

const std::string& export_invocations_sql() {
  // Both ends must lie in the exported thread, so an invocation that reaches into another thread
  // is left out. There is no test of `authoritative`, so rows without it are exported too. The
  // result id comes last in the order to settle ties.
  static const std::string sql = std::string(invocation_columns) +
                                 " FROM action_invocations ai"
                                 " JOIN interactions source ON source.id=ai.source_interaction_id"
                                 " JOIN interactions result ON result.id=ai.result_interaction_id"
                                 " WHERE source.thread_id=?1 AND result.thread_id=?1"
                                 " ORDER BY source.sequence,ai.action_id,ai.created_at,ai.result_interaction_id";
  return sql;
}

StorageError conflict(std::string_view code, std::string_view message) {
  return StorageError::catalog(product::CatalogError::invalid(code, message));
}

// One value of the single row of `sql`; none without a row.
template <class T, class... Params>
Result<std::optional<T>> scalar(Session& session, std::string_view sql, const Params&... params) {
  // When T is itself optional the answer has two levels: the outer one is empty without a row, the
  // inner one when the column is NULL. Callers that treat both alike flatten them with `value_or`.
  return fetch_scalar<T>(session, sql, params...);
}

// Returns the number of changed rows. Zero is not an error here; a caller that cares has to look,
// as the agent mark does in `reuse`.
template <class... Params>
Result<std::int64_t> execute(Session& session, std::string_view sql, const Params&... params) {
  auto changed = session.execute(sql, params...);
  if (!changed) return std::unexpected(StorageError::database(std::move(changed.error())));
  return *changed;
}

// The invocation of the first row of `sql` with its result, or none; the
// result is read while the invocation's row is held.
template <class... Params>
Result<std::optional<InvocationWithResult>> invocation_of(Session& session, std::string_view sql,
                                                          const Params&... params) {
  // Reading the result runs a second statement on the same session while the first is still open.
  // The reference capture is sound because the reader is used only during this call.
  auto read = [&session](const Row& row) { return invocation_with_result(session, row); };
  return fetch_optional_row_with(session, read, sql, params...);
}

struct OccurrenceRow {
  static Result<InvocationGraphOccurrence> read(const Row& row) {
    InvocationGraphOccurrence occurrence;
    Columns columns(row);
    // The first column that fails ends the test, and `columns` then holds that column's error for
    // the return below. The other row readers built on `Columns` follow the same pattern.
    if (!columns.read("graph_node_id", occurrence.source_graph_node_id) ||
        !columns.read("action_id", occurrence.action_id)) {
      return std::unexpected(std::move(columns).error());
    }
    return occurrence;
  }
};

struct PreparedInvocationRow {
  static Result<PreparedInvocationNode> read(const Row& row) {
    PreparedInvocationNode prepared;
    Columns columns(row);
    if (!columns.read("prepared_graph_node_id", prepared.graph_node_id) ||
        !columns.read("invocation_key", prepared.invocation_key)) {
      return std::unexpected(std::move(columns).error());
    }
    return prepared;
  }
};

Result<std::optional<InvocationGraphOccurrence>> occurrence_of(Session& session, std::string_view sql,
                                                               product::InteractionId id) {
  return fetch_optional_row<OccurrenceRow>(session, sql, id.value);
}

// Meant to run after the last write of a call, because it judges the row as it then stands. A
// refusal does not undo the write; the error has to reach whoever owns the transaction. Since
// EXISTS yields a row in either case, the fallback to false is not a hidden pass.
Result<void> require_identity_kept(Session& session, std::int64_t result_interaction_id) {
  auto broken = scalar<bool>(session, identity_broken_sql, result_interaction_id);
  if (!broken) return std::unexpected(std::move(broken.error()));
  if (broken->value_or(false))
    return std::unexpected(StorageError::incompatible_schema(refusal_text::invalid_identity));
  return {};
}

// A key the store can tell from the legacy rows: not blank, not "legacy",
// and a prepared node that is a real id.
bool usable_durable_identity(const InvocationInsertMode::Durable& durable) {
  const auto& key = durable.invocation_key;
  // These six characters are the ones `identity_broken_sql` trims, so a key that passes here is
  // not found blank by the stored rule later. An empty key counts as blank, because the search
  // finds nothing.
  const bool blank = key.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
  // For example, "k1" passes without a node or with node 12, while "k1" with node 0 and the key
  // "legacy" are both refused.
  return !blank && key != "legacy" && (!durable.prepared_graph_node_id || *durable.prepared_graph_node_id > 0);
}

// What the creation reads of its source.
struct Source {
  product::ThreadId thread_id = 0;
  std::optional<std::string> conversation_import_id;
  std::string permission_profile_id;
  std::string harness_configuration_name;
  // The three model fields are separately optional because a row may hold only some of them;
  // `inherited_selection` decides which combinations are acceptable.
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::optional<std::int64_t> family_id;
  product::RunStatus completion_status = product::RunStatus::not_started;
  std::optional<std::int64_t> graph_node_id;
};

struct SourceRow {
  static Result<Source> read(const Row& row) {
    Source source;
    Columns columns(row);
    if (columns.read("thread_id", source.thread_id) &&
        columns.read("conversation_import_id", source.conversation_import_id) &&
        columns.read("permission_profile_id", source.permission_profile_id) &&
        columns.read("harness_configuration_name", source.harness_configuration_name) &&
        columns.read("model_provider_id", source.provider_id) && columns.read("provider_model_id", source.model_id) &&
        columns.read("model_family_id", source.family_id) &&
        columns.read("completion_status", source.completion_status) &&
        columns.read("graph_node_id", source.graph_node_id)) {
      return source;
    }
    return std::unexpected(std::move(columns).error());
  }
};

Result<Source> read_source(Session& session, product::InteractionId source_interaction_id) {
  auto source = fetch_optional_row<SourceRow>(session, source_sql, source_interaction_id.value);
  if (!source) return std::unexpected(std::move(source.error()));
  // A source that does not exist is an error rather than an empty answer, so `create` can use the
  // fields without further tests.
  if (!*source) return std::unexpected(row_not_found());
  return std::move(**source);
}

// The selection the result inherits: the source's, resolved again under
// its thread's harness and replaced by the one the catalog checked; none
// for an accepted graph-bound source without one.
Result<std::optional<product::InteractionModelSelection>> inherited_selection(Session& session, const Source& source) {
  // The family must be positive as well as present, which is what allows `unchecked` to be used on
  // it below.
  const bool complete = source.provider_id && source.model_id && source.family_id && *source.family_id > 0;
  if (complete) {
    const product::InteractionModelSelection stored{.family_id = product::ModelFamilyId::unchecked(*source.family_id),
                                                    .provider_id = product::ProviderId(*source.provider_id),
                                                    .model_id = *source.model_id};
    // The stored choice is resolved under the thread's present harness, so the result may inherit
    // a selection that differs from the one on the source, and a choice that no longer resolves
    // stops the creation.
    auto resolved = catalog::resolve_execution_model_plan_on(session, source.harness_configuration_name, stored);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    return std::optional<product::InteractionModelSelection>(resolved->second.interaction_selection());
  }
  // All three fields must be absent. A source with a provider but no model is neither complete nor
  // empty, so it falls through to the refusal, as does a complete one whose family is 0.
  const bool none = !source.provider_id && !source.model_id && !source.family_id;
  if (none && source.completion_status == product::RunStatus::accepted && source.graph_node_id) {
    return std::optional<product::InteractionModelSelection>();
  }
  return std::unexpected(conflict(refusal_text::selection_missing_code, refusal_text::selection_missing));
}

// Accepted counts as active here, so an agent may still invoke from a source that has finished
// well. A source that is not started or failed does not qualify, nor does one without a graph
// node.
bool active_graph_source(const Source& source) {
  using enum product::RunStatus;
  const auto status = source.completion_status;
  return source.graph_node_id && (status == submitted || status == running || status == accepted);
}

// What a reservation's receipt holds of its captured answers.
struct ReceiptRow {
  std::optional<std::int64_t> draft_revision;
  std::string attachments_json;

  static Result<ReceiptRow> read(const Row& row) {
    ReceiptRow receipt;
    Columns columns(row);
    if (!columns.read("input_draft_revision", receipt.draft_revision) ||
        !columns.read("attachments_json", receipt.attachments_json)) {
      return std::unexpected(std::move(columns).error());
    }
    return receipt;
  }
};

// The node and layer a stored invocation is bound to.
struct BindingRow {
  // Empty while the reservation still waits for its node; the layer may be empty for good, if the
  // call that made the row named none.
  std::optional<std::int64_t> node;
  std::optional<std::int64_t> layer;

  static Result<BindingRow> read(const Row& row) {
    BindingRow binding;
    Columns columns(row);
    if (!columns.read("prepared_graph_node_id", binding.node) || !columns.read("presenting_layer_id", binding.layer)) {
      return std::unexpected(std::move(columns).error());
    }
    return binding;
  }
};

// Binds a reservation to its prepared node and takes its captured answers
// out of the draft, together.
Result<void> bind_reservation(Session& session, const product::Interaction& result, bool node_stored,
                              std::int64_t prepared_node) {
  auto receipt = fetch_optional_row<ReceiptRow>(session, receipt_sql, result.id.value);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  // Without a receipt and without a stored node there is nothing that justifies the reservation,
  // so the row is refused instead of being bound.
  if (!*receipt && !node_stored) {
    return std::unexpected(StorageError::incompatible_schema(refusal_text::unbound_reservation));
  }
  // The answers come from the receipt, not from the present call, so what is consumed is what was
  // captured when the reservation was made. This step also runs when the node is already stored.
  if (*receipt) {
    auto attachments = input_drafts::submission_attachments(result.thread_id, (*receipt)->draft_revision,
                                                            (*receipt)->attachments_json);
    if (!attachments) return std::unexpected(std::move(attachments.error()));
    auto consumed = input_drafts::consume_invocation_inputs_on(session, result.thread_id, *attachments);
    if (!consumed) return std::unexpected(std::move(consumed.error()));
  }
  // Changes nothing if a node is already stored. `reuse` has by then refused a request for a
  // different node, so the stored one is the one asked for.
  if (auto bound = execute(session, bind_prepared_node_sql, prepared_node, result.id.value); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  return {};
}

// Steps of a call that found its invocation already recorded.
Result<InvocationInsertOutcome> reuse(Session& session, const InsertActionInvocation& call,
                                      InvocationWithResult found) {
  // These names refer to the members of `found`, not to copies, and so they see the new values
  // once `found` is assigned again near the end.
  auto& [invocation, result] = found;
  const std::int64_t result_id = invocation.result_interaction_id;
  // Set when a step may have changed stored rows. Only then are the identity rule checked and the
  // rows read again; a plain repeat returns what was first read.
  bool wrote = false;
  if (const auto* durable = std::get_if<InvocationInsertMode::Durable>(&call.mode.value)) {
    // The key stands for one exact call, so the same key with a different text is a conflict
    // instead of a second invocation. A legacy call skips this whole block: it gets the recorded
    // invocation back even if its text differs.
    if (result.text != call.text || invocation.invocation_key != durable->invocation_key) {
      return std::unexpected(conflict(refusal_text::input_conflict_code, refusal_text::instruction_changed));
    }
    product::RunStatus status = result.completion_status;
    if (status == product::RunStatus::failed) {
      // A failed result that is not recoverable is not an error here. It keeps its status, passes
      // through the binding test and is returned as the existing invocation.
      auto recoverable = node_runs::user_preparation_recoverable_on(session, product::InteractionId{result_id});
      if (!recoverable) return std::unexpected(std::move(recoverable.error()));
      if (*recoverable) {
        // The restore trigger returns the receipt's answers to the draft here.
        if (auto reset = execute(session, restart_failed_result_sql.sql, result_id); !reset) {
          return std::unexpected(std::move(reset.error()));
        }
        // `result` still holds the failed status it was read with, so the local copy has to follow
        // the update. Without this line the restarted result would miss the binding step below.
        status = product::RunStatus::not_started;
        wrote = true;
      }
    }
    // The invocation read earlier says only whether it is durable, so the node and layer
    // themselves need a read of their own.
    auto binding = fetch_optional_row<BindingRow>(session, stored_binding_sql, result_id);
    if (!binding) return std::unexpected(std::move(binding.error()));
    if (!*binding) return std::unexpected(row_not_found());
    const std::optional<std::int64_t> stored_node = (*binding)->node;
    const std::optional<std::int64_t> stored_layer = (*binding)->layer;
    // The two tests treat an empty stored value differently. A requested layer 4 against no stored
    // layer is a conflict, because the layer is fixed at creation. A requested node 12 against no
    // stored node is fine, because the reservation is waiting for one. A call that names neither
    // passes against any binding.
    const bool layer_changed = durable->presenting_layer_id && stored_layer != durable->presenting_layer_id;
    const bool node_changed =
        durable->prepared_graph_node_id && stored_node && *stored_node != *durable->prepared_graph_node_id;
    if (layer_changed || node_changed) {
      return std::unexpected(conflict(refusal_text::input_conflict_code, refusal_text::binding_changed));
    }
    // A result that is running, accepted or still failed is past preparation, so its node and the
    // draft are left alone.
    if (durable->prepared_graph_node_id &&
        (status == product::RunStatus::submitted || status == product::RunStatus::not_started)) {
      auto bound = bind_reservation(session, result, stored_node.has_value(), *durable->prepared_graph_node_id);
      if (!bound) return std::unexpected(std::move(bound.error()));
      // Set even if the same node was already stored, as the draft may have been changed; the cost
      // is one extra check and read.
      wrote = true;
    }
  }
  if (call.agent_invoked) {
    if (!invocation.agent_invoked) {
      auto marked = execute(session, mark_agent_invoked_sql, result_id);
      if (!marked) return std::unexpected(std::move(marked.error()));
      // The statement may decline to set the mark, so the count decides whether anything was
      // written.
      wrote = wrote || *marked > 0;
    }
    // Checked on every agent call, also when the mark was already set or could not be. The source
    // comes from the stored row, not from the call, since a legacy hit may have been recorded from
    // another interaction of the same project.
    auto inherited = validate_inherited_personal_presentation_on(
        session, product::InteractionId{invocation.source_interaction_id}, product::InteractionId{result_id});
    if (!inherited) return std::unexpected(std::move(inherited.error()));
  }
  if (wrote) {
    if (auto kept = require_identity_kept(session, result_id); !kept) return std::unexpected(std::move(kept.error()));
    // The row is read again, not patched in memory, so that the caller also sees the new status,
    // the durable flag and anything a trigger changed.
    auto again = invocation_of(session, invocation_by_result_sql(), result_id);
    if (!again) return std::unexpected(std::move(again.error()));
    if (!*again) return std::unexpected(row_not_found());
    found = std::move(**again);
  }
  return InvocationInsertOutcome{.kind = InvocationInsertOutcome::Kind::existing,
                                 .invocation = std::move(found.first),
                                 .interaction = std::move(found.second)};
}

// Steps of a call that records a new invocation.
Result<InvocationInsertOutcome> create(Session& session, const InsertActionInvocation& call) {
  // Null for a legacy call, which then has neither a node nor a layer and is stored under the
  // fixed key.
  const auto* durable = std::get_if<InvocationInsertMode::Durable>(&call.mode.value);
  auto source = read_source(session, call.source_interaction_id);
  if (!source) return std::unexpected(std::move(source.error()));
  if (call.submission && source->conversation_import_id) {
    return std::unexpected(StorageError::incompatible_schema(refusal_text::imported_submission));
  }
  // Tested before any write, as is the model selection below, so these refusals leave nothing
  // behind in the transaction.
  if (call.agent_invoked && !active_graph_source(*source)) {
    return std::unexpected(
        conflict(refusal_text::recursive_source_inactive_code, refusal_text::recursive_source_inactive));
  }
  auto selection = inherited_selection(session, *source);
  if (!selection) return std::unexpected(std::move(selection.error()));
  auto thread_updated_at = scalar<std::string>(session, thread_updated_at_sql, source->thread_id);
  if (!thread_updated_at) return std::unexpected(std::move(thread_updated_at.error()));
  if (!*thread_updated_at) return std::unexpected(row_not_found());
  // This one time is used for the result, its copied pin, the invocation and the thread's update,
  // so the four agree. It is derived from the thread's last update, which is why that had to be
  // read first.
  const std::string created_at = interactions::monotonic_timestamp(**thread_updated_at);
  // The number is taken by reading the maximum and adding one, so the read and the insert have to
  // share one write transaction; otherwise two callers could take the same number.
  auto sequence = scalar<std::int64_t>(session, next_sequence_sql, source->thread_id);
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  if (!*sequence) return std::unexpected(row_not_found());

  // These stay empty when the source had no selection to pass on, and the insert then stores NULL
  // in all three columns.
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::int64_t> family;
  if (*selection) {
    provider = (*selection)->provider_id.text();
    model = (*selection)->model_id;
    family = (*selection)->family_id.value();
  }
  if (auto inserted = execute(session, insert_result_sql, source->thread_id, **sequence, call.text, created_at,
                              source->permission_profile_id, provider, model, family);
      !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  // Must be read before the next insert on this connection replaces it. Inserts made by triggers
  // do not disturb it, since SQLite restores the value when the trigger ends.
  const std::int64_t result_id = session.last_insert_rowid();
  if (call.agent_invoked) {
    // The child carries its source's attachment, not the thread's choice.
    if (auto dropped = execute(session, drop_trigger_pin_sql, result_id); !dropped) {
      return std::unexpected(std::move(dropped.error()));
    }
    if (auto pinned = execute(session, copy_source_pin_sql, result_id, created_at, call.source_interaction_id.value);
        !pinned) {
      return std::unexpected(std::move(pinned.error()));
    }
    // The mark is copied on its own because the pin and the mark are independent, and
    // `validate_inherited_personal_presentation_on` later compares both.
    if (auto marked = execute(session, copy_legacy_mark_sql, result_id, call.source_interaction_id.value); !marked) {
      return std::unexpected(std::move(marked.error()));
    }
  }
  // The fixed key is what lets `existing_for_action_scope` find this row again;
  // `usable_durable_identity` keeps keyed calls from taking it.
  const std::string key = durable ? durable->invocation_key : std::string("legacy");
  const std::optional<std::int64_t> prepared_node = durable ? durable->prepared_graph_node_id : std::nullopt;
  const std::optional<std::int64_t> presenting_layer = durable ? durable->presenting_layer_id : std::nullopt;
  if (auto inserted = execute(session, insert_invocation_sql, call.source_interaction_id.value, call.action_id,
                              result_id, created_at, call.agent_invoked, key, prepared_node, presenting_layer);
      !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  if (call.submission) {
    const auto& attachments = call.submission->attachments;
    // Every answer has to come from the source's own thread, because the draft consumed below is
    // that thread's. An empty list passes.
    const bool other_thread = std::any_of(attachments.begin(), attachments.end(), [&](const auto& attachment) {
      return attachment.thread_id != source->thread_id;
    });
    // A receipt belongs to a keyed call made by the user. By this point the result and the
    // invocation are already inserted, so the refusal relies on the transaction being rolled back.
    if (call.agent_invoked || !durable || other_thread) {
      return std::unexpected(StorageError::incompatible_schema(refusal_text::receipt_needs_native_call));
    }
    auto receipt = input_drafts::submission_json(attachments);
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    if (auto inserted =
            execute(session, insert_receipt_sql, result_id, call.submission->input_draft_revision, *receipt);
        !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
    // With the node known, the answers leave the draft at once. Without it they stay there, and
    // `bind_reservation` takes them out when a later call brings the node.
    if (prepared_node) {
      auto consumed = input_drafts::consume_invocation_inputs_on(session, source->thread_id, attachments);
      if (!consumed) return std::unexpected(std::move(consumed.error()));
    }
  }
  // A keyed call may have a node, a receipt or both. With node 12 and no submission it is bound
  // from the start; with a submission and no node it is a reservation; with neither it ends here.
  if (durable && !prepared_node && !call.submission) {
    // Nothing but a receipt may reserve a keyed call before its node exists.
    return std::unexpected(StorageError::incompatible_schema(refusal_text::unbound_reservation));
  }
  if (auto touched = execute(session, touch_thread_sql, created_at, source->thread_id); !touched) {
    return std::unexpected(std::move(touched.error()));
  }
  // Runs last because the rule also looks at the receipt: checked any earlier, a valid reservation
  // without a node would appear broken.
  if (auto kept = require_identity_kept(session, result_id); !kept) return std::unexpected(std::move(kept.error()));

  // Put together from the values just written instead of being read back, so a column added to the
  // insert has to be set here as well.
  product::Interaction interaction;
  interaction.id = product::InteractionId{result_id};
  interaction.thread_id = source->thread_id;
  interaction.sequence = **sequence;
  interaction.text = call.text;
  interaction.created_at = created_at;
  interaction.completion_status = product::RunStatus::not_started;
  interaction.permission_profile_id = source->permission_profile_id;
  interaction.model_selection = std::move(*selection);
  // `durable` here means that a node is bound, not that the call was keyed: a keyed reservation
  // still waiting for its node reports false.
  product::ActionInvocation invocation{
      .source_interaction_id = call.source_interaction_id.value,
      .action_id = call.action_id,
      .result_interaction_id = result_id,
      .created_at = created_at,
      .result_completion_status = std::string(product::run_status_text(product::RunStatus::not_started)),
      .agent_invoked = call.agent_invoked,
      .durable = prepared_node.has_value(),
      .invocation_key = key};
  return InvocationInsertOutcome{.kind = InvocationInsertOutcome::Kind::created,
                                 .invocation = std::move(invocation),
                                 .interaction = std::move(interaction)};
}

// The store is a parameter so that the coroutine's frame keeps its state.
boost::asio::awaitable<Result<InvocationInsertOutcome>> insert_on_store(SqliteProductStore store,
                                                                        InsertActionInvocation call) {
  // Capturing `call` by reference holds because it is a parameter of this coroutine and lives in
  // its frame until the awaited write has finished.
  auto work = [&call](Session& transaction) { return insert_action_invocation_with_mode_on(transaction, call); };
  co_return co_await store.write<InvocationInsertOutcome>(std::move(work));
}

template <class T, class Lookup>
boost::asio::awaitable<Result<T>> look_up(SqliteProductStore store, product::InteractionId id, Lookup lookup) {
  // The id and the lookup are captured by value, so the read does not depend on this frame's
  // parameters.
  auto read = [id, lookup](Session& transaction) { return lookup(transaction, id); };
  co_return co_await store.read<T>(std::move(read));
}

// The store is a parameter so that the coroutine's frame keeps its state.
boost::asio::awaitable<Result<std::vector<product::SubmittedInputEvidence>>> read_evidence(SqliteProductStore store,
                                                                                           product::InteractionId id) {
  auto read = [id](Session& transaction) { return fetch_submitted_input_evidence(transaction, id); };
  co_return co_await store.read<std::vector<product::SubmittedInputEvidence>>(std::move(read));
}

}  // namespace invocation_rows

using invocation_rows::Result;
using vostrek::sqlite::Row;
using vostrek::sqlite::Session;

Result<product::ActionInvocation> invocation_from_row(const Row& row) {
  product::ActionInvocation invocation;
  std::optional<StorageError> error;
  using invocation_rows::read_into;
  // The columns are read by name, so the order in the statement does not matter.
  // `completion_status` is the result interaction's and is kept as text, not turned into a status
  // value.
  if (read_into(row, std::string_view("invocation_key"), invocation.invocation_key, error) &&
      read_into(row, std::string_view("durable"), invocation.durable, error) &&
      read_into(row, std::string_view("source_interaction_id"), invocation.source_interaction_id, error) &&
      read_into(row, std::string_view("action_id"), invocation.action_id, error) &&
      read_into(row, std::string_view("result_interaction_id"), invocation.result_interaction_id, error) &&
      read_into(row, std::string_view("created_at"), invocation.created_at, error) &&
      read_into(row, std::string_view("completion_status"), invocation.result_completion_status, error) &&
      read_into(row, std::string_view("agent_invoked"), invocation.agent_invoked, error)) {
    return invocation;
  }
  return std::unexpected(std::move(*error));
}

namespace {

struct InvocationRow {
  static Result<product::ActionInvocation> read(const Row& row) { return invocation_from_row(row); }
};

struct ResultInteractionRow {
  static Result<product::Interaction> read(const Row& row) { return interactions::interaction_from_row(row); }
};

struct EvidenceRow {
  static Result<product::SubmittedInputEvidence> read(const Row& row) { return evidence_from_row(row); }
};

}  // namespace

Result<InvocationWithResult> invocation_with_result(Session& session, const Row& row) {
  auto invocation = invocation_from_row(row);
  if (!invocation) return std::unexpected(std::move(invocation.error()));
  auto result = fetch_optional_row<ResultInteractionRow>(session, invocation_rows::result_interaction_sql(),
                                                         invocation->result_interaction_id);
  if (!result) return std::unexpected(std::move(result.error()));
  // The invocation's statement joins the result, so a missing row here is treated as an error, not
  // as an invocation without a result.
  if (!*result) return std::unexpected(row_not_found());
  return InvocationWithResult{std::move(*invocation), std::move(**result)};
}

Result<std::optional<InvocationWithResult>> existing_for_action_scope(Session& session,
                                                                      product::InteractionId source_interaction_id,
                                                                      std::int64_t action_id) {
  // Matches legacy rows only and returns the earliest recorded one, so repeated calls anywhere in
  // the project keep getting the same invocation.
  return invocation_rows::invocation_of(session, invocation_rows::existing_for_action_scope_sql(),
                                        source_interaction_id.value, action_id);
}

Result<InvocationInsertOutcome> insert_action_invocation_with_mode_on(Session& session,
                                                                      const InsertActionInvocation& call) {
  Result<std::optional<InvocationWithResult>> found;
  if (const auto* durable = std::get_if<InvocationInsertMode::Durable>(&call.mode.value)) {
    // Tested before the lookup, so that a call under the key "legacy" cannot be matched to a row
    // of the legacy kind and then changed by the reuse steps.
    if (!invocation_rows::usable_durable_identity(*durable)) {
      return std::unexpected(StorageError::incompatible_schema(refusal_text::invalid_identity));
    }
    found = invocation_rows::invocation_of(session, invocation_rows::durable_invocation_sql(), durable->invocation_key,
                                           call.source_interaction_id.value, call.action_id);
  } else {
    found = existing_for_action_scope(session, call.source_interaction_id, call.action_id);
  }
  if (!found) return std::unexpected(std::move(found.error()));
  // The search and what follows belong in one write transaction. Otherwise two equal calls could
  // both find nothing and each go on to create a result.
  if (*found) return invocation_rows::reuse(session, call, std::move(**found));
  return invocation_rows::create(session, call);
}

boost::asio::awaitable<Result<InvocationInsertOutcome>> insert_action_invocation_with_mode(
    const SqliteProductStore& store, InsertActionInvocation call) {
  // Not a coroutine itself: an awaitable starts only when awaited, so the store is copied into the
  // frame now instead of being kept as a reference that may be gone by then.
  return invocation_rows::insert_on_store(store, std::move(call));
}

Result<void> validate_inherited_personal_presentation_on(Session& session, product::InteractionId source_interaction_id,
                                                         product::InteractionId result_interaction_id) {
  auto source = personal_presentation::personal_presentation_attachment_state(session, source_interaction_id);
  if (!source) return std::unexpected(std::move(source.error()));
  auto result = personal_presentation::personal_presentation_attachment_state(session, result_interaction_id);
  if (!result) return std::unexpected(std::move(result.error()));
  // Pin and legacy mark must both agree. Two interactions with neither are equal and pass; a
  // pinned source with an unpinned child does not.
  if (*source == *result) return {};
  return std::unexpected(StorageError(StorageError::PersonalPresentationConflict{
      "semantic child " + result_interaction_id.to_string() +
      " does not inherit the exact personal presentation attachment of source interaction " +
      source_interaction_id.to_string()}));
}

Result<bool> is_agent_invoked_child_on(Session& session, product::InteractionId interaction_id) {
  auto found =
      invocation_rows::scalar<bool>(session, invocation_rows::is_agent_invoked_child_sql, interaction_id.value);
  if (!found) return std::unexpected(std::move(found.error()));
  // An unknown id, a result of a user's call and a row that is not authoritative all answer false.
  return found->value_or(false);
}

Result<std::optional<InvocationGraphOccurrence>> invocation_graph_occurrence_on(
    Session& session, product::InteractionId result_interaction_id) {
  return invocation_rows::occurrence_of(session, invocation_rows::graph_occurrence_sql, result_interaction_id);
}

Result<std::optional<InvocationGraphOccurrence>> invocation_graph_source_on(
    Session& session, product::InteractionId result_interaction_id) {
  return invocation_rows::occurrence_of(session, invocation_rows::graph_source_sql, result_interaction_id);
}

Result<bool> invocation_requires_graph_lease_on(Session& session, product::InteractionId result_interaction_id) {
  auto found = invocation_rows::scalar<bool>(session, invocation_rows::graph_lease_sql, result_interaction_id.value);
  if (!found) return std::unexpected(std::move(found.error()));
  // Without an authoritative invocation, as for an ordinary interaction, no lease is required.
  return found->value_or(false);
}

Result<std::optional<std::int64_t>> prepared_invocation_node_on(Session& session,
                                                                product::InteractionId result_interaction_id) {
  auto found = invocation_rows::scalar<std::optional<std::int64_t>>(session, invocation_rows::prepared_node_sql,
                                                                    result_interaction_id.value);
  if (!found) return std::unexpected(std::move(found.error()));
  // No invocation and an invocation without a node both come back as none, so a caller that has to
  // tell them apart needs another query.
  return found->value_or(std::nullopt);
}

Result<std::optional<PreparedInvocationNode>> prepared_invocation_on(Session& session,
                                                                     product::InteractionId result_interaction_id) {
  return fetch_optional_row<invocation_rows::PreparedInvocationRow>(session, invocation_rows::prepared_invocation_sql,
                                                                    result_interaction_id.value);
}

Result<std::map<product::InteractionId, std::int64_t>> prepared_invocation_nodes_on(
    Session& session, std::span<const product::InteractionId> result_interaction_ids) {
  auto read = [](const Row& row) -> Result<std::pair<product::InteractionId, std::int64_t>> {
    std::int64_t result = 0;
    std::int64_t node = 0;
    Columns columns(row);
    if (!columns.read("result_interaction_id", result) || !columns.read("prepared_graph_node_id", node)) {
      return std::unexpected(std::move(columns).error());
    }
    return std::pair{product::InteractionId{result}, node};
  };
  // Ids without a prepared node are simply missing from the map, so callers should look them up
  // with `find` rather than assume an entry. An empty list gives an empty map.
  auto rows = fetch_rows_with(session, read, invocation_rows::prepared_nodes_sql, id_list(result_interaction_ids));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return std::map<product::InteractionId, std::int64_t>(rows->begin(), rows->end());
}

Result<std::optional<std::int64_t>> invocation_presentation_on(Session& session,
                                                               product::InteractionId result_interaction_id) {
  auto found = invocation_rows::scalar<std::optional<std::int64_t>>(session, invocation_rows::presentation_sql,
                                                                    result_interaction_id.value);
  if (!found) return std::unexpected(std::move(found.error()));
  // An invocation recorded without a layer and an id that has no invocation give the same empty
  // answer.
  return found->value_or(std::nullopt);
}

Result<bool> user_invocation_preparation_rejected_on(Session& session, product::InteractionId result_interaction_id) {
  auto found =
      invocation_rows::scalar<bool>(session, invocation_rows::preparation_rejected_sql, result_interaction_id.value);
  if (!found) return std::unexpected(std::move(found.error()));
  return found->value_or(false);
}

Result<std::optional<InvocationWithResult>> user_invocation_reservation_on(
    Session& session, product::InteractionId source_interaction_id, std::int64_t action_id,
    const std::optional<std::string>& invocation_key) {
  // The candidates are all read, and their statement finished, before the
  // checks below run further statements on the same connection.
  auto candidates = fetch_rows<InvocationRow>(session, invocation_rows::user_reservations_sql(),
                                              source_interaction_id.value, action_id, invocation_key);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  for (auto& candidate : *candidates) {
    const product::InteractionId result{candidate.result_interaction_id};
    // With a key, the first match is returned whatever its state. Without one, the oldest
    // recoverable reservation is wanted: if results 10 and 14 are stored and 10 is not
    // recoverable, 14 is returned, and none if neither is.
    if (!invocation_key) {
      auto recoverable = node_runs::user_preparation_recoverable_on(session, result);
      if (!recoverable) return std::unexpected(std::move(recoverable.error()));
      if (!*recoverable) continue;
    }
    auto interaction = interactions::query_interactions(session, invocation_rows::result_interaction_sql(),
                                                        candidate.result_interaction_id);
    if (!interaction) return std::unexpected(std::move(interaction.error()));
    // The candidate's statement joined this interaction, so its absence is an error and not a
    // reason to try the next candidate.
    if (interaction->empty()) return std::unexpected(row_not_found());
    return InvocationWithResult{std::move(candidate), std::move(interaction->front())};
  }
  return std::nullopt;
}

Result<std::vector<product::ActionInvocation>> action_invocations_for_export_on(Session& session,
                                                                                product::ThreadId thread_id) {
  return fetch_rows<InvocationRow>(session, invocation_rows::export_invocations_sql(), thread_id);
}

boost::asio::awaitable<Result<bool>> is_agent_invoked_child(const SqliteProductStore& store,
                                                            product::InteractionId interaction_id) {
  // The lambda captures nothing and gets the session and id as arguments, so it can be copied into
  // the coroutine's frame without tying it to this call. The other store forms below are built
  // alike.
  return invocation_rows::look_up<bool>(
      store, interaction_id, [](Session& s, product::InteractionId id) { return is_agent_invoked_child_on(s, id); });
}

boost::asio::awaitable<Result<std::optional<InvocationGraphOccurrence>>> invocation_graph_occurrence(
    const SqliteProductStore& store, product::InteractionId result_interaction_id) {
  return invocation_rows::look_up<std::optional<InvocationGraphOccurrence>>(
      store, result_interaction_id,
      [](Session& s, product::InteractionId id) { return invocation_graph_occurrence_on(s, id); });
}

boost::asio::awaitable<Result<std::optional<InvocationGraphOccurrence>>> invocation_graph_source(
    const SqliteProductStore& store, product::InteractionId result_interaction_id) {
  return invocation_rows::look_up<std::optional<InvocationGraphOccurrence>>(
      store, result_interaction_id,
      [](Session& s, product::InteractionId id) { return invocation_graph_source_on(s, id); });
}

boost::asio::awaitable<Result<bool>> invocation_requires_graph_lease(const SqliteProductStore& store,
                                                                     product::InteractionId result_interaction_id) {
  return invocation_rows::look_up<bool>(store, result_interaction_id, [](Session& s, product::InteractionId id) {
    return invocation_requires_graph_lease_on(s, id);
  });
}

boost::asio::awaitable<Result<std::optional<std::int64_t>>> prepared_invocation_node(
    const SqliteProductStore& store, product::InteractionId result_interaction_id) {
  return invocation_rows::look_up<std::optional<std::int64_t>>(
      store, result_interaction_id,
      [](Session& s, product::InteractionId id) { return prepared_invocation_node_on(s, id); });
}

boost::asio::awaitable<Result<std::optional<PreparedInvocationNode>>> prepared_invocation(
    const SqliteProductStore& store, product::InteractionId result_interaction_id) {
  return invocation_rows::look_up<std::optional<PreparedInvocationNode>>(
      store, result_interaction_id,
      [](Session& s, product::InteractionId id) { return prepared_invocation_on(s, id); });
}

Result<std::vector<product::ActionInvocation>> fetch_action_invocations(Session& session, product::ThreadId thread_id) {
  return fetch_rows<InvocationRow>(session, invocation_rows::thread_invocations_sql(), thread_id);
}

Result<product::SubmittedInputEvidence> evidence_from_row(const Row& row) {
  // The part shared with submitted inputs is read first, and the two columns that make it evidence
  // are added after. Lookup is by name, so the list query can carry an extra interaction_id column
  // through the same reader.
  auto submitted = interaction_contexts::submitted_input_from_row(row);
  if (!submitted) return std::unexpected(std::move(submitted.error()));
  product::SubmittedInputEvidence evidence{.submitted_input = std::move(*submitted)};
  std::optional<StorageError> error;
  using invocation_rows::read_into;
  if (read_into(row, std::string_view("source_node_id"), evidence.source_node_id, error) &&
      read_into(row, std::string_view("state"), evidence.state, error)) {
    return evidence;
  }
  return std::unexpected(std::move(*error));
}

Result<std::vector<product::SubmittedInputEvidence>> fetch_submitted_input_evidence(
    Session& session, product::InteractionId interaction_id) {
  return fetch_rows<EvidenceRow>(session, invocation_rows::evidence_sql, interaction_id.value);
}

Result<std::map<product::InteractionId, std::vector<product::SubmittedInputEvidence>>>
fetch_submitted_input_evidence_of(Session& session, std::span<const product::InteractionId> interaction_ids) {
  using Entry = std::pair<product::InteractionId, product::SubmittedInputEvidence>;
  auto read = [](const Row& row) -> Result<Entry> {
    std::int64_t interaction = 0;
    Columns columns(row);
    if (!columns.read("interaction_id", interaction)) return std::unexpected(std::move(columns).error());
    auto evidence = evidence_from_row(row);
    if (!evidence) return std::unexpected(std::move(evidence.error()));
    return Entry{product::InteractionId{interaction}, std::move(*evidence)};
  };
  auto rows = fetch_rows_with(session, read, invocation_rows::evidence_list_sql, id_list(interaction_ids));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::map<product::InteractionId, std::vector<product::SubmittedInputEvidence>> out;
  // The rows arrive ordered within each interaction, and appending keeps that order in each list.
  // An interaction without attachments gets no entry at all.
  for (auto& [interaction, evidence] : *rows) out[interaction].push_back(std::move(evidence));
  return out;
}

std::vector<graph::SubmittedInputDraft> drafts_from_input_children(
    std::span<const graph::InteractionInputChild> children) {
  // Yields one draft for each child, in the same order, with the action and value copied so that
  // the drafts do not depend on the span's lifetime.
  std::vector<graph::SubmittedInputDraft> drafts;
  drafts.reserve(children.size());
  for (const auto& child : children) {
    drafts.push_back(graph::SubmittedInputDraft{
        .presenting_interaction_node_id = child.occurrence.presenting_interaction_node_id,
        .presenting_layer_id = child.occurrence.presenting_layer_id,
        .action_id = child.occurrence.action_id,
        .action = child.action,
        .value = child.value,
    });
  }
  return drafts;
}

std::vector<ContextAnnotationRow> context_annotation_rows(std::span<const product::InteractionContextIntent> intents) {
  // Flattens the intents into one row for each annotation, repeating the target on each. Two
  // intents with two and zero annotations give two rows, so an intent without annotations leaves
  // no trace.
  std::vector<ContextAnnotationRow> rows;
  for (const auto& intent : intents) {
    for (const auto& annotation : intent.annotations) {
      rows.push_back(ContextAnnotationRow{.node_id = intent.target.node_id,
                                          .source_interaction_node_id = intent.target.source_interaction_node_id,
                                          .source_layer_id = intent.target.source_layer_id,
                                          .annotation = annotation});
    }
  }
  return rows;
}

bool keeps_committed_attachment(const Row& row, const RequestedOccurrences& requested) {
  // No list at all keeps every attachment, whereas a list that is present but empty keeps none,
  // because nothing in it can match.
  if (!requested) return true;
  auto node = row.get<std::int64_t>("presenting_interaction_node_id");
  auto layer = row.get<std::int64_t>("presenting_layer_id");
  auto action = row.get<std::int64_t>("action_id");
  // A column that cannot be read counts as no match and is not reported, since the result has no
  // room for an error.
  if (!node || !layer || !action) return false;
  // All three ids have to match the same wanted entry; a node from one entry and a layer from
  // another do not count.
  return std::any_of(requested->begin(), requested->end(), [&](const graph::PresentingInputOccurrence& wanted) {
    return wanted.presenting_interaction_node_id.value() == *node && wanted.presenting_layer_id.value() == *layer &&
           wanted.action_id.value() == *action;
  });
}

std::span<const RunMoveStatement> run_move_statements() noexcept {
  // Static storage lets the returned span outlive the call. A new statement here that moves a
  // run's status should be added to this array as well.
  static constexpr RunMoveStatement statements[] = {invocation_rows::restart_failed_result_sql};
  return statements;
}

}  // namespace vostrek::app_server::storage::sqlite::action_invocations

namespace vostrek::app_server::storage::sqlite {

boost::asio::awaitable<std::expected<std::vector<product::SubmittedInputEvidence>, StorageError>>
SqliteProductStore::submitted_input_evidence(product::InteractionId id) const {
  // Passes a copy of the store into the coroutine, so the awaitable does not depend on this object
  // staying alive until it is awaited.
  return action_invocations::invocation_rows::read_evidence(*this, id);
}

}  // namespace vostrek::app_server::storage::sqlite
