#pragma once
// One open lbug database with exactly one connection, owned by one thread
// ("dodovad-search-index"). Every engine call is a job queued to that thread
// and run there in arrival order; the caller awaits the job's answer without
// blocking its own thread:
//
//   auto ranked = co_await store->run_until(std::move(work), deadline);
//
// where `work` is a callable from `lbug::main::Connection&` to
// `std::expected<T, ChainedError>`. A deadline becomes the connection's
// query time-out for the job's statements; the wait itself has no timer.
// An exception the engine throws inside the work becomes the job's error;
// any other exception (a programming fault) is rethrown in the awaiting
// coroutine, and the worker carries on.
//
// A caller that stops waiting (its coroutine cancelled) leaves the job to
// run; its result then goes to the job's undo action on the worker, before
// the next job, so a transaction begun for nobody is rolled back at once.
//
// The engine keeps every prepared statement cached in its connection for as
// long as the connection lives, so the worker replaces the connection, between
// two jobs and outside any transaction, once enough statements were prepared
// on it (see `connection_use`); a database on disk is likewise closed and
// opened again after `StoreOptions::commits_per_opening` commits, and its
// log is folded in by a checkpoint once it grew past
// `StoreOptions::checkpoint_threshold_bytes`. Those two are the store's
// upkeep, some hundreds of milliseconds each, and a publication in flight
// holds it off (`UpkeepHold`): the upkeep is then due, new holds taken with
// `hold_upkeep_when_clear` wait until it has run, and it runs as soon as the
// last hold is released, so that no job of a publication that holds the
// graph store's write waits behind it. Past twice its threshold it runs
// anyway, which keeps memory and log bounded under a load that never
// pauses. Whatever
// keeps engine objects of the connection from one job to the next
// (statements prepared once) must learn of the renewal: a new connection
// may reuse the old one's address.
//
// g++ 12: name the work before awaiting (see support/async/blocking_pool.h).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "graph_server/search_index/chained_error.h"
#include "graph_server/search_index/directory.h"

namespace lbug::main {
class Connection;
}

namespace vostrek::graph_server::search_index {

using Deadline = std::chrono::steady_clock::time_point;

struct StoreOptions {
  // Each statement's limit when no nearer deadline is given; never unlimited:
  // an interrupt sent between two statements is lost, the time-out is not.
  std::chrono::milliseconds query_timeout{5000};
  // 0 leaves the engine's default (80 % of the machine's memory).
  std::uint64_t buffer_pool_bytes = 0;
  // 0 leaves the engine's default (one per core).
  std::uint64_t max_threads = 0;
  // Statements counted through `connection_use::prepared` after which the
  // worker opens a fresh connection; each one holds about 43 KiB until then.
  std::uint64_t prepares_per_connection = 512;
  // Size of the engine's log at which the worker checkpoints, between two
  // jobs, once none waits and no hold keeps it off (a store in memory: the
  // engine, at a commit).
  // The engine keeps
  // every committed change in memory, in chunks sized for bulk loads, until
  // it checkpoints, and by default it does so only once the log reaches
  // 16 MiB: a run of small commits fills a 256 MiB buffer pool long before
  // that and every write then fails.
  std::uint64_t checkpoint_threshold_bytes = std::uint64_t{1} << 20;
  // Commits after which the worker closes the database on disk and opens it
  // again. The engine holds on its heap about 1 MiB for every small commit
  // (its changes, in chunks sized for bulk loads) and gives back only part
  // of it at a checkpoint; closing gives back all of it. The resident set
  // follows the peak of that cycle, some 270 MiB at 256 commits. At 64 it is
  // some 150 MiB, but while the store grows publications are slower and its
  // file grows ever faster (70 % larger after 4,000 small new ones). 0: never.
  std::uint64_t commits_per_opening = 256;
  // How many times its threshold (log size or commits) upkeep that holds
  // keep off may reach before it runs anyway.
  std::uint64_t held_upkeep_bound = 2;
};

// For a generation on disk: a desktop shares its memory with the user's
// other programs, and during a rebuild two of these stores are open.
inline constexpr std::uint64_t disk_buffer_pool_bytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t disk_max_threads = 2;
StoreOptions disk_store_options(std::chrono::milliseconds query_timeout);

// Where the engine keeps a database that lives only in memory.
inline constexpr std::string_view in_memory = ":memory:";

// What the statement helpers tell the worker about its connection. Each is
// a no-op on any thread but a store's worker.
namespace connection_use {
// A statement was prepared and stays cached in the connection. Statements
// prepared once per connection and reused need not be counted.
void prepared();
// A transaction was begun, or ended (committed, rolled back, or failed);
// `committed` after the end of one that committed.
void transaction_begun();
void transaction_ended();
void committed();
}  // namespace connection_use

// Which interruptible job runs on the worker, and its connection, so that an
// interrupt reaches only the job it names.
class InterruptHandle {
 public:
  // On the worker, around the work of an interruptible job.
  void begin(std::uint64_t job);
  void end(std::uint64_t job);

