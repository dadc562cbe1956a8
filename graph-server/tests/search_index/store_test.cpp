// The engine store: jobs run on its one thread in order, deadlines are
// checked before anything is queued and then bound each statement, closing
// runs what was queued, interrupts reach the job they name, a caller that
// stopped waiting has its job undone, the connection is renewed and a
// database on disk reopened outside transactions, and statements that
// would change data are refused as queries. Stores on disk open in
// generations of a real index directory.
#include "graph_server/search_index/store.h"

#include <lbug.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "graph_server/search_index/directory.h"
#include "graph_server/search_index/schema.h"
#include "graph_server/search_index/statements.h"
#include "testing/coroutines.h"
#include "testing/temp_dir.h"

namespace vostrek::graph_server::search_index {
namespace search_index_store_test {

using namespace std::chrono_literals;

// Gives a store on one engine thread with a 64 MiB pool (64 << 20 = 67108864 bytes). A failed open
// is recorded as a test failure and answered with null, so callers assert on the pointer before
// they use it.
std::shared_ptr<DodovadStore> open_memory_store() {
  auto store =
      DodovadStore::open(std::string(in_memory), StoreOptions{.buffer_pool_bytes = 64u << 20, .max_threads = 1});
  EXPECT_TRUE(store) << store.error().full();
  return store ? *store : nullptr;
}

// Drives one coroutine to its end on the calling thread and hands back what it returned. The body
// may capture the test's locals by reference, since io.run() comes back only when the context has
// no work left. The result passes through an optional, so T needs no default constructor.
template <class T>
T run(boost::asio::io_context& io, std::function<boost::asio::awaitable<T>()> body) {
  std::optional<T> out;
  vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await body()); });
  io.run();
  // A context that ran out of work stays stopped, and a later run() on it would return at once.
  // Restarting lets a test use the same context for several calls.
  io.restart();
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

using Count = std::expected<std::int64_t, ChainedError>;

// Both jobs add to the same counter, so a final value of 1 shows that the late one never reached
// the worker.
TEST(DodovadStore, RunsJobsOnItsOwnThreadAndRefusesAPastDeadlineWithoutQueueing) {
  auto store = open_memory_store();
  ASSERT_TRUE(store);
  boost::asio::io_context io;
  const auto caller = std::this_thread::get_id();
  std::atomic<int> ran = 0;

  auto answered = run<Count>(io, [&]() -> boost::asio::awaitable<Count> {
    auto work = [&](lbug::main::Connection& connection) -> Count {
      ++ran;
      EXPECT_NE(std::this_thread::get_id(), caller);
      // The parameters own their values through unique pointers, which an initializer list can't
      // hold, so a lambda called on the spot fills them. With x = 41 the engine answers 42.
      auto rows = rows_with(connection, "RETURN $x + 1", [] {
        EngineParameters p;
        p.emplace("x", std::make_unique<lbug::common::Value>(std::int64_t{41}));
        return p;
      }());
      if (!rows) return std::unexpected(rows.error());
      return rows->at(0).at(0).getValue<std::int64_t>();
    };
    co_return co_await store->run_until(std::move(work), std::chrono::steady_clock::now() + 2s);
  });
  ASSERT_TRUE(answered) << answered.error().full();
  EXPECT_EQ(*answered, 42);

  auto late = run<Count>(io, [&]() -> boost::asio::awaitable<Count> {
    auto work = [&](lbug::main::Connection&) -> Count {
      ++ran;
      return 0;
    };
    // The deadline is already 1 ms in the past when the call is made, so the refusal doesn't
    // depend on how fast the worker is.
    co_return co_await store->run_until(std::move(work), std::chrono::steady_clock::now() - 1ms);
  });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().full(), "the Dodovad operation deadline expired");
  EXPECT_EQ(ran, 1);
}

