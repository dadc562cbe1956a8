/*
 * Answers two read-only questions about an interaction that holds a result: which thread and node
 * its node run belongs to, and whether the preparation of a user's invocation can still be
 * recovered. Each question has a synchronous form that works on an open session, for use inside a
 * larger transaction, and an awaitable form that runs the same function through the store's read.
 * Small row readers turn the named columns into values, and failures travel back as StorageError.
 */
#include "app_server/storage/sqlite/node_runs.h"

#include <boost/asio/awaitable.hpp>
#include <string_view>
#include <utility>

#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/store.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite::node_runs {

namespace {

template <class T>
using Result = std::expected<T, StorageError>;

constexpr std::string_view node_run_key_sql = "SELECT thread_id,node_id FROM node_runs WHERE result_interaction_id=?1";

// Yields 1 for an authoritative, non-legacy invocation not made by an agent, with an input
// receipt, no graph node on the result, no stop request and no child execution. A single attempt
// other than 'model_failed' with effect boundary 'none' rules it out. AND binds tighter than OR,
// so 'not_started' or 'submitted' is enough by itself, while 'failed' also needs a prepared node
// and such a failed attempt. One failed attempt with a prepared node gives 1; a further attempt
// with another outcome gives 0.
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
    // The names must match the columns selected by node_run_key_sql; reading stops at the first
    // failure, and its error is taken out of columns.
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

// An interaction without a node_runs row gives an empty optional, not an error.
Result<std::optional<NodeRunKey>> node_run_key_on(vostrek::sqlite::Session& session,
                                                  product::InteractionId result_interaction_id) {
  return fetch_optional_row<NodeRunKeyRow>(session, node_run_key_sql, result_interaction_id.value);
}

boost::asio::awaitable<Result<std::optional<NodeRunKey>>> node_run_key(const SqliteProductStore& store,
                                                                       product::InteractionId result_interaction_id) {
  // This is a plain function, so the store is copied into the coroutine's parameter during the
  // call, and the caller's reference need not live until the result is awaited.
  return read_key(store, result_interaction_id);
}

Result<bool> user_preparation_recoverable_on(vostrek::sqlite::Session& session,
                                             product::InteractionId result_interaction_id) {
  auto recoverable =
      fetch_optional_row<RecoverableRow>(session, user_preparation_recoverable_sql, result_interaction_id.value);
  if (!recoverable) return std::unexpected(std::move(recoverable.error()));
  // SELECT EXISTS yields one row even when nothing matches, so a missing row is reported as a
  // database error and not mistaken for false.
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

}  // namespace vostrek::app_server::storage::sqlite::node_runs
