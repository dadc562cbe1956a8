/*
 * Builds SQLite stores at an earlier schema version by applying the migrations up to that number,
 * seeds them with raw SQL, applies later migrations to the same store and compares query results
 * with literal rows. The rows helper yields one string per row, columns joined by a bar and SQL
 * nulls written as NULL. The order is fixed: migrate to the old version, seed while the old
 * columns exist, then migrate on. Tests of refused migrations also check that the store stays at
 * its last good version, and tests of constraints compare SQLite's message text.
 */
#include "testing/sql_rows.h"
#include "testing/temp_dir.h"
#include "graph/storage/sqlite/migrations.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "support/sqlite/connection.h"

namespace vostrek::graph::storage {
namespace storage_migrations_test {

using vostrek::testing::TempDir;

using vostrek::testing::rows;

// Both bounds are inclusive and the result keeps the order of the migration list. Numbers absent
// from that list are absent here too, so expectations such as 12 to 41 follow the real list
// instead of assuming it has no gaps.
std::vector<std::int64_t> versions_between(std::int64_t first, std::int64_t last) {
  std::vector<std::int64_t> out;
  for (const auto& migration : graph_store_migrations()) {
    if (migration.version >= first && migration.version <= last) out.push_back(migration.version);
  }
  return out;
}

// Stores are built the way the program of each release left them: by
// applying only the migrations it carried.
class StoreMigrationTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // A failed ASSERT leaves only this function, with db still empty, so a caller must not use the
  // connection after that.
  void reopen() {
    // The old connection goes first, so the file is never held by two connections and the new one
    // reads the schema from disk again. The version 15 test depends on that.
    db.reset();
    auto opened = sqlite::Connection::open({.path = dir.path / "graph.sqlite3"});
    ASSERT_TRUE(opened) << opened.error().text();
    db.emplace(std::move(*opened));
  }

  // `legacy`: foreign keys off around the run, as the store does for stores
  // older than the rebuild of actions.
  std::expected<sqlite::MigrationReport, sqlite::MigrationError> migrate(std::int64_t up_to, bool legacy = false) {
    // The list starts from the first migration even when the store is already partly migrated.
    // After migrate(11), a call with 41 hands over the earlier ones again, and the runner reports
    // just those from 12 on as applied.
    std::vector<sqlite::Migration> carried;
    for (const auto& migration : graph_store_migrations()) {
      if (migration.version <= up_to) carried.push_back(migration);
    }
    if (legacy) {
      EXPECT_TRUE(db->execute_script("PRAGMA foreign_keys=OFF"));
    }
    auto report = sqlite::MigrationRunner(std::move(carried)).apply(*db);
    // Runs before the report is returned, whether the migrations succeeded or not, so later
    // statements on this connection are checked against foreign keys again.
    if (legacy) {
      EXPECT_TRUE(db->execute_script("PRAGMA foreign_keys=ON"));
    }
    return report;
  }

  // The ASSERT ends this helper and not the calling test. A test goes on after a failed migration,
  // so the first reported failure is the one to read.
  void migrate_ok(std::int64_t up_to, bool legacy = false) {
    auto report = migrate(up_to, legacy);
    ASSERT_TRUE(report) << report.error().text();
  }

  // Takes several statements in one script. Foreign keys are enforced here, so parents must be
  // inserted before the rows that refer to them.
  void seed(std::string_view sql) {
    auto ran = db->execute_script(sql);
    ASSERT_TRUE(ran) << ran.error().text();
  }

  // Ordering by cid gives the columns in declaration order. The table name is pasted into the SQL
  // text, so it must not contain a quote.
  std::vector<std::string> column_names(const std::string& table) {
    return rows(*db, fmt::format("SELECT name FROM pragma_table_info('{}') ORDER BY cid", table));
  }

  // The rows of every table, over the columns each table has now.
  std::map<std::string, std::vector<std::string>> snapshot() {
    // Also fills the columns member, which snapshot_again needs, so this must run before the
    // migration under test. SQLite's own tables are left out, and so is schema_migrations, which
    // grows with each applied version.
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& table : rows(*db,
                                  "SELECT name FROM sqlite_master WHERE type = 'table' "
                                  "AND name NOT LIKE 'sqlite_%' AND name <> 'schema_migrations'")) {
      columns[table] = fmt::format("{}", fmt::join(column_names(table), ", "));
      // Sorting by the full column list makes the result independent of storage order, so a table
      // that was copied row by row still compares equal.
      out[table] = rows(*db, fmt::format("SELECT {} FROM {} ORDER BY {}", columns[table], table, columns[table]));
    }
    return out;
  }

