/*
 * Carries a child completion's execution row from reserved through launching and, optionally,
 * attached to settled, then copies the result onto its interaction and its running attempt. The
 * `_on` bodies work on the session their caller passes, and the coroutine forms hand the same
 * bodies to the store as one read or one write. The operations on an existing row first check that
 * the caller's permission origin owns it, then either move it from the phase just read or compare
 * the call with what is stored. A repeat with the same payload succeeds and a different payload is
 * a conflict. The running attempt is ended last, since that step refuses an execution that is not
 * settled.
 */
#include "app_server/storage/sqlite/runs/child_completions.h"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/json_columns.h"
#include "app_server/storage/sqlite/runs/run_moves.h"
#include "app_server/storage/sqlite/store.h"
#include "app_server/storage/sqlite/threads.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite::child_completions {

namespace executions = completion_executions;
namespace texts = completion_executions::conflict_text;
using vostrek::sqlite::Row;
using Phase = CompletionExecutionPhase;

namespace {

// SQLite's extended codes of a refused UNIQUE or PRIMARY KEY, without the
// library's header.
constexpr int constraint_unique = 2067;
// Both codes are the base constraint code 19 plus a subcode times 256: 19 + 8 * 256 = 2067 and 19
// + 6 * 256 = 1555.
constexpr int constraint_primary_key = 1555;

// Finds a row only while the interaction is submitted or running and its binding columns and
// permission receipt are all set. The caller cannot tell which condition failed; no row means "not
// durably bound" as a whole. An interaction waiting for approval does not match.
constexpr std::string_view durable_binding_sql =
    "SELECT graph_node_id,harness_configuration_name,harness_configuration_digest,effective_execution_digest"
    " FROM interactions WHERE id=?1 AND completion_status IN ('submitted','running')"
    " AND graph_node_id IS NOT NULL AND harness_configuration_name IS NOT NULL"
    " AND harness_configuration_digest IS NOT NULL AND effective_execution_digest IS NOT NULL"
    " AND effective_permission_receipt_json IS NOT NULL";

// The WHERE clause repeats the whole binding and the receipt, so an interaction that was rebound
// or moved on changes zero rows instead of being overwritten. A submitted interaction is not
// accepted from here; it must have reached running or waiting_for_approval.
constexpr RunMoveStatement accept_child_sql{
    RunMove::accept_recursive_child,
    "UPDATE interactions SET completion_status='accepted',completion_output_json=?1,completion_error=NULL"
    " WHERE id=?2 AND graph_node_id=?3 AND completion_status IN ('running','waiting_for_approval')"
    " AND harness_configuration_name=?4 AND harness_configuration_digest=?5 AND effective_execution_digest=?6"
    " AND effective_permission_receipt_json=?7"};

// Takes more starting states than the accepting statement, because a child can fail before it
// runs. Stopped and accepted are left out, so a late failure cannot overwrite either. COALESCE
// fills in a missing harness name and keeps one already stored.
constexpr RunMoveStatement fail_child_sql{
    RunMove::fail_recursive_child,
    "UPDATE interactions SET completion_status='failed',"
    "harness_configuration_name=COALESCE(harness_configuration_name,?1),"
    "completion_output_json=NULL,completion_error=?2"
    " WHERE id=?3 AND graph_node_id=?4"
    " AND completion_status IN ('not_started','running','submitted','waiting_for_approval')"};

// Read after a guarded update changed nothing, to tell a repeated call from an interaction that
// went elsewhere.
constexpr std::string_view settled_interaction_sql =
    "SELECT completion_status,completion_output_json,completion_error FROM interactions WHERE id=?1";

// The inner join gives no row for an interaction without a completion execution, which the caller
// takes as nothing to end.
constexpr std::string_view attempt_state_sql =
    "SELECT e.phase,i.completion_status FROM completion_executions e JOIN interactions i ON i.id=e.interaction_id"
    " WHERE e.interaction_id=?1";

// The guard on the running outcome keeps the first ending: a second call changes zero rows and
// leaves the stored finish time and outcome alone.
constexpr std::string_view end_attempt_sql =
    "UPDATE interaction_attempts SET finished_at=?1,outcome=?2,failure_category=?3,effect_boundary=?4"
    " WHERE interaction_id=?5 AND outcome='running'";

// Finds attempts caught between two steps: the execution is settled but the attempt has not been
// ended yet. Lowest attempt id first.
constexpr std::string_view unwinding_sql =
    "SELECT attempt.id AS attempt_id,attempt.interaction_id AS interaction_id,interaction.thread_id AS thread_id,"
    "execution.graph_completion_id AS graph_completion_id FROM interaction_attempts attempt"
    " JOIN completion_executions execution ON execution.interaction_id=attempt.interaction_id"
    " JOIN interactions interaction ON interaction.id=attempt.interaction_id"
    " WHERE attempt.outcome='running' AND execution.phase='settled' ORDER BY attempt.id";

// The left join keeps only requests with no resolution yet, so running it again inserts nothing
// and an answer already given stays. The EXISTS clause limits it to interactions that are the
// result of an agent-invoked action; for others it inserts nothing.
constexpr std::string_view abort_approvals_sql =
    "INSERT INTO approval_resolutions(request_id,outcome,actor,decision,rationale,source_request_id,resolved_at)"
    " SELECT request.request_id,'aborted','host',NULL,?1,NULL,?2 FROM approval_requests request"
    " LEFT JOIN approval_resolutions resolution ON resolution.request_id=request.request_id"
    " WHERE resolution.request_id IS NULL AND request.interaction_id=?3"
    " AND EXISTS(SELECT 1 FROM action_invocations WHERE result_interaction_id=?3 AND agent_invoked=1)";

// Carries the same agent-invoked condition as the abort above, so an interaction whose requests
// were not eligible for the abort is not resumed either.
constexpr RunMoveStatement resume_child_sql{
    RunMove::resume_unanswerable_child,
    "UPDATE interactions SET completion_status='running' WHERE id=?1 AND completion_status='waiting_for_approval'"
    " AND EXISTS(SELECT 1 FROM action_invocations WHERE result_interaction_id=?1 AND agent_invoked=1)"};

// Zero changed rows is a normal answer here, not an error; callers decide whether it means a
// repeat, a conflict or nothing to do.
template <class... Params>
Result<std::int64_t> changed_rows(vostrek::sqlite::Session& session, std::string_view sql, const Params&... params) {
  auto changed = session.execute(sql, params...);
  if (!changed) return std::unexpected(StorageError::database(std::move(changed.error())));
  return *changed;
}

// The interaction's own record of its binding, held against the one the caller wants to reserve.
// The fields are not optional because the query skips rows where one of these columns is null.
struct DurableBinding {
  std::int64_t graph_node_id = 0;
  std::string harness_configuration_name;
  std::string harness_configuration_digest;
  std::string effective_execution_digest;

