#pragma once
// The writes of a run's approval log: a request stored once with the move
// of its interaction to waiting for approval, a resolution stored once with
// the move its outcome makes, and the abort of every request a run left
// open. Each is one write of the store's road: a refusal undoes the rows it
// inserted, so a request is never left without its status move.
//
// Conflicts are ApprovalConflict with the texts below; the `_on` bodies run
// on the caller's session and never begin or commit.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/async/awaitable_fwd.h"

#include "app_server/records/approval/approval_request.h"
#include "app_server/records/approval/approval_resolution.h"
#include "app_server/records/ids.h"
#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
struct RunMoveStatement;
}  // namespace vostrek::app_server::storage::sqlite

namespace vostrek::app_server::storage::sqlite::approval_records {

inline constexpr std::string_view uncorrelated_request = "request correlation does not identify one stored interaction";

// The stored receipt when the same request was stored before; else the new
// request without a resolution.
[[nodiscard]] std::expected<approval::ApprovalReceipt, StorageError> record_approval_request_on(
    vostrek::sqlite::Session& session, const approval::ApprovalRequest& request);
// The receipt with the resolution; an equal one stored before writes
// nothing.
[[nodiscard]] std::expected<approval::ApprovalReceipt, StorageError> record_approval_resolution_on(
    vostrek::sqlite::Session& session, const approval::ApprovalResolution& resolution);
// Resolves every unresolved request (of the interaction, else of all) as
// aborted by the host, and fails the interactions that waited for them
// (`restart_recovery`: an authoritative leased invocation's result goes
// back to submitted). The number of requests aborted.
[[nodiscard]] std::expected<std::uint64_t, StorageError> abort_pending_approvals_on(
    vostrek::sqlite::Session& session, std::optional<product::InteractionId> interaction, std::string_view rationale,
    bool restart_recovery, std::string_view now);

// The store forms: one write of the road each.
[[nodiscard]] async::Awaitable<std::expected<approval::ApprovalReceipt, StorageError>> record_approval_request(
    const SqliteProductStore& store, approval::ApprovalRequest request);
[[nodiscard]] async::Awaitable<std::expected<approval::ApprovalReceipt, StorageError>> record_approval_resolution(
    const SqliteProductStore& store, approval::ApprovalResolution resolution);
[[nodiscard]] async::Awaitable<std::expected<std::uint64_t, StorageError>> abort_pending_approvals(
    const SqliteProductStore& store, std::optional<product::InteractionId> interaction, std::string rationale,
    bool restart_recovery, std::string now);
// One request by id, in a read of its own.
[[nodiscard]] async::Awaitable<std::expected<std::optional<approval::ApprovalReceipt>, StorageError>> get_approval(
    const SqliteProductStore& store, std::string request_id);

// The end of a run's native wait for one attempt: finishes the attempt of
// a failed or stopped interaction, else marks the wait ended. True when
// the attempt row changed; false when it is not running or its wait ended.
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> end_attempt_native_wait(
    const SqliteProductStore& store, std::int64_t attempt_id, std::string now);
// The error of the interaction's stop request.
[[nodiscard]] async::Awaitable<std::expected<void, StorageError>> record_stop_error(const SqliteProductStore& store,
                                                                                    product::InteractionId interaction,
                                                                                    std::string error);

}  // namespace vostrek::app_server::storage::sqlite::approval_records
