/*
 * Answers which interaction attempts still owe an execution lease and records when such a lease is
 * reconciled. One SQL condition, shared by the single-attempt read, the full listing and the
 * update, decides what is owed, so a debt that a read returned stays acknowledgeable until its row
 * changes. DebtRow turns the columns of either read into an ExecutionLeaseDebt. The coroutines
 * hand the statements to the store's read or write and pass storage errors on to the caller.
 */
#include "app_server/storage/sqlite/runs/execution_leases.h"

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/store.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite::execution_leases {

namespace {

using vostrek::sqlite::Session;

template <class T>
using Result = std::expected<T, StorageError>;

// The debt condition, over attempt `a`.
#define VOSTREK_LEASE_OWED                                                            \
  "a.execution_lease_id IS NOT NULL AND a.execution_lease_reconciled_at IS NULL AND " \
  "(a.outcome<>'running' OR a.native_wait_ended_at IS NOT NULL)"

constexpr std::string_view leases_debt =
    "SELECT a.id AS attempt_id,i.thread_id AS thread_id,a.execution_lease_id AS execution_lease_id "
    "FROM interaction_attempts a JOIN interactions i ON i.id=a.interaction_id WHERE a.id=?1 AND " VOSTREK_LEASE_OWED;

constexpr std::string_view leases_debts =
    "SELECT a.id AS attempt_id,i.thread_id AS thread_id,a.execution_lease_id AS execution_lease_id "
    "FROM interaction_attempts a JOIN interactions i ON i.id=a.interaction_id WHERE " VOSTREK_LEASE_OWED
    " ORDER BY a.id";

// The lease id and the owed condition are tested again inside the update, so an outdated id or a
// repeated call changes no row. If attempt 7 owes lease 'L1', binding 'L2' changes 0 rows, 'L1'
// changes 1, and 'L1' again changes 0 because the reconciled time is no longer null.
constexpr std::string_view leases_acknowledge =
    "UPDATE interaction_attempts AS a SET execution_lease_reconciled_at=?3 WHERE a.id=?1 AND a.execution_lease_id=?2 "
    "AND " VOSTREK_LEASE_OWED;

#undef VOSTREK_LEASE_OWED

struct DebtRow {
  // Columns are looked up by name, so both selects must keep these aliases.
  static std::expected<ExecutionLeaseDebt, vostrek::sqlite::SqliteError> read(const vostrek::sqlite::Row& row) {
    vostrek::sqlite::ColumnReader columns(row);
    return columns.finish(ExecutionLeaseDebt{
        .attempt_id = columns.get<std::int64_t>("attempt_id"),
        .thread_id = columns.get<std::int64_t>("thread_id"),
        .execution_lease_id = columns.get<std::string>("execution_lease_id"),
    });
  }
};

}  // namespace

boost::asio::awaitable<Result<std::optional<ExecutionLeaseDebt>>> execution_lease_debt(const SqliteProductStore& store,
                                                                                       std::int64_t attempt_id) {
  auto read = [attempt_id](Session& session) { return fetch_optional_row<DebtRow>(session, leases_debt, attempt_id); };
  co_return co_await store.read<std::optional<ExecutionLeaseDebt>>(std::move(read));
}

boost::asio::awaitable<Result<std::vector<ExecutionLeaseDebt>>> unreconciled_execution_lease_debts(
    const SqliteProductStore& store) {
  auto read = [](Session& session) { return fetch_rows<DebtRow>(session, leases_debts); };
  co_return co_await store.read<std::vector<ExecutionLeaseDebt>>(std::move(read));
}

boost::asio::awaitable<Result<bool>> acknowledge_execution_lease_reconciled(const SqliteProductStore& store,
                                                                            std::int64_t attempt_id,
                                                                            std::string execution_lease_id,
                                                                            std::string now) {
  auto work = [&](Session& session) -> Result<bool> {
    // The captured references point at parameters in the coroutine's frame, which lives until the
    // awaited write ends.
    auto changed = session.execute(leases_acknowledge, attempt_id, execution_lease_id, now);
    if (!changed) return std::unexpected(StorageError::database(std::move(changed.error())));
    // No matching row is an ordinary false; only a failed statement becomes an error.
    return *changed == 1;
  };
  co_return co_await store.write<bool>(std::move(work));
}

}  // namespace vostrek::app_server::storage::sqlite::execution_leases