  static Result<DurableBinding> read(const Row& row) {
    DurableBinding out;
    Columns columns(row);
    if (!columns.read("graph_node_id", out.graph_node_id) ||
        !columns.read("harness_configuration_name", out.harness_configuration_name) ||
        !columns.read("harness_configuration_digest", out.harness_configuration_digest) ||
        !columns.read("effective_execution_digest", out.effective_execution_digest)) {
      return std::unexpected(std::move(columns).error());
    }
    return out;
  }
};

// Output and error are both optional since accepting clears the error and failing clears the
// output. The output stays as its stored JSON text and is compared as text.
struct SettledInteraction {
  product::RunStatus status = product::RunStatus::not_started;
  std::optional<std::string> output;
  std::optional<std::string> error;

  static Result<SettledInteraction> read(const Row& row) {
    SettledInteraction out;
    Columns columns(row);
    if (!columns.read("completion_status", out.status) || !columns.read("completion_output_json", out.output) ||
        !columns.read("completion_error", out.error)) {
      return std::unexpected(std::move(columns).error());
    }
    return out;
  }
};

// The phase is kept as the stored text and compared with phase_name, while the status is read into
// its enum.
struct AttemptState {
  std::string phase;
  product::RunStatus status = product::RunStatus::not_started;

  static Result<AttemptState> read(const Row& row) {
    AttemptState out;
    Columns columns(row);
    if (!columns.read("phase", out.phase) || !columns.read("completion_status", out.status)) {
      return std::unexpected(std::move(columns).error());
    }
    return out;
  }
};

// Holds no data; it only gives fetch_rows a reader that produces UnwindingChild values.
struct UnwindingRow {
  static Result<UnwindingChild> read(const Row& row) {
    UnwindingChild out;
    Columns columns(row);
    if (!columns.read("attempt_id", out.attempt_id) || !columns.read("interaction_id", out.interaction_id) ||
        !columns.read("thread_id", out.thread_id) || !columns.read("graph_completion_id", out.graph_completion_id)) {
      return std::unexpected(std::move(columns).error());
    }
    return out;
  }
};

// The row the operation works on, owned by the origin it names.
Result<CompletionExecution> owned_execution(vostrek::sqlite::Session& session, product::InteractionId id,
                                            std::string_view origin) {
  // A missing row is a conflict here, not an empty answer, because the callers work on an
  // execution that must have been reserved. The origin is checked before a caller sees the phase
  // or payload.
  auto stored = executions::fetch_execution(session, id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::unexpected(executions::conflict(conflict_text::execution_missing));
  if (auto owned = executions::require_origin(**stored, origin); !owned) return std::unexpected(owned.error());
  return std::move(**stored);
}

// Two absent values are equal and an absent one never equals a present one. Present values are
// compared as parsed JSON, so differences in the encoded text do not matter.
bool same_json(const std::optional<json::SharedValue>& stored, const std::optional<json::SharedValue>& given) {
  if (!stored || !given) return !stored && !given;
  return stored->value() == given->value();
}

}  // namespace

// Reserves the execution, or returns the existing one. The flag in the answer is true only when
// this call inserted the row, so a caller can tell a fresh reservation from a repeated one.
Result<Reservation> reserve_completion_execution_on(vostrek::sqlite::Session& session,
                                                    product::InteractionId interaction_id,
                                                    const executions::ExecutionBinding& binding, std::string_view now) {
  if (auto complete = executions::validate_binding(binding); !complete) return std::unexpected(complete.error());
  auto stored = executions::fetch_execution(session, interaction_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The existing row is looked at before the interaction, so a repeated reservation still succeeds
  // after the interaction has left submitted or running. It must carry the same binding.
  if (*stored) {
    if (auto same = executions::require_binding(**stored, binding); !same) return std::unexpected(same.error());
    return Reservation{std::move(**stored), false};
  }
  auto durable = fetch_optional_row<DurableBinding>(session, durable_binding_sql, interaction_id.value);
  if (!durable) return std::unexpected(std::move(durable.error()));
  if (!*durable) return std::unexpected(executions::conflict(texts::not_durably_bound));
  // The two sides use different names: the interaction's graph_node_id is the binding's
  // graph_completion_id, and its effective_execution_digest is the binding's
  // model_execution_digest.
  if ((*durable)->graph_node_id != binding.graph_completion_id ||
      (*durable)->harness_configuration_name != binding.harness_configuration_name ||
      (*durable)->harness_configuration_digest != binding.harness_configuration_digest ||
      (*durable)->effective_execution_digest != binding.model_execution_digest) {
    return std::unexpected(executions::conflict(texts::interaction_binding_mismatch));
  }
  auto inserted = executions::reserve_execution_on(session, interaction_id, binding, now);
  if (!inserted) {
    // No row for this interaction was found above, so a uniqueness refusal is reported as the
    // graph completion being held by another execution. Other database errors pass through
    // unchanged.
    const auto* database = inserted.error().database_source();
    if (database != nullptr && (database->code == constraint_unique || database->code == constraint_primary_key)) {
      return std::unexpected(executions::conflict(texts::graph_completion_taken));
    }
    return std::unexpected(std::move(inserted.error()));
  }
  // Read back so that the answer holds the row as stored, in the same form as the repeat path
  // returns it.
  auto created = executions::fetch_execution(session, interaction_id);
  if (!created) return std::unexpected(std::move(created.error()));
  if (!*created) return std::unexpected(executions::conflict(conflict_text::reserved_disappeared));
  return Reservation{std::move(**created), true};
}

// True means this call moved the execution to launching. False means it did not, though the row
// exists and belongs to this origin; a missing row or a foreign origin is an error. Only the
// caller that gets true has claimed the launch.
Result<bool> claim_completion_execution_launching_on(vostrek::sqlite::Session& session,
                                                     product::InteractionId interaction_id,
                                                     std::string_view permission_origin_digest, std::string_view now) {
  auto claimed = executions::start_launch_on(session, interaction_id, permission_origin_digest, now);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  if (*claimed) return true;
  // Reached only when nothing was claimed. The row is fetched just to turn a missing row or wrong
  // origin into a conflict, and its contents are dropped.
  auto owned = owned_execution(session, interaction_id, permission_origin_digest);
  if (!owned) return std::unexpected(std::move(owned.error()));
  return false;
}

// Stores the attachment once. The phase is not tested here but handed on as the expected one, so
// the update itself decides whether that phase may take an attachment.
Result<void> attach_completion_execution_on(vostrek::sqlite::Session& session, product::InteractionId interaction_id,
                                            std::string_view permission_origin_digest,
                                            const json::SharedValue& attachment, std::string_view now) {
  // The text is not used afterwards; encoding it first refuses a value that cannot be stored
  // before the row is touched.
  auto text = encode_json_column(attachment.value());
  if (!text) return std::unexpected(std::move(text.error()));
  auto owned = owned_execution(session, interaction_id, permission_origin_digest);
  if (!owned) return std::unexpected(std::move(owned.error()));
  // The check comes before the write and ignores the phase, so repeating an equal attachment
  // succeeds even when the execution has since settled. A different one never replaces the first.
  if (owned->attachment) {
    if (owned->attachment->value() == attachment.value()) return {};
    return std::unexpected(executions::conflict(texts::attachment_history_mismatch));
  }
  auto attached = executions::attach_execution_on(session, interaction_id, owned->phase, attachment, now);
  if (!attached) return std::unexpected(std::move(attached.error()));
  if (!*attached) return std::unexpected(executions::conflict(texts::attachment_lost));
  return {};
}

// Settles the execution row with a settlement, a safe reason or both. Unlike the two finalize
// functions below, it issues no update of the interaction itself.
Result<void> settle_completion_execution_on(vostrek::sqlite::Session& session, product::InteractionId interaction_id,
                                            std::string_view permission_origin_digest,
                                            const std::optional<json::SharedValue>& settlement,
                                            const std::optional<std::string>& safe_reason, std::string_view now) {
  if (!settlement && !safe_reason) return std::unexpected(executions::conflict(texts::settlement_empty));
  if (settlement) {
    if (auto text = encode_json_column(settlement->value()); !text) return std::unexpected(std::move(text.error()));
  }
  auto owned = owned_execution(session, interaction_id, permission_origin_digest);
  if (!owned) return std::unexpected(std::move(owned.error()));
  switch (owned->phase) {
    case Phase::reserved:
      return std::unexpected(executions::conflict(texts::settle_before_launch));
    case Phase::settled:
      // Both parts must match for a repeat. A stored settlement without a reason, sent again with
      // the same settlement and a reason, is a conflict.
      if (same_json(owned->settlement, settlement) && owned->safe_reason == safe_reason) return {};
      return std::unexpected(executions::conflict(texts::settlement_history_mismatch));
    case Phase::launching:
    // An execution may settle straight from launching; an attachment is not required.
    case Phase::attached:
      break;
  }
  // The phase just read travels as the expected one. If the update finds the row no longer
  // matching, it reports false and the call ends as a lost settlement.
  executions::ExecutionSettlement move{.expected_phase = owned->phase,
                                       .settlement = settlement,
                                       .safe_reason = safe_reason,
                                       .permission_origin_digest = std::string(permission_origin_digest),
                                       .at = std::string(now)};
  auto settled = executions::settle_execution_on(session, interaction_id, move);
  if (!settled) return std::unexpected(std::move(settled.error()));
  if (!*settled) return std::unexpected(executions::conflict(texts::settlement_lost));
  return {};
}

// Settles the execution with the output, marks the interaction accepted and commits the thread
// icon. An error after the settlement leaves earlier statements on the session, so the caller's
// transaction must undo them.
Result<void> finalize_completion_execution_accepted_on(vostrek::sqlite::Session& session, const ChildBinding& child,
                                                       const json::SharedValue& output, std::string_view now) {
  auto output_text = encode_json_column(output.value());
  if (!output_text) return std::unexpected(std::move(output_text.error()));
  auto owned = owned_execution(session, child.interaction_id, child.permission_origin_digest);
  if (!owned) return std::unexpected(std::move(owned.error()));
  // The origin alone does not prove the binding, so the stored graph completion, harness and model
  // digest are compared before anything is written.
  if (owned->graph_completion_id != child.graph_completion_id ||
      owned->harness_configuration_name != child.harness_configuration_name ||
      owned->harness_configuration_digest != child.harness_configuration_digest ||
      owned->model_execution_digest != child.effective_execution_digest) {
    return std::unexpected(executions::conflict(texts::accepted_binding_mismatch));
  }
  switch (owned->phase) {
    case Phase::reserved:
      return std::unexpected(executions::conflict(texts::settle_before_launch));
    case Phase::settled:
      // A settled execution is let through only if it holds this output and no reason. It then
      // goes on to the interaction update, so a child settled by an earlier separate call can
      // still be finalized.
      if (!owned->settlement || owned->settlement->value() != output.value() || owned->safe_reason) {
        return std::unexpected(executions::conflict(texts::accepted_settlement_history_mismatch));
      }
      break;
    case Phase::launching:
    case Phase::attached: {
      // The reason is left unset on purpose: the settled branch above refuses a repeat when one is
      // stored.
      executions::ExecutionSettlement move{.expected_phase = owned->phase,
                                           .settlement = output,
                                           .permission_origin_digest = child.permission_origin_digest,
                                           .at = std::string(now)};
      auto settled = executions::settle_execution_on(session, child.interaction_id, move);
      if (!settled) return std::unexpected(std::move(settled.error()));
      if (!*settled) return std::unexpected(executions::conflict(texts::accepted_settlement_lost));
      break;
    }
  }
  auto accepted =
      changed_rows(session, accept_child_sql.sql, *output_text, child.interaction_id.value, child.graph_completion_id,
                   child.harness_configuration_name, child.harness_configuration_digest,
                   child.effective_execution_digest, child.permission_receipt_json);
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  // Zero rows is fine only if the interaction already holds this very result: accepted, the same
  // output text and no error. A null output counts as different.
  if (*accepted == 0) {
    auto row = fetch_optional_row<SettledInteraction>(session, settled_interaction_sql, child.interaction_id.value);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row || (*row)->status != product::RunStatus::accepted || (*row)->output != *output_text || (*row)->error) {
      return std::unexpected(executions::conflict(texts::accepted_interaction_changed));
    }
  }
  // Also runs on a repeated call, after both the settlement and the interaction were found to
  // match.
  return threads::commit_thread_icon(session, child.interaction_id, output.value());
}

// The failing counterpart: settles with a reason and no output, then marks the interaction failed.
// The graph completion id comes from the stored execution, so the caller need not supply it.
Result<void> finalize_completion_execution_failed_on(vostrek::sqlite::Session& session,
                                                     product::InteractionId interaction_id,
                                                     std::string_view permission_origin_digest,
                                                     std::string_view thread_harness_configuration_name,
                                                     std::string_view safe_reason, std::string_view now) {
  // An empty reason would settle the execution with nothing to explain the failure, so it is
  // refused before any read.
  if (safe_reason.empty()) return std::unexpected(executions::conflict(texts::failed_needs_reason));
  auto owned = owned_execution(session, interaction_id, permission_origin_digest);
  if (!owned) return std::unexpected(std::move(owned.error()));
  if (owned->harness_configuration_name != thread_harness_configuration_name) {
    return std::unexpected(executions::conflict(texts::failed_binding_mismatch));
  }
  switch (owned->phase) {
    case Phase::reserved:
      return std::unexpected(executions::conflict(texts::settle_before_launch));
    case Phase::settled:
      // A settlement that carries output belongs to another result and cannot be turned into a
      // failure. An unset stored reason also differs from the given one and is refused.
      if (owned->settlement || owned->safe_reason != safe_reason) {
        return std::unexpected(executions::conflict(texts::failed_settlement_history_mismatch));
      }
      break;
    case Phase::launching:
    case Phase::attached: {
      executions::ExecutionSettlement move{.expected_phase = owned->phase,
                                           .safe_reason = std::string(safe_reason),
                                           .permission_origin_digest = std::string(permission_origin_digest),
                                           .at = std::string(now)};
      auto settled = executions::settle_execution_on(session, interaction_id, move);
      if (!settled) return std::unexpected(std::move(settled.error()));
      if (!*settled) return std::unexpected(executions::conflict(texts::failed_settlement_lost));
      break;
    }
  }
  auto failed = changed_rows(session, fail_child_sql.sql, thread_harness_configuration_name, safe_reason,
                             interaction_id.value, owned->graph_completion_id);
  if (!failed) return std::unexpected(std::move(failed.error()));
  if (*failed == 0) {
    auto row = fetch_optional_row<SettledInteraction>(session, settled_interaction_sql, interaction_id.value);
    if (!row) return std::unexpected(std::move(row.error()));
    // A stopped interaction without output is accepted whatever its error says, so a stop that
    // came first stands. A failed one must carry the same reason: stored "a" against a given "b"
    // is a conflict.
    const bool done = *row && !(*row)->output &&
                      ((*row)->status == product::RunStatus::stopped ||
                       ((*row)->status == product::RunStatus::failed && (*row)->error == safe_reason));
    if (!done) return std::unexpected(executions::conflict(texts::failed_interaction_changed));
  }
  return {};
}

// Ends the running attempt with an outcome derived from the interaction's status, so that status
// must be final before the call. Without an execution row it succeeds and changes nothing.
Result<void> end_completion_execution_attempt_on(vostrek::sqlite::Session& session,
                                                 product::InteractionId interaction_id, std::string_view now) {
  auto state = fetch_optional_row<AttemptState>(session, attempt_state_sql, interaction_id.value);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) return {};
  if ((*state)->phase != phase_name(Phase::settled)) {
    return std::unexpected(executions::conflict(conflict_text::attempt_before_settlement));
  }
  // The default covers every status except stopped and accepted. A failed child gives
  // execution_failed, category recursive_completion and boundary unknown; an accepted one gives
  // accepted, no category and boundary graph_write. A settled execution whose interaction still
  // reads running would also be recorded as execution_failed.
  std::string_view outcome = product::attempt_outcome::execution_failed;
  std::optional<std::string_view> category = "recursive_completion";
  if ((*state)->status == product::RunStatus::stopped) {
    outcome = product::attempt_outcome::cancelled;
    category.reset();
  } else if ((*state)->status == product::RunStatus::accepted) {
    outcome = product::attempt_outcome::accepted;
    category.reset();
  }
  const std::string_view boundary = outcome == product::attempt_outcome::accepted ? "graph_write" : "unknown";
  // The count is not looked at: with no running attempt left, as on a second call, there is
  // nothing to end and the call succeeds.
  auto ended = changed_rows(session, end_attempt_sql, now, outcome, category, boundary, interaction_id.value);
  if (!ended) return std::unexpected(std::move(ended.error()));
  return {};
}

