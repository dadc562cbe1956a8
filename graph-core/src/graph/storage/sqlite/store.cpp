#include "graph/storage/sqlite/store.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "graph/storage/sqlite/audit.h"
#include "graph/storage/sqlite/errors.h"
#include "graph/storage/sqlite/migrations.h"
#include "support/async/blocking_pool.h"
#include "support/async/mutex.h"
#include "support/sqlite/migration.h"

namespace vostrek::graph::storage {

namespace detail {

// A write waiting for its turn, and how to hand its caller the outcome.
struct QueuedWrite {
  SqliteGraphStore::Job job;
  std::move_only_function<void(std::exception_ptr, GraphResult<void>)> complete;
};

// Writes wait here for the store's writer thread.
struct WriteQueue {
  std::mutex mutex;  // held to push or take entries only
  std::condition_variable wake;
  std::deque<QueuedWrite> pending;
  bool stopping = false;
};

void run_writer(StoreState& state);

struct StoreState {
  StoreState(std::shared_ptr<async::BlockingPool> blocking_in, sqlite::Pool pool_in)
      : blocking(std::move(blocking_in)), pool(std::move(pool_in)) {
    writer = std::thread([this] { run_writer(*this); });
  }
  StoreState(const StoreState&) = delete;
  StoreState& operator=(const StoreState&) = delete;
  // Writes still queued are dropped unanswered, as jobs of a stopped pool are.
  ~StoreState() {
    {
      std::lock_guard lock(queue.mutex);
      queue.stopping = true;
    }
    queue.wake.notify_all();
    writer.join();
  }

