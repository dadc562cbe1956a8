/*
 * Tests the handle that orders search-indexed writes: order guards for each target, a publication
 * guard that a rebuild excludes, deadlines on index calls, and the hand-over between the index
 * commit and the SQLite commit. indexed_write walks the whole sequence, and several tests run it
 * against a fake index scripted to be slow or silent. Others take the guards one at a time and use
 * ready to see who is blocked. Copies of a handle share the ordering table and the publication
 * lock, so separate copies compete with each other. The last tests cover how search targets print,
 * sort and hash, and the index that does nothing.
 */
#include "graph/database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "graph/scope.h"
#include "graph/search_deadline.h"
#include "graph/storage/sqlite/errors.h"
#include "support/async/blocking_pool.h"
#include "fixtures/fake_search_index.h"
#include "fixtures/db_fixture.h"

namespace graph_database_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vostrek::graph::GraphDatabase;
using vostrek::graph::GraphError;
using vostrek::graph::GraphResult;
using vostrek::graph::InteractionScope;
using vostrek::graph::NodeId;
using vostrek::graph::NoSearchIndex;
using vostrek::graph::ProjectId;
using vostrek::graph::PublicationGuard;
using vostrek::graph::RebuildGuard;
using vostrek::graph::SearchBudgets;
using vostrek::graph::SearchIndexRevision;
using vostrek::graph::SearchTarget;
using vostrek::graph::ThreadId;
using vostrek::graph::WriteOrderGuard;
using vostrek::graph::testing::DbFixture;
using vostrek::graph::testing::FakeSearchIndex;
using vostrek::graph::testing::ready;
namespace async = vostrek::async;
namespace sqlite = vostrek::sqlite;
namespace storage = vostrek::graph::storage;

SearchTarget project(std::int64_t id) { return SearchTarget::project(ProjectId::unchecked(id)); }

