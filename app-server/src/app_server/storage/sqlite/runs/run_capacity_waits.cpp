/*
 * Each `_on` body runs a guarded UPDATE on `interactions` first and then brings
 * `run_capacity_waits` in line with it, and the UPDATE's row count becomes the answer. The
 * coroutine of the same name only wraps that body in a lambda and hands it to the store's write.
 * The three UPDATEs are named constants, so the list returned at the end holds the same SQL that
 * the bodies execute.
 */
#include "app_server/storage/sqlite/runs/run_capacity_waits.h"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/storage/sqlite/runs/run_moves.h"
#include "app_server/storage/sqlite/store.h"
#include "support/sqlite/session.h"

namespace vostrek::app_server::storage::sqlite::run_capacity_waits {

namespace {

using vostrek::sqlite::Session;

template <class T>
using Result = std::expected<T, StorageError>;

// A stop request blocks the move only while its `error` is NULL. A submitted run whose one request
// carries an error can still be queued; with an open request the UPDATE matches 0 rows.
constexpr RunMoveStatement waits_queue{
    RunMove::queue_for_capacity,
    "UPDATE interactions SET completion_status='queued' WHERE id=?1 AND completion_status='submitted' "
    "AND NOT EXISTS(SELECT 1 FROM interaction_stop_requests stop "
    "WHERE stop.interaction_id=interactions.id AND stop.error IS NULL) "
    "AND thread_id IN (SELECT id FROM threads WHERE conversation_import_id IS NULL)"};

// A wait row that is already there counts as success, so a leftover one cannot fail the queueing.
constexpr std::string_view waits_insert =
    "INSERT INTO run_capacity_waits(interaction_id) VALUES (?1) ON CONFLICT(interaction_id) DO NOTHING";

constexpr RunMoveStatement waits_claim{
    RunMove::claim_capacity_run,
    "UPDATE interactions SET completion_status='submitted',completion_error=NULL "
    "WHERE id=?1 AND completion_status='queued' "
    "AND EXISTS(SELECT 1 FROM run_capacity_waits wait WHERE wait.interaction_id=interactions.id)"};

constexpr std::string_view waits_delete = "DELETE FROM run_capacity_waits WHERE interaction_id=?1";

// Here ?1 is the message, not an id: the statement covers the whole table. It does not ask for a
// wait row, so a queued run without one is paused too.
constexpr RunMoveStatement waits_pause{
    RunMove::pause_queued_runs,
    "UPDATE interactions SET completion_status='paused',completion_error=?1 WHERE completion_status='queued' "
    "AND NOT EXISTS(SELECT 1 FROM action_invocations run "
    "WHERE run.result_interaction_id=interactions.id AND run.agent_invoked=1) "
    "AND thread_id IN (SELECT id FROM threads WHERE conversation_import_id IS NULL)"};

constexpr std::string_view waits_delete_all = "DELETE FROM run_capacity_waits";

StorageError waits_database(vostrek::sqlite::SqliteError error) { return StorageError::database(std::move(error)); }

}  // namespace

Result<bool> queue_for_capacity_on(Session& session, product::InteractionId id) {
  auto queued = session.execute(waits_queue.sql, id.value);
  if (!queued) return std::unexpected(waits_database(std::move(queued.error())));
  // Returning before the insert keeps a run that did not move from getting a wait row.
  if (*queued != 1) return false;
  auto inserted = session.execute(waits_insert, id.value);
  // The status has already changed at this point and nothing here undoes it, so a direct caller
  // must roll back on an error.
  if (!inserted) return std::unexpected(waits_database(std::move(inserted.error())));
  return true;
}

async::Awaitable<Result<bool>> queue_for_capacity(const SqliteProductStore& store, product::InteractionId id) {
  auto work = [id](Session& session) { return queue_for_capacity_on(session, id); };
  auto writing = store.write<bool>(std::move(work));
  co_return co_await std::move(writing);
}

Result<bool> claim_capacity_run_on(Session& session, product::InteractionId id) {
  auto claimed = session.execute(waits_claim.sql, id.value);
  if (!claimed) return std::unexpected(waits_database(std::move(claimed.error())));
  // The delete must follow the claim, whose guard needs the wait row. For a run that left "queued"
  // some other way, the claim changes 0 rows, the delete still clears the row, and the answer is
  // false.
  auto deleted = session.execute(waits_delete, id.value);
  if (!deleted) return std::unexpected(waits_database(std::move(deleted.error())));
  return *claimed == 1;
}

async::Awaitable<Result<bool>> claim_capacity_run(const SqliteProductStore& store, product::InteractionId id) {
  auto work = [id](Session& session) { return claim_capacity_run_on(session, id); };
  auto writing = store.write<bool>(std::move(work));
  co_return co_await std::move(writing);
}

Result<std::int64_t> pause_queued_runs_on(Session& session, std::string_view message) {
  auto paused = session.execute(waits_pause.sql, message);
  if (!paused) return std::unexpected(waits_database(std::move(paused.error())));
  // Queued runs that the pause skipped lose their wait rows as well, after which `waits_claim` no
  // longer matches them. The returned number counts paused runs, not deleted rows.
  auto deleted = session.execute(waits_delete_all);
  if (!deleted) return std::unexpected(waits_database(std::move(deleted.error())));
  return *paused;
}

async::Awaitable<Result<std::int64_t>> pause_queued_runs(const SqliteProductStore& store, std::string message) {
  // The reference is valid because `message` lives in the coroutine frame until the awaited write
  // has finished.
  auto work = [&message](Session& session) { return pause_queued_runs_on(session, message); };
  auto writing = store.write<std::int64_t>(std::move(work));
  co_return co_await std::move(writing);
}

// The array is static, so the span outlives the call. A new status UPDATE has to be added here by
// hand.
std::span<const RunMoveStatement> run_move_statements() noexcept {
  static constexpr RunMoveStatement statements[] = {waits_queue, waits_claim, waits_pause};
  return statements;
}

}  // namespace vostrek::app_server::storage::sqlite::run_capacity_waits