  // Declared first: the pool runs its work here, so it must go last.
  std::shared_ptr<async::BlockingPool> blocking;
  sqlite::Pool pool;
  // Whoever writes holds this turn: the writer thread for each transaction
  // it runs, so that writers never wait on each other inside SQLite.
  mutable async::AsyncMutex writers;
  mutable WriteQueue queue;
  std::thread writer;
};

}  // namespace detail

namespace {

using namespace std::chrono_literals;

// The first version that rebuilds `actions`, which other tables refer to.
constexpr std::int64_t actions_rebuild_version = 12;

sqlite::ConnectionOptions connection_options(const std::filesystem::path& path, const StoreOptions& options) {
  return {.path = path,
          .create_if_missing = true,
          .foreign_keys = true,
          .write_ahead_log = true,
          .synchronous = sqlite::Synchronous::full,
          .busy_timeout = options.busy_timeout};
}

sqlite::PoolOptions pool_options(const StoreOptions& options) {
  return {.max_connections = 4,
          .min_connections = 0,
          .acquire_timeout = options.acquire_timeout,
          .max_lifetime = 1800s,
          .idle_timeout = 600s,
          .test_before_acquire = true};
}

// The state is a parameter so that the coroutine frame keeps it alive.
boost::asio::awaitable<GraphResult<sqlite::Connection>> acquire_on(std::shared_ptr<const detail::StoreState> state) {
  auto connection = co_await state->pool.acquire();
  co_return storage_result(std::move(connection));
}

boost::asio::awaitable<GraphResult<sqlite::Transaction>> begin_read_on(
    std::shared_ptr<const detail::StoreState> state) {
  auto transaction = co_await state->pool.begin_read();
  co_return storage_result(std::move(transaction));
}

boost::asio::awaitable<GraphResult<sqlite::Transaction>> begin_write_on(
    std::shared_ptr<const detail::StoreState> state) {
  auto transaction = co_await state->pool.begin_write();
  co_return storage_result(std::move(transaction));
}

}  // namespace

GraphResult<SqliteGraphStore> SqliteGraphStore::open(const std::filesystem::path& path, StoreOptions options) {
  auto blocking = options.blocking ? std::move(options.blocking) : std::make_shared<async::BlockingPool>();
  auto pool = sqlite::Pool::open(connection_options(path, options), pool_options(options), *blocking);
  if (!pool) return std::unexpected(storage_error(pool.error()));
  auto state = std::make_shared<const detail::StoreState>(std::move(blocking), std::move(*pool));
  return migrate_or_close(SqliteGraphStore(std::move(state)));
}

GraphResult<SqliteGraphStore> SqliteGraphStore::migrate_or_close(SqliteGraphStore store) {
  if (auto ran = migrations::run(store.pool()); !ran) {
    // Nobody may use a store that failed its migration or its checks.
    store.pool().close();
    return std::unexpected(std::move(ran.error()));
  }
  return store;
}

boost::asio::awaitable<GraphResult<sqlite::Connection>> SqliteGraphStore::acquire() const { return acquire_on(state_); }

boost::asio::awaitable<GraphResult<sqlite::Transaction>> SqliteGraphStore::begin_read() const {
  return begin_read_on(state_);
}

boost::asio::awaitable<GraphResult<sqlite::Transaction>> SqliteGraphStore::begin_write() const {
  return begin_write_on(state_);
}

namespace {

// Begin, work, commit in one job; the state is a parameter so that the
// coroutine frame keeps it alive.
boost::asio::awaitable<GraphResult<void>> run_read_on(std::shared_ptr<const detail::StoreState> state,
                                                      SqliteGraphStore::Job job) {
  auto connection = co_await state->pool.acquire();
  if (!connection) co_return std::unexpected(storage_error(connection.error()));
  auto whole = [&]() -> GraphResult<void> {
    auto transaction = sqlite::Transaction::begin(*connection, sqlite::TransactionMode::read);
    if (!transaction) return std::unexpected(storage_error(transaction.error()));
    if (auto done = job(*transaction); !done) {
      (void)transaction->rollback();
      return done;
    }
    return storage_result(transaction->commit());
  };
  co_return co_await async::blocking(*state->blocking, std::move(whole));
}

// ---- Writes ----------------------------------------------------------------
// Every write of the process queues on the store, whose own writer thread
// takes the writers' turn and a connection for each transaction and runs
// the queue back to back: all writes waiting at that moment share one
// transaction, each inside its own savepoint, so a failing write undoes
// only its own rows while the others commit together with one sync of the
// log. No caller is
// answered before the commit that holds its write; when the transaction
// itself fails (a failed commit, or an error that made SQLite roll the
// whole transaction back), every write in it is answered with that failure
// and nothing of it remains.

// Writes that share one transaction at most.
constexpr std::size_t batch_limit = 64;

struct Outcome {
  std::exception_ptr fault;
  GraphResult<void> result;
};

Outcome call(SqliteGraphStore::Job& job, sqlite::Session& session) {
  try {
    return {nullptr, job(session)};
  } catch (...) {
    return {std::current_exception(), GraphResult<void>{}};
  }
}

// The answer is posted to the caller's executor; the closure, which keeps
// that executor busy, goes at once, so nothing of the caller is touched
// after it may have resumed.
void finish(detail::QueuedWrite& entry, Outcome outcome) {
  auto complete = std::move(entry.complete);
  complete(outcome.fault, std::move(outcome.result));
}

void finish_all(std::vector<detail::QueuedWrite>& entries, std::size_t from, std::size_t to, const GraphError& error) {
  for (std::size_t i = from; i < to; ++i) finish(entries[i], {nullptr, std::unexpected(error)});
}

// One write alone: begin, work, commit.
Outcome run_alone(sqlite::Connection& connection, detail::QueuedWrite& entry) {
  auto transaction = sqlite::Transaction::begin(connection, sqlite::TransactionMode::write);
  if (!transaction) return {nullptr, std::unexpected(storage_error(transaction.error()))};
  auto outcome = call(entry.job, *transaction);
  if (outcome.fault || !outcome.result) {
    (void)transaction->rollback();
    return outcome;
  }
  outcome.result = storage_result(transaction->commit());
  return outcome;
}

// Several writes in one transaction. Returns the entries that never ran
// because the transaction broke before them; they go back to the queue.
std::vector<detail::QueuedWrite> run_together(sqlite::Connection& connection, std::vector<detail::QueuedWrite>& batch) {
  auto transaction = sqlite::Transaction::begin(connection, sqlite::TransactionMode::write);
  if (!transaction) {
    finish_all(batch, 0, batch.size(), storage_error(transaction.error()));
    return {};
  }
  std::vector<Outcome> outcomes;
  outcomes.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (auto mark = transaction->execute("SAVEPOINT queued_write"); !mark) {
      const auto error = storage_error(mark.error());
      (void)transaction->rollback();
      finish_all(batch, 0, batch.size(), error);
      return {};
    }
    auto outcome = call(batch[i].job, *transaction);
    const bool failed = outcome.fault || !outcome.result;
    if (!transaction->in_transaction()) {
      // SQLite rolled the whole transaction back under this write: the
      // writes before it are gone with it, the ones after it never ran.
      const auto error =
          failed && !outcome.fault ? outcome.result.error() : GraphError::storage("write transaction was rolled back");
      finish_all(batch, 0, i, error);
      finish(batch[i], std::move(outcome));
      (void)transaction->rollback();  // only marks it ended: SQLite has rolled back already
      return {std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(i) + 1),
              std::make_move_iterator(batch.end())};
    }
    auto close = failed ? transaction->execute_script("ROLLBACK TO queued_write; RELEASE queued_write")
                        : transaction->execute_script("RELEASE queued_write");
    if (!close) {
      const auto error = storage_error(close.error());
      (void)transaction->rollback();
      finish_all(batch, 0, batch.size(), error);
      return {};
    }
    outcomes.push_back(std::move(outcome));
  }
  if (auto committed = transaction->commit(); !committed) {
    finish_all(batch, 0, batch.size(), storage_error(committed.error()));
    return {};
  }
  for (std::size_t i = 0; i < batch.size(); ++i) finish(batch[i], std::move(outcomes[i]));
  return {};
}