TEST(DodovadStore, ClosingRunsEveryQueuedJobFirst) {
  auto store = open_memory_store();
  ASSERT_TRUE(store);
  std::vector<int> order;
  std::mutex mutex;
  // The first job holds the worker until the others are queued.
  std::promise<void> release;
  // A shared future can be copied into the job's capture, which a plain future can't.
  auto held = release.get_future().share();
  ASSERT_TRUE(store->submit([held](lbug::main::Connection*) { held.wait(); }));
  for (int i = 1; i <= 3; ++i) {
    // The index is captured by value because the loop has moved on by the time a job runs. The
    // vector and the mutex are captured by reference and must outlive the jobs.
    ASSERT_TRUE(store->submit([&, i](lbug::main::Connection*) {
      std::lock_guard lock(mutex);
      order.push_back(i);
    }));
  }
  release.set_value();
  // Drops the only reference and waits for the worker. The comparison below depends on that wait,
  // and so do the vector and the mutex: they are declared after the store and would otherwise be
  // destroyed before it.
  store.reset();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Covers three outcomes of a read: refused because the statement would change data, accepted with
// no rows, and failed while being prepared. The same CREATE is then run through exec, which does
// accept changes.
TEST(DodovadStore, StatementsThatChangeDataAreNotQueries) {
  auto store = open_memory_store();
  ASSERT_TRUE(store);
  boost::asio::io_context io;
  using Rows = std::expected<std::size_t, ChainedError>;
  // The error is compared as a prefix only, so a case can stop where the engine's own wording
  // begins, as the third one does after "prepare RETURN nothing_here: ".
  struct Case {
    std::string statement;
    std::string error;  // empty: succeeds with no rows
  };
  const Case cases[] = {
      {"CREATE NODE TABLE Item(id INT64, PRIMARY KEY(id))",
       "query was not parsed read-only: CREATE NODE TABLE Item(id INT64, PRIMARY KEY(id))"},
      {"UNWIND [] AS x RETURN x", ""},
      {"RETURN nothing_here", "prepare RETURN nothing_here: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    auto outcome = run<Rows>(io, [&]() -> boost::asio::awaitable<Rows> {
      auto work = [&](lbug::main::Connection& connection) -> Rows {
        auto rows = rows_with(connection, c.statement, {});
        if (!rows) return std::unexpected(rows.error());
        return rows->size();
      };
      co_return co_await store->run_until(std::move(work), std::chrono::steady_clock::now() + 2s);
    });
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().full();
      EXPECT_EQ(*outcome, 0u);
    } else {
      ASSERT_FALSE(outcome);
      // Cuts the message to the length of the expected text. For the CREATE case that text
      // includes the whole statement, so the refusal has to name what it refused.
      EXPECT_EQ(outcome.error().full().substr(0, c.error.size()), c.error);
    }
  }
  // The refused statement made nothing: the table can still be created.
  auto created = run<Rows>(io, [&]() -> boost::asio::awaitable<Rows> {
    // Had the refused query created the table after all, this second CREATE of the same name would
    // fail.
    auto work = [](lbug::main::Connection& connection) -> Rows {
      auto done = exec(connection, "CREATE NODE TABLE Item(id INT64, PRIMARY KEY(id))");
      if (!done) return std::unexpected(done.error());
      return 0;
    };
    co_return co_await store->run_until(std::move(work), std::chrono::steady_clock::now() + 2s);
  });
  EXPECT_TRUE(created) << created.error().full();
}

// The location lies below a regular file, so no directory can exist there and the open fails
// whatever rights the test runs with.
TEST(DodovadStore, ADatabaseThatCannotOpenNamesWhere) {
  vostrek::testing::TempDir dir("vostrek-dodovad");
  const auto blocker = dir / "file";
  std::ofstream(blocker) << "not a directory";
  const auto location = (blocker / "store").string();
  auto store = DodovadStore::open(location, StoreOptions{});
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().brief(), "open Dodovad store at " + location);
  // The brief text is the outermost message alone. A longer full text shows that the cause was
  // kept behind it.
  EXPECT_GT(store.error().full().size(), store.error().brief().size());
}

// ---- Stores on disk, in generations of an index directory.

// A query that runs far longer than any test waits, unless stopped.
constexpr std::string_view endless = "UNWIND range(1, 100000) AS a UNWIND range(1, 100000) AS b RETURN count(*)";

using Text = std::expected<std::string, ChainedError>;
using Done = std::expected<void, ChainedError>;

// An index directory of its own with one generation in it. The member order matters: the layout is
// built from the directory and the path from the layout, and the temporary directory, declared
// first, is destroyed last.
struct Generation {
  vostrek::testing::TempDir dir{"vostrek-dodovad"};
  StoreLayout layout{.root = dir / "graph.sqlite.dodovad"};
  // Runs while the object is being built and reads the layout, which is ready because it is
  // declared above. If the generation can't be made, the failure is recorded and the path stays
  // empty.
  std::filesystem::path path = [this] {
    auto made = layout.create_generation();
    EXPECT_TRUE(made) << made.error().full();
    return made ? *made : std::filesystem::path();
  }();

