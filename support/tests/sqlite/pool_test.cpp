/*
 * Exercises a connection pool over one SQLite file, from blocking callers and from coroutines on
 * an io_context. A connection counts as in use while its object lives and goes back to the pool
 * when that object is destroyed, so block scopes and assignments decide when a return happens.
 * Around that the tests check the limit of four, the order and timeout of waiters, closing, the
 * reaping of old or idle connections, and what is checked or undone before reuse. Where another
 * thread must get somewhere first, they poll stats() or is_closed().
 */
#include "support/sqlite/pool.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sqlite3.h>

#include "support/async/blocking_pool.h"
#include "testing/coroutines.h"
#include "testing/eventually.h"

namespace sqlite_pool_test {

namespace asio = boost::asio;
using namespace vostrek::sqlite;
using namespace std::chrono_literals;
using vostrek::async::BlockingPool;

using vostrek::testing::TempDir;

using vostrek::testing::spawn;

using vostrek::testing::eventually;
using vostrek::testing::sleep_for;

// Waits on the test's thread for a condition another thread brings about.
class PoolTest : public ::testing::Test {
 protected:
  Pool open_pool(PoolOptions options = {}) {
    auto opened = Pool::open({.path = dir.path / "pool.sqlite3"}, options, workers);
    EXPECT_TRUE(opened) << opened.error().text();
    return std::move(*opened);
  }

  TempDir dir;
  BlockingPool workers{4};
};

TEST_F(PoolTest, OpeningCreatesTheFileWithOneIdleConnection) {
  EXPECT_FALSE(std::filesystem::exists(dir.path / "pool.sqlite3"));
  auto pool = open_pool();
  EXPECT_TRUE(std::filesystem::exists(dir.path / "pool.sqlite3"));
  const auto stats = pool.stats();
  EXPECT_EQ(stats.open, 1u);
  EXPECT_EQ(stats.idle, 1u);
  EXPECT_EQ(stats.in_use, 0u);
}

TEST_F(PoolTest, OpeningInsideAMissingDirectoryFails) {
  // Creating a missing file is on by default, but it does not extend to the directory above it.
  auto opened = Pool::open({.path = dir.path / "missing" / "pool.sqlite3"}, {}, workers);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, SqliteErrorKind::database);
  EXPECT_EQ(opened.error().primary_code(), SQLITE_CANTOPEN);
  EXPECT_EQ(opened.error().message, "unable to open database file");
}

TEST_F(PoolTest, OpeningWithoutCreateRefusesAMissingFile) {
  auto opened = Pool::open({.path = dir.path / "absent.sqlite3", .create_if_missing = false}, {}, workers);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().primary_code(), SQLITE_CANTOPEN);
}

TEST_F(PoolTest, ReturnedConnectionsAreReused) {
  auto pool = open_pool();
  // Each turn's connection is returned at the end of the loop body, so five loans never open a
  // second one.
  for (int i = 0; i < 5; ++i) {
    auto connection = pool.acquire_sync();
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->is_pooled());
    EXPECT_EQ(pool.stats().in_use, 1u);
  }
  EXPECT_EQ(pool.stats().open, 1u);
}

TEST_F(PoolTest, FifthHolderWaitsAndTimesOut) {
  auto pool = open_pool({.acquire_timeout = 100ms});
  std::vector<Connection> held;
  for (int i = 0; i < 4; ++i) {
    auto connection = pool.acquire_sync();
    ASSERT_TRUE(connection);
    held.push_back(std::move(*connection));
  }
  EXPECT_EQ(pool.stats().open, 4u);
  const auto started = std::chrono::steady_clock::now();
  auto fifth = pool.acquire_sync();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().kind, SqliteErrorKind::pool_timed_out);
  EXPECT_EQ(fifth.error().text(), "pool timed out while waiting for an open connection");
  // Writers draw on the same four connections, so a write cannot start either and times out the
  // same way.
  auto write = pool.begin_write_sync();
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, SqliteErrorKind::pool_timed_out);
}

TEST_F(PoolTest, FifthHolderGetsTheFirstConnectionReturned) {
  auto pool = open_pool();
  asio::io_context io;
  std::vector<std::string> events;
  spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<Connection> held;
    for (int i = 0; i < 4; ++i) {
      auto connection = co_await pool.acquire();
      EXPECT_TRUE(connection);
      held.push_back(std::move(*connection));
    }
    spawn(io, [&]() -> asio::awaitable<void> {
      auto fifth = co_await pool.acquire();
      EXPECT_TRUE(fifth);
      events.push_back("fifth acquired");
    });
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (pool.stats().waiting != 1 && std::chrono::steady_clock::now() < give_up) co_await sleep_for(1ms);
    EXPECT_EQ(pool.stats().waiting, 1u);
    // Recorded before the return, so that the order stays right however soon the waiter is
    // resumed.
    events.push_back("one returned");
    // Destroying one connection serves the waiter. The open count stays at four, so the fifth
    // holder gets a returned connection and not a new one.
    held.pop_back();
  });
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"one returned", "fifth acquired"}));
  EXPECT_EQ(pool.stats().open, 4u);
}

