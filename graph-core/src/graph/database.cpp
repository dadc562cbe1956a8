#include "graph/database.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "graph/completion_initialization.h"
#include "graph/scope.h"
#include "graph/writer.h"
#include "storage/sqlite/contexts.h"
#include "storage/sqlite/contracts.h"
#include "storage/sqlite/errors.h"
#include "storage/sqlite/nodes.h"
#include "storage/sqlite/values.h"
#include "support/async/blocking_pool.h"

namespace vostrek::graph {

namespace detail {

// Seeded per process so that target ids chosen from outside cannot pile
// into one bucket.
struct SeededTargetHash {
  std::uint64_t seed;
  std::size_t operator()(const SearchTarget& target) const noexcept {
    std::uint64_t x = std::hash<SearchTarget>{}(target) ^ seed;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<std::size_t>(x);
  }
};

struct WriteOrdering {
  explicit WriteOrdering(std::uint64_t seed) : targets(0, SeededTargetHash{seed}) {}

  // Held only for pruning, lookup and insertion, never across a wait.
  mutable std::mutex mutex;
  std::unordered_map<SearchTarget, std::shared_ptr<async::AsyncMutex>, SeededTargetHash> targets;

  std::shared_ptr<async::AsyncMutex> entry(const SearchTarget& target) {
    std::lock_guard lock(mutex);
    // Entries that nobody but the table holds have no writer in flight.
    std::erase_if(targets, [](const auto& item) { return item.second.use_count() <= 1; });
    auto& slot = targets[target];
    if (!slot) slot = std::make_shared<async::AsyncMutex>();
    return slot;
  }
};

}  // namespace detail

namespace {

// Coroutines take what they use by value, so a handle that goes away while
// they wait does not take their state with it.
boost::asio::awaitable<WriteOrderGuard> order_on(std::shared_ptr<detail::WriteOrdering> ordering,
                                                 SearchTarget target) {
  auto mutex = ordering->entry(target);
  ordering.reset();
  auto guard = co_await mutex->lock();
  co_return WriteOrderGuard(std::move(mutex), std::move(guard));
}

boost::asio::awaitable<PublicationGuard> shared_on(std::shared_ptr<async::AsyncRwLock> lock) {
  auto guard = co_await lock->lock_shared();
  co_return PublicationGuard(std::move(lock), std::move(guard));
}

boost::asio::awaitable<RebuildGuard> exclusive_on(std::shared_ptr<async::AsyncRwLock> lock) {
  auto guard = co_await lock->lock();
  co_return RebuildGuard(std::move(lock), std::move(guard));
}

boost::asio::awaitable<GraphResult<void>> commit_on(storage::SqliteGraphStore store,
                                                    std::shared_ptr<SearchIndex> index, SearchTarget target,
                                                    sqlite::Transaction transaction) {
  auto committed = co_await async::blocking(store.blocking(), [&] { return transaction.commit(); });
  if (!committed) co_return std::unexpected(storage::storage_error(committed.error()));
  index->canonical_commit_confirmed(target);
  co_return GraphResult<void>{};
}

constexpr std::string_view cutover_sql =
    "UPDATE completion_authorities SET authority_epoch=authority_epoch+1 "
    "WHERE interaction_node_id=?1 AND author_eligible=1";

boost::asio::awaitable<GraphResult<void>> cutover_on(storage::SqliteGraphStore store, NodeId interaction) {
  auto transaction = co_await store.begin_write();
  if (!transaction) co_return std::unexpected(std::move(transaction.error()));
  co_return co_await async::blocking(store.blocking(), [&]() -> GraphResult<void> {
    auto changed = transaction->execute(cutover_sql, interaction.value());
    if (!changed) return std::unexpected(storage::storage_error(changed.error()));
    if (*changed != 1) {
      (void)transaction->rollback();
      return std::unexpected(GraphError::forbidden("completion authority is not eligible for broker cutover"));
    }
    return storage::commit(*transaction);
  });
}

boost::asio::awaitable<GraphResult<GraphWriter>> subgraph_writer_on(GraphDatabase database, NodeId interaction) {
  const storage::SqliteGraphStore& store = database.store();
  auto transaction = co_await store.begin_write();
  if (!transaction) co_return std::unexpected(std::move(transaction.error()));
  auto open_scope = [&]() -> GraphResult<InteractionScope> {
    auto scope = InteractionScope::read(*transaction, interaction);
    if (scope) {
      auto initialised = initialize_completion_scope(*transaction, *scope);
      if (!initialised) scope = std::unexpected(std::move(initialised.error()));
    }
    if (!scope) {
      (void)transaction->rollback();
      return scope;
    }
    if (auto committed = storage::commit(*transaction); !committed) return std::unexpected(committed.error());
    return scope;
  };
  auto scope = co_await async::blocking(store.blocking(), std::move(open_scope));
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  co_return GraphWriter(*scope, std::move(database));
}

boost::asio::awaitable<GraphResult<GraphWriter>> authority_writer_on(GraphDatabase database,
                                                                     CompletionAuthority authority) {
  const storage::SqliteGraphStore& store = database.store();
  std::optional<GraphResult<InteractionScope>> scope;
  {
    // The connection goes back to the pool before the writer lives on.
    auto connection = co_await store.acquire();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto read_scope = [&] { return InteractionScope::read(*connection, authority.interaction); };
    scope = co_await async::blocking(store.blocking(), std::move(read_scope));
  }
  if (!*scope) co_return std::unexpected(std::move(scope->error()));
  (*scope)->authority_epoch = authority.epoch;
  co_return GraphWriter(**scope, std::move(database));
}

// Raised and read back in one statement, so the token is bound to exactly
// the epoch this activation made.
constexpr std::string_view activate_sql =
    "UPDATE completion_authorities SET authority_epoch=authority_epoch+1 "
    "WHERE interaction_node_id=?1 AND author_eligible=1 AND EXISTS (SELECT 1 FROM completion_states "
    "WHERE interaction_node_id=?1 AND lifecycle='active') RETURNING authority_epoch";

GraphResult<std::uint64_t> activate_in(sqlite::Session& transaction, NodeId interaction) {
  // Only their failures matter: a broken contract or a node that is not an
  // interaction activates nothing.
  if (auto contract = storage::contracts::read(transaction, interaction); !contract) {
    return std::unexpected(std::move(contract.error()));
  }
  if (auto scope = InteractionScope::read(transaction, interaction); !scope) {
    return std::unexpected(std::move(scope.error()));
  }
  auto epoch = storage::fetch_scalar<std::int64_t>(transaction, activate_sql, interaction.value());
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  if (!*epoch) {
    return std::unexpected(GraphError::validation("terminal_completion", "completion",
                                                  "Only an active author-eligible completion can activate execution "
                                                  "authority."));
  }
  if (**epoch < 0) return std::unexpected(GraphError::internal("database returned invalid authority epoch"));
  return static_cast<std::uint64_t>(**epoch);
}

boost::asio::awaitable<GraphResult<std::uint64_t>> activate_on(storage::SqliteGraphStore store, NodeId interaction) {
  auto transaction = co_await store.begin_write();
  if (!transaction) co_return std::unexpected(std::move(transaction.error()));
  co_return co_await async::blocking(store.blocking(), [&]() -> GraphResult<std::uint64_t> {
    auto epoch = activate_in(*transaction, interaction);
    if (!epoch) return epoch;
    if (auto committed = storage::commit(*transaction); !committed) return std::unexpected(std::move(committed.error()));
    return epoch;
  });
}

// Completions with an output whose thread is not an imported conversation;
// ?1 is the requested ids as one JSON array.
constexpr std::string_view attached_navigation_sql =
    "SELECT DISTINCT c.interaction_node_id AS completion_id FROM completions c "
    "JOIN nodes owner ON owner.id=c.interaction_node_id "
    "JOIN actions root ON root.id=c.root_action_id "
    "WHERE c.interaction_node_id IN (SELECT value FROM json_each(?1)) "
    "AND NOT EXISTS (SELECT 1 FROM graph_imports gi WHERE gi.thread_id=owner.thread_id) "
    "AND root.state='accepted' "
    "AND (EXISTS (SELECT 1 FROM layer_nodes ln JOIN node_presentation_revisions npr ON npr.node_id=ln.node_id "
    "WHERE ln.layer_id=root.target_layer_id) "
    "OR EXISTS (SELECT 1 FROM layer_actions la JOIN attached_navigation_actions ana ON ana.action_id=la.action_id "
    "JOIN actions a ON a.id=la.action_id WHERE la.layer_id=root.target_layer_id AND a.state='accepted'))";

constexpr std::string_view resolved_invoke_sql =
    "SELECT DISTINCT c.interaction_node_id AS completion_id FROM completions c "
    "JOIN nodes owner ON owner.id=c.interaction_node_id "
    "JOIN actions root ON root.id=c.root_action_id "
    "WHERE c.interaction_node_id IN (SELECT value FROM json_each(?1)) "
    "AND NOT EXISTS (SELECT 1 FROM graph_imports gi WHERE gi.thread_id=owner.thread_id) "
    "AND EXISTS (SELECT 1 FROM layer_actions la JOIN invoke_resolution_transitions irt ON irt.action_id=la.action_id "
    "WHERE la.layer_id=root.target_layer_id)";

GraphResult<std::vector<NodeId>> select_roots(sqlite::Session& connection, std::string_view sql,
                                              const std::vector<NodeId>& completions) {
  std::string requested = "[";
  for (std::size_t i = 0; i < completions.size(); ++i) {
    if (i > 0) requested += ',';
    requested += std::to_string(completions[i].value());
  }
  requested += ']';
  auto statement = connection.query(sql, requested);
  if (!statement) return std::unexpected(storage::storage_error(statement.error()));
  std::vector<NodeId> roots;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(storage::storage_error(row.error()));
    if (!*row) return roots;
    auto id = (*row)->get<std::int64_t>("completion_id");
    if (!id) return std::unexpected(storage::storage_error(id.error()));
    if (*id <= 0) return std::unexpected(GraphError::internal("invalid completion identity"));
    roots.push_back(NodeId::unchecked(*id));
  }
}

boost::asio::awaitable<GraphResult<std::vector<NodeId>>> roots_on(storage::SqliteGraphStore store,
                                                                  std::string_view sql,
                                                                  std::vector<NodeId> completions) {
  auto connection = co_await store.acquire();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return co_await async::blocking(store.blocking(),
                                     [&] { return select_roots(*connection, sql, completions); });
}

}  // namespace

