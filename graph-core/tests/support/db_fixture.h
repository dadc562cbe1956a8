/*
 * Runs an io_context on a dedicated thread and keeps a graph database open for the length of a
 * test. Tests hand coroutines to that thread through run or spawn and get their results back
 * through futures, while sql and scalar work directly on the calling thread with a connection of
 * their own. Shutdown has a fixed order: the I/O thread is stopped and joined before the database
 * goes away.
 */
#pragma once
// A graph database on a real store file in a temporary folder, an I/O
// context on its own thread, and small helpers to drive coroutines and raw
// SQL from tests.
#include "testing/temp_dir.h"
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "graph/database.h"
#include "graph/search_index.h"

namespace vostrek::graph::testing {

using vostrek::testing::TempDir;

class DbFixture : public ::testing::Test {
 protected:
  void SetUp() override { open(std::make_shared<NoSearchIndex>()); }
  void TearDown() override {
    // Dropping the work guard and stopping the context makes run() return without waiting for
    // unfinished coroutines. Joining before the reset means no coroutine is executing on the
    // database while it is destroyed.
    work_.reset();
    io_.stop();
    if (io_thread_.joinable()) io_thread_.join();
    db_.reset();
  }

  void open(std::shared_ptr<SearchIndex> index, SearchBudgets budgets = {}) {
    GraphDatabaseOptions options;
    options.budgets = budgets;
    auto opened = GraphDatabase::open_with_index(dir_.path / "graph.sqlite3", std::move(index), options);
    ASSERT_TRUE(opened) << opened.error().display();
    // A test may call open again to switch index or budgets. The new database is opened on the
    // same file before emplace destroys the previous one, and references from db() then dangle.
    db_.emplace(std::move(*opened));
  }

  GraphDatabase& db() { return *db_; }

  // Runs the coroutine on the I/O thread and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    auto future = boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
    // Blocks the caller and rethrows what the coroutine threw. Calling it on the I/O thread would
    // deadlock, since that thread is the one that has to run the work.
    return future.get();
  }
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
  }

  void sql(std::string_view script) {
    auto connection = db_->store().acquire_sync();
    ASSERT_TRUE(connection) << connection.error().display();
    auto ran = connection->execute_script(script);
    ASSERT_TRUE(ran) << script << ": " << ran.error().text();
  }

  // ASSERT macros need a void function, so failures are recorded with ADD_FAILURE and -1 is
  // returned. A query may also yield -1 itself; the recorded failure tells the two apart.
  std::int64_t scalar(std::string_view query) {
    auto connection = db_->store().acquire_sync();
    if (!connection) {
      ADD_FAILURE() << connection.error().display();
      return -1;
    }
    auto statement = connection->prepare(query);
    if (!statement) {
      ADD_FAILURE() << query << ": " << statement.error().text();
      return -1;
    }
    auto row = statement->step();
    if (!row || !*row) {
      ADD_FAILURE() << query << ": no row";
      return -1;
    }
    auto value = (*row)->get<std::int64_t>(0);
    if (!value) {
      ADD_FAILURE() << query << ": " << value.error().text();
      return -1;
    }
    return *value;
  }

  boost::asio::io_context io_;

 private:
  TempDir dir_;
  std::optional<GraphDatabase> db_;
  // Keeps run() from returning while no coroutine is queued. It is declared before the thread so
  // that it exists by the time run() starts.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread io_thread_{[this] { io_.run(); }};
};

template <class T>
bool ready(const std::future<T>& future, std::chrono::milliseconds within = std::chrono::milliseconds(0)) {
  // With the default of zero this polls without blocking; a longer limit waits up to that time for
  // the result.
  return future.wait_for(within) == std::future_status::ready;
}

}  // namespace vostrek::graph::testing