// Finds the authoritative invocation that an interaction made of an action for one prepared node,
// along with its result interaction. No match is an empty optional, not an error.
Result<std::optional<action_invocations::InvocationWithResult>> prepared_child_invocation_on(
    vostrek::sqlite::Session& session, product::InteractionId source_interaction_id, std::int64_t action_id,
    std::int64_t prepared_node) {
  // Static, so the text is joined once on the first call and reused afterwards.
  static const std::string sql = std::string(action_invocations::invocation_columns) +
                                 " FROM action_invocations ai JOIN interactions result"
                                 " ON result.id=ai.result_interaction_id WHERE ai.source_interaction_id=?1"
                                 " AND ai.action_id=?2 AND ai.prepared_graph_node_id=?3 AND ai.authoritative=1";
  auto statement = session.query(sql, source_interaction_id.value, action_id, prepared_node);
  if (!statement) return std::unexpected(StorageError::database(std::move(statement.error())));
  // Steps once, so only the first matching row is used; the query sets no order among several.
  auto row = statement->step();
  if (!row) return std::unexpected(StorageError::database(std::move(row.error())));
  if (!*row) return std::optional<action_invocations::InvocationWithResult>{};
  auto found = action_invocations::invocation_with_result(session, **row);
  if (!found) return std::unexpected(std::move(found.error()));
  return std::optional<action_invocations::InvocationWithResult>(std::move(*found));
}

