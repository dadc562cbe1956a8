#include "app_server/storage/sqlite/store.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_server/storage/sqlite/conversation_compatibility.h"
#include "app_server/storage/sqlite/migrations.h"
#include "app_server/storage/sqlite/schema.h"
#include "support/async/blocking_pool.h"
#include "support/async/mutex.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/migration.h"
#include "support/sqlite/pool.h"
#include "support/sqlite/write_road.h"
#include "testing/sql_rows.h"
#include "testing/temp_dir.h"

namespace product_store_test {

using vostrek::app_server::storage::StorageError;
using vostrek::app_server::storage::sqlite::product_migrations;
using vostrek::app_server::storage::sqlite::SqliteProductStore;
using vostrek::sqlite::Connection;
using vostrek::testing::rows;
namespace compatibility = vostrek::app_server::storage::sqlite::conversation_compatibility;

class ProductStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir / "product.sqlite3"; }

  std::expected<SqliteProductStore, StorageError> open() {
    return SqliteProductStore::open(path(), {.blocking = blocking});
  }

  SqliteProductStore open_ok() {
    auto store = open();
    EXPECT_TRUE(store) << store.error().display();
    return std::move(*store);
  }

  std::string open_failure() {
    auto store = open();
    if (store) return "opened";
    return store.error().display();
  }

  // A connection of its own, outside any store: how an older build or a hand
  // edit sees the file.
  Connection raw(bool foreign_keys = true) {
    auto connection = Connection::open({.path = path(), .foreign_keys = foreign_keys});
    EXPECT_TRUE(connection) << connection.error().text();
    return std::move(*connection);
  }

  static void run(Connection& connection, std::string_view sql) {
    auto done = connection.execute_script(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }

  // Applies the released migrations up to `last` as a build of that version did.
  void migrate_to(std::int64_t last) {
    const auto& all = product_migrations();
    std::vector<vostrek::sqlite::Migration> first(all.begin(), all.begin() + last);
    auto connection = raw();
    auto applied = vostrek::sqlite::MigrationRunner(std::move(first)).apply(connection);
    ASSERT_TRUE(applied) << applied.error().text();
  }

  vostrek::testing::TempDir dir;
  std::shared_ptr<vostrek::async::BlockingPool> blocking = std::make_shared<vostrek::async::BlockingPool>(2);
};

