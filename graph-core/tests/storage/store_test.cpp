/*
 * Tests opening, migrating and sharing a SQLite graph store on real files in temporary
 * directories. The opening tests damage a database through a side connection, then require
 * SqliteGraphStore::open and migrate_or_close to refuse it with the same text. The pool tests hold
 * connections or a write transaction and watch what the next caller gets. The queued write tests
 * hold the writer turn while they line up jobs, so that the jobs run as one group when the turn is
 * released. Several tests rely on elapsed time, with lower bounds set a little under the
 * configured timeout.
 */
#include "testing/temp_dir.h"
#include "graph/storage/sqlite/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "graph/model/context.h"
#include "graph/storage/sqlite/migrations.h"
#include "support/async/blocking_pool.h"
#include "support/sqlite/migration.h"

namespace storage_store_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vostrek::graph::GraphError;
using vostrek::graph::GraphResult;
using vostrek::graph::InteractionContextDraft;
using vostrek::graph::LayerId;
using vostrek::graph::NodeId;
using vostrek::graph::storage::SqliteGraphStore;
using vostrek::graph::storage::StoreOptions;
namespace sqlite = vostrek::sqlite;
namespace storage = vostrek::graph::storage;

using vostrek::testing::TempDir;

std::string describe(const GraphError& error) { return error.display(); }

// Ends the test (gtest reports the exception) when there is no value.
template <class T>
T expect_ok(GraphResult<T>&& result) {
  if (!result) throw std::runtime_error(describe(result.error()));
  return std::move(*result);
}

// ASSERT_TRUE returns from this helper only. After a failing script the calling test goes on, with
// the failure already recorded.
void run(sqlite::Session& session, std::string_view sql) {
  auto ran = session.execute_script(sql);
  ASSERT_TRUE(ran) << sql << ": " << ran.error().text();
}

std::int64_t count(sqlite::Session& session, std::string_view sql) {
  auto statement = session.prepare(sql);
  if (!statement) {
    ADD_FAILURE() << sql << ": " << statement.error().text();
    return -1;
  }
  auto row = statement->step();
  if (!row || !*row) {
    ADD_FAILURE() << sql << ": no row";
    return -1;
  }
  auto value = (*row)->get<std::int64_t>(0);
  if (!value) {
    ADD_FAILURE() << sql << ": " << value.error().text();
    return -1;
  }
  return *value;
}

// Gives the runner a shortened list, so that a test can build a database as it stood at an older
// version and then let the store bring it up to date.
std::vector<sqlite::Migration> migrations_up_to(std::int64_t version) {
  std::vector<sqlite::Migration> list;
  for (const auto& migration : storage::graph_store_migrations()) {
    if (migration.version <= version) list.push_back(migration);
  }
  return list;
}

std::vector<std::int64_t> carried_versions() {
  std::vector<std::int64_t> versions;
  for (const auto& migration : storage::graph_store_migrations()) versions.push_back(migration.version);
  return versions;
}

// Every refusal of the store: the error of open, and the same error from
// migrate_or_close on a store that is still open, whose pool it must close.
void expect_refused(const std::filesystem::path& path, const SqliteGraphStore& held, GraphError::Kind kind,
                    const std::string& display) {
  // The database must already be damaged when this is called, while held was opened before the
  // damage. The fresh open comes first, because migrate_or_close leaves held unusable.
  auto opened = SqliteGraphStore::open(path);
  ASSERT_FALSE(opened) << "the store opened";
  EXPECT_EQ(opened.error().kind(), kind);
  EXPECT_EQ(describe(opened.error()), display);

  // The failed open above belongs to another store and must leave the pool of held alone. Only the
  // migrate_or_close that follows may close it.
  ASSERT_FALSE(held.pool().is_closed());
  auto migrated = SqliteGraphStore::migrate_or_close(held);
  ASSERT_FALSE(migrated);
  EXPECT_EQ(describe(migrated.error()), display);
  EXPECT_TRUE(held.pool().is_closed());
  // A closed pool must answer with a storage error and not hand out a connection to a database
  // that was refused.
  auto after = held.acquire_sync();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), GraphError::Kind::storage);
}

class StoreOpenTest : public ::testing::Test {
 protected:
  std::filesystem::path db() const { return dir.path / "graph.sqlite3"; }

  SqliteGraphStore open_store(StoreOptions options = {}) {
    return expect_ok(SqliteGraphStore::open(db(), std::move(options)));
  }

  // A connection of the test's own, outside every pool.
  sqlite::Connection side_connection(bool foreign_keys = true) {
    // Foreign keys are a setting of each SQLite connection, so switching them off here lets a test
    // write orphan rows without changing the store's own connections.
    auto connection = sqlite::Connection::open({.path = db(), .foreign_keys = foreign_keys});
    EXPECT_TRUE(connection) << connection.error().text();
    return std::move(*connection);
  }

  // gtest builds a new fixture object for each test, so each starts with its own directory. As a
  // fixture member it also outlives the stores and connections local to a test body.
  TempDir dir;
};

