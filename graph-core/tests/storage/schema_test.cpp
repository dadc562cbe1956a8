/*
 * Pins down what a newly created graph store looks like in SQLite and which migration texts build
 * it. The fixture opens a pool on a new database file, runs the migrations and keeps one
 * connection, through which its tests read the catalogue back as text and compare it with literal
 * lists. A separate test without a database hashes the migration texts themselves, so an edit to a
 * text shows up even when the resulting schema is the same. The last test fills a small graph and
 * tries statements against it, because the catalogue comparison covers names, declared types and
 * index flags but not CHECKs, foreign keys or cascades.
 */
#include "testing/sql_rows.h"
#include "testing/temp_dir.h"
#include "graph/storage/sqlite/migrations.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "support/async/blocking_pool.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/pool.h"
#include "support/text/digest.h"

namespace vostrek::graph::storage {
namespace storage_schema_test {

using vostrek::testing::TempDir;

using vostrek::testing::rows;

// Turns the declared columns of a table or view into one comparable string, so the names, types
// and order can be checked with a single equality. The rows helper hands each result row over as
// text with cells separated by a bar: "id|INTEGER" becomes "id INTEGER", and later columns follow
// after a comma and a space. The table name is pasted into the SQL between single quotes, so it
// must not contain a quote. A name that does not exist yields no rows and therefore an empty
// string.
std::string columns_of(sqlite::Session& session, const std::string& table) {
  std::string out;
  for (const auto& line :
       rows(session, fmt::format("SELECT name, type FROM pragma_table_info('{}') ORDER BY cid", table))) {
    // Splits at the first bar, which suffices because the query selects just name and type. For
    // "kind|TEXT" the bar is at 4, giving "kind" and "TEXT".
    auto bar = line.find('|');
    out += (out.empty() ? "" : ", ") + line.substr(0, bar) + " " + line.substr(bar + 1);
  }
  return out;
}

// Gives each test its own migrated store. The members are declared in order of dependency, and C++
// destroys them in reverse: the connection goes before the pool, the pool before the workers it
// was opened with, and the directory holding the database file last. Keep that order when adding
// members.
class StoreSchemaTest : public ::testing::Test {
 protected:
  // The steps depend on each other: the pool must exist before the runner can use it, and the
  // connection is taken after migrating so that the tests begin on the finished schema. Each step
  // is an ASSERT because the next one dereferences its result. A fatal failure here makes
  // GoogleTest skip the test body, yet TearDown still runs.
  void SetUp() override {
    auto opened = sqlite::Pool::open({.path = dir.path / "graph.sqlite3"}, {}, workers);
    ASSERT_TRUE(opened) << opened.error().text();
    pool.emplace(std::move(*opened));
    auto report = runner.run(*pool);
    ASSERT_TRUE(report) << report.error().text();
    // Kept for the bookkeeping test, since a later run has nothing left to apply and so could not
    // report these versions again.
    applied = report->applied;
    auto connection = pool->acquire_sync();
    ASSERT_TRUE(connection) << connection.error().text();
    db.emplace(std::move(*connection));
  }
  // Releases the connection before closing the pool it came from, so close never runs while the
  // fixture still holds one. The pool is empty when opening failed in SetUp, hence the check;
  // resetting an empty db does nothing.
  void TearDown() override {
    db.reset();
    if (pool) pool->close();
  }