TEST_F(ProductStoreTest, AFreshFileGainsEveryMigrationAndTheSeeds) {
  {
    auto store = open_ok();
    auto connection = store.pool().acquire_sync();
    ASSERT_TRUE(connection);
    const auto history =
        rows(*connection, "SELECT version, description, success FROM schema_migrations ORDER BY version");
    ASSERT_EQ(history.size(), 56u);
    EXPECT_EQ(history.front(), "1|product schema|1");
    EXPECT_EQ(history[41], "42|thread archive|1");
    EXPECT_EQ(history[52], "53|run resumptions|1");
    EXPECT_EQ(history[53], "54|conversation import states|1");
    EXPECT_EQ(history[54], "55|thread activity indexes|1");
    EXPECT_EQ(history.back(), "56|interaction route keys|1");

    // Part of the catalog: the disconnected Codex provider, the Codex Basic
    // harness compatible with it, and the defaults.
    EXPECT_EQ(rows(*connection,
                   "SELECT id, label, connected, unavailable_reason_code, unavailable_reason_message, refreshed_at,"
                   " adapter_id, access_contract, lifecycle_state, connection_generation FROM model_providers"),
              std::vector<std::string>{"codex|Codex|0|provider_disconnected|Codex is not connected.|0|"
                                       "codex-subscription|managed-runtime@1|active|1"});
    EXPECT_EQ(
        rows(*connection,
             "SELECT configuration_name, label, product_visible, available, unavailable_reason_code,"
             " configuration_revision, configuration_digest, runtime_configuration_digest FROM product_harnesses"),
        std::vector<std::string>{"codex-basic|Codex Basic|1|0|harness_unavailable|1|sha256:legacy|"});
    EXPECT_EQ(rows(*connection, "SELECT * FROM harness_provider_compatibility"),
              std::vector<std::string>{"codex-basic|codex|1|NULL"});
    EXPECT_EQ(rows(*connection, "SELECT * FROM product_model_preferences"),
              std::vector<std::string>{"1|codex-basic|codex|0|NULL"});

    // The personal presentation profile: thread -1, its versions, the policy.
    EXPECT_EQ(rows(*connection,
                   "SELECT id, title, project_id, created_at, updated_at, harness_configuration_name,"
                   " permission_profile_id, conversation_import_id, surface FROM threads"),
              std::vector<std::string>{
                  "-1|Personal presentation profile|NULL|0|0|codex-basic|auto|NULL|personal_presentation_profile"});
    EXPECT_EQ(rows(*connection,
                   "SELECT i.id, i.thread_id, i.sequence, i.text, i.created_at, i.completion_status,"
                   " i.permission_profile_id, v.version_key, v.graph_node_id, v.retired"
                   " FROM interactions AS i JOIN personal_presentation_versions AS v ON v.profile_interaction_id = i.id"
                   " ORDER BY i.sequence"),
              (std::vector<std::string>{
                  "-1|-1|1|Personal presentation V0|0|profile_pending|auto|personal-presentation-v0|NULL|0",
                  "-2|-1|2|Personal presentation V1|0|profile_pending|auto|personal-presentation-v1|NULL|0",
                  "-3|-1|3|Personal presentation V2|0|profile_pending|auto|personal-presentation-v2|NULL|0",
                  "-4|-1|4|Personal presentation V3|0|profile_pending|auto|personal-presentation-v3|NULL|0",
                  "-5|-1|5|Personal presentation V4|0|profile_pending|auto|personal-presentation-v4|NULL|0",
                  "-7|-1|7|Personal presentation V6|0|profile_pending|auto|personal-presentation-v6|NULL|0",
              }));
    EXPECT_EQ(rows(*connection, "SELECT * FROM personal_presentation_policy"),
              std::vector<std::string>{"1|-1|personal-presentation-v1"});
    EXPECT_TRUE(rows(*connection, "SELECT * FROM legacy_unpinned_personal_presentation_interactions").empty());

    // Seeded negative ids leave ordinary ids starting at 1.
    ASSERT_TRUE(connection->execute(
        "INSERT INTO threads (title, created_at, updated_at) VALUES ('first', '1700000000000', '1700000000000')"));
    EXPECT_EQ(rows(*connection, "SELECT MAX(id) FROM threads"), std::vector<std::string>{"1"});
  }
}

TEST_F(ProductStoreTest, ASecondOpenAppliesNothingAndChangesNothing) {
  const std::string snapshot_sql =
      "SELECT type || ':' || name || ':' || COALESCE(sql, '') FROM sqlite_schema ORDER BY type, name";
  std::vector<std::string> schema_before, history_before, seeds_before;
  {
    auto store = open_ok();
    auto connection = store.pool().acquire_sync();
    ASSERT_TRUE(connection);
    schema_before = rows(*connection, snapshot_sql);
    history_before =
        rows(*connection, "SELECT version, installed_on, hex(checksum), execution_time FROM schema_migrations");
    seeds_before = rows(*connection, "SELECT * FROM interactions ORDER BY id");
  }
  auto connection_before = raw();
  const auto data_before = rows(connection_before, "PRAGMA data_version");
  {
    auto store = open_ok();
    auto connection = store.pool().acquire_sync();
    ASSERT_TRUE(connection);
    EXPECT_EQ(rows(*connection, snapshot_sql), schema_before);
    EXPECT_EQ(rows(*connection, "SELECT version, installed_on, hex(checksum), execution_time FROM schema_migrations"),
              history_before);
    EXPECT_EQ(rows(*connection, "SELECT * FROM interactions ORDER BY id"), seeds_before);
  }
  // Another connection's commit would have moved this connection's data version.
  EXPECT_EQ(rows(connection_before, "PRAGMA data_version"), data_before);
}