TEST_F(StoreOpenTest, OpeningANewPathCreatesTheFileAndAppliesEveryMigration) {
  ASSERT_FALSE(std::filesystem::exists(db()));
  auto store = open_store();
  EXPECT_TRUE(std::filesystem::exists(db()));

  auto connection = expect_ok(store.acquire_sync());
  auto applied = sqlite::applied_migrations(connection);
  ASSERT_TRUE(applied);
  std::vector<std::int64_t> versions;
  for (const auto& row : *applied) {
    EXPECT_TRUE(row.success) << row.version;
    versions.push_back(row.version);
  }
  EXPECT_EQ(versions, carried_versions());
  // The count and the last version differ by two because 22 and 23 are not carried; the refusal
  // test below inserts rows with those numbers and expects them to be unknown. Adding a migration
  // means changing both numbers here.
  EXPECT_EQ(versions.size(), 41u);
  EXPECT_EQ(versions.back(), 43);

  // The settings every connection of the store carries.
  const struct {
    const char* pragma;
    std::string expected;
  } settings[] = {{"PRAGMA journal_mode", "wal"},
                  {"PRAGMA foreign_keys", "1"},
                  {"PRAGMA synchronous", "2"},
                  {"PRAGMA temp_store", "2"},  // MEMORY
                  {"PRAGMA busy_timeout", "5000"}};
  for (const auto& setting : settings) {
    auto statement = connection.prepare(setting.pragma);
    ASSERT_TRUE(statement);
    auto row = statement->step();
    ASSERT_TRUE(row && *row);
    // Reading the column as an integer fails for the journal mode, whose value is the text "wal",
    // so the string is read instead. The numeric settings are turned into text to share one
    // comparison.
    auto value = (*row)->get<std::int64_t>(0);
    auto text = value ? std::to_string(*value) : *(*row)->get<std::string>(0);
    EXPECT_EQ(text, setting.expected) << setting.pragma;
  }
  const auto& options = store.pool().options();
  EXPECT_EQ(options.max_connections, 4u);
  EXPECT_EQ(options.min_connections, 0u);
  EXPECT_EQ(options.acquire_timeout, 30s);
  EXPECT_EQ(options.max_lifetime, 1800s);
  EXPECT_EQ(options.idle_timeout, 600s);
  EXPECT_TRUE(options.test_before_acquire);
}

TEST_F(StoreOpenTest, ReopeningAStoreAppliesNothing) {
  // The lambda is called on the spot, so its connection and store are gone before the second open.
  // What it returns is a copy of the migration rows, which stays valid after that.
  auto before = [&] {
    auto store = open_store();
    auto connection = expect_ok(store.acquire_sync());
    return *sqlite::applied_migrations(connection);
  }();
  auto store = open_store();
  auto connection = expect_ok(store.acquire_sync());
  auto after = *sqlite::applied_migrations(connection);
  ASSERT_EQ(after.size(), before.size());
  // Equal versions alone would not show that nothing ran. An unchanged install time and execution
  // time show that the rows were not written anew.
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].version, before[i].version);
    EXPECT_EQ(after[i].installed_on, before[i].installed_on);
    EXPECT_EQ(after[i].execution_time, before[i].execution_time);
    EXPECT_EQ(after[i].checksum, before[i].checksum);
  }
}

TEST_F(StoreOpenTest, APathInAMissingDirectoryFailsWithStorage) {
  // SQLite can create a database file but not the directory around it, so this open must fail, and
  // the store may not create the directory itself.
  const auto path = dir.path / "missing" / "graph.sqlite3";
  auto opened = SqliteGraphStore::open(path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), GraphError::Kind::storage);
  EXPECT_TRUE(describe(opened.error()).starts_with("graph storage failed: ")) << describe(opened.error());
  EXPECT_FALSE(std::filesystem::exists(dir.path / "missing"));
}

TEST_F(StoreOpenTest, TheRunnersRefusalsFailTheOpenWithItsOwnText) {
  struct Case {
    const char* name;
    const char* tamper;
    sqlite::MigrationErrorKind kind;
  };
  // The cases cover a changed row, an unfinished row and rows for versions that are not carried.
  // Versions 22 and 23 lie inside the carried range and 44 lies above its end at 43, so the runner
  // has to look for unknown rows in the middle as well as past the end.
  const Case cases[] = {
      {"changed checksum", "UPDATE schema_migrations SET checksum = zeroblob(48) WHERE version = 5",
       sqlite::MigrationErrorKind::checksum_mismatch},
      {"dirty row", "UPDATE schema_migrations SET success = 0 WHERE version = 42", sqlite::MigrationErrorKind::dirty},
      {"version 22",
       "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (22, 'gone', 1, zeroblob(48), 0)",
       sqlite::MigrationErrorKind::unknown_version},
      {"version 23",
       "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (23, 'gone', 1, zeroblob(48), 0)",
       sqlite::MigrationErrorKind::unknown_version},
      {"version 44",
       "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (44, 'newer', 1, zeroblob(48), 0)",
       sqlite::MigrationErrorKind::unknown_version},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own database, because the damage stays in the file and expect_refused
    // closes the pool of held.
    TempDir case_dir;
    const auto path = case_dir.path / "graph.sqlite3";
    auto held = expect_ok(SqliteGraphStore::open(path));
    std::string expected;
    {
      // This connection lives only in the inner block, so it is closed before the store is asked
      // to open the damaged file.
      auto side = *sqlite::Connection::open({.path = path});
      run(side, c.tamper);
      // The runner refuses before it changes anything, so asking it here is harmless.
      auto refused = sqlite::MigrationRunner(storage::graph_store_migrations()).apply(side);
      ASSERT_FALSE(refused);
      ASSERT_EQ(refused.error().kind, c.kind);
      // The expected text is built from the runner's own error, so the test pins the prefix the
      // store adds and leaves the runner free to reword its message.
      expected = "graph migration failed: " + refused.error().text();
    }
    expect_refused(path, held, GraphError::Kind::migration, expected);
  }
}

