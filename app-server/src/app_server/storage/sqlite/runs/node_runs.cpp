#include "app_server/storage/sqlite/runs/node_runs.h"

#include <boost/asio/awaitable.hpp>
#include <string_view>
#include <utility>

#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/runs/run_moves.h"
#include "app_server/storage/sqlite/store.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite::node_runs {

namespace {

template <class T>
using Result = std::expected<T, StorageError>;

constexpr std::string_view node_run_key_sql = "SELECT thread_id,node_id FROM node_runs WHERE result_interaction_id=?1";
constexpr std::string_view node_run_keys_sql =
    "SELECT result_interaction_id,thread_id,node_id FROM node_runs "
    "WHERE result_interaction_id IN (SELECT value FROM json_each(?1))";

constexpr std::string_view user_preparation_recoverable_sql =
    "SELECT EXISTS(SELECT 1 FROM action_invocations ai JOIN interactions result ON result.id=ai.result_interaction_id "
    "JOIN invocation_input_submission_receipts receipt ON receipt.result_interaction_id=result.id WHERE result.id=?1 "
    "AND ai.authoritative=1 AND ai.agent_invoked=0 AND ai.invocation_key!='legacy' AND result.graph_node_id IS NULL "
    "AND NOT EXISTS(SELECT 1 FROM interaction_stop_requests stop WHERE stop.interaction_id=result.id) "
    "AND NOT EXISTS(SELECT 1 FROM completion_executions e WHERE e.interaction_id=result.id) "
    "AND NOT EXISTS(SELECT 1 FROM interaction_attempts a WHERE a.interaction_id=result.id "
    "AND (a.outcome!='model_failed' OR a.effect_boundary!='none')) "
    "AND (result.completion_status IN ('not_started','submitted') OR result.completion_status='failed' "
    "AND ai.prepared_graph_node_id IS NOT NULL AND EXISTS(SELECT 1 FROM interaction_attempts a "
    "WHERE a.interaction_id=result.id AND a.outcome='model_failed' AND a.effect_boundary='none'))) AS recoverable";

constexpr std::string_view record_node_run_sql =
    "INSERT INTO node_runs(result_interaction_id,thread_id,node_id) SELECT id,thread_id,?2 FROM interactions "
    "WHERE id=?1 ON CONFLICT(result_interaction_id) DO NOTHING";

constexpr RunMoveStatement node_queue{
    RunMove::queue_for_node,
    "UPDATE interactions SET completion_status='queued' WHERE id=?1 "
    "AND completion_status IN ('not_started','submitted') "
    "AND EXISTS(SELECT 1 FROM node_runs WHERE result_interaction_id=?1) "
    "AND NOT EXISTS(SELECT 1 FROM interaction_stop_requests WHERE interaction_id=?1)"};

constexpr RunMoveStatement node_claim{
    RunMove::claim_node_run,
    "UPDATE interactions SET completion_status='submitted',completion_error=NULL WHERE id=?1 "
    "AND completion_status='queued' AND NOT EXISTS(SELECT 1 FROM run_capacity_waits WHERE interaction_id=?1)"};

constexpr std::string_view was_resumed_sql =
    "SELECT EXISTS(SELECT 1 FROM run_resumptions WHERE interaction_id=?1) AS resumed";

constexpr std::string_view restart_chain_sql =
    "SELECT run.id AS id FROM node_runs node JOIN interactions run ON run.id=node.result_interaction_id "
    "WHERE node.thread_id=?1 AND node.node_id=?2 AND run.completion_status IN ('paused','interrupted') "
    "ORDER BY run.sequence,run.id";

// The store is a parameter so that the coroutine's frame keeps its state.
boost::asio::awaitable<Result<std::optional<NodeRunKey>>> read_key(SqliteProductStore store,
                                                                   product::InteractionId id) {
  auto work = [id](vostrek::sqlite::Session& tx) { return node_run_key_on(tx, id); };
  co_return co_await store.read<std::optional<NodeRunKey>>(std::move(work));
}

boost::asio::awaitable<Result<bool>> read_recoverable(SqliteProductStore store, product::InteractionId id) {
  auto work = [id](vostrek::sqlite::Session& tx) { return user_preparation_recoverable_on(tx, id); };
  co_return co_await store.read<bool>(std::move(work));
}

}  // namespace

namespace {

struct NodeRunKeyRow {
  static Result<NodeRunKey> read(const vostrek::sqlite::Row& row) {
    NodeRunKey key;
    Columns columns(row);
    if (!columns.read("thread_id", key.thread_id) || !columns.read("node_id", key.node_id)) {
      return std::unexpected(std::move(columns).error());
    }
    return key;
  }
};

struct RecoverableRow {
  static Result<bool> read(const vostrek::sqlite::Row& row) {
    bool recoverable = false;
    Columns columns(row);
    if (!columns.read("recoverable", recoverable)) return std::unexpected(std::move(columns).error());
    return recoverable;
  }
};

}  // namespace

Result<std::optional<NodeRunKey>> node_run_key_on(vostrek::sqlite::Session& session,
                                                  product::InteractionId result_interaction_id) {
  return fetch_optional_row<NodeRunKeyRow>(session, node_run_key_sql, result_interaction_id.value);
}

