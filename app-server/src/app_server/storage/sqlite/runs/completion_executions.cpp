/*
 * Reads and advances the rows that track a child completion from reservation to settlement. Phase
 * changes are compare-and-swap updates: the WHERE clause names the phase the row must still be in,
 * and the count of changed rows tells whether the move happened. Reads pass through
 * `execution_from_row`, which turns the stored phase text and JSON columns back into typed values
 * or refuses the row. Failing an unlaunched child and reconciling after a restart also update
 * `interactions`, so their statements must share one transaction that is discarded when an error
 * comes back. The awaitable forms copy their arguments into a coroutine and run the matching
 * session function through the store.
 */
#include "app_server/storage/sqlite/runs/completion_executions.h"

#include <boost/asio/awaitable.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/json_columns.h"
#include "app_server/storage/sqlite/runs/run_moves.h"
#include "app_server/storage/sqlite/store.h"
#include "support/json/record.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage {

// These spellings are what the table holds. `parse_phase` compares against them, the attach and
// settle updates bind them, and other statements repeat them as literals, so a changed spelling
// needs the SQL and the stored rows changed with it.
std::string_view phase_name(CompletionExecutionPhase phase) noexcept {
  switch (phase) {
    case CompletionExecutionPhase::reserved:
      return "reserved";
    case CompletionExecutionPhase::launching:
      return "launching";
    case CompletionExecutionPhase::attached:
      return "attached";
    case CompletionExecutionPhase::settled:
      return "settled";
  }
  // Reached only by a value outside the four enumerators; the switch has no default.
  return "reserved";
}

}  // namespace vostrek::app_server::storage