  // Interrupts the running statement when job `job` is the one running;
  // anything else is left alone and succeeds.
  [[nodiscard]] std::expected<void, ChainedError> interrupt(std::uint64_t job);

  // The worker's connection; null while there is none.
  void publish(lbug::main::Connection* connection);

 private:
  std::mutex mutex_;
  std::uint64_t running_ = 0;
  std::atomic<lbug::main::Connection*> connection_{nullptr};
};

namespace detail {
class JobQueue;
class Upkeep;
}  // namespace detail

// Keeps the store's upkeep from starting while it is held; released on
// destruction. Empty: holds nothing.
class UpkeepHold {
 public:
  UpkeepHold() noexcept = default;
  explicit UpkeepHold(std::shared_ptr<detail::Upkeep> upkeep) noexcept : upkeep_(std::move(upkeep)) {}
  UpkeepHold(UpkeepHold&& other) noexcept = default;
  UpkeepHold& operator=(UpkeepHold&& other) noexcept;
  UpkeepHold(const UpkeepHold&) = delete;
  UpkeepHold& operator=(const UpkeepHold&) = delete;
  ~UpkeepHold() { release(); }

  bool holds() const noexcept { return upkeep_ != nullptr; }
  void release() noexcept;

 private:
  std::shared_ptr<detail::Upkeep> upkeep_;
};

// Once no upkeep is due or running, a hold on it; none when the caller was
// cancelled while it waited. Waits on the upkeep alone, never on the store,
// which may close meanwhile (its worker's end lets every waiter go).
[[nodiscard]] boost::asio::awaitable<std::optional<UpkeepHold>> hold_upkeep_when_clear(
    std::shared_ptr<detail::Upkeep> upkeep);

class DodovadStore {
 public:
  // Given the worker's connection, never null (a pointer because the
  // engine's types stay out of this header).
  using Job = std::move_only_function<void(lbug::main::Connection*)>;

  // Opens the database at `location` on a new worker thread and waits for
  // the worker's report, so it blocks its caller for the opening.
  [[nodiscard]] static std::expected<std::shared_ptr<DodovadStore>, ChainedError> open(std::string location,
                                                                                       StoreOptions options);

  // Opens the database of one generation of `layout`, creating it with the
  // index schema when the generation has none yet. Blocks as `open` does.
  [[nodiscard]] static std::expected<std::shared_ptr<DodovadStore>, ChainedError> open_path(
      const StoreLayout& layout, const std::filesystem::path& generation, std::chrono::milliseconds query_timeout);
  [[nodiscard]] static std::expected<std::shared_ptr<DodovadStore>, ChainedError> open_path(
      const StoreLayout& layout, const std::filesystem::path& generation, StoreOptions options);

  // Runs every job already queued (their answers are delivered or undone),
  // then closes connection and database; blocks until the worker has ended.
  ~DodovadStore();
  DodovadStore(const DodovadStore&) = delete;
  DodovadStore& operator=(const DodovadStore&) = delete;