  TempDir dir;
  // Passed to Pool::open, so it is declared ahead of the pool and outlives it.
  async::BlockingPool workers{2};
  // Built from the same list that the checksum tests walk, so what is applied and what is pinned
  // cannot drift apart.
  sqlite::MigrationRunner runner{graph_store_migrations()};
  // Optional because the pool comes from a call that can fail, which a member initializer could
  // not report as a test failure.
  std::optional<sqlite::Pool> pool;
  // One connection serves the whole test. That matters for anything SQLite keeps per connection:
  // the foreign_keys setting, temporary tables and last_insert_rowid are all read through it.
  std::optional<sqlite::Connection> db;
  // Versions in the order the first run reported them.
  std::vector<std::int64_t> applied;
};

// Compares the complete set of tables in both directions: a missing table, an extra one, a renamed
// column or a changed order each fails. NOT NULL, defaults and keys are not part of the strings,
// so a change to those alone passes here.
TEST_F(StoreSchemaTest, NewStoreHasEveryTableWithItsColumnsInOrder) {
  // The map sorts by table name, so the order of the entries is free, while the order inside each
  // string is not. ALTER TABLE ADD COLUMN places a column last, so a column added that way belongs
  // at the end of its string. Statements without a column list, such as the placement inserts in
  // the constraint test, rely on these positions.
  const std::map<std::string, std::string> expected = {
      {"nodes",
       "id INTEGER, project_id INTEGER, thread_id INTEGER, kind TEXT, icon TEXT, title TEXT, detail TEXT, state TEXT, "
       "owner_interaction_id INTEGER, client_key TEXT, leased_action_id INTEGER, lease_source_interaction_id INTEGER, "
       "input_identity TEXT, input_digest TEXT, published_revision INTEGER, authored_detail TEXT, artifact TEXT"},
      {"edges",
       "id INTEGER, project_id INTEGER, thread_id INTEGER, left_id INTEGER, right_id INTEGER, state TEXT, "
       "owner_interaction_id INTEGER, client_key TEXT, published_revision INTEGER"},
      {"layers",
       "id INTEGER, project_id INTEGER, thread_id INTEGER, state TEXT, owner_interaction_id INTEGER, client_key TEXT, "
       "layout_schema_version INTEGER, published_revision INTEGER, default_node_id INTEGER, layout_edge_shape TEXT, "
       "layout_edge_routes TEXT, renderer TEXT"},
      {"layer_nodes", "layer_id INTEGER, node_id INTEGER, position INTEGER"},
      {"layer_edges", "layer_id INTEGER, edge_id INTEGER, position INTEGER"},
      {"actions",
       "id INTEGER, project_id INTEGER, thread_id INTEGER, source_node_id INTEGER, kind TEXT, label TEXT, "
       "target_layer_id INTEGER, interaction_text TEXT, response INTEGER, state TEXT, owner_interaction_id INTEGER, "
       "client_key TEXT, variant TEXT, icon TEXT, description TEXT, source_layer_id INTEGER, relation TEXT, "
       "type_id TEXT, published_revision INTEGER, reusable INTEGER"},
      {"layer_actions", "layer_id INTEGER, action_id INTEGER, position INTEGER"},
      {"completions", "interaction_node_id INTEGER, root_action_id INTEGER"},
      {"graph_imports",
       "import_id TEXT, source_sha256 TEXT, project_id INTEGER, thread_id INTEGER, created_at TEXT, "
       "inert_invocations_json TEXT, standalone_inputs_json TEXT"},
      {"graph_import_receipts", "import_id TEXT, receipt_json TEXT"},
      {"graph_import_turns", "import_id TEXT, position INTEGER, source_turn_id TEXT, turn_json TEXT"},
      {"layer_placements", "layer_id INTEGER, node_id INTEGER, position INTEGER, x REAL, y REAL"},
      {"interaction_context_actions",
       "action_id INTEGER, interaction_node_id INTEGER, target_node_id INTEGER, source_interaction_node_id INTEGER, "
       "source_layer_id INTEGER, position INTEGER"},
      {"interaction_context_annotations", "action_id INTEGER, position INTEGER, text TEXT"},
      {"personal_presentation_profiles", "thread_id INTEGER"},
      {"personal_presentation_versions",
       "version_interaction_node_id INTEGER, profile_thread_id INTEGER, root_layer_id INTEGER, retired INTEGER"},
      {"personal_presentation_attachments",
       "interaction_node_id INTEGER, version_interaction_node_id INTEGER, root_layer_id INTEGER"},
      {"completion_states",
       "interaction_node_id INTEGER, lifecycle TEXT, head_revision INTEGER, current_layer_id INTEGER, "
       "final_layer_id INTEGER, safe_reason TEXT, temporal_config_version INTEGER, temporal_schema_read INTEGER, "
       "temporal_root_current_write INTEGER, temporal_projection_ui INTEGER, temporal_invoke_resolution INTEGER, "
       "temporal_provider_recursion INTEGER, completion_contract_digest TEXT"},
      {"current_revisions",
       "interaction_node_id INTEGER, revision INTEGER, transition TEXT, base_revision INTEGER, "
       "current_layer_id INTEGER, lifecycle TEXT, operation_key TEXT, request_digest TEXT, snapshot_digest TEXT, "
       "safe_reason TEXT"},
      {"completion_authorities",
       "interaction_node_id INTEGER, author_eligible INTEGER, read_entitlement TEXT, read_entitlement_digest TEXT, "
       "authority_epoch INTEGER"},
      {"graph_projection_outbox", "sequence INTEGER, interaction_node_id INTEGER, revision INTEGER, event_kind TEXT"},
      {"temporal_feature_config",
       "singleton INTEGER, config_version INTEGER, schema_read INTEGER, root_current_write INTEGER, "
       "projection_ui INTEGER, invoke_resolution INTEGER, provider_recursion INTEGER"},
      {"input_action_payloads",
       "action_id INTEGER, control TEXT, prompt TEXT, options_json TEXT, minimum_selections INTEGER"},
      {"interaction_input_children",
       "id INTEGER, parent_interaction_node_id INTEGER, position INTEGER, presenting_interaction_node_id INTEGER, "
       "presenting_layer_id INTEGER, action_id INTEGER, source_node_id INTEGER, action_snapshot_json TEXT, "
       "value_snapshot_json TEXT, attempt_key TEXT, authority_digest TEXT, semantic_digest TEXT"},
      {"search_index_targets", "target_kind TEXT, target_id INTEGER, revision INTEGER, updated_at TEXT"},
      {"search_index_versions", "component TEXT, version TEXT"},
      {"authored_detail_asset_contents", "digest_sha256 TEXT, media_type TEXT, byte_length INTEGER, content BLOB"},
      {"authored_detail_assets",
       "node_id INTEGER, asset_id TEXT, digest_sha256 TEXT, media_type TEXT, byte_length INTEGER, "
       "provenance_source TEXT, provenance_file_name TEXT"},
      {"graph_import_asset_contents",
       "import_id TEXT, digest_sha256 TEXT, media_type TEXT, byte_length INTEGER, content BLOB"},
      {"interaction_permission_config", "singleton INTEGER, enabled INTEGER"},
      {"interaction_permissions", "interaction_node_id INTEGER, description TEXT"},
      {"invoke_resolution_transitions", "action_id INTEGER, interaction_node_id INTEGER, target_layer_id INTEGER"},
      {"attached_navigation_actions", "action_id INTEGER, interaction_node_id INTEGER, node_id INTEGER"},
      {"node_presentation_revisions", "node_id INTEGER, revision INTEGER"},
      {"pending_node_presentations",
       "interaction_node_id INTEGER, node_id INTEGER, expected_revision INTEGER, package TEXT, assets TEXT"},
      {"imported_action_conversions", "action_id INTEGER, import_id TEXT, target_layer_id INTEGER"},
      {"imported_node_client_keys", "node_id INTEGER, import_id TEXT, client_key TEXT"},
      {"imported_layer_client_keys", "layer_id INTEGER, import_id TEXT, client_key TEXT"},
      {"imported_provenance_layers", "layer_id INTEGER, import_id TEXT"},
      {"thread_icon_proposals", "interaction_node_id INTEGER, icon TEXT"},
      {"graph_icon_assets",
       "node_id INTEGER, asset_id TEXT, digest_sha256 TEXT, media_type TEXT, byte_length INTEGER, "
       "provenance_source TEXT, provenance_file_name TEXT"},
      {"completion_contracts", "interaction_node_id INTEGER, description TEXT"},
      {"durable_invocations",
       "id INTEGER, source_completion_id INTEGER, source_action_id INTEGER, parent_node_id INTEGER, "
       "invocation_key TEXT, action_snapshot TEXT, child_interaction_node_id INTEGER"},
      {"invoke_input_bindings", "invoke_action_id INTEGER, input_action_id INTEGER, position INTEGER"},
      {"imported_invoke_input_bindings", "invoke_action_id INTEGER, input_action_id INTEGER, position INTEGER"},
      {"inert_import_asset_contents",
       "import_id TEXT, digest_sha256 TEXT, media_type TEXT, byte_length INTEGER, content BLOB"},
      {"live_answers",
       "sequence INTEGER, completion_id INTEGER, attempt_id INTEGER, authority_epoch INTEGER, "
       "current_revision INTEGER, presenting_layer_id INTEGER, action_id INTEGER, operation_key TEXT, "
       "request_json TEXT, receipt_json TEXT"},
  };
  // A map drops a repeated key without complaint, so a table listed twice would lose its second
  // entry. The count catches that, and it has to grow with each table added to the list.
  ASSERT_EQ(expected.size(), 47u);

  // Built from the catalogue rather than by asking for the expected names, so a table nobody
  // listed also turns up.
  std::map<std::string, std::string> actual;
  // The first LIKE pattern leaves out SQLite's own tables, and the migration bookkeeping is left
  // out by name; both are checked separately below. The underscore in LIKE stands for any one
  // character, so the pattern covers slightly more than the literal prefix.
  for (const auto& name : rows(*db,
                               "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                               "AND name <> 'schema_migrations' ORDER BY name")) {
    // The query selects a single column, so the row text is the table name itself and needs no
    // splitting.
    actual[name] = columns_of(*db, name);
  }
  // Map equality covers keys and values together, and a mismatch prints both maps.
  EXPECT_EQ(actual, expected);
  // Besides these: the bookkeeping and SQLite's AUTOINCREMENT marks, and no temporary leftovers.
  EXPECT_EQ(rows(*db,
                 "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN "
                 "('schema_migrations', 'sqlite_sequence') ORDER BY name"),
            (std::vector<std::string>{"schema_migrations", "sqlite_sequence"}));
  // Temporary objects belong to one connection, so this looks at the connection held by the
  // fixture and says nothing about others in the pool.
  EXPECT_TRUE(rows(*db, "SELECT name FROM sqlite_temp_master").empty());
}

// Compares indexes, triggers and views by name, owning table and, for indexes, their flags and
// columns. The condition of a partial index and the body of a trigger are not compared here; a
// change to either inside a migration text is caught by the pinned checksums instead.
TEST_F(StoreSchemaTest, NewStoreHasTheNamedIndexesTriggersAndView) {
  // name|table|unique|partial|columns
  const std::set<std::string> indexes = {
      "nodes_project|nodes|0|0|project_id",
      "nodes_thread|nodes|0|0|thread_id",
      "nodes_unique_leased_action|nodes|1|1|leased_action_id",
      "interaction_input_identity|nodes|1|1|thread_id,input_identity",
      "edges_endpoints|edges|0|0|project_id,thread_id,left_id,right_id",
      "accepted_project_edges|edges|1|1|project_id,left_id,right_id",
      "accepted_standalone_edges|edges|1|1|thread_id,left_id,right_id",
      "actions_source|actions|0|0|project_id,thread_id,source_node_id",
      "actions_source_layer|actions|0|0|owner_interaction_id,source_layer_id",
      "actions_target_relation|actions|0|0|owner_interaction_id,target_layer_id,relation",
      "personal_presentation_attachment_versions|personal_presentation_attachments|0|0|version_interaction_node_id",
      "interaction_context_one_target_per_interaction|interaction_context_actions|1|0|interaction_node_id,"
      "target_node_id",
      "interaction_context_position|interaction_context_actions|1|0|interaction_node_id,position",
      "graph_projection_outbox_completion|graph_projection_outbox|0|0|interaction_node_id,sequence",
      "interaction_input_children_parent|interaction_input_children|0|0|parent_interaction_node_id",
      "interaction_input_children_provenance|interaction_input_children|0|0|presenting_interaction_node_id,"
      "presenting_layer_id,action_id",
      "authored_detail_assets_digest|authored_detail_assets|0|0|digest_sha256",
      "graph_icon_assets_identity|graph_icon_assets|1|0|node_id,asset_id",
      "graph_icon_assets_digest|graph_icon_assets|0|0|digest_sha256",
      "durable_invocations_action|durable_invocations|0|0|source_action_id,id",
      "durable_invocations_parent|durable_invocations|0|0|parent_node_id",
      "attached_navigation_actions_interaction|attached_navigation_actions|0|0|interaction_node_id",
      "attached_navigation_actions_node|attached_navigation_actions|0|0|node_id",
  };
  // A set, because the catalogue query has no ORDER BY and the order in which indexes come back
  // does not matter.
  std::set<std::string> actual_indexes;
  // The uniqueness and partial flags are not columns of sqlite_master, so each index is joined to
  // the index list of its own table. The word unique is an SQL keyword and must be quoted to be
  // read as a column name. Indexes named sqlite_autoindex_ are the ones SQLite makes for PRIMARY
  // KEY and UNIQUE clauses, so they are skipped and only indexes made by name remain.
  for (const auto& line : rows(*db,
                               "SELECT m.name, m.tbl_name, l.\"unique\", l.partial FROM sqlite_master m "
                               "JOIN pragma_index_list(m.tbl_name) l ON l.name = m.name "
                               "WHERE m.type = 'index' AND m.name NOT LIKE 'sqlite_autoindex_%'")) {
    // The name is the first cell, the text before the first bar, and is needed alone to ask for
    // the columns of the index.
    const auto name = line.substr(0, line.find('|'));
    std::string columns;
    // Column order decides which lookups an index can serve, so the names are read by their
    // sequence number and joined without sorting.
    for (const auto& column : rows(*db, fmt::format("SELECT name FROM pragma_index_info('{}') ORDER BY seqno", name))) {
      columns += (columns.empty() ? "" : ",") + column;
    }
    // Appends the columns as a fifth cell. The row "interaction_input_identity|nodes|1|1" with
    // columns thread_id and input_identity becomes
    // "interaction_input_identity|nodes|1|1|thread_id,input_identity", a unique and partial index
    // over two columns.
    actual_indexes.insert(line + "|" + columns);
  }
  EXPECT_EQ(actual_indexes, indexes);

  // Each entry is the trigger name and the table it fires on, in the same form the query below
  // returns its rows.
  const std::set<std::string> triggers = {
      "actions_one_active_root_insert|actions",
      "actions_one_active_root_update|actions",
      "imported_provenance_target_insert|actions",
      "imported_provenance_target_update|actions",
      "accepted_invoke_reuse_immutable|actions",
      "interaction_input_identity_pair_insert|nodes",
      "interaction_input_identity_pair_update|nodes",
      "interaction_input_children_immutable_update|interaction_input_children",
      "interaction_input_children_immutable_delete|interaction_input_children",
      "reclaim_deleted_detail_asset_content|authored_detail_assets",
      "reclaim_deleted_icon_asset_content|graph_icon_assets",
      "interaction_permissions_immutable|interaction_permissions",
      "interaction_permissions_no_delete|interaction_permissions",
      "invoke_resolution_no_update|invoke_resolution_transitions",
      "invoke_resolution_no_delete|invoke_resolution_transitions",
      "imported_action_conversion_shape|imported_action_conversions",
      "imported_action_conversion_no_update|imported_action_conversions",
      "imported_action_conversion_no_delete|imported_action_conversions",
      "imported_node_key_scope|imported_node_client_keys",
      "imported_layer_key_scope|imported_layer_client_keys",
      "imported_node_key_no_update|imported_node_client_keys",
      "imported_layer_key_no_update|imported_layer_client_keys",
      "imported_node_key_no_delete|imported_node_client_keys",
      "imported_layer_key_no_delete|imported_layer_client_keys",
      "imported_provenance_layer_shape|imported_provenance_layers",
      "imported_provenance_layer_no_update|imported_provenance_layers",
      "imported_provenance_layer_no_delete|imported_provenance_layers",
      "imported_provenance_no_nodes|layer_nodes",
      "imported_provenance_no_edges|layer_edges",
      "imported_provenance_no_actions|layer_actions",
      "imported_provenance_no_nodes_update|layer_nodes",
      "imported_provenance_no_edges_update|layer_edges",
      "imported_provenance_no_actions_update|layer_actions",
      "completion_contract_update_guard|completion_contracts",
      "completion_contract_delete_guard|completion_contracts",
      "completion_contract_marker_guard|completion_states",
      "durable_invocations_immutable|durable_invocations",
      "durable_invocations_no_delete|durable_invocations",
      "durable_invocations_single_call|durable_invocations",
      "invoke_input_bindings_accepted_insert|invoke_input_bindings",
      "invoke_input_bindings_accepted_delete|invoke_input_bindings",
      "invoke_input_bindings_no_update|invoke_input_bindings",
      "live_answers_immutable|live_answers",
      "live_answers_no_delete|live_answers",
  };
  // A set swallows duplicates just as the map of tables does, so the count shows that no trigger
  // was listed twice.
  ASSERT_EQ(triggers.size(), 44u);
  // Trigger names are unique within a SQLite schema, so turning the rows into a set loses nothing
  // and removes the dependence on catalogue order.
  const auto trigger_rows = rows(*db, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger'");
  EXPECT_EQ(std::set<std::string>(trigger_rows.begin(), trigger_rows.end()), triggers);

  EXPECT_EQ(rows(*db, "SELECT name FROM sqlite_master WHERE type = 'view'"),
            std::vector<std::string>{"action_records"});
  // Every column of actions in table order (reusable, added after the view, included), then the payload.
  EXPECT_EQ(columns_of(*db, "action_records"),
            "id INTEGER, project_id INTEGER, thread_id INTEGER, source_node_id INTEGER, kind TEXT, label TEXT, "
            "target_layer_id INTEGER, interaction_text TEXT, response INTEGER, state TEXT, "
            "owner_interaction_id INTEGER, client_key TEXT, variant TEXT, icon TEXT, description TEXT, "
            "source_layer_id INTEGER, relation TEXT, type_id TEXT, published_revision INTEGER, reusable INTEGER, "
            "input_control TEXT, input_prompt TEXT, input_options_json TEXT, input_minimum_selections INTEGER");
}

// Checks what the first run recorded about itself, the settings of the connection, the rows the
// migrations put in, and that a second run is a no-op.
TEST_F(StoreSchemaTest, NewStoreIsBookkeptInWriteAheadLogMode) {
  std::vector<std::int64_t> versions;
  // Versions 22 and 23 do not exist, so 1 to 43 leaves 41 numbers, the count expected of the
  // bookkeeping below. A new migration means raising the upper bound here, that count, and the
  // list of pins in the next test.
  for (std::int64_t v = 1; v <= 43; ++v) {
    if (v != 22 && v != 23) versions.push_back(v);
  }
  // Vectors compare by position, so the versions must have been reported in ascending order as
  // well as completely.
  EXPECT_EQ(applied, versions);

  auto bookkeeping = sqlite::applied_migrations(*db);
  ASSERT_TRUE(bookkeeping) << bookkeeping.error().text();
  // Fatal, because the loop below reads this list by position.
  ASSERT_EQ(bookkeeping->size(), 41u);
  const auto& carried = graph_store_migrations();
  // Pairs the two lists by index and not by version. The recorded entries therefore have to come
  // back in the order in which the migrations are carried.
  for (std::size_t i = 0; i < carried.size(); ++i) {
    SCOPED_TRACE(carried[i].version);
    EXPECT_EQ((*bookkeeping)[i].version, carried[i].version);
    EXPECT_EQ((*bookkeeping)[i].description, carried[i].description);
    EXPECT_TRUE((*bookkeeping)[i].success);
    // The stored checksum is compared with one computed afresh from the carried text, the same
    // equality that lets a later run accept an already migrated store.
    EXPECT_EQ((*bookkeeping)[i].checksum, sqlite::migration_checksum(carried[i].sql));
  }

  // WAL mode is stored in the database file, so it outlasts the connection that set it.
  EXPECT_EQ(rows(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // SQLite keeps this setting per connection, and one migration text turns it off and on again.
  // The constraint test relies on it being on, since otherwise its foreign key and cascade cases
  // would not be enforced.
  EXPECT_EQ(rows(*db, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  EXPECT_TRUE(rows(*db, "PRAGMA foreign_key_check").empty());
  // Reads as singleton 1, configuration version 1 and all five switches off. The select uses a
  // star, so an added column changes this text as well.
  EXPECT_EQ(rows(*db, "SELECT * FROM temporal_feature_config"), std::vector<std::string>{"1|1|0|0|0|0|0"});
  // The single row exists from the start, with enabled at 0.
  EXPECT_EQ(rows(*db, "SELECT * FROM interaction_permission_config"), std::vector<std::string>{"1|0"});

  // Opening again applies nothing and finds every checksum equal.
  auto again = runner.run(*pool);
  // Fatal because the report is dereferenced next. SetUp did the first run, so this is the second
  // on the same pool, while the fixture still holds its connection.
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->applied.empty());
}

// A released text is fixed: any change here breaks every store that applied it.
TEST(GraphStoreMigrations, TextsArePinnedByTheirChecksums) {
  // One expected migration. The digest is written as 96 lower case hex digits, the form hex_lower
  // gives for the 48 bytes of SHA-384.
  struct Pin {
    std::int64_t version;
    std::string_view description;
    std::string_view sha384;
  };
  // Listed in the order the migrations are carried, because the comparison goes by index. Versions
  // jump from 21 to 24. A new migration is appended as a new entry; the existing entries stay as
  // they are.
  const Pin pins[] = {
      {1, "graph schema",
       "8fbc2f8c6fcd5b198c2935d41925803626c22e7c6ece785bb84af1793b873c0007884d44274637d11569e0a194a7c2fb"},
      {2, "action presentation",
       "c5540495ab97e677c5b707baa43a4b0b82360386ab17debd486cc2781725f4ec89be7f61f64dbda159d2656912baf647"},
      {3, "navigation relations",
       "e0222dd383c1b5b32031aa4034a4678c31a6b55a5f84b746075b24aaf2fa931819ddcddbe0f66a6c8b5406600fcfc393"},
      {4, "imported conversations",
       "dcbd8c046355048afabaeafd0c7706da709a7093da785459b3e24ebec07b45adabc8eb3185f71cf98f9eb488407c6c12"},
      {5, "interaction action leases",
       "2bf85054e2e49fc8947537f1a4a1bb0db7926a5a789aeac73d39345de535a94e5b6b74b0e851978a8fda93693b619280"},
      {6, "layer layout",
       "c2dbadfa0c9717b92a15baadcab83930a50683a4c955f08455a8fbe47dd88a16ba1e2cfad7a28072ca8555bf7de3f767"},
      {7, "active root action guard",
       "dfd3cc825c6fb63430b109e8a72a30240fdd66f017b038ef13d8e26d6d1a06c7df1c6ef006f87c005de55895f2fa948c"},
      {8, "interaction context actions",
       "8bb1767e44238ae2664b7d34fe6cb9df1e133e8db9a3c752758dda499b071e2f12fac734d5fe88f0a702eb42228611d7"},
      {9, "interaction input identity",
       "f845e0ed9e198bc041bb93c000c980104b3f386de445cefe11ff83221d6ae1923a6a9e0370dd368527209bcd1a30a09e"},
      {10, "personal presentation attachments",
       "0337c9835458e2baaeb5c208df565b1de930e5d940805bf0de3a31e6ae361b0bca3523d8f9becf495ac4a39aef925798"},
      {11, "temporal completions",
       "3a70a3f33d49df1eb799adc811c7130fc752109bd860851606830b40be79992ed51d55c72d3ebe87c52f42fb98979a9e"},
      {12, "input actions",
       "30109c2e51306088dcd1285e82957e73bc592e15fa9eb35a12073f128eb87b5803145afc285c96794d08bdc5277cfc88"},
      {13, "interaction input children",
       "d2470bcf39754b0400d698aab4dac5910a537fd0ae5fad8cf5ff9e903e126ce9dbafa717e7794ac41c9ad3a098d876a7"},
      {14, "imported input children",
       "a16dc0f03ae80aede6aeeac4edd6e76d12dbf49ba530c2eb574ed0775832916c4675aefa58fa774ea564ecac3ee8b928"},
      {15, "repair input action foreign keys",
       "bdca4e04f2398d106760f5ccbc66c42975fa0c318737fda7aa7aa1919d020476eb57e444b9c8d31c80da7f926371ffbf"},
      {16, "search index",
       "aa37f8d513022528e4f156ab78e1425c60b85d2eebc7d9f3eb34a72c9e2457c7149cb9991ca6d2f4332161ba4bbdf19d"},
      {17, "authored node details",
       "3700a2f9fdf939e33ad4416dc83f516ead78f2044a00e834b77cc6bfe97157877b2ee88cb5022f3d2f67213b60b63c38"},
      {18, "authored detail assets",
       "300056107fc8068288a26e3e522c803dc34a0c9e40ebf504b5eb406014c12187a3b0f74202171b97e691843d514a821f"},
      {19, "imported visual asset content",
       "c67fdfc4d9f65b5e9afa057ed085d77dd83e4ac580618d9a113ae15f73f3a096c929ed9b466e3ef343124e89ef739101"},
      {20, "reclaim detail asset content",
       "f031b39314ad316d18dfb8db0938fc6062de9d5e17db9acc0bd02deee1606da250730ca620cdca13ae3e731bfff2baa1"},
      {21, "layer default node",
       "dc3db510ec35a8133242bd7563b2510e63cee790af731c7d67cf17fcd04caf91defe3547bd037597101421db849a26b1"},
      {24, "interaction permissions",
       "aa84e3e2a18702f93539c5e55a70d2988db561d72d9499730004d35e00fd70fa9e819b0080155e1143b682e046bcbfec"},
      {25, "permission delete guard",
       "09560ac8f00c33a1c03c5465d52af0f2eb0e21f718ab85c1e394b0a8923ddc6fe63c20bc06ad2efd3cbc9b4d7d948269"},
      {26, "invoke resolution immutability",
       "fbc3c1f26f93d456ace67b05e58c68e21d5e1a276f5706343022edd331eb69bbe8e47254b671e83dc4aae622414df54f"},
      {27, "attached navigation",
       "f996704e7ef6340afcc80b44ff37949ecf728483a38c4247c8c13510527664eeacea44e9278981cf5cac5d73e2971ff7"},
      {28, "imported action conversions",
       "d717deba5a0aa32cf2d77d3825ea180ac9a6849b26de954ee012239492799eed25c0d885bbbbda5bd3e3aad2609a18bb"},
      {29, "imported provenance layers",
       "cf6cf226542bf0f9ba79b4cc5f77b3a194e6a07b0e018f5309de706fa7a13978c3eb3f1e44560e6ad834c54bb9e3f53c"},
      {30, "layer edge shape",
       "ff2986ef497e639c3750f46decb4480f0a7fff930f7d588e5979be5c6dd777b582ab4688103071e46f5594dce825e733"},
      {31, "layer edge routes",
       "2ddffa3ec8308df5eadc55e03cb345c9dd456b314da2d62435f46416006e627663517a495005fad211ce7ecb42f458cf"},
      {32, "thread icon proposals",
       "2ffdd956b368014f8ec7ec0175412f43814109b7b6fcec3b8a0934a9a71cabf18ff69e2e2c96a2aef4ca4556ebf96eee"},
      {33, "graph image icons",
       "659b2f393df4e8a84ae77e04e2728aacf9f020bb303f439930751c9992ff9aca6ffac606da07aa08cde7d6112a99816a"},
      {34, "artifact layers",
       "cab59feeff42ba92ef6cb6fa10354b75a65538edccecbbdb0242caa3d76a9a7e61bbc6e0ba4d1492643c863419430891"},
      {35, "completion contracts",
       "0f7a2d312942bf9f922254fbe5960e818e7761ca4f55e1f608ae7b97f7f471512a037a22daf91ad42163e0ab4ee6da2b"},
      {36, "durable invocations",
       "00067069444daab49bcacdcc267d23ab9596942e602c1d8cf607685b05cc9d3ca75b063e265d8180ae1413f5f56fe280"},
      {37, "invoke input bindings",
       "ace1f088ebb5211e56eb3077ea46619c497c63958b504fc8ecdaaf124f98c34cac67ae4f31c5e6402489038e3ecc69f2"},
      {38, "inert imported invocations",
       "b651c5f0cb609f36bfa1d98133b58fe9b9234c3dd71d7ef1aeaf89a70f3bc977eb72025863240280e33bcc84688864c1"},
      {39, "invoke reuse policy",
       "9c46ef78ccc042e83fc50ab2be1afc08daf33bcf1d34a8126907c65e310840917e4b9a1c74b11b07b115b021acabcf9f"},
      {40, "live answers",
       "34747636aa3aa3caed803202982a6141d9dd987ef0986162a88317f3fffa36d98fe7e1a14325c1aa0fdc75a6b318b61e"},
      {41, "completion scoped live answers",
       "b1e96bc40c325e251c649ad9b605f35b8fac60ef07f3a77f713e73ba2c8b4a27439a009c464f1b80517ecf3f7ded4e09"},
      {42, "import receipts",
       "8d7aab65ad4c6995f57bd2268baa1da2e0b53b2ba6e21de12e10a93c24b265d46b6b64b0f46a22ed8698fe39da8a84cc"},
      {43, "closure member indexes",
       "80b4be6b05302f7c6cc0d9fb5235d0c1872ea0bba6557283c7e851bd1a72d369f498ceebc982ad0844f03ddb51a6cc46"},
  };
  const auto& carried = graph_store_migrations();
  // Fatal, so the loop cannot read past the end of the pins when a migration was added without
  // one.
  ASSERT_EQ(carried.size(), std::size(pins));
  for (std::size_t i = 0; i < carried.size(); ++i) {
    // Adds the version to each failure message, since the index alone would mislead after the gap:
    // index 21 holds version 24.
    SCOPED_TRACE(carried[i].version);
    EXPECT_EQ(carried[i].version, pins[i].version);
    EXPECT_EQ(carried[i].description, pins[i].description);
    // Hashes the whole text byte for byte, so even a changed space or SQL comment fails. It calls
    // text::sha384 directly and not sqlite::migration_checksum, which the bookkeeping test uses,
    // so a change to that function cannot move the pins.
    EXPECT_EQ(text::hex_lower(text::sha384(carried[i].sql)), pins[i].sha384);
  }
  // Index 11 is version 12 because the numbering has no gap before 22. The assertion after it
  // stops the test if an insertion ever shifts the list.
  const auto& rebuild = carried[11];
  ASSERT_EQ(rebuild.version, 12);
  EXPECT_TRUE(rebuild.sql.starts_with("PRAGMA foreign_keys=OFF;"));
  // The setting stays with the connection, so a text that did not end this way would leave its
  // connection running without foreign keys. The match is exact: even a trailing newline would
  // fail it.
  EXPECT_TRUE(rebuild.sql.ends_with("PRAGMA foreign_keys=ON;"));
}

// The CHECKs, keys and cascades of the final tables, on a small graph.
TEST_F(StoreSchemaTest, ConstraintsHoldOnTheFinalTables) {
  // The seed is committed and each later case starts from it. Interaction 1 owns nodes 2 to 5;
  // layer 1 lists nodes 2 and 3, layer 2 lists node 4, and node 5 is a draft in no layer. Only
  // node 2 has a placement, edge 1 joins 2 and 3, action 1 belongs to layer 1, and action 2 is a
  // context action aimed at node 2 in layer 1. Parents are inserted before the rows naming them,
  // because foreign keys are enforced. The cases refer to these ids by number, so changing one can
  // alter why a case fails.
  ASSERT_TRUE(db->execute_script(R"sql(
INSERT INTO nodes (id, project_id, thread_id, kind, icon, title, detail, state, owner_interaction_id, client_key)
VALUES (1, 7, 1, 'user-interaction', 'chat', 'Ask', 'hello', 'accepted', NULL, NULL),
       (2, 7, 1, 'concept', 'dot', 'A', '', 'accepted', 1, 'a'),
       (3, 7, 1, 'concept', 'dot', 'B', '', 'accepted', 1, 'b'),
       (4, 7, 1, 'concept', 'dot', 'C', '', 'accepted', 1, 'c'),
       (5, 7, 1, 'concept', 'dot', 'D', '', 'draft', 1, 'd');
INSERT INTO layers (id, project_id, thread_id, state, owner_interaction_id, client_key)
VALUES (1, 7, 1, 'accepted', 1, 'l1'), (2, 7, 1, 'accepted', 1, 'l2');
INSERT INTO layer_nodes (layer_id, node_id, position) VALUES (1, 2, 0), (1, 3, 1), (2, 4, 0);
INSERT INTO layer_placements (layer_id, node_id, position, x, y) VALUES (1, 2, 0, 0.5, 0.5);
INSERT INTO edges (id, project_id, thread_id, left_id, right_id, state, owner_interaction_id, client_key)
VALUES (1, 7, 1, 2, 3, 'accepted', 1, 'e1');
INSERT INTO layer_edges (layer_id, edge_id, position) VALUES (1, 1, 0);
INSERT INTO actions (id, project_id, thread_id, source_node_id, kind, label, state, owner_interaction_id, client_key,
                     source_layer_id, type_id)
VALUES (1, 7, 1, 2, 'navigate', 'Open', 'accepted', 1, 'act', 1, 'graph.action'),
       (2, 7, 1, 1, 'navigate', 'Context', 'accepted', 1, 'ctx', NULL, 'interaction.context');
INSERT INTO layer_actions (layer_id, action_id, position) VALUES (1, 1, 0);
INSERT INTO interaction_context_actions
  (action_id, interaction_node_id, target_node_id, source_interaction_node_id, source_layer_id, position)
VALUES (2, 1, 2, 1, 1, 0);
INSERT INTO completion_states (interaction_node_id, lifecycle, head_revision) VALUES (1, 'active', 0);
INSERT INTO current_revisions (interaction_node_id, revision, transition, lifecycle) VALUES (1, 0, 'initial', 'active');
INSERT INTO graph_imports (import_id, source_sha256, project_id, thread_id, created_at)
VALUES ('imp', 'abc', NULL, 9, '2024-01-01T00:00:00Z');
)sql"))
      << "seed";

  // Has the 64 characters of a SHA-256 in hex, so the content cases get past the length rule that
  // 'abc' breaks. It is not the digest of the bytes stored with it, and the 8 MiB case still
  // passes: the tables check the form of a digest, not its match with the content.
  const std::string digest(64, 'a');
  // One statement or short script to try against the seed, with the outcome it must have.
  struct Case {
    const char* name;
    // A string rather than a pointer because some scripts are built with fmt::format around the
    // digest.
    std::string sql;
    const char* failure;  // start of SQLite's message; nullptr when the statement must pass
  };
  // Limits are tried from both sides: 8388608 bytes pass and 8388609 fail; coordinates 1.0 and 0
  // pass while -0.01 and 1.01 fail; revision 1 on base 0 passes but 3 on base 1 fails. Some
  // scripts prepare first, such as deleting the seeded revision 0 so that its replacement meets
  // the CHECK and not a key clash. Edges without a project need their own case: SQLite treats
  // NULLs as distinct in a unique index, so the index on project_id cannot stop them and the one
  // on thread_id must.
  const Case cases[] = {
      {"edge stores its smaller end on the left",
       "INSERT INTO edges (project_id, thread_id, left_id, right_id, state, owner_interaction_id, client_key) "
       "VALUES (7, 1, 3, 2, 'draft', 1, 'e2')",
       "CHECK constraint failed"},
      {"second accepted edge of a pair in a project",
       "INSERT INTO edges (project_id, thread_id, left_id, right_id, state, owner_interaction_id, client_key) "
       "VALUES (7, 1, 2, 3, 'accepted', 1, 'e2')",
       "UNIQUE constraint failed"},
      {"draft and stopped edges of the same pair",
       "INSERT INTO edges (project_id, thread_id, left_id, right_id, state, owner_interaction_id, client_key) "
       "VALUES (7, 1, 2, 3, 'draft', 1, 'e2'), (7, 1, 2, 3, 'stopped', 1, 'e3'), (7, 1, 2, 3, 'draft', 1, 'e4')",
       nullptr},
      {"second accepted edge of a pair in a standalone thread",
       "INSERT INTO edges (project_id, thread_id, left_id, right_id, state, owner_interaction_id, client_key) "
       "VALUES (NULL, 1, 2, 3, 'accepted', 1, 'e2'), (NULL, 1, 2, 3, 'accepted', 1, 'e3')",
       "UNIQUE constraint failed"},
      {"lease without a lease source",
       "INSERT INTO nodes (thread_id, kind, icon, title, detail, state, leased_action_id) "
       "VALUES (1, 'user-interaction', 'i', 't', 'd', 'draft', 1)",
       "CHECK constraint failed"},
      {"lease source without a lease",
       "INSERT INTO nodes (thread_id, kind, icon, title, detail, state, lease_source_interaction_id) "
       "VALUES (1, 'user-interaction', 'i', 't', 'd', 'draft', 1)",
       "CHECK constraint failed"},
      {"an action is leased by one interaction only",
       "INSERT INTO nodes (thread_id, kind, icon, title, detail, state, leased_action_id, "
       "lease_source_interaction_id) VALUES (1, 'user-interaction', 'i', 't', 'd', 'draft', 1, 1), "
       "(1, 'user-interaction', 'i', 't', 'd', 'draft', 1, 1)",
       "UNIQUE constraint failed"},
      {"unknown record state",
       "INSERT INTO layers (thread_id, state, owner_interaction_id, client_key) VALUES (1, 'done', 1, 'lx')",
       "CHECK constraint failed"},
      {"thread id must be positive",
       "INSERT INTO layers (thread_id, state, owner_interaction_id, client_key) VALUES (0, 'draft', 1, 'lx')",
       "CHECK constraint failed"},
      {"placement on the edges of the unit square",
       "INSERT INTO layer_placements (layer_id, node_id, position, x, y) VALUES (1, 3, 1, 1.0, 0)", nullptr},
      {"placement left of the layout", "INSERT INTO layer_placements VALUES (1, 3, 1, -0.01, 0.5)",
       "CHECK constraint failed"},
      {"placement beyond the layout", "INSERT INTO layer_placements VALUES (1, 3, 1, 0.5, 1.01)",
       "CHECK constraint failed"},
      {"placement given as text", "INSERT INTO layer_placements VALUES (1, 3, 1, 'left', 0.5)",
       "CHECK constraint failed"},
      {"placement of a node that is not a member", "INSERT INTO layer_placements VALUES (1, 4, 2, 0.5, 0.5)",
       "FOREIGN KEY constraint failed"},
      {"deleting a node that a layer lists", "DELETE FROM nodes WHERE id = 4", "FOREIGN KEY constraint failed"},
      {"annotation of spaces only", "INSERT INTO interaction_context_annotations VALUES (2, 0, '   ')",
       "CHECK constraint failed"},
      {"annotation with text", "INSERT INTO interaction_context_annotations VALUES (2, 0, ' note ')", nullptr},
      {"context target outside the named layer",
       "INSERT INTO actions (id, thread_id, source_node_id, kind, label, state, owner_interaction_id, client_key, "
       "type_id) VALUES (9, 1, 1, 'navigate', 'C', 'accepted', 1, 'ctx2', 'interaction.context'); "
       "INSERT INTO interaction_context_actions VALUES (9, 1, 4, 1, 1, 1)",
       "FOREIGN KEY constraint failed"},
      {"succeeded completion without a final layer",
       "UPDATE completion_states SET lifecycle = 'succeeded' WHERE interaction_node_id = 1", "CHECK constraint failed"},
      {"succeeded completion whose current is its final layer",
       "UPDATE completion_states SET lifecycle = 'succeeded', current_layer_id = 1, final_layer_id = 1 "
       "WHERE interaction_node_id = 1",
       nullptr},
      {"active completion with a reason",
       "UPDATE completion_states SET safe_reason = 'why' WHERE interaction_node_id = 1", "CHECK constraint failed"},
      {"stopped completion without a reason",
       "UPDATE completion_states SET lifecycle = 'stopped' WHERE interaction_node_id = 1", "CHECK constraint failed"},
      {"revision that skips its predecessor",
       "INSERT INTO current_revisions (interaction_node_id, revision, transition, base_revision, lifecycle, "
       "operation_key) VALUES (1, 3, 'advance', 1, 'active', 'op')",
       "CHECK constraint failed"},
      {"revision 0 with an operation key",
       "DELETE FROM current_revisions; INSERT INTO current_revisions (interaction_node_id, revision, transition, "
       "lifecycle, operation_key) VALUES (1, 0, 'initial', 'active', 'op')",
       "CHECK constraint failed"},
      {"revision without an operation key",
       "INSERT INTO current_revisions (interaction_node_id, revision, transition, base_revision, lifecycle) "
       "VALUES (1, 1, 'advance', 0, 'active')",
       "CHECK constraint failed"},
      {"next revision",
       "INSERT INTO current_revisions (interaction_node_id, revision, transition, base_revision, lifecycle, "
       "operation_key) VALUES (1, 1, 'advance', 0, 'active', 'op')",
       nullptr},
      {"content whose length differs from its byte length",
       fmt::format("INSERT INTO authored_detail_asset_contents VALUES ('{}', 'image/png', 4, x'010203')", digest),
       "CHECK constraint failed"},
      {"digest of the wrong length",
       "INSERT INTO authored_detail_asset_contents VALUES ('abc', 'image/png', 3, x'010203')",
       "CHECK constraint failed"},
      {"imported content of 8 MiB",
       fmt::format("INSERT INTO graph_import_asset_contents VALUES ('imp', '{}', 'image/png', 8388608, "
                   "zeroblob(8388608))",
                   digest),
       nullptr},
      {"imported content over 8 MiB",
       fmt::format("INSERT INTO graph_import_asset_contents VALUES ('imp', '{}', 'image/png', 8388609, "
                   "zeroblob(8388609))",
                   digest),
       "CHECK constraint failed"},
      {"inert invocations that are not a list",
       "UPDATE graph_imports SET inert_invocations_json = '{}' WHERE import_id = 'imp'", "CHECK constraint failed"},
      {"authored detail that is not JSON", "UPDATE nodes SET authored_detail = '{' WHERE id = 2",
       "CHECK constraint failed"},
      {"layer renderer other than artifact", "UPDATE layers SET renderer = 'graph' WHERE id = 1",
       "CHECK constraint failed"},
      {"action kind input", "UPDATE actions SET kind = 'input' WHERE id = 1", nullptr},
      {"unknown action variant", "UPDATE actions SET variant = 'huge' WHERE id = 1", "CHECK constraint failed"},
      {"second temporal configuration row", "INSERT INTO temporal_feature_config VALUES (2, 1, 0, 0, 0, 0, 0)",
       "CHECK constraint failed"},
  };
  // The cases are independent of each other and can be reordered or extended freely, as each is
  // undone before the next begins.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wraps the case so that its rows can be taken back. The AUTOINCREMENT marks live in an
    // ordinary table and roll back too, which keeps the id expected at the end of this test
    // independent of the cases.
    auto transaction = db->begin_write();
    ASSERT_TRUE(transaction) << transaction.error().text();
    auto ran = transaction->execute_script(c.sql);
    // A null failure marks the statements that must succeed. They guard against constraints that
    // are too strict, which the failing cases could not reveal.
    if (c.failure == nullptr) {
      EXPECT_TRUE(ran) << ran.error().text();
    } else {
      ASSERT_FALSE(ran);
      // SQLite puts the table, column or constraint after this prefix, and only the prefix is
      // compared. It shows the kind of rule that fired and not which one, so a new case should
      // break exactly one rule.
      EXPECT_TRUE(ran.error().message.starts_with(c.failure)) << ran.error().message;
    }
    // Needed after failures as well: a failed constraint normally undoes just its own statement
    // and leaves the transaction open, so earlier statements of the same script would otherwise
    // still stand.
    ASSERT_TRUE(transaction->rollback());
  }

  // Cascades: a member row takes its placement along, a layer its member rows.
  auto cascade = db->execute_script(
      "DELETE FROM interaction_context_actions; DELETE FROM actions WHERE id = 2; "
      "DELETE FROM layer_nodes WHERE layer_id = 1 AND node_id = 2");
  // The context row names node 2 in layer 1, the very member being removed, so the script deletes
  // that row and its action first.
  ASSERT_TRUE(cascade) << cascade.error().text();
  // The seed had a single placement, for node 2 in layer 1, and the script never touched that
  // table. An empty result can therefore only come from the cascade.
  EXPECT_TRUE(rows(*db, "SELECT * FROM layer_placements").empty());
  // Action 1 names layer 1 as its source layer, so it is moved to layer 2 before layer 1 goes.
  cascade = db->execute_script("UPDATE actions SET source_layer_id = 2 WHERE id = 1; DELETE FROM layers WHERE id = 1");
  ASSERT_TRUE(cascade) << cascade.error().text();
  // Of the three seeded members, node 2 was deleted above, node 3 goes with layer 1 and node 4
  // stays in layer 2, which leaves 1. The only edge and action memberships belonged to layer 1, so
  // both counts are 0.
  EXPECT_EQ(rows(*db,
                 "SELECT (SELECT count(*) FROM layer_nodes), (SELECT count(*) FROM layer_edges), "
                 "(SELECT count(*) FROM layer_actions)"),
            std::vector<std::string>{"1|0|0"});

  // Ids are never reused, even after the highest row is deleted.
  ASSERT_TRUE(db->execute_script("DELETE FROM nodes WHERE id = 5"));
  // Takes over the client key 'd' of the node just deleted and gives no id, so SQLite has to
  // choose one.
  ASSERT_TRUE(
      db->execute("INSERT INTO nodes (thread_id, kind, icon, title, detail, state, owner_interaction_id, "
                  "client_key) VALUES (1, 'concept', 'dot', 'D', '', 'draft', 1, 'd')"));
  // The highest remaining id is 4, so a plain rowid table would hand out 5 again. AUTOINCREMENT
  // remembers the highest id ever stored, including those given explicitly in the seed, and
  // continues with 6. The value is per connection, so it must be read from the one that did the
  // insert.
  EXPECT_EQ(db->last_insert_rowid(), 6);
}

}  // namespace storage_schema_test
}  // namespace vostrek::graph::storage