TEST_F(StoreOpenTest, ARefusedStoreKeepsTheVersionItHad) {
  {
    auto side = side_connection();
    // Stopping at version 11 leaves migrations 12 to 43 pending. The bad checksum sits on version
    // 5, which is already applied, so the refusal has to come before any pending one runs.
    ASSERT_TRUE(sqlite::MigrationRunner(migrations_up_to(11)).apply(side));
    run(side, "UPDATE schema_migrations SET checksum = zeroblob(48) WHERE version = 5");
  }
  auto opened = SqliteGraphStore::open(db());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), GraphError::Kind::migration);
  auto side = side_connection();
  EXPECT_EQ(*sqlite::highest_applied_version(side), 11);
  // The recorded version could stay at 11 even if a later migration had changed the schema, so the
  // absence of a table is checked too.
  EXPECT_EQ(count(side, "SELECT count(*) FROM sqlite_master WHERE name = 'interaction_input_children'"), 0);
}

TEST_F(StoreOpenTest, AForeignKeyViolationFailsTheOpenNamingIt) {
  auto held = open_store();
  {
    // With foreign keys on, SQLite would reject this row, as its import does not exist. Switched
    // off, the orphan is stored and only the check made while opening can find it.
    auto side = side_connection(/*foreign_keys=*/false);
    run(side,
        "INSERT INTO graph_import_turns (import_id, position, source_turn_id, turn_json) "
        "VALUES ('missing', 0, 'turn', '{}')");
  }
  // The kind is internal and not migration: all migrations had been applied, and it is the data
  // that breaks a constraint. The text carries the table, row, parent table and constraint number.
  expect_refused(db(), held, GraphError::Kind::internal,
                 "graph engine failed: graph migration left an invalid foreign key: "
                 "table=graph_import_turns row=1 parent=graph_imports constraint=0");
}

// A store at version 11 whose actions other rows refer to: the rebuild of
// `actions` in version 12 can only drop the old table with foreign keys off.
TEST_F(StoreOpenTest, AStoreBelowVersion12MigratesWithForeignKeysSwitchedOffAndBackOn) {
  {
    auto side = side_connection();
    ASSERT_TRUE(sqlite::MigrationRunner(migrations_up_to(11)).apply(side));
    // The rows go in parents first, since this connection enforces foreign keys. Both
    // layer_actions and completions end up pointing at rows of actions, which are the references
    // that the rebuild has to preserve.
    run(side, R"sql(
      INSERT INTO nodes (id, thread_id, kind, icon, title, detail, state)
        VALUES (1, 7, 'user-interaction', 'message-square', 'Ask', 'hello', 'accepted');
      INSERT INTO nodes (id, thread_id, kind, icon, title, detail, state, owner_interaction_id, client_key)
        VALUES (2, 7, 'concept', 'circle', 'Answer', 'text', 'accepted', 1, 'answer');
      INSERT INTO layers (id, thread_id, state, owner_interaction_id, client_key) VALUES (1, 7, 'accepted', 1, 'root');
      INSERT INTO layer_nodes (layer_id, node_id, position) VALUES (1, 2, 0);
      INSERT INTO actions (id, thread_id, source_node_id, kind, label, target_layer_id, state,
                           owner_interaction_id, client_key, relation)
        VALUES (1, 7, 1, 'navigate', 'Open', 1, 'accepted', 1, 'root', 'expand');
      INSERT INTO actions (id, thread_id, source_node_id, kind, label, state, owner_interaction_id, client_key,
                           source_layer_id, relation)
        VALUES (2, 7, 2, 'navigate', 'More', 'accepted', 1, 'more', 1, 'reference');
      INSERT INTO layer_actions (layer_id, action_id, position) VALUES (1, 2, 0);
      INSERT INTO completions (interaction_node_id, root_action_id) VALUES (1, 1);
    )sql");
  }
  auto store = open_store();
  // Four is the pool's limit. Holding all of them at once makes the pool hand out every connection
  // it may have, where taking and returning one at a time could yield the same connection each
  // time.
  std::vector<sqlite::Connection> all;
  for (int i = 0; i < 4; ++i) all.push_back(expect_ok(store.acquire_sync()));
  EXPECT_EQ(*sqlite::highest_applied_version(all[0]), 43);
  // Both actions must survive the rebuild, along with the rows that point at them. The last of
  // these queries reads the root action's id, not a number of rows.
  EXPECT_EQ(count(all[0], "SELECT count(*) FROM actions"), 2);
  EXPECT_EQ(count(all[0], "SELECT count(*) FROM layer_actions WHERE action_id = 2"), 1);
  EXPECT_EQ(count(all[0], "SELECT root_action_id FROM completions WHERE interaction_node_id = 1"), 1);
  // The runner's connection is among these four; none may keep foreign keys off.
  for (auto& connection : all) EXPECT_EQ(count(connection, "PRAGMA foreign_keys"), 1);
}