  // Can be called again for the same generation, which is how the tests reopen a store. They drop
  // the earlier store first.
  std::shared_ptr<DodovadStore> open(StoreOptions options = disk_store_options(5000ms)) const {
    auto store = DodovadStore::open_path(layout, path, options);
    EXPECT_TRUE(store) << store.error().full();
    return store ? *store : nullptr;
  }
};

// The first column of the first row, as text.
Text first_value(lbug::main::Connection& connection, const std::string& statement) {
  auto rows = rows_with(connection, statement, {});
  if (!rows) return std::unexpected(rows.error());
  // No rows is not an error here: the caller gets an empty string, which differs from the text of
  // a count of zero, "0".
  if (rows->empty()) return std::string();
  return rows->front().front().toString();
}

// Read without a statement: one would run under the time-out it reads.
Text query_timeout_setting(lbug::main::Connection& connection) {
  return std::to_string(connection.getClientContext()->getQueryTimeOut());
}

// Holds the worker inside a job until released.
class HeldWorker {
 public:
  // The constructor only queues the waiting job and doesn't check that the worker has reached it.
  // That is enough, because jobs run in order and whatever is queued later stays behind it.
  explicit HeldWorker(DodovadStore& store) {
    EXPECT_TRUE(store.submit([held = release_.get_future().share()](lbug::main::Connection*) { held.wait(); }));
  }
  // Releasing here also covers a test that leaves early on a failed assertion. Otherwise the
  // store's destructor would wait for a job that never ends.
  ~HeldWorker() { release(); }
  void release() {
    // Setting a promise twice throws, and the destructor calls this again after an explicit
    // release, so the flag turns the second call into nothing.
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

// The first store lives in an inner scope, so it is closed before the same path is opened again.
// The revision written in that scope has to be there afterwards.
TEST(DodovadStoreOnDisk, OpensAFreshGenerationWithTheSchemaAndReopensItAsItWasLeft) {
  Generation generation;
  boost::asio::io_context io;
  {
    auto store = generation.open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->query_timeout(), 5000ms);
    auto tables = run<Text>(io, [&]() -> boost::asio::awaitable<Text> {
      auto work = [](lbug::main::Connection& connection) -> Text {
        auto rows = rows_with(connection, "CALL show_tables() RETURN name ORDER BY name", {});
        if (!rows) return std::unexpected(rows.error());
        std::string names;
        for (const auto& row : *rows) names += row.at(0).toString() + " ";
        // Leaves a row for the reopened store to find. It also shows that the schema's table takes
        // writes, not just that its name is listed.
        if (auto made = exec(connection, "CREATE (:IndexRevision {target: 'project:4', revision: 9})"); !made) {
          return std::unexpected(made.error());
        }
        return names;
      };
      co_return co_await store->run(std::move(work));
    });
    ASSERT_TRUE(tables) << tables.error().full();
    // The loop puts a space after each name, hence the one at the end. The names are in byte
    // order, where capitals come before small letters: "CONTAINS" precedes "Content".
    EXPECT_EQ(*tables, "CONNECTED CONTAINS Content EXPANDS IndexRevision Layer REFERENCES ");
    auto timeout =
        run<Text>(io, [&]() -> boost::asio::awaitable<Text> { co_return co_await store->run(query_timeout_setting); });
    ASSERT_TRUE(timeout) << timeout.error().full();
    EXPECT_EQ(*timeout, "5000");
  }
  // Reopened, the store is not new: creating the schema again would fail.
  auto store = generation.open();
  ASSERT_TRUE(store);
  auto revision = run<Text>(io, [&]() -> boost::asio::awaitable<Text> {
    auto work = [](lbug::main::Connection& connection) {
      return first_value(connection, "MATCH (r:IndexRevision {target: 'project:4'}) RETURN r.revision");
    };
    co_return co_await store->run(std::move(work));
  });
  ASSERT_TRUE(revision) << revision.error().full();
  EXPECT_EQ(*revision, "9");
}

TEST(DodovadStoreOnDisk, RefusesWhatIsNotAStoreAsAnError) {
  Generation generation;
  // Written under the name of the generation's database before anything has opened it, so the
  // engine meets a file that exists but isn't its own.
  std::ofstream(generation.path / "store") << "these bytes were never a database, whatever their length may be";
  auto garbage = DodovadStore::open_path(generation.layout, generation.path, 5000ms);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().brief(), "open Dodovad store at " + (generation.path / "store").string());
  EXPECT_NE(garbage.error().full().find("not a valid"), std::string::npos) << garbage.error().full();