TEST_F(ProductStoreTest, AFileBuiltAtMigrationTwentyKeepsItsRowsAndIsRewritten) {
  migrate_to(20);
  {
    auto connection = raw();
    run(connection, R"sql(
INSERT INTO projects (id, name, path, created_at, updated_at) VALUES (1, 'app', '/work/app', '100', '100');
INSERT INTO threads (id, title, project_id, created_at, updated_at) VALUES (1, 'in project', 1, '100', '100');
INSERT INTO threads (id, title, project_id, created_at, updated_at) VALUES (2, 'alone', NULL, '100', '100');
INSERT INTO interactions (id, thread_id, sequence, text, created_at)
  VALUES (1, 1, 1, 'hello', '100'), (2, 1, 2, 'child', '101'), (3, 1, 3, 'other child', '102'),
         (4, 2, 1, 'alone', '103');
INSERT INTO action_invocations (source_interaction_id, action_id, result_interaction_id, created_at)
  VALUES (1, 10, 2, '101'), (1, 11, 3, '102');
INSERT INTO node_context_draft_resolutions
  (draft_id, thread_id, outcome, draft_revision, target_node_id, source_interaction_node_id, source_layer_id,
   target_node_json, text, resolved_at)
  VALUES ('kept', 1, 'confirmed', 2, 5, 6, 7, '{}', 'a note', '200'),
         ('dropped', 1, 'discarded', 1, 8, 6, 7, '{}', 'gone', '201');
INSERT INTO conversation_imports (id, source_sha256, export_version, producer_json, header_json, state, created_at)
  VALUES ('with-assets', 'aa', 1, '{}',
          '{"title":"t","visualAssetContents":[{"digestSha256":"d1","bytes":"AA=="},{"digestSha256":"d2","bytes":"BB=="}]}',
          'published', '100'),
         ('without', 'bb', 1, '{}', '{ "title" : "spaced" }', 'published', '100');
INSERT INTO model_providers (id, label, connected, refreshed_at, adapter_id) VALUES ('acme', 'Acme', 0, '0', 'acme');
INSERT INTO provider_models
  (provider_id, model_id, label, provider_order, visible, available, provider_default)
  VALUES ('acme', 'm1', 'M1', 0, 1, 1, 1), ('acme', 'm2', 'M2', 1, 1, 1, 0);
INSERT INTO model_families
  (id, name, kind, system_key, enabled, position, managed_provider_id, policy_id, policy_version,
   lifecycle_state, removed_at)
  VALUES (1, 'Acme', 'system', 'acme:standard@1', 0, 0, 'acme', 'standard', 1, 'tombstoned', '100'),
         (2, 'Acme', 'system', 'acme:standard@2', 0, 1, 'acme', 'standard', 2, 'tombstoned', '200');
INSERT INTO model_family_members (family_id, position, provider_id, model_id)
  VALUES (1, 0, 'acme', 'm1'), (1, 1, 'acme', 'm2');
UPDATE product_model_preferences SET default_family_id = 1;
)sql");
  }
  // Completion executions appear at 24: the child that one records comes
  // from an agent once migration 38 runs.
  {
    const auto& all = product_migrations();
    std::vector<vostrek::sqlite::Migration> upto(all.begin(), all.begin() + 37);
    auto connection = raw();
    auto applied = vostrek::sqlite::MigrationRunner(std::move(upto)).apply(connection);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_EQ(applied->applied.front(), 21);
    run(connection, R"sql(
INSERT INTO completion_executions
  (interaction_id, graph_completion_id, harness_configuration_name, harness_configuration_digest,
   model_execution_digest, permission_origin_digest, phase, safe_reason, created_at, updated_at)
  VALUES (2, 900, 'codex-basic', 'sha256:h', 'sha256:m', 'sha256:p', 'settled', 'done', '300', '300');
)sql");
  }

  auto store = open_ok();
  auto connection = store.pool().acquire_sync();
  ASSERT_TRUE(connection);
  EXPECT_EQ(rows(*connection, "SELECT COUNT(*) FROM schema_migrations"), std::vector<std::string>{"56"});

  // The rows stay.
  EXPECT_EQ(rows(*connection, "SELECT id, name, path, group_project_id FROM projects"),
            std::vector<std::string>{"1|app|/work/app|NULL"});
  EXPECT_EQ(rows(*connection, "SELECT id, thread_id, sequence, text FROM interactions WHERE id > 0 ORDER BY id"),
            (std::vector<std::string>{"1|1|1|hello", "2|1|2|child", "3|1|3|other child", "4|2|1|alone"}));
  EXPECT_EQ(rows(*connection, "SELECT interaction_id FROM legacy_unpinned_personal_presentation_interactions"),
            (std::vector<std::string>{"1", "2", "3", "4"}));

  // 22: confirmations from before composer contexts are history.
  EXPECT_EQ(rows(*connection,
                 "SELECT draft_id, composer_text, composer_revision, dismissed_at, consumed_interaction_id"
                 " FROM node_context_draft_resolutions ORDER BY draft_id"),
            (std::vector<std::string>{"dropped|NULL|1|NULL|NULL", "kept|a note|1|200|NULL"}));
  // 31: staged contents leave the headers; a header without them is untouched.
  EXPECT_EQ(rows(*connection,
                 "SELECT conversation_import_id, digest_sha256, content_json FROM conversation_import_asset_contents"
                 " ORDER BY digest_sha256"),
            (std::vector<std::string>{R"(with-assets|d1|{"digestSha256":"d1","bytes":"AA=="})",
                                      R"(with-assets|d2|{"digestSha256":"d2","bytes":"BB=="})"}));
  EXPECT_EQ(rows(*connection, "SELECT id, header_json FROM conversation_imports ORDER BY id"),
            (std::vector<std::string>{R"(with-assets|{"title":"t"})", R"(without|{ "title" : "spaced" })"}));
  // 37: the default family is the one kept for recovery, though the other
  // was removed later.
  EXPECT_EQ(rows(*connection, "SELECT id, enabled, tombstone_cause FROM model_families ORDER BY id"),
            (std::vector<std::string>{"1|1|no_eligible_models", "2|0|NULL"}));
  // 38: the child with a completion execution was launched by an agent.
  EXPECT_EQ(rows(*connection,
                 "SELECT result_interaction_id, agent_invoked, graph_failure_pending, invocation_key,"
                 " prepared_graph_node_id, authoritative FROM action_invocations ORDER BY result_interaction_id"),
            (std::vector<std::string>{"2|1|0|legacy|NULL|1", "3|0|0|legacy|NULL|1"}));
  // 40: a project's threads work in the project's folder.
  EXPECT_EQ(rows(*connection, "SELECT id, working_directory FROM threads WHERE id > 0 ORDER BY id"),
            (std::vector<std::string>{"1|/work/app", "2|NULL"}));
  // 51: the first member leads; a family with members moves to its next revision.
  EXPECT_EQ(rows(*connection, "SELECT family_id, position, roles_json FROM model_family_members ORDER BY position"),
            (std::vector<std::string>{R"(1|0|[{"name":"orchestrator"}])", "1|1|[]"}));
  EXPECT_EQ(rows(*connection, "SELECT id, revision FROM model_families ORDER BY id"),
            (std::vector<std::string>{"1|2", "2|1"}));
}