// Not an aggregate on purpose: g++ 12 destroys brace-initialised temporaries
// inside a co_await expression twice.
class InitiateQueuedWrite {
 public:
  explicit InitiateQueuedWrite(std::shared_ptr<const detail::StoreState> state) : state_(std::move(state)) {}

  template <typename Handler>
  void operator()(Handler handler, SqliteGraphStore::Job job) const {
    // Keeps the caller's executor busy while the write waits elsewhere.
    auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    detail::QueuedWrite entry{.job = std::move(job),
                              .complete = [handler = std::move(handler), home = std::move(home)](
                                              std::exception_ptr fault, GraphResult<void> result) mutable {
                                boost::asio::post(
                                    home, [handler = std::move(handler), fault, result = std::move(result)]() mutable {
                                      std::move(handler)(fault, std::move(result));
                                    });
                              }};
    {
      std::lock_guard lock(state_->queue.mutex);
      state_->queue.pending.push_back(std::move(entry));
    }
    state_->queue.wake.notify_one();
  }

 private:
  std::shared_ptr<const detail::StoreState> state_;
};

boost::asio::awaitable<GraphResult<void>> run_write_on(std::shared_ptr<const detail::StoreState> state,
                                                       SqliteGraphStore::Job job) {
  // Named, so that no temporary lives in the co_await expression.
  auto operation =
      boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr, GraphResult<void>)>(
          InitiateQueuedWrite(state), boost::asio::use_awaitable, std::move(job));
  co_return co_await std::move(operation);
}

}  // namespace

