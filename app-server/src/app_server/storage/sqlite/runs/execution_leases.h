#pragma once
// The execution leases finished attempts owe the harness service. An
// attempt owes its lease while it has one, its release is not recorded,
// and either it is no longer "running" or its native wait has ended; the
// record of the release (`execution_lease_reconciled_at`) is written once
// and ends the debt. Reads run on a pooled connection outside any
// transaction; the acknowledgement is one write of the store's road.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app_server/storage/storage_error.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
}

namespace vostrek::app_server::storage::sqlite::execution_leases {

// One owed lease: the harness names the session by the thread.
struct ExecutionLeaseDebt {
  std::int64_t attempt_id = 0;
  std::int64_t thread_id = 0;
  std::string execution_lease_id;

  friend bool operator==(const ExecutionLeaseDebt&, const ExecutionLeaseDebt&) = default;
};

// The attempt's debt; none for an unknown attempt or one that owes nothing.
[[nodiscard]] async::Awaitable<std::expected<std::optional<ExecutionLeaseDebt>, StorageError>> execution_lease_debt(
    const SqliteProductStore& store, std::int64_t attempt_id);

// Every debt, by ascending attempt id.
[[nodiscard]] async::Awaitable<std::expected<std::vector<ExecutionLeaseDebt>, StorageError>>
unreconciled_execution_lease_debts(const SqliteProductStore& store);

// Records the release of `execution_lease_id` at `now` while the attempt
// still owes exactly that lease; true when it did.
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> acknowledge_execution_lease_reconciled(
    const SqliteProductStore& store, std::int64_t attempt_id, std::string execution_lease_id, std::string now);

}  // namespace vostrek::app_server::storage::sqlite::execution_leases