// A file of version 53 gains the open list of its unanswered approval
// requests, and its thread reads keep their values.
TEST_F(ProductStoreTest, AFileBuiltAtMigrationFiftyThreeListsItsOpenApprovalRequests) {
  migrate_to(53);
  {
    auto connection = raw();
    run(connection, R"sql(
INSERT INTO threads (id, title, created_at, updated_at) VALUES (1, 'agent', '100', '100'), (2, 'own', '100', '100');
INSERT INTO interactions (id, thread_id, sequence, text, created_at, completion_status)
  VALUES (1, 1, 1, 'hello', '100', 'accepted'), (2, 1, 2, 'child', '101', 'accepted'),
         (3, 2, 1, 'alone', '102', 'accepted');
INSERT INTO action_invocations (source_interaction_id, action_id, result_interaction_id, created_at, agent_invoked)
  VALUES (1, 10, 2, '101', 1);
INSERT INTO approval_requests
  (request_id, interaction_id, complete_call_id, harness_session_id, title, reason, action_json, scope_keys_json,
   scope_description, created_at)
  VALUES ('open-child', 2, 'call', 'session', 't', 'r', '{}', '[]', 'd', '101'),
         ('answered', 3, 'call', 'session', 't', 'r', '{}', '[]', 'd', '102'),
         ('open-own', 3, 'call', 'session', 't', 'r', '{}', '[]', 'd', '103');
INSERT INTO approval_resolutions (request_id, outcome, actor, decision, resolved_at)
  VALUES ('answered', 'approved', 'user', 'approve_once', '104');
)sql");
  }
  auto store = open_ok();
  auto connection = store.pool().acquire_sync();
  ASSERT_TRUE(connection);
  EXPECT_EQ(rows(*connection, "SELECT request_id FROM open_approval_requests ORDER BY request_id"),
            (std::vector<std::string>{"open-child", "open-own"}));
  EXPECT_EQ(rows(*connection, "SELECT id, busy FROM thread_archive_activity WHERE id > 0 ORDER BY id"),
            (std::vector<std::string>{"1|0", "2|0"}));
}

