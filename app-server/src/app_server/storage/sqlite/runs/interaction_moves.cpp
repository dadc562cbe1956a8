/*
 * Moves stored interactions from one completion status to another in SQLite, with the allowed
 * starting states written into each UPDATE's WHERE clause and the changed-row count usually
 * deciding the answer. A claim takes a message from not_started to submitted, a bind attaches its
 * graph node and digests, and acceptance later demands that those same values are still in the
 * row; other moves fail, stop, interrupt, recover or reset it. The functions ending in _on work on
 * a session the caller holds, while the store forms run them inside a store write. Moves that
 * write more than once are wrapped in a savepoint, so they apply whole or not at all.
 */
#include "app_server/storage/sqlite/runs/interaction_moves.h"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/storage/sqlite/runs/action_invocations.h"
#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/runs/completion_executions.h"
#include "app_server/storage/sqlite/json_columns.h"
#include "app_server/storage/sqlite/interaction_contexts.h"
#include "app_server/storage/sqlite/interactions.h"
#include "app_server/storage/sqlite/runs/run_moves.h"
#include "app_server/storage/sqlite/store.h"
#include "app_server/storage/sqlite/threads.h"
#include "support/json/record.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite::interaction_moves {

namespace {

using vostrek::sqlite::Session;

template <class T>
using Result = std::expected<T, StorageError>;

StorageError moves_database(vostrek::sqlite::SqliteError error) { return StorageError::database(std::move(error)); }

// A savepoint of the move's own, so that a move that refuses or answers
// false after an earlier statement leaves nothing behind, whether its caller
// runs it inside a transaction or on a bare connection. Dropped without
// release(), it undoes what ran since it was taken.
class MoveSavepoint {
 public:
  // Outside a transaction SAVEPOINT opens one, and releasing it then commits; inside a transaction
  // it only nests. The fixed name can be taken again by a nested move because SQLite resolves
  // RELEASE and ROLLBACK TO to the most recent savepoint of that name, so nested moves must end in
  // reverse order.
  static Result<MoveSavepoint> take(Session& session) {
    if (auto taken = session.execute_script("SAVEPOINT interaction_move"); !taken) {
      return std::unexpected(moves_database(std::move(taken.error())));
    }
    return MoveSavepoint(session);
  }
  // Moving hands over the duty to end the savepoint. If the source kept its pointer, its
  // destructor would roll back work that the new object still guards, for instance when take()
  // moves the object into its Result.
  MoveSavepoint(MoveSavepoint&& other) noexcept : session_(std::exchange(other.session_, nullptr)) {}
  // Assigning over a live object would lose track of the savepoint it still holds open.
  MoveSavepoint& operator=(MoveSavepoint&&) = delete;
  ~MoveSavepoint() { undo_quietly(); }

  // The pointer is cleared before the statement runs, so the destructor has nothing left to undo.
  // Call release() or undo() once at most, and not on a moved-from object: a further call would go
  // through a null pointer.
  Result<void> release() {
    auto released = std::exchange(session_, nullptr)->execute_script("RELEASE interaction_move");
    if (!released) return std::unexpected(moves_database(std::move(released.error())));
    return {};
  }
  // ROLLBACK TO reverts the changes but leaves the savepoint on SQLite's stack, so the RELEASE
  // after it is needed to remove it. On a bare connection that RELEASE also ends the transaction
  // the savepoint had opened.
  Result<void> undo() {
    auto undone =
        std::exchange(session_, nullptr)->execute_script("ROLLBACK TO interaction_move; RELEASE interaction_move");
    if (!undone) return std::unexpected(moves_database(std::move(undone.error())));
    return {};
  }

 private:
  explicit MoveSavepoint(Session& session) noexcept : session_(&session) {}
  void undo_quietly() noexcept {
    // After an error that made SQLite roll back the whole transaction there
    // is no savepoint left to return to; the caller sees that error.
    if (session_ != nullptr && session_->in_transaction()) (void)undo();
  }