  // The same tables and columns as `snapshot` saw them.
  std::map<std::string, std::vector<std::string>> snapshot_again() {
    // Columns and tables added since the snapshot are not read, so they cannot cause a difference.
    // A table or column that was dropped or renamed makes its query fail.
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [table, list] : columns) {
      out[table] = rows(*db, fmt::format("SELECT {} FROM {} ORDER BY {}", list, table, list));
    }
    return out;
  }

  // Folds success and failure into one string, so a single comparison checks both that a statement
  // was refused and which rule refused it. A statement that passes keeps its effect on the store.
  std::string refusal(std::string_view sql) {
    auto ran = db->execute_script(sql);
    return ran ? std::string("passed") : ran.error().message;
  }

  // Declared before db, so it is destroyed after it: the connection closes while the directory
  // object still exists.
  TempDir dir;
  // Optional so that reopen can close the current connection before it opens the next one.
  std::optional<sqlite::Connection> db;
  // Comma-separated column list by table name, written by snapshot and read by snapshot_again.
  std::map<std::string, std::string> columns;
};

// Relation and source layer are derived from rows that predate both columns, with one action for
// each case the derivation tells apart.
TEST_F(StoreMigrationTest, Version3GivesNavigationsTheirRelationAndActionsTheirSourceLayer) {
  migrate_ok(2);
  // Action 2 is listed in layer 2 first and then in layer 1, both at position 0, so neither
  // insertion order nor position can explain a result of layer 1.
  seed(R"sql(
INSERT INTO nodes (id, thread_id, kind, icon, title, detail, state, owner_interaction_id, client_key) VALUES
  (1, 3, 'user-interaction', 'chat', 'Ask', 'hi', 'accepted', NULL, NULL),
  (2, 3, 'place', 'pin', 'A', '', 'accepted', 1, 'a'),
  (3, 3, 'place', 'pin', 'B', '', 'accepted', 1, 'b');
INSERT INTO layers (id, thread_id, state, owner_interaction_id, client_key) VALUES
  (1, 3, 'accepted', 1, 'l1'), (2, 3, 'accepted', 1, 'l2');
INSERT INTO actions (id, thread_id, source_node_id, kind, label, target_layer_id, state, owner_interaction_id,
                     client_key) VALUES
  (1, 3, 1, 'navigate', 'Root', 1, 'accepted', 1, 'root'),
  (2, 3, 2, 'navigate', 'Shown twice', 2, 'accepted', 1, 'nav'),
  (3, 3, 3, 'invoke', 'Shown once', NULL, 'accepted', 1, 'inv'),
  (4, 3, 3, 'invoke', 'Shown nowhere', NULL, 'draft', 1, 'loose'),
  (5, 3, 1, 'invoke', 'Owner sourced', NULL, 'accepted', 1, 'own');
INSERT INTO layer_actions (layer_id, action_id, position) VALUES (2, 2, 0), (1, 2, 0), (2, 3, 1), (1, 5, 1);
)sql");
  migrate_ok(3);
  // Navigate actions get expand, invoke actions get NULL. Action 2 takes the lower of its layers,
  // 1; action 3 takes its single layer, 2; action 4 is listed nowhere and gets none. Action 5 is
  // listed in layer 1 but still gets NULL, because its source node is the owner interaction
  // itself.
  EXPECT_EQ(rows(*db, "SELECT id, relation, source_layer_id FROM actions ORDER BY id"),
            (std::vector<std::string>{"1|expand|NULL", "2|expand|1", "3|NULL|2", "4|NULL|NULL", "5|NULL|NULL"}));
}