// Each damage a file can carry, and the text that stops the opening.
struct Damage {
  std::string name;
  std::string sql;  // run on a migrated file, foreign keys off
  std::string error;
};

std::string archive_view(std::string_view version_sql) {
  const auto start = version_sql.find("CREATE VIEW thread_archive_activity");
  const auto end = version_sql.find(';', start);
  return std::string(version_sql.substr(start, end - start));
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::vector<Damage> damages() {
  using vostrek::app_server::storage::sqlite::product_migration;
  const std::string view = archive_view(product_migration(52).sql);
  const std::string incompatible = "product database schema is incompatible: ";
  return {
      {"added column", "ALTER TABLE node_runs ADD COLUMN note TEXT;",
       incompatible + "table node_runs does not match the supported schema"},
      {"added column at the end of threads", "ALTER TABLE threads ADD COLUMN note TEXT;",
       incompatible + "table threads does not match the supported schema"},
      {"partial projects.path index", R"sql(
CREATE TABLE projects_rebuilt (
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, path TEXT NOT NULL, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL, group_project_id INTEGER REFERENCES projects (id));
DROP TABLE projects;
ALTER TABLE projects_rebuilt RENAME TO projects;
CREATE UNIQUE INDEX projects_path ON projects (path) WHERE path <> '';
)sql",
       incompatible + "table projects is missing its required unique index on path"},
      {"foreign key without cascade", R"sql(
CREATE TABLE node_runs_rebuilt (
  result_interaction_id INTEGER PRIMARY KEY REFERENCES interactions (id) ON DELETE CASCADE,
  thread_id INTEGER NOT NULL REFERENCES threads (id),
  node_id INTEGER NOT NULL CHECK (node_id > 0));
DROP TABLE node_runs;
ALTER TABLE node_runs_rebuilt RENAME TO node_runs;
CREATE INDEX node_runs_by_node ON node_runs (thread_id, node_id);
)sql",
       incompatible + "table node_runs is missing the required thread_id foreign key"},
      {"node id at least 1", R"sql(
CREATE TABLE node_runs_rebuilt (
  result_interaction_id INTEGER PRIMARY KEY REFERENCES interactions (id) ON DELETE CASCADE,
  thread_id INTEGER NOT NULL REFERENCES threads (id) ON DELETE CASCADE,
  node_id INTEGER NOT NULL CHECK (node_id >= 1));
DROP TABLE node_runs;
ALTER TABLE node_runs_rebuilt RENAME TO node_runs;
CREATE INDEX node_runs_by_node ON node_runs (thread_id, node_id);
)sql",
       incompatible + "table node_runs is missing its positive node id check"},
      {"changed archive view", "DROP VIEW thread_archive_activity;\n" + replaced(view, "'queued', ", "") + ";",
       incompatible + "archive authority object thread_archive_activity does not match the supported schema"},
      {"thread without interaction",
       "INSERT INTO threads (title, created_at, updated_at) VALUES ('empty', '1700000000000', '1700000000000');",
       incompatible + "every stored thread must have a root interaction"},
      {"family positions 0, 1, 3",
       "INSERT INTO model_families (name, kind, enabled, position)"
       " VALUES ('a', 'custom', 1, 0), ('b', 'custom', 1, 1), ('c', 'custom', 1, 3);",
       incompatible + "stored model family positions must be contiguous"},
      {"a route key trigger gone", "DROP TRIGGER interaction_route_key_attempt_insert;",
       incompatible + "route key object interaction_route_key_attempt_insert does not match the supported schema"},
      {"the route key index gone", "DROP INDEX interactions_thread_route_key;",
       incompatible + "table interactions is missing its required non-unique index on thread_id, route_key"},
      {"changed checksum", "UPDATE schema_migrations SET checksum = X'00' WHERE version = 7;",
       "database migration failed: migration 7 was changed after it was applied: its checksum differs"},
  };
}

