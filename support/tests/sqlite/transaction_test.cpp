/*
 * Checks how read and write transactions begin, end and exclude one another, over a pool of
 * connections to one database file. A transaction comes from the pool or from a borrowed
 * connection, runs SQL as a session does, and is rolled back if it is dropped without a commit.
 * Most tests write through one transaction and then count rows through another to see what was
 * kept. Scopes matter throughout, because leaving one is what triggers the rollback and frees the
 * write lock.
 */
#include "support/sqlite/transaction.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <sqlite3.h>

#include "support/async/blocking_pool.h"
#include "support/sqlite/pool.h"
#include "testing/eventually.h"

namespace sqlite_transaction_test {

using namespace vostrek::sqlite;
using namespace std::chrono_literals;

using vostrek::testing::TempDir;

// Takes the base type so that connections and transactions can both be counted. A count is never
// negative, so -1 cannot pass for a real result.
std::int64_t count_rows(Session& session) {
  auto statement = session.query("SELECT COUNT(*) AS n FROM notes");
  EXPECT_TRUE(statement);
  auto row = statement->step();
  EXPECT_TRUE(row && *row);
  return (*row)->get<std::int64_t>("n").value_or(-1);
}

class TransactionTest : public ::testing::Test {
 protected:
  // The short busy timeout keeps the test that waits for a lock in vain to about 200 ms. The
  // foreign key on notes is deferred so that a transaction can hold an invalid row right up to its
  // commit.
  void SetUp() override {
    auto opened = Pool::open({.path = dir.path / "store.sqlite3", .busy_timeout = 200ms}, {}, blocking);
    ASSERT_TRUE(opened) << opened.error().text();
    pool.emplace(std::move(*opened));
    auto connection = pool->acquire_sync();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(
        connection->execute_script("CREATE TABLE parents (id INTEGER PRIMARY KEY);"
                                   "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL,"
                                   "  parent INTEGER REFERENCES parents(id) DEFERRABLE INITIALLY DEFERRED)"));
  }

  // The pool is declared last and so destroyed first, while the blocking pool it was opened with
  // and the directory still exist.
  TempDir dir;
  vostrek::async::BlockingPool blocking{2};
  std::optional<Pool> pool;
};

TEST_F(TransactionTest, CommittedWritesAreSeenByLaterTransactions) {
  {
    auto write = pool->begin_write_sync();
    ASSERT_TRUE(write);
    EXPECT_EQ(write->mode(), TransactionMode::write);
    ASSERT_TRUE(write->execute("INSERT INTO notes (body) VALUES (?)", "kept"));
    ASSERT_TRUE(write->commit());
    EXPECT_FALSE(write->is_active());
  }
  auto read = pool->begin_read_sync();
  ASSERT_TRUE(read);
  EXPECT_EQ(count_rows(*read), 1);
}

TEST_F(TransactionTest, DroppedWriteTransactionLeavesNoTrace) {
  {
    auto write = pool->begin_write_sync();
    ASSERT_TRUE(write);
    ASSERT_TRUE(write->execute("INSERT INTO notes (body) VALUES ('lost')"));
    ASSERT_TRUE(write->execute_script("CREATE TABLE scratch (x); INSERT INTO scratch VALUES (1);"));
  }
  // Every pooled connection, the one just returned included, sees nothing.
  std::vector<Connection> all;
  for (int i = 0; i < 4; ++i) {
    auto connection = pool->acquire_sync();
    ASSERT_TRUE(connection);
    EXPECT_FALSE(connection->in_transaction());
    EXPECT_EQ(count_rows(*connection), 0);
    auto scratch = connection->query("SELECT name FROM sqlite_master WHERE name = 'scratch'");
    EXPECT_FALSE(*scratch->step());
    all.push_back(std::move(*connection));
  }
  // And the write lock was released with the rollback.
  all.clear();
  // If the dropped transaction still held the lock, this would fail once the busy timeout ran out.
  auto write = pool->begin_write_sync();
  ASSERT_TRUE(write) << write.error().text();
}

TEST_F(TransactionTest, ReadTransactionKeepsItsSnapshot) {
  auto read = pool->begin_read_sync();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->mode(), TransactionMode::read);
  EXPECT_EQ(count_rows(*read), 0);  // the snapshot starts at the first read

  auto write = pool->begin_write_sync();
  ASSERT_TRUE(write) << "readers must not block writers";
  ASSERT_TRUE(write->execute("INSERT INTO notes (body) VALUES ('new')"));
  ASSERT_TRUE(write->commit());

