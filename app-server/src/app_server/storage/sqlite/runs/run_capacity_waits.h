#pragma once
// The durable half of the run capacity: a run that waits for a slot stands
// "queued" with one `run_capacity_waits` row, so the interface shows it as
// queued for capacity and a restart knows which runs never started. The
// moves are guarded: a lost race or a repeated call changes no row and
// answers false.
//
// The `_on` functions run on the session their caller passes; the store
// forms run the same body as one write of the store's write road, in its
// own savepoint, so a failing later statement leaves nothing of the write.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "app_server/records/ids.h"
#include "app_server/storage/storage_error.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
}

namespace vostrek::app_server::storage::sqlite::run_capacity_waits {

// "submitted" to "queued" with a wait row, while no stop request without
// error stands and the thread was not imported. True when the row moved.
[[nodiscard]] std::expected<bool, StorageError> queue_for_capacity_on(vostrek::sqlite::Session& session,
                                                                      product::InteractionId id);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> queue_for_capacity(const SqliteProductStore& store,
                                                                                     product::InteractionId id);

// A waiting run's slot: "queued" with a wait row back to "submitted",
// clearing the error; the wait row goes whether or not the row moved. True
// when it moved.
[[nodiscard]] std::expected<bool, StorageError> claim_capacity_run_on(vostrek::sqlite::Session& session,
                                                                      product::InteractionId id);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> claim_capacity_run(const SqliteProductStore& store,
                                                                                     product::InteractionId id);

// Start-up: every "queued" run that is not an agent's invocation result
// and not of an imported thread becomes "paused" with `message`, and every
// wait row goes, since the new process holds no slots and no waiters. The
// number of runs paused.
[[nodiscard]] std::expected<std::int64_t, StorageError> pause_queued_runs_on(vostrek::sqlite::Session& session,
                                                                             std::string_view message);
[[nodiscard]] async::Awaitable<std::expected<std::int64_t, StorageError>> pause_queued_runs(
    const SqliteProductStore& store, std::string message);

}  // namespace vostrek::app_server::storage::sqlite::run_capacity_waits
