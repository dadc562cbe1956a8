#include "support/sqlite/write_road.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support/async/blocking_pool.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/pool.h"
#include "testing/temp_dir.h"

namespace sqlite_write_road_test {

namespace asio = boost::asio;
namespace road = vostrek::sqlite::road;
using namespace std::chrono_literals;
using vostrek::sqlite::Connection;
using vostrek::sqlite::Pool;
using vostrek::sqlite::Rerun;
using vostrek::sqlite::RoadError;
using vostrek::sqlite::Session;
using vostrek::sqlite::WriteRoad;
using vostrek::testing::TempDir;

// The store error of these tests: a work's own refusal, or the road's
// failure marked as such.
struct Refusal {
  std::string text;
};
using Result = std::expected<void, Refusal>;
using Work = std::function<Result(Session&)>;

Refusal from_road(const RoadError& error) { return {"road: " + error.text()}; }

// How a typed store writes through the road.
asio::awaitable<Result> write(const WriteRoad& on, Work work, Rerun rerun = Rerun::forbidden) {
  road::Captured<void> out;
  auto job = road::capture_into<void, Refusal>(out, work);
  auto done = co_await on.write(std::move(job), rerun);
  co_return road::settle<Refusal>(std::move(done), from_road);
}

asio::awaitable<std::expected<std::int64_t, Refusal>> read_count(const WriteRoad& on, std::string sql) {
  road::Captured<std::int64_t> out;
  auto work = [&](Session& session) -> std::expected<std::int64_t, Refusal> {
    auto statement = session.prepare(sql);
    if (!statement) return std::unexpected(Refusal{statement.error().text()});
    auto row = statement->step();
    if (!row || !*row) return std::unexpected(Refusal{"no row"});
    return (*row)->get<std::int64_t>(0).value_or(-1);
  };
  auto job = road::capture_into<std::int64_t, Refusal>(out, work);
  auto done = road::settle<Refusal>(co_await on.read(std::move(job)), from_road);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return road::release<std::int64_t, Refusal>(out);
}

Work insert(std::int64_t id, std::optional<std::int64_t> parent = std::nullopt) {
  return [id, parent](Session& session) -> Result {
    auto inserted = parent ? session.execute("INSERT INTO notes (id, parent) VALUES (?1, ?2)", id, *parent)
                           : session.execute("INSERT INTO notes (id) VALUES (?1)", id);
    if (!inserted) return std::unexpected(Refusal{inserted.error().text()});
    return {};
  };
}

class WriteRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A short busy time-out: a writer that waited on another inside SQLite
    // instead of on the writers' turn would fail.
    auto opened = Pool::open({.path = path(), .write_ahead_log = true, .busy_timeout = 20ms}, {}, *blocking);
    ASSERT_TRUE(opened) << opened.error().text();
    pool.emplace(std::move(*opened));
    auto connection = pool->acquire_sync();
    ASSERT_TRUE(connection);
    // The deferred reference fails only at the commit.
    ASSERT_TRUE(
        connection->execute_script("CREATE TABLE parents (id INTEGER PRIMARY KEY);"
                                   "CREATE TABLE notes (id INTEGER PRIMARY KEY,"
                                   "  parent INTEGER REFERENCES parents(id) DEFERRABLE INITIALLY DEFERRED)"));
    the_road.emplace(*pool, blocking);
  }

  std::filesystem::path path() const { return dir.path / "road.sqlite3"; }

  // A connection of the test's own, outside the pool: what another process sees.
  std::int64_t committed_notes() const {
    auto side = Connection::open({.path = path()});
    if (!side) return -1;
    auto statement = side->prepare("SELECT count(*) FROM notes");
    auto row = statement->step();
    return (*row)->get<std::int64_t>(0).value_or(-1);
  }

  std::vector<std::int64_t> notes() const {
    auto side = Connection::open({.path = path()});
    std::vector<std::int64_t> ids;
    auto statement = side->prepare("SELECT id FROM notes ORDER BY id");
    while (auto row = statement->step()) {
      if (!*row) break;
      ids.push_back((*row)->get<std::int64_t>(0).value_or(-1));
    }
    return ids;
  }

  // Queues every work while the writers' turn is held, so that they run in
  // one batch once it is released; the outcome of each in queue order.
  std::vector<std::string> run_together(std::vector<Work> works) {
    asio::io_context io;
    std::vector<std::string> outcomes(works.size(), "unanswered");
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto turn = co_await the_road->writer_turn();
          for (std::size_t i = 0; i < works.size(); ++i) {
            asio::co_spawn(
                io,
                [&, i]() -> asio::awaitable<void> {
                  auto done = co_await write(*the_road, works[i], rerun);
                  ++answered;
                  outcomes[i] = done ? "ok" : done.error().text;
                },
                [&, i](std::exception_ptr fault) {
                  if (fault) outcomes[i] = "fault";
                });
          }
          // Each write runs up to its place in the queue.
          co_await asio::post(io, asio::use_awaitable);
        },
        asio::detached);
    io.run();
    return outcomes;
  }

  TempDir dir;
  // How run_together queues its writes.
  Rerun rerun = Rerun::forbidden;
  std::atomic<int> answered = 0;
  std::shared_ptr<vostrek::async::BlockingPool> blocking = std::make_shared<vostrek::async::BlockingPool>(2);
  std::optional<Pool> pool;
  std::optional<WriteRoad> the_road;
};

