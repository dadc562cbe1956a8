#include "graph_server/search_index/store.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <lbug.hpp>

#include <boost/asio/as_tuple.hpp>

#include "graph_server/search_index/prepared_statements.h"
#include "graph_server/search_index/readiness_notifier.h"
#include "graph_server/search_index/schema.h"

namespace vostrek::graph_server::search_index {

namespace detail {

// Unbounded, first in first out, many senders and the one worker.
class JobQueue {
 public:
  std::expected<void, ChainedError> push(DodovadStore::Job job) {
    {
      std::lock_guard lock(mutex_);
      if (gone_) return std::unexpected(ChainedError("the Dodovad worker is gone"));
      if (closed_) return std::unexpected(ChainedError("the Dodovad store is closing"));
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return {};
  }

  // The next job; none once the queue is closed and empty.
  std::optional<DodovadStore::Job> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
    if (jobs_.empty()) return std::nullopt;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  // No job waits: whatever the worker does now delays nobody yet.
  bool idle() {
    std::lock_guard lock(mutex_);
    return jobs_.empty();
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // The worker ended early: what is queued is dropped unrun (each job's
  // answer reports it), and nothing more is taken.
  void abandon() {
    std::deque<DodovadStore::Job> dropped;
    {
      std::lock_guard lock(mutex_);
      gone_ = true;
      closed_ = true;
      dropped.swap(jobs_);
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<DodovadStore::Job> jobs_;
  bool closed_ = false;
  bool gone_ = false;
};

// Whether the worker may run its upkeep now, and who waits for it. Shared
// by the worker, the store's handle and every hold.
class Upkeep {
 public:
  explicit Upkeep(std::shared_ptr<JobQueue> jobs) : jobs_(std::move(jobs)) {}

  // Taken only while no upkeep is due or running.
  bool try_hold() noexcept {
    std::lock_guard lock(mutex_);
    if (due_) return false;
    ++holds_;
    return true;
  }
  void hold() noexcept {
    std::lock_guard lock(mutex_);
    ++holds_;
  }
  // The last hold of a due upkeep wakes the worker for it.
  void release() noexcept {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      --holds_;
      wake = holds_ == 0 && due_ && !running_ && !gone_;
    }
    if (wake) (void)jobs_->push([](lbug::main::Connection*) {});
  }

  // On the worker, with upkeep wanted: true when it is to run now (it is
  // then running until `ran`). `pressing`: past its bound, it runs whatever
  // holds it. `soon`: nothing would wait for it now but the holds.
  bool start(bool pressing, bool soon) noexcept {
    std::lock_guard lock(mutex_);
    if (pressing || (holds_ == 0 && (due_ || soon))) {
      due_ = running_ = true;
      return true;
    }
    if (holds_ != 0) due_ = true;
    return false;
  }
  // The upkeep ran, or is no longer wanted; the worker's end is final.
  void ran() noexcept { settle(false); }
  void gone() noexcept { settle(true); }

  // For a waiter: the ticket first, then the check.
  ReadinessNotifier& changed() noexcept { return changed_; }

  std::atomic<std::uint64_t> checkpoints{0};
  std::atomic<std::uint64_t> reopenings{0};

 private:
  void settle(bool gone) noexcept {
    bool woke = false;
    {
      std::lock_guard lock(mutex_);
      woke = due_;
      due_ = running_ = false;
      if (gone) gone_ = true;
    }
    if (woke || gone) changed_.notify_all();
  }

  std::mutex mutex_;
  std::uint64_t holds_ = 0;
  bool due_ = false;
  bool running_ = false;
  bool gone_ = false;
  std::shared_ptr<JobQueue> jobs_;
  ReadinessNotifier changed_;
};

namespace {

// A duration in whole milliseconds, rounded down, saturating.
std::uint64_t whole_milliseconds(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return 0;
  const auto seconds = static_cast<std::uint64_t>(duration.count() / 1'000'000'000);
  const auto nanos = static_cast<std::uint64_t>(duration.count() % 1'000'000'000);
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  if (seconds > (most - nanos / 1'000'000) / 1000) return most;
  return seconds * 1000 + nanos / 1'000'000;
}

}  // namespace

void limit_to_deadline(lbug::main::Connection& connection, Deadline deadline) {
  // Zero would mean no limit at all to the engine.
  const auto left = whole_milliseconds(deadline - std::chrono::steady_clock::now());
  connection.setQueryTimeOut(std::max<std::uint64_t>(left, 1));
}

void restore_query_timeout(lbug::main::Connection& connection, std::chrono::milliseconds timeout) {
  // Never unlimited: an interrupt sent between two statements is lost.
  connection.setQueryTimeOut(std::max<std::uint64_t>(whole_milliseconds(timeout), 1));
}

std::optional<ChainedError> engine_failure(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const lbug::common::Exception& error) {
    return ChainedError(error.what()).context("the Dodovad engine failed");
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace detail

StoreOptions disk_store_options(std::chrono::milliseconds query_timeout) {
  return StoreOptions{
      .query_timeout = query_timeout, .buffer_pool_bytes = disk_buffer_pool_bytes, .max_threads = disk_max_threads};
}

namespace connection_use {
namespace {

// The worker's account of its connection; only the worker thread has one.
struct Account {
  std::uint64_t prepared = 0;
  bool in_transaction = false;
  std::uint64_t commits = 0;  // since the database was opened
};
thread_local Account* account = nullptr;

}  // namespace

void prepared() {
  if (account != nullptr) ++account->prepared;
}
void transaction_begun() {
  if (account != nullptr) account->in_transaction = true;
}
void transaction_ended() {
  if (account != nullptr) account->in_transaction = false;
}
void committed() {
  if (account != nullptr) ++account->commits;
}

}  // namespace connection_use

void InterruptHandle::begin(std::uint64_t job) {
  std::lock_guard lock(mutex_);
  running_ = job;
}

void InterruptHandle::end(std::uint64_t job) {
  std::lock_guard lock(mutex_);
  if (running_ == job) running_ = 0;
}

std::expected<void, ChainedError> InterruptHandle::interrupt(std::uint64_t job) {
  // Held while interrupting, so the worker cannot move on to another job.
  std::lock_guard lock(mutex_);
  if (job == 0 || running_ != job) return {};
  auto* connection = connection_.load(std::memory_order_acquire);
  if (connection == nullptr) return {};
  try {
    connection->interrupt();
  } catch (const std::exception& error) {
    return std::unexpected(ChainedError(error.what()).context("interrupt Dodovad query"));
  }
  return {};
}

void InterruptHandle::publish(lbug::main::Connection* connection) {
  // Under the lock: an interrupt never reaches a connection being closed.
  std::lock_guard lock(mutex_);
  connection_.store(connection, std::memory_order_release);
}

namespace {

using StartReport = std::expected<void, ChainedError>;

void name_worker_thread() {
  // Linux keeps 15 bytes of a thread name.
  constexpr char name[] = "dodovad-search-index";
  if (pthread_setname_np(pthread_self(), name) != 0) {
    const std::string shortened(name, 15);
    pthread_setname_np(pthread_self(), shortened.c_str());
  }
}

struct WorkerSetup {
  std::shared_ptr<detail::JobQueue> jobs;
  std::string location;
  bool create_schema = false;
  StoreOptions options;
  std::shared_ptr<InterruptHandle> interrupt;
  std::shared_ptr<std::atomic<std::uint64_t>> connections_opened;
  std::shared_ptr<detail::Upkeep> upkeep;
};

std::expected<std::unique_ptr<lbug::main::Database>, ChainedError> open_database(const WorkerSetup& setup) {
  try {
    lbug::main::SystemConfig config;
    if (setup.options.buffer_pool_bytes != 0) config.bufferPoolSize = setup.options.buffer_pool_bytes;
    if (setup.options.max_threads != 0) config.maxNumThreads = setup.options.max_threads;
    config.checkpointThreshold = setup.options.checkpoint_threshold_bytes;
    // On disk the worker checkpoints between jobs (see upkeep_between_jobs);
    // the engine would do it inside the commit that fills its log, and the
    // publication committing waits for it while it holds the graph store's
    // write.
    if (setup.location != in_memory) config.autoCheckpoint = false;
    return std::make_unique<lbug::main::Database>(setup.location, config);
  } catch (const std::exception& error) {
    return std::unexpected(ChainedError(error.what()).context("open Dodovad store at " + setup.location));
  }
}

std::expected<std::unique_ptr<lbug::main::Connection>, ChainedError> connect(lbug::main::Database& database,
                                                                             const WorkerSetup& setup) {
  try {
    auto connection = std::make_unique<lbug::main::Connection>(&database);
    detail::restore_query_timeout(*connection, setup.options.query_timeout);
    setup.connections_opened->fetch_add(1, std::memory_order_relaxed);
    return connection;
  } catch (const std::exception& error) {
    return std::unexpected(ChainedError(error.what()).context("connect Dodovad store"));
  }
}

// The engine never gives back what prepared statements hold, so a connection
// that prepared enough of them is closed and a fresh one takes its place.
// Never inside a transaction: the connection's close would roll it back.
bool renew_connection(lbug::main::Database& database, std::unique_ptr<lbug::main::Connection>& connection,
                      connection_use::Account& account, const WorkerSetup& setup) {
  if (account.in_transaction || account.prepared < setup.options.prepares_per_connection) return true;
  setup.interrupt->publish(nullptr);
  renew_prepared_statements();
  connection.reset();
  account.prepared = 0;
  auto fresh = connect(database, setup);
  if (!fresh) return false;
  connection = std::move(*fresh);
  setup.interrupt->publish(connection.get());
  return true;
}

// Whether `times` openings' worth of commits were made on this one.
bool reopening_wanted(const connection_use::Account& account, const WorkerSetup& setup, std::uint64_t times) {
  return setup.options.commits_per_opening != 0 && setup.location != in_memory &&
         account.commits >= times * setup.options.commits_per_opening;
}

// The engine keeps each commit's changes on its heap (about 1 MiB for a
// small one) and a checkpoint gives back only part of them, the close all,
// so a store on disk is closed and opened again, between two jobs and
// outside any transaction, after enough commits; the heap it gave back goes
// back to the system. A database in memory lives only as long as it is open.
bool renew_database(std::unique_ptr<lbug::main::Database>& database,
                    std::unique_ptr<lbug::main::Connection>& connection, connection_use::Account& account,
                    const WorkerSetup& setup) {
  setup.interrupt->publish(nullptr);
  renew_prepared_statements();
  connection.reset();
  database.reset();
  account = {};
  auto opened = open_database(setup);
  if (!opened) return false;
  database = std::move(*opened);
  auto fresh = connect(*database, setup);
  if (!fresh) return false;
  connection = std::move(*fresh);
  setup.interrupt->publish(connection.get());
  setup.upkeep->reopenings.fetch_add(1, std::memory_order_relaxed);
  ::malloc_trim(0);
  return true;
}

// The engine's log of a database on disk, beside its file.
std::uint64_t log_bytes(const WorkerSetup& setup) {
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(setup.location + ".wal", ec);
  return ec ? 0 : static_cast<std::uint64_t>(bytes);
}

bool checkpoint_wanted(const WorkerSetup& setup, std::uint64_t times) {
  if (setup.location == in_memory) return false;
  const auto threshold = std::max<std::uint64_t>(setup.options.checkpoint_threshold_bytes, 1);
  return log_bytes(setup) >= times * threshold;
}

// Folds the log into the database. A failed checkpoint leaves the log as
// it was, to be folded next time.
void checkpoint(lbug::main::Connection& connection, const WorkerSetup& setup) {
  try {
    (void)exec(connection, "CHECKPOINT");
    setup.upkeep->checkpoints.fetch_add(1, std::memory_order_relaxed);
  } catch (const std::exception&) {
    // The engine's own failure: the log stays, the worker carries on.
  }
}

// The upkeep between two jobs, outside any transaction, when it is wanted
// and the holds allow it. A checkpoint alone also waits for a moment when
// no job is queued, unless a hold already made it due; past its bound
// either runs at once.
bool upkeep_between_jobs(std::unique_ptr<lbug::main::Database>& database,
                         std::unique_ptr<lbug::main::Connection>& connection, connection_use::Account& account,
                         const WorkerSetup& setup) {
  if (account.in_transaction) return true;
  const bool reopen = reopening_wanted(account, setup, 1);
  const bool fold = checkpoint_wanted(setup, 1);
  if (!reopen && !fold) {
    setup.upkeep->ran();
    return true;
  }
  const auto bound = std::max<std::uint64_t>(setup.options.held_upkeep_bound, 1);
  const bool pressing = reopening_wanted(account, setup, bound) || checkpoint_wanted(setup, bound);
  if (!setup.upkeep->start(pressing, reopen || setup.jobs->idle())) return true;
  if (fold) checkpoint(*connection, setup);
  const bool renewed = !reopen || renew_database(database, connection, account, setup);
  setup.upkeep->ran();
  return renewed;
}

void worker_loop(WorkerSetup setup, std::promise<StartReport> report) {
  name_worker_thread();
  auto opened = open_database(setup);
  if (!opened) {
    report.set_value(std::unexpected(std::move(opened.error())));
    return;
  }
  auto database = std::move(*opened);
  auto connected = connect(*database, setup);
  if (!connected) {
    report.set_value(std::unexpected(std::move(connected.error())));
    return;
  }
  auto connection = std::move(*connected);
  if (setup.create_schema) {
    std::expected<void, ChainedError> created;
    try {
      created = schema::create(*connection);
    } catch (const std::exception& error) {
      created = std::unexpected(ChainedError(error.what()).context("create the Dodovad search schema"));
    }
    if (!created) {
      report.set_value(std::unexpected(std::move(created.error())));
      return;
    }
  }

  connection_use::Account account;
  connection_use::account = &account;
  setup.interrupt->publish(connection.get());
  report.set_value(StartReport{});

  try {
    while (auto job = setup.jobs->pop()) {
      (*job)(connection.get());
      job.reset();
      if (!renew_connection(*database, connection, account, setup)) break;
      if (!upkeep_between_jobs(database, connection, account, setup)) break;
    }
  } catch (...) {
    // A job failed outside its own answer (a programming fault): the worker
    // ends as if the store had closed under it.
  }
  setup.jobs->abandon();
  setup.upkeep->gone();
  setup.interrupt->publish(nullptr);
  connection_use::account = nullptr;
  release_prepared_statements();
  connection.reset();
  database.reset();
}

}  // namespace

std::expected<DodovadStore::Started, ChainedError> DodovadStore::start(std::string location, bool create_schema,
                                                                       const StoreOptions& options) {
  auto jobs = std::make_shared<detail::JobQueue>();
  auto upkeep = std::make_shared<detail::Upkeep>(jobs);
  Started started{.jobs = std::move(jobs),
                  .worker = {},
                  .interrupt = std::make_shared<InterruptHandle>(),
                  .connections_opened = std::make_shared<std::atomic<std::uint64_t>>(0),
                  .upkeep = std::move(upkeep)};
  std::promise<StartReport> report;
  auto reported = report.get_future();
  WorkerSetup setup{.jobs = started.jobs,
                    .location = std::move(location),
                    .create_schema = create_schema,
                    .options = options,
                    .interrupt = started.interrupt,
                    .connections_opened = started.connections_opened,
                    .upkeep = started.upkeep};
  try {
    started.worker = std::thread(worker_loop, std::move(setup), std::move(report));
  } catch (const std::system_error& error) {
    return std::unexpected(ChainedError(error.what()).context("start the Dodovad worker thread"));
  }
  std::optional<StartReport> outcome;
  try {
    outcome = reported.get();
  } catch (const std::future_error&) {
    started.worker.join();
    return std::unexpected(ChainedError("the Dodovad worker stopped before the store opened"));
  }
  if (!*outcome) {
    started.worker.join();
    return std::unexpected(std::move(outcome->error()));
  }
  return started;
}

std::expected<std::shared_ptr<DodovadStore>, ChainedError> DodovadStore::open(std::string location,
                                                                              StoreOptions options) {
  auto started = start(std::move(location), false, options);
  if (!started) return std::unexpected(std::move(started.error()));
  return std::shared_ptr<DodovadStore>(new DodovadStore(std::move(*started), std::nullopt, options));
}

std::expected<std::shared_ptr<DodovadStore>, ChainedError> DodovadStore::open_path(
    const StoreLayout& layout, const std::filesystem::path& generation, std::chrono::milliseconds query_timeout) {
  return open_path(layout, generation, disk_store_options(query_timeout));
}

std::expected<std::shared_ptr<DodovadStore>, ChainedError> DodovadStore::open_path(
    const StoreLayout& layout, const std::filesystem::path& generation, StoreOptions options) {
  using Opened = std::expected<std::shared_ptr<DodovadStore>, ChainedError>;
  return open_generation(layout, generation, [&](const std::filesystem::path& store, bool is_new) -> Opened {
    // The engine opens an empty file as a new database without our schema;
    // such a store is damaged, never quietly served.
    std::error_code ec;
    if (!is_new && std::filesystem::is_regular_file(store, ec) && std::filesystem::file_size(store, ec) == 0 && !ec) {
      return std::unexpected(ChainedError(fmt::format("Dodovad store file {} is empty", store.string())));
    }
    auto started = start(store.string(), is_new, options);
    if (!started) return std::unexpected(std::move(started.error()));
    return std::shared_ptr<DodovadStore>(new DodovadStore(std::move(*started), layout, options));
  });
}

DodovadStore::DodovadStore(Started started, std::optional<StoreLayout> layout, StoreOptions options)
    : jobs_(std::move(started.jobs)),
      worker_(std::move(started.worker)),
      layout_(std::move(layout)),
      options_(options),
      interrupt_(std::move(started.interrupt)),
      connections_opened_(std::move(started.connections_opened)),
      upkeep_(std::move(started.upkeep)) {}

DodovadStore::~DodovadStore() {
  jobs_->close();
  if (worker_.joinable()) worker_.join();
}

std::expected<void, ChainedError> DodovadStore::submit(Job job) { return jobs_->push(std::move(job)); }

void DodovadStore::detach(Job job) { (void)jobs_->push(std::move(job)); }

UpkeepHold DodovadStore::hold_upkeep() noexcept {
  upkeep_->hold();
  return UpkeepHold(upkeep_);
}

std::uint64_t DodovadStore::checkpoints() const noexcept {
  return upkeep_->checkpoints.load(std::memory_order_relaxed);
}

std::uint64_t DodovadStore::reopenings() const noexcept { return upkeep_->reopenings.load(std::memory_order_relaxed); }

UpkeepHold& UpkeepHold::operator=(UpkeepHold&& other) noexcept {
  if (this != &other) {
    release();
    upkeep_ = std::move(other.upkeep_);
  }
  return *this;
}

void UpkeepHold::release() noexcept {
  if (auto upkeep = std::move(upkeep_)) upkeep->release();
}

boost::asio::awaitable<std::optional<UpkeepHold>> hold_upkeep_when_clear(std::shared_ptr<detail::Upkeep> upkeep) {
  for (;;) {
    // The ticket first: upkeep that ends after it wakes the wait.
    const auto ticket = upkeep->changed().listen();
    if (upkeep->try_hold()) co_return UpkeepHold(upkeep);
    auto wait = upkeep->changed().async_wait(ticket, boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [error] = co_await std::move(wait);
    if (error) co_return std::nullopt;
  }
}

std::string engine_version() { return fmt::format("lbug {}", lbug::main::Version::getVersion()); }

std::string engine_storage_version() { return std::to_string(lbug::main::Version::getStorageVersion()); }

}  // namespace vostrek::graph_server::search_index