boost::asio::awaitable<Result<std::optional<action_invocations::InvocationWithResult>>> prepared_child_invocation(
    SqliteProductStore store, product::InteractionId source_interaction_id, std::int64_t action_id,
    std::int64_t prepared_node) {
  // Capturing by reference is sound because the parameters live in the coroutine's frame, which
  // stays alive until the awaited read has finished. The other coroutine forms here rely on the
  // same thing.
  auto work = [&](vostrek::sqlite::Session& tx) {
    return prepared_child_invocation_on(tx, source_interaction_id, action_id, prepared_node);
  };
  co_return co_await store.read<std::optional<action_invocations::InvocationWithResult>>(std::move(work));
}

Result<std::vector<UnwindingChild>> unwinding_recursive_attempts_on(vostrek::sqlite::Session& session) {
  return fetch_rows<UnwindingRow>(session, unwinding_sql);
}

// Closes the open approval requests of an agent-invoked child and sets it running again. The
// requests are resolved first, so the child does not resume with one still open. Both statements
// are guarded, so a repeat, or a child that is not waiting, changes nothing and still succeeds.
Result<void> abort_unanswerable_child_approvals_on(vostrek::sqlite::Session& session,
                                                   product::InteractionId interaction_id, std::string_view now) {
  auto aborted = changed_rows(session, abort_approvals_sql, unanswerable_approval_rationale, now, interaction_id.value);
  if (!aborted) return std::unexpected(std::move(aborted.error()));
  auto resumed = changed_rows(session, resume_child_sql.sql, interaction_id.value);
  if (!resumed) return std::unexpected(std::move(resumed.error()));
  return {};
}