// Messages stored before the route keys get theirs from the migration, so
// their conversation reads as it did.
TEST_F(ProductStoreTest, MessagesStoredBeforeTheRouteKeysAreGivenThem) {
  migrate_to(53);
  {
    auto connection = raw();
    run(connection, R"sql(
INSERT INTO model_providers (id, label, connected, refreshed_at, adapter_id, access_contract)
  VALUES ('p', 'P', 1, '0', 'adapter-p', 'secret@1');
INSERT INTO threads (id, title, created_at, updated_at, harness_configuration_name)
  VALUES (70, 'accepted through p', '1', '1', 'codex-basic'), (71, 'queued without a route', '1', '1', 'codex-basic');
INSERT INTO interactions (id, thread_id, sequence, text, created_at, completion_status, model_provider_id,
                          provider_model_id, model_family_id, harness_configuration_name)
  VALUES (700, 70, 0, 'first', '1', 'accepted', 'p', 'm', 1, 'codex-basic'),
         (701, 70, 1, 'second', '1', 'running', 'p', 'm', 1, 'codex-basic'),
         (710, 71, 0, 'waits', '1', 'queued', 'p', 'm', 1, 'codex-basic');
INSERT INTO interaction_attempts (interaction_id, attempt_number, started_at, finished_at, family_id, family_revision,
                                  harness_configuration_name, harness_configuration_revision,
                                  harness_configuration_digest, provider_id, adapter_id,
                                  adapter_implementation_version, model_id, access_contract, outcome)
  VALUES (700, 1, '1', '2', 1, 1, 'codex-basic', 1, 'sha256:h', 'p', 'adapter-p', 1, 'm', 'secret@1', 'accepted');
)sql");
  }
  auto store = open_ok();
  auto connection = store.pool().acquire_sync();
  ASSERT_TRUE(connection);
  EXPECT_EQ(rows(*connection, "SELECT count(*) FROM interactions WHERE id >= 700 AND route_key IS NULL"),
            std::vector<std::string>{"0"});
  using compatibility::CompatibilityStatus;
  for (const auto& [thread, status] :
       {std::pair{70, CompatibilityStatus::compatible}, std::pair{71, CompatibilityStatus::blocked}}) {
    auto keyed = compatibility::compatibility_on(*connection, thread, std::nullopt);
    auto every = compatibility::compatibility_of_every_message_on(*connection, thread, std::nullopt);
    ASSERT_TRUE(keyed && every);
    EXPECT_EQ(keyed->status, status);
    EXPECT_EQ(*keyed, *every);
  }
}