// Positions are counted separately for each interaction, starting at 0, by ascending action id.
TEST_F(StoreMigrationTest, Version9NumbersContextsInActionIdOrder) {
  migrate_ok(8);
  // Insertion order, target nodes and labels deliberately disagree with the action ids. For
  // interaction 1 the ids arrive as 14, 10, 12 and their targets are 3, 4, 2, so numbering by
  // anything but the id gives other positions.
  seed(R"sql(
INSERT INTO nodes (id, thread_id, kind, icon, title, detail, state, owner_interaction_id, client_key) VALUES
  (1, 3, 'user-interaction', 'chat', 'Ask', 'hi', 'accepted', NULL, NULL),
  (5, 3, 'user-interaction', 'chat', 'Again', 'hi', 'accepted', NULL, NULL),
  (2, 3, 'place', 'pin', 'A', '', 'accepted', 1, 'a'),
  (3, 3, 'place', 'pin', 'B', '', 'accepted', 1, 'b'),
  (4, 3, 'place', 'pin', 'C', '', 'accepted', 1, 'c');
INSERT INTO layers (id, thread_id, state, owner_interaction_id, client_key) VALUES (1, 3, 'accepted', 1, 'l1');
INSERT INTO layer_nodes (layer_id, node_id, position) VALUES (1, 2, 0), (1, 3, 1), (1, 4, 2);
INSERT INTO actions (id, thread_id, source_node_id, kind, label, state, owner_interaction_id, client_key, type_id)
VALUES (14, 3, 1, 'navigate', 'C', 'accepted', 1, 'c14', 'interaction.context'),
       (10, 3, 1, 'navigate', 'C', 'accepted', 1, 'c10', 'interaction.context'),
       (13, 3, 5, 'navigate', 'C', 'accepted', 5, 'c13', 'interaction.context'),
       (12, 3, 1, 'navigate', 'A', 'accepted', 1, 'c12', 'interaction.context'),
       (11, 3, 5, 'navigate', 'A', 'accepted', 5, 'c11', 'interaction.context');
INSERT INTO interaction_context_actions
  (action_id, interaction_node_id, target_node_id, source_interaction_node_id, source_layer_id) VALUES
  (14, 1, 3, 1, 1), (10, 1, 4, 1, 1), (13, 5, 3, 1, 1), (12, 1, 2, 1, 1), (11, 5, 2, 1, 1);
)sql");
  migrate_ok(9);
  // Interaction 1 has actions 10, 12 and 14, which become 0, 1 and 2. Interaction 5 has 11 and 13,
  // which start again at 0 and 1.
  EXPECT_EQ(rows(*db,
                 "SELECT action_id, interaction_node_id, position FROM interaction_context_actions "
                 "ORDER BY action_id"),
            (std::vector<std::string>{"10|1|0", "11|5|0", "12|1|1", "13|5|1", "14|1|2"}));
}

// A completion is carried over only if its root action is an accepted navigate with relation
// expand and a target layer. Interactions 1 and 5 meet all of that; 2, 3, 4 and 6 each miss it in
// the way their title says.
TEST_F(StoreMigrationTest, Version11TurnsAcceptedExpandCompletionsIntoReturnedCurrents) {
  migrate_ok(10);
  seed(R"sql(
INSERT INTO nodes (id, thread_id, kind, icon, title, detail, state) VALUES
  (1, 3, 'user-interaction', 'chat', 'Qualifies', '', 'accepted'),
  (2, 3, 'user-interaction', 'chat', 'Draft root', '', 'accepted'),
  (3, 3, 'user-interaction', 'chat', 'Reference root', '', 'accepted'),
  (4, 3, 'user-interaction', 'chat', 'Invoke root', '', 'accepted'),
  (5, 3, 'user-interaction', 'chat', 'Qualifies too', '', 'accepted'),
  (6, 3, 'user-interaction', 'chat', 'No target', '', 'accepted');
INSERT INTO layers (id, thread_id, state, owner_interaction_id, client_key) VALUES
  (1, 3, 'accepted', 1, 'l1'), (2, 3, 'accepted', 2, 'l2'), (3, 3, 'accepted', 3, 'l3'), (4, 3, 'accepted', 5, 'l4');
INSERT INTO actions (id, thread_id, source_node_id, kind, label, target_layer_id, state, owner_interaction_id,
                     client_key, relation) VALUES
  (1, 3, 1, 'navigate', 'R', 1, 'accepted', 1, 'root', 'expand'),
  (2, 3, 2, 'navigate', 'R', 2, 'draft', 2, 'root', 'expand'),
  (3, 3, 3, 'navigate', 'R', 3, 'accepted', 3, 'root', 'reference'),
  (4, 3, 4, 'invoke', 'R', NULL, 'accepted', 4, 'root', NULL),
  (5, 3, 5, 'navigate', 'R', 4, 'accepted', 5, 'root', 'expand'),
  (6, 3, 6, 'navigate', 'R', NULL, 'accepted', 6, 'root', 'expand');
INSERT INTO completions (interaction_node_id, root_action_id) VALUES (5, 5), (1, 1), (2, 2), (3, 3), (4, 4), (6, 6);
)sql");
  migrate_ok(11);
  // Interaction 5 targets layer 4, so the layer columns show that the target is copied and not the
  // interaction id. Selecting all columns also pins their order, which works because the store
  // stops exactly at version 11.
  EXPECT_EQ(rows(*db, "SELECT * FROM completion_states ORDER BY interaction_node_id"),
            (std::vector<std::string>{"1|succeeded|1|1|1|NULL|1|0|0|0|0|0", "5|succeeded|1|4|4|NULL|1|0|0|0|0|0"}));
  // Each carried completion gets two revisions: 0 is active without a layer, and 1 is a return
  // based on 0 that holds the target layer. The legacy texts stand where a normal return would
  // have its own key and digests.
  EXPECT_EQ(rows(*db, "SELECT * FROM current_revisions ORDER BY interaction_node_id, revision"),
            (std::vector<std::string>{
                "1|0|initial|NULL|NULL|active|NULL|NULL|NULL|NULL",
                "1|1|return|0|1|succeeded|legacy-flat-return|legacy-flat-return|legacy-accepted-closure|NULL",
                "5|0|initial|NULL|NULL|active|NULL|NULL|NULL|NULL",
                "5|1|return|0|4|succeeded|legacy-flat-return|legacy-flat-return|legacy-accepted-closure|NULL",
            }));
  EXPECT_EQ(rows(*db, "SELECT * FROM completion_authorities ORDER BY interaction_node_id"),
            (std::vector<std::string>{"1|0|imported-or-legacy-read-only|legacy|0",
                                      "5|0|imported-or-legacy-read-only|legacy|0"}));
  // Completion 5 was inserted before completion 1, yet interaction 1 gets sequence 1, so events
  // are numbered by interaction id.
  EXPECT_EQ(rows(*db, "SELECT * FROM graph_projection_outbox ORDER BY sequence"),
            (std::vector<std::string>{"1|1|1|returned", "2|5|1|returned"}));
  // The seed writes nothing to this table; the row comes from a migration.
  EXPECT_EQ(rows(*db, "SELECT * FROM temporal_feature_config"), std::vector<std::string>{"1|1|0|0|0|0|0"});
}

