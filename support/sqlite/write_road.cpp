#include "support/sqlite/write_road.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/blocking_pool.h"

namespace vostrek::sqlite {

RoadError RoadError::database(SqliteError error) { return {Kind::database, std::move(error)}; }

RoadError RoadError::closed() { return {Kind::closed, SqliteError::pool_closed()}; }

RoadError RoadError::rolled_back() {
  return {Kind::rolled_back, SqliteError::database(SQLITE_ABORT_ROLLBACK, "write transaction was rolled back")};
}

std::string RoadError::text() const {
  switch (kind) {
    case Kind::closed:
      return "the store is closed";
    case Kind::rolled_back:
      return "write transaction was rolled back";
    case Kind::database:
      break;
  }
  return error.text();
}

namespace detail {

// A write waiting for its turn, and how to hand its caller the outcome.
struct QueuedWrite {
  WorkJob job;
  Rerun rerun = Rerun::forbidden;
  std::move_only_function<void(std::exception_ptr, RoadResult)> complete;
};

// Writes wait here for the road's writer thread.
struct WriteQueue {
  std::mutex mutex;  // held to push or take entries only
  std::condition_variable wake;
  std::deque<QueuedWrite> pending;
  bool stopping = false;
};

// What the road's callers and its writer thread share.
struct RoadCore {
  RoadCore(Pool pool_in, std::shared_ptr<async::BlockingPool> blocking_in)
      : blocking(std::move(blocking_in)), pool(std::move(pool_in)) {}
  RoadCore(const RoadCore&) = delete;
  RoadCore& operator=(const RoadCore&) = delete;

  // Declared first: the pool runs its work here, so it must go last.
  std::shared_ptr<async::BlockingPool> blocking;
  Pool pool;
  // Whoever writes holds this turn: the writer thread for each transaction
  // it runs, so that writers never wait on each other inside SQLite.
  async::AsyncMutex writers;
  WriteQueue queue;
  std::atomic<std::uint64_t> groups{0};
  std::atomic<std::uint64_t> writes{0};
  std::atomic<std::size_t> largest_group{0};
};

void run_writer(RoadCore& core);

struct RoadState {
  RoadState(Pool pool, std::shared_ptr<async::BlockingPool> blocking)
      : core(std::make_shared<RoadCore>(std::move(pool), std::move(blocking))) {
    writer = std::thread([core = core] { run_writer(*core); });
  }
  RoadState(const RoadState&) = delete;
  RoadState& operator=(const RoadState&) = delete;
  // Ends the writer after the batch it runs. The last holder can let go on
  // the writer thread itself (a batch's closures, or a coroutine one of its
  // answers resumed there): that thread cannot join itself, so it is left
  // to end at the stop, keeping the core it still uses.
  ~RoadState() {
    {
      std::lock_guard lock(core->queue.mutex);
      core->queue.stopping = true;
    }
    core->queue.wake.notify_all();
    if (writer.get_id() == std::this_thread::get_id()) {
      writer.detach();
    } else {
      writer.join();
    }
  }