// An interaction (node 4) with two accepted contexts pointing into the
// layer of an earlier interaction (node 1), stored with its digest.
class StoreInputAuditTest : public StoreOpenTest {
 protected:
  // The newline, the quotes and the accented letter make sure that the digest of the draft and the
  // digest of the stored text agree for more than plain ASCII.
  static constexpr const char* message = "Compare these\n\"two\" é";

  // The order matters: the index of a context here is its stored position. The first has two
  // annotations and the second none, so both shapes go through the audit.
  static std::vector<InteractionContextDraft> contexts() {
    return {{{NodeId::unchecked(2), NodeId::unchecked(1), LayerId::unchecked(1)}, {"first", "second"}},
            {{NodeId::unchecked(3), NodeId::unchecked(1), LayerId::unchecked(1)}, {}}};
  }

  // The SQL below must describe the same input as message and contexts(): targets 2 and 3 at
  // positions 0 and 1, with "first" and "second" on the first context only. Changing one side
  // alone makes even the untouched case fail the audit.
  void write_interaction(sqlite::Session& session) {
    const auto digest = vostrek::graph::interaction_input_digest(message, contexts());
    run(session, R"sql(
      INSERT INTO nodes (id, thread_id, kind, icon, title, detail, state)
        VALUES (1, 7, 'user-interaction', 'message-square', 'Earlier', 'earlier', 'accepted');
      INSERT INTO nodes (id, thread_id, kind, icon, title, detail, state, owner_interaction_id, client_key)
        VALUES (2, 7, 'concept', 'circle', 'A', 'a', 'accepted', 1, 'a'),
               (3, 7, 'concept', 'circle', 'B', 'b', 'accepted', 1, 'b');
      INSERT INTO layers (id, thread_id, state, owner_interaction_id, client_key) VALUES (1, 7, 'accepted', 1, 'root');
      INSERT INTO layer_nodes (layer_id, node_id, position) VALUES (1, 2, 0), (1, 3, 1);
    )sql");
    // The message and digest are bound as parameters, so the quotes and the newline in the text
    // reach the database unchanged.
    auto inserted = session.execute(
        "INSERT INTO nodes (id, thread_id, kind, icon, title, detail, state, input_identity, input_digest) "
        "VALUES (4, 7, 'user-interaction', 'message-square', 'Now', ?, 'accepted', 'input-4', ?)",
        message, digest);
    ASSERT_TRUE(inserted) << inserted.error().text();
    run(session, R"sql(
      INSERT INTO actions (id, thread_id, source_node_id, kind, label, state, owner_interaction_id, client_key, type_id)
        VALUES (1, 7, 4, 'navigate', 'Context', 'accepted', 4, 'context-0', 'interaction.context'),
               (2, 7, 4, 'navigate', 'Context', 'accepted', 4, 'context-1', 'interaction.context');
      INSERT INTO interaction_context_actions
          (action_id, interaction_node_id, target_node_id, source_interaction_node_id, source_layer_id, position)
        VALUES (1, 4, 2, 1, 1, 0), (2, 4, 3, 1, 1, 1);
      INSERT INTO interaction_context_annotations (action_id, position, text)
        VALUES (1, 0, 'first'), (1, 1, 'second');
    )sql");
  }
};