  // Not owned, so the session must outlive this object. Null means the savepoint has been ended or
  // moved elsewhere.
  Session* session_ = nullptr;
};

// Demanding not_started makes the claim exclusive: the first caller changes one row to submitted,
// and a second one finds submitted and changes none. The null graph node leaves the row in the
// shape that the bind below looks for.
constexpr RunMoveStatement moves_claim_preparing{
    RunMove::claim_interaction_preparing,
    "UPDATE interactions SET completion_status='submitted',completion_error=NULL "
    "WHERE id=?1 AND completion_status='not_started' AND graph_node_id IS NULL"};

// The count comes from a scalar subquery, so an attempt with an empty snapshot still gives a row,
// with 0 entries. Finding no row therefore means that there is no attempt, which
// moves_check_children treats differently from an empty one.
constexpr std::string_view moves_submitted_input_attempt =
    "SELECT (SELECT COUNT(*) FROM interaction_submitted_input_attachments snapshot "
    "WHERE snapshot.interaction_id=attempt.interaction_id) AS snapshot_entries,interaction.input_identity,"
    "attempt.authority_digest,"
    "attempt.semantic_digest FROM interaction_submitted_input_attempts attempt "
    "JOIN interactions interaction ON interaction.id=attempt.interaction_id WHERE attempt.interaction_id=?1";

// The order matters, because moves_check_children compares these rows with the binding's children
// by position. Changing it would make it refuse bindings whose contents are right.
constexpr std::string_view moves_reserved_snapshot =
    "SELECT presenting_interaction_node_id,presenting_layer_id,action_id,source_node_id,action_json,value_json "
    "FROM interaction_submitted_input_attachments WHERE interaction_id=?1 "
    "ORDER BY presenting_interaction_node_id,presenting_layer_id,action_id";

// The status stays submitted; what marks the message as bound is its graph node. Since the node
// must be null beforehand, a second bind matches no row and can't replace the first one's node or
// digests.
constexpr RunMoveStatement moves_bind_sql{
    RunMove::bind_prepared_interaction,
    "UPDATE interactions SET graph_node_id=?1,harness_configuration_name=?2,harness_configuration_digest=?3,"
    "effective_execution_digest=?4,effective_permission_receipt_json=?5,completion_output_json=NULL,"
    "completion_error=NULL WHERE id=?6 AND completion_status='submitted' AND graph_node_id IS NULL"};

// Only an attempt still in 'preparing' becomes bound. The time is whole seconds with three zeros
// appended, which gives millisecond text: 1700000000 is stored as '1700000000000'.
constexpr std::string_view moves_bind_attempt =
    "UPDATE interaction_submitted_input_attempts SET state='bound',graph_root_node_id=?1,child_receipt_json=?2,"
    "bound_at=strftime('%s','now') || '000' WHERE interaction_id=?3 AND state='preparing'";

// COALESCE keeps a harness name that is already stored and uses the given one only where the
// column is null. Messages of imported threads are excluded, as are statuses such as queued,
// paused and stopped; fail_interaction_completion_on works out afterwards why nothing matched.
constexpr RunMoveStatement moves_fail{
    RunMove::fail_interaction_completion,
    "UPDATE interactions SET completion_status='failed',harness_configuration_name="
    "COALESCE(harness_configuration_name,?1),completion_error=?2 WHERE id=?3 AND completion_status IN "
    "('not_started','running','submitted','waiting_for_approval','interrupted') "
    "AND thread_id IN (SELECT id FROM threads WHERE conversation_import_id IS NULL)"};

constexpr std::string_view moves_status = "SELECT completion_status FROM interactions WHERE id=?1";

constexpr std::string_view moves_latest_running_start =
    "SELECT started_at FROM interaction_attempts WHERE interaction_id=?1 AND outcome='running' "
    "ORDER BY attempt_number DESC LIMIT 1";

// This closes every running attempt of the interaction, not just the latest. The effect boundary
// becomes 'unknown', so the row makes no claim about how far the attempt's effects got.
constexpr std::string_view moves_close_restarted_attempts =
    "UPDATE interaction_attempts SET finished_at=?2,outcome='execution_failed',"
    "failure_category='application_restart',effect_boundary='unknown' WHERE interaction_id=?1 AND outcome='running'";

// Narrower than the plain failure above: it also needs a submitted-input attempt that has not
// reached accepted, failed or stopped, and it leaves an interrupted interaction alone. An ordinary
// message without such an attempt is never matched.
constexpr RunMoveStatement moves_fail_interrupted_submitted_input{
    RunMove::fail_interrupted_submitted_input,
    "UPDATE interactions SET completion_status='failed',harness_configuration_name="
    "COALESCE(harness_configuration_name,?2),completion_error=?3 WHERE id=?1 AND completion_status IN "
    "('not_started','running','submitted','waiting_for_approval') "
    "AND EXISTS(SELECT 1 FROM interaction_submitted_input_attempts attempt "
    "WHERE attempt.interaction_id=interactions.id AND attempt.state NOT IN ('accepted','failed','stopped')) "
    "AND thread_id IN (SELECT id FROM threads WHERE conversation_import_id IS NULL)"};

// The statements below match a quarantined error as the prefix bound as
// their last parameter followed by anything; the prefix holds neither of
// LIKE's wildcards, so it matches only itself.
static_assert(product::quarantine_prefix.find_first_of("%_") == std::string_view::npos);

// A quarantined failure whose submitted inputs the graph never accepted
// goes back to unsent; the schema gives the inputs back to the draft.
constexpr RunMoveStatement moves_finalize_quarantined{
    RunMove::finalize_quarantined_submitted_input_failure,
    "UPDATE interactions SET completion_status='not_started',completion_error=?2 WHERE id=?1 "
    "AND completion_status='failed' AND completion_error LIKE ?3 || '%' "
    "AND EXISTS(SELECT 1 FROM interaction_submitted_input_attempts attempt "
    "WHERE attempt.interaction_id=interactions.id AND attempt.state NOT IN ('accepted','failed','stopped')) "
    "AND thread_id IN (SELECT id FROM threads WHERE conversation_import_id IS NULL)"};

// Keeps "failed" but ends the quarantine of a legacy invocation's result.
constexpr RunMoveStatement moves_mark_legacy{
    RunMove::mark_legacy_invocation_unresolved,
    "UPDATE interactions SET completion_error=?2 WHERE id=?1 AND completion_status='failed' "
    "AND completion_error LIKE ?3 || '%' "
    "AND EXISTS(SELECT 1 FROM action_invocations invocation WHERE invocation.result_interaction_id=interactions.id "
    "AND invocation.authoritative=1 AND invocation.graph_lease_required=0)"};

// The stale-message update for the thread bound to ?1; ?2 is the error.
constexpr RunMoveStatement moves_fail_stale_returned{
    RunMove::fail_stale_returned_messages,
    "UPDATE interactions SET completion_status='failed',completion_error=?2 "
    "WHERE thread_id=?1 AND completion_status='not_started' "
    "AND (COALESCE((SELECT latest.outcome FROM interaction_attempts latest "
    "WHERE latest.interaction_id=interactions.id ORDER BY latest.attempt_number DESC LIMIT 1)='model_failed',0) "
    "OR (harness_configuration_name IS NOT NULL AND NOT EXISTS(SELECT 1 FROM interaction_attempts attempt "
    "WHERE attempt.interaction_id=interactions.id))) "
    "AND NOT EXISTS(SELECT 1 FROM action_invocations invocation "
    "WHERE invocation.result_interaction_id=interactions.id) "
    "AND EXISTS(SELECT 1 FROM interactions later WHERE later.thread_id=interactions.thread_id "
    "AND later.sequence>interactions.sequence AND NOT EXISTS(SELECT 1 FROM action_invocations invocation "
    "WHERE invocation.result_interaction_id=later.id))"};

// A replayed creation's first message back to unsent, only while it failed
// before anything ran: a failed result restarted, as a failed invocation
// result is.
constexpr RunMoveStatement moves_reset_first_message{
    RunMove::restart_failed_invocation_result,
    "UPDATE interactions SET completion_status='not_started',completion_error=NULL WHERE id=?1 AND "
    "completion_status='failed' AND graph_node_id IS NULL AND NOT EXISTS(SELECT 1 FROM interaction_attempts a WHERE "
    "a.interaction_id=interactions.id)"};

// One digest is bound to ?2 and written to both digest columns, and the permission receipt is an
// empty JSON object. Only a row in profile_pending is accepted this way, so a profile that is
// already settled keeps its node and output.
constexpr RunMoveStatement moves_settle_profile{
    RunMove::publish_personal_presentation_version,
    "UPDATE interactions SET graph_node_id=?1,completion_status='accepted',"
    "harness_configuration_name='personal-presentation-profile',harness_configuration_digest=?2,"
    "effective_execution_digest=?2,effective_permission_receipt_json='{}',completion_output_json=?3,"
    "completion_error=NULL WHERE id=?4 AND completion_status='profile_pending'"};

// The interactions of a retired harness configuration that can still run;
// the expressions read the row as it was. The unary + keeps the planner off
// the graph node index: nearly every interaction has a node, and walking
// that index seeks the table once per row, about twice the cost of one pass
// over it.
constexpr RunMoveStatement moves_retire_harness{
    RunMove::retire_harness_configuration,
    "UPDATE interactions SET harness_configuration_name=?2,graph_node_id=NULL,"
    "completion_status=CASE WHEN completion_status IN ('queued','paused','interrupted') "
    "THEN completion_status ELSE 'submitted' END,"
    "harness_configuration_digest=NULL,effective_execution_digest=NULL,"
    "effective_permission_receipt_json=NULL,completion_output_json=NULL,"
    "completion_error=CASE WHEN completion_status IN ('paused','interrupted') THEN completion_error ELSE NULL "
    "END "
    "WHERE harness_configuration_name=?1 AND +graph_node_id IS NOT NULL "
    "AND completion_status IN ('not_started','queued','paused','interrupted','running','submitted',"
    "'waiting_for_approval') "
    "AND (input_identity IS NOT NULL OR EXISTS (SELECT 1 FROM action_invocations "
    "WHERE action_invocations.result_interaction_id=interactions.id AND action_invocations.authoritative=1))"};

// Matches only messages with no trace of identity or ownership: no input identity or digest, no
// action invocation behind them, no submitted-input attempt and no stop request. A not_started
// message is left out, unlike in the identified form below.
constexpr RunMoveStatement moves_interrupt_unidentified{
    RunMove::interrupt_unidentified_message,
    "UPDATE interactions SET completion_status='interrupted',completion_error=?2 "
    "WHERE id=?1 AND input_identity IS NULL AND input_digest IS NULL "
    "AND completion_status IN ('running','submitted','waiting_for_approval') "
    "AND NOT EXISTS(SELECT 1 FROM action_invocations run WHERE run.result_interaction_id=interactions.id) "
    "AND NOT EXISTS(SELECT 1 FROM interaction_submitted_input_attempts attempt "
    "WHERE attempt.interaction_id=interactions.id) "
    "AND NOT EXISTS(SELECT 1 FROM interaction_stop_requests stop WHERE stop.interaction_id=interactions.id) "
    "AND thread_id IN (SELECT id FROM threads WHERE conversation_import_id IS NULL)"};

// Both the identity and the digest must be present. A row holding just one of them matches neither
// this statement nor the unidentified one, and so keeps its status.
constexpr RunMoveStatement moves_interrupt_identified{
    RunMove::interrupt_identified_interaction,
    "UPDATE interactions SET completion_status='interrupted',completion_error=?2 "
    "WHERE id=?1 AND input_identity IS NOT NULL AND input_digest IS NOT NULL "
    "AND completion_status IN ('not_started','running','submitted','waiting_for_approval')"};

// Acceptance is recovered only for a row with a complete binding, meaning a node, a harness name,
// its digests and a receipt. A failed row qualifies only while its error starts with the
// quarantine prefix; stopped and already accepted rows are not matched, so repeating a recovery
// answers false.
constexpr RunMoveStatement moves_recover_accepted{
    RunMove::recover_interaction_accepted,
    "UPDATE interactions SET completion_status='accepted',completion_output_json=?1,completion_error=NULL "
    "WHERE id=?2 AND graph_node_id IS NOT NULL AND harness_configuration_name IS NOT NULL "
    "AND harness_configuration_digest IS NOT NULL AND effective_execution_digest IS NOT NULL "
    "AND effective_permission_receipt_json IS NOT NULL "
    "AND (completion_status IN ('not_started','running','submitted','waiting_for_approval','interrupted') "
    "OR (completion_status='failed' AND completion_error LIKE ?3 || '%'))"};

// A finish time that is already stored is kept, and only a missing one is filled with the current
// second written as milliseconds. Attempts that have left 'running' keep their own outcome.
constexpr std::string_view moves_close_accepted_attempt =
    "UPDATE interaction_attempts SET finished_at=COALESCE(finished_at,strftime('%s','now') || '000'),"
    "outcome='accepted',failure_category=NULL,effect_boundary='graph_write' "
    "WHERE interaction_id=?1 AND outcome='running'";

// Only active work can be stopped. A not_started or interrupted message changes no row, which
// moves_finish_stopped reports as a conflict.
constexpr RunMoveStatement moves_stop{
    RunMove::finish_interaction_stopped,
    "UPDATE interactions SET completion_status='stopped',completion_error=?2 "
    "WHERE id=?1 AND completion_status IN ('submitted','running','waiting_for_approval')"};

// Times are stored as text, so they are cast before comparing; as plain text '9' would sort after
// '10'. The CASE stops an attempt from finishing before it started: with a start of 1700000005000
// and a stop time of 1700000004000, the finish is written as 1700000005000.
constexpr std::string_view moves_cancel_running_attempts =
    "UPDATE interaction_attempts SET finished_at=CASE WHEN CAST(started_at AS INTEGER)>CAST(?2 AS INTEGER) "
    "THEN started_at ELSE ?2 END,outcome='cancelled',failure_category='cancelled_by_user',effect_boundary='unknown' "
    "WHERE interaction_id=?1 AND outcome='running'";

// The whole binding is part of the condition, so a result computed for another node, configuration
// or digest can't be accepted. The receipt is compared as text, not as JSON, so it must be encoded
// exactly as it was at bind time; both paths use encode_json_column. A null column equals nothing,
// so an unbound row never matches.
constexpr RunMoveStatement moves_accept{
    RunMove::accept_interaction_completion,
    "UPDATE interactions SET completion_status='accepted',completion_output_json=?2,completion_error=NULL "
    "WHERE id=?1 AND completion_status='running' AND graph_node_id=?3 AND harness_configuration_name=?4 "
    "AND harness_configuration_digest=?5 AND effective_execution_digest=?6 AND effective_permission_receipt_json=?7"};

// Asked only after an acceptance changed no row, to tell an imported conversation from a real
// mismatch. An unknown interaction also gives false and is therefore treated as a mismatch.
constexpr std::string_view moves_thread_imported =
    "SELECT EXISTS(SELECT 1 FROM interactions JOIN threads ON threads.id=interactions.thread_id "
    "WHERE interactions.id=?1 AND threads.conversation_import_id IS NOT NULL)";

// The message's submitted-input attempt as a bind reads it.
struct ReservedAttempt {
  std::int64_t snapshot_entries = 0;
  // Read from the interaction, not from the attempt, and null when the message has no input
  // identity.
  std::optional<std::string> input_identity;
  std::string authority_digest;
  std::string semantic_digest;