TEST_F(WriteRoadTest, WaitingWritesShareOneTransactionAndAreAnsweredAfterItsCommit) {
  std::vector<std::int64_t> seen_outside;
  std::vector<int> answered_before;
  std::vector<Work> works;
  for (std::int64_t id = 1; id <= 4; ++id) {
    auto inner = insert(id);
    works.push_back([&, inner](Session& session) -> Result {
      // The rows of the writes before it are in its transaction, not on
      // disk, and none of them has been answered.
      seen_outside.push_back(committed_notes());
      answered_before.push_back(answered.load());
      return inner(session);
    });
  }
  EXPECT_EQ(run_together(works), (std::vector<std::string>(4, "ok")));
  EXPECT_EQ(answered.load(), 4);
  EXPECT_EQ(seen_outside, (std::vector<std::int64_t>{0, 0, 0, 0}));
  EXPECT_EQ(answered_before, (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(notes(), (std::vector<std::int64_t>{1, 2, 3, 4}));
}

// A group whose writes may all run again answers the same, through its
// second, savepoint run.
TEST_F(WriteRoadTest, ARefusedOrThrowingWriteUndoesOnlyItsOwnSavepoint) {
  for (const auto mode : {Rerun::forbidden, Rerun::allowed}) {
    SCOPED_TRACE(mode == Rerun::allowed ? "rerun allowed" : "rerun forbidden");
    ASSERT_TRUE(pool->acquire_sync()->execute_script("DELETE FROM notes"));
    rerun = mode;
    auto refuses_after_insert = [](Session& session) -> Result {
      if (!session.execute("INSERT INTO notes (id) VALUES (3)")) std::abort();
      return std::unexpected(Refusal{"refused"});
    };
    auto throws_after_insert = [](Session& session) -> Result {
      if (!session.execute("INSERT INTO notes (id) VALUES (5)")) std::abort();
      throw std::logic_error("fault");
    };
    auto sees_earlier = [](Session& session) -> Result {
      auto statement = session.prepare("SELECT count(*) FROM notes");
      auto row = statement->step();
      if ((*row)->get<std::int64_t>(0).value_or(-1) != 3) return std::unexpected(Refusal{"earlier rows unseen"});
      return {};
    };
    const auto outcomes = run_together({insert(1), insert(2), refuses_after_insert, insert(4), throws_after_insert,
                                        insert(1), sees_earlier, insert(6)});
    EXPECT_EQ(outcomes,
              (std::vector<std::string>{"ok", "ok", "refused", "ok", "fault",
                                        "UNIQUE constraint failed: notes.id (SQLite code 1555)", "ok", "ok"}));
    EXPECT_EQ(notes(), (std::vector<std::int64_t>{1, 2, 4, 6}));
  }
}

TEST_F(WriteRoadTest, AFailedCommitFailsEveryWriteOfItsBatchAndLeavesNothing) {
  const std::string failed = "road: FOREIGN KEY constraint failed (SQLite code 787)";
  // Alone, and in a batch where only the last write breaks the commit.
  EXPECT_EQ(run_together({insert(1, 99)}), (std::vector<std::string>{failed}));
  EXPECT_EQ(run_together({insert(1), insert(2), insert(3, 99)}), (std::vector<std::string>(3, failed)));
  EXPECT_EQ(committed_notes(), 0);
  // The road goes on.
  EXPECT_EQ(run_together({insert(4), insert(5)}), (std::vector<std::string>{"ok", "ok"}));
  EXPECT_EQ(notes(), (std::vector<std::int64_t>{4, 5}));
}

TEST_F(WriteRoadTest, WhenSqliteRollsTheSharedTransactionBackItsWritesFailAndTheRestRunAfter) {
  for (const auto mode : {Rerun::forbidden, Rerun::allowed}) {
    SCOPED_TRACE(mode == Rerun::allowed ? "rerun allowed" : "rerun forbidden");
    ASSERT_TRUE(pool->acquire_sync()->execute_script("DELETE FROM notes"));
    rerun = mode;
    // Stands for an error after which SQLite rolls the whole transaction back.
    auto loses_with = [](std::optional<std::string> refusal) -> Work {
      return [refusal](Session& session) -> Result {
        if (!session.execute_script("ROLLBACK")) std::abort();
        if (refusal) return std::unexpected(Refusal{*refusal});
        throw std::logic_error("fault");
      };
    };
    // The writes before it went with the transaction and carry its refusal;
    // the ones after it run in a transaction of their own.
    EXPECT_EQ(run_together({insert(1), insert(2), loses_with("disk I/O error"), insert(3)}),
              (std::vector<std::string>{"disk I/O error", "disk I/O error", "disk I/O error", "ok"}));
    EXPECT_EQ(run_together({insert(4), loses_with(std::nullopt), insert(5)}),
              (std::vector<std::string>{"road: write transaction was rolled back", "fault", "ok"}));
    EXPECT_EQ(notes(), (std::vector<std::int64_t>{3, 5}));
  }
}

// Writes that may run again share their transaction without a savepoint
// each; one refusal among 64 runs the group again with them, and every
// write is answered once, as the savepoint run answers it.
TEST_F(WriteRoadTest, AGroupOfRerunnableWritesRunsWithoutSavepointsUntilOneRefuses) {
  rerun = Rerun::allowed;
  std::vector<int> runs(64, 0);
  std::vector<std::string> savepoint_seen(64);
  auto works_with = [&](std::vector<std::size_t> refusing) {
    std::vector<Work> works;
    for (std::size_t i = 0; i < 64; ++i) {
      const bool refuses = std::find(refusing.begin(), refusing.end(), i) != refusing.end();
      works.push_back([&, i, refuses](Session& session) -> Result {
        ++runs[i];
        // Succeeds only inside the road's savepoint, and then undoes nothing
        // (nothing of this write is in it yet).
        savepoint_seen[i] = session.execute("ROLLBACK TO queued_write") ? "savepoint" : "none";
        if (!session.execute("INSERT INTO notes (id) VALUES (?1)", static_cast<std::int64_t>(i + 1))) std::abort();
        if (refuses) return std::unexpected(Refusal{"refused " + std::to_string(i)});
        return {};
      });
    }
    return works;
  };

  EXPECT_EQ(run_together(works_with({})), (std::vector<std::string>(64, "ok")));
  EXPECT_EQ(runs, std::vector<int>(64, 1));
  EXPECT_EQ(savepoint_seen, std::vector<std::string>(64, "none"));
  EXPECT_EQ(committed_notes(), 64);
  EXPECT_EQ(the_road->stats().largest_group, 64u);

  ASSERT_TRUE(pool->acquire_sync()->execute_script("DELETE FROM notes"));
  std::fill(runs.begin(), runs.end(), 0);
  answered = 0;
  auto outcomes = run_together(works_with({9, 39}));
  std::vector<std::string> expected(64, "ok");
  expected[9] = "refused 9";
  expected[39] = "refused 39";
  EXPECT_EQ(outcomes, expected);
  EXPECT_EQ(answered.load(), 64);
  // Up to the first refusal in the plain run, then all again with savepoints.
  std::vector<int> expected_runs(64, 1);
  for (std::size_t i = 0; i <= 9; ++i) expected_runs[i] = 2;
  EXPECT_EQ(runs, expected_runs);
  EXPECT_EQ(savepoint_seen, std::vector<std::string>(64, "savepoint"));
  std::vector<std::int64_t> kept;
  for (std::int64_t id = 1; id <= 64; ++id) {
    if (id != 10 && id != 40) kept.push_back(id);
  }
  EXPECT_EQ(notes(), kept);

  // One write that may not run again puts the whole group on savepoints
  // from the start: nothing runs twice.
  ASSERT_TRUE(pool->acquire_sync()->execute_script("DELETE FROM notes"));
  std::fill(runs.begin(), runs.end(), 0);
  auto works = works_with({5});
  asio::io_context io;
  std::vector<std::string> mixed(64, "unanswered");
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto turn = co_await the_road->writer_turn();
        for (std::size_t i = 0; i < works.size(); ++i) {
          asio::co_spawn(
              io,
              [&, i]() -> asio::awaitable<void> {
                const Rerun rerun = i == 30 ? Rerun::forbidden : Rerun::allowed;
                auto done = co_await write(*the_road, works[i], rerun);
                mixed[i] = done ? "ok" : done.error().text;
              },
              asio::detached);
        }
        co_await asio::post(io, asio::use_awaitable);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(runs, std::vector<int>(64, 1));
  EXPECT_EQ(mixed[5], "refused 5");
  EXPECT_EQ(committed_notes(), 63);
}

TEST_F(WriteRoadTest, WritesRunInTheOrderTheyQueuedAcrossBatches) {
  std::vector<std::int64_t> ran;
  std::vector<Work> works;
  for (std::int64_t id = 1; id <= 150; ++id) {
    auto inner = insert(id);
    works.push_back([&ran, id, inner](Session& session) {
      ran.push_back(id);
      return inner(session);
    });
  }
  const auto outcomes = run_together(works);
  EXPECT_EQ(outcomes, (std::vector<std::string>(150, "ok")));
  ASSERT_EQ(ran.size(), 150u);
  for (std::size_t i = 0; i < ran.size(); ++i) ASSERT_EQ(ran[i], static_cast<std::int64_t>(i) + 1);
  EXPECT_EQ(committed_notes(), 150);
  // At most 64 to a group: 64, 64 and 22.
  const auto stats = the_road->stats();
  EXPECT_EQ(stats.groups, 3u);
  EXPECT_EQ(stats.writes, 150u);
  EXPECT_EQ(stats.largest_group, 64u);
}

TEST_F(WriteRoadTest, AWriteSpanningWaitsHoldsTheTurnAndQueuedWritesWait) {
  asio::io_context io;
  std::vector<std::string> order;
  auto spanning = [&]() -> asio::awaitable<void> {
    auto turn = co_await the_road->writer_turn();
    auto transaction = co_await the_road->begin_write();
    if (!transaction) std::abort();
    // Queued now, it cannot run before this transaction ends.
    auto queued = [&]() -> asio::awaitable<void> {
      auto done = co_await write(*the_road, insert(2));
      order.push_back(done ? "queued" : done.error().text);
    };
    asio::co_spawn(co_await asio::this_coro::executor, std::move(queued), asio::detached);
    asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
    co_await pause.async_wait(asio::use_awaitable);
    if (!transaction->execute("INSERT INTO notes (id) VALUES (1)")) std::abort();
    if (!transaction->commit()) std::abort();
    order.push_back("held");
  };
  asio::co_spawn(io, std::move(spanning), asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"held", "queued"}));
  EXPECT_EQ(notes(), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(WriteRoadTest, AReadSeesOneSnapshotAndReturnsItsRefusal) {
  asio::io_context io;
  auto reads = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> texts;
        auto first = co_await write(*the_road, insert(1));
        texts.push_back(first ? "written" : first.error().text);
        auto counted = co_await read_count(*the_road, "SELECT count(*) FROM notes");
        texts.push_back(counted ? std::to_string(*counted) : counted.error().text);
        auto broken = co_await read_count(*the_road, "SELECT count(*) FROM missing");
        texts.push_back(broken ? "read" : broken.error().text);
        co_return texts;
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(reads.get(), (std::vector<std::string>{"written", "1", "no such table: missing (SQLite code 1)"}));
}

// A write's closure that holds the road and lets go of it only once the
// write's caller has resumed and ended: the last hold of the road then goes
// on the writer thread, as when a batch's values outlive their callers.
struct LastHold {
  std::shared_ptr<WriteRoad> road;
  std::shared_future<void> caller_ended;
  std::atomic<bool>* road_ended = nullptr;
  ~LastHold() {
    if (!road) return;
    caller_ended.wait();
    road.reset();
    road_ended->store(true);
  }
};

// The road's writer thread keeps what the road was given; here its blocking
// pool, through a handle of this test whose end is seen. Only the writer
// thread's own end lets go of it, once the road it serves is gone.
TEST_F(WriteRoadTest, ARoadWhoseLastHoldGoesOnItsWriterThreadEndsThere) {
  auto let_go = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<vostrek::async::BlockingPool> watched(
      blocking.get(), [keep = blocking, let_go](vostrek::async::BlockingPool*) { let_go->store(true); });
  auto road = std::make_shared<WriteRoad>(*pool, std::move(watched));
  std::promise<void> ended;
  std::atomic<bool> road_ended = false;
  auto hold = std::make_shared<LastHold>();
  hold->road = road;
  hold->caller_ended = ended.get_future().share();
  hold->road_ended = &road_ended;
  const WriteRoad& on = *road;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        vostrek::sqlite::WorkJob job = [hold = std::move(hold)](Session& session) -> vostrek::sqlite::WorkResult {
          if (!session.execute("INSERT INTO notes (id) VALUES (1)")) {
            return std::unexpected(vostrek::sqlite::WorkRefusal::of(std::string("insert")));
          }
          return {};
        };
        auto writing = on.write(std::move(job));
        auto done = co_await std::move(writing);
        EXPECT_TRUE(done);
      },
      [&ended](std::exception_ptr) { ended.set_value(); });
  road.reset();
  io.run();
  // The writer thread used to join itself here, which ended the process.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!(road_ended.load() && let_go->load()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(road_ended.load());
  EXPECT_TRUE(let_go->load()) << "the writer thread still holds what the road was given";
  EXPECT_EQ(committed_notes(), 1);
}

TEST(RoadErrorTest, TheRoadsOwnFailuresSayWhatHappened) {
  EXPECT_EQ(RoadError::closed().text(), "the store is closed");
  EXPECT_EQ(RoadError::rolled_back().text(), "write transaction was rolled back");
  const auto busy = vostrek::sqlite::SqliteError::database(5, "database is locked");
  EXPECT_EQ(RoadError::database(busy).text(), busy.text());
  EXPECT_EQ(RoadError::closed().error, vostrek::sqlite::SqliteError::pool_closed());
}

}  // namespace sqlite_write_road_test