TEST_F(StoreInputAuditTest, StoredInputsAreAuditedAgainstTheirDigestAtEveryOpen) {
  constexpr auto mismatch = "graph engine failed: stored interaction input does not match its durable digest";
  struct Case {
    const char* name;
    const char* tamper;
    const char* failure;  // none: the store opens
  };
  // The reordering cases swap 0 and 1 by way of the unused position 9, so no two rows share a
  // position in between. In the digest cases substr(input_digest, 11) drops the ten characters of
  // "sha256:v1:" and puts another prefix in front. Where an input is not audited, the text is
  // changed as well, so a store that opens shows that the audit was skipped and did not merely
  // succeed.
  const Case cases[] = {
      {"untouched", "", nullptr},
      {"text changed after the digest", "UPDATE nodes SET detail = detail || ' ' WHERE id = 4", mismatch},
      {"annotation changed", "UPDATE interaction_context_annotations SET text = 'First' WHERE position = 0", mismatch},
      {"annotations reordered",
       "UPDATE interaction_context_annotations SET position = 9 WHERE position = 0;"
       "UPDATE interaction_context_annotations SET position = 0 WHERE position = 1;"
       "UPDATE interaction_context_annotations SET position = 1 WHERE position = 9",
       mismatch},
      {"contexts reordered",
       "UPDATE interaction_context_actions SET position = 9 WHERE action_id = 1;"
       "UPDATE interaction_context_actions SET position = 0 WHERE action_id = 2;"
       "UPDATE interaction_context_actions SET position = 1 WHERE action_id = 1",
       mismatch},
      {"contexts numbered 0 and 2", "UPDATE interaction_context_actions SET position = 2 WHERE action_id = 2",
       mismatch},
      {"context without a position", "UPDATE interaction_context_actions SET position = NULL WHERE action_id = 2",
       mismatch},
      {"context withdrawn", "UPDATE actions SET state = 'stopped' WHERE id = 2", mismatch},
      {"a further stopped context is not part of the input",
       "INSERT INTO nodes (id, thread_id, kind, icon, title, detail, state, owner_interaction_id, client_key) "
       "VALUES (5, 7, 'concept', 'circle', 'C', 'c', 'accepted', 1, 'c');"
       "INSERT INTO layer_nodes (layer_id, node_id, position) VALUES (1, 5, 2);"
       "INSERT INTO actions (id, thread_id, source_node_id, kind, label, state, owner_interaction_id, client_key, "
       "type_id) VALUES (3, 7, 4, 'navigate', 'Context', 'stopped', 4, 'context-2', 'interaction.context');"
       "INSERT INTO interaction_context_actions (action_id, interaction_node_id, target_node_id, "
       "source_interaction_node_id, source_layer_id, position) VALUES (3, 4, 5, 1, 1, 2)",
       nullptr},
      {"prefix in upper case is still audited",
       "UPDATE nodes SET input_digest = 'SHA256:V1:' || substr(input_digest, 11) WHERE id = 4", mismatch},
      {"another digest version is not audited",
       "UPDATE nodes SET input_digest = 'sha256:v2:' || substr(input_digest, 11), detail = 'changed' WHERE id = 4",
       nullptr},
      {"a plain digest is not audited",
       "UPDATE nodes SET input_digest = 'sha256:' || substr(input_digest, 11), detail = 'changed' WHERE id = 4",
       nullptr},
      {"no input identity is not audited",
       "UPDATE nodes SET input_identity = NULL, input_digest = NULL, detail = 'changed' WHERE id = 4", nullptr},
      {"text that is not UTF-8", "UPDATE nodes SET detail = CAST(X'6869FF' AS TEXT) WHERE id = 4",
       "graph engine failed: could not audit stored interaction input: the text of node 4 is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir case_dir;
    const auto path = case_dir.path / "graph.sqlite3";
    // Opened while the database has no interactions, so this store starts without trouble, and the
    // later migrate_or_close on it is the first to meet the changed rows.
    auto held = expect_ok(SqliteGraphStore::open(path));
    {
      auto side = *sqlite::Connection::open({.path = path});
      write_interaction(side);
      run(side, c.tamper);
    }
    // The untouched case runs an empty script and must open. Without it, an error in
    // write_interaction would make the mismatch cases pass for the wrong reason.
    if (c.failure == nullptr) {
      auto opened = SqliteGraphStore::open(path);
      EXPECT_TRUE(opened) << describe(opened.error());
    } else {
      expect_refused(path, held, GraphError::Kind::internal, c.failure);
    }
  }
}

class StoreHandlePoolTest : public StoreOpenTest {
 protected:
  // Handed to the stores through their options. The fixture holds its own share, so the pool lasts
  // at least until the test body and its stores are finished.
  std::shared_ptr<vostrek::async::BlockingPool> blocking = std::make_shared<vostrek::async::BlockingPool>(4);
};

TEST_F(StoreHandlePoolTest, AFifthHolderTimesOutWithStorage) {
  auto store = open_store({.blocking = blocking, .acquire_timeout = 300ms});
  const auto clone = store;  // shares the pool: holders of either count
  std::vector<sqlite::Connection> held;
  // Two connections through each handle add up to the limit of four. If the copy had a pool of its
  // own, the fifth request below would succeed.
  for (int i = 0; i < 2; ++i) held.push_back(expect_ok(store.acquire_sync()));
  for (int i = 0; i < 2; ++i) held.push_back(expect_ok(clone.acquire_sync()));

  const auto timed_out = "graph storage failed: " + sqlite::SqliteError::pool_timed_out().text();
  const auto started = std::chrono::steady_clock::now();
  auto fifth = clone.acquire_sync();
  // The wait is set to 300ms and 250ms leaves room for timer error. The upper limit of 10s lies
  // far below the default of 30s, so a store that ignored its option would be noticed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the store's own acquire timeout was not used";
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().kind(), GraphError::Kind::storage);
  EXPECT_EQ(describe(fifth.error()), timed_out);

  // The same for request code, through each of the three awaitable forms.
  asio::io_context io;
  auto waited = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> texts;
        auto connection = co_await store.acquire();
        texts.push_back(connection ? "connected" : describe(connection.error()));
        auto read = co_await store.begin_read();
        texts.push_back(read ? "began" : describe(read.error()));
        auto write = co_await clone.begin_write();
        texts.push_back(write ? "began" : describe(write.error()));
        co_return texts;
      },
      asio::use_future);
  // Returns when the coroutine has finished. All four connections are still held, so each of its
  // three requests has to run into its own timeout first.
  io.run();
  EXPECT_EQ(waited.get(), (std::vector<std::string>{timed_out, timed_out, timed_out}));
}