  static std::expected<ReservedAttempt, vostrek::sqlite::SqliteError> read(const vostrek::sqlite::Row& row) {
    ColumnReader columns(row);
    return columns.finish(ReservedAttempt{
        .snapshot_entries = columns.get<std::int64_t>("snapshot_entries"),
        .input_identity = columns.get<std::optional<std::string>>("input_identity"),
        .authority_digest = columns.get<std::string>("authority_digest"),
        .semantic_digest = columns.get<std::string>("semantic_digest"),
    });
  }
};

// An empty optional means that the message was sent without submitted inputs, which a bind accepts
// as long as it brings no children.
Result<std::optional<ReservedAttempt>> moves_reserved_attempt(Session& session, product::InteractionId id) {
  return fetch_optional_row<ReservedAttempt>(session, moves_submitted_input_attempt, id.value);
}

// One reserved snapshot entry with the source node it was committed from.
struct ReservedEntry {
  graph::SubmittedInputDraft draft;
  // Kept beside the draft because a bind checks it in a separate pass, against the source node
  // that each child names.
  std::int64_t source_node_id = 0;

  static Result<ReservedEntry> read(const vostrek::sqlite::Row& row) {
    auto draft = interaction_contexts::submitted_input_from_row(row);
    if (!draft) return std::unexpected(std::move(draft.error()));
    // The source node is still 0 at this point. A failed read below returns an error, so that
    // placeholder never reaches a caller.
    ReservedEntry entry{.draft = std::move(*draft)};
    Columns columns(row);
    if (!columns.read("source_node_id", entry.source_node_id)) return std::unexpected(std::move(columns).error());
    return entry;
  }
};

Result<std::vector<ReservedEntry>> moves_reserved_entries(Session& session, product::InteractionId id) {
  return fetch_rows<ReservedEntry>(session, moves_reserved_snapshot, id.value);
}

// Steps 4 to 6 of a bind: the children must be the reserved snapshot, bound
// to this node, this send and its digests. True when the message has a
// submitted-input attempt.
Result<bool> moves_check_children(Session& session, product::InteractionId id, const EncodedBinding& encoded) {
  const auto& children = encoded.binding.input_children;
  auto attempt = moves_reserved_attempt(session, id);
  if (!attempt) return std::unexpected(std::move(attempt.error()));
  // Without an attempt there is no snapshot to compare with, so children are an error, while
  // having none is the normal case and answers false. False here doesn't refuse the bind.
  if (!*attempt) {
    if (children.empty()) return false;
    return std::unexpected(StorageError::incompatible_schema(binding_text::children_without_snapshot));
  }
  // The size is cast to the signed type of the SQL count, so both sides compare as the same type.
  // With 0 entries and no children the loops below have nothing to do and the answer is still
  // true.
  if (static_cast<std::int64_t>(children.size()) != (*attempt)->snapshot_entries) {
    return std::unexpected(StorageError::incompatible_schema(binding_text::count_mismatch));
  }
  auto entries = moves_reserved_entries(session, id);
  if (!entries) return std::unexpected(std::move(entries.error()));
  const auto drafts = action_invocations::drafts_from_input_children(children);
  // The count read above and the rows read here come from one snapshot of
  // the write; a difference is still refused rather than indexed past.
  if (drafts.size() != entries->size()) {
    return std::unexpected(StorageError::incompatible_schema(binding_text::count_mismatch));
  }
  // Any differing entry refuses the whole bind, since the children must be what was reserved when
  // the message was sent. This pass compares content only; node, key and digests follow in the
  // next one.
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    if (drafts[i] != (*entries)[i].draft) {
      return std::unexpected(StorageError::incompatible_schema(binding_text::snapshot_changed));
    }
  }
  // Child i is paired with row i of the ordered snapshot, so the binding must list its children in
  // that order. Two children from source nodes 10 and 11 that arrive swapped fail here, since 11
  // is compared with 10.
  for (std::size_t i = 0; i < children.size(); ++i) {
    const auto& child = children[i];
    // Each child must hang from the very node being bound and carry this message's key and
    // digests. If the message has no input identity, a child that carries a key can't match. A
    // single mismatch is an error, not a false, so the caller can tell it from a message that was
    // simply not waiting to be bound.
    if (child.parent_interaction_node_id != encoded.binding.graph_node_id ||
        child.source_node_id.value() != (*entries)[i].source_node_id ||
        child.attempt_key != (*attempt)->input_identity || child.authority_digest != (*attempt)->authority_digest ||
        child.semantic_digest != (*attempt)->semantic_digest) {
      return std::unexpected(StorageError::incompatible_schema(binding_text::binding_changed));
    }
  }
  return true;
}