// A graph as a store at version 11 held it: every table of the time, with
// rows referring to actions from all the places that refer to them.
constexpr std::string_view version_11_graph = R"sql(
INSERT INTO nodes (id, thread_id, kind, icon, title, detail, state, owner_interaction_id, client_key,
                   input_identity, input_digest, published_revision) VALUES
  (1, 3, 'user-interaction', 'chat', 'Ask', 'Plan a trip', 'accepted', NULL, NULL, 'input-1', 'sha256:v1:abc', NULL),
  (2, 3, 'place', 'pin', 'Lisbon', 'City', 'accepted', 1, 'lisbon', NULL, NULL, 1),
  (3, 3, 'place', 'pin', 'Porto', 'City', 'draft', 1, 'porto', NULL, NULL, NULL);
INSERT INTO layers (id, thread_id, state, owner_interaction_id, client_key, layout_schema_version, published_revision)
VALUES (1, 3, 'accepted', 1, 'map', 1, 1), (2, 3, 'accepted', 1, 'detail', NULL, NULL);
INSERT INTO layer_nodes VALUES (1, 2, 0), (1, 3, 1);
INSERT INTO layer_placements VALUES (1, 2, 0, 0.25, 0.75);
INSERT INTO edges (id, thread_id, left_id, right_id, state, owner_interaction_id, client_key, published_revision)
VALUES (1, 3, 2, 3, 'accepted', 1, 'road', 1);
INSERT INTO layer_edges VALUES (1, 1, 0);
INSERT INTO actions (id, project_id, thread_id, source_node_id, kind, label, target_layer_id, interaction_text,
                     response, state, owner_interaction_id, client_key, variant, icon, description, source_layer_id,
                     relation, type_id, published_revision) VALUES
  (1, NULL, 3, 1, 'navigate', 'Open map', 1, NULL, 0, 'accepted', 1, 'root', 'pill', NULL, NULL, NULL, 'expand',
   'graph.action', 1),
  (2, NULL, 3, 2, 'invoke', 'Book', NULL, 'Book it', 1, 'accepted', 1, 'book', 'card', 'bed', 'Book a hotel', 1,
   NULL, 'graph.action', 1),
  (3, NULL, 3, 1, 'navigate', 'Lisbon', NULL, NULL, 0, 'accepted', 1, 'ctx-lisbon', 'pill', NULL, NULL, NULL, NULL,
   'interaction.context', NULL),
  (4, NULL, 3, 2, 'navigate', 'Details', 2, NULL, 0, 'draft', 1, 'more', 'chip', NULL, NULL, 1, 'reference',
   'graph.action', NULL),
  (5, NULL, 3, 2, 'invoke', 'Gone', NULL, NULL, 0, 'stopped', 1, 'gone', 'pill', NULL, NULL, 1, NULL,
   'graph.action', NULL);