  // A directory outside the layout is never opened.
  const auto outside = generation.dir / "elsewhere";
  std::filesystem::create_directory(outside);
  auto refused = DodovadStore::open_path(generation.layout, outside, 5000ms);
  ASSERT_FALSE(refused);
  // The refusal has to come before the engine gets the path, since opening would have left a
  // database there.
  EXPECT_FALSE(std::filesystem::exists(outside / "store"));
}

// The job gets a deadline 20 ms away while the worker is held for at least 60 ms. It still runs,
// but with a time-out of 1 ms, which ends the endless query. A later job without a deadline must
// see 7000 again.
TEST(DodovadStoreOnDisk, ADeadlineThatPassesWhileQueuedLeavesTheShortestTimeOutThenTheBaseOneReturns) {
  Generation generation;
  auto store = generation.open(disk_store_options(7000ms));
  ASSERT_TRUE(store);
  boost::asio::io_context io;
  // The time-out the late job saw, and how its endless statement ended.
  std::optional<std::pair<Text, Done>> late;
  {
    HeldWorker held(*store);
    vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> {
      auto work = [](lbug::main::Connection& connection) {
        auto timeout = query_timeout_setting(connection);
        // Both results travel inside a successful answer. Returning the statement's error directly
        // would lose the time-out that was read before it.
        return std::expected<std::pair<Text, Done>, ChainedError>(std::pair(timeout, exec(connection, endless)));
      };
      auto outcome = co_await store->run_until(std::move(work), std::chrono::steady_clock::now() + 20ms);
      late.emplace(std::move(*outcome));
    });
    // Runs the coroutine just far enough to queue its job. A blocking run() would never come back
    // here, because this same thread has to release the worker.
    io.poll();
    // Outlasts the 20 ms deadline while the worker is still held. The end of the scope then
    // releases it, before the context is run to collect the answer.
    std::this_thread::sleep_for(60ms);
  }
  io.run();
  io.restart();
  ASSERT_TRUE(late);
  ASSERT_TRUE(late->first) << late->first.error().full();
  EXPECT_EQ(*late->first, "1");
  ASSERT_FALSE(late->second);
  EXPECT_EQ(late->second.error().brief(), "Dodovad statement failed: " + std::string(endless));

  auto after =
      run<Text>(io, [&]() -> boost::asio::awaitable<Text> { co_return co_await store->run(query_timeout_setting); });
  ASSERT_TRUE(after) << after.error().full();
  EXPECT_EQ(*after, "7000");
}

