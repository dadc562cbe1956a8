#include "app_server/storage/sqlite/runs/invocation_refusals.h"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/storage/sqlite/runs/action_invocations.h"
#include "app_server/storage/sqlite/runs/run_moves.h"
#include "app_server/storage/sqlite/store.h"
#include "support/sqlite/session.h"

namespace vostrek::app_server::storage::sqlite::invocation_refusals {

namespace {

template <class T>
using Result = std::expected<T, StorageError>;

constexpr RunMoveStatement refusal_fail{
    RunMove::reject_user_invocation_preparation,
    "UPDATE interactions SET completion_status='failed',completion_error=?1 WHERE id=?2 "
    "AND completion_status IN ('not_started','submitted') AND graph_node_id IS NULL "
    "AND thread_id IN (SELECT id FROM threads WHERE conversation_import_id IS NULL) "
    "AND EXISTS(SELECT 1 FROM action_invocations ai JOIN invocation_input_submission_receipts r "
    "ON r.result_interaction_id=ai.result_interaction_id WHERE ai.result_interaction_id=?2 AND ai.authoritative=1 "
    "AND ai.agent_invoked=0 AND ai.invocation_key!='legacy' AND ai.prepared_graph_node_id IS NULL) "
    "AND NOT EXISTS(SELECT 1 FROM interaction_attempts WHERE interaction_id=?2) "
    "AND NOT EXISTS(SELECT 1 FROM completion_executions WHERE interaction_id=?2) "
    "AND NOT EXISTS(SELECT 1 FROM interaction_stop_requests WHERE interaction_id=?2)"};

constexpr std::string_view refusal_insert =
    "INSERT INTO invocation_preparation_refusals(result_interaction_id,native_status) VALUES (?1,?2)";

}  // namespace

Result<void> reject_user_invocation_preparation_on(vostrek::sqlite::Session& session,
                                                   product::InteractionId result_interaction_id,
                                                   std::uint16_t native_status, std::string_view error_text) {
  auto failed = session.execute(refusal_fail.sql, error_text, result_interaction_id.value);
  if (!failed) return std::unexpected(StorageError::database(std::move(failed.error())));
  if (*failed != 1) {
    // Two clicks on one reservation: the request that met the same refusal
    // first wrote the rows both would write.
    auto refused = action_invocations::user_invocation_preparation_rejected_on(session, result_interaction_id);
    if (!refused) return std::unexpected(std::move(refused.error()));
    if (*refused) return {};
    return std::unexpected(StorageError::incompatible_schema(touched_reservation));
  }
  auto inserted =
      session.execute(refusal_insert, result_interaction_id.value, static_cast<std::int64_t>(native_status));
  if (!inserted) return std::unexpected(StorageError::database(std::move(inserted.error())));
  return {};
}

boost::asio::awaitable<Result<void>> reject_user_invocation_preparation(const SqliteProductStore& store,
                                                                        product::InteractionId result_interaction_id,
                                                                        std::uint16_t native_status,
                                                                        std::string error_text) {
  auto work = [result_interaction_id, native_status, text = std::move(error_text)](vostrek::sqlite::Session& session) {
    return reject_user_invocation_preparation_on(session, result_interaction_id, native_status, text);
  };
  co_return co_await store.write<void>(std::move(work));
}

std::span<const RunMoveStatement> run_move_statements() noexcept {
  static constexpr RunMoveStatement statements[] = {refusal_fail};
  return statements;
}

}  // namespace vostrek::app_server::storage::sqlite::invocation_refusals
