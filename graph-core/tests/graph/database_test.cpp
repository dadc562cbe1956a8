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

#include "graph/completion/roots.h"
#include "graph/scope.h"
#include "graph/search_deadline.h"
#include "graph/writer/writer.h"
#include "graph/storage/sqlite/errors.h"
#include "support/async/blocking_pool.h"
#include "fixtures/fake_search_index.h"
#include "fixtures/db_fixture.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vostrek::graph::GraphDatabase;
using vostrek::graph::GraphError;
using vostrek::graph::GraphResult;
using vostrek::graph::GraphWriter;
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
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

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
  auto order = co_await db.order_writes_to(target);
  events->add("start " + label);
  const auto deadline = db.expiry();
  auto available = co_await search_call_within(deadline, db.search_index()->wait_until_available(target));
  if (!available) co_return std::unexpected(std::move(available.error()));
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
  auto recorded = co_await async::blocking(db.store().blocking(), insert);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));

  auto indexed = co_await search_call_within(deadline, db.search_index()->revision(target));
  if (!indexed) co_return std::unexpected(std::move(indexed.error()));
  const SearchIndexRevision next =
      std::max<SearchIndexRevision>(static_cast<SearchIndexRevision>(*recorded), indexed->value_or(0)) + 1;
  auto write = co_await search_call_within(deadline, db.search_index()->begin_until(target, next, deadline));
  if (!write) co_return std::unexpected(std::move(write.error()));
  if (auto marked = db.search_index()->canonical_commit_unknown(target, "sha256:" + label); !marked) {
    co_await (*write)->rollback();
    co_return std::unexpected(std::move(marked.error()));
  }
  auto committed = co_await search_call_within(deadline, (*write)->commit());
  if (!committed) co_return std::unexpected(std::move(committed.error()));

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
  auto done = co_await db.commit_indexed_write(target, std::move(*transaction));
  if (!done) co_return std::unexpected(std::move(done.error()));
  events->add("end " + label);
  publication.release();
  order.release();
  co_return *committed;
}

class GraphDatabaseTest : public DbFixture {
 protected:
  std::shared_ptr<FakeSearchIndex> install_fake() {
    auto fake = std::make_shared<FakeSearchIndex>();
    db() = std::move(db()).with_search_index(fake);
    return fake;
  }
};

struct WriteOrderGuardProbe {};

TEST_F(GraphDatabaseTest, WritersOfOneTargetRunOneAfterTheOther) {
  auto fake = install_fake();
  fake->script(FakeSearchIndex::Call::wait_until_available, {.delay = 40ms});
  Events events;
  auto first = spawn(indexed_write(db(), project(1), "a", &events));
  auto second = spawn(indexed_write(db(), project(1), "b", &events));
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(*a, 1u);
  EXPECT_EQ(*b, 2u);
  EXPECT_EQ(events.list(), (std::vector<std::string>{"start a", "end a", "start b", "end b"}));
  EXPECT_EQ(scalar("SELECT revision FROM search_index_targets WHERE target_kind='project' AND target_id=1"), 2);
  EXPECT_EQ(fake->committed_revision(project(1)), 2u);
  EXPECT_FALSE(fake->unknown_identity(project(1)));
}

TEST_F(GraphDatabaseTest, WritersOfDifferentTargetsOverlap) {
  auto fake = install_fake();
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
  ASSERT_TRUE(ready(other, 10s));
  EXPECT_FALSE(ready(same, 50ms));
  // Thread 1 is its own target; its second writer waits for the first.
  EXPECT_FALSE(ready(other_kind_same_id, 0ms));
  other.get().release();
  ASSERT_TRUE(ready(other_kind_same_id, 10s));
  held.release();
  ASSERT_TRUE(ready(same, 10s));
}

TEST_F(GraphDatabaseTest, EntriesLiveWhileTheirTargetHasWritersAndArePrunedAfter) {
  {
    auto held = run(db().order_writes_to(project(1)));
    auto waiting = spawn(db().order_writes_to(project(1)));
    ASSERT_FALSE(ready(waiting, 20ms));
    // Ordering another target prunes, but project 1 has a holder and a waiter.
    auto passer = run(db().order_writes_to(project(2)));
    EXPECT_EQ(db().ordered_targets(), 2u);
    held.release();
    waiting.get().release();
  }
  EXPECT_EQ(db().ordered_targets(), 2u);  // nothing pruned until the next writer orders
  auto next = run(db().order_writes_to(project(3)));
  EXPECT_EQ(db().ordered_targets(), 1u);
}