GraphDatabase::GraphDatabase(std::shared_ptr<SearchIndex> index, storage::SqliteGraphStore store,
                             std::shared_ptr<detail::WriteOrdering> ordering,
                             std::shared_ptr<async::AsyncRwLock> publication, SearchBudgets budgets) noexcept
    : search_index_(std::move(index)),
      store_(std::move(store)),
      write_ordering_(std::move(ordering)),
      publication_(std::move(publication)),
      budgets_(budgets) {}

GraphResult<GraphDatabase> GraphDatabase::open_with_index(const std::filesystem::path& path,
                                                          std::shared_ptr<SearchIndex> index,
                                                          GraphDatabaseOptions options) {
  auto store = storage::SqliteGraphStore::open(path, std::move(options.store));
  if (!store) return std::unexpected(std::move(store.error()));
  std::random_device seed_source;
  const std::uint64_t seed = (static_cast<std::uint64_t>(seed_source()) << 32) | seed_source();
  return GraphDatabase(std::move(index), std::move(*store), std::make_shared<detail::WriteOrdering>(seed),
                       std::make_shared<async::AsyncRwLock>(), options.budgets);
}

GraphDatabase GraphDatabase::with_search_index(std::shared_ptr<SearchIndex> index) && {
  search_index_ = std::move(index);
  return std::move(*this);
}

