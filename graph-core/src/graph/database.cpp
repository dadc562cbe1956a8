/*
 * Implements the state that copies of a handle share and the guards handed out over it. A writer
 * first gets the mutex of its target from a table that drops idle entries, then a shared hold on
 * the publication lock, which a rebuild takes exclusively. The commit runs on the blocking pool,
 * and the index hears of it only once it has succeeded. The member functions pass copies of the
 * shared pointers to free coroutines, which do the waiting.
 */
#include "graph/database.h"

#include <cstdint>
#include <mutex>
#include <random>
#include <unordered_map>

#include "graph/storage/sqlite/errors.h"
#include "support/async/blocking_pool.h"

namespace vostrek::graph {

namespace detail {

// Seeded per process so that target ids chosen from outside cannot pile
// into one bucket.
struct SeededTargetHash {
  std::uint64_t seed;
  std::size_t operator()(const SearchTarget& target) const noexcept {
    std::uint64_t x = std::hash<SearchTarget>{}(target) ^ seed;
    // The shifts carry high bits into the low ones that choose a bucket. Each step is reversible,
    // the multiplier being odd, so distinct 64-bit inputs stay distinct up to the cast.
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<std::size_t>(x);
  }
};

// One asynchronous mutex for each target in use, so writers to different targets do not wait for
// each other.
struct WriteOrdering {
  explicit WriteOrdering(std::uint64_t seed) : targets(0, SeededTargetHash{seed}) {}

  // Held only for pruning, lookup and insertion, never across a wait.
  mutable std::mutex mutex;
  std::unordered_map<SearchTarget, std::shared_ptr<async::AsyncMutex>, SeededTargetHash> targets;

  std::shared_ptr<async::AsyncMutex> entry(const SearchTarget& target) {
    // The lock also covers the copy made by the return. Without that, another caller could see a
    // count of 1 for an entry just being handed out, erase it, and give the next writer of that
    // target a second mutex.
    std::lock_guard lock(mutex);
    // Entries that nobody but the table holds have no writer in flight.
    std::erase_if(targets, [](const auto& item) { return item.second.use_count() <= 1; });
    auto& slot = targets[target];
    // The slot is empty when the target is new or its idle entry was pruned a moment ago.
    if (!slot) slot = std::make_shared<async::AsyncMutex>();
    return slot;
  }
};

}  // namespace detail

namespace {

// Coroutines take what they use by value, so a handle that goes away while
// they wait does not take their state with it.
boost::asio::awaitable<WriteOrderGuard> order_on(std::shared_ptr<detail::WriteOrdering> ordering, SearchTarget target) {
  // From here on the count is at least 2, one for the table and one for this coroutine, so the
  // entry survives pruning while the writer waits or holds the guard.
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

boost::asio::awaitable<GraphResult<void>> commit_on(storage::SqliteGraphStore store, std::shared_ptr<SearchIndex> index,
                                                    SearchTarget target, sqlite::Transaction transaction) {
  // The lambda's references point into this coroutine's frame, which stays in place until the
  // awaited commit is done.
  auto committed = co_await async::blocking(store.blocking(), [&] { return transaction.commit(); });
  if (!committed) co_return std::unexpected(storage::storage_error(committed.error()));
  // Must stay behind the error check: a confirmation after a failed commit would tell the index of
  // a state that SQLite does not hold.
  index->canonical_commit_confirmed(target);
  co_return GraphResult<void>{};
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
  // Joins two draws into 64 bits: draws of 1 and 2 give 0x100000002 or 0x200000001, depending on
  // which is evaluated first.
  const std::uint64_t seed = (static_cast<std::uint64_t>(seed_source()) << 32) | seed_source();
  // Each open makes its own write order and publication lock, so only handles copied or moved from
  // this one are ordered against each other.
  return GraphDatabase(std::move(index), std::move(*store), std::make_shared<detail::WriteOrdering>(seed),
                       std::make_shared<async::AsyncRwLock>(), options.budgets);
}

GraphDatabase GraphDatabase::with_search_index(std::shared_ptr<SearchIndex> index) && {
  // Store, write order and lock stay the same, so the new handle is still ordered against copies
  // made earlier.
  search_index_ = std::move(index);
  return std::move(*this);
}

// Each call starts a new budget: with the default of 5 seconds, a second call 3 seconds later ends
// 3 seconds later too.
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
  // The index pointer is copied at the call, so the confirmation goes to the index this handle
  // held then.
  return commit_on(store_, search_index_, target, std::move(transaction));
}

std::size_t GraphDatabase::ordered_targets() const {
  // The count can include idle entries, since pruning happens only when a writer asks for an
  // entry.
  std::lock_guard lock(write_ordering_->mutex);
  return write_ordering_->targets.size();
}

}  // namespace vostrek::graph