// Three outcomes have to be kept apart: true when the message is bound, false when it was not
// waiting for a bind, and an error when the stored data contradicts the binding. It relies on the
// savepoint around it to take back the first update if the second fails.
Result<bool> moves_bind(Session& session, product::InteractionId id, const EncodedBinding& encoded) {
  auto has_attempt = moves_check_children(session, id, encoded);
  if (!has_attempt) return std::unexpected(std::move(has_attempt.error()));
  const auto& binding = encoded.binding;
  auto bound = session.execute(moves_bind_sql.sql, binding.graph_node_id.value(), binding.harness_configuration_name,
                               binding.harness_configuration_digest, binding.effective_execution_digest,
                               encoded.effective_permission_receipt_json, id.value);
  if (!bound) return std::unexpected(moves_database(std::move(bound.error())));
  // The message is missing, no longer submitted, or already has a node. The attempt hasn't been
  // touched yet, so answering false is enough.
  if (*bound == 0) return false;
  if (!*has_attempt) return true;
  auto moved =
      session.execute(moves_bind_attempt, binding.graph_node_id.value(), encoded.input_children_json, id.value);
  if (!moved) return std::unexpected(moves_database(std::move(moved.error())));
  // By now the interaction row already names the new node. Returning an error makes the savepoint
  // drop that update too, so a message never ends up bound while its attempt is in another state.
  if (*moved != 1) return std::unexpected(StorageError::incompatible_schema(binding_text::attempt_not_preparing));
  return true;
}