TEST(DodovadStoreOnDisk, AnEngineExceptionInsideAJobIsItsError) {
  Generation generation;
  auto store = generation.open();
  ASSERT_TRUE(store);
  boost::asio::io_context io;
  auto failed = run<Done>(io, [&]() -> boost::asio::awaitable<Done> {
    // The job throws instead of returning an error. The store has to catch it on its worker, where
    // no caller could, and answer with it.
    auto work = [](lbug::main::Connection&) -> Done { throw lbug::common::Exception("the engine says no"); };
    co_return co_await store->run(std::move(work));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().brief(), "the Dodovad engine failed");
  EXPECT_NE(failed.error().full().find("the engine says no"), std::string::npos);
  // Wrapping with internal() puts two prefixes before the chain and keeps the full text, so the
  // engine's own words still reach the display.
  EXPECT_EQ(internal(failed.error()).display(), "graph engine failed: search index failed: " + failed.error().full());
}

// Interrupts the job numbered `job` until `done`: one sent between two
// statements is lost, so it is repeated.
std::thread keep_interrupting(DodovadStore& store, std::uint64_t job, const std::atomic<bool>& started,
                              const std::atomic<bool>& done) {
  // The thread holds references to the store and to both flags, so the caller must join it before
  // any of them goes away.
  return std::thread([&store, job, &started, &done] {
    while (!started) std::this_thread::sleep_for(1ms);
    while (!done) {
      // The answer is true even when the interrupt falls between statements or after the job has
      // ended, so true doesn't mean that something was stopped.
      EXPECT_TRUE(store.interrupt_job(job));
      std::this_thread::sleep_for(5ms);
    }
  });
}

// Runs the endless query under a known job number while a second thread interrupts that number,
// and returns the error the query ended with. It also checks that interrupts before and after the
// job do no harm.
Done interrupted_long_query(boost::asio::io_context& io, DodovadStore& store) {
  // The number is taken before the job is handed over, because the interrupting thread has to name
  // the job while this one is waiting for it.
  const auto job = store.next_job();
  // Nothing runs under the number yet: nothing happens.
  EXPECT_TRUE(store.interrupt_job(job));
  std::atomic<bool> started = false;
  std::atomic<bool> done = false;
  auto interrupter = keep_interrupting(store, job, started, done);
  auto outcome = run<Done>(io, [&]() -> boost::asio::awaitable<Done> {
    auto work = [&started](lbug::main::Connection& connection) {
      started = true;
      return exec(connection, endless);
    };
    // Ten minutes keeps the deadline far away, so it doesn't cut the statement's time short before
    // the interrupts arrive.
    auto result = co_await store.run_interruptible_until(job, std::chrono::steady_clock::now() + 600s, std::move(work));
    // Set only once the answer is back on this thread, so a few interrupts may still be sent for a
    // job that has already ended.
    done = true;
    co_return result;
  });
  interrupter.join();
  // Ended: interrupting it again changes nothing.
  EXPECT_TRUE(store.interrupt_job(job));
  return outcome;
}

TEST(DodovadStoreOnDisk, AnInterruptStopsTheLongQueryOfTheJobItNames) {
  Generation generation;
  auto store = generation.open();
  ASSERT_TRUE(store);
  boost::asio::io_context io;
  // Numbering starts at 1 on a fresh store.
  EXPECT_EQ(store->next_job(), 1u);
  auto outcome = interrupted_long_query(io, *store);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().brief(), "Dodovad statement failed: " + std::string(endless));
  EXPECT_NE(outcome.error().full().find("Interrupted"), std::string::npos) << outcome.error().full();

  // The worker goes on with the next job.
  auto next = run<Text>(io, [&]() -> boost::asio::awaitable<Text> {
    auto work = [](lbug::main::Connection& connection) { return first_value(connection, "RETURN 6 * 7"); };
    co_return co_await store->run(std::move(work));
  });
  ASSERT_TRUE(next) << next.error().full();
  EXPECT_EQ(*next, "42");
}

// The worker is held so that the caller gives up before its BEGIN has run. The BEGIN still runs
// after the release, and the undo has to close the transaction that nobody is waiting for.
TEST(DodovadStoreOnDisk, ATransactionBegunForACallerThatStoppedWaitingIsRolledBack) {
  using namespace boost::asio::experimental::awaitable_operators;
  Generation generation;
  auto store = generation.open();
  ASSERT_TRUE(store);
  boost::asio::io_context io;
  std::atomic<int> undone = 0;
  std::optional<std::size_t> winner;
  {
    auto held = std::make_unique<HeldWorker>(*store);
    vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> {
      auto begin = [](lbug::main::Connection& connection) { return exec(connection, "BEGIN TRANSACTION"); };
      // Gets the connection and what the job returned. If BEGIN failed there is nothing to roll
      // back, and the counter stays as it was.
      auto undo = [&undone](lbug::main::Connection& connection, Done begun) {
        if (!begun) return;
        (void)exec(connection, "ROLLBACK");
        ++undone;
      };
      auto begun = store->run_undoable_until(std::move(begin), std::move(undo), std::chrono::steady_clock::now() + 60s);
      auto gave_up = vostrek::testing::sleep_for(10ms);
      // The operator cancels the loser and completes only when both sides have ended. The
      // abandoned call must therefore return on cancellation alone, as the worker is still held at
      // this point. Index 0 would be the BEGIN, index 1 the sleep.
      auto race = std::move(begun) || std::move(gave_up);
      auto first = co_await std::move(race);
      winner = first.index();
      // Only now does the worker reach the job.
      held->release();
    });
    io.run();
    io.restart();
  }
  ASSERT_TRUE(winner);
  EXPECT_EQ(*winner, 1u);

  // The undo ran before any later job: no transaction is left open, a new
  // one can begin.
  auto again = run<Done>(io, [&]() -> boost::asio::awaitable<Done> {
    auto work = [](lbug::main::Connection& connection) -> Done {
      if (auto begun = exec(connection, "BEGIN TRANSACTION"); !begun) return begun;
      return exec(connection, "ROLLBACK");
    };
    co_return co_await store->run(std::move(work));
  });
  EXPECT_TRUE(again) << again.error().full();
  // Read only after the later job has answered. As jobs run in order, the undo is certain to have
  // finished by then.
  EXPECT_EQ(undone, 1);
}