DELETE FROM actions WHERE id = 5;
INSERT INTO layer_actions VALUES (1, 2, 0), (1, 4, 1);
INSERT INTO completions VALUES (1, 1);
INSERT INTO nodes (id, thread_id, kind, icon, title, detail, state, leased_action_id, lease_source_interaction_id)
VALUES (4, 3, 'user-interaction', 'chat', 'Book', 'Book it', 'accepted', 2, 1);
INSERT INTO interaction_context_actions VALUES (3, 1, 2, 1, 1, 0);
INSERT INTO interaction_context_annotations VALUES (3, 0, 'the capital');
INSERT INTO personal_presentation_profiles VALUES (3);
INSERT INTO personal_presentation_versions VALUES (4, 3, 2, 0);
INSERT INTO personal_presentation_attachments VALUES (1, 4, 2);
INSERT INTO completion_states (interaction_node_id, lifecycle, head_revision, current_layer_id, final_layer_id)
VALUES (1, 'succeeded', 1, 1, 1);
INSERT INTO current_revisions (interaction_node_id, revision, transition, base_revision, current_layer_id, lifecycle,
                               operation_key, request_digest, snapshot_digest)
VALUES (1, 0, 'initial', NULL, NULL, 'active', NULL, NULL, NULL),
       (1, 1, 'return', 0, 1, 'succeeded', 'op-1', 'sha256:r', 'sha256:s');
INSERT INTO completion_authorities VALUES (1, 1, 'read', 'sha256:e', 2);
INSERT INTO graph_projection_outbox (interaction_node_id, revision, event_kind) VALUES (1, 1, 'returned');
INSERT INTO graph_imports VALUES ('imp', 'source-digest', NULL, 8, '2024-05-01T10:00:00Z');
INSERT INTO graph_import_turns VALUES ('imp', 0, 'turn-1', '{"text":"hi"}');
)sql";