// Closes the message's running attempts at a finish time never before the
// start of the latest of them.
Result<void> close_running_attempts(Session& session, product::InteractionId id) {
  struct StartRow {
    static std::expected<std::string, vostrek::sqlite::SqliteError> read(const vostrek::sqlite::Row& row) {
      return row.get<std::string>("started_at");
    }
  };
  auto started = fetch_optional_row<StartRow>(session, moves_latest_running_start, id.value);
  if (!started) return std::unexpected(std::move(started.error()));
  // The view points into the string held by started, which must stay alive until the timestamp has
  // been computed. With no running attempt the view is empty, and the update that follows matches
  // no row.
  const std::string_view previous = *started ? std::string_view(**started) : std::string_view();
  const auto now = interactions::monotonic_timestamp(previous);
  auto closed = session.execute(moves_close_restarted_attempts, id.value, now);
  if (!closed) return std::unexpected(moves_database(std::move(closed.error())));
  return {};
}

// The attempts are closed before it is known whether the interaction can fail. If the second
// update matches nothing, the false answer makes in_move_savepoint undo the closing as well, so a
// refused move leaves running attempts running.
Result<bool> moves_fail_interrupted(Session& session, product::InteractionId id,
                                    std::string_view harness_configuration_name, std::string_view error) {
  auto closed = close_running_attempts(session, id);
  if (!closed) return std::unexpected(std::move(closed.error()));
  auto failed =
      session.execute(moves_fail_interrupted_submitted_input.sql, id.value, harness_configuration_name, error);
  if (!failed) return std::unexpected(moves_database(std::move(failed.error())));
  return *failed == 1;
}

// Follows the same pattern as the interrupted failure above: close the attempts first, then let
// the guarded update decide. The prefix is bound last, as ?3, while the new error text is ?2 and
// is stored even though the message returns to not_started.
Result<bool> moves_finalize(Session& session, product::InteractionId id, std::string_view error) {
  auto closed = close_running_attempts(session, id);
  if (!closed) return std::unexpected(std::move(closed.error()));
  auto returned = session.execute(moves_finalize_quarantined.sql, id.value, error, product::quarantine_prefix);
  if (!returned) return std::unexpected(moves_database(std::move(returned.error())));
  return *returned == 1;
}

// Takes the output twice, as the text to store and as the parsed value that the thread icon is
// derived from; both must describe the same output. The guarded update comes first, so a refused
// recovery touches neither attempts nor icon.
Result<bool> moves_recover(Session& session, product::InteractionId id, const nlohmann::json& completion_output,
                           std::string_view completion_output_json) {
  auto accepted =
      session.execute(moves_recover_accepted.sql, completion_output_json, id.value, product::quarantine_prefix);
  if (!accepted) return std::unexpected(moves_database(std::move(accepted.error())));
  if (*accepted == 0) return false;
  if (auto closed = session.execute(moves_close_accepted_attempt, id.value); !closed) {
    return std::unexpected(moves_database(std::move(closed.error())));
  }
  // A failure here comes after two successful updates and undoes them through the savepoint, so an
  // accepted message is never stored without this step having succeeded.
  if (auto icon = threads::commit_thread_icon(session, id, completion_output); !icon) {
    return std::unexpected(std::move(icon.error()));
  }
  return true;
}

Result<void> moves_finish_stopped(Session& session, product::InteractionId id, std::string_view now) {
  auto stopped = session.execute(moves_stop.sql, id.value, stopped_interaction_error);
  if (!stopped) return std::unexpected(moves_database(std::move(stopped.error())));
  // Unlike the moves that answer false, a stop on an inactive interaction is an error. It returns
  // before the attempts are reached, so a message that has already finished keeps its attempts as
  // they are.
  if (*stopped != 1)
    return std::unexpected(StorageError::CompletionExecutionConflict{std::string(stop_requires_active)});
  auto cancelled = session.execute(moves_cancel_running_attempts, id.value, now);
  if (!cancelled) return std::unexpected(moves_database(std::move(cancelled.error())));
  return {};
}

// Distinguishes three cases: the update matched and the thread icon is committed, the thread was
// imported and success is reported without a change, or the stored binding or status differs and
// the call fails. Repeating an acceptance falls into the last case, since the row is then accepted
// and no longer running.
Result<void> moves_accept_completion(Session& session, product::InteractionId id, const AcceptedCompletion& accepted,
                                     const nlohmann::json& completion_output) {
  auto changed = session.execute(moves_accept.sql, id.value, accepted.completion_output_json, accepted.graph_node_id,
                                 accepted.harness_configuration_name, accepted.harness_configuration_digest,
                                 accepted.effective_execution_digest, accepted.effective_permission_receipt_json);
  if (!changed) return std::unexpected(moves_database(std::move(changed.error())));
  if (*changed == 1) return threads::commit_thread_icon(session, id, completion_output);
  auto imported = fetch_scalar<bool>(session, moves_thread_imported, id.value);
  if (!imported) return std::unexpected(std::move(imported.error()));
  // An imported conversation's message keeps what its import wrote.
  if (imported->value_or(false)) return {};
  return std::unexpected(StorageError::incompatible_schema(acceptance_identity_changed));
}