  // Hands a job to the worker without waiting.
  [[nodiscard]] std::expected<void, ChainedError> submit(Job job);
  // Hands a job to the worker; nobody learns whether it ran.
  void detach(Job job);

  template <class Work>
  [[nodiscard]] auto run(Work work) -> boost::asio::awaitable<std::invoke_result_t<Work&, lbug::main::Connection&>>;
  // `undo` is given the connection and the result when the caller has
  // stopped waiting by the time the result is ready.
  template <class Work, class Undo>
  [[nodiscard]] auto run_undoable(Work work, Undo undo)
      -> boost::asio::awaitable<std::invoke_result_t<Work&, lbug::main::Connection&>>;
  template <class Work>
  [[nodiscard]] auto run_until(Work work, Deadline deadline)
      -> boost::asio::awaitable<std::invoke_result_t<Work&, lbug::main::Connection&>>;
  template <class Work, class Undo>
  [[nodiscard]] auto run_undoable_until(Work work, Undo undo, Deadline deadline)
      -> boost::asio::awaitable<std::invoke_result_t<Work&, lbug::main::Connection&>>;
  // As `run_until`, and `interrupt_job(job)` stops the work's running
  // statement. `job` comes from `next_job`.
  template <class Work>
  [[nodiscard]] auto run_interruptible_until(std::uint64_t job, Deadline deadline, Work work)
      -> boost::asio::awaitable<std::invoke_result_t<Work&, lbug::main::Connection&>>;

  std::uint64_t next_job() noexcept { return next_job_.fetch_add(1, std::memory_order_relaxed); }
  [[nodiscard]] std::expected<void, ChainedError> interrupt_job(std::uint64_t job) {
    return interrupt_->interrupt(job);
  }

  std::chrono::milliseconds query_timeout() const noexcept { return options_.query_timeout; }
  const std::optional<StoreLayout>& layout() const noexcept { return layout_; }
  // How many connections the worker has opened so far, the first included.
  std::uint64_t connections_opened() const noexcept { return connections_opened_->load(std::memory_order_relaxed); }

  // The store's upkeep, for `hold_upkeep_when_clear`.
  const std::shared_ptr<detail::Upkeep>& upkeep() const noexcept { return upkeep_; }
  // A hold taken at once, whether or not upkeep is due: for a write that
  // must not wait for it.
  UpkeepHold hold_upkeep() noexcept;
  // Upkeep the worker has run so far: checkpoints that succeeded, and
  // openings of the database after the first.
  std::uint64_t checkpoints() const noexcept;
  std::uint64_t reopenings() const noexcept;

 private:
  struct Started {
    std::shared_ptr<detail::JobQueue> jobs;
    std::thread worker;
    std::shared_ptr<InterruptHandle> interrupt;
    std::shared_ptr<std::atomic<std::uint64_t>> connections_opened;
    std::shared_ptr<detail::Upkeep> upkeep;
  };
  static std::expected<Started, ChainedError> start(std::string location, bool create_schema,
                                                    const StoreOptions& options);
  DodovadStore(Started started, std::optional<StoreLayout> layout, StoreOptions options);

  template <class Work, class Undo>
  auto run_job(Work work, Undo undo, std::optional<Deadline> deadline, std::uint64_t job)
      -> boost::asio::awaitable<std::invoke_result_t<Work&, lbug::main::Connection&>>;

