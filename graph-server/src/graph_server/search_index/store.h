#pragma once
// One open lbug database with exactly one connection, owned by one thread.
// Every engine call is a job queued to that thread and run there in arrival
// order; the caller awaits the job's answer without blocking its own
// thread:
//
//   auto ranked = co_await store->run_until(std::move(work), deadline);
//
// where `work` is a callable from `lbug::main::Connection&` to
// `std::expected<T, ChainedError>`. A deadline becomes the connection's
// query time-out for the job's statements; the wait itself has no timer.
// An exception thrown by the work (a programming fault) is rethrown in the
// awaiting coroutine; the worker carries on.
//
// g++ 12: name the work before awaiting (see support/async/blocking_pool.h).
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "graph_server/search_index/chained_error.h"

namespace lbug::main {
class Connection;
}

namespace vostrek::graph_server::search_index {

using Deadline = std::chrono::steady_clock::time_point;

struct StoreOptions {
  // Each statement's limit when no nearer deadline is given.
  std::chrono::milliseconds query_timeout{5000};
  // 0 leaves the engine's default (a share of the machine's memory).
  std::uint64_t buffer_pool_bytes = 0;
  // 0 leaves the engine's default (one per core).
  std::uint64_t max_threads = 0;
};

// Where the engine keeps a database that lives only in memory.
inline constexpr std::string_view in_memory = ":memory:";

namespace detail {
class JobQueue;
}

class DodovadStore {
 public:
  // Given the worker's connection, never null (a pointer because the
  // engine's types stay out of this header).
  using Job = std::move_only_function<void(lbug::main::Connection*)>;

  // Opens the database at `location` on a new worker thread and waits for
  // the worker's report, so it blocks its caller for the opening.
  [[nodiscard]] static std::expected<std::shared_ptr<DodovadStore>, ChainedError> open(std::string location,
                                                                                       StoreOptions options);

  // Runs every job already queued, then closes connection and database;
  // blocks until the worker has ended.
  ~DodovadStore();
  DodovadStore(const DodovadStore&) = delete;
  DodovadStore& operator=(const DodovadStore&) = delete;

  // Hands a job to the worker without waiting.
  [[nodiscard]] std::expected<void, ChainedError> submit(Job job);

  template <class Work>
  [[nodiscard]] boost::asio::awaitable<std::invoke_result_t<Work&, lbug::main::Connection&>> run_until(
      Work work, Deadline deadline);

  std::chrono::milliseconds query_timeout() const noexcept { return options_.query_timeout; }

 private:
  DodovadStore(std::shared_ptr<detail::JobQueue> jobs, std::thread worker, StoreOptions options);

  std::shared_ptr<detail::JobQueue> jobs_;
  std::thread worker_;
  StoreOptions options_;
};

namespace detail {

// The query time-out while a job with a deadline runs, and back.
void limit_to_deadline(lbug::main::Connection& connection, Deadline deadline);
void restore_query_timeout(lbug::main::Connection& connection, std::chrono::milliseconds timeout);

inline constexpr std::string_view deadline_expired = "the Dodovad operation deadline expired";
inline constexpr std::string_view job_dropped = "the Dodovad worker dropped the job";

template <class R>
struct JobAnswer {
  std::optional<R> result;
  std::exception_ptr fault;
};

// Delivers one answer to the awaiting coroutine on its own executor; a job
// destroyed before it answered delivers "dropped" instead, so no caller
// waits forever.
template <class R, class Handler>
class Responder {
 public:
  explicit Responder(Handler handler)
      : home_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}
  Responder(Responder&& other) noexcept : home_(std::move(other.home_)), handler_(std::move(other.handler_)) {
    other.handler_.reset();
  }
  Responder& operator=(Responder&&) = delete;
  ~Responder() {
    if (handler_) answer(JobAnswer<R>{.result = R(std::unexpect, std::string(job_dropped)), .fault = nullptr});
  }

  void answer(JobAnswer<R> answer) {
    auto handler = std::move(*handler_);
    handler_.reset();
    boost::asio::post(home_, [handler = std::move(handler), answer = std::move(answer)]() mutable {
      std::move(handler)(std::move(answer));
    });
  }

 private:
  using Home = decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler>>(),
                                            boost::asio::execution::outstanding_work.tracked));
  Home home_;
  std::optional<Handler> handler_;
};

// Not an aggregate on purpose: g++ 12 destroys brace-initialised temporaries
// inside a co_await expression twice.
class InitiateJob {
 public:
  InitiateJob(DodovadStore& store, Deadline deadline, std::chrono::milliseconds base) noexcept
      : store_(&store), deadline_(deadline), base_(base) {}

  template <class Handler, class Work>
  void operator()(Handler handler, Work work) const {
    using R = std::invoke_result_t<Work&, lbug::main::Connection&>;
    Responder<R, Handler> responder(std::move(handler));
    auto job = [work = std::move(work), responder = std::move(responder), deadline = deadline_,
                base = base_](lbug::main::Connection* connection) mutable {
      JobAnswer<R> answer;
      limit_to_deadline(*connection, deadline);
      try {
        answer.result.emplace(work(*connection));
      } catch (...) {
        answer.fault = std::current_exception();
      }
      restore_query_timeout(*connection, base);
      responder.answer(std::move(answer));
    };
    // A store only refuses jobs once it is being destroyed, which no caller
    // holding it can see; a refused job's responder answers "dropped".
    (void)store_->submit(DodovadStore::Job(std::move(job)));
  }

 private:
  DodovadStore* store_;
  Deadline deadline_;
  std::chrono::milliseconds base_;
};

}  // namespace detail

}  // namespace vostrek::graph_server::search_index

namespace vostrek::graph_server::search_index {

template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&, lbug::main::Connection&>> DodovadStore::run_until(
    Work work, Deadline deadline) {
  using R = std::invoke_result_t<Work&, lbug::main::Connection&>;
  if (std::chrono::steady_clock::now() >= deadline) co_return R(std::unexpect, std::string(detail::deadline_expired));
  // Named, so that no temporary lives in the co_await expression.
  auto operation = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(detail::JobAnswer<R>)>(
      detail::InitiateJob(*this, deadline, options_.query_timeout), boost::asio::use_awaitable, std::move(work));
  auto answer = co_await std::move(operation);
  if (answer.fault) std::rethrow_exception(answer.fault);
  co_return std::move(*answer.result);
}

}  // namespace vostrek::graph_server::search_index
