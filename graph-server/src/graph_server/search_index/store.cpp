#include "graph_server/search_index/store.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>

#include <lbug.hpp>

namespace vostrek::graph_server::search_index {

namespace detail {

// Unbounded, first in first out, many senders and the one worker.
class JobQueue {
 public:
  bool push(DodovadStore::Job job) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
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

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<DodovadStore::Job> jobs_;
  bool closed_ = false;
};

namespace {

std::uint64_t whole_milliseconds(std::chrono::steady_clock::duration duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

void limit_to_deadline(lbug::main::Connection& connection, Deadline deadline) {
  // Zero would mean no limit at all to the engine.
  const auto left = whole_milliseconds(deadline - std::chrono::steady_clock::now());
  connection.setQueryTimeOut(std::max<std::uint64_t>(left, 1));
}

void restore_query_timeout(lbug::main::Connection& connection, std::chrono::milliseconds timeout) {
  connection.setQueryTimeOut(static_cast<std::uint64_t>(timeout.count()));
}

}  // namespace detail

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

void worker_loop(std::shared_ptr<detail::JobQueue> jobs, std::string location, StoreOptions options,
                 std::promise<StartReport> report) {
  name_worker_thread();
  std::unique_ptr<lbug::main::Database> database;
  std::unique_ptr<lbug::main::Connection> connection;
  try {
    lbug::main::SystemConfig config;
    if (options.buffer_pool_bytes != 0) config.bufferPoolSize = options.buffer_pool_bytes;
    if (options.max_threads != 0) config.maxNumThreads = options.max_threads;
    database = std::make_unique<lbug::main::Database>(location, config);
  } catch (const std::exception& error) {
    report.set_value(std::unexpected(ChainedError(error.what()).context("open Dodovad store at " + location)));
    return;
  }
  try {
    connection = std::make_unique<lbug::main::Connection>(database.get());
  } catch (const std::exception& error) {
    report.set_value(std::unexpected(ChainedError(error.what()).context("connect Dodovad store")));
    return;
  }
  detail::restore_query_timeout(*connection, options.query_timeout);
  report.set_value(StartReport{});

  while (auto job = jobs->pop()) {
    (*job)(connection.get());
  }
  connection.reset();
  database.reset();
}

}  // namespace

std::expected<std::shared_ptr<DodovadStore>, ChainedError> DodovadStore::open(std::string location,
                                                                              StoreOptions options) {
  auto jobs = std::make_shared<detail::JobQueue>();
  std::promise<StartReport> report;
  auto started = report.get_future();
  std::thread worker;
  try {
    worker = std::thread(worker_loop, jobs, std::move(location), options, std::move(report));
  } catch (const std::system_error& error) {
    return std::unexpected(ChainedError(error.what()).context("start the Dodovad worker thread"));
  }
  auto outcome = started.get();
  if (!outcome) {
    worker.join();
    return std::unexpected(std::move(outcome.error()));
  }
  return std::shared_ptr<DodovadStore>(new DodovadStore(std::move(jobs), std::move(worker), options));
}

DodovadStore::DodovadStore(std::shared_ptr<detail::JobQueue> jobs, std::thread worker, StoreOptions options)
    : jobs_(std::move(jobs)), worker_(std::move(worker)), options_(options) {}

DodovadStore::~DodovadStore() {
  jobs_->close();
  if (worker_.joinable()) worker_.join();
}

std::expected<void, ChainedError> DodovadStore::submit(Job job) {
  if (!jobs_->push(std::move(job))) return std::unexpected(ChainedError("the Dodovad store is closing"));
  return {};
}

}  // namespace vostrek::graph_server::search_index