  std::shared_ptr<detail::JobQueue> jobs_;
  std::thread worker_;
  std::optional<StoreLayout> layout_;
  StoreOptions options_;
  std::shared_ptr<InterruptHandle> interrupt_;
  std::atomic<std::uint64_t> next_job_{1};
  std::shared_ptr<std::atomic<std::uint64_t>> connections_opened_;
  std::shared_ptr<detail::Upkeep> upkeep_;
};

// The engine's own texts, so that linking another engine release changes
// the expected versions and the next start rebuilds the index by itself.
std::string engine_version();
std::string engine_storage_version();

namespace detail {

// The query time-out while a job with a deadline runs, and back.
void limit_to_deadline(lbug::main::Connection& connection, Deadline deadline);
void restore_query_timeout(lbug::main::Connection& connection, std::chrono::milliseconds timeout);

// The error an exception thrown by the engine stands for; nothing when the
// exception did not come from the engine.
std::optional<ChainedError> engine_failure(const std::exception_ptr& fault);

inline constexpr std::string_view deadline_expired = "the Dodovad operation deadline expired";
inline constexpr std::string_view job_dropped = "the Dodovad worker dropped the job";
inline constexpr std::string_view caller_gone = "the Dodovad caller stopped waiting";

template <class R>
struct JobAnswer {
  std::optional<R> result;
  std::exception_ptr fault;
};

template <class R>
JobAnswer<R> failed_answer(std::string_view message) {
  return JobAnswer<R>{.result = R(std::unexpect, std::string(message)), .fault = nullptr};
}

// The awaiting coroutine's side of one job: whoever takes the handler first
// (the worker with the answer, or a cancellation) completes it, on the
// coroutine's own executor.
template <class R, class Handler>
class Waiter {
 public:
  explicit Waiter(Handler handler)
      : home_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  // False when the caller stopped waiting; `answer` is then left as it was.
  bool deliver(JobAnswer<R>& answer) {
    auto handler = take();
    if (!handler) return false;
    complete(std::move(*handler), std::move(answer));
    return true;
  }

  void abandon() {
    if (auto handler = take()) complete(std::move(*handler), failed_answer<R>(caller_gone));
  }

 private:
  std::optional<Handler> take() {
    std::optional<Handler> handler;
    std::lock_guard lock(mutex_);
    if (handler_) {
      handler.emplace(std::move(*handler_));
      handler_.reset();
    }
    return handler;
  }

  void complete(Handler handler, JobAnswer<R> answer) {
    boost::asio::post(home_, [handler = std::move(handler), answer = std::move(answer)]() mutable {
      // The slot's handler must not outlive the operation.
      boost::asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(answer));
    });
  }

  using Home = decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler>>(),
                                            boost::asio::execution::outstanding_work.tracked));
  Home home_;
  std::mutex mutex_;
  std::optional<Handler> handler_;
};

// Held by the job: a job destroyed before it answered (dropped unrun)
// answers "dropped", so no caller waits forever.
template <class R, class Handler>
class Answer {
 public:
  explicit Answer(std::shared_ptr<Waiter<R, Handler>> waiter) : waiter_(std::move(waiter)) {}
  Answer(Answer&& other) noexcept = default;
  Answer& operator=(Answer&&) = delete;
  ~Answer() {
    if (!waiter_) return;
    auto dropped = failed_answer<R>(job_dropped);
    (void)waiter_->deliver(dropped);
  }

  bool deliver(JobAnswer<R>& answer) {
    auto waiter = std::move(waiter_);
    return waiter->deliver(answer);
  }

 private:
  std::shared_ptr<Waiter<R, Handler>> waiter_;
};

struct JobSetting {
  std::optional<Deadline> deadline;
  std::chrono::milliseconds base;
  std::uint64_t number = 0;  // 0: not interruptible
  std::shared_ptr<InterruptHandle> interrupt;
};

// Not an aggregate on purpose: g++ 12 destroys brace-initialised temporaries
// inside a co_await expression twice.
class InitiateJob {
 public:
  InitiateJob(DodovadStore& store, JobSetting setting) noexcept : store_(&store), setting_(std::move(setting)) {}