TEST_F(GraphDatabaseTest, RebuildWaitsForPublishersInFlightAndKeepsNewOnesOut) {
  auto writer = run(db().enter_search_publication());
  auto rebuild = spawn(db().lock_search_rebuild());
  ASSERT_FALSE(ready(rebuild, 50ms));
  auto later_writer = spawn(db().enter_search_publication());
  EXPECT_FALSE(ready(later_writer, 50ms));
  // Writes that publish nothing take neither guard.
  auto unpublished = run(db().order_writes_to(project(9)));
  EXPECT_TRUE(unpublished);
  writer.release();
  ASSERT_TRUE(ready(rebuild, 10s));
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
  ASSERT_TRUE(events.wait_for_count(1, 10s));
  ASSERT_FALSE(ready(write, 100ms));
  EXPECT_EQ(events.list(), std::vector<std::string>{"start a"});
  EXPECT_EQ(scalar("SELECT count(*) FROM nodes"), 0);
  rebuild.release();
  ASSERT_TRUE(write.get());
  EXPECT_EQ(scalar("SELECT count(*) FROM nodes"), 1);
}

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
    sql("DELETE FROM nodes; DELETE FROM search_index_targets;");
    fake->script(c.call, {.never_answers = true});
    Events events;
    const auto started = std::chrono::steady_clock::now();
    auto result = run(indexed_write(db(), project(1), "a", &events));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "graph engine failed: the search index did not answer within its budget; the write was not saved");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
    EXPECT_EQ(scalar("SELECT count(*) FROM nodes"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM search_index_targets"), 0);
    EXPECT_EQ(fake->committed_revision(project(1)), std::nullopt);
    EXPECT_EQ(fake->open_writes(), 0);
    // The write lock went with the rolled-back transaction.
    fake->script(c.call, {});
    auto retry = run(indexed_write(db(), project(1), "b", &events));
    ASSERT_TRUE(retry) << retry.error().display();
    EXPECT_EQ(*retry, 1u);
  }
}

TEST_F(GraphDatabaseTest, SlowCallsShareOneBudget) {
  // Each call alone fits the budget; together they do not.
  auto fake = std::make_shared<FakeSearchIndex>();
  open(fake, SearchBudgets{.expiry = 200ms, .import_expiry = 1s});
  fake->script(FakeSearchIndex::Call::wait_until_available, {.delay = 120ms});
  fake->script(FakeSearchIndex::Call::commit, {.delay = 120ms});
  Events events;
  auto result = run(indexed_write(db(), project(1), "a", &events));
  ASSERT_FALSE(result);
  EXPECT_EQ(scalar("SELECT count(*) FROM nodes"), 0);
}

TEST_F(GraphDatabaseTest, NextRevisionIsOneAboveTheLargerOfSqliteAndIndex) {
  auto fake = install_fake();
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
  for (SearchIndexRevision expected = 1; expected <= 3; ++expected) {
    auto result = run(indexed_write(db(), project(5), "n", &events));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, expected);
  }
}