TEST_F(StoreHandlePoolTest, AFifthHolderGetsTheFirstConnectionGivenBack) {
  auto store = open_store({.blocking = blocking});
  std::vector<sqlite::Connection> held;
  for (int i = 0; i < 4; ++i) held.push_back(expect_ok(store.acquire_sync()));

  const auto started = std::chrono::steady_clock::now();
  // acquire_sync blocks its caller, so it runs on another thread while this one keeps the power to
  // give a connection back.
  auto fifth = std::async(std::launch::async, [&] { return store.acquire_sync(); });
  EXPECT_EQ(fifth.wait_for(200ms), std::future_status::timeout);
  // Destroying one held connection returns it to the pool, which must wake the waiting thread well
  // before the default timeout of 30s.
  held.pop_back();
  auto connection = fifth.get();
  EXPECT_TRUE(connection) << describe(connection.error());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

TEST_F(StoreHandlePoolTest, ASecondWriterWaitsForTheFirstToCommit) {
  auto store = open_store({.blocking = blocking});
  auto first = expect_ok(store.begin_write_sync());
  ASSERT_TRUE(first.execute("INSERT INTO personal_presentation_profiles (thread_id) VALUES (1)"));

  asio::io_context io;
  auto second = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<GraphResult<std::int64_t>> {
        // The inserted row is not committed when this is requested. If begin_write returned early,
        // the future would be ready within the 300ms below; the count of 1 then shows that this
        // transaction started after the first commit.
        auto transaction = co_await store.begin_write();
        if (!transaction) co_return std::unexpected(transaction.error());
        co_return count(*transaction, "SELECT count(*) FROM personal_presentation_profiles");
      },
      asio::use_future);
  // The coroutine needs a thread to run on, while the test's own thread has to stay free to watch
  // the future and then commit.
  std::thread runner([&] { io.run(); });
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(storage::commit(first));
  auto seen = second.get();
  runner.join();
  ASSERT_TRUE(seen) << describe(seen.error());
  EXPECT_EQ(*seen, 1);
}

TEST_F(StoreHandlePoolTest, ASecondWriterGivesUpAfterTheBusyTimeout) {
  // The busy timeout limits the wait for SQLite's write lock, not for a connection: the pool still
  // has free ones. At 200ms the second writer gives up soon, and 150ms is the lower bound with
  // some slack.
  auto store = open_store({.blocking = blocking, .busy_timeout = 200ms});
  auto first = expect_ok(store.begin_write_sync());
  const auto started = std::chrono::steady_clock::now();
  auto second = store.begin_write_sync();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), GraphError::Kind::storage);
  EXPECT_NE(describe(second.error()).find("locked"), std::string::npos) << describe(second.error());
}

TEST_F(StoreHandlePoolTest, OnlyCommittedWritesRemain) {
  auto store = open_store({.blocking = blocking});
  {
    // This transaction is never committed. Leaving the block destroys it, which must undo its
    // insert, and the next block checks that with a new reader.
    auto dropped = expect_ok(store.begin_write_sync());
    ASSERT_TRUE(dropped.execute("INSERT INTO personal_presentation_profiles (thread_id) VALUES (1)"));
    // A reader outside the transaction sees nothing of it.
    auto reader = expect_ok(store.begin_read_sync());
    // The store runs in WAL mode, so a reader can work beside an open write transaction and sees
    // the last committed state.
    EXPECT_EQ(count(reader, "SELECT count(*) FROM personal_presentation_profiles"), 0);
  }
  {
    auto reader = expect_ok(store.begin_read_sync());
    EXPECT_EQ(count(reader, "SELECT count(*) FROM personal_presentation_profiles"), 0);
  }
  {
    auto kept = expect_ok(store.begin_write_sync());
    ASSERT_TRUE(kept.execute("INSERT INTO personal_presentation_profiles (thread_id) VALUES (2)"));
    ASSERT_TRUE(storage::commit(kept));
    // The transaction has ended: a second commit is refused, as Storage.
    auto again = storage::commit(kept);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), GraphError::Kind::storage);
  }
  auto connection = expect_ok(store.acquire_sync());
  EXPECT_EQ(count(connection, "SELECT count(*) FROM personal_presentation_profiles"), 1);
  // Only row 2 was committed, so the single row left must hold thread 2; a count of 1 alone could
  // also have meant the dropped row.
  EXPECT_EQ(count(connection, "SELECT thread_id FROM personal_presentation_profiles"), 2);
}

// Writes that wait together: each keeps its own outcome, and a caller is
// answered only by the commit that holds its write.
class StoreQueuedWritesTest : public StoreHandlePoolTest {
 protected:
  using Job = std::function<GraphResult<void>(sqlite::Session&)>;

  static Job insert(std::int64_t thread) {
    // The thread id is captured by value, since the job runs long after insert has returned. The
    // database's own text is kept in the error, which lets a test look for "UNIQUE" after a
    // duplicate.
    return [thread](sqlite::Session& session) -> GraphResult<void> {
      auto inserted = session.execute("INSERT INTO personal_presentation_profiles (thread_id) VALUES (?1)", thread);
      if (!inserted) return std::unexpected(GraphError::storage(inserted.error().text()));
      return {};
    };
  }