// Takes a populated store across the rebuild of actions and on to version 41, then checks in turn
// the data, the leftovers, the id counter, the references and the triggers.
TEST_F(StoreMigrationTest, StoreAtVersion11KeepsItsRowsThroughTheLegacyRun) {
  migrate_ok(11);
  seed(version_11_graph);
  const auto before = snapshot();
  // The seed inserts five actions and deletes the last, so four remain. The check also keeps the
  // later comparison from passing on an empty snapshot.
  ASSERT_EQ(before.at("actions").size(), 4u);

  auto report = migrate(41, /*legacy=*/true);
  ASSERT_TRUE(report) << report.error().text();
  // The report lists newly applied versions only, so 1 to 11 must not appear.
  EXPECT_EQ(report->applied, versions_between(12, 41));
  // Compares over the columns of version 11. The id counter is in one of SQLite's own tables,
  // which the snapshot skips, so it is checked separately below.
  EXPECT_EQ(snapshot_again(), before);
  EXPECT_EQ(rows(*db, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  EXPECT_TRUE(rows(*db, "PRAGMA foreign_key_check").empty());
  EXPECT_EQ(rows(*db, "SELECT * FROM interaction_permission_config"), std::vector<std::string>{"1|0"});
  // An underscore is a wildcard in LIKE, so it is escaped to match a literal one. No table or
  // other schema object with a name ending in _new may survive the rebuild.
  EXPECT_TRUE(rows(*db, "SELECT name FROM sqlite_master WHERE name LIKE '%\\_new' ESCAPE '\\'").empty());

  // Old actions read through the view with the columns added since.
  EXPECT_EQ(rows(*db, "SELECT id, kind, variant, type_id, reusable, input_control FROM action_records ORDER BY id"),
            (std::vector<std::string>{"1|navigate|pill|graph.action|NULL|NULL", "2|invoke|card|graph.action|NULL|NULL",
                                      "3|navigate|pill|interaction.context|NULL|NULL",
                                      "4|navigate|chip|graph.action|NULL|NULL"}));

  // The rebuilt table keeps its high-water mark: the deleted id 5 is not reused.
  seed(R"sql(
INSERT INTO actions (thread_id, source_node_id, kind, label, state, owner_interaction_id, client_key, source_layer_id)
VALUES (3, 2, 'input', 'Dates', 'draft', 1, 'dates', 1);
INSERT INTO input_action_payloads VALUES (last_insert_rowid(), 'text', 'When?', '[]', NULL);
)sql");
  // The highest remaining id was 4, so without the kept counter SQLite would have handed out 5.
  // Getting 6 proves the counter was carried over, and the prompt shows that the view picks up the
  // payload row.
  EXPECT_EQ(rows(*db, "SELECT id, input_control, input_prompt FROM action_records WHERE kind = 'input'"),
            std::vector<std::string>{"6|text|When?"});

  // Every reference still reaches the rebuilt table.
  EXPECT_EQ(refusal("DELETE FROM actions WHERE id = 2"), "FOREIGN KEY constraint failed");
  // No action 99 exists, so this is refused only if the column in nodes still points at the live
  // actions table.
  EXPECT_EQ(refusal("UPDATE nodes SET leased_action_id = 99 WHERE id = 4"), "FOREIGN KEY constraint failed");
  EXPECT_EQ(refusal("INSERT INTO completions VALUES (4, 99)"), "FOREIGN KEY constraint failed");
  // Nothing that blocks deletion refers to action 3; its context row does refer to it, but goes
  // along with it.
  ASSERT_EQ(refusal("DELETE FROM actions WHERE id = 3"), "passed");
  // The seed had one row in each table. The annotation hangs on the context action, so both counts
  // drop to 0 through cascading deletes.
  EXPECT_EQ(rows(*db,
                 "SELECT (SELECT count(*) FROM interaction_context_actions), "
                 "(SELECT count(*) FROM interaction_context_annotations)"),
            std::vector<std::string>{"0|0"});

  // The triggers hold on the migrated rows.
  EXPECT_EQ(refusal("INSERT INTO actions (thread_id, source_node_id, kind, label, state, owner_interaction_id, "
                    "client_key) VALUES (3, 1, 'navigate', 'Second root', 'draft', 1, 'root-2')"),
            "root_action_already_exists");
  // Node 1 has both an identity and a digest. Clearing one of them breaks the rule that they are
  // set or absent together.
  EXPECT_EQ(refusal("UPDATE nodes SET input_digest = NULL WHERE id = 1"), "interaction_input_identity_pair_required");
  // The migrated action has NULL here, as the view showed above, so even going from NULL to 0
  // counts as a change.
  EXPECT_EQ(refusal("UPDATE actions SET reusable = 0 WHERE id = 2"), "accepted invoke reuse policy is immutable");
}

// The counterpart of the legacy run: the same rows with enforcement left on must stop at the
// rebuild, without losing anything.
TEST_F(StoreMigrationTest, StoreAtVersion11CannotRebuildActionsWithForeignKeysOn) {
  migrate_ok(11);
  seed(version_11_graph);

  // While foreign keys are on, SQLite's DROP TABLE first deletes the table's rows, and rows such
  // as layer_actions and completions still refer to actions here.
  auto refused = migrate(41);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, sqlite::MigrationErrorKind::failed);
  // 12 is the first version this run had to apply, so nothing before the refusal needs to be
  // undone.
  EXPECT_EQ(refused.error().version, 12);
  // Nothing of the rebuild remains; the next, legacy run resumes from 11.
  EXPECT_EQ(rows(*db, "SELECT max(version) FROM schema_migrations"), std::vector<std::string>{"11"});
  EXPECT_TRUE(rows(*db,
                   "SELECT name FROM sqlite_master WHERE name IN ('actions_new', 'action_records', "
                   "'input_action_payloads')")
                  .empty());
  // The action rows survive the failed attempt in full, as the seed left four of them.
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM actions"), std::vector<std::string>{"4"});

  // Runs on the same connection with no cleanup in between, so it would fail if the refused
  // attempt had left a table behind.
  auto resumed = migrate(41, /*legacy=*/true);
  ASSERT_TRUE(resumed) << resumed.error().text();
  // Version 12 appears again as newly applied, since the failed attempt was not recorded.
  EXPECT_EQ(resumed->applied, versions_between(12, 41));
}

// Version 15 must notice that a reference points at a table other than actions and stop, leaving
// the store at 14.
TEST_F(StoreMigrationTest, Version15RefusesAStoreWhoseActionReferenceWasLost) {
  // The store holds no rows yet, so the rebuild at version 12 succeeds here with foreign keys on,
  // unlike with the seeded graph.
  migrate_ok(14);
  // What a rebuild that renamed the old table away would have left behind.
  seed(R"sql(
PRAGMA writable_schema=ON;
UPDATE sqlite_master SET sql = replace(sql, 'REFERENCES actions (id)', 'REFERENCES actions_old (id)')
WHERE name = 'layer_actions';
PRAGMA writable_schema=OFF;
)sql");
  // A connection keeps the schema it has already parsed, and a direct edit of sqlite_master does
  // not refresh it. Opening anew makes SQLite read the edited text.
  reopen();
  // Proves that the edit took effect. If the stored table text were spelled differently, replace
  // would change nothing and the refusal below would be tested on an intact store. The quoted
  // names are SQL keywords.
  ASSERT_EQ(rows(*db, "SELECT \"table\" FROM pragma_foreign_key_list('layer_actions') WHERE \"from\" = 'action_id'"),
            std::vector<std::string>{"actions_old"});

  auto refused = migrate(41);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, sqlite::MigrationErrorKind::failed);
  EXPECT_EQ(refused.error().version, 15);
  // Must be an ASSERT, because the next line dereferences the cause.
  ASSERT_TRUE(refused.error().cause);
  // Only the start of the message is compared, since SQLite appends the constraint's name or
  // expression.
  EXPECT_TRUE(refused.error().cause->message.starts_with("CHECK constraint failed")) << refused.error().text();
  EXPECT_EQ(rows(*db, "SELECT max(version) FROM schema_migrations"), std::vector<std::string>{"14"});
  // Temporary tables live on the connection and not in the file, so they are looked up in their
  // own catalogue. None may remain after the refusal.
  EXPECT_TRUE(rows(*db, "SELECT name FROM sqlite_temp_master").empty());
}