  std::shared_ptr<RoadCore> core;
  std::thread writer;
};

}  // namespace detail

namespace {

// Writes that share one transaction at most.
constexpr std::size_t batch_limit = 64;

struct Outcome {
  std::exception_ptr fault;
  WorkResult result;
};

RoadResult as_answer(WorkResult&& result) {
  if (result) return {};
  return std::unexpected(RoadFailure(std::in_place_index<0>, std::move(result.error())));
}

RoadResult as_answer(const RoadError& error) { return std::unexpected(RoadFailure(std::in_place_index<1>, error)); }

Outcome call(WorkJob& job, Session& session) {
  try {
    return {nullptr, job(session)};
  } catch (...) {
    return {std::current_exception(), WorkResult{}};
  }
}

// The answer is posted to the caller's executor; the closure, which keeps
// that executor busy, goes at once, so nothing of the caller is touched
// after it may have resumed.
void finish(detail::QueuedWrite& entry, std::exception_ptr fault, RoadResult answer) {
  auto complete = std::move(entry.complete);
  complete(fault, std::move(answer));
}

void finish(detail::QueuedWrite& entry, Outcome outcome) {
  finish(entry, outcome.fault, as_answer(std::move(outcome.result)));
}

void finish_all(std::vector<detail::QueuedWrite>& entries, std::size_t from, std::size_t to, const RoadResult& answer) {
  for (std::size_t i = from; i < to; ++i) finish(entries[i], nullptr, answer);
}

void finish_all(std::vector<detail::QueuedWrite>& entries, const RoadError& error) {
  finish_all(entries, 0, entries.size(), as_answer(error));
}

// Each write's savepoint. The texts are prepared once per connection (its
// statement cache), not parsed again for every write.
constexpr std::string_view open_savepoint = "SAVEPOINT queued_write";
constexpr std::string_view release_savepoint = "RELEASE queued_write";
constexpr std::string_view undo_savepoint = "ROLLBACK TO queued_write";

// A refused write's rows go; its savepoint ends with them.
std::expected<std::int64_t, SqliteError> close_refused(Transaction& transaction) {
  if (auto undone = transaction.execute(undo_savepoint); !undone) return undone;
  return transaction.execute(release_savepoint);
}

// One write alone: begin, work, commit.
void run_alone(Connection& connection, detail::QueuedWrite& entry) {
  auto transaction = Transaction::begin(connection, TransactionMode::write);
  if (!transaction) return finish(entry, nullptr, as_answer(RoadError::database(std::move(transaction.error()))));
  auto outcome = call(entry.job, *transaction);
  if (outcome.fault || !outcome.result) {
    (void)transaction->rollback();
    return finish(entry, std::move(outcome));
  }
  if (auto committed = transaction->commit(); !committed) {
    return finish(entry, nullptr, as_answer(RoadError::database(std::move(committed.error()))));
  }
  finish(entry, std::move(outcome));
}

// Writes that all allow a rerun, one after the other without savepoints.
// True when they committed and have been answered; false when one refused,
// threw or lost the transaction: nothing of the pass remains and nobody
// has been answered, so the savepoint run takes the group from the start.
bool run_plain(Connection& connection, std::vector<detail::QueuedWrite>& batch) {
  auto transaction = Transaction::begin(connection, TransactionMode::write);
  if (!transaction) {
    finish_all(batch, RoadError::database(std::move(transaction.error())));
    return true;
  }
  for (auto& entry : batch) {
    auto outcome = call(entry.job, *transaction);
    if (outcome.fault || !outcome.result || !transaction->in_transaction()) {
      (void)transaction->rollback();
      return false;
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    finish_all(batch, RoadError::database(std::move(committed.error())));
    return true;
  }
  for (auto& entry : batch) finish(entry, nullptr, RoadResult{});
  return true;
}

bool all_rerunnable(const std::vector<detail::QueuedWrite>& batch) {
  for (const auto& entry : batch) {
    if (entry.rerun != Rerun::allowed) return false;
  }
  return true;
}

// Several writes in one transaction. Returns the entries that never ran
// because the transaction broke before them; they go back to the queue.
std::vector<detail::QueuedWrite> run_together(Connection& connection, std::vector<detail::QueuedWrite>& batch) {
  auto transaction = Transaction::begin(connection, TransactionMode::write);
  if (!transaction) {
    finish_all(batch, RoadError::database(std::move(transaction.error())));
    return {};
  }
  std::vector<Outcome> outcomes;
  outcomes.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (auto mark = transaction->execute(open_savepoint); !mark) {
      const auto error = RoadError::database(std::move(mark.error()));
      (void)transaction->rollback();
      finish_all(batch, error);
      return {};
    }
    auto outcome = call(batch[i].job, *transaction);
    const bool failed = outcome.fault || !outcome.result;
    if (!transaction->in_transaction()) {
      // SQLite rolled the whole transaction back under this write: the
      // writes before it are gone with it, the ones after it never ran.
      const auto lost =
          failed && !outcome.fault ? as_answer(WorkResult(outcome.result)) : as_answer(RoadError::rolled_back());
      finish_all(batch, 0, i, lost);
      finish(batch[i], std::move(outcome));
      (void)transaction->rollback();  // only marks it ended: SQLite has rolled back already
      return {std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(i) + 1),
              std::make_move_iterator(batch.end())};
    }
    auto close = failed ? close_refused(*transaction) : transaction->execute(release_savepoint);
    if (!close) {
      const auto error = RoadError::database(std::move(close.error()));
      (void)transaction->rollback();
      finish_all(batch, error);
      return {};
    }
    outcomes.push_back(std::move(outcome));
  }
  if (auto committed = transaction->commit(); !committed) {
    finish_all(batch, RoadError::database(std::move(committed.error())));
    return {};
  }
  for (std::size_t i = 0; i < batch.size(); ++i) finish(batch[i], std::move(outcomes[i]));
  return {};
}

// Not an aggregate on purpose: g++ 12 destroys brace-initialised temporaries
// inside a co_await expression twice.
class InitiateQueuedWrite {
 public:
  explicit InitiateQueuedWrite(std::shared_ptr<detail::RoadState> state) : state_(std::move(state)) {}