  // The new row is committed by now, yet this reader goes on counting from its snapshot. Only the
  // transaction begun after it sees 1.
  EXPECT_EQ(count_rows(*read), 0);
  ASSERT_TRUE(read->commit());
  auto later = pool->begin_read_sync();
  ASSERT_TRUE(later);
  EXPECT_EQ(count_rows(*later), 1);
}

TEST_F(TransactionTest, SecondWriterWaitsForTheFirstAndGivesUpAfterTheBusyTimeout) {
  auto first = pool->begin_write_sync();
  ASSERT_TRUE(first);
  const auto started = std::chrono::steady_clock::now();
  // The write lock is taken when the transaction begins, so the conflict shows up here and not at
  // a first INSERT.
  auto second = pool->begin_write_sync();
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, SqliteErrorKind::database);
  EXPECT_EQ(second.error().primary_code(), SQLITE_BUSY);
  EXPECT_EQ(second.error().message, "database is locked");
  // The timeout is 200 ms; the bound leaves 10 ms for imprecise timing.
  EXPECT_GE(waited, 190ms);
}

TEST_F(TransactionTest, SecondWriterProceedsOnceTheFirstCommits) {
  auto first = pool->begin_write_sync();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->execute("INSERT INTO notes (body) VALUES ('first')"));
  auto second = std::async(std::launch::async, [&] {
    auto write = pool->begin_write_sync();
    EXPECT_TRUE(write);
    // Begun after the first committed: it sees the first's row.
    return write ? count_rows(*write) : -1;
  });
  // Once it holds a connection it goes on to wait in "BEGIN IMMEDIATE".
  ASSERT_TRUE(vostrek::testing::eventually([&] { return pool->stats().in_use >= 2; }));
  // Still waiting after 30 ms, so the second writer is truly blocked. The wait is kept well below
  // the 200 ms after which it would give up.
  ASSERT_EQ(second.wait_for(30ms), std::future_status::timeout);
  ASSERT_TRUE(first->commit());
  EXPECT_EQ(second.get(), 1);
}

TEST_F(TransactionTest, FailedCommitAppliesNothing) {
  auto write = pool->begin_write_sync();
  ASSERT_TRUE(write);
  // The deferred foreign key is only checked at COMMIT.
  ASSERT_TRUE(write->execute("INSERT INTO notes (body, parent) VALUES ('orphan', 42)"));
  auto committed = write->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().code, SQLITE_CONSTRAINT_FOREIGNKEY);
  // SQLite leaves a transaction open when a deferred constraint fails at COMMIT, so this holds
  // only if the failed commit also rolled back. The count below then runs outside it and finds no
  // orphan.
  EXPECT_FALSE(write->in_transaction());
  EXPECT_EQ(count_rows(*write), 0);
}

TEST_F(TransactionTest, TransactionsOnABorrowedConnection) {
  auto connection = pool->acquire_sync();
  ASSERT_TRUE(connection);
  {
    auto write = connection->begin_write();
    ASSERT_TRUE(write);
    ASSERT_TRUE(write->execute("INSERT INTO notes (body) VALUES ('a')"));
    // SQLite has no nested BEGIN, so even a read is refused while the write is open on the same
    // connection.
    auto nested = connection->begin_read();
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().message, "cannot start a transaction within a transaction");
  }
  EXPECT_FALSE(connection->in_transaction());
  EXPECT_EQ(count_rows(*connection), 0);
  {
    auto write = connection->begin_write();
    ASSERT_TRUE(write->execute("INSERT INTO notes (body) VALUES ('b')"));
    ASSERT_TRUE(write->commit());
    // A second commit is an error and not a silent success, and the row from the first stays.
    auto again = write->commit();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "the transaction has already ended");
  }
  EXPECT_EQ(count_rows(*connection), 1);
}

TEST_F(TransactionTest, MovedTransactionRollsBackOnce) {
  // Declared outside the block so that it outlives the transaction it is moved from. If that one
  // still rolled back when destroyed, the row would be lost before the commit below.
  std::optional<Transaction> kept;
  {
    auto write = pool->begin_write_sync();
    ASSERT_TRUE(write);
    ASSERT_TRUE(write->execute("INSERT INTO notes (body) VALUES ('moved')"));
    kept.emplace(std::move(*write));
  }
  // The moved-from transaction did nothing when dropped.
  EXPECT_TRUE(kept->is_active());
  ASSERT_TRUE(kept->commit());
  // Ends the transaction object before the count, so that the new reader sees only what the commit
  // stored.
  kept.reset();
  auto read = pool->begin_read_sync();
  EXPECT_EQ(count_rows(*read), 1);
}

}  // namespace sqlite_transaction_test