// Covers both the one-time cleanup of contents without an asset and the lasting rule that follows
// it.
TEST_F(StoreMigrationTest, Version20DeletesContentsThatNoAssetNames) {
  migrate_ok(19);
  // 64 characters is the length of a SHA-256 digest in hex, and both letters are hex digits. The
  // values just need to differ; they are not the digests of the bytes below.
  const std::string used(64, 'a');
  const std::string orphan(64, 'b');
  // The first placeholder is used twice, so the asset names the same digest as the first content,
  // while the second content has no asset.
  seed(fmt::format(R"sql(
INSERT INTO nodes (id, thread_id, kind, icon, title, detail, state) VALUES (1, 3, 'note', 'i', 't', 'd', 'accepted');
INSERT INTO authored_detail_asset_contents VALUES ('{0}', 'image/png', 2, x'0102'), ('{1}', 'image/png', 1, x'03');
INSERT INTO authored_detail_assets VALUES (1, 'logo', '{0}', 'image/png', 2, 'user', 'logo.png');
)sql",
                   used, orphan));
  migrate_ok(20);
  EXPECT_EQ(rows(*db, "SELECT digest_sha256 FROM authored_detail_asset_contents"), std::vector<std::string>{used});
  // And from now on a content goes with its last asset.
  seed("DELETE FROM authored_detail_assets");
  // The content survived the migration because of its one asset, so deleting that asset must empty
  // the table.
  EXPECT_TRUE(rows(*db, "SELECT * FROM authored_detail_asset_contents").empty());
}

// A layer is marked when it has an imported key, is the source layer of an action, and holds
// neither nodes nor listed actions. Four of the five layers each fail one of these conditions.
TEST_F(StoreMigrationTest, Version29MarksEmptyImportedLayersThatActionsWereAuthoredIn) {
  migrate_ok(28);
  // Layer 20 has a node, 22 is no action's source layer, 23 has no imported key and 24 lists
  // action 4. Action 2 both comes from layer 21 and leads to it, so being a target does not rule a
  // layer out.
  seed(R"sql(
INSERT INTO graph_imports (import_id, source_sha256, thread_id, created_at) VALUES ('imp', 's', 2, 'now');
INSERT INTO nodes (id, thread_id, kind, icon, title, detail, state, owner_interaction_id, client_key) VALUES
  (10, 2, 'user-interaction', 'chat', 'Imported', '', 'accepted', NULL, NULL),
  (11, 2, 'place', 'pin', 'A', '', 'accepted', 10, 'a');
INSERT INTO layers (id, thread_id, state, owner_interaction_id, client_key) VALUES
  (20, 2, 'accepted', 10, 'with-members'),
  (21, 2, 'accepted', 10, 'provenance'),
  (22, 2, 'accepted', 10, 'nothing-authored'),
  (23, 2, 'accepted', 10, 'no-key'),
  (24, 2, 'accepted', 10, 'lists-an-action');
INSERT INTO layer_nodes VALUES (20, 11, 0);
INSERT INTO imported_layer_client_keys VALUES (20, 'imp', 'k20'), (21, 'imp', 'k21'), (22, 'imp', 'k22'),
                                              (24, 'imp', 'k24');
INSERT INTO actions (id, thread_id, source_node_id, kind, label, target_layer_id, state, owner_interaction_id,
                     client_key, source_layer_id, relation) VALUES
  (1, 2, 11, 'navigate', 'In 20', NULL, 'accepted', 10, 'a1', 20, 'expand'),
  (2, 2, 11, 'navigate', 'In 21, to 21', 21, 'accepted', 10, 'a2', 21, 'expand'),
  (3, 2, 11, 'invoke', 'In 23', NULL, 'accepted', 10, 'a3', 23, NULL),
  (4, 2, 11, 'invoke', 'In 24', NULL, 'accepted', 10, 'a4', 24, NULL);
INSERT INTO layer_actions VALUES (24, 4, 0);
)sql");
  migrate_ok(29);
  EXPECT_EQ(rows(*db, "SELECT * FROM imported_provenance_layers"), std::vector<std::string>{"21|imp"});
  // The mark is binding afterwards: a layer recorded as empty provenance cannot be given nodes.
  EXPECT_EQ(refusal("INSERT INTO layer_nodes VALUES (21, 11, 0)"), "imported_provenance_layer_has_no_topology");
}