TEST_F(PoolTest, WaitingTasksAreServedInArrivalOrder) {
  auto pool = open_pool({.max_connections = 1});
  asio::io_context io;
  std::mutex mutex;
  std::vector<int> order;
  auto held = pool.acquire_sync();
  ASSERT_TRUE(held);
  for (int i = 0; i < 6; ++i) {
    spawn(io, [&, i]() -> asio::awaitable<void> {
      auto connection = co_await pool.acquire();
      EXPECT_TRUE(connection);
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
    // One at a time, so that arrival order is known.
    while (pool.stats().waiting != static_cast<std::size_t>(i + 1)) {
      // An io_context that ran out of work stays stopped until restart, and a stopped one would
      // make poll do nothing. Polling goes on until task i is counted as waiting.
      io.restart();
      io.poll();
    }
  }
  held = std::unexpected(SqliteError::pool_closed());  // drops the held connection
  std::vector<std::jthread> runners;
  // Three threads resume the tasks, hence the mutex. With a single connection each task still
  // holds it while recording its number, so the recorded order is the order of service.
  for (int i = 0; i < 3; ++i) runners.emplace_back([&] { io.run(); });
  // Destroying the jthreads joins them, so order is complete before it is read.
  runners.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(PoolTest, ManyTasksShareAtMostFourConnections) {
  auto pool = open_pool();
  {
    auto setup = pool.acquire_sync();
    ASSERT_TRUE(setup->execute("CREATE TABLE hits (task INTEGER)"));
  }
  asio::io_context io;
  std::atomic<int> done = 0;
  for (int task = 0; task < 40; ++task) {
    spawn(io, [&, task]() -> asio::awaitable<void> {
      {
        auto write = co_await pool.begin_write();
        EXPECT_TRUE(write) << write.error().text();
        // A coroutine cannot use the ASSERT macros, whose plain return it does not allow, so it
        // leaves by co_return.
        if (!write) co_return;
        // SQLite calls block, so the insert and commit run on the workers while the io threads go
        // on serving other tasks. write is captured by reference and must outlive the call, which
        // holds because the coroutine stays suspended until it ends.
        auto written = co_await vostrek::async::blocking(workers, [&] {
          auto inserted = write->execute("INSERT INTO hits (task) VALUES (?)", task);
          return inserted && write->commit();
        });
        EXPECT_TRUE(written);
      }
      // Taken only once the first is back: holding one while waiting for
      // another would let four tasks starve each other.
      auto read = co_await pool.begin_read();
      EXPECT_TRUE(read);
      ++done;
    });
  }
  std::vector<std::jthread> runners;
  for (int i = 0; i < 3; ++i) runners.emplace_back([&] { io.run(); });
  runners.clear();
  EXPECT_EQ(done, 40);
  EXPECT_LE(pool.stats().open, 4u);
  auto check = pool.acquire_sync();
  auto count = check->query("SELECT COUNT(*) AS n FROM hits");
  EXPECT_EQ((*count->step())->get<std::int64_t>("n"), 40);
}

TEST_F(PoolTest, CloseWaitsForConnectionsInUse) {
  auto pool = open_pool();
  auto held = pool.acquire_sync();
  ASSERT_TRUE(held);
  // close() blocks until the held connection is back, so it needs a thread of its own. is_closed()
  // turns true before close() returns, which is what the next line waits for.
  auto closing = std::async(std::launch::async, [&] { pool.close(); });
  ASSERT_TRUE(eventually([&] { return pool.is_closed(); }));
  EXPECT_EQ(closing.wait_for(30ms), std::future_status::timeout) << "close returned while a connection was out";
  EXPECT_EQ(pool.stats().idle, 0u);

  auto refused = pool.acquire_sync();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SqliteErrorKind::pool_closed);

  held = std::unexpected(SqliteError::pool_closed());  // gives the connection back
  closing.get();
  EXPECT_EQ(pool.stats().open, 0u);
}

TEST_F(PoolTest, CloseFailsTasksAlreadyWaiting) {
  auto pool = open_pool({.max_connections = 1});
  auto held = pool.acquire_sync();
  ASSERT_TRUE(held);
  auto waiter = std::async(std::launch::async, [&] { return pool.acquire_sync(); });
  // The waiter must be queued before close() starts; otherwise it would be turned away as a late
  // arrival and the test would miss the waiting case.
  ASSERT_TRUE(eventually([&] { return pool.stats().waiting == 1; }));
  auto closing = std::async(std::launch::async, [&] { pool.close(); });
  auto refused = waiter.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SqliteErrorKind::pool_closed);
  // Has to come before closing.get(), which would otherwise wait forever for this connection.
  held = std::unexpected(SqliteError::pool_closed());
  closing.get();
}

TEST_F(PoolTest, IdleAndAgedConnectionsAreClosed) {
  {
    // With no minimum asked for, the pool may shrink to nothing and opens a connection again when
    // one is needed.
    auto pool = open_pool({.idle_timeout = 40ms});
    EXPECT_TRUE(eventually([&] { return pool.stats().open == 0; })) << "idle connection never reaped";
    auto again = pool.acquire_sync();
    ASSERT_TRUE(again) << "reopened on demand";
  }
  {
    auto pool = open_pool({.max_lifetime = 40ms});
    auto old = pool.acquire_sync();
    ASSERT_TRUE(old);
    // 60 ms outlasts the 40 ms lifetime while the connection is out; it is closed after its return
    // and not taken from its holder.
    std::this_thread::sleep_for(60ms);
    old = std::unexpected(SqliteError::pool_closed());  // returned past its lifetime
    EXPECT_TRUE(eventually([&] { return pool.stats().open == 0; }));
  }
  {
    auto pool = open_pool({.min_connections = 1, .idle_timeout = 20ms});
    // Six idle timeouts pass, 120 ms against 20, and the one connection stays.
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(pool.stats().open, 1u) << "kept for the minimum";
  }
}

// The authorizer belongs to one SQLite handle, so a replacement connection is free of it. That the
// table can be created proves a swap, and with a limit of one the old connection must be closed to
// make room.
TEST_F(PoolTest, IdleConnectionFailingItsCheckIsReplaced) {
  auto pool = open_pool({.max_connections = 1});
  {
    auto connection = pool.acquire_sync();
    ASSERT_TRUE(connection);
    // From now on this connection cannot even run "SELECT 1".
    sqlite3_set_authorizer(
        connection->handle(),
        [](void*, int, const char*, const char*, const char*, const char*) { return SQLITE_DENY; }, nullptr);
  }
  auto connection = pool.acquire_sync();
  ASSERT_TRUE(connection);
  // The old connection would refuse this as "not authorized".
  EXPECT_TRUE(connection->execute("CREATE TABLE t (x)"));
  EXPECT_EQ(pool.stats().open, 1u);
}

TEST_F(PoolTest, ConnectionLeftInsideATransactionIsRolledBackBeforeReuse) {
  auto pool = open_pool({.max_connections = 1});
  {
    auto connection = pool.acquire_sync();
    // CREATE TABLE runs before BEGIN and is committed on its own; the insert is still open when
    // the connection goes back. The later count therefore finds the table but no row.
    ASSERT_TRUE(connection->execute_script("CREATE TABLE t (x); BEGIN; INSERT INTO t VALUES (1);"));
    EXPECT_TRUE(connection->in_transaction());
  }
  auto connection = pool.acquire_sync();
  ASSERT_TRUE(connection);
  EXPECT_FALSE(connection->in_transaction());
  auto count = connection->query("SELECT COUNT(*) AS n FROM t");
  EXPECT_EQ((*count->step())->get<std::int64_t>("n"), 0);
}

TEST_F(PoolTest, PreparedStatementsStayWithTheirConnection) {
  // Walks the statements SQLite still holds for this connection, starting from null, and compares
  // their SQL text.
  auto holds = [](Connection& connection, std::string_view sql) {
    for (auto* statement = sqlite3_next_stmt(connection.handle(), nullptr); statement != nullptr;
         statement = sqlite3_next_stmt(connection.handle(), statement)) {
      if (sqlite3_sql(statement) == sql) return true;
    }
    return false;
  };
  auto pool = open_pool({.max_connections = 1});
  {
    auto connection = pool.acquire_sync();
    ASSERT_TRUE(connection && connection->query("SELECT 42"));
  }
  {
    auto connection = pool.acquire_sync();
    ASSERT_TRUE(connection);
    EXPECT_TRUE(holds(*connection, "SELECT 42")) << "kept across a return to the pool";
    // Denying everything makes the pool's check fail, which forces a replacement on the next
    // acquire.
    sqlite3_set_authorizer(
        connection->handle(),
        [](void*, int, const char*, const char*, const char*, const char*) { return SQLITE_DENY; }, nullptr);
  }
  // The replacement starts afresh; the old one closed with its statements.
  auto connection = pool.acquire_sync();
  ASSERT_TRUE(connection);
  EXPECT_FALSE(holds(*connection, "SELECT 42"));
  EXPECT_EQ(connection->query("SELECT 42")->step()->value().get<int>(0), 42);
}

}  // namespace sqlite_pool_test