  // Queues every job while the writer turn is held, so that they run
  // together in one transaction once it is released.
  static std::vector<std::string> run_together(const storage::SqliteGraphStore& store, std::vector<Job> jobs) {
    asio::io_context io;
    // Sized before any job starts, so that each coroutine writes to its own slot and no reference
    // to the vector goes stale. outcomes[i] belongs to jobs[i], in whatever order the answers
    // arrive.
    std::vector<std::string> outcomes(jobs.size());
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The turn is a local of this coroutine. It is released when the coroutine ends, after
          // all the writes have joined the queue, and only then can the group start.
          auto turn = co_await store.writer_turn();
          for (std::size_t i = 0; i < jobs.size(); ++i) {
            asio::co_spawn(
                io,
                [&, i]() -> asio::awaitable<void> {
                  auto done = co_await store.write<void>(jobs[i]);
                  outcomes[i] = done ? "ok" : describe(done.error());
                },
                [&, i](std::exception_ptr fault) {
                  // A job that throws is not answered through the result: the exception leaves
                  // write, ends this coroutine and arrives here. Writing "fault" keeps the slot
                  // from staying empty.
                  if (fault) outcomes[i] = "fault";
                });
          }
          // Each write runs up to its place in the queue.
          co_await asio::post(io, asio::use_awaitable);
        },
        asio::detached);
    // Runs until all spawned coroutines are done, so the references they hold to jobs, outcomes
    // and store stay valid up to the return.
    io.run();
    return outcomes;
  }

  static std::vector<std::int64_t> threads(const storage::SqliteGraphStore& store) {
    auto connection = expect_ok(store.acquire_sync());
    const auto rows = count(connection, "SELECT count(*) FROM personal_presentation_profiles");
    std::vector<std::int64_t> out;
    for (std::int64_t i = 0; i < rows; ++i) {
      // count reads one integer per query, so the rows are fetched one at a time by offset. ORDER
      // BY 1 sorts by the id, which makes the list comparable no matter the order of insertion.
      out.push_back(
          count(connection,
                "SELECT thread_id FROM personal_presentation_profiles ORDER BY 1 LIMIT 1 OFFSET " + std::to_string(i)));
    }
    return out;
  }
};

TEST_F(StoreQueuedWritesTest, AFailingOrThrowingWriteUndoesOnlyItsOwnRows) {
  auto store = open_store({.blocking = blocking});
  auto fails_after_insert = [](sqlite::Session& session) -> GraphResult<void> {
    // Aborting stops the test program if the insert itself fails: the case is about undoing a row
    // that was written, and without that row it would prove nothing.
    if (!session.execute("INSERT INTO personal_presentation_profiles (thread_id) VALUES (3)")) std::abort();
    return std::unexpected(GraphError::validation("refused", "", "no"));
  };
  auto throws_after_insert = [](sqlite::Session& session) -> GraphResult<void> {
    if (!session.execute("INSERT INTO personal_presentation_profiles (thread_id) VALUES (5)")) std::abort();
    throw std::logic_error("fault");
  };
  // The duplicate of 1 fails on its own insert; the earlier 1 stays.
  const auto outcomes = run_together(
      store, {insert(1), insert(2), fails_after_insert, insert(4), throws_after_insert, insert(1), insert(6)});
  EXPECT_EQ(outcomes[0], "ok");
  EXPECT_EQ(outcomes[1], "ok");
  EXPECT_EQ(outcomes[2], describe(GraphError::validation("refused", "", "no")));
  EXPECT_EQ(outcomes[3], "ok");
  EXPECT_EQ(outcomes[4], "fault");
  EXPECT_NE(outcomes[5].find("UNIQUE"), std::string::npos) << outcomes[5];
  EXPECT_EQ(outcomes[6], "ok");
  // Row 3 was refused and row 5 belonged to the throwing job, so both are gone, while the writes
  // around them in the same group remain.
  EXPECT_EQ(threads(store), (std::vector<std::int64_t>{1, 2, 4, 6}));
}

