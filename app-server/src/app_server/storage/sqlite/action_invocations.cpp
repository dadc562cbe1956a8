/*
 * Reads recorded action invocations and submitted input evidence out of SQLite, and reshapes input
 * children and context annotations into flat records. A read binds its ids, steps the statement
 * and turns a row into a product value; a failed query, step or column read comes back as a
 * StorageError. Invocation rows are decoded in one place, whether a single match is wanted
 * together with its result interaction or a whole thread's list. The row functions work on a
 * session the caller already holds, while the store's own method opens a read through a coroutine
 * that owns a copy of the store.
 */
#include "app_server/storage/sqlite/action_invocations.h"

#include <algorithm>
#include <string>
#include <utility>

#include "app_server/storage/sqlite/interaction_contexts.h"
#include "app_server/storage/sqlite/interactions.h"
#include "app_server/storage/sqlite/store.h"

namespace vostrek::app_server::storage::sqlite::action_invocations {

namespace invocation_rows {

using vostrek::sqlite::Row;
using vostrek::sqlite::Session;
using vostrek::sqlite::SqliteError;

template <class T>
using Result = std::expected<T, StorageError>;

// Returns false after putting the failure in `error`, and leaves `out` as it was. Calls can
// therefore be chained with &&: the first column that fails ends the chain, and its error is the
// one kept.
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
  // Joined from the parts on the first call and reused afterwards; the initialisation of a local
  // static is thread-safe.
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

// `?1` is a thread. Its own invocations are listed, and when it belongs to a project those of the
// project's other threads too: with threads 5 and 7 in one project, asking for 7 also returns the
// rows of 5, and puts them first because source thread id leads the order. A thread without a
// project sees only its own rows.
constexpr std::string_view thread_invocations_tail =
    " FROM action_invocations ai"
    " JOIN interactions source ON source.id=ai.source_interaction_id"
    " JOIN interactions result ON result.id=ai.result_interaction_id"
    " JOIN threads source_thread ON source_thread.id=source.thread_id"
    " JOIN threads requested ON requested.id=?1"
    " WHERE ai.authoritative=1 AND (source.thread_id=requested.id"
    " OR (requested.project_id IS NOT NULL AND source_thread.project_id=requested.project_id))"
    " ORDER BY source_thread.id,source.sequence,ai.action_id";

// Shares its column list with the thread query below, because invocation_from_row reads columns 0
// to 5 by position and must find the same layout in both.
const std::string& existing_for_action_scope_sql() {
  static const std::string sql = std::string(invocation_columns) + std::string(existing_for_action_scope_tail);
  return sql;
}

const std::string& thread_invocations_sql() {
  static const std::string sql = std::string(invocation_columns) + std::string(thread_invocations_tail);
  return sql;
}

// The attempt supplies `state` through an inner join, so an attachment whose interaction has no
// attempt row is left out. The order follows the occurrence: node, then layer, then action.
constexpr std::string_view evidence_sql =
    "SELECT snapshot.presenting_interaction_node_id,snapshot.presenting_layer_id,snapshot.action_id,"
    "snapshot.source_node_id,snapshot.action_json,snapshot.value_json,attempt.state"
    " FROM interaction_submitted_input_attachments snapshot"
    " JOIN interaction_submitted_input_attempts attempt ON attempt.interaction_id=snapshot.interaction_id"
    " WHERE snapshot.interaction_id=?1"
    " ORDER BY snapshot.presenting_interaction_node_id,snapshot.presenting_layer_id,snapshot.action_id";

// The store is a parameter so that the coroutine's frame keeps its state.
boost::asio::awaitable<Result<std::vector<product::SubmittedInputEvidence>>> read_evidence(SqliteProductStore store,
                                                                                           product::InteractionId id) {
  // The id is captured by value, so the callback holds no reference to the caller's variables
  // while the read is pending.
  auto read = [id](Session& transaction) { return fetch_submitted_input_evidence(transaction, id); };
  co_return co_await store.read<std::vector<product::SubmittedInputEvidence>>(std::move(read));
}

}  // namespace invocation_rows

using invocation_rows::Result;
using vostrek::sqlite::Row;
using vostrek::sqlite::Session;

// Two columns are found by name and six by position, so a change to the order of the first six in
// `invocation_columns` must be made here as well.
Result<product::ActionInvocation> invocation_from_row(const Row& row) {
  product::ActionInvocation invocation;
  std::optional<StorageError> error;
  using invocation_rows::read_into;
  if (read_into(row, std::string_view("invocation_key"), invocation.invocation_key, error) &&
      read_into(row, std::string_view("durable"), invocation.durable, error) &&
      read_into(row, 0, invocation.source_interaction_id, error) && read_into(row, 1, invocation.action_id, error) &&
      read_into(row, 2, invocation.result_interaction_id, error) && read_into(row, 3, invocation.created_at, error) &&
      read_into(row, 4, invocation.result_completion_status, error) &&
      read_into(row, 5, invocation.agent_invoked, error)) {
    return invocation;
  }
  // Reached only after a read_into returned false, which means `error` has been set and can be
  // dereferenced.
  return std::unexpected(std::move(*error));
}

// Runs a second query on the same session while the caller's statement still stands on `row`. The
// invocation is decoded first because it supplies the id to look up.
Result<InvocationWithResult> invocation_with_result(Session& session, const Row& row) {
  auto invocation = invocation_from_row(row);
  if (!invocation) return std::unexpected(std::move(invocation.error()));
  auto statement = session.query(invocation_rows::result_interaction_sql(), invocation->result_interaction_id);
  if (!statement) return std::unexpected(StorageError::database(std::move(statement.error())));
  auto result_row = statement->step();
  if (!result_row) return std::unexpected(StorageError::database(std::move(result_row.error())));
  // The invocation names this result, so finding no row is reported as a database error and not as
  // an empty answer.
  if (!*result_row) {
    return std::unexpected(StorageError::database(
        vostrek::sqlite::SqliteError::column("no rows returned by a query that expected to return at least one row")));
  }
  auto result = interactions::interaction_from_row(**result_row);
  if (!result) return std::unexpected(std::move(result.error()));
  return InvocationWithResult{std::move(*invocation), std::move(*result)};
}

// Looks for an earlier invocation of the action in the source's scope, among authoritative rows
// with the 'legacy' key. The earliest `created_at` wins and a tie goes to the lower source id: of
// sources 12 and 9 created at the same time, 9 is returned.
Result<std::optional<InvocationWithResult>> existing_for_action_scope(Session& session,
                                                                      product::InteractionId source_interaction_id,
                                                                      std::int64_t action_id) {
  auto statement =
      session.query(invocation_rows::existing_for_action_scope_sql(), source_interaction_id.value, action_id);
  if (!statement) return std::unexpected(StorageError::database(std::move(statement.error())));
  auto row = statement->step();
  if (!row) return std::unexpected(StorageError::database(std::move(row.error())));
  // No match is a normal outcome, kept apart from the error results.
  if (!*row) return std::nullopt;
  auto found = invocation_with_result(session, **row);
  if (!found) return std::unexpected(std::move(found.error()));
  return std::move(*found);
}

// A thread without invocations, or an id that matches no thread, gives an empty vector. One row
// that fails to step or decode fails the whole call, and the rows gathered so far are dropped.
Result<std::vector<product::ActionInvocation>> fetch_action_invocations(Session& session, product::ThreadId thread_id) {
  auto statement = session.query(invocation_rows::thread_invocations_sql(), thread_id);
  if (!statement) return std::unexpected(StorageError::database(std::move(statement.error())));
  std::vector<product::ActionInvocation> invocations;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(StorageError::database(std::move(row.error())));
    if (!*row) return invocations;
    auto invocation = invocation_from_row(**row);
    if (!invocation) return std::unexpected(std::move(invocation.error()));
    invocations.push_back(std::move(*invocation));
  }
}