// Uniqueness moves from the sequence alone to completion and sequence together. Existing numbers
// stay as they are, gaps included, because 3 and 8 belong to completion 1 and 7 to completion 2.
TEST_F(StoreMigrationTest, Version41KeepsLiveAnswerSequencesAndNumbersNewOnesPerCompletion) {
  migrate_ok(40);
  seed(R"sql(
INSERT INTO nodes (id, thread_id, kind, icon, title, detail, state) VALUES
  (1, 3, 'user-interaction', 'chat', 'One', '', 'accepted'), (2, 3, 'user-interaction', 'chat', 'Two', '', 'accepted');
INSERT INTO layers (id, thread_id, state, owner_interaction_id, client_key) VALUES (1, 3, 'accepted', 1, 'l');
INSERT INTO actions (id, thread_id, source_node_id, kind, label, state, owner_interaction_id, client_key,
                     source_layer_id) VALUES
  (1, 3, 1, 'input', 'Q1', 'accepted', 1, 'q1', 1),
  (2, 3, 1, 'input', 'Q2', 'accepted', 1, 'q2', 1),
  (3, 3, 1, 'input', 'Q3', 'accepted', 1, 'q3', 1);
INSERT INTO live_answers VALUES
  (3, 1, 1, 0, 2, 1, 1, 'op-a', '{"answer":"yes"}', '{"ok":true}'),
  (7, 2, 4, 1, 5, 1, 1, 'op-b', '{"answer":"no"}', '{"ok":true}'),
  (8, 1, 2, 0, 3, 1, 2, 'op-c', '{}', '{}');
)sql");
  // Before: one numbering for all completions.
  ASSERT_EQ(refusal("INSERT INTO live_answers VALUES (3, 2, 1, 0, 0, 1, 2, 'op-d', '{}', '{}')"),
            "UNIQUE constraint failed: live_answers.sequence");
  // Taken after the refused insert. Selecting all columns means the migrated table has to keep
  // their number and order as well as the values.
  const auto before = rows(*db, "SELECT * FROM live_answers ORDER BY sequence");

  migrate_ok(41);
  EXPECT_EQ(rows(*db, "SELECT * FROM live_answers ORDER BY sequence"), before);
  // Completion 2 has no sequence 1, so uniqueness is not in the way and the refusal shows that
  // references are still checked.
  EXPECT_EQ(refusal("INSERT INTO live_answers VALUES (1, 2, 1, 0, 0, 2, 1, 'op-d', '{}', '{}')"),
            "FOREIGN KEY constraint failed");
  // Completion 1 already holds sequence 3 from op-a. The message names both columns, which shows
  // the new key.
  EXPECT_EQ(refusal("INSERT INTO live_answers VALUES (3, 1, 1, 0, 0, 1, 3, 'op-e', '{}', '{}')"),
            "UNIQUE constraint failed: live_answers.completion_id, live_answers.sequence");
  // The very row that was refused before the migration: sequence 3 is now free for completion 2.
  seed("INSERT INTO live_answers VALUES (3, 2, 1, 0, 0, 1, 2, 'op-d', '{}', '{}')");
  // SQLite triggers fire per affected row, so this and the next check need the table to hold rows;
  // on an empty one both statements would pass.
  EXPECT_EQ(refusal("UPDATE live_answers SET receipt_json = '[]'"), "accepted live answers are immutable");
  EXPECT_EQ(refusal("DELETE FROM live_answers"), "accepted live answer history is immutable");
}

}  // namespace storage_migrations_test
}  // namespace vostrek::graph::storage
