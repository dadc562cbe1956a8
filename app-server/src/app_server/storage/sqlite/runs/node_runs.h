#pragma once
// Rows of `node_runs` (the graph node a user-started run belongs to) and
// whether a user invocation's preparation can still be recovered. The `_on`
// functions run on the caller's session, so they see its uncommitted
// writes; the store forms read on a pooled connection.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app_server/records/ids.h"
#include "app_server/records/product_records.h"
#include "app_server/storage/storage_error.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
}

namespace vostrek::app_server::storage::sqlite::node_runs {

// The node a run waits its turn on.
struct NodeRunKey {
  product::ThreadId thread_id = 0;
  std::int64_t node_id = 0;

  friend bool operator==(const NodeRunKey&, const NodeRunKey&) = default;
};

// The key of the node run whose result is `result_interaction_id`, or none.
[[nodiscard]] std::expected<std::optional<NodeRunKey>, StorageError> node_run_key_on(
    vostrek::sqlite::Session& session, product::InteractionId result_interaction_id);
[[nodiscard]] async::Awaitable<std::expected<std::optional<NodeRunKey>, StorageError>> node_run_key(
    const SqliteProductStore& store, product::InteractionId result_interaction_id);

// The keys of the node runs whose results are among `result_interaction_ids`,
// in one statement; a result without a node run has no entry.
[[nodiscard]] std::expected<std::map<product::InteractionId, NodeRunKey>, StorageError> node_run_keys_on(
    vostrek::sqlite::Session& session, std::span<const product::InteractionId> result_interaction_ids);

// True when the interaction is the result of an authoritative, user-invoked,
// keyed invocation with an input submission receipt that nothing has
// touched yet: no graph node, no stop request, no completion execution, no
// attempt other than a model failure without effects; and it is
// "not_started" or "submitted", or "failed" with a prepared node after at
// least one such model failure.
[[nodiscard]] std::expected<bool, StorageError> user_preparation_recoverable_on(
    vostrek::sqlite::Session& session, product::InteractionId result_interaction_id);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> user_invocation_preparation_recoverable(
    const SqliteProductStore& store, product::InteractionId result_interaction_id);

// Records that the run belongs to `node_id` of its own thread; a run that
// has its row keeps it (the second call changes nothing).
[[nodiscard]] std::expected<void, StorageError> record_node_run_on(vostrek::sqlite::Session& session,
                                                                   product::InteractionId result_interaction_id,
                                                                   std::int64_t node_id);
[[nodiscard]] async::Awaitable<std::expected<void, StorageError>> record_node_run(
    const SqliteProductStore& store, product::InteractionId result_interaction_id, std::int64_t node_id);

// The node run queue's two durable moves, each one guarded statement.
// A run waiting behind its node's holder: "not_started" or "submitted" to
// "queued", only for a node run without a stop request. True when moved.
[[nodiscard]] std::expected<bool, StorageError> queue_for_node_on(vostrek::sqlite::Session& session,
                                                                  product::InteractionId id);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> queue_for_node(const SqliteProductStore& store,
                                                                                 product::InteractionId id);
// The node handed to a queued waiter: "queued" to "submitted" (its error
// cleared), unless it waits for run capacity instead. True when moved.
[[nodiscard]] std::expected<bool, StorageError> claim_node_run_on(vostrek::sqlite::Session& session,
                                                                  product::InteractionId id);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> claim_node_run(const SqliteProductStore& store,
                                                                                 product::InteractionId id);

// Whether the user resumed the run (a `run_resumptions` row).
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> was_resumed(const SqliteProductStore& store,
                                                                              product::InteractionId id);

// The paused and interrupted runs of the run's node, by sequence then id
// (the run itself when it is one); none when the run has no node run.
[[nodiscard]] std::expected<std::optional<std::vector<product::InteractionId>>, StorageError> restart_chain_on(
    vostrek::sqlite::Session& session, product::InteractionId id);
[[nodiscard]] async::Awaitable<std::expected<std::optional<std::vector<product::InteractionId>>, StorageError>>
restart_chain(const SqliteProductStore& store, product::InteractionId id);

}  // namespace vostrek::app_server::storage::sqlite::node_runs