// Needs a row of `evidence_sql`: the submitted input is decoded by the interaction context code,
// and only the source node and the attempt's state are added here.
Result<product::SubmittedInputEvidence> evidence_from_row(const Row& row) {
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

// Empty when the interaction has no attachments or no attempt; as with the invocations, a single
// bad row discards the list.
Result<std::vector<product::SubmittedInputEvidence>> fetch_submitted_input_evidence(
    Session& session, product::InteractionId interaction_id) {
  auto statement = session.query(invocation_rows::evidence_sql, interaction_id.value);
  if (!statement) return std::unexpected(StorageError::database(std::move(statement.error())));
  std::vector<product::SubmittedInputEvidence> evidence;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(StorageError::database(std::move(row.error())));
    if (!*row) return evidence;
    auto one = evidence_from_row(**row);
    if (!one) return std::unexpected(std::move(one.error()));
    evidence.push_back(std::move(*one));
  }
}

// One draft per child, in the same order. Action and value are copied, so the drafts do not depend
// on the span afterwards.
std::vector<graph::SubmittedInputDraft> drafts_from_input_children(
    std::span<const graph::InteractionInputChild> children) {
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

// Flattens the intents to one row per annotation, repeating the intent's target on each. Intents
// with 3 and 0 annotations give 3 rows: an intent without annotations leaves no trace.
std::vector<ContextAnnotationRow> context_annotation_rows(std::span<const product::InteractionContextIntent> intents) {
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

// No request at all keeps every attachment, whereas a request with an empty list keeps none.
// Otherwise all three ids must agree: a stored (4, 2, 9) is not kept for a wanted (4, 2, 8).
bool keeps_committed_attachment(const Row& row, const RequestedOccurrences& requested) {
  if (!requested) return true;
  auto node = row.get<std::int64_t>("presenting_interaction_node_id");
  auto layer = row.get<std::int64_t>("presenting_layer_id");
  auto action = row.get<std::int64_t>("action_id");
  // A column that cannot be read counts as no match; the caller gets no error for it.
  if (!node || !layer || !action) return false;
  return std::any_of(requested->begin(), requested->end(), [&](const graph::PresentingInputOccurrence& wanted) {
    return wanted.presenting_interaction_node_id.value() == *node && wanted.presenting_layer_id.value() == *layer &&
           wanted.action_id.value() == *action;
  });
}

}  // namespace vostrek::app_server::storage::sqlite::action_invocations

namespace vostrek::app_server::storage::sqlite {

// Not a coroutine itself: it passes a copy of the store to one that takes it by value, so the
// pending read does not reach back through `this`.
boost::asio::awaitable<std::expected<std::vector<product::SubmittedInputEvidence>, StorageError>>
SqliteProductStore::submitted_input_evidence(product::InteractionId id) const {
  return action_invocations::invocation_rows::read_evidence(*this, id);
}

}  // namespace vostrek::app_server::storage::sqlite