TEST_F(ProductStoreTest, EachDamageStopsTheOpeningWithItsText) {
  for (const auto& damage : damages()) {
    SCOPED_TRACE(damage.name);
    std::filesystem::remove_all(dir.path);
    std::filesystem::create_directories(dir.path);
    { auto store = open_ok(); }
    {
      auto connection = raw(/*foreign_keys=*/false);
      run(connection, damage.sql);
    }
    EXPECT_EQ(open_failure(), damage.error);
  }
}

TEST_F(ProductStoreTest, ProductTablesWithoutHistoryAreRefused) {
  {
    auto connection = raw();
    run(connection, "CREATE TABLE projects (id INTEGER PRIMARY KEY, name TEXT NOT NULL);");
  }
  EXPECT_EQ(open_failure(),
            "product database schema is incompatible: product tables exist without Vostrek migration history");
  // Nothing was migrated into it.
  auto connection = raw();
  EXPECT_EQ(rows(connection, "SELECT name FROM sqlite_schema WHERE type = 'table'"),
            std::vector<std::string>{"projects"});
}

TEST_F(ProductStoreTest, SpacingOfTheArchiveViewAndLetterCaseOfTypesDoNotMatter) {
  using vostrek::app_server::storage::sqlite::product_migration;
  { auto store = open_ok(); }
  {
    auto connection = raw(/*foreign_keys=*/false);
    const std::string view = archive_view(product_migration(55).sql);
    run(connection,
        "DROP VIEW thread_archive_activity;\n" + replaced(replaced(view, "\n", "\n\n\t  "), " AS ", "   AS\n") + ";");
    run(connection, R"sql(
CREATE TABLE run_discards_rebuilt (
  interaction_id integer PRIMARY KEY REFERENCES interactions (id) ON DELETE CASCADE,
  discarded_at text NOT NULL);
DROP TABLE run_discards;
ALTER TABLE run_discards_rebuilt RENAME TO run_discards;
)sql");
  }
  auto store = open();
  EXPECT_TRUE(store) << store.error().display();
}

// Two writes queued together, the first refused after its insert: its own
// error comes back unchanged and only its rows go; the other commits. The
// road's own statements fail as Database with the SQL layer's text.
TEST_F(ProductStoreTest, WritesGoThroughTheWriteRoad) {
  namespace asio = boost::asio;
  using Session = vostrek::sqlite::Session;
  auto store = open_ok();
  auto insert = [](std::string path) {
    return [path](Session& session) -> std::expected<std::int64_t, StorageError> {
      auto inserted =
          session.execute("INSERT INTO projects (name, path, created_at, updated_at) VALUES ('p', ?1, '1', '1')", path);
      if (!inserted) return std::unexpected(StorageError::database(std::move(inserted.error())));
      return session.last_insert_rowid();
    };
  };
  auto refused = [insert](Session& session) -> std::expected<std::int64_t, StorageError> {
    if (!insert("/work/refused")(session)) std::abort();
    return std::unexpected(StorageError::incompatible_schema("refused after its insert"));
  };
  std::vector<std::string> outcomes(2, "unanswered");
  asio::io_context io;
  auto both = [&]() -> asio::awaitable<void> {
    auto turn = co_await store.writer_turn();
    auto first = [&]() -> asio::awaitable<void> {
      auto done = co_await store.write<std::int64_t>(refused);
      outcomes[0] = done ? "committed" : done.error().display();
    };
    auto second = [&]() -> asio::awaitable<void> {
      auto done = co_await store.write<std::int64_t>(insert("/work/kept"));
      outcomes[1] = done ? "committed" : done.error().display();
    };
    asio::co_spawn(io, std::move(first), asio::detached);
    asio::co_spawn(io, std::move(second), asio::detached);
    co_await asio::post(io, asio::use_awaitable);
  };
  asio::co_spawn(io, std::move(both), asio::detached);
  io.run();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"product database schema is incompatible: refused after its insert",
                                                "committed"}));
  {
    auto connection = raw();
    EXPECT_EQ(rows(connection, "SELECT path FROM projects ORDER BY id"), (std::vector<std::string>{"/work/kept"}));
  }

  // Another process holds the write lock past the busy time-out.
  auto busy = SqliteProductStore::open(path(), {.blocking = blocking, .busy_timeout = std::chrono::milliseconds(50)});
  ASSERT_TRUE(busy) << busy.error().display();
  auto side = raw();
  run(side, "BEGIN IMMEDIATE");
  asio::io_context later;
  auto locked = asio::co_spawn(
      later,
      [&]() -> asio::awaitable<std::string> {
        auto done = co_await busy->write<std::int64_t>(insert("/work/late"));
        if (done) co_return "committed";
        co_return done.error().kind() == StorageError::Kind::database ? done.error().display() : "not Database";
      },
      asio::use_future);
  later.run();
  EXPECT_EQ(locked.get(), "database operation failed: database is locked (SQLite code 5)");
  run(side, "ROLLBACK");
}

