/*
 * Records how an interaction's attempt ended and moves the interaction's status to match: failed,
 * back to unsent, or accepted. The `_on` functions do the work on a session they are given; the
 * awaitable forms run them inside `store.write`, after reading the clock where a time is stored.
 * Where both an attempt row and its interaction change, the attempt row goes first, and a guarded
 * statement that changes no row becomes an IncompatibleSchema error. The `_on` functions undo
 * nothing themselves, so after an error the caller must roll back what earlier statements wrote.
 * Paths that hand a message back end with `records_restore`, once the status has moved.
 */
#include "app_server/storage/sqlite/runs/attempt_records.h"

#include <boost/asio/awaitable.hpp>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/context_drafts.h"
#include "app_server/storage/sqlite/interactions.h"
#include "app_server/storage/sqlite/json_columns.h"
#include "app_server/storage/sqlite/runs/completion_executions.h"
#include "app_server/storage/sqlite/runs/interaction_moves.h"
#include "app_server/storage/sqlite/runs/run_moves.h"
#include "app_server/storage/sqlite/store.h"
#include "app_server/storage/sqlite/threads.h"
#include "support/json/record.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"
#include "support/text/utf8.h"

namespace vostrek::app_server::storage::sqlite::attempt_records {

namespace {

using vostrek::sqlite::Session;

template <class T>
using Result = std::expected<T, StorageError>;

StorageError records_database(vostrek::sqlite::SqliteError error) { return StorageError::database(std::move(error)); }

// The columns a return to unsent clears; the graph node is the caller's.
constexpr RunMoveStatement records_pre_execution_unsent{
    RunMove::return_pre_execution_failure_to_unsent,
    "UPDATE interactions SET graph_node_id=NULL,completion_status='not_started',harness_configuration_name=?2,"
    "harness_configuration_digest=NULL,effective_execution_digest=NULL,effective_permission_receipt_json=NULL,"
    "completion_output_json=NULL,completion_error=NULL WHERE id=?1 AND completion_status IN ('submitted','running')"};

// Unlike the return to unsent, this keeps the graph node, the digests and the permission receipt,
// and changes only status, configuration name and error. It serves messages with an open submitted
// input.
constexpr RunMoveStatement records_pre_execution_failed{
    RunMove::fail_pre_execution_model_failure,
    "UPDATE interactions SET completion_status='failed',harness_configuration_name=?2,completion_error=?3 "
    "WHERE id=?1 AND completion_status IN ('submitted','running')"};

// Clears the same columns as `records_pre_execution_unsent` but accepts only a running message; a
// submitted one matches no row and the move is refused.
constexpr RunMoveStatement records_running_unsent{
    RunMove::return_interaction_to_unsent,
    "UPDATE interactions SET graph_node_id=NULL,completion_status='not_started',harness_configuration_name=?2,"
    "harness_configuration_digest=NULL,effective_execution_digest=NULL,effective_permission_receipt_json=NULL,"
    "completion_output_json=NULL,completion_error=NULL WHERE id=?1 AND completion_status='running'"};

// Differs from `records_running_unsent` in one point: `graph_node_id` is left as it is, so the
// message stays on its node when it becomes unsent.
constexpr RunMoveStatement records_model_failure_unsent{
    RunMove::return_model_failure_to_unsent,
    "UPDATE interactions SET completion_status='not_started',harness_configuration_name=?2,"
    "harness_configuration_digest=NULL,effective_execution_digest=NULL,effective_permission_receipt_json=NULL,"
    "completion_output_json=NULL,completion_error=NULL WHERE id=?1 AND completion_status='running'"};

// ?5: keep the node (an open submitted input stays on the node it was
// bound to) instead of storing ?2.
constexpr RunMoveStatement records_attempt_failed{
    RunMove::fail_interaction_completion_with_attempt,
    "UPDATE interactions SET graph_node_id=CASE WHEN ?5 THEN graph_node_id ELSE ?2 END,completion_status='failed',"
    "harness_configuration_name=?3,completion_error=?4 WHERE id=?1 AND completion_status='running'"};

// Status, node, digests, receipt and output change in one update, so no reader sees an accepted
// message without its output. An error text left in the row is cleared with it.
constexpr RunMoveStatement records_attempt_accepted{
    RunMove::accept_interaction_completion_with_attempt,
    "UPDATE interactions SET graph_node_id=?2,completion_status='accepted',harness_configuration_name=?3,"
    "harness_configuration_digest=?4,effective_execution_digest=?5,effective_permission_receipt_json=?6,"
    "completion_output_json=?7,completion_error=NULL WHERE id=?1 AND completion_status='running'"};

// The finish is the clock's reading, or the start when the clock stands
// before it.
constexpr std::string_view records_close_attempt =
    "UPDATE interaction_attempts SET finished_at=CASE WHEN CAST(started_at AS INTEGER)>CAST(?3 AS INTEGER) "
    "THEN started_at ELSE ?3 END,outcome=?4,failure_category=?5,effect_boundary=?6 "
    "WHERE id=?1 AND interaction_id=?2 AND outcome='running'";

// The running check is a column of the interaction's row, not a row of its own: an unknown
// interaction gives no row at all, which `records_row` reports as an error instead of as "no
// attempt running".
constexpr std::string_view records_state =
    "SELECT completion_status,EXISTS(SELECT 1 FROM interaction_attempts WHERE interaction_id=?1 AND "
    "outcome='running') AS attempt_running FROM interactions WHERE id=?1";

// An input counts as open in every state other than the three listed, so a newly introduced state
// is treated as open until it is added here.
constexpr std::string_view records_open_submitted_input =
    "SELECT EXISTS(SELECT 1 FROM interaction_submitted_input_attempts WHERE interaction_id=?1 "
    "AND state NOT IN ('accepted','failed','stopped'))";

// Numbers start at 1 and continue after the highest one, without filling gaps: no attempts give
// 0+1=1, and attempts 1, 2 and 5 give 6.
constexpr std::string_view records_attempt_number =
    "SELECT COALESCE(MAX(attempt_number),0)+1 FROM interaction_attempts WHERE interaction_id=?1";

// Inserts nothing unless the message is "submitted" or "running" with no
// running record.
constexpr std::string_view records_insert_pre_execution =
    "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,finished_at,family_id,family_revision,"
    "harness_configuration_name,harness_configuration_revision,harness_configuration_digest,provider_id,adapter_id,"
    "adapter_implementation_version,model_id,access_contract,outcome,failure_category,effect_boundary) "
    "SELECT ?1,?2,?3,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,'model_failed',?14,'none' FROM interactions "
    "WHERE id=?1 AND completion_status IN ('submitted','running') AND NOT EXISTS(SELECT 1 FROM "
    "interaction_attempts WHERE interaction_id=?1 AND outcome='running')";

// Has no status condition, unlike `records_insert_pre_execution`; the caller must check
// `records_state` first, on the same session. ?3 fills both `started_at` and `finished_at`, so the
// row is inserted as already finished.
constexpr std::string_view records_insert_admission_failure =
    "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,finished_at,family_id,family_revision,"
    "harness_configuration_name,harness_configuration_revision,harness_configuration_digest,provider_id,adapter_id,"
    "adapter_implementation_version,model_id,access_contract,outcome,failure_category,effect_boundary,"
    "attempt_admission_id,admitted_plan_json,admitted_plan_digest,execution_lease_id,execution_lease_reconciled_at) "
    "VALUES (?1,?2,?3,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,'model_failed',?14,'none',?15,?16,?17,?18,?19)";

constexpr std::string_view records_delete_stop_request =
    "DELETE FROM interaction_stop_requests WHERE interaction_id=?1";

// The resolution rows stay; only their link to the message that consumed them is removed.
constexpr std::string_view records_give_confirmations_back =
    "UPDATE node_context_draft_resolutions SET consumed_interaction_id=NULL WHERE consumed_interaction_id=?1";

// For statements that may rightly change nothing, such as deleting the stop request of a message
// that has none. Moves that must happen go through `records_one_row` instead.
Result<void> records_execute(Session& session, std::string_view sql, const auto&... params) {
  auto done = session.execute(sql, params...);
  if (!done) return std::unexpected(records_database(std::move(done.error())));
  return {};
}

// The update must have changed exactly one row, else `text`.
Result<void> records_one_row(Session& session, std::string_view text, std::string_view sql, const auto&... params) {
  auto changed = session.execute(sql, params...);
  if (!changed) return std::unexpected(records_database(std::move(changed.error())));
  if (*changed != 1) return std::unexpected(StorageError::incompatible_schema(text));
  return {};
}

// Gives the message's consumed confirmations back, then fails the unsent
// messages of its thread that a later message overtook.
Result<void> records_restore(Session& session, product::InteractionId id) {
  // The check has to come before the update: once the links are cleared, the confirmations this
  // message consumed can no longer be found by its id.
  if (auto safe = context_drafts::ensure_context_confirmation_restore_safe(session, id); !safe) return safe;
  if (auto back = records_execute(session, records_give_confirmations_back, id.value); !back) return back;
  // Callers change the message's own status before they get here, so this step works on the thread
  // as it stands after the return.
  return interaction_moves::fail_stale_returned_messages_beside(session, id);
}

Result<bool> records_has_open_submitted_input(Session& session, product::InteractionId id) {
  auto open = fetch_scalar<bool>(session, records_open_submitted_input, id.value);
  if (!open) return std::unexpected(std::move(open.error()));
  return open->value_or(false);
}

// The number is only computed, not reserved. It must be used by an insert in the same write, or
// another writer could compute the same one.
Result<std::int64_t> records_next_number(Session& session, product::InteractionId id) {
  auto number = fetch_scalar<std::int64_t>(session, records_attempt_number, id.value);
  if (!number) return std::unexpected(std::move(number.error()));
  return number->value_or(1);
}

// One row of `sql` read into `read`'s values; no row is the missing-row
// Database error.
template <class Read, class... Params>
Result<void> records_row(Session& session, std::string_view sql, Read read, const Params&... params) {
  // The values leave through whatever `read` captured; the returned `true` only marks that a row
  // was found. When `read` fails midway, some captured values may already be overwritten, so
  // callers must not use them after an error.
  auto take = [&read](const vostrek::sqlite::Row& row) -> Result<bool> {
    Columns columns(row);
    if (!read(columns)) return std::unexpected(std::move(columns).error());
    return true;
  };
  auto found = fetch_optional_row_with(session, take, sql, params...);
  // Two failures are kept apart here: the query or the mapping went wrong, or the query ran and
  // found nothing.
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(row_not_found());
  return {};
}

// Closes the attempt only if it belongs to this interaction and is still running, so a second
// close changes no row and fails with `attempt_not_running`, the text `attempt_already_closed`
// looks for. The finish never precedes the start: with `started_at` 1000 and `now` 990, 1000 is
// stored. Both are compared as integers because text order would put "1000" before "990".
Result<void> records_close(Session& session, product::InteractionId id, std::int64_t attempt_id, std::string_view now,
                           std::string_view outcome, const std::optional<std::string>& failure_category,
                           std::string_view effect_boundary) {
  return records_one_row(session, attempt_not_running, records_close_attempt, attempt_id, id.value, now, outcome,
                         failure_category, effect_boundary);
}

std::string records_clock_now() { return interactions::monotonic_timestamp(""); }

// Lets a function that is not a coroutine itself return an error as an awaitable.
boost::asio::awaitable<Result<void>> records_failure(StorageError error) {
  co_return std::unexpected(std::move(error));
}

// Over its own copies, so that none of the caller's temporaries must outlive
// the write.
boost::asio::awaitable<Result<void>> records_accept_write(SqliteProductStore store, AttemptAcceptance acceptance,
                                                          nlohmann::json completion_output) {
  const std::string now = records_clock_now();
  // The lambda refers to this coroutine's parameters and to `now`. They live in the coroutine
  // frame, which lasts until the write has been awaited below.
  auto work = [&](Session& tx) {
    return accept_interaction_completion_with_attempt_on(tx, acceptance, completion_output, now);
  };
  auto writing = store.write<void>(std::move(work));
  co_return co_await std::move(writing);
}

}  // namespace

// The error is recognized by its text, since other refusals here are IncompatibleSchema as well.
// Closing an attempt must therefore keep using `attempt_not_running` unchanged, or callers can no
// longer tell this case apart.
bool attempt_already_closed(const StorageError& error) {
  const auto* refused = error.get_if<StorageError::IncompatibleSchema>();
  return refused && refused->text == attempt_not_running;
}

// Stores a finished "model_failed" attempt for a message whose model call failed before execution,
// then moves the message, and returns the attempt's id. All lookups come before the first write,
// so a missing provider, family or harness row fails with nothing written. Repeating the call
// after success is refused, because the message is then "not_started" or "failed" and the guarded
// insert matches nothing.
Result<std::int64_t> record_pre_execution_model_failure_on(Session& session, const PreExecutionModelFailure& failure,
                                                           std::string_view now) {
  const auto id = failure.interaction_id;
  std::string adapter_id;
  std::string access_contract;
  // A selection made for this execution takes precedence; the provider's stored row is used only
  // when the failure came before there was one.
  if (failure.execution_selection) {
    adapter_id = failure.execution_selection->adapter_id;
    access_contract = failure.execution_selection->access_contract;
  } else {
    auto provider = records_row(
        session, "SELECT adapter_id,access_contract FROM model_providers WHERE id=?1",
        [&](Columns& row) {
          return row.read("adapter_id", adapter_id) && row.read("access_contract", access_contract);
        },
        failure.model_selection.provider_id.text());
    if (!provider) return std::unexpected(std::move(provider.error()));
  }
  // The failure carries no family revision, so the one stored now is recorded, whether or not
  // there was an execution selection.
  std::int64_t family_revision = 0;
  auto family = records_row(
      session, "SELECT revision FROM model_families WHERE id=?1",
      [&](Columns& row) { return row.read("revision", family_revision); }, failure.model_selection.family_id.value());
  if (!family) return std::unexpected(std::move(family.error()));
  std::int64_t harness_revision = 0;
  std::string harness_digest;
  // Revision and digest are taken together from one source, either the policy or the stored
  // harness row, so the attempt never pairs the revision of one with the digest of the other.
  if (failure.harness_policy) {
    harness_revision = failure.harness_policy->configuration_revision;
    harness_digest = failure.harness_policy->configuration_digest;
  } else {
    auto harness = records_row(
        session,
        "SELECT configuration_revision,configuration_digest FROM product_harnesses WHERE configuration_name=?1",
        [&](Columns& row) {
          return row.read("configuration_revision", harness_revision) &&
                 row.read("configuration_digest", harness_digest);
        },
        failure.harness_configuration_name);
    if (!harness) return std::unexpected(std::move(harness.error()));
  }
  auto number = records_next_number(session, id);
  if (!number) return std::unexpected(std::move(number.error()));
  // An adapter implementation version that is not known is stored as 0. The insert selects from
  // the interaction's own row, so its condition and the write are one statement.
  auto inserted = session.execute(
      records_insert_pre_execution, id.value, *number, now, failure.model_selection.family_id.value(), family_revision,
      failure.harness_configuration_name, harness_revision, harness_digest, failure.model_selection.provider_id.text(),
      adapter_id, static_cast<std::int64_t>(failure.adapter_implementation_version.value_or(0)),
      failure.model_selection.model_id, access_contract, failure.failure_category);
  if (!inserted) return std::unexpected(records_database(std::move(inserted.error())));
  // Zero rows means that the message does not exist, is neither submitted nor running, or still
  // has a running attempt; all three give the same refusal.
  if (*inserted != 1) return std::unexpected(StorageError::incompatible_schema(pre_execution_requires_submitted));
  // Taken before any further statement, since a later insert on this session would replace the
  // value.
  const std::int64_t attempt_id = session.last_insert_rowid();

  auto open = records_has_open_submitted_input(session, id);
  if (!open) return std::unexpected(std::move(open.error()));
  // A message with an open submitted input is failed and keeps its graph node and any stop
  // request. Otherwise the stop request is deleted and the message returns to unsent without a
  // node, so an old stop does not stay attached to a message that can be sent again.
  if (*open) {
    auto failed = records_one_row(session, pre_execution_changed, records_pre_execution_failed.sql, id.value,
                                  failure.harness_configuration_name, failure.error);
    if (!failed) return std::unexpected(std::move(failed.error()));
  } else {
    if (auto deleted = records_execute(session, records_delete_stop_request, id.value); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
    auto returned = records_one_row(session, pre_execution_changed, records_pre_execution_unsent.sql, id.value,
                                    failure.harness_configuration_name);
    if (!returned) return std::unexpected(std::move(returned.error()));
  }
  // Runs after both branches: the confirmations are given back even when the message was failed
  // instead of returned.
  if (auto restored = records_restore(session, id); !restored) return std::unexpected(std::move(restored.error()));
  return attempt_id;
}

namespace {

// The "model_failed" record of an admitted execution, while its message
// runs with no running record; its id.
Result<std::int64_t> records_insert_admission_failure_row(Session& session,
                                                          const attempts::BeginInteractionAttempt& admission,
                                                          std::string_view failure_category, bool lease_released,
                                                          std::string_view now) {
  const auto id = admission.interaction_id;
  // These starting values never decide anything, because a missing interaction returns an error
  // before they are tested.
  product::RunStatus status = product::RunStatus::not_started;
  bool attempt_running = false;
  auto state = records_row(
      session, records_state,
      [&](Columns& row) {
        return row.read("completion_status", status) && row.read("attempt_running", attempt_running);
      },
      id.value);
  if (!state) return std::unexpected(std::move(state.error()));
  // Stands in for the condition the insert lacks. With "submitted", or with "running" and an
  // attempt still running, nothing is inserted.
  if (status != product::RunStatus::running || attempt_running) {
    return std::unexpected(StorageError::incompatible_schema(admission_failure_requires_running));
  }
  // The policy is dereferenced for the insert below. There is no fallback to the stored harness
  // row here, unlike in the pre-execution case.
  if (!admission.harness_policy) {
    return std::unexpected(StorageError::incompatible_schema(attempts::failed_admission_requires_policy));
  }
  auto number = records_next_number(session, id);
  if (!number) return std::unexpected(std::move(number.error()));
  const std::string plan_json = json::write_text(admission.admitted_plan);
  // The record writer copies texts as they are; JSON holds only UTF-8.
  if (!vostrek::text::is_valid_utf8(plan_json)) {
    return std::unexpected(StorageError::serialization("admitted model plan holds text that is not UTF-8"));
  }
  const auto& selection = admission.selection;
  // A released lease is stored as reconciled at `now`; otherwise the column is NULL. The lease id
  // itself is stored in both cases, so an attempt with an id and no time marks a lease not yet
  // reconciled.
  const std::optional<std::string_view> reconciled =
      lease_released ? std::optional<std::string_view>(now) : std::nullopt;
  auto inserted =
      session.execute(records_insert_admission_failure, id.value, *number, now, selection.family_id.value(),
                      admission.execution_model_plan.family_revision, admission.harness_configuration_name,
                      static_cast<std::int64_t>(admission.harness_policy->configuration_revision),
                      admission.harness_policy->configuration_digest, selection.provider_id.text(),
                      selection.adapter_id, static_cast<std::int64_t>(admission.adapter_implementation_version),
                      selection.model_id, selection.access_contract, failure_category, admission.attempt_admission_id,
                      plan_json, admission.admitted_plan.digest, admission.execution_lease_id, reconciled);
  if (!inserted) return std::unexpected(records_database(std::move(inserted.error())));
  return session.last_insert_rowid();
}

}  // namespace

// Records the failed admission and returns the message to unsent. The row has to be inserted
// first: its check requires a running message, and the move below ends that status. Submitted
// inputs are not consulted, so the graph node is cleared in every successful call.
Result<std::int64_t> record_model_attempt_admission_failure_on(Session& session,
                                                               const attempts::BeginInteractionAttempt& admission,
                                                               std::string_view failure_category, bool lease_released,
                                                               std::string_view now) {
  const auto id = admission.interaction_id;
  auto recorded = records_insert_admission_failure_row(session, admission, failure_category, lease_released, now);
  if (!recorded) return recorded;
  const std::int64_t attempt_id = *recorded;
  if (auto deleted = records_execute(session, records_delete_stop_request, id.value); !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  auto returned = records_one_row(session, admission_failure_changed, records_running_unsent.sql, id.value,
                                  admission.harness_configuration_name);
  if (!returned) return std::unexpected(std::move(returned.error()));
  if (auto restored = records_restore(session, id); !restored) return std::unexpected(std::move(restored.error()));
  return attempt_id;
}

// The message ends as failed with `quarantine` as its error and is not returned to unsent, so
// confirmations are not given back and the stop request is not deleted here. The attempt is stored
// with its lease unreconciled, since `false` is passed for the release.
Result<std::int64_t> record_quarantined_admission_failure_on(Session& session,
                                                             const attempts::BeginInteractionAttempt& admission,
                                                             std::string_view failure_category,
                                                             std::string_view quarantine, std::string_view now) {
  auto recorded = records_insert_admission_failure_row(session, admission, failure_category, false, now);
  if (!recorded) return recorded;
  auto failed = interaction_moves::fail_interaction_completion_on(session, admission.interaction_id,
                                                                  admission.harness_configuration_name, quarantine);
  if (!failed) return std::unexpected(std::move(failed.error()));
  // `false` means that the message was not moved. It must become an error, or the caller would
  // keep an attempt row whose message never failed.
  if (!*failed) return std::unexpected(StorageError::incompatible_schema(admission_failure_changed));
  return *recorded;
}

// Closes the running attempt with the given outcome, then chooses among three moves. Without
// `return_to_unsent` the message fails on the given graph node and its confirmations stay
// consumed. With it, an open submitted input makes the message fail on its present node, and
// otherwise it becomes unsent; both of these give the confirmations back.
Result<void> fail_interaction_completion_with_attempt_on(Session& session, const AttemptFailure& failure,
                                                         std::string_view now) {
  const auto id = failure.interaction_id;
  // Closing comes first, so when the attempt was already closed the function stops here and the
  // message is left alone.
  auto closed = records_close(session, id, failure.attempt_id, now, failure.outcome, failure.failure_category,
                              failure.effect_boundary);
  if (!closed) return closed;
  if (!failure.return_to_unsent) {
    // The final `false` is ?5, which makes the update store the failure's graph node, even when
    // that clears the column.
    return records_one_row(session, finalize_requires_running, records_attempt_failed.sql, id.value,
                           failure.graph_node_id, failure.harness_configuration_name, failure.error, false);
  }
  auto open = records_has_open_submitted_input(session, id);
  if (!open) return std::unexpected(std::move(open.error()));
  // With ?5 true the CASE keeps the stored node, so the empty value bound to ?2 is never used. It
  // is still passed because the statement's parameters are bound by position.
  auto moved = *open ? records_one_row(session, finalize_requires_running, records_attempt_failed.sql, id.value,
                                       std::nullopt, failure.harness_configuration_name, failure.error, true)
                     : records_one_row(session, finalize_requires_running, records_running_unsent.sql, id.value,
                                       failure.harness_configuration_name);
  if (!moved) return moved;
  return records_restore(session, id);
}

// Closes the attempt as accepted, stores the results in the message, then commits the thread icon.
// The output arrives twice, as the encoded text in `acceptance` for the column and as the JSON
// value for the icon, and both must describe the same output. The store form below derives one
// from the other.
Result<void> accept_interaction_completion_with_attempt_on(Session& session, const AttemptAcceptance& acceptance,
                                                           const nlohmann::json& completion_output,
                                                           std::string_view now) {
  const auto id = acceptance.interaction_id;
  auto closed =
      records_close(session, id, acceptance.attempt_id, now, "accepted", std::nullopt, std::string_view("graph_write"));
  if (!closed) return closed;
  auto accepted = records_one_row(session, accept_requires_running, records_attempt_accepted.sql, id.value,
                                  acceptance.graph_node_id, acceptance.harness_configuration_name,
                                  acceptance.harness_configuration_digest, acceptance.effective_execution_digest,
                                  acceptance.effective_permission_receipt_json, acceptance.completion_output_json);
  if (!accepted) return accepted;
  // Part of the same write: an error here fails the whole acceptance, although the attempt and the
  // message have already been updated on this session.
  return threads::commit_thread_icon(session, id, completion_output);
}

// Touches no attempt row and keeps the graph node. It only accepts a running message, so a second
// call is refused before any confirmation is given back.
Result<void> return_interaction_to_unsent_on(Session& session, product::InteractionId id,
                                             std::string_view harness_configuration_name) {
  auto returned = records_one_row(session, return_requires_running, records_model_failure_unsent.sql, id.value,
                                  harness_configuration_name);
  if (!returned) return returned;
  return records_restore(session, id);
}

// The failure is taken by value because the work refers to it while the write is awaited; the
// store is only referenced, so it must outlive the returned awaitable. The clock is read before
// the write is requested, so time spent waiting for the store does not shift the recorded times.
boost::asio::awaitable<Result<std::int64_t>> record_pre_execution_model_failure(const SqliteProductStore& store,
                                                                                PreExecutionModelFailure failure) {
  const std::string now = records_clock_now();
  auto work = [&](Session& tx) { return record_pre_execution_model_failure_on(tx, failure, now); };
  auto recorded = co_await store.write<std::int64_t>(work);
  co_return recorded;
}

// `lease_released` must tell what has already happened to the lease: it only decides whether a
// reconciliation time is stored, and nothing here releases one.
boost::asio::awaitable<Result<std::int64_t>> record_model_attempt_admission_failure(
    const SqliteProductStore& store, attempts::BeginInteractionAttempt admission, std::string failure_category,
    bool lease_released) {
  const std::string now = records_clock_now();
  auto work = [&](Session& tx) {
    return record_model_attempt_admission_failure_on(tx, admission, failure_category, lease_released, now);
  };
  auto recorded = co_await store.write<std::int64_t>(work);
  co_return recorded;
}

// Takes no release flag, since the work always stores the lease as unreconciled.
boost::asio::awaitable<Result<std::int64_t>> record_quarantined_admission_failure(
    const SqliteProductStore& store, attempts::BeginInteractionAttempt admission, std::string failure_category,
    std::string quarantine) {
  const std::string now = records_clock_now();
  auto work = [&](Session& tx) {
    return record_quarantined_admission_failure_on(tx, admission, failure_category, quarantine, now);
  };
  auto recorded = co_await store.write<std::int64_t>(work);
  co_return recorded;
}

// `now` is only a proposed finish time; the close replaces it by the attempt's start when that is
// later.
boost::asio::awaitable<Result<void>> fail_interaction_completion_with_attempt(const SqliteProductStore& store,
                                                                              AttemptFailure failure) {
  const std::string now = records_clock_now();
  auto work = [&](Session& tx) { return fail_interaction_completion_with_attempt_on(tx, failure, now); };
  auto failed = co_await store.write<void>(work);
  co_return failed;
}

// Not a coroutine: both values are encoded during the call itself, and an encoding error is
// returned without starting a write. The encoded texts replace whatever the caller had put into
// those two fields of `acceptance`. The output is copied into the coroutine that writes, so
// neither JSON reference is needed once this function has returned.
boost::asio::awaitable<Result<void>> accept_interaction_completion_with_attempt(
    const SqliteProductStore& store, AttemptAcceptance acceptance, const nlohmann::json& effective_permission_receipt,
    const nlohmann::json& completion_output) {
  auto receipt = encode_json_column(effective_permission_receipt);
  if (!receipt) return records_failure(std::move(receipt.error()));
  auto output = encode_json_column(completion_output);
  if (!output) return records_failure(std::move(output.error()));
  acceptance.effective_permission_receipt_json = std::move(*receipt);
  acceptance.completion_output_json = std::move(*output);
  return records_accept_write(store, std::move(acceptance), completion_output);
}

// Reads no clock, because this move writes no attempt row and stores no time.
boost::asio::awaitable<Result<void>> return_interaction_to_unsent(const SqliteProductStore& store,
                                                                  product::InteractionId id,
                                                                  std::string harness_configuration_name) {
  auto work = [&](Session& tx) { return return_interaction_to_unsent_on(tx, id, harness_configuration_name); };
  auto returned = co_await store.write<void>(work);
  co_return returned;
}

// The array is static, so the returned span stays valid after the call. A move statement added
// above must be entered here as well, or it will be missing from the list callers see.
std::span<const RunMoveStatement> run_move_statements() noexcept {
  static constexpr RunMoveStatement statements[] = {records_pre_execution_unsent, records_pre_execution_failed,
                                                    records_running_unsent,       records_model_failure_unsent,
                                                    records_attempt_failed,       records_attempt_accepted};
  return statements;
}

}  // namespace vostrek::app_server::storage::sqlite::attempt_records