  template <class Handler, class Work, class Undo>
  void operator()(Handler handler, Work work, Undo undo) const {
    using R = std::invoke_result_t<Work&, lbug::main::Connection&>;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<Waiter<R, Handler>>(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([gone = std::weak_ptr(waiter)](boost::asio::cancellation_type) {
        if (auto waiter = gone.lock()) waiter->abandon();
      });
    }
    auto job = [work = std::move(work), undo = std::move(undo), answer = Answer<R, Handler>(waiter),
                setting = setting_](lbug::main::Connection* connection) mutable {
      JobAnswer<R> outcome;
      if (setting.deadline) limit_to_deadline(*connection, *setting.deadline);
      if (setting.number != 0) setting.interrupt->begin(setting.number);
      try {
        outcome.result.emplace(work(*connection));
      } catch (...) {
        auto fault = std::current_exception();
        if (auto failure = engine_failure(fault)) {
          outcome.result.emplace(std::unexpect, std::move(*failure));
        } else {
          outcome.fault = std::move(fault);
        }
      }
      if (setting.number != 0) setting.interrupt->end(setting.number);
      if (setting.deadline) restore_query_timeout(*connection, setting.base);
      if (answer.deliver(outcome) || !outcome.result) return;
      try {
        undo(*connection, std::move(*outcome.result));
      } catch (...) {
        // The undo's own outcome is ignored; only a programming fault goes on.
        if (!engine_failure(std::current_exception())) throw;
      }
    };
    // A refused job's answer reports it as dropped.
    (void)store_->submit(DodovadStore::Job(std::move(job)));
  }

 private:
  DodovadStore* store_;
  JobSetting setting_;
};

struct NoUndo {
  template <class R>
  void operator()(lbug::main::Connection&, R&&) const noexcept {}
};

}  // namespace detail

template <class Work, class Undo>
auto DodovadStore::run_job(Work work, Undo undo, std::optional<Deadline> deadline, std::uint64_t job)
    -> boost::asio::awaitable<std::invoke_result_t<Work&, lbug::main::Connection&>> {
  using R = std::invoke_result_t<Work&, lbug::main::Connection&>;
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    co_return R(std::unexpect, std::string(detail::deadline_expired));
  }
  // Named, so that no temporary lives in the co_await expression. Nothing
  // of `this` is touched after the wait: the store may be gone by then.
  auto operation = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(detail::JobAnswer<R>)>(
      detail::InitiateJob(
          *this,
          detail::JobSetting{
              .deadline = deadline, .base = options_.query_timeout, .number = job, .interrupt = interrupt_}),
      boost::asio::use_awaitable, std::move(work), std::move(undo));
  auto answer = co_await std::move(operation);
  if (answer.fault) std::rethrow_exception(answer.fault);
  co_return std::move(*answer.result);
}

template <class Work>
auto DodovadStore::run(Work work) -> boost::asio::awaitable<std::invoke_result_t<Work&, lbug::main::Connection&>> {
  return run_job(std::move(work), detail::NoUndo{}, std::nullopt, 0);
}

template <class Work, class Undo>
auto DodovadStore::run_undoable(Work work, Undo undo)
    -> boost::asio::awaitable<std::invoke_result_t<Work&, lbug::main::Connection&>> {
  return run_job(std::move(work), std::move(undo), std::nullopt, 0);
}

template <class Work>
auto DodovadStore::run_until(Work work, Deadline deadline)
    -> boost::asio::awaitable<std::invoke_result_t<Work&, lbug::main::Connection&>> {
  return run_job(std::move(work), detail::NoUndo{}, deadline, 0);
}

template <class Work, class Undo>
auto DodovadStore::run_undoable_until(Work work, Undo undo, Deadline deadline)
    -> boost::asio::awaitable<std::invoke_result_t<Work&, lbug::main::Connection&>> {
  return run_job(std::move(work), std::move(undo), deadline, 0);
}

template <class Work>
auto DodovadStore::run_interruptible_until(std::uint64_t job, Deadline deadline, Work work)
    -> boost::asio::awaitable<std::invoke_result_t<Work&, lbug::main::Connection&>> {
  return run_job(std::move(work), detail::NoUndo{}, deadline, job);
}

}  // namespace vostrek::graph_server::search_index