TEST(DodovadStoreOnDisk, DroppingTheStoreRunsAndAnswersWhatWasQueuedDetachedJobsIncluded) {
  Generation generation;
  auto store = generation.open();
  ASSERT_TRUE(store);
  boost::asio::io_context io;
  std::vector<std::int64_t> answers;
  std::atomic<bool> detached_ran = false;
  {
    HeldWorker held(*store);
    for (std::int64_t i = 1; i <= 3; ++i) {
      vostrek::testing::spawn(io, [&, i]() -> boost::asio::awaitable<void> {
        auto work = [i](lbug::main::Connection& connection) -> Count {
          auto value = first_value(connection, "RETURN " + std::to_string(i));
          if (!value) return std::unexpected(value.error());
          return std::stoll(*value);
        };
        auto answer = co_await store->run(std::move(work));
        // A failed job shows up as -1, which no query here returns, so it can't pass for an
        // answer.
        answers.push_back(answer ? *answer : -1);
      });
    }
    // Lets the three coroutines queue their jobs now. Without it they would first run after the
    // store is gone, and the detached job would be the only one waiting.
    io.poll();
    store->detach([&detached_ran](lbug::main::Connection*) { detached_ran = true; });
  }
  // Blocks until the worker has run all four and ended.
  store.reset();
  EXPECT_TRUE(detached_ran);
  // The worker has finished, but the coroutines resume only on this context. Their answers must
  // survive the store, and the vector is touched by this thread alone.
  io.run();
  EXPECT_EQ(answers, (std::vector<std::int64_t>{1, 2, 3}));
}

// A read repeated with the same parameter types reuses its preparation and
// so never renews the connection; other types get a preparation of their own.
TEST(DodovadStoreOnDisk, ARepeatedReadIsPreparedOncePerParameterTypes) {
  Generation generation;
  auto options = disk_store_options(7000ms);
  // Twenty reads would pass a limit of 3 many times over. Reuse leaves two preparations, one for
  // text and one for integers, so the first connection lasts.
  options.prepares_per_connection = 3;
  auto store = generation.open(options);
  ASSERT_TRUE(store);
  boost::asio::io_context io;
  auto read = [&](std::unique_ptr<lbug::common::Value> value) {
    // Held by a shared pointer because a unique one would make the lambda move-only, while it is
    // passed to run as an lvalue.
    auto work = [shared = std::shared_ptr<lbug::common::Value>(std::move(value))](lbug::main::Connection& connection) {
      EngineParameters parameters;
      // The parameters take ownership of their values, so the job makes a fresh copy and leaves
      // the shared one alone.
      parameters.emplace("v", std::make_unique<lbug::common::Value>(*shared));
      auto rows = worker_rows_with(connection, "RETURN $v AS v", std::move(parameters));
      if (!rows) return Text(std::unexpected(rows.error()));
      return Text(rows->front().front().toString());
    };
    return run<Text>(io, [&]() -> boost::asio::awaitable<Text> { co_return co_await store->run(work); });
  };
  for (int i = 0; i < 10; ++i) {
    // The value changes on each pass while its type stays the same, so a preparation tied to
    // values would not be found again.
    auto text = read(std::make_unique<lbug::common::Value>(std::string(fmt::format("t{}", i))));
    ASSERT_TRUE(text) << text.error().full();
    EXPECT_EQ(*text, fmt::format("t{}", i));
    auto number = read(std::make_unique<lbug::common::Value>(static_cast<std::int64_t>(i)));
    ASSERT_TRUE(number) << number.error().full();
    EXPECT_EQ(*number, std::to_string(i));
  }
  EXPECT_EQ(store->connections_opened(), 1u);
}