// The store is a parameter of each coroutine so that its frame keeps it.
boost::asio::awaitable<Result<Reservation>> reserve_completion_execution(SqliteProductStore store,
                                                                         product::InteractionId interaction_id,
                                                                         executions::ExecutionBinding binding,
                                                                         std::string now) {
  // The lookup, the insert and the read back go to the store as a single write, so they belong
  // together.
  auto work = [&](vostrek::sqlite::Session& tx) {
    return reserve_completion_execution_on(tx, interaction_id, binding, now);
  };
  co_return co_await store.write<Reservation>(std::move(work));
}

boost::asio::awaitable<Result<bool>> claim_completion_execution_launching(SqliteProductStore store,
                                                                          product::InteractionId interaction_id,
                                                                          std::string permission_origin_digest,
                                                                          std::string now) {
  auto work = [&](vostrek::sqlite::Session& tx) {
    return claim_completion_execution_launching_on(tx, interaction_id, permission_origin_digest, now);
  };
  co_return co_await store.write<bool>(std::move(work));
}

boost::asio::awaitable<Result<void>> attach_completion_execution(SqliteProductStore store,
                                                                 product::InteractionId interaction_id,
                                                                 std::string permission_origin_digest,
                                                                 json::SharedValue attachment, std::string now) {
  auto work = [&](vostrek::sqlite::Session& tx) {
    return attach_completion_execution_on(tx, interaction_id, permission_origin_digest, attachment, now);
  };
  co_return co_await store.write<void>(std::move(work));
}