// Runs `move` (Session& to Result<bool>) in a savepoint that is kept only
// when it answers true.
template <class Move>
Result<bool> in_move_savepoint(Session& session, Move&& move) {
  auto savepoint = MoveSavepoint::take(session);
  if (!savepoint) return std::unexpected(std::move(savepoint.error()));
  auto moved = move(session);
  if (!moved) return moved;  // the savepoint's destructor undoes it
  // A false answer is undone explicitly so that a failing rollback reaches the caller. On the
  // error path above the destructor does it and drops its own result, which keeps the move's first
  // error as the one reported.
  auto closed = *moved ? savepoint->release() : savepoint->undo();
  if (!closed) return std::unexpected(std::move(closed.error()));
  return moved;
}

// The store forms: coroutines over their own copies, so that a caller's
// temporaries need not outlive the write.
boost::asio::awaitable<Result<bool>> claim_preparing_write(SqliteProductStore store, product::InteractionId id) {
  auto work = [id](Session& session) { return claim_interaction_preparing_on(session, id); };
  auto writing = store.write<bool>(std::move(work));
  co_return co_await std::move(writing);
}

boost::asio::awaitable<Result<bool>> bind_write(SqliteProductStore store, product::InteractionId id,
                                                EncodedBinding encoded) {
  // The binding is captured by reference instead of being copied again; it is a parameter of this
  // coroutine and stays in its frame while the write is awaited.
  auto work = [id, &encoded](Session& session) { return bind_prepared_interaction_on(session, id, encoded); };
  auto writing = store.write<bool>(std::move(work));
  co_return co_await std::move(writing);
}

// Gives an error found before any write the same awaitable type as a real write. The caller sees
// it on awaiting, and the store is not touched.
boost::asio::awaitable<Result<bool>> encoding_failure(StorageError error) {
  co_return std::unexpected(std::move(error));
}

boost::asio::awaitable<Result<bool>> fail_write(SqliteProductStore store, product::InteractionId id,
                                                std::string harness_configuration_name, std::string error) {
  auto work = [&](Session& session) {
    return fail_interaction_completion_on(session, id, harness_configuration_name, error);
  };
  auto writing = store.write<bool>(std::move(work));
  co_return co_await std::move(writing);
}

boost::asio::awaitable<Result<bool>> fail_interrupted_write(SqliteProductStore store, product::InteractionId id,
                                                            std::string harness_configuration_name, std::string error) {
  auto work = [&](Session& session) {
    return fail_interrupted_submitted_input_on(session, id, harness_configuration_name, error);
  };
  auto writing = store.write<bool>(std::move(work));
  co_return co_await std::move(writing);
}

boost::asio::awaitable<Result<bool>> interrupt_unidentified_write(SqliteProductStore store, product::InteractionId id,
                                                                  std::string error) {
  auto work = [&](Session& session) { return interrupt_unidentified_message_on(session, id, error); };
  auto writing = store.write<bool>(std::move(work));
  co_return co_await std::move(writing);
}

boost::asio::awaitable<Result<bool>> interrupt_identified_write(SqliteProductStore store, product::InteractionId id,
                                                                std::string error) {
  auto work = [&](Session& session) { return interrupt_identified_interaction_on(session, id, error); };
  auto writing = store.write<bool>(std::move(work));
  co_return co_await std::move(writing);
}

// Owns both forms of the output. The parsed value is copied in from the caller's reference, so the
// caller may let go of its own once this coroutine has been created.
boost::asio::awaitable<Result<bool>> recover_write(SqliteProductStore store, product::InteractionId id,
                                                   nlohmann::json completion_output, std::string output_json) {
  auto work = [&](Session& session) {
    return recover_interaction_accepted_on(session, id, completion_output, output_json);
  };
  auto writing = store.write<bool>(std::move(work));
  co_return co_await std::move(writing);
}

// Runs `move` (Session& to Result<void>) in a savepoint that is released
// only when it succeeds.
template <class Move>
Result<void> in_void_move_savepoint(Session& session, Move&& move) {
  auto savepoint = MoveSavepoint::take(session);
  if (!savepoint) return std::unexpected(std::move(savepoint.error()));
  auto moved = move(session);
  if (!moved) return moved;  // the savepoint's destructor undoes it
  return savepoint->release();
}

boost::asio::awaitable<Result<void>> stop_write(SqliteProductStore store, product::InteractionId id) {
  // The time is taken before the write is awaited, so it is the moment of the stop and not of the
  // commit. An attempt that starts in between would begin later than this, which the CASE in the
  // cancelling update allows for.
  const std::string now = interactions::monotonic_timestamp("");
  auto work = [id, &now](Session& session) { return finish_interaction_stopped_on(session, id, now); };
  auto writing = store.write<void>(std::move(work));
  co_return co_await std::move(writing);
}

boost::asio::awaitable<Result<void>> accept_write(SqliteProductStore store, product::InteractionId id,
                                                  AcceptedCompletion accepted, nlohmann::json completion_output) {
  auto work = [&](Session& session) {
    return accept_interaction_completion_on(session, id, accepted, completion_output);
  };
  auto writing = store.write<void>(std::move(work));
  co_return co_await std::move(writing);
}

boost::asio::awaitable<Result<void>> void_failure(StorageError error) { co_return std::unexpected(std::move(error)); }

}  // namespace

// The caller supplies the time, so that it can share one timestamp with other changes in the same
// transaction.
Result<void> finish_interaction_stopped_on(Session& session, product::InteractionId id, std::string_view now) {
  return in_void_move_savepoint(session, [&](Session& on) { return moves_finish_stopped(on, id, now); });
}

boost::asio::awaitable<Result<void>> finish_interaction_stopped(const SqliteProductStore& store,
                                                                product::InteractionId id) {
  return stop_write(store, id);
}

Result<void> accept_interaction_completion_on(Session& session, product::InteractionId id,
                                              const AcceptedCompletion& accepted,
                                              const nlohmann::json& completion_output) {
  return in_void_move_savepoint(
      session, [&](Session& on) { return moves_accept_completion(on, id, accepted, completion_output); });
}

