#pragma once
// The user's Stop as the product store records it: a durable request, not
// a signal. One write checks where the run stands and records what the
// stop means there, so the check and the record hold under the same write
// lock: a queued run the graph server never saw stops at once, a queued
// run it holds goes back to "submitted" with a live request for the
// settlement, and an active run keeps its status with a live request its
// execution observes. A row of `interaction_stop_requests` whose `error` is
// NULL is a live request; asking again after a failed stop clears the
// error.
//
//   auto stop = co_await stops::request_interaction_stop(store, thread_id, id);
//   if (!stop) ...  // "agent_child_stop" / "no_active_run" inside Catalog, or Database
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "app_server/records/ids.h"
#include "app_server/storage/storage_error.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
struct RunMoveStatement;
}  // namespace vostrek::app_server::storage::sqlite

namespace vostrek::app_server::storage::sqlite::stops {

enum class QueuedStop {
  // A live request for a "submitted", "running" or "waiting_for_approval"
  // run, or nothing written for one that had already ended.
  requested,
  // A "queued" run without a graph node: stopped at once.
  stopped_before_start,
  // A "queued" run with a graph node: "submitted" with a live request,
  // waiting for the settlement.
  awaiting_settlement,
};

inline constexpr std::string_view stopped_before_start_error = "Stopped before it started.";
inline constexpr std::string_view agent_child_stop_code = "agent_child_stop";
inline constexpr std::string_view agent_child_stop_message = "Only the agent that launched this child can stop it.";
inline constexpr std::string_view no_active_run_code = "no_active_run";
inline constexpr std::string_view no_active_run_message = "This interaction has no active product run to stop.";

// Whether the interaction of the thread is a child completion or the
// result of an agent's invocation: only that agent may stop it. Reads only.
[[nodiscard]] std::expected<bool, StorageError> is_agent_child_on(vostrek::sqlite::Session& session,
                                                                  std::int64_t thread_id, product::InteractionId id);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> is_agent_child(const SqliteProductStore& store,
                                                                                 std::int64_t thread_id,
                                                                                 product::InteractionId id);

// The stop write described above. A run with nothing to stop ("not_started",
// "paused", "interrupted", ...) is Catalog "no_active_run"; nothing is
// written then.
[[nodiscard]] std::expected<QueuedStop, StorageError> request_interaction_stop_on(vostrek::sqlite::Session& session,
                                                                                  std::int64_t thread_id,
                                                                                  product::InteractionId id);
[[nodiscard]] async::Awaitable<std::expected<QueuedStop, StorageError>> request_interaction_stop(
    const SqliteProductStore& store, std::int64_t thread_id, product::InteractionId id);

// "submitted" to "stopped" with `stopped_before_start_error` for a run
// without graph node and with a stop request without error; true when the
// row changed.
[[nodiscard]] std::expected<bool, StorageError> stop_unstarted_run_on(vostrek::sqlite::Session& session,
                                                                      product::InteractionId id);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> stop_unstarted_run(const SqliteProductStore& store,
                                                                                     product::InteractionId id);

[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;

}  // namespace vostrek::app_server::storage::sqlite::stops