  template <typename Handler>
  void operator()(Handler handler, WorkJob job, Rerun rerun) const {
    // Keeps the caller's executor busy while the write waits elsewhere.
    auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    detail::QueuedWrite entry{.job = std::move(job),
                              .rerun = rerun,
                              .complete = [handler = std::move(handler), home = std::move(home)](
                                              std::exception_ptr fault, RoadResult result) mutable {
                                boost::asio::post(
                                    home, [handler = std::move(handler), fault, result = std::move(result)]() mutable {
                                      std::move(handler)(fault, std::move(result));
                                    });
                              }};
    {
      std::lock_guard lock(state_->core->queue.mutex);
      state_->core->queue.pending.push_back(std::move(entry));
    }
    state_->core->queue.wake.notify_one();
  }

 private:
  std::shared_ptr<detail::RoadState> state_;
};

// The state is a parameter of each coroutine so that its frame keeps it alive.
boost::asio::awaitable<RoadResult> write_on(std::shared_ptr<detail::RoadState> state, WorkJob job, Rerun rerun) {
  // Named, so that no temporary lives in the co_await expression.
  auto operation =
      boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr, RoadResult)>(
          InitiateQueuedWrite(state), boost::asio::use_awaitable, std::move(job), rerun);
  co_return co_await std::move(operation);
}

boost::asio::awaitable<RoadResult> read_on(std::shared_ptr<detail::RoadState> state, WorkJob job) {
  auto connection = co_await state->core->pool.acquire();
  if (!connection) co_return as_answer(RoadError::database(std::move(connection.error())));
  auto whole = [&]() -> RoadResult {
    auto transaction = Transaction::begin(*connection, TransactionMode::read);
    if (!transaction) return as_answer(RoadError::database(std::move(transaction.error())));
    if (auto done = job(*transaction); !done) {
      (void)transaction->rollback();
      return as_answer(std::move(done));
    }
    if (auto committed = transaction->commit(); !committed) {
      return as_answer(RoadError::database(std::move(committed.error())));
    }
    return {};
  };
  co_return co_await async::blocking(*state->core->blocking, std::move(whole));
}

boost::asio::awaitable<std::expected<Transaction, SqliteError>> begin_write_on(
    std::shared_ptr<detail::RoadState> state) {
  co_return co_await state->core->pool.begin_write();
}

boost::asio::awaitable<async::MutexGuard> turn_on(std::shared_ptr<detail::RoadState> state) {
  co_return co_await state->core->writers.lock();
}

}  // namespace

void detail::run_writer(RoadCore& state) {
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
    state.groups.fetch_add(1, std::memory_order_relaxed);
    state.writes.fetch_add(batch.size(), std::memory_order_relaxed);
    if (batch.size() > state.largest_group.load(std::memory_order_relaxed)) {
      state.largest_group.store(batch.size(), std::memory_order_relaxed);
    }
    if (!turn) {
      finish_all(batch, RoadError::closed());
      continue;
    }
    auto connection = state.pool.acquire_sync();
    if (!connection) {
      finish_all(batch, RoadError::database(std::move(connection.error())));
      continue;
    }
    std::vector<QueuedWrite> unrun;
    if (batch.size() == 1) {
      run_alone(*connection, batch.front());
    } else if (!all_rerunnable(batch) || !run_plain(*connection, batch)) {
      unrun = run_together(*connection, batch);
    }
    if (!unrun.empty()) {
      std::lock_guard lock(queue.mutex);
      for (auto it = unrun.rbegin(); it != unrun.rend(); ++it) queue.pending.push_front(std::move(*it));
    }
  }
}

WriteRoad::WriteRoad(Pool pool, std::shared_ptr<async::BlockingPool> blocking)
    : state_(std::make_shared<detail::RoadState>(std::move(pool), std::move(blocking))) {}

WriteRoad::~WriteRoad() = default;

boost::asio::awaitable<RoadResult> WriteRoad::write(WorkJob job, Rerun rerun) const {
  return write_on(state_, std::move(job), rerun);
}

boost::asio::awaitable<RoadResult> WriteRoad::read(WorkJob job) const { return read_on(state_, std::move(job)); }

boost::asio::awaitable<std::expected<Transaction, SqliteError>> WriteRoad::begin_write() const {
  return begin_write_on(state_);
}

boost::asio::awaitable<async::MutexGuard> WriteRoad::writer_turn() const { return turn_on(state_); }

RoadStats WriteRoad::stats() const {
  const auto& core = *state_->core;
  return {.groups = core.groups.load(std::memory_order_relaxed),
          .writes = core.writes.load(std::memory_order_relaxed),
          .largest_group = core.largest_group.load(std::memory_order_relaxed)};
}

}  // namespace vostrek::sqlite