void detail::run_writer(StoreState& state) {
  auto& queue = state.queue;
  for (;;) {
    {
      std::unique_lock lock(queue.mutex);
      queue.wake.wait(lock, [&] { return queue.stopping || !queue.pending.empty(); });
      if (queue.stopping) return;
    }
    // Taken before the batch, so a holder of the turn outside the queue (an
    // indexed write) gets its place between two transactions, and the
    // writes that queue meanwhile go together.
    auto turn = state.writers.lock_sync();
    std::vector<QueuedWrite> batch;
    {
      std::lock_guard lock(queue.mutex);
      if (queue.stopping) return;
      const auto count = std::min(queue.pending.size(), batch_limit);
      batch.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        batch.push_back(std::move(queue.pending.front()));
        queue.pending.pop_front();
      }
    }
    if (!turn) {
      finish_all(batch, 0, batch.size(), GraphError::storage("the store is closed"));
      continue;
    }
    auto connection = state.pool.acquire_sync();
    if (!connection) {
      finish_all(batch, 0, batch.size(), storage_error(connection.error()));
      continue;
    }
    std::vector<QueuedWrite> unrun;
    if (batch.size() == 1) {
      finish(batch.front(), run_alone(*connection, batch.front()));
    } else {
      unrun = run_together(*connection, batch);
    }
    if (!unrun.empty()) {
      std::lock_guard lock(queue.mutex);
      for (auto it = unrun.rbegin(); it != unrun.rend(); ++it) queue.pending.push_front(std::move(*it));
    }
  }
}

namespace {

boost::asio::awaitable<async::MutexGuard> turn_on(std::shared_ptr<const detail::StoreState> state) {
  co_return co_await state->writers.lock();
}

}  // namespace

boost::asio::awaitable<async::MutexGuard> SqliteGraphStore::writer_turn() const { return turn_on(state_); }

boost::asio::awaitable<GraphResult<void>> SqliteGraphStore::run_write(Job job) const {
  return run_write_on(state_, std::move(job));
}

boost::asio::awaitable<GraphResult<void>> SqliteGraphStore::run_read(Job job) const {
  return run_read_on(state_, std::move(job));
}

GraphResult<sqlite::Connection> SqliteGraphStore::acquire_sync() const {
  return storage_result(state_->pool.acquire_sync());
}

GraphResult<sqlite::Transaction> SqliteGraphStore::begin_read_sync() const {
  return storage_result(state_->pool.begin_read_sync());
}

GraphResult<sqlite::Transaction> SqliteGraphStore::begin_write_sync() const {
  return storage_result(state_->pool.begin_write_sync());
}

const sqlite::Pool& SqliteGraphStore::pool() const noexcept { return state_->pool; }

async::BlockingPool& SqliteGraphStore::blocking() const noexcept { return *state_->blocking; }

GraphResult<void> commit(sqlite::Transaction& transaction) { return storage_result(transaction.commit()); }

namespace migrations {

GraphResult<void> run(const sqlite::Pool& pool) {
  auto connection = pool.acquire_sync();
  if (!connection) return std::unexpected(storage_error(connection.error()));

  auto version = sqlite::highest_applied_version(*connection);
  if (!version) return std::unexpected(storage_error(version.error()));
  const bool legacy = version->has_value() && **version < actions_rebuild_version;

  // Inside the migration's own transaction the PRAGMA would do nothing.
  if (legacy) {
    if (auto off = connection->execute("PRAGMA foreign_keys=OFF"); !off) {
      return std::unexpected(storage_error(off.error()));
    }
  }
  const sqlite::MigrationRunner runner(graph_store_migrations());
  auto applied = runner.apply(*connection);
  std::optional<sqlite::SqliteError> restore_failure;
  if (legacy) {
    // Restored whatever happened, before the connection serves anyone else.
    if (auto on = connection->execute("PRAGMA foreign_keys=ON"); !on) restore_failure = std::move(on.error());
  }
  if (!applied) return std::unexpected(migration_error(applied.error()));
  if (restore_failure) return std::unexpected(storage_error(*restore_failure));

  if (auto checked = audit::check_foreign_keys(*connection); !checked) return checked;
  return audit::legacy_interaction_input_digests(*connection);
}

}  // namespace migrations

}  // namespace vostrek::graph::storage