asio::awaitable<GraphResult<void>> failing_commit(GraphDatabase db, SearchTarget target) {
  auto transaction = co_await db.store().begin_write();
  if (!transaction) co_return std::unexpected(std::move(transaction.error()));
  // A dangling owner reference that only the commit's deferred check sees.
  auto dangle = [&]() -> GraphResult<void> {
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
  EXPECT_EQ(fake->unknown_identity(project(1)), "sha256:x");
  EXPECT_EQ(scalar("SELECT count(*) FROM nodes"), 0);
}

TEST_F(GraphDatabaseTest, SwappingTheIndexChangesOnlyThatHandleAndLaterCopies) {
  auto original = db().search_index();
  GraphDatabase before = db();
  auto fake = std::make_shared<FakeSearchIndex>();
  GraphDatabase swapped = std::move(db()).with_search_index(fake);
  GraphDatabase after = swapped;
  EXPECT_EQ(before.search_index(), original);
  EXPECT_EQ(swapped.search_index().get(), fake.get());
  EXPECT_EQ(after.search_index().get(), fake.get());
  // The clones still share the ordering table and the publication lock.
  auto held = run(before.order_writes_to(project(1)));
  auto waiting = spawn(after.order_writes_to(project(1)));
  EXPECT_FALSE(ready(waiting, 50ms));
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
  auto attempt = run(vostrek::graph::search_call_within<WriteOrderGuardProbe>(
      std::chrono::steady_clock::now() + 30ms, [](GraphDatabase db) -> asio::awaitable<GraphResult<WriteOrderGuardProbe>> {
        auto guard = co_await db.order_writes_to(project(1));
        co_return WriteOrderGuardProbe{};
      }(db())));
  EXPECT_FALSE(attempt);
  held.release();
  // The withdrawn waiter neither holds the guard nor keeps the entry alive.
  auto again = run(db().order_writes_to(project(2)));
  EXPECT_EQ(db().ordered_targets(), 1u);
}

}  // namespace

namespace {

using vostrek::graph::publication_targets;

TEST(SearchTargetTest, DisplayJsonAndOrder) {
  const auto p7 = project(7);
  const auto t7 = SearchTarget::thread(ThreadId::unchecked(7));
  EXPECT_EQ(p7.to_string(), "project:7");
  EXPECT_EQ(t7.to_string(), "thread:7");
  EXPECT_EQ(p7.to_json().dump(), R"({"project":7})");
  EXPECT_EQ(t7.to_json().dump(), R"({"thread":7})");
  EXPECT_NE(p7, t7);
  EXPECT_NE(std::hash<SearchTarget>{}(p7), std::hash<SearchTarget>{}(t7));
  std::vector<SearchTarget> sorted{t7, project(9), SearchTarget::thread(ThreadId::unchecked(1)), p7};
  std::ranges::sort(sorted);
  std::vector<std::string> texts;
  for (const auto& target : sorted) texts.push_back(target.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"project:7", "project:9", "thread:1", "thread:7"}));
}

TEST(SearchTargetTest, PublicationTargetsPutTheProjectFirst) {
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
  EXPECT_TRUE(index->canonical_commit_unknown(project(1), "sha256:x"));
  EXPECT_FALSE(index->canonical_commit_is_unknown(project(1)));
  auto write = run(index->begin(project(1), 41));
  ASSERT_TRUE(write);
  auto committed = run((*write)->commit());
  ASSERT_TRUE(committed);
  EXPECT_EQ(*committed, 41u);
  auto later = run(index->begin_until(project(1), 42, std::chrono::steady_clock::now()));
  ASSERT_TRUE(later);
  EXPECT_TRUE(run((*later)->rollback()));
}

// Completion 1 (root layer 10) and completion 2 (root layer 20) in thread 1,
// completion 3 (root layer 30) in the imported thread 2.
constexpr const char* roots_graph = R"sql(
INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state) VALUES
  (1,NULL,1,'user-interaction','user','a','a','accepted'),
  (2,NULL,1,'user-interaction','user','b','b','accepted'),
  (3,NULL,2,'user-interaction','user','c','c','accepted');
INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key) VALUES
  (11,NULL,1,'note','user','n','n','accepted',1,'n1'),
  (31,NULL,2,'note','user','n','n','accepted',3,'n3');
INSERT INTO layers(id,project_id,thread_id,state,owner_interaction_id,client_key) VALUES
  (10,NULL,1,'accepted',1,'l1'), (20,NULL,1,'accepted',2,'l2'), (30,NULL,2,'accepted',3,'l3');
INSERT INTO layer_nodes(layer_id,node_id,position) VALUES (10,11,0), (30,31,0);
INSERT INTO actions(id,project_id,thread_id,source_node_id,kind,label,target_layer_id,state,owner_interaction_id,
                    client_key,response,source_layer_id) VALUES
  (100,NULL,1,1,'navigate','r1',10,'accepted',1,'r1',1,NULL),
  (200,NULL,1,2,'navigate','r2',20,'accepted',2,'r2',1,NULL),
  (300,NULL,2,3,'navigate','r3',30,'accepted',3,'r3',1,NULL),
  (201,NULL,1,2,'invoke','go',NULL,'accepted',2,'go',0,20);