SearchDeadline GraphDatabase::expiry() const { return std::chrono::steady_clock::now() + budgets_.expiry; }

SearchDeadline GraphDatabase::import_expiry() const {
  return std::chrono::steady_clock::now() + budgets_.import_expiry;
}

boost::asio::awaitable<WriteOrderGuard> GraphDatabase::order_writes_to(SearchTarget target) const {
  return order_on(write_ordering_, target);
}

boost::asio::awaitable<PublicationGuard> GraphDatabase::enter_search_publication() const {
  return shared_on(publication_);
}

boost::asio::awaitable<RebuildGuard> GraphDatabase::lock_search_rebuild() const { return exclusive_on(publication_); }

boost::asio::awaitable<GraphResult<void>> GraphDatabase::commit_indexed_write(SearchTarget target,
                                                                              sqlite::Transaction transaction) const {
  return commit_on(store_, search_index_, target, std::move(transaction));
}

boost::asio::awaitable<GraphResult<void>> GraphDatabase::cutover_completion_authority(NodeId interaction) const {
  return cutover_on(store_, interaction);
}

boost::asio::awaitable<GraphResult<std::uint64_t>> GraphDatabase::activate_completion_authority(
    NodeId interaction) const {
  return activate_on(store_, interaction);
}

namespace {

// Two pooled connections, one after the other, none held across both reads.
boost::asio::awaitable<GraphResult<std::vector<InteractionContextAction>>> context_actions_on(
    storage::SqliteGraphStore store, NodeId interaction) {
  {
    auto connection = co_await store.acquire();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto scope = co_await async::blocking(
        store.blocking(), [&] { return storage::NodeTable::interaction_scope(*connection, interaction); });
    if (!scope) co_return std::unexpected(std::move(scope.error()));
  }
  auto connection = co_await store.acquire();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return co_await async::blocking(store.blocking(),
                                     [&] { return storage::ContextTable::actions(*connection, interaction); });
}

}  // namespace

boost::asio::awaitable<GraphResult<std::vector<InteractionContextAction>>> GraphDatabase::interaction_context_actions(
    NodeId interaction) const {
  return context_actions_on(store_, interaction);
}

boost::asio::awaitable<GraphResult<std::vector<NodeId>>> GraphDatabase::attached_navigation_roots(
    std::vector<NodeId> completions) const {
  return roots_on(store_, attached_navigation_sql, std::move(completions));
}

boost::asio::awaitable<GraphResult<std::vector<NodeId>>> GraphDatabase::resolved_invoke_roots(
    std::vector<NodeId> completions) const {
  return roots_on(store_, resolved_invoke_sql, std::move(completions));
}

boost::asio::awaitable<GraphResult<GraphWriter>> GraphDatabase::writer_for_subgraph(NodeId interaction) const {
  return subgraph_writer_on(*this, interaction);
}

boost::asio::awaitable<GraphResult<GraphWriter>> GraphDatabase::writer_for_completion_authority(
    CompletionAuthority authority) const {
  return authority_writer_on(*this, authority);
}

std::size_t GraphDatabase::ordered_targets() const {
  std::lock_guard lock(write_ordering_->mutex);
  return write_ordering_->targets.size();
}

}  // namespace vostrek::graph