namespace vostrek::app_server::storage::sqlite::completion_executions {

namespace {

using vostrek::sqlite::Row;

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const std::string& fetch_execution_sql() {
  static const std::string sql =
      "SELECT " + std::string(execution_columns) + " FROM completion_executions WHERE interaction_id=?1";
  return sql;
}

// The twelve columns of `e`, for reads that join the executions.
const std::string& joined_execution_columns() {
  // The prefix ties each name to the executions table, so a column of the same name in a joined
  // table cannot make the query ambiguous.
  static const std::string columns = [] {
    std::string out;
    std::string_view rest = execution_columns;
    // Takes one name per turn: "phase,created_at" gives "e.phase" and then "e.phase,e.created_at".
    // At the last name `comma` is npos, so `substr(0, comma)` takes all that remains and `rest`
    // becomes empty, which ends the loop.
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (!out.empty()) out += ',';
      out += "e.";
      out += rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return out;
  }();
  return columns;
}

// The join yields one row per matching invocation, not per execution. A reserved execution is left
// out because nothing was launched for it, and a settled one because it has already ended.
const std::string& launched_recursive_sql() {
  static const std::string sql = "SELECT " + joined_execution_columns() +
                                 " FROM completion_executions e"
                                 " JOIN action_invocations ai ON ai.result_interaction_id=e.interaction_id"
                                 " WHERE e.phase IN ('launching','attached')"
                                 " AND ai.authoritative=1 AND ai.graph_lease_required=1"
                                 " ORDER BY e.interaction_id";
  return sql;
}

// ?7 is bound once and fills both times, so they are equal until the first move changes
// `updated_at`.
constexpr std::string_view reserve_sql =
    "INSERT INTO completion_executions(interaction_id,graph_completion_id,harness_configuration_name,"
    "harness_configuration_digest,model_execution_digest,permission_origin_digest,phase,created_at,updated_at)"
    " VALUES (?1,?2,?3,?4,?5,?6,'reserved',?7,?7)";

// The phase guard lets the launch start once: a second call finds 'launching' and changes nothing.
// The digest guard keeps a caller with another origin from taking over the reservation.
constexpr std::string_view start_launch_sql =
    "UPDATE completion_executions SET phase='launching',updated_at=?1"
    " WHERE interaction_id=?2 AND permission_origin_digest=?3 AND phase='reserved'";

// ?2 is the phase to write and ?5 the phase that was read. They are equal when a settled row
// receives its attachment, and then the phase guard alone would let a second attachment replace
// the first; the NULL test prevents that.
constexpr std::string_view attach_sql =
    "UPDATE completion_executions SET attachment_json=?1,phase=?2,updated_at=?3"
    " WHERE interaction_id=?4 AND attachment_json IS NULL AND phase=?5";

// A NULL ?6 switches the origin check off; any other value must equal the stored digest. The NULL
// tests on both result columns keep an ending that is already recorded from being replaced.
constexpr std::string_view settle_sql =
    "UPDATE completion_executions SET settlement_json=?1,safe_reason=?2,phase='settled',updated_at=?3"
    " WHERE interaction_id=?4 AND phase=?5 AND settlement_json IS NULL AND safe_reason IS NULL"
    " AND (?6 IS NULL OR permission_origin_digest=?6)";

// Kept apart from `settle_sql` because it leaves 'reserved', a phase that `settle_execution_on`
// refuses.
constexpr std::string_view fail_reserved_sql =
    "UPDATE completion_executions\n"
    "SET settlement_json=NULL,safe_reason=?1,phase='settled',updated_at=?2\n"
    "WHERE interaction_id=?3 AND phase='reserved'";

// The node guard looks at the value before the update. With ?2=7, a child without a node is given
// 7, one already on 7 keeps it, and one on 9 is not matched. ?5=1 widens the accepted statuses to
// children that had started. The EXISTS test limits the update to results of an authoritative
// agent invocation.
constexpr RunMoveStatement fail_child_sql{RunMove::fail_unlaunched_recursive_child,
                                          "UPDATE interactions\n"
                                          "SET completion_status='failed',graph_node_id=COALESCE(graph_node_id,?2),\n"
                                          "harness_configuration_name=COALESCE(harness_configuration_name,?3),\n"
                                          "completion_output_json=NULL,completion_error=?4\n"
                                          "WHERE id=?1 AND (graph_node_id IS NULL OR graph_node_id=?2)\n"
                                          "AND (completion_status IN ('not_started','submitted')\n"
                                          "OR (?5=1 AND completion_status IN ('running','waiting_for_approval')))\n"
                                          "AND EXISTS(SELECT 1 FROM action_invocations\n"
                                          "WHERE result_interaction_id=?1 AND authoritative=1 AND agent_invoked=1)"};

// The node must equal ?3 here: a child whose node is NULL does not match, unlike in
// `fail_child_sql`. The status list leaves out finished and stopped children, so their outcome is
// not overwritten.
constexpr RunMoveStatement accept_child_on_restart_sql{
    RunMove::accept_child_on_restart,
    "UPDATE interactions SET completion_status='accepted',completion_output_json=?1,completion_error=NULL\n"
    "WHERE id=?2 AND graph_node_id=?3\n"
    "AND completion_status IN ('not_started','running','submitted','waiting_for_approval')"};

// Takes its parameters in the same order as the accepting statement (text, child, node) and has
// the same guards, so both outcomes apply to the same set of children.
constexpr RunMoveStatement fail_child_on_restart_sql{
    RunMove::fail_child_on_restart,
    "UPDATE interactions SET completion_status='failed',completion_output_json=NULL,completion_error=?1\n"
    "WHERE id=?2 AND graph_node_id=?3\n"
    "AND completion_status IN ('not_started','running','submitted','waiting_for_approval')"};

// Tells a child that was stopped from one that changed in some other way, after a restart update
// matched no row. EXISTS gives one row holding 0 or 1, even when the interaction is absent.
constexpr std::string_view stopped_without_output_sql =
    "SELECT EXISTS(SELECT 1 FROM interactions WHERE id=?1 AND completion_status='stopped'"
    " AND completion_output_json IS NULL)";

// The alias matches the name `RefusedChildRow` reads. The NOT NULL test is needed because the
// reader puts the node in a plain integer, which has no way to hold NULL.
constexpr std::string_view refused_children_sql =
    "SELECT i.id AS interaction_id,i.graph_node_id FROM interactions i\n"
    "JOIN action_invocations ai ON ai.result_interaction_id=i.id\n"
    "WHERE i.completion_status='failed' AND i.graph_node_id IS NOT NULL\n"
    "AND ai.authoritative=1 AND ai.agent_invoked=1 AND ai.graph_failure_pending=1\n"
    "ORDER BY i.id";

constexpr std::string_view mark_graph_failure_sql =
    "UPDATE action_invocations SET graph_failure_pending=1\n"
    "WHERE result_interaction_id=?1 AND authoritative=1";

// Testing for 1 makes the count meaningful: the first confirmation reports the cleared rows and a
// repeat reports 0. Once cleared, the child no longer appears in `refused_children_sql`.
constexpr std::string_view confirm_graph_failure_sql =
    "UPDATE action_invocations SET graph_failure_pending=0\n"
    "WHERE result_interaction_id=?1 AND graph_failure_pending=1";

template <class T>
using Result = std::expected<T, StorageError>;

// Rows changed by one statement; a failing statement is Database.
template <class... Params>
Result<std::int64_t> changed_rows(vostrek::sqlite::Session& session, std::string_view sql, const Params&... params) {
  auto changed = session.execute(sql, params...);
  if (!changed) return std::unexpected(StorageError::database(std::move(changed.error())));
  return *changed;
}

// The store is a parameter so that the coroutine's frame keeps its state.
boost::asio::awaitable<Result<std::vector<CompletionExecution>>> read_launched(SqliteProductStore store) {
  auto work = [](vostrek::sqlite::Session& tx) { return fetch_launched_recursive_executions(tx); };
  co_return co_await store.read<std::vector<CompletionExecution>>(std::move(work));
}

boost::asio::awaitable<Result<bool>> write_child_failure(SqliteProductStore store, UnlaunchedChildFailure failure) {
  // Checked before the write is queued: a refusal touches nothing.
  if (failure.safe_reason.empty()) co_return std::unexpected(conflict(conflict_text::failed_needs_reason));
  // Capturing by reference works because `failure` is a by-value parameter: it lives in this
  // coroutine's frame, which outlasts the awaited write.
  auto work = [&failure](vostrek::sqlite::Session& tx) { return fail_unlaunched_recursive_child_on(tx, failure); };
  co_return co_await store.write<bool>(std::move(work));
}

boost::asio::awaitable<Result<std::int64_t>> write_graph_failure_confirmation(SqliteProductStore store,
                                                                              product::InteractionId id) {
  auto work = [id](vostrek::sqlite::Session& tx) { return confirm_refused_child_graph_failure_on(tx, id); };
  co_return co_await store.write<std::int64_t>(std::move(work));
}

boost::asio::awaitable<Result<bool>> write_restart_settlement(SqliteProductStore store, product::InteractionId child,
                                                              std::string origin, RestartSettlement settlement,
                                                              std::string at) {
  // What the lambda captures by reference are by-value parameters held in the coroutine frame
  // until the write completes. Turning one of them into a reference parameter would tie it to the
  // caller's storage instead.
  auto work = [&](vostrek::sqlite::Session& tx) {
    return reconcile_completion_execution_on_restart_on(tx, child, origin, settlement, at);
  };
  co_return co_await store.write<bool>(std::move(work));
}

// Row adapter for `fetch_rows`, which takes a type with a static `read`.
struct RefusedChildRow {
  static Result<RefusedChild> read(const Row& row) {
    RefusedChild child;
    Columns columns(row);
    std::int64_t id = 0;
    if (!columns.read("interaction_id", id) || !columns.read("graph_node_id", child.graph_node_id)) {
      return std::unexpected(std::move(columns).error());
    }
    child.interaction_id = product::InteractionId{id};
    return child;
  }
};

boost::asio::awaitable<Result<std::vector<RefusedChild>>> read_refused_children(SqliteProductStore store) {
  auto work = [](vostrek::sqlite::Session& tx) { return fetch_refused_children_on(tx); };
  co_return co_await store.read<std::vector<RefusedChild>>(std::move(work));
}

}  // namespace

// Copies the identity and leaves out phase, results and times, so comparing two bindings is
// unaffected by how far the execution has progressed.
ExecutionBinding binding_of(const CompletionExecution& execution) {
  return ExecutionBinding{
      .graph_completion_id = execution.graph_completion_id,
      .harness_configuration_name = execution.harness_configuration_name,
      .harness_configuration_digest = execution.harness_configuration_digest,
      .model_execution_digest = execution.model_execution_digest,
      .permission_origin_digest = execution.permission_origin_digest,
  };
}

// Decodes in three steps: identity and phase text, then the two JSON columns, then reason and
// times. The first failure ends the read, and no partly filled record is returned.
std::expected<CompletionExecution, StorageError> execution_from_row(const Row& row) {
  CompletionExecution out;
  Columns columns(row);
  std::string phase;
  if (!columns.read("interaction_id", out.interaction_id) ||
      !columns.read("graph_completion_id", out.graph_completion_id) ||
      !columns.read("harness_configuration_name", out.harness_configuration_name) ||
      !columns.read("harness_configuration_digest", out.harness_configuration_digest) ||
      !columns.read("model_execution_digest", out.model_execution_digest) ||
      !columns.read("permission_origin_digest", out.permission_origin_digest) || !columns.read("phase", phase)) {
    return std::unexpected(std::move(columns).error());
  }
  // Unknown phase text fails the whole row. Falling back to the field's default would present a
  // damaged row as reserved, and callers treat a reserved execution as one that never launched.
  auto parsed_phase = parse_phase(phase);
  if (!parsed_phase) return std::unexpected(std::move(parsed_phase.error()));
  out.phase = *parsed_phase;
  // Both JSON columns follow the same path: NULL leaves the field empty, and text that cannot be
  // decoded fails the row. Each pair holds a pointer to the field it fills.
  for (auto [name, target] : {std::pair{std::string_view("attachment_json"), &out.attachment},
                              std::pair{std::string_view("settlement_json"), &out.settlement}}) {
    std::optional<std::string> text;
    if (!columns.read(name, text)) return std::unexpected(std::move(columns).error());
    auto decoded = decode_json(text);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    *target = std::move(*decoded);
  }
  if (!columns.read("safe_reason", out.safe_reason) || !columns.read("created_at", out.created_at) ||
      !columns.read("updated_at", out.updated_at)) {
    return std::unexpected(std::move(columns).error());
  }
  return out;
}

namespace {
// Lets the fetch templates use `execution_from_row`, which is a free function, where they expect a
// type with a static `read`.
struct ExecutionRow {
  static std::expected<CompletionExecution, StorageError> read(const Row& row) { return execution_from_row(row); }
};
}  // namespace

// Searches by comparing with `phase_name`, so writing and reading share one spelling. A new
// enumerator must be added to this list too, or rows stored in that phase will be refused.
std::expected<CompletionExecutionPhase, StorageError> parse_phase(std::string_view text) {
  for (auto phase : {CompletionExecutionPhase::reserved, CompletionExecutionPhase::launching,
                     CompletionExecutionPhase::attached, CompletionExecutionPhase::settled}) {
    if (text == phase_name(phase)) return phase;
  }
  return std::unexpected(
      StorageError::serialization("stored completion execution phase is invalid: " + std::string(text)));
}

std::expected<std::optional<json::SharedValue>, StorageError> decode_json(const std::optional<std::string>& text) {
  // SQL NULL means the column was not set. The JSON text `null` is a value, so it goes to the
  // reader and comes back as a filled optional; the two cases stay distinct.
  if (!text) return std::optional<json::SharedValue>{};
  auto value = json::read_text<json::SharedValue>(*text);
  if (!value) return std::unexpected(StorageError::serialization(value.error().with_path()));
  return std::optional<json::SharedValue>(std::move(*value));
}

std::expected<std::string, StorageError> encode_json(const json::SharedValue& value) {
  return encode_json_column(value.value());
}

std::expected<void, StorageError> validate_binding(const ExecutionBinding& binding) {
  // Zero is the default id in `ExecutionBinding`, so a binding that was never filled in is refused
  // here.
  if (binding.graph_completion_id <= 0 || binding.harness_configuration_name.empty() ||
      binding.harness_configuration_digest.empty() || binding.model_execution_digest.empty() ||
      binding.permission_origin_digest.empty()) {
    return std::unexpected(conflict(conflict_text::binding_incomplete));
  }
  return {};
}

// The strict check: a caller with the right origin but a different configuration or model digest
// is still refused. `require_origin` compares the origin alone.
std::expected<void, StorageError> require_binding(const CompletionExecution& stored, const ExecutionBinding& binding) {
  if (binding_of(stored) != binding) return std::unexpected(conflict(conflict_text::binding_history_mismatch));
  return {};
}

std::expected<void, StorageError> require_origin(const CompletionExecution& stored,
                                                 std::string_view permission_origin_digest) {
  if (stored.permission_origin_digest != permission_origin_digest) {
    return std::unexpected(conflict(conflict_text::origin_mismatch));
  }
  return {};
}

// Copies the text, so the error does not depend on the storage behind the view.
StorageError conflict(std::string_view text) { return StorageError::CompletionExecutionConflict{std::string(text)}; }

// The result has two layers: the outer one reports a failed read, the inner one is empty when the
// interaction has no execution. Callers must test both before using the row.
std::expected<std::optional<CompletionExecution>, StorageError> fetch_execution(vostrek::sqlite::Session& session,
                                                                                product::InteractionId interaction_id) {
  return fetch_optional_row<ExecutionRow>(session, fetch_execution_sql(), interaction_id.value);
}

std::expected<std::vector<CompletionExecution>, StorageError> executions_from_rows(
    vostrek::sqlite::Statement& statement) {
  std::vector<CompletionExecution> out;
  while (true) {
    auto row = statement.step();
    // `row` itself is empty when the step failed; the value inside it is empty when the statement
    // has no more rows. Only the second case is a normal end, and it returns the list gathered so
    // far.
    if (!row) return std::unexpected(StorageError::database(std::move(row.error())));
    if (!*row) return out;
    auto execution = execution_from_row(**row);
    if (!execution) return std::unexpected(std::move(execution.error()));
    out.push_back(std::move(*execution));
  }
}

std::expected<std::vector<CompletionExecution>, StorageError> fetch_launched_recursive_executions(
    vostrek::sqlite::Session& session) {
  return fetch_rows<ExecutionRow>(session, launched_recursive_sql());
}

boost::asio::awaitable<std::expected<std::vector<CompletionExecution>, StorageError>>
launched_recursive_completion_executions(const SqliteProductStore& store) {
  // This is a plain function that copies the store into the coroutine it calls. The copy is made
  // before the awaitable is returned, so the caller's reference need not live until it is awaited.
  return read_launched(store);
}

std::expected<void, StorageError> reserve_execution_on(vostrek::sqlite::Session& session,
                                                       product::InteractionId interaction_id,
                                                       const ExecutionBinding& binding, std::string_view at) {
  // Runs before the insert, so an incomplete identity is reported as a conflict and not as a
  // database error. No row count is checked afterwards, because a plain single-row insert either
  // adds its row or fails.
  if (auto complete = validate_binding(binding); !complete) return complete;
  auto inserted = changed_rows(session, reserve_sql, interaction_id.value, binding.graph_completion_id,
                               binding.harness_configuration_name, binding.harness_configuration_digest,
                               binding.model_execution_digest, binding.permission_origin_digest, at);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

std::expected<bool, StorageError> start_launch_on(vostrek::sqlite::Session& session,
                                                  product::InteractionId interaction_id,
                                                  std::string_view permission_origin_digest, std::string_view at) {
  auto changed = changed_rows(session, start_launch_sql, at, interaction_id.value, permission_origin_digest);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // False does not tell the cases apart: the row may be absent, owned by another origin, or past
  // 'reserved'. A caller that needs the reason must read the row.
  return *changed == 1;
}

std::expected<bool, StorageError> attach_execution_on(vostrek::sqlite::Session& session,
                                                      product::InteractionId interaction_id,
                                                      CompletionExecutionPhase read_phase,
                                                      const json::SharedValue& attachment, std::string_view at) {
  // The phase comes from the caller's earlier read, not from the table; the update's guard then
  // checks that it still holds.
  if (read_phase == CompletionExecutionPhase::reserved) {
    return std::unexpected(conflict(conflict_text::attach_before_launch));
  }
  auto text = encode_json(attachment);
  if (!text) return std::unexpected(std::move(text.error()));
  // A settlement may land before the attachment: it keeps its phase.
  const auto next = read_phase == CompletionExecutionPhase::launching ? CompletionExecutionPhase::attached : read_phase;
  // A row read as launching becomes attached only if it is still launching. If a settlement landed
  // after that read, no row matches and the result is false; a call with the phase read again as
  // settled can then store the attachment and leave the row settled.
  auto changed =
      changed_rows(session, attach_sql, *text, phase_name(next), at, interaction_id.value, phase_name(read_phase));
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed == 1;
}

std::expected<bool, StorageError> settle_execution_on(vostrek::sqlite::Session& session,
                                                      product::InteractionId interaction_id,
                                                      const ExecutionSettlement& settlement) {
  // The request's content is checked before its phase, so an empty request is a conflict even when
  // the expected phase is settled, where a well-formed one returns false.
  if (!settlement.settlement && !settlement.safe_reason) {
    return std::unexpected(conflict(conflict_text::settlement_empty));
  }
  // A reason that is present but empty is refused even beside a settlement.
  if (settlement.safe_reason && settlement.safe_reason->empty()) {
    return std::unexpected(conflict(conflict_text::failed_needs_reason));
  }
  if (settlement.expected_phase == CompletionExecutionPhase::reserved) {
    return std::unexpected(conflict(conflict_text::settle_before_launch));
  }
  // A settled row holds a settlement or a reason, so the guard below never
  // matches it again.
  if (settlement.expected_phase == CompletionExecutionPhase::settled) return false;
  // Stays empty when only a reason is given, which binds NULL and leaves `settlement_json` unset.
  std::optional<std::string> text;
  if (settlement.settlement) {
    auto encoded = encode_json(*settlement.settlement);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    text = std::move(*encoded);
  }
  auto changed = changed_rows(session, settle_sql, text, settlement.safe_reason, settlement.at, interaction_id.value,
                              phase_name(settlement.expected_phase), settlement.permission_origin_digest);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed == 1;
}

std::expected<bool, StorageError> fail_reserved_execution_on(vostrek::sqlite::Session& session,
                                                             product::InteractionId interaction_id,
                                                             std::string_view safe_reason, std::string_view at) {
  if (safe_reason.empty()) return std::unexpected(conflict(conflict_text::failed_needs_reason));
  // Zero rows is an ordinary answer here: `fail_unlaunched_recursive_child_on` calls this even
  // when there may be no reserved execution.
  auto changed = changed_rows(session, fail_reserved_sql, safe_reason, at, interaction_id.value);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed == 1;
}

std::expected<bool, StorageError> fail_unlaunched_recursive_child_on(vostrek::sqlite::Session& session,
                                                                     const UnlaunchedChildFailure& failure) {
  if (failure.safe_reason.empty()) return std::unexpected(conflict(conflict_text::failed_needs_reason));
  // Read under the write lock: a launch cannot move the execution between
  // this read and the updates below.
  auto execution = fetch_execution(session, failure.interaction_id);
  if (!execution) return std::unexpected(std::move(execution.error()));
  // A child with no execution row was never reserved, so it goes on to the update. A reserved one
  // does too.
  if (*execution) {
    const auto phase = (*execution)->phase;
    if (phase == CompletionExecutionPhase::launching || phase == CompletionExecutionPhase::attached) return false;
    // With `include_started`, a settled execution does not block the failure: the child may still
    // be in a started status although its execution has ended. The child's own status then decides
    // whether the update matches.
    if (phase == CompletionExecutionPhase::settled && !failure.include_started) return false;
  }
  // The flag is bound as 1 or 0 because the statement tests `?5=1`.
  auto failed = changed_rows(session, fail_child_sql.sql, failure.interaction_id.value, failure.graph_node_id,
                             failure.harness_configuration_name, failure.safe_reason, failure.include_started ? 1 : 0);
  if (!failed) return std::unexpected(std::move(failed.error()));
  // The child is updated first so that its guards decide for the whole operation. Settling the
  // execution before this test could end a reservation whose child was then left alone.
  if (*failed == 0) return false;
  // No execution, or one settled already, is left as it is.
  auto settled = fail_reserved_execution_on(session, failure.interaction_id, failure.safe_reason, failure.settled_at);
  if (!settled) return std::unexpected(std::move(settled.error()));
  if (failure.mark_graph_failure_pending) {
    // The count needs no check: the update of the child has just required an authoritative
    // invocation with this result id, so there is a row to mark.
    auto marked = changed_rows(session, mark_graph_failure_sql, failure.interaction_id.value);
    if (!marked) return std::unexpected(std::move(marked.error()));
  }
  return true;
}

boost::asio::awaitable<std::expected<bool, StorageError>> fail_unlaunched_recursive_child(
    const SqliteProductStore& store, UnlaunchedChildFailure failure) {
  return write_child_failure(store, std::move(failure));
}

std::expected<bool, StorageError> reconcile_completion_execution_on_restart_on(
    vostrek::sqlite::Session& session, product::InteractionId child, std::string_view permission_origin_digest,
    const RestartSettlement& settlement, std::string_view at) {
  // The stored row supplies the phase for the settle guard and the graph completion id that the
  // child's node must equal.
  auto execution = fetch_execution(session, child);
  if (!execution) return std::unexpected(std::move(execution.error()));
  if (!*execution) return std::unexpected(conflict(conflict_text::restart_missing));
  const CompletionExecution& stored = **execution;
  // Ownership comes before the phase, so a caller with the wrong origin gets a conflict even for a
  // settled row, not the harmless false.
  if (auto owned = require_origin(stored, permission_origin_digest); !owned) return std::unexpected(owned.error());
  switch (stored.phase) {
    // Makes a repeated reconciliation harmless: it ends here before the new outcome is examined,
    // even if that outcome differs from the stored one.
    case CompletionExecutionPhase::settled:
      return false;
    case CompletionExecutionPhase::reserved:
      return std::unexpected(conflict(conflict_text::restart_not_launched));
    case CompletionExecutionPhase::launching:
    case CompletionExecutionPhase::attached:
      break;
  }
  // The presence of an output decides, not its content, so an output holding a JSON null still
  // counts as accepted.
  const bool accepted = settlement.output.has_value();
  if (!accepted && settlement.safe_reason.empty())
    return std::unexpected(conflict(conflict_text::restart_needs_reason));
  std::optional<std::string> output_text;
  if (accepted) {
    auto encoded = encode_json(*settlement.output);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    output_text = std::move(*encoded);
  }
  // One of `output_text` and `reason` is set and the other stays NULL. On acceptance any text in
  // `safe_reason` is ignored, so the row does not carry both a result and a failure.
  std::optional<std::string> reason;
  if (!accepted) reason = settlement.safe_reason;
  auto settled = changed_rows(session, settle_sql, output_text, reason, at, child.value, phase_name(stored.phase),
                              std::optional<std::string>(std::string(permission_origin_digest)));
  if (!settled) return std::unexpected(std::move(settled.error()));
  // The row was in a launched phase when read, so a count of 0 means the guards no longer hold.
  // Stopping here keeps the child from being moved by a caller that did not settle the execution.
  if (*settled != 1) return std::unexpected(conflict(conflict_text::restart_lost));
  // The execution's graph completion id is compared with the child's `graph_node_id`, so a child
  // attached to a different node is not changed.
  auto moved = accepted ? changed_rows(session, accept_child_on_restart_sql.sql, *output_text, child.value,
                                       stored.graph_completion_id)
                        : changed_rows(session, fail_child_on_restart_sql.sql, settlement.safe_reason, child.value,
                                       stored.graph_completion_id);
  if (!moved) return std::unexpected(std::move(moved.error()));
  if (*moved == 1) return true;
  // A child the user stopped keeps its stop; only a failure agrees with it.
  auto stopped = fetch_scalar<bool>(session, stopped_without_output_sql, child.value);
  if (!stopped) return std::unexpected(std::move(stopped.error()));
  // The execution stays settled with the failure reason while the child keeps 'stopped', and the
  // call still reports true because it did settle the execution.
  if (!accepted && stopped->value_or(false)) return true;
  // The settle update has already run in this session. The caller must roll back on this error, or
  // the execution would be settled while its child had not moved.
  return std::unexpected(conflict(conflict_text::restart_interaction_changed));
}

boost::asio::awaitable<std::expected<bool, StorageError>> reconcile_completion_execution_on_restart(
    const SqliteProductStore& store, product::InteractionId child, std::string permission_origin_digest,
    RestartSettlement settlement, std::string at) {
  return write_restart_settlement(store, child, std::move(permission_origin_digest), std::move(settlement),
                                  std::move(at));
}

std::expected<std::vector<RefusedChild>, StorageError> fetch_refused_children_on(vostrek::sqlite::Session& session) {
  return fetch_rows<RefusedChildRow>(session, refused_children_sql);
}

boost::asio::awaitable<std::expected<std::vector<RefusedChild>, StorageError>> refused_children_awaiting_graph_failure(
    const SqliteProductStore& store) {
  return read_refused_children(store);
}

std::expected<std::int64_t, StorageError> confirm_refused_child_graph_failure_on(
    vostrek::sqlite::Session& session, product::InteractionId result_interaction_id) {
  return changed_rows(session, confirm_graph_failure_sql, result_interaction_id.value);
}

boost::asio::awaitable<std::expected<std::int64_t, StorageError>> confirm_refused_child_graph_failure(
    const SqliteProductStore& store, product::InteractionId result_interaction_id) {
  return write_graph_failure_confirmation(store, result_interaction_id);
}

// The array is static because the span only points at it; a local array would be gone on return.
// It lists the statements here that write `completion_status`, so a new one that does so must be
// added by hand.
std::span<const RunMoveStatement> run_move_statements() noexcept {
  static constexpr RunMoveStatement statements[] = {fail_child_sql, accept_child_on_restart_sql,
                                                    fail_child_on_restart_sql};
  return statements;
}

}  // namespace vostrek::app_server::storage::sqlite::completion_executions

namespace vostrek::app_server::storage::sqlite {

// Unlike the free functions above, this member coroutine holds only a pointer to the store, so the
// store object must stay alive until the awaitable finishes. An interaction without an execution
// gives an empty optional, not an error.
boost::asio::awaitable<std::expected<std::optional<CompletionExecution>, StorageError>>
SqliteProductStore::get_completion_execution(product::InteractionId id) const {
  auto work = [id](vostrek::sqlite::Session& tx) { return completion_executions::fetch_execution(tx, id); };
  auto execution = co_await read<std::optional<CompletionExecution>>(std::move(work));
  co_return execution;
}

}  // namespace vostrek::app_server::storage::sqlite