// Not a coroutine itself: both values are encoded as soon as it is called, before anything is
// awaited. The encoded texts overwrite whatever the caller had put in those two fields of
// accepted, so the stored text and the text being compared always come from the JSON arguments.
boost::asio::awaitable<Result<void>> accept_interaction_completion(const SqliteProductStore& store,
                                                                   product::InteractionId id,
                                                                   AcceptedCompletion accepted,
                                                                   const nlohmann::json& effective_permission_receipt,
                                                                   const nlohmann::json& completion_output) {
  auto output = encode_json_column(completion_output);
  if (!output) return void_failure(std::move(output.error()));
  auto receipt = encode_json_column(effective_permission_receipt);
  if (!receipt) return void_failure(std::move(receipt.error()));
  accepted.completion_output_json = std::move(*output);
  accepted.effective_permission_receipt_json = std::move(*receipt);
  return accept_write(store, id, std::move(accepted), completion_output);
}

// A single UPDATE is atomic by itself, so no savepoint is taken. False covers a missing message as
// well as one that has been claimed or has a node.
Result<bool> claim_interaction_preparing_on(Session& session, product::InteractionId id) {
  auto changed = session.execute(moves_claim_preparing.sql, id.value);
  if (!changed) return std::unexpected(moves_database(std::move(changed.error())));
  return *changed == 1;
}

boost::asio::awaitable<Result<bool>> claim_interaction_preparing(const SqliteProductStore& store,
                                                                 product::InteractionId id) {
  return claim_preparing_write(store, id);
}

Result<EncodedBinding> encode_binding(PreparedBinding binding, const nlohmann::json& effective_permission_receipt) {
  auto receipt = encode_json_column(effective_permission_receipt);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  // Graph records always have a JSON text.
  auto children = json::write_text(binding.input_children);
  return EncodedBinding{.binding = std::move(binding),
                        .effective_permission_receipt_json = std::move(*receipt),
                        .input_children_json = std::move(children)};
}

// Both a refusal and an error leave the rows as they were, so the caller may carry on in its own
// transaction after either.
Result<bool> bind_prepared_interaction_on(Session& session, product::InteractionId id, const EncodedBinding& encoded) {
  return in_move_savepoint(session, [&](Session& on) { return moves_bind(on, id, encoded); });
}

boost::asio::awaitable<Result<bool>> bind_prepared_interaction(const SqliteProductStore& store,
                                                               product::InteractionId id, PreparedBinding binding,
                                                               const nlohmann::json& effective_permission_receipt) {
  auto encoded = encode_binding(std::move(binding), effective_permission_receipt);
  // An encoding error ends the call here, before the bind coroutine is created.
  if (!encoded) return encoding_failure(std::move(encoded.error()));
  return bind_write(store, id, std::move(*encoded));
}

Result<bool> fail_interaction_completion_on(Session& session, product::InteractionId id,
                                            std::string_view harness_configuration_name, std::string_view error) {
  auto changed = session.execute(moves_fail.sql, harness_configuration_name, error, id.value);
  if (!changed) return std::unexpected(moves_database(std::move(changed.error())));
  // Anything else needs a second look, because the count alone can't say whether the message is
  // missing, already finished or in a status that may not fail.
  if (*changed == 1) return true;
  struct StatusRow {
    static std::expected<std::string, vostrek::sqlite::SqliteError> read(const vostrek::sqlite::Row& row) {
      return row.get<std::string>("completion_status");
    }
  };
  auto stored = fetch_optional_row<StatusRow>(session, moves_status, id.value);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A missing row is an error, not a false, since the caller is expected to name an interaction
  // that exists.
  if (!*stored) {
    return std::unexpected(
        StorageError::incompatible_schema("interaction " + id.to_string() + " disappeared before failure transition"));
  }
  const std::string status = std::move(**stored);
  // Read as text: an unknown one is reported as it is stored.
  const auto settled = product::parse_run_status(status);
  // Failed and accepted are final results, so a late failure gives way to them quietly. A stopped
  // or queued message, or an unfinished one in an imported thread, falls through to the error: for
  // example, 'queued' is not in the update's list, changes 0 rows and is reported by name.
  if (settled == product::RunStatus::failed || settled == product::RunStatus::accepted) return false;
  return std::unexpected(StorageError::incompatible_schema("interaction " + id.to_string() +
                                                           " has unexpected failure-transition state " + status));
}

boost::asio::awaitable<Result<bool>> fail_interaction_completion(const SqliteProductStore& store,
                                                                 product::InteractionId id,
                                                                 std::string harness_configuration_name,
                                                                 std::string error) {
  return fail_write(store, id, std::move(harness_configuration_name), std::move(error));
}

// Needs the savepoint because the running attempts are closed before the interaction's own
// condition is tested.
Result<bool> fail_interrupted_submitted_input_on(Session& session, product::InteractionId id,
                                                 std::string_view harness_configuration_name, std::string_view error) {
  return in_move_savepoint(
      session, [&](Session& on) { return moves_fail_interrupted(on, id, harness_configuration_name, error); });
}

boost::asio::awaitable<Result<bool>> fail_interrupted_submitted_input(const SqliteProductStore& store,
                                                                      product::InteractionId id,
                                                                      std::string harness_configuration_name,
                                                                      std::string error) {
  return fail_interrupted_write(store, id, std::move(harness_configuration_name), std::move(error));
}

// False leaves the message unchanged, and doesn't tell which of the statement's many conditions
// was not met.
Result<bool> interrupt_unidentified_message_on(Session& session, product::InteractionId id, std::string_view error) {
  auto changed = session.execute(moves_interrupt_unidentified.sql, id.value, error);
  if (!changed) return std::unexpected(moves_database(std::move(changed.error())));
  return *changed == 1;
}

boost::asio::awaitable<Result<bool>> interrupt_unidentified_message(const SqliteProductStore& store,
                                                                    product::InteractionId id, std::string error) {
  return interrupt_unidentified_write(store, id, std::move(error));
}

Result<bool> interrupt_identified_interaction_on(Session& session, product::InteractionId id, std::string_view error) {
  auto changed = session.execute(moves_interrupt_identified.sql, id.value, error);
  if (!changed) return std::unexpected(moves_database(std::move(changed.error())));
  return *changed == 1;
}