// A log that spawned writes append to while the test thread reads it, hence the mutex around each
// access. list returns a copy, so callers can inspect it without holding the lock.
class Events {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> list() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Polls rather than sleeping a fixed time, so a loaded machine only slows it.
  bool wait_for_count(std::size_t count, std::chrono::milliseconds within) const {
    const auto until = std::chrono::steady_clock::now() + within;
    while (list().size() < count) {
      // The count is checked before the clock in each round, so events that arrive just before the
      // limit still count as success.
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Reads the revision SQLite holds for a target, with 0 standing for a target that has no row yet.
// Called on the open write transaction, it sees the value that the same transaction is about to
// replace.
GraphResult<std::int64_t> recorded_revision(sqlite::Session& session, const SearchTarget& target) {
  auto statement = session.query("SELECT revision FROM search_index_targets WHERE target_kind=?1 AND target_id=?2",
                                 target.kind_text(), target.id());
  if (!statement) return std::unexpected(storage::storage_error(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(storage::storage_error(row.error()));
  if (!*row) return 0;
  return storage::storage_result((*row)->get<std::int64_t>("revision"));
}

// One indexed write in the order the handle prescribes: a row inserted
// under the write transaction, published to the index, committed.
asio::awaitable<GraphResult<SearchIndexRevision>> indexed_write(GraphDatabase db, SearchTarget target,
                                                                std::string label, Events* events) {
  using vostrek::graph::search_call_within;
  // The order guard comes before the start event. A second writer of the same target therefore
  // cannot log its start until the first has let go, which is what the event lists in the tests
  // rely on.
  auto order = co_await db.order_writes_to(target);
  events->add("start " + label);
  // Taken once and passed to each index call below, so the calls draw on one budget instead of
  // getting a fresh one each. Time spent waiting for the order guard is not charged, because the
  // clock starts after it.
  const auto deadline = db.expiry();
  auto available = co_await search_call_within(deadline, db.search_index()->wait_until_available(target));
  if (!available) co_return std::unexpected(std::move(available.error()));
  // Entered before the write transaction opens, so a writer held back by a rebuild does not sit on
  // SQLite's write lock meanwhile.
  auto publication = co_await db.enter_search_publication();
  auto transaction = co_await db.store().begin_write();
  if (!transaction) co_return std::unexpected(std::move(transaction.error()));

  auto insert = [&]() -> GraphResult<std::int64_t> {
    auto inserted = transaction->execute(
        "INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,state) "
        "VALUES (?1,1,'note','user',?2,'','accepted')",
        target.id(), label);
    if (!inserted) return std::unexpected(storage::storage_error(inserted.error()));
    return recorded_revision(*transaction, target);
  };
  // The SQLite work runs on the store's blocking pool while the coroutine is suspended, which
  // keeps it off the thread that drives the coroutines.
  auto recorded = co_await async::blocking(db.store().blocking(), insert);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));

  auto indexed = co_await search_call_within(deadline, db.search_index()->revision(target));
  if (!indexed) co_return std::unexpected(std::move(indexed.error()));
  // Goes one above whichever side is ahead, so a revision number is not reused when SQLite and the
  // index disagree. With 4 recorded and 6 in the index the next is 7; with nothing on either side
  // it is 1.
  const SearchIndexRevision next =
      std::max<SearchIndexRevision>(static_cast<SearchIndexRevision>(*recorded), indexed->value_or(0)) + 1;
  auto write = co_await search_call_within(deadline, db.search_index()->begin_until(target, next, deadline));
  if (!write) co_return std::unexpected(std::move(write.error()));
  // The target is marked before either side commits. If the SQLite commit then fails after the
  // index has committed, the mark is still there to say that the index may be ahead. If marking
  // itself fails, the index write is rolled back explicitly and the open transaction is dropped
  // uncommitted.
  if (auto marked = db.search_index()->canonical_commit_unknown(target, "sha256:" + label); !marked) {
    co_await (*write)->rollback();
    co_return std::unexpected(std::move(marked.error()));
  }
  // The index commits first, while the SQLite transaction is still open. A timeout or error here
  // returns before SQLite commits, so the inserted node disappears with the transaction.
  auto committed = co_await search_call_within(deadline, (*write)->commit());
  if (!committed) co_return std::unexpected(std::move(committed.error()));

  // Stores the revision the index reported, in the same transaction as the node, so the node and
  // its revision row become visible together or not at all.
  auto record = [&]() -> GraphResult<void> {
    auto recorded_row = transaction->execute(
        "INSERT OR REPLACE INTO search_index_targets(target_kind,target_id,revision,updated_at) "
        "VALUES (?1,?2,?3,datetime('now'))",
        target.kind_text(), target.id(), *committed);
    if (!recorded_row) return std::unexpected(storage::storage_error(recorded_row.error()));
    return {};
  };
  if (auto recorded_now = co_await async::blocking(db.store().blocking(), record); !recorded_now) {
    co_return std::unexpected(std::move(recorded_now.error()));
  }
  // Takes over the transaction and commits it. After success the mark set above is gone, which
  // WritersOfOneTargetRunOneAfterTheOther checks through unknown_identity.
  auto done = co_await db.commit_indexed_write(target, std::move(*transaction));
  if (!done) co_return std::unexpected(std::move(done.error()));
  // Logged while the order guard is still held. Logging after the release would let the next
  // writer's start slip in ahead of this end.
  events->add("end " + label);
  // Released explicitly on success. On the early returns the guards go when the coroutine frame is
  // destroyed, which is why a retry on the same target can proceed after a failed write.
  publication.release();
  order.release();
  co_return *committed;
}

class GraphDatabaseTest : public DbFixture {
 protected:
  // with_search_index consumes the handle, so the result is moved back into the fixture. Handles
  // copied before this call keep the previous index, so install the fake before copying db() into
  // a write.
  std::shared_ptr<FakeSearchIndex> install_fake() {
    auto fake = std::make_shared<FakeSearchIndex>();
    db() = std::move(db()).with_search_index(fake);
    return fake;
  }
};

// An empty result type for the cancellation test, which needs a value to return from a bounded
// call but has nothing to report.
struct WriteOrderGuardProbe {};

TEST_F(GraphDatabaseTest, WritersOfOneTargetRunOneAfterTheOther) {
  auto fake = install_fake();
  // The delay falls between the start and end events, leaving the second writer time to interleave
  // if the order guard did not hold it back.
  fake->script(FakeSearchIndex::Call::wait_until_available, {.delay = 40ms});
  Events events;
  auto first = spawn(indexed_write(db(), project(1), "a", &events));
  auto second = spawn(indexed_write(db(), project(1), "b", &events));
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(*a, 1u);
  // The second writer gets 2 because it read the revision row only after the first had committed
  // 1. Had they overlapped, both could have computed 1.
  EXPECT_EQ(*b, 2u);
  EXPECT_EQ(events.list(), (std::vector<std::string>{"start a", "end a", "start b", "end b"}));
  EXPECT_EQ(scalar("SELECT revision FROM search_index_targets WHERE target_kind='project' AND target_id=1"), 2);
  EXPECT_EQ(fake->committed_revision(project(1)), 2u);
  EXPECT_FALSE(fake->unknown_identity(project(1)));
}

TEST_F(GraphDatabaseTest, WritersOfDifferentTargetsOverlap) {
  auto fake = install_fake();
  // Each writer logs its start and then waits 150ms in the index, long enough for the other to log
  // its start too if nothing orders them.
  fake->script(FakeSearchIndex::Call::wait_until_available, {.delay = 150ms});
  Events events;
  auto first = spawn(indexed_write(db(), project(1), "a", &events));
  auto second = spawn(indexed_write(db(), project(2), "b", &events));
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  auto list = events.list();
  ASSERT_EQ(list.size(), 4u);
  // Both had started before either ended.
  EXPECT_EQ(std::vector<std::string>(list.begin(), list.begin() + 2), (std::vector<std::string>{"start a", "start b"}));
  EXPECT_EQ(scalar("SELECT count(*) FROM search_index_targets"), 2);
}

TEST_F(GraphDatabaseTest, OrderingGuardsSerialiseOneTargetOnly) {
  auto held = run(db().order_writes_to(project(1)));
  auto same = spawn(db().order_writes_to(project(1)));
  auto other = spawn(db().order_writes_to(SearchTarget::thread(ThreadId::unchecked(1))));
  auto other_kind_same_id = spawn(db().order_writes_to(SearchTarget::thread(ThreadId::unchecked(1))));
  // Thread 1 gets its guard while project 1 is held: the key is the kind together with the id, not
  // the bare number.
  ASSERT_TRUE(ready(other, 10s));
  EXPECT_FALSE(ready(same, 50ms));
  // Thread 1 is its own target; its second writer waits for the first.
  EXPECT_FALSE(ready(other_kind_same_id, 0ms));
  // The guard lives inside the future until get moves it out. Releasing it is what lets the second
  // writer of thread 1 through.
  other.get().release();
  ASSERT_TRUE(ready(other_kind_same_id, 10s));
  held.release();
  ASSERT_TRUE(ready(same, 10s));
}

TEST_F(GraphDatabaseTest, EntriesLiveWhileTheirTargetHasWritersAndArePrunedAfter) {
  {
    auto held = run(db().order_writes_to(project(1)));
    auto waiting = spawn(db().order_writes_to(project(1)));
    // Besides showing that the waiter is blocked, the short wait gives it time to queue up, so the
    // pruning below meets both a holder and a waiter.
    ASSERT_FALSE(ready(waiting, 20ms));
    // Ordering another target prunes, but project 1 has a holder and a waiter.
    auto passer = run(db().order_writes_to(project(2)));
    // Project 1 survives the pruning and project 2 has just been added, which makes two.
    EXPECT_EQ(db().ordered_targets(), 2u);
    held.release();
    waiting.get().release();
  }
  EXPECT_EQ(db().ordered_targets(), 2u);  // nothing pruned until the next writer orders
  // By now projects 1 and 2 have no holders or waiters, so ordering project 3 removes both and
  // leaves its own entry alone.
  auto next = run(db().order_writes_to(project(3)));
  EXPECT_EQ(db().ordered_targets(), 1u);
}

TEST_F(GraphDatabaseTest, RebuildWaitsForPublishersInFlightAndKeepsNewOnesOut) {
  auto writer = run(db().enter_search_publication());
  // The rebuild needs the lock to itself and so waits for the publisher already inside.
  auto rebuild = spawn(db().lock_search_rebuild());
  ASSERT_FALSE(ready(rebuild, 50ms));
  // Arrives while the rebuild is merely waiting, and is held back all the same. If it were let in,
  // a steady stream of publishers could keep a rebuild waiting forever.
  auto later_writer = spawn(db().enter_search_publication());
  EXPECT_FALSE(ready(later_writer, 50ms));
  // Writes that publish nothing take neither guard.
  auto unpublished = run(db().order_writes_to(project(9)));
  EXPECT_TRUE(unpublished);
  writer.release();
  ASSERT_TRUE(ready(rebuild, 10s));
  // The rebuild now holds the lock, its guard sitting in the finished future, so the later writer
  // stays blocked until that guard is released.
  EXPECT_FALSE(ready(later_writer, 50ms));
  rebuild.get().release();
  ASSERT_TRUE(ready(later_writer, 10s));
  EXPECT_TRUE(later_writer.get());
}

TEST_F(GraphDatabaseTest, IndexedWriterWithItsOrderGuardWaitsBehindARebuild) {
  auto fake = install_fake();
  auto rebuild = run(db().lock_search_rebuild());
  Events events;
  auto write = spawn(indexed_write(db(), project(1), "a", &events));
  // The start event proves that the write already has its order guard. Without this wait, the
  // check below could pass simply because the write had not begun.
  ASSERT_TRUE(events.wait_for_count(1, 10s));
  ASSERT_FALSE(ready(write, 100ms));
  EXPECT_EQ(events.list(), std::vector<std::string>{"start a"});
  // Nothing is inserted yet, because the write is stopped at the publication guard, ahead of its
  // transaction.
  EXPECT_EQ(scalar("SELECT count(*) FROM nodes"), 0);
  rebuild.release();
  ASSERT_TRUE(write.get());
  EXPECT_EQ(scalar("SELECT count(*) FROM nodes"), 1);
}

// Pairs a scripted call with a printable name, so a failure in the loop says which index call was
// silent.
struct SlowCall {
  FakeSearchIndex::Call call;
  const char* name;
};

TEST_F(GraphDatabaseTest, AnIndexCallPastTheDeadlineFailsTheWriteAndLeavesNothing) {
  const SlowCall cases[] = {
      {FakeSearchIndex::Call::wait_until_available, "wait_until_available"},
      {FakeSearchIndex::Call::revision, "revision"},
      {FakeSearchIndex::Call::begin, "begin"},
      {FakeSearchIndex::Call::commit, "commit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeSearchIndex>();
    open(fake, SearchBudgets{.expiry = 150ms, .import_expiry = 1s});
    // Clears what an earlier round's retry may have left, so the counts below start from zero and
    // this round's retry gets revision 1 again.
    sql("DELETE FROM nodes; DELETE FROM search_index_targets;");
    // The call never completes by itself, so nothing but the deadline can end it.
    fake->script(c.call, {.never_answers = true});
    Events events;
    const auto started = std::chrono::steady_clock::now();
    auto result = run(indexed_write(db(), project(1), "a", &events));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "graph engine failed: the search index did not answer within its budget; the write was not saved");
    // Shows that the failure came from waiting out the 150ms budget and not from some earlier
    // error.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
    EXPECT_EQ(scalar("SELECT count(*) FROM nodes"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM search_index_targets"), 0);
    EXPECT_EQ(fake->committed_revision(project(1)), std::nullopt);
    // Giving up on a call must also close the index write it belonged to. This matters for the
    // commit case, where a write had already been opened.
    EXPECT_EQ(fake->open_writes(), 0);
    // The write lock went with the rolled-back transaction.
    fake->script(c.call, {});
    // Runs on the same handle and target, so it would hang if the failed write had kept a guard or
    // the write lock. Revision 1 confirms that neither SQLite nor the index moved forward.
    auto retry = run(indexed_write(db(), project(1), "b", &events));
    ASSERT_TRUE(retry) << retry.error().display();
    EXPECT_EQ(*retry, 1u);
  }
}

TEST_F(GraphDatabaseTest, SlowCallsShareOneBudget) {
  // Each call alone fits the budget; together they do not.
  auto fake = std::make_shared<FakeSearchIndex>();
  open(fake, SearchBudgets{.expiry = 200ms, .import_expiry = 1s});
  // The first delay uses 120ms of the 200ms, leaving at most 80ms for a commit that needs 120ms.
  // With a separate budget for each call the write would succeed.
  fake->script(FakeSearchIndex::Call::wait_until_available, {.delay = 120ms});
  fake->script(FakeSearchIndex::Call::commit, {.delay = 120ms});
  Events events;
  auto result = run(indexed_write(db(), project(1), "a", &events));
  ASSERT_FALSE(result);
  EXPECT_EQ(scalar("SELECT count(*) FROM nodes"), 0);
}

TEST_F(GraphDatabaseTest, NextRevisionIsOneAboveTheLargerOfSqliteAndIndex) {
  auto fake = install_fake();
  // SQLite is put at 4 and the index at 6, so the larger value comes from the index and the next
  // revision is 7. Counting from SQLite alone would give 5, a number the index has already passed.
  sql("INSERT INTO search_index_targets VALUES ('project', 1, 4, datetime('now'))");
  fake->set_revision(project(1), 6);
  Events events;
  auto result = run(indexed_write(db(), project(1), "a", &events));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, 7u);
  EXPECT_EQ(scalar("SELECT revision FROM search_index_targets WHERE target_id=1"), 7);
}

TEST_F(GraphDatabaseTest, TheDoNothingIndexCountsRevisionsLikeARealOne) {
  Events events;
  // This index reports no revision, so the count comes entirely from the row in SQLite: 0 gives 1,
  // then 1 gives 2, and 2 gives 3.
  for (SearchIndexRevision expected = 1; expected <= 3; ++expected) {
    auto result = run(indexed_write(db(), project(5), "n", &events));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, expected);
  }
}

// Gets as far as a SQLite commit that must fail, with the target already marked. It takes no
// guards and opens no index write, because the test is about what the failed commit leaves behind.
asio::awaitable<GraphResult<void>> failing_commit(GraphDatabase db, SearchTarget target) {
  auto transaction = co_await db.store().begin_write();
  if (!transaction) co_return std::unexpected(std::move(transaction.error()));
  // A dangling owner reference that only the commit's deferred check sees.
  auto dangle = [&]() -> GraphResult<void> {
    // Postpones foreign key checks to the commit, for this transaction alone. Without it the
    // insert could be refused on the spot and the commit path would not be reached.
    if (auto deferred = transaction->execute("PRAGMA defer_foreign_keys=ON"); !deferred) {
      return std::unexpected(storage::storage_error(deferred.error()));
    }
    auto inserted = transaction->execute(
        "INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id) "
        "VALUES (1,1,'note','user','x','','draft',424242)");
    if (!inserted) return std::unexpected(storage::storage_error(inserted.error()));
    return {};
  };
  if (auto done = co_await async::blocking(db.store().blocking(), dangle); !done) co_return done;
  if (auto marked = db.search_index()->canonical_commit_unknown(target, "sha256:x"); !marked) co_return marked;
  co_return co_await db.commit_indexed_write(target, std::move(*transaction));
}

TEST_F(GraphDatabaseTest, AFailedCommitIsStorageAndLeavesTheTargetUnconfirmed) {
  auto fake = install_fake();
  auto result = run(failing_commit(db(), project(1)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), GraphError::Kind::storage);
  // The mark with its identity stays, since no commit confirmed it. The node count of zero shows
  // that the transaction itself was undone.
  EXPECT_EQ(fake->unknown_identity(project(1)), "sha256:x");
  EXPECT_EQ(scalar("SELECT count(*) FROM nodes"), 0);
}

TEST_F(GraphDatabaseTest, SwappingTheIndexChangesOnlyThatHandleAndLaterCopies) {
  auto original = db().search_index();
  GraphDatabase before = db();
  auto fake = std::make_shared<FakeSearchIndex>();
  // Moves the fixture's own handle away. It is put back at the end of the test, so the fixture has
  // a usable handle again.
  GraphDatabase swapped = std::move(db()).with_search_index(fake);
  GraphDatabase after = swapped;
  EXPECT_EQ(before.search_index(), original);
  EXPECT_EQ(swapped.search_index().get(), fake.get());
  EXPECT_EQ(after.search_index().get(), fake.get());
  // The clones still share the ordering table and the publication lock.
  auto held = run(before.order_writes_to(project(1)));
  auto waiting = spawn(after.order_writes_to(project(1)));
  EXPECT_FALSE(ready(waiting, 50ms));
  // Succeeds while the order guard on project 1 is still held, because ordering and the
  // publication lock are independent of each other.
  auto rebuild = run(swapped.lock_search_rebuild());
  auto publisher = spawn(before.enter_search_publication());
  EXPECT_FALSE(ready(publisher, 50ms));
  held.release();
  rebuild.release();
  EXPECT_TRUE(ready(waiting, 10s));
  EXPECT_TRUE(ready(publisher, 10s));
  waiting.get().release();
  publisher.get().release();
  db() = std::move(swapped);
}

TEST_F(GraphDatabaseTest, DeadlinesAreNowPlusTheirBudgets) {
  const struct {
    SearchBudgets budgets;
  } cases[] = {{SearchBudgets{}}, {SearchBudgets{.expiry = 250ms, .import_expiry = 2s}}};
  for (const auto& c : cases) {
    open(std::make_shared<NoSearchIndex>(), c.budgets);
    // The clock is read on both sides of the calls, so the deadline is bracketed without assuming
    // how long they take. With a 250ms budget, expiry must lie between before + 250ms and after +
    // 250ms.
    const auto before = std::chrono::steady_clock::now();
    const auto expiry = db().expiry();
    const auto import_expiry = db().import_expiry();
    const auto after = std::chrono::steady_clock::now();
    EXPECT_GE(expiry, before + c.budgets.expiry);
    EXPECT_LE(expiry, after + c.budgets.expiry);
    EXPECT_GE(import_expiry, before + c.budgets.import_expiry);
    EXPECT_LE(import_expiry, after + c.budgets.import_expiry);
  }
  EXPECT_EQ(SearchBudgets{}.expiry, 5s);
  EXPECT_EQ(SearchBudgets{}.import_expiry, 60s);
}

TEST_F(GraphDatabaseTest, ACancelledWaiterLeavesNoTrace) {
  auto held = run(db().order_writes_to(project(1)));
  // Bounds the wait for a guard that stays held, so the attempt is cancelled after 30ms while
  // still in the queue.
  auto attempt = run(vostrek::graph::search_call_within<WriteOrderGuardProbe>(
      std::chrono::steady_clock::now() + 30ms,
      [](GraphDatabase db) -> asio::awaitable<GraphResult<WriteOrderGuardProbe>> {
        // The handle arrives as a parameter, which gives the coroutine frame its own copy. A
        // capture would live in the lambda object instead, and the frame would depend on that
        // object staying alive.
        auto guard = co_await db.order_writes_to(project(1));
        co_return WriteOrderGuardProbe{};
      }(db())));
  EXPECT_FALSE(attempt);
  held.release();
  // The withdrawn waiter neither holds the guard nor keeps the entry alive.
  auto again = run(db().order_writes_to(project(2)));
  // Just project 2 remains. Had the cancelled waiter still counted, the entry for project 1 would
  // have escaped pruning and the total would be 2.
  EXPECT_EQ(db().ordered_targets(), 1u);
}

}  // namespace graph_database_test

namespace graph_database_test {

using vostrek::graph::publication_targets;

TEST(SearchTargetTest, DisplayJsonAndOrder) {
  const auto p7 = project(7);
  const auto t7 = SearchTarget::thread(ThreadId::unchecked(7));
  EXPECT_EQ(p7.to_string(), "project:7");
  EXPECT_EQ(t7.to_string(), "thread:7");
  EXPECT_EQ(p7.to_json().dump(), R"({"project":7})");
  EXPECT_EQ(t7.to_json().dump(), R"({"thread":7})");
  EXPECT_NE(p7, t7);
  // Both targets have id 7, so the kind has to take part in the hash as well as in the comparison.
  EXPECT_NE(std::hash<SearchTarget>{}(p7), std::hash<SearchTarget>{}(t7));
  std::vector<SearchTarget> sorted{t7, project(9), SearchTarget::thread(ThreadId::unchecked(1)), p7};
  // The kind decides first and the id second, which is why project:9 sorts ahead of thread:1.
  std::ranges::sort(sorted);
  std::vector<std::string> texts;
  for (const auto& target : sorted) texts.push_back(target.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"project:7", "project:9", "thread:1", "thread:7"}));
}

TEST(SearchTargetTest, PublicationTargetsPutTheProjectFirst) {
  // Without a project the list holds the thread alone; with one, the project leads, matching the
  // order in which targets sort.
  EXPECT_EQ(publication_targets(std::nullopt, ThreadId::unchecked(3)),
            std::vector<SearchTarget>{SearchTarget::thread(ThreadId::unchecked(3))});
  EXPECT_EQ(publication_targets(ProjectId::unchecked(2), ThreadId::unchecked(3)),
            (std::vector<SearchTarget>{project(2), SearchTarget::thread(ThreadId::unchecked(3))}));
}

TEST_F(GraphDatabaseTest, TheDoNothingIndexAnswersAtOnceAndTracksNothing) {
  auto index = db().search_index();
  EXPECT_TRUE(run(index->wait_until_available(project(1))));
  auto revision = run(index->revision(project(1)));
  ASSERT_TRUE(revision);
  EXPECT_EQ(*revision, std::nullopt);
  // Marking succeeds but is not remembered: the next line finds the target not unknown. A caller
  // can therefore run the same sequence of calls as with an index that tracks state.
  EXPECT_TRUE(index->canonical_commit_unknown(project(1), "sha256:x"));
  EXPECT_FALSE(index->canonical_commit_is_unknown(project(1)));
  auto write = run(index->begin(project(1), 41));
  ASSERT_TRUE(write);
  auto committed = run((*write)->commit());
  ASSERT_TRUE(committed);
  // The commit hands back the revision given to begin, which lets indexed_write record it like one
  // from an index that stores something.
  EXPECT_EQ(*committed, 41u);
  // The deadline is already due when the call is made, yet it succeeds, because this index has
  // nothing to wait for.
  auto later = run(index->begin_until(project(1), 42, std::chrono::steady_clock::now()));
  ASSERT_TRUE(later);
  EXPECT_TRUE(run((*later)->rollback()));
}

}  // namespace graph_database_test