boost::asio::awaitable<Result<void>> settle_completion_execution(
    SqliteProductStore store, product::InteractionId interaction_id, std::string permission_origin_digest,
    std::optional<json::SharedValue> settlement, std::optional<std::string> safe_reason, std::string now) {
  // The strings are owned by the frame since the body takes views of them and runs only once the
  // store calls it.
  auto work = [&](vostrek::sqlite::Session& tx) {
    return settle_completion_execution_on(tx, interaction_id, permission_origin_digest, settlement, safe_reason, now);
  };
  co_return co_await store.write<void>(std::move(work));
}

boost::asio::awaitable<Result<void>> finalize_completion_execution_accepted(SqliteProductStore store,
                                                                            ChildBinding child,
                                                                            json::SharedValue output, std::string now) {
  // Settlement, interaction status and thread icon share one write, so they are not submitted to
  // the store separately.
  auto work = [&](vostrek::sqlite::Session& tx) {
    return finalize_completion_execution_accepted_on(tx, child, output, now);
  };
  co_return co_await store.write<void>(std::move(work));
}

boost::asio::awaitable<Result<void>> finalize_completion_execution_failed(SqliteProductStore store,
                                                                          product::InteractionId interaction_id,
                                                                          std::string permission_origin_digest,
                                                                          std::string thread_harness_configuration_name,
                                                                          std::string safe_reason, std::string now) {
  auto work = [&](vostrek::sqlite::Session& tx) {
    return finalize_completion_execution_failed_on(tx, interaction_id, permission_origin_digest,
                                                   thread_harness_configuration_name, safe_reason, now);
  };
  co_return co_await store.write<void>(std::move(work));
}