TEST(DodovadStoreOnDisk, TheConnectionIsRenewedAfterItsPreparesButNeverInsideATransaction) {
  Generation generation;
  auto options = disk_store_options(7000ms);
  options.prepares_per_connection = 3;
  auto store = generation.open(options);
  ASSERT_TRUE(store);
  boost::asio::io_context io;
  // Each call is a job of its own. That matters because a connection can be replaced only between
  // jobs, and the transaction below stays open across several of them.
  auto step = [&](auto work) {
    return run<Text>(io, [&]() -> boost::asio::awaitable<Text> { co_return co_await store->run(work); });
  };
  auto statement = [](std::string text) {
    return [text](lbug::main::Connection& connection) -> Text {
      if (auto done = exec(connection, text); !done) return std::unexpected(done.error());
      return std::string();
    };
  };
  ASSERT_TRUE(step(statement("BEGIN TRANSACTION")));
  ASSERT_TRUE(step(statement("CREATE (:IndexRevision {target: 'thread:3', revision: 1})")));
  // With a limit of 3, five more reads make a renewal overdue. The count of 1 comes from a row not
  // yet committed, which a replaced connection would have lost along with its transaction.
  for (int i = 0; i < 5; ++i) {
    auto read = step([](lbug::main::Connection& connection) {
      return first_value(connection, "MATCH (r:IndexRevision) RETURN count(r)");
    });
    ASSERT_TRUE(read) << read.error().full();
    EXPECT_EQ(*read, "1");
  }
  EXPECT_EQ(store->connections_opened(), 1u);
  ASSERT_TRUE(step(statement("COMMIT")));

  // The next job already runs on a fresh connection, with the base time-out.
  auto fresh = step([&](lbug::main::Connection& connection) -> Text {
    // Checked inside the job, so the renewal must have happened before the job began, not after
    // it.
    EXPECT_EQ(store->connections_opened(), 2u);
    return query_timeout_setting(connection);
  });
  ASSERT_TRUE(fresh) << fresh.error().full();
  EXPECT_EQ(*fresh, "7000");
  auto committed = step([](lbug::main::Connection& connection) {
    return first_value(connection, "MATCH (r:IndexRevision {target: 'thread:3'}) RETURN r.revision");
  });
  ASSERT_TRUE(committed) << committed.error().full();
  EXPECT_EQ(*committed, "1");

  // Renewed again since; interrupts reach the connection in use.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(step([](lbug::main::Connection& c) { return first_value(c, "RETURN 1"); }));
  // At least three, not exactly: the reads since the commit have used up the second connection's
  // preparations, and the interrupt below must not reach for one that is gone.
  EXPECT_GE(store->connections_opened(), 3u);
  auto interrupted = interrupted_long_query(io, *store);
  ASSERT_FALSE(interrupted);
  EXPECT_NE(interrupted.error().full().find("Interrupted"), std::string::npos) << interrupted.error().full();
}