boost::asio::awaitable<Result<bool>> interrupt_identified_interaction(const SqliteProductStore& store,
                                                                      product::InteractionId id, std::string error) {
  return interrupt_identified_write(store, id, std::move(error));
}

Result<bool> recover_interaction_accepted_on(Session& session, product::InteractionId id,
                                             const nlohmann::json& completion_output,
                                             std::string_view completion_output_json) {
  return in_move_savepoint(
      session, [&](Session& on) { return moves_recover(on, id, completion_output, completion_output_json); });
}

boost::asio::awaitable<Result<bool>> recover_interaction_accepted(const SqliteProductStore& store,
                                                                  product::InteractionId id,
                                                                  const nlohmann::json& completion_output) {
  // The text is encoded here, while the parsed value is passed along unchanged for the thread
  // icon.
  auto text = encode_json_column(completion_output);
  if (!text) return encoding_failure(std::move(text.error()));
  return recover_write(store, id, completion_output, std::move(*text));
}

Result<bool> finalize_quarantined_submitted_input_failure_on(Session& session, product::InteractionId id,
                                                             std::string_view error) {
  return in_move_savepoint(session, [&](Session& on) { return moves_finalize(on, id, error); });
}

// A coroutine itself, so the error text is its own copy but the store is a reference, which the
// caller must keep alive until the awaitable has finished.
boost::asio::awaitable<Result<bool>> finalize_quarantined_submitted_input_failure(const SqliteProductStore& store,
                                                                                  product::InteractionId id,
                                                                                  std::string error) {
  auto work = [&](Session& session) { return finalize_quarantined_submitted_input_failure_on(session, id, error); };
  auto writing = store.write<bool>(std::move(work));
  co_return co_await std::move(writing);
}

// Applies only to a message that is the result of an authoritative invocation needing no graph
// lease. The status stays failed and only the error text is replaced; any other failure answers
// false and keeps its error.
Result<bool> mark_legacy_invocation_unresolved_on(Session& session, product::InteractionId id) {
  auto changed =
      session.execute(moves_mark_legacy.sql, id.value, legacy_invocation_unresolved, product::quarantine_prefix);
  if (!changed) return std::unexpected(moves_database(std::move(changed.error())));
  return *changed == 1;
}

boost::asio::awaitable<Result<bool>> mark_legacy_invocation_unresolved(const SqliteProductStore& store,
                                                                       product::InteractionId id) {
  auto work = [id](Session& session) { return mark_legacy_invocation_unresolved_on(session, id); };
  auto writing = store.write<bool>(std::move(work));
  co_return co_await std::move(writing);
}

// Finds the thread from one of its messages and then treats the whole thread, so the given message
// is only a way in and may itself be among those that fail. An unknown id is reported as row not
// found.
Result<void> fail_stale_returned_messages_beside(Session& session, product::InteractionId interaction_id) {
  auto thread_id =
      fetch_scalar<std::int64_t>(session, "SELECT thread_id FROM interactions WHERE id=?1", interaction_id.value);
  if (!thread_id) return std::unexpected(std::move(thread_id.error()));
  if (!*thread_id) return std::unexpected(row_not_found());
  return fail_stale_returned_messages(session, **thread_id);
}

// A message fails here when it is unsent, its latest attempt was model_failed or it names a
// harness but has no attempt, and an ordinary message follows it. If message 4 was returned and
// message 6 is ordinary, 4 fails; if only an action's result follows, 4 stays unsent. Matching no
// row is normal, so the count is not reported.
Result<void> fail_stale_returned_messages(Session& session, product::ThreadId thread_id) {
  auto changed = session.execute(moves_fail_stale_returned.sql, thread_id, stale_returned_message_error);
  if (!changed) return std::unexpected(StorageError::database(std::move(changed.error())));
  return {};
}

// A message that has a graph node or any attempt is not reset, so one that got as far as running
// keeps its failure and its error.
Result<bool> reset_failed_first_message_on(Session& session, product::InteractionId first) {
  auto changed = session.execute(moves_reset_first_message.sql, first.value);
  if (!changed) return std::unexpected(StorageError::database(std::move(changed.error())));
  return *changed > 0;
}

// The digest is passed once and fills two columns. A changed-row count of zero isn't reported: if
// the interaction is no longer profile_pending the call succeeds without altering it.
Result<void> settle_personal_presentation_profile_on(Session& session, std::int64_t graph_node_id,
                                                     std::string_view execution_digest,
                                                     std::string_view completion_output_json,
                                                     std::int64_t profile_interaction_id) {
  auto settled = session.execute(moves_settle_profile.sql, graph_node_id, execution_digest, completion_output_json,
                                 profile_interaction_id);
  if (!settled) return std::unexpected(StorageError::database(std::move(settled.error())));
  return {};
}

// A running or not_started row becomes submitted with its node and digests cleared, which is the
// state a new bind requires. A paused or interrupted row keeps both status and error, while a
// queued one keeps its status and loses its error.
Result<void> retire_harness_configuration_on(Session& session, std::string_view retired, std::string_view replacement) {
  auto changed = session.execute(moves_retire_harness.sql, retired, replacement);
  if (!changed) return std::unexpected(StorageError::database(std::move(changed.error())));
  return {};
}

std::span<const RunMoveStatement> run_move_statements() noexcept {
  // Static storage keeps the returned span valid after the call. The list is kept by hand, so a
  // new RunMoveStatement has to be added here too; the helper statements that are plain string
  // views, such as those updating attempts, are not part of it.
  static constexpr RunMoveStatement statements[] = {moves_fail_stale_returned,
                                                    moves_reset_first_message,
                                                    moves_settle_profile,
                                                    moves_retire_harness,
                                                    moves_claim_preparing,
                                                    moves_bind_sql,
                                                    moves_fail,
                                                    moves_fail_interrupted_submitted_input,
                                                    moves_interrupt_unidentified,
                                                    moves_interrupt_identified,
                                                    moves_recover_accepted,
                                                    moves_stop,
                                                    moves_accept,
                                                    moves_finalize_quarantined,
                                                    moves_mark_legacy};
  return statements;
}

}  // namespace vostrek::app_server::storage::sqlite::interaction_moves
