/*
 * Builds the permit a graph query runs under from a capability's authority. One store read loads
 * the interaction's scope, checks that its authority is active and, in a project, lists the
 * searchable threads. The first failure ends the read with its own error, and the permit is made
 * only after the read has succeeded.
 */
#include "graph/query_read_permit.h"

#include <utility>
#include <vector>

#include "graph/database.h"
#include "graph/scope.h"
#include "graph/storage/sqlite/nodes.h"
#include "graph/storage/sqlite/store.h"

namespace vostrek::graph {

namespace {

struct PermitRead {
  InteractionScope scope;
  std::vector<ThreadId> threads;
};

GraphResult<PermitRead> read_permit(sqlite::Session& tx, CompletionAuthority authority) {
  auto scope = InteractionScope::read(tx, authority.interaction);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The check below is given nothing but the transaction, so the capability's epoch has to be in
  // the scope before it runs.
  scope->authority_epoch = authority.epoch;
  if (auto active = scope->require_active_authority(tx); !active) return std::unexpected(std::move(active.error()));
  PermitRead read{.scope = std::move(*scope), .threads = {}};
  // Without a project the thread list stays empty and the permit rests on the interaction's own
  // thread.
  if (read.scope.project) {
    auto threads = storage::nodes::searchable_threads(tx, *read.scope.project);
    if (!threads) return std::unexpected(std::move(threads.error()));
    read.threads = std::move(*threads);
  }
  return read;
}

// Takes the store by value, so a handle that goes away while it waits does
// not take the store with it.
boost::asio::awaitable<GraphResult<QueryReadPermit>> permit_on(storage::SqliteGraphStore store,
                                                               CompletionAuthority authority) {
  auto work = [authority](sqlite::Session& tx) { return read_permit(tx, authority); };
  auto read = co_await store.read<PermitRead>(std::move(work));
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return QueryReadPermit::canonical_scope(read->scope.thread, read->scope.project, std::move(read->threads));
}

}  // namespace

boost::asio::awaitable<GraphResult<QueryReadPermit>> query_read_permit(const GraphDatabase& database,
                                                                       CompletionAuthority authority) {
  // The store is fetched before this returns, so the waiting coroutine holds no reference to
  // `database`.
  return permit_on(database.store(), authority);
}

}  // namespace vostrek::graph