// The engine keeps part of every checkpoint in memory until the database
// closes, so a store on disk is closed and opened again after enough
// commits, with everything committed; never while a transaction is open,
// and never in memory, where closing would lose it all.
TEST(DodovadStoreOnDisk, TheDatabaseIsReopenedAfterItsCommitsButNeverInsideATransactionOrInMemory) {
  // Both kinds of store get the same commits. Only the expected number of connections differs, 2
  // on disk against 1 in memory, while the three rows must be there in both.
  for (const bool on_disk : {true, false}) {
    SCOPED_TRACE(on_disk ? "on disk" : "in memory");
    Generation generation;
    auto options = disk_store_options(7000ms);
    options.commits_per_opening = 2;
    std::shared_ptr<DodovadStore> store;
    if (on_disk) {
      store = generation.open(options);
    } else {
      auto opened = DodovadStore::open(std::string(in_memory), options);
      ASSERT_TRUE(opened) << opened.error().full();
      store = *opened;
    }
    ASSERT_TRUE(store);
    boost::asio::io_context io;
    auto step = [&](auto work) {
      return run<Text>(io, [&]() -> boost::asio::awaitable<Text> { co_return co_await store->run(work); });
    };
    auto statements = [](std::vector<std::string> texts) {
      return [texts](lbug::main::Connection& connection) -> Text {
        for (const auto& text : texts) {
          if (auto done = exec(connection, text); !done) return std::unexpected(done.error());
        }
        return std::string();
      };
    };
    // What a job answers, an error as its text.
    auto answer = [&](auto work) -> std::string {
      auto got = step(work);
      return got ? *got : "failed: " + got.error().full();
    };
    // Asked from within a job, so whatever the store does between two jobs is already done when
    // the count is read.
    auto opened_so_far = [&](lbug::main::Connection&) -> Text { return std::to_string(store->connections_opened()); };
    if (!on_disk) {
      // A generation gets its schema when it is first opened, while a store in memory starts empty
      // and needs the tables made here.
      ASSERT_TRUE(step([](lbug::main::Connection& connection) -> Text {
        if (auto created = schema::create(connection); !created) return std::unexpected(created.error());
        return std::string();
      }));
    }

    // The first of the two commits that an opening is allowed, so nothing is due yet.
    ASSERT_TRUE(
        step(statements({"BEGIN TRANSACTION", "CREATE (:IndexRevision {target: 'thread:1', revision: 1})", "COMMIT"})));
    // The second commit earns a reopening, but the same job opens the next
    // transaction: it waits for that one to end.
    ASSERT_TRUE(
        step(statements({"BEGIN TRANSACTION", "CREATE (:IndexRevision {target: 'thread:2', revision: 2})", "COMMIT",
                         "BEGIN TRANSACTION", "CREATE (:IndexRevision {target: 'thread:3', revision: 3})"})));
    // Two commits are behind, but thread:3 is still uncommitted. Closing the database now would
    // lose it, so the count stays at 1.
    EXPECT_EQ(answer(opened_so_far), "1");
    ASSERT_TRUE(step(statements({"COMMIT"})));

    // The COMMIT above ended the open transaction, so the waiting reopening took place before this
    // job and brought a second connection. The count of 3 below shows that thread:3 came through
    // it.
    EXPECT_EQ(answer(opened_so_far), on_disk ? "2" : "1");
    EXPECT_EQ(answer([](lbug::main::Connection& connection) {
                return first_value(connection, "MATCH (r:IndexRevision) RETURN count(r)");
              }),
              "3");
    // The fresh connection has the base time-out.
    EXPECT_EQ(answer([](lbug::main::Connection& connection) { return query_timeout_setting(connection); }), "7000");
  }
}

// The engine's log is folded into the database between two jobs once it
// reached its threshold (here at once: past twice its threshold it no
// longer waits for a moment when no job does), not inside the commit that
// filled it, which a publication awaits while it holds the graph store's
// write; what was committed stays.
TEST(DodovadStoreOnDisk, TheLogIsCheckpointedBetweenJobsNotInsideTheCommitThatFillsIt) {
  Generation generation;
  auto options = disk_store_options(7000ms);
  // One byte is passed by any commit, so a checkpoint is due after each round.
  options.checkpoint_threshold_bytes = 1;
  options.commits_per_opening = 0;
  auto store = generation.open(options);
  ASSERT_TRUE(store);
  boost::asio::io_context io;
  // Adds up the .wal files anywhere below the generation. The answer is "0" both when a log was
  // emptied and when it was removed, so the test doesn't depend on which one the engine does.
  const auto logged = [path = generation.path]() {
    std::uint64_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
      if (entry.path().extension() == ".wal") bytes += entry.file_size();
    }
    return std::to_string(bytes);
  };
  auto step = [&](auto work) {
    return run<Text>(io, [&]() -> boost::asio::awaitable<Text> { co_return co_await store->run(work); });
  };
  // The second round shows that the log fills and is folded in again after a first checkpoint.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto committing = step([&](lbug::main::Connection& connection) -> Text {
      const auto create = "CREATE (:IndexRevision {target: 'thread:" + std::to_string(round) + "', revision: 1})";
      for (const auto& text : {std::string("BEGIN TRANSACTION"), create, std::string("COMMIT")}) {
        if (auto done = exec(connection, text); !done) return std::unexpected(done.error());
      }
      // Measured in the committing job itself, right after COMMIT, when the worker has had no gap
      // between jobs in which to fold the log.
      return logged();
    });
    ASSERT_TRUE(committing) << committing.error().full();
    EXPECT_NE(*committing, "0") << "the commit left its change in the log";
    auto next = step([&](lbug::main::Connection&) -> Text { return logged(); });
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, "0");
  }
  // The old store has to be closed first. Assigning over it would open the generation a second
  // time while the old one still had it open.
  store.reset();
  store = generation.open(options);
  ASSERT_TRUE(store);
  EXPECT_EQ(step([](lbug::main::Connection& connection) {
              return first_value(connection, "MATCH (r:IndexRevision) RETURN count(r)");
            }).value_or("failed"),
            "2");
}

}  // namespace search_index_store_test
}  // namespace vostrek::graph_server::search_index