// A full group of 64 in which the 10th and the 40th refuse after their own
// insert: each write runs once and is answered once, the refused ones leave
// nothing, the other 62 commit together.
TEST_F(ProductStoreTest, AFullGroupWithTwoRefusalsCommitsEveryOtherWriteOnce) {
  namespace asio = boost::asio;
  using Session = vostrek::sqlite::Session;
  auto store = open_ok();
  constexpr std::size_t group = 64;
  const auto before = store.road_stats();
  std::vector<int> runs(group, 0);
  std::vector<int> answers(group, 0);
  std::vector<std::string> outcomes(group);
  std::vector<std::string> kept;
  const std::string refusal = "product database schema is incompatible: refused after its insert";
  asio::io_context io;
  auto queue_all = [&]() -> asio::awaitable<void> {
    auto turn = co_await store.writer_turn();
    for (std::size_t i = 0; i < group; ++i) {
      const auto path = "/work/p" + std::to_string(100 + i);
      const bool refuses = i == 9 || i == 39;
      if (!refuses) kept.push_back(path);
      auto one = [&, i, path, refuses]() -> asio::awaitable<void> {
        // Named: g++ 12 destroys a temporary in a co_await expression twice.
        auto work = [&, i, path, refuses](Session& session) -> std::expected<std::int64_t, StorageError> {
          ++runs[i];
          auto inserted = session.execute(
              "INSERT INTO projects (name, path, created_at, updated_at) VALUES ('p', ?1, '1', '1')", path);
          if (!inserted) return std::unexpected(StorageError::database(std::move(inserted.error())));
          if (refuses) return std::unexpected(StorageError::incompatible_schema("refused after its insert"));
          return session.last_insert_rowid();
        };
        auto done = co_await store.write<std::int64_t>(std::move(work));
        ++answers[i];
        outcomes[i] = done ? "committed" : done.error().display();
      };
      asio::co_spawn(io, std::move(one), asio::detached);
    }
    // Each write runs up to its place in the queue before the turn goes.
    co_await asio::post(io, asio::use_awaitable);
  };
  asio::co_spawn(io, std::move(queue_all), asio::detached);
  io.run();
  const auto after = store.road_stats();
  EXPECT_EQ(after.groups - before.groups, 1u) << "the 64 writes did not share one group";
  EXPECT_EQ(after.writes - before.writes, group);
  EXPECT_EQ(after.largest_group, group);
  EXPECT_EQ(runs, std::vector<int>(group, 1));
  EXPECT_EQ(answers, std::vector<int>(group, 1));
  for (std::size_t i = 0; i < group; ++i) {
    EXPECT_EQ(outcomes[i], i == 9 || i == 39 ? refusal : "committed") << i;
  }
  auto connection = raw();
  EXPECT_EQ(rows(connection, "SELECT path FROM projects ORDER BY id"), kept);
  // The savepoints' journals stay in memory on the store's own connections.
  auto own = store.pool().acquire_sync();
  ASSERT_TRUE(own);
  EXPECT_EQ(rows(*own, "PRAGMA temp_store"), std::vector<std::string>{"2"});
}

}  // namespace product_store_test