INSERT INTO layer_actions(layer_id,action_id,position) VALUES (20,201,0);
INSERT INTO completions(interaction_node_id,root_action_id) VALUES (1,100), (2,200), (3,300);
INSERT INTO node_presentation_revisions(node_id,revision) VALUES (11,1), (31,1);
INSERT INTO graph_imports(import_id,source_sha256,project_id,thread_id,created_at)
  VALUES ('imp','x',NULL,2,'2024-01-01T00:00:00Z');
)sql";

std::vector<std::int64_t> ids(GraphResult<std::vector<NodeId>> result) {
  std::vector<std::int64_t> out;
  if (!result) {
    ADD_FAILURE() << result.error().display();
    return out;
  }
  for (auto id : *result) out.push_back(id.value());
  std::ranges::sort(out);
  return out;
}

TEST_F(GraphDatabaseTest, RootFiltersKeepOnlyRequestedNativeCompletionsThatQualify) {
  sql(roots_graph);
  const std::vector<NodeId> all{NodeId::unchecked(1), NodeId::unchecked(2), NodeId::unchecked(3),
                                NodeId::unchecked(99)};
  EXPECT_EQ(ids(run(attached_navigation_roots(db(), all))), std::vector<std::int64_t>{1});
  EXPECT_EQ(ids(run(resolved_invoke_roots(db(), all))), std::vector<std::int64_t>{});
  sql("INSERT INTO invoke_resolution_transitions(action_id,interaction_node_id,target_layer_id) VALUES (201,3,30)");
  EXPECT_EQ(ids(run(resolved_invoke_roots(db(), all))), std::vector<std::int64_t>{2});
  EXPECT_EQ(ids(run(resolved_invoke_roots(db(), {NodeId::unchecked(1)}))), std::vector<std::int64_t>{});
  EXPECT_EQ(ids(run(attached_navigation_roots(db(), {}))), std::vector<std::int64_t>{});
  // A stopped root action hides its completion's attached navigation.
  sql("UPDATE actions SET state='stopped' WHERE id=100");
  EXPECT_EQ(ids(run(attached_navigation_roots(db(), all))), std::vector<std::int64_t>{});
}

// Rows of completion states, revisions, authorities, events, permissions, contracts.
constexpr std::string_view completion_rows =
    "SELECT (SELECT count(*) FROM completion_states)||'|'||(SELECT count(*) FROM current_revisions)||'|'||"
    "(SELECT count(*) FROM completion_authorities)||'|'||(SELECT count(*) FROM graph_projection_outbox)||'|'||"
    "(SELECT count(*) FROM interaction_permissions)||'|'||(SELECT count(*) FROM completion_contracts)";

// Futures need a default value, which a writer has not: tests look at its scope.
asio::awaitable<GraphResult<InteractionScope>> scope_of(asio::awaitable<GraphResult<GraphWriter>> opening) {
  auto writer = co_await std::move(opening);
  if (!writer) co_return std::unexpected(std::move(writer.error()));
  co_return writer->scope();
}

std::string completion_counts(GraphDatabase& db) {
  auto connection = db.store().acquire_sync();
  if (!connection) return connection.error().display();
  auto statement = connection->prepare(completion_rows);
  if (!statement) return statement.error().text();
  auto row = statement->step();
  if (!row || !*row) return "no row";
  auto text = (*row)->get<std::string>(0);
  return text ? *text : text.error().text();
}

TEST_F(GraphDatabaseTest, WriterForSubgraphRefusesAnythingButAnAcceptedTopLevelInteraction) {
  sql("INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key) VALUES "
      "(1,7,3,'user-interaction','user','a','a','accepted',NULL,NULL),"
      "(2,7,3,'user-interaction','user','b','b','draft',NULL,NULL),"
      "(3,7,3,'user-interaction','user','c','c','accepted',1,'child'),"
      "(4,7,3,'concept','box','d','d','accepted',1,'concept')");
  const struct {
    const char* name;
    std::int64_t node;
  } cases[] = {{"draft interaction", 2}, {"owned by another interaction", 3}, {"not an interaction", 4},
               {"missing", 99}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto writer = run(scope_of(writer_for_subgraph(db(), NodeId::unchecked(c.node))));
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().display(), "access denied: graph writer requires an accepted user-interaction node");
    auto by_token =
        run(scope_of(writer_for_completion_authority(db(), {.interaction = NodeId::unchecked(c.node), .epoch = 1})));
    ASSERT_FALSE(by_token);
    EXPECT_EQ(by_token.error().display(), "access denied: graph writer requires an accepted user-interaction node");
    EXPECT_EQ(completion_counts(db()), "0|0|0|0|0|0");
  }
}

