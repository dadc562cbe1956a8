/*
 * Every move here is a single UPDATE whose WHERE clause carries all its preconditions, so no
 * earlier read can go stale, and the changed-row count is the result. A message's receipts can be
 * rebound only while it is "submitted"; the claim then takes it to "running", and a failed
 * activation may bring it back with an error text that the next claim clears. The model check is
 * the one read, and it goes through the store's read instead of its write.
 */
#include "app_server/storage/sqlite/runs/run_claims.h"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/runs/run_moves.h"
#include "app_server/storage/sqlite/store.h"
#include "support/sqlite/session.h"

namespace vostrek::app_server::storage::sqlite::run_claims {

namespace {

using vostrek::sqlite::Session;

template <class T>
using Result = std::expected<T, StorageError>;

// Of two claims of one run, the second finds "running" and changes 0 rows. A missing receipt or
// another harness name gives the same 0, so false alone does not tell the caller which condition
// failed.
constexpr RunMoveStatement claims_running{
    RunMove::claim_interaction_running,
    "UPDATE interactions SET completion_status='running',completion_error=NULL "
    "WHERE id=?1 AND completion_status='submitted' AND graph_node_id IS NOT NULL "
    "AND harness_configuration_name=?2 AND harness_configuration_digest IS NOT NULL "
    "AND effective_execution_digest IS NOT NULL AND effective_permission_receipt_json IS NOT NULL"};

// Both flags must stand on the same `action_invocations` row. One row with a lease but no
// authority beside another with authority but no lease does not match.
constexpr RunMoveStatement claims_preserve_invocation{
    RunMove::preserve_failed_activation,
    "UPDATE interactions SET completion_status='submitted',completion_error=?2 "
    "WHERE id=?1 AND completion_status='running' "
    "AND EXISTS(SELECT 1 FROM action_invocations run WHERE run.result_interaction_id=interactions.id "
    "AND run.graph_lease_required=1 AND run.authoritative=1)"};

// This shares its move value and its parameter order (?1 id, ?2 error) with the statement above,
// which lets the caller swap just the SQL.
constexpr RunMoveStatement claims_preserve_identified{
    RunMove::preserve_failed_activation,
    "UPDATE interactions SET completion_status='submitted',completion_error=?2 "
    "WHERE id=?1 AND completion_status='running' AND input_identity IS NOT NULL AND input_digest IS NOT NULL"};

// The node in ?2 is compared, never written: for a run on node 4, receipts naming node 5 change
// nothing and the old ones stay. Any invocation or attempt row blocks the rebinding, whatever its
// state.
constexpr RunMoveStatement claims_rebind{
    RunMove::rebind_message_receipts,
    "UPDATE interactions SET harness_configuration_name=?3,harness_configuration_digest=?4,"
    "effective_execution_digest=?5,effective_permission_receipt_json=?6 "
    "WHERE id=?1 AND graph_node_id=?2 AND completion_status='submitted' "
    "AND NOT EXISTS(SELECT 1 FROM action_invocations run WHERE run.result_interaction_id=interactions.id) "
    "AND NOT EXISTS(SELECT 1 FROM interaction_submitted_input_attempts attempt "
    "WHERE attempt.interaction_id=interactions.id)"};

// The inner joins need both the source and the result to exist. The outer EXISTS still yields one
// row for an unknown id, with the value 0.
constexpr std::string_view claims_model_free =
    "SELECT EXISTS(SELECT 1 FROM action_invocations run "
    "JOIN interactions source ON source.id=run.source_interaction_id "
    "JOIN interactions result ON result.id=run.result_interaction_id "
    "WHERE run.result_interaction_id=?1 AND run.authoritative=1 AND source.thread_id=result.thread_id "
    "AND source.completion_status='accepted' AND source.graph_node_id IS NOT NULL "
    "AND source.model_provider_id IS NULL AND source.provider_model_id IS NULL AND source.model_family_id IS NULL "
    "AND result.model_provider_id IS NULL AND result.provider_model_id IS NULL "
    "AND result.model_family_id IS NULL) AS model_free";

StorageError claims_database(vostrek::sqlite::SqliteError error) { return StorageError::database(std::move(error)); }

// The row reader for `fetch_optional_row`. It looks the column up by name, so the string must
// match the `AS model_free` alias in the query.
struct ModelFreeRow {
  static std::expected<bool, vostrek::sqlite::SqliteError> read(const vostrek::sqlite::Row& row) {
    auto value = row.get<std::int64_t>("model_free");
    if (!value) return std::unexpected(std::move(value.error()));
    return *value != 0;
  }
};

}  // namespace

async::Awaitable<Result<bool>> claim_interaction_running(const SqliteProductStore& store, product::InteractionId id,
                                                         std::string harness_configuration_name) {
  // Capturing by reference works because the parameters stay in the coroutine frame until the
  // `co_await` below completes. The write must therefore not be started and left unawaited.
  auto work = [&](Session& session) -> Result<bool> {
    auto changed = session.execute(claims_running.sql, id.value, harness_configuration_name);
    if (!changed) return std::unexpected(claims_database(std::move(changed.error())));
    return *changed == 1;
  };
  auto writing = store.write<bool>(std::move(work));
  co_return co_await std::move(writing);
}

async::Awaitable<Result<std::int64_t>> preserve_failed_activation(const SqliteProductStore& store,
                                                                  product::InteractionId id, PreservedKind kind,
                                                                  std::string error) {
  // Every kind other than `invocation` falls to the identified statement, so a new enumerator
  // needs its own branch here.
  const std::string_view sql =
      kind == PreservedKind::invocation ? claims_preserve_invocation.sql : claims_preserve_identified.sql;
  auto work = [&](Session& session) -> Result<std::int64_t> {
    auto changed = session.execute(sql, id.value, error);
    if (!changed) return std::unexpected(claims_database(std::move(changed.error())));
    // Zero is a normal result, not an error: the run was no longer "running" or does not fit the
    // kind.
    return *changed;
  };
  auto writing = store.write<std::int64_t>(std::move(work));
  co_return co_await std::move(writing);
}

async::Awaitable<Result<bool>> rebind_message_receipts(const SqliteProductStore& store, product::InteractionId id,
                                                       MessageReceipts receipts) {
  auto work = [&](Session& session) -> Result<bool> {
    // The arguments bind by position, ?1 to ?6. The node comes second because it is part of the
    // guard; the four values after it are the ones written.
    auto changed = session.execute(claims_rebind.sql, id.value, receipts.graph_node_id,
                                   receipts.harness_configuration_name, receipts.harness_configuration_digest,
                                   receipts.effective_execution_digest, receipts.effective_permission_receipt_json);
    if (!changed) return std::unexpected(claims_database(std::move(changed.error())));
    return *changed == 1;
  };
  auto writing = store.write<bool>(std::move(work));
  co_return co_await std::move(writing);
}

async::Awaitable<Result<bool>> is_model_free_invocation(const SqliteProductStore& store, product::InteractionId id) {
  auto work = [id](Session& session) -> Result<bool> {
    auto found = fetch_optional_row<ModelFreeRow>(session, claims_model_free, id.value);
    if (!found) return std::unexpected(std::move(found.error()));
    // There are two layers here: the outer one holds a storage error, handled above, and the inner
    // one may hold no row, which counts as not model-free.
    return found->value_or(false);
  };
  auto reading = store.read<bool>(std::move(work));
  co_return co_await std::move(reading);
}

// `preserve_failed_activation` stands in the list twice, once for each kind, so a lookup by move
// must expect more than one statement. The model query is left out because it changes no status.
std::span<const RunMoveStatement> run_move_statements() noexcept {
  static constexpr RunMoveStatement statements[] = {claims_running, claims_preserve_invocation,
                                                    claims_preserve_identified, claims_rebind};
  return statements;
}

}  // namespace vostrek::app_server::storage::sqlite::run_claims