// A full group of 64 in which the 10th and the 40th refuse after their own
// insert: each write runs once and is answered once, the refused ones leave
// nothing, the other 62 commit together.
TEST_F(StoreQueuedWritesTest, AFullGroupWithTwoRefusalsCommitsEveryOtherWriteOnce) {
  auto store = open_store({.blocking = blocking});
  constexpr std::size_t group = 64;
  const auto before = store.road_stats();
  std::vector<int> runs(group, 0);
  std::vector<int> answers(group, 0);
  std::vector<std::string> outcomes(group);
  std::vector<std::int64_t> kept;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto turn = co_await store.writer_turn();
        for (std::size_t i = 0; i < group; ++i) {
          const auto thread = static_cast<std::int64_t>(i) + 1;
          // Threads count from 1, so these are the jobs at index 9 and 39, which the loop over the
          // outcomes tests for below.
          const bool refuses = thread == 10 || thread == 40;
          if (!refuses) kept.push_back(thread);
          asio::co_spawn(
              io,
              [&, i, thread, refuses]() -> asio::awaitable<void> {
                // Named: g++ 12 destroys a temporary in a co_await expression twice.
                auto work = [&, i, thread, refuses](sqlite::Session& session) {
                  // Counts executions, not successes. If a refusal were handled by running the
                  // group again, some entries would reach 2 and the comparison with all ones would
                  // fail.
                  ++runs[i];
                  auto inserted = insert(thread)(session);
                  // A failed insert is passed on as it is. A refusing job returns its error only
                  // after its insert succeeded, so there is a row to take back.
                  if (!inserted || !refuses) return inserted;
                  return GraphResult<void>(std::unexpected(GraphError::validation("refused", "", "no")));
                };
                auto done = co_await store.write<void>(std::move(work));
                ++answers[i];
                outcomes[i] = done ? "ok" : describe(done.error());
              },
              asio::detached);
        }
        // Each write runs up to its place in the queue before the turn goes.
        co_await asio::post(io, asio::use_awaitable);
      },
      asio::detached);
  io.run();
  const auto after = store.road_stats();
  // One group for all 64 writes means that the refusals did not split it or cause a second round.
  // largest_group is compared directly, not as a difference, since this new store has had no
  // larger group before.
  EXPECT_EQ(after.groups - before.groups, 1u) << "the 64 writes did not share one group";
  EXPECT_EQ(after.writes - before.writes, group);
  EXPECT_EQ(after.largest_group, group);
  EXPECT_EQ(runs, std::vector<int>(group, 1));
  EXPECT_EQ(answers, std::vector<int>(group, 1));
  for (std::size_t i = 0; i < group; ++i) {
    const bool refuses = i == 9 || i == 39;
    EXPECT_EQ(outcomes[i], refuses ? describe(GraphError::validation("refused", "", "no")) : "ok") << i;
  }
  // kept was filled in rising order without 10 and 40, so it can be compared directly with the
  // sorted ids in the table: 62 rows.
  EXPECT_EQ(threads(store), kept);
}

TEST_F(StoreQueuedWritesTest, AWriteSeesTheRowsOfTheWritesQueuedBeforeIt) {
  auto store = open_store({.blocking = blocking});
  // The job is copied into the list twice. The shared pointer makes both copies append to one
  // vector, which the test can still read afterwards.
  auto counts = std::make_shared<std::vector<std::int64_t>>();
  auto counting = [counts](sqlite::Session& session) -> GraphResult<void> {
    counts->push_back(count(session, "SELECT count(*) FROM personal_presentation_profiles"));
    return {};
  };
  const auto outcomes = run_together(store, {insert(1), counting, insert(2), counting});
  EXPECT_EQ(outcomes, (std::vector<std::string>(4, "ok")));
  // The first count runs after one insert and the second after two, before the group has
  // committed, so a queued write must see the uncommitted rows of those ahead of it.
  EXPECT_EQ(*counts, (std::vector<std::int64_t>{1, 2}));
}

TEST_F(StoreQueuedWritesTest, WhenTheSharedTransactionIsLostItsWritesFailAndTheRestStillRun) {
  auto store = open_store({.blocking = blocking});
  // Stands for an error after which SQLite rolls the whole transaction back.
  auto loses_transaction = [](sqlite::Session& session) -> GraphResult<void> {
    // Ends the shared transaction from inside a job. The rows of the jobs before it go too, so
    // undoing this job alone is no longer possible.
    if (!session.execute_script("ROLLBACK")) std::abort();
    return std::unexpected(GraphError::storage("disk I/O error"));
  };
  const auto outcomes = run_together(store, {insert(1), insert(2), loses_transaction, insert(3), insert(4)});
  // The first two jobs had succeeded on their own, but nothing was committed, so they must be
  // answered with the error that ended the transaction and not with "ok". The jobs still queued
  // behind it run afterwards and keep their rows.
  EXPECT_EQ(outcomes[0], outcomes[2]) << "the writes before it went with the transaction";
  EXPECT_EQ(outcomes[1], outcomes[2]);
  EXPECT_EQ(outcomes[2], describe(GraphError::storage("disk I/O error")));
  EXPECT_EQ(outcomes[3], "ok");
  EXPECT_EQ(outcomes[4], "ok");
  EXPECT_EQ(threads(store), (std::vector<std::int64_t>{3, 4}));
}

TEST_F(StoreQueuedWritesTest, AHolderOfTheWriterTurnKeepsQueuedWritesWaiting) {
  auto store = open_store({.blocking = blocking});
  asio::io_context io;
  std::vector<std::string> order;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The turn is taken before the transaction begins and, as the earlier local, is released
        // after it. The queued write therefore cannot start while this transaction is open.
        auto turn = co_await store.writer_turn();
        auto transaction = co_await store.begin_write();
        if (!transaction) std::abort();
        // Queued now, it cannot run before this transaction ends.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
              auto done = co_await store.write<void>(insert(2));
              order.push_back(done ? "queued" : describe(done.error()));
            },
            asio::detached);
        // Waiting on a timer leaves the io_context free to run the spawned write during these
        // 100ms. If the turn did not hold it back, it would have every chance to go first.
        asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
        co_await pause.async_wait(asio::use_awaitable);
        if (!transaction->execute("INSERT INTO personal_presentation_profiles (thread_id) VALUES (1)")) std::abort();
        if (!storage::commit(*transaction)) std::abort();
        // Nothing is awaited between the commit and this line, so "held" is noted before the
        // coroutine ends and gives up the turn.
        order.push_back("held");
      },
      asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"held", "queued"}));
  EXPECT_EQ(threads(store), (std::vector<std::int64_t>{1, 2}));
}

}  // namespace storage_store_test