TEST_F(GraphDatabaseTest, WriterForSubgraphInitialisesTheCompletionScopeOnce) {
  sql("INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state) VALUES "
      "(1,7,3,'user-interaction','user','a','a','accepted'),(2,NULL,5,'user-interaction','user','b','b','accepted');"
      "INSERT INTO graph_imports(import_id,source_sha256,thread_id,created_at) VALUES ('imp','x',5,'now')");
  auto writer = run(scope_of(writer_for_subgraph(db(), NodeId::unchecked(1))));
  ASSERT_TRUE(writer) << writer.error().display();
  EXPECT_EQ(*writer, (InteractionScope{.project = ProjectId::unchecked(7),
                                               .thread = ThreadId::unchecked(3),
                                               .root = NodeId::unchecked(1)}));
  // The completion's own rows only: no permissions and no contract.
  EXPECT_EQ(completion_counts(db()), "1|1|1|1|0|0");
  const auto sequence = scalar("SELECT sequence FROM graph_projection_outbox");
  ASSERT_TRUE(run(scope_of(writer_for_subgraph(db(), NodeId::unchecked(1)))));
  EXPECT_EQ(completion_counts(db()), "1|1|1|1|0|0");
  EXPECT_EQ(scalar("SELECT sequence FROM graph_projection_outbox"), sequence);
  EXPECT_EQ(scalar("SELECT author_eligible FROM completion_authorities WHERE interaction_node_id=1"), 1);

  // An imported conversation's completion is never author eligible.
  auto imported = run(scope_of(writer_for_subgraph(db(), NodeId::unchecked(2))));
  ASSERT_TRUE(imported) << imported.error().display();
  EXPECT_TRUE(imported->imported);
  EXPECT_EQ(scalar("SELECT author_eligible FROM completion_authorities WHERE interaction_node_id=2"), 0);
}

TEST_F(GraphDatabaseTest, WriterForSubgraphRollsBackWhenInitialisationFails) {
  sql("INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state) VALUES "
      "(1,7,3,'user-interaction','user','a','a','accepted');"
      "PRAGMA foreign_keys=OFF;"
      "INSERT INTO graph_projection_outbox(interaction_node_id,revision,event_kind) VALUES (1,0,'initialized');"
      "PRAGMA foreign_keys=ON;");
  auto writer = run(scope_of(writer_for_subgraph(db(), NodeId::unchecked(1))));
  ASSERT_FALSE(writer);
  EXPECT_TRUE(writer.error().get_if<GraphError::Storage>()) << writer.error().display();
  EXPECT_EQ(completion_counts(db()), "0|0|0|1|0|0");
  // The failed writer left no write transaction open.
  sql("DELETE FROM graph_projection_outbox");
  EXPECT_TRUE(run(scope_of(writer_for_subgraph(db(), NodeId::unchecked(1)))));
}

TEST_F(GraphDatabaseTest, WriterForCompletionAuthorityCarriesTheEpochAndWritesNothing) {
  sql("INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state) VALUES "
      "(1,NULL,3,'user-interaction','user','a','a','accepted')");
  auto writer =
      run(scope_of(writer_for_completion_authority(db(), {.interaction = NodeId::unchecked(1), .epoch = 4})));
  ASSERT_TRUE(writer) << writer.error().display();
  EXPECT_EQ(*writer, (InteractionScope{.project = std::nullopt,
                                               .authority_epoch = 4,
                                               .thread = ThreadId::unchecked(3),
                                               .root = NodeId::unchecked(1)}));
  EXPECT_EQ(completion_counts(db()), "0|0|0|0|0|0");
}

}  // namespace