Result<std::map<product::InteractionId, NodeRunKey>> node_run_keys_on(
    vostrek::sqlite::Session& session, std::span<const product::InteractionId> result_interaction_ids) {
  auto read = [](const vostrek::sqlite::Row& row) -> Result<std::pair<product::InteractionId, NodeRunKey>> {
    std::int64_t result = 0;
    Columns columns(row);
    if (!columns.read("result_interaction_id", result)) return std::unexpected(std::move(columns).error());
    auto key = NodeRunKeyRow::read(row);
    if (!key) return std::unexpected(std::move(key.error()));
    return std::pair{product::InteractionId{result}, *key};
  };
  auto rows = fetch_rows_with(session, read, node_run_keys_sql, id_list(result_interaction_ids));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return std::map<product::InteractionId, NodeRunKey>(rows->begin(), rows->end());
}

boost::asio::awaitable<Result<std::optional<NodeRunKey>>> node_run_key(const SqliteProductStore& store,
                                                                       product::InteractionId result_interaction_id) {
  return read_key(store, result_interaction_id);
}

Result<bool> user_preparation_recoverable_on(vostrek::sqlite::Session& session,
                                             product::InteractionId result_interaction_id) {
  auto recoverable =
      fetch_optional_row<RecoverableRow>(session, user_preparation_recoverable_sql, result_interaction_id.value);
  if (!recoverable) return std::unexpected(std::move(recoverable.error()));
  if (!*recoverable) {
    return std::unexpected(
        StorageError::database(vostrek::sqlite::SqliteError::column("SELECT EXISTS returned no row")));
  }
  return **recoverable;
}

boost::asio::awaitable<Result<bool>> user_invocation_preparation_recoverable(
    const SqliteProductStore& store, product::InteractionId result_interaction_id) {
  return read_recoverable(store, result_interaction_id);
}

Result<void> record_node_run_on(vostrek::sqlite::Session& session, product::InteractionId result_interaction_id,
                                std::int64_t node_id) {
  auto inserted = session.execute(record_node_run_sql, result_interaction_id.value, node_id);
  if (!inserted) return std::unexpected(StorageError::database(std::move(inserted.error())));
  return {};
}

boost::asio::awaitable<Result<void>> record_node_run(const SqliteProductStore& store,
                                                     product::InteractionId result_interaction_id,
                                                     std::int64_t node_id) {
  auto work = [result_interaction_id, node_id](vostrek::sqlite::Session& session) {
    return record_node_run_on(session, result_interaction_id, node_id);
  };
  co_return co_await store.write<void>(std::move(work));
}

Result<bool> queue_for_node_on(vostrek::sqlite::Session& session, product::InteractionId id) {
  auto queued = session.execute(node_queue.sql, id.value);
  if (!queued) return std::unexpected(StorageError::database(std::move(queued.error())));
  return *queued == 1;
}

boost::asio::awaitable<Result<bool>> queue_for_node(const SqliteProductStore& store, product::InteractionId id) {
  auto work = [id](vostrek::sqlite::Session& session) { return queue_for_node_on(session, id); };
  co_return co_await store.write<bool>(std::move(work));
}

Result<bool> claim_node_run_on(vostrek::sqlite::Session& session, product::InteractionId id) {
  auto claimed = session.execute(node_claim.sql, id.value);
  if (!claimed) return std::unexpected(StorageError::database(std::move(claimed.error())));
  return *claimed == 1;
}

boost::asio::awaitable<Result<bool>> claim_node_run(const SqliteProductStore& store, product::InteractionId id) {
  auto work = [id](vostrek::sqlite::Session& session) { return claim_node_run_on(session, id); };
  co_return co_await store.write<bool>(std::move(work));
}

boost::asio::awaitable<Result<bool>> was_resumed(const SqliteProductStore& store, product::InteractionId id) {
  auto work = [id](vostrek::sqlite::Session& session) -> Result<bool> {
    auto resumed = fetch_scalar<bool>(session, was_resumed_sql, id.value);
    if (!resumed) return std::unexpected(std::move(resumed.error()));
    return resumed->value_or(false);
  };
  co_return co_await store.read<bool>(std::move(work));
}

namespace {
struct ChainRow {
  static Result<product::InteractionId> read(const vostrek::sqlite::Row& row) {
    std::int64_t id = 0;
    Columns columns(row);
    if (!columns.read("id", id)) return std::unexpected(std::move(columns).error());
    return product::InteractionId{id};
  }
};
}  // namespace

Result<std::optional<std::vector<product::InteractionId>>> restart_chain_on(vostrek::sqlite::Session& session,
                                                                            product::InteractionId id) {
  auto key = node_run_key_on(session, id);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::nullopt;
  auto chain = fetch_rows<ChainRow>(session, restart_chain_sql, (*key)->thread_id, (*key)->node_id);
  if (!chain) return std::unexpected(std::move(chain.error()));
  return std::optional<std::vector<product::InteractionId>>(std::move(*chain));
}

boost::asio::awaitable<Result<std::optional<std::vector<product::InteractionId>>>> restart_chain(
    const SqliteProductStore& store, product::InteractionId id) {
  auto work = [id](vostrek::sqlite::Session& session) { return restart_chain_on(session, id); };
  co_return co_await store.read<std::optional<std::vector<product::InteractionId>>>(std::move(work));
}

std::span<const RunMoveStatement> run_move_statements() noexcept {
  static constexpr RunMoveStatement statements[] = {node_queue, node_claim};
  return statements;
}

}  // namespace vostrek::app_server::storage::sqlite::node_runs