boost::asio::awaitable<Result<void>> end_completion_execution_attempt(SqliteProductStore store,
                                                                      product::InteractionId interaction_id,
                                                                      std::string now) {
  auto work = [&](vostrek::sqlite::Session& tx) {
    return end_completion_execution_attempt_on(tx, interaction_id, now);
  };
  co_return co_await store.write<void>(std::move(work));
}

boost::asio::awaitable<Result<std::vector<UnwindingChild>>> unwinding_recursive_attempts(SqliteProductStore store) {
  // Read-only: it lists the attempts and leaves ending them to a separate write.
  auto work = [](vostrek::sqlite::Session& tx) { return unwinding_recursive_attempts_on(tx); };
  co_return co_await store.read<std::vector<UnwindingChild>>(std::move(work));
}

boost::asio::awaitable<Result<void>> abort_unanswerable_child_approvals(SqliteProductStore store,
                                                                        product::InteractionId interaction_id,
                                                                        std::string now) {
  auto work = [&](vostrek::sqlite::Session& tx) {
    return abort_unanswerable_child_approvals_on(tx, interaction_id, now);
  };
  co_return co_await store.write<void>(std::move(work));
}

// The array is static, so the span stays valid after the return. A further RunMoveStatement in
// this namespace has to be added to it to be listed.
std::span<const RunMoveStatement> run_move_statements() noexcept {
  static constexpr RunMoveStatement statements[] = {accept_child_sql, fail_child_sql, resume_child_sql};
  return statements;
}

}  // namespace vostrek::app_server::storage::sqlite::child_completions
