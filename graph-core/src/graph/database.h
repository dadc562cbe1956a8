#pragma once
// The one handle through which every graph operation of the graph server
// runs: the graph store, the search index in use, the per-target write
// order, the search-publication lock and the search-index time budgets.
// Copies are cheap and share the store, the write order and the lock; each
// copy holds the index that was installed when it was made. The operations
// themselves are free functions over it (graph/writer/, graph/completion/,
// graph/interaction_creation.h, ...); only the shared state lives here.
//
// Order of an indexed write: order_writes_to(target); for a transition of a
// current, expiry() and the index's wait_until_available within it, whose
// pass is held to the end; enter_search_publication(); the store's begin_write() and the SQL work;
// for an imported conversation, import_expiry(); the index publication;
// commit_indexed_write(); then drop the publication guard, then the
// write-order guard. Writes that publish nothing take neither guard.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <utility>

#include "support/async/awaitable_fwd.h"

#include "graph/error.h"
#include "graph/search_index.h"
#include "graph/storage/sqlite/store.h"
#include "support/async/mutex.h"
#include "support/async/rw_lock.h"

namespace vostrek::graph {

namespace detail {
struct WriteOrdering;
}

struct SearchBudgets {
  // Index calls of one transition of a completion's current.
  std::chrono::steady_clock::duration expiry = std::chrono::seconds(5);
  // Index calls of the finalisation or removal of an imported conversation.
  std::chrono::steady_clock::duration import_expiry = std::chrono::seconds(60);
};

struct GraphDatabaseOptions {
  storage::StoreOptions store;
  SearchBudgets budgets;
};

// A guard that keeps its lock alive: the lock may leave the table that
// handed it out while the guard is still held or moved between tasks.
template <class Lock, class Guard>
class [[nodiscard]] OwnedGuard {
 public:
  OwnedGuard() noexcept = default;
  OwnedGuard(std::shared_ptr<Lock> lock, Guard guard) noexcept : lock_(std::move(lock)), guard_(std::move(guard)) {}
  OwnedGuard(OwnedGuard&&) noexcept = default;
  OwnedGuard& operator=(OwnedGuard&& other) noexcept {
    if (this != &other) {
      release();
      guard_ = std::move(other.guard_);
      lock_ = std::move(other.lock_);
    }
    return *this;
  }
  ~OwnedGuard() { release(); }

  bool owns_lock() const noexcept { return guard_.owns_permit(); }
  explicit operator bool() const noexcept { return owns_lock(); }
  // The permit goes back before the last reference to its lock.
  void release() noexcept {
    guard_.release();
    lock_.reset();
  }

 private:
  std::shared_ptr<Lock> lock_;
  Guard guard_;
};

// Lets the next writer of the same target proceed when dropped.
using WriteOrderGuard = OwnedGuard<async::AsyncMutex, async::MutexGuard>;
// Held shared by an indexed writer from before its SQLite transaction until
// after its commit.
using PublicationGuard = OwnedGuard<async::AsyncRwLock, async::SharedGuard>;
// Held exclusively by the index's rebuild while it installs a generation.
using RebuildGuard = OwnedGuard<async::AsyncRwLock, async::ExclusiveGuard>;

class GraphDatabase {
 public:
  // Opens (creating and migrating) the graph store at `path`.
  [[nodiscard]] static GraphResult<GraphDatabase> open_with_index(const std::filesystem::path& path,
                                                                  std::shared_ptr<SearchIndex> index,
                                                                  GraphDatabaseOptions options = {});

  // This handle with the index replaced; copies made earlier keep theirs.
  GraphDatabase with_search_index(std::shared_ptr<SearchIndex> index) &&;

  // The monotonic clock's now plus the budget, read once per write.
  SearchDeadline expiry() const;
  SearchDeadline import_expiry() const;

  // Never fail. A caller cancelled while waiting leaves no trace.
  vostrek::async::Awaitable<WriteOrderGuard> order_writes_to(SearchTarget target) const;
  vostrek::async::Awaitable<PublicationGuard> enter_search_publication() const;
  vostrek::async::Awaitable<RebuildGuard> lock_search_rebuild() const;

  // Commits the SQLite write transaction, then confirms the target's
  // canonical commit to the index. A failed commit is Storage and leaves
  // the target marked as awaiting reconciliation.
  [[nodiscard]] vostrek::async::Awaitable<GraphResult<void>> commit_indexed_write(
      SearchTarget target, sqlite::Transaction transaction) const;

  const std::shared_ptr<SearchIndex>& search_index() const noexcept { return search_index_; }
  const storage::SqliteGraphStore& store() const noexcept { return store_; }
  const SearchBudgets& budgets() const noexcept { return budgets_; }
  // Entries of the write-ordering table right now (diagnostics and tests).
  std::size_t ordered_targets() const;

 private:
  GraphDatabase(std::shared_ptr<SearchIndex> index, storage::SqliteGraphStore store,
                std::shared_ptr<detail::WriteOrdering> ordering, std::shared_ptr<async::AsyncRwLock> publication,
                SearchBudgets budgets) noexcept;

  std::shared_ptr<SearchIndex> search_index_;
  storage::SqliteGraphStore store_;
  std::shared_ptr<detail::WriteOrdering> write_ordering_;
  std::shared_ptr<async::AsyncRwLock> publication_;
  SearchBudgets budgets_;
};

}  // namespace vostrek::graph
