/*
 * Checks the triggers that the graph store migrations install, by running raw SQL against a
 * freshly migrated SQLite file. The fixture applies the migrations and then the seed script, so
 * the seed rows pass under the same triggers as the tests. One test walks a table of statements,
 * each in its own rolled-back write transaction, and compares the set of triggers that refused
 * something with the trigger names stored in the schema. The others follow shared asset contents
 * until their last reference goes, remove a whole imported conversation, and check what a guard
 * sees inside an open transaction. The expectations lean on exact seed ids, so a change to a seed
 * row can alter what a case proves.
 */
#include "testing/temp_dir.h"
#include "graph/storage/sqlite/migrations.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "support/sqlite/connection.h"
#include "support/sqlite/transaction.h"

namespace vostrek::graph::storage {
namespace storage_triggers_test {

using vostrek::testing::TempDir;

// Thread 1 is native; thread 2 holds the imported conversation "imp".
constexpr std::string_view graph = R"sql(
INSERT INTO graph_imports (import_id, source_sha256, thread_id, created_at) VALUES ('imp', 's', 2, 'now');

INSERT INTO nodes (id, thread_id, kind, icon, title, detail, state, owner_interaction_id, client_key) VALUES
  (1, 1, 'user-interaction', 'chat', 'Ask', 'hi', 'accepted', NULL, NULL),
  (2, 1, 'place', 'pin', 'A', '', 'accepted', 1, 'a'),
  (3, 1, 'place', 'pin', 'B', '', 'accepted', 1, 'b'),
  (4, 1, 'user-interaction', 'chat', 'Follow-up', 'more', 'accepted', NULL, NULL),
  (5, 1, 'user-interaction', 'chat', 'Call 1', '', 'accepted', NULL, NULL),
  (6, 1, 'user-interaction', 'chat', 'Call 2', '', 'accepted', NULL, NULL),
  (7, 1, 'user-interaction', 'chat', 'Call 3', '', 'accepted', NULL, NULL),
  (10, 2, 'user-interaction', 'chat', 'Imported', 'hi', 'accepted', NULL, NULL),
  (11, 2, 'place', 'pin', 'C', '', 'accepted', 10, 'c'),
  (12, 2, 'place', 'pin', 'Draft', '', 'draft', 10, 'd'),
  (13, 2, 'place', 'pin', 'E', '', 'accepted', 10, 'e');

INSERT INTO layers (id, thread_id, state, owner_interaction_id, client_key) VALUES
  (1, 1, 'accepted', 1, 'l1'),
  (2, 1, 'accepted', 1, 'l2'),
  (10, 2, 'accepted', 10, 'l10'),
  (11, 2, 'accepted', 10, 'l11'),
  (12, 2, 'accepted', 10, 'l12'),
  (13, 2, 'draft', 10, 'l13'),
  (14, 2, 'accepted', 10, 'l14');
INSERT INTO layer_nodes VALUES (1, 2, 0), (1, 3, 1), (10, 11, 0), (10, 13, 1);
INSERT INTO edges (id, thread_id, left_id, right_id, state, owner_interaction_id, client_key)
VALUES (1, 2, 11, 13, 'accepted', 10, 'e1');
INSERT INTO layer_edges VALUES (10, 1, 0);

INSERT INTO actions (id, thread_id, source_node_id, kind, label, target_layer_id, interaction_text, state,
                     owner_interaction_id, client_key, source_layer_id, relation, type_id, reusable) VALUES
  (1, 1, 1, 'navigate', 'Root', 1, NULL, 'draft', 1, 'root', NULL, 'expand', 'graph.action', NULL),
  (2, 1, 2, 'invoke', 'Once', NULL, 'Do it', 'draft', 1, 'once', 1, NULL, 'graph.action', 0),
  (3, 1, 2, 'invoke', 'Draft', NULL, 'Do it', 'draft', 1, 'draft', 1, NULL, 'graph.action', NULL),
  (4, 1, 3, 'input', 'Ask A', NULL, NULL, 'accepted', 1, 'in-a', 1, NULL, 'graph.action', NULL),
  (5, 1, 3, 'input', 'Ask B', NULL, NULL, 'draft', 1, 'in-b', 1, NULL, 'graph.action', NULL),
  (6, 1, 1, 'navigate', 'Old root', 2, NULL, 'stopped', 1, 'old-root', NULL, 'expand', 'graph.action', NULL),
  (7, 1, 4, 'navigate', 'Context', NULL, NULL, 'accepted', 4, 'ctx', NULL, NULL, 'interaction.context', NULL),
  (10, 2, 11, 'navigate', 'Converted', 10, NULL, 'accepted', 10, 'conv', 10, 'expand', 'graph.action', NULL),
  (11, 2, 11, 'navigate', 'Reference', 10, NULL, 'accepted', 10, 'ref', 10, 'reference', 'graph.action', NULL),
  (12, 2, 11, 'navigate', 'Convertible', 10, NULL, 'accepted', 10, 'conv2', 10, 'expand', 'graph.action', NULL),
  (13, 2, 11, 'navigate', 'To 14', 14, NULL, 'accepted', 10, 'to14', 10, 'expand', 'graph.action', NULL),
  (14, 1, 2, 'navigate', 'Native', 2, NULL, 'accepted', 1, 'native', 1, 'expand', 'graph.action', NULL);
INSERT INTO input_action_payloads VALUES (4, 'text', 'A?', '[]', NULL), (5, 'text', 'B?', '[]', NULL);
INSERT INTO layer_actions VALUES (10, 10, 0);
INSERT INTO invoke_input_bindings VALUES (2, 4, 0), (3, 5, 0);
UPDATE actions SET state = 'accepted' WHERE id = 2;

INSERT INTO interaction_input_children (id, parent_interaction_node_id, position, presenting_interaction_node_id,
  presenting_layer_id, action_id, source_node_id, action_snapshot_json, value_snapshot_json, attempt_key,
  authority_digest, semantic_digest) VALUES
  (1, 4, 0, 1, 1, 4, 3, '{}', '"x"', 'attempt', 'sha256:a', 'sha256:s'),
  (2, 10, 0, 10, 10, 11, 11, '{}', '"y"', 'attempt', 'sha256:a', 'sha256:s');

INSERT INTO interaction_permissions VALUES (4, '{"version":1}');
INSERT INTO invoke_resolution_transitions VALUES (2, 5, 2);
INSERT INTO imported_action_conversions VALUES (10, 'imp', 10);
INSERT INTO imported_node_client_keys VALUES (11, 'imp', 'orig-c');
INSERT INTO imported_layer_client_keys VALUES (10, 'imp', 'orig-l10'), (12, 'imp', 'orig-l12');
INSERT INTO imported_provenance_layers VALUES (12, 'imp');

INSERT INTO completion_contracts VALUES (1, '{}'), (10, '{}');
INSERT INTO completion_states (interaction_node_id, lifecycle, head_revision, completion_contract_digest)
VALUES (1, 'active', 0, 'sha256:v1:one'), (4, 'active', 0, NULL);

INSERT INTO durable_invocations VALUES (1, 1, 2, 2, 'k1', '{}', 5), (2, 1, 3, 2, 'k2', '{}', 6);
INSERT INTO live_answers VALUES (1, 1, 1, 0, 0, 1, 4, 'op-1', '{}', '{}');
)sql";

// GoogleTest builds a new fixture for each test, so each one starts from its own database file
// with the same seed, and committed changes such as those in the last test never reach another.
class StoreTriggerTest : public ::testing::Test {
 protected:
  // A fatal assertion in here makes GoogleTest skip the test body, so the tests can dereference db
  // without checking it.
  void SetUp() override {
    auto opened = sqlite::Connection::open({.path = dir.path / "graph.sqlite3"});
    ASSERT_TRUE(opened) << opened.error().text();
    // The connection is moved into the optional because opening can fail, and only SetUp, not a
    // member initializer, can report that through an assertion.
    db.emplace(std::move(*opened));
    // The migrations must run before the seed: they create both the tables and the triggers, so
    // every seed row has to satisfy the guards as well.
    auto migrated = sqlite::MigrationRunner(graph_store_migrations()).apply(*db);
    ASSERT_TRUE(migrated) << migrated.error().text();
    // The order inside the seed matters. Action 2 goes in as a draft, receives its input binding
    // (2, 4, 0), and is only then set to accepted, because the guards refuse a new binding on an
    // accepted invoke. Action 3 stays a draft with binding (3, 5, 0), which gives the cases a
    // counterpart that may still change.
    auto seeded = db->execute_script(graph);
    ASSERT_TRUE(seeded) << seeded.error().text();
  }

  // Reads the first column of the first row only, so the query must yield a single integer. An
  // empty value turns into -1, which no count(*) can equal, so the caller's comparison fails
  // instead of passing by accident.
  std::int64_t count(std::string_view sql) {
    auto statement = db->query(sql);
    EXPECT_TRUE(statement) << statement.error().text();
    auto row = statement->step();
    // Two checks in one: the step itself succeeded, and it delivered a row rather than the end of
    // the results.
    EXPECT_TRUE(row && *row);
    return (*row)->get<std::int64_t>(0).value_or(-1);
  }

  TempDir dir;
  // Empty until SetUp has opened the file. Members are destroyed in reverse order of declaration,
  // so keeping this after dir makes the connection go before the directory that holds its file.
  std::optional<sqlite::Connection> db;
};

// Runs each case on the untouched seed and collects the triggers that refused with the expected
// text. The closing comparison with the schema turns the table into a coverage check: a guard
// without a refusing case fails the test, even if all the listed cases behave.
TEST_F(StoreTriggerTest, GuardsRefuseWithTheirTextsAndLetTheRestThrough) {
  struct Case {
    // Must be spelled exactly as in the schema, since refused_by is compared with the names in
    // sqlite_master. A passing case names the trigger it comes close to, but earns it no credit.
    const char* trigger;
    // May hold several statements, the earlier ones preparing the state for the last. Stopping
    // action 1 first, for example, frees node 1 for the new root 'Second', which is refused while
    // action 1 is a draft root.
    const char* sql;
    // Compared with the whole error message, so rewording a trigger's text means changing it here
    // too.
    const char* refusal;  // nullptr: the statement passes
  };
  // Refusals mostly sit beside near misses that pass, which pins down where a rule ends. For
  // imported_provenance_layer_shape, layer 10 already has nodes and is a target, 13 is a draft, 2
  // belongs to the native thread and 14 is the target of action 13, so all four are refused; layer
  // 11 has none of these traits and passes. For imported_action_conversion_shape, action 11 is a
  // 'reference', action 12 with layer 11 misses its real target 10, and action 14 is native, while
  // action 12 with layer 10 passes until it gets an interaction text.
  const Case cases[] = {
      {"actions_one_active_root_insert",
       "INSERT INTO actions (thread_id, source_node_id, kind, label, state, owner_interaction_id, client_key) "
       "VALUES (1, 1, 'navigate', 'Second', 'draft', 1, 'second')",
       "root_action_already_exists"},
      {"actions_one_active_root_insert",
       "INSERT INTO actions (thread_id, source_node_id, kind, label, state, owner_interaction_id, client_key, type_id) "
       "VALUES (1, 1, 'navigate', 'Context', 'accepted', 1, 'ctx', 'interaction.context')",
       nullptr},
      {"actions_one_active_root_insert",
       "UPDATE actions SET state = 'stopped' WHERE id = 1; "
       "INSERT INTO actions (thread_id, source_node_id, kind, label, state, owner_interaction_id, client_key) "
       "VALUES (1, 1, 'navigate', 'Second', 'draft', 1, 'second')",
       nullptr},
      {"actions_one_active_root_insert",
       "INSERT INTO actions (thread_id, source_node_id, kind, label, state, owner_interaction_id, client_key) "
       "VALUES (1, 4, 'navigate', 'First root beside a context', 'draft', 4, 'root')",
       nullptr},
      {"actions_one_active_root_update", "UPDATE actions SET state = 'draft' WHERE id = 6",
       "root_action_already_exists"},
      {"actions_one_active_root_update", "UPDATE actions SET type_id = 'graph.action' WHERE id = 7", nullptr},
      {"actions_one_active_root_update", "UPDATE actions SET state = 'accepted', label = 'Root!' WHERE id = 1",
       nullptr},
      {"imported_provenance_target_insert",
       "INSERT INTO actions (thread_id, source_node_id, kind, label, target_layer_id, state, owner_interaction_id, "
       "client_key, source_layer_id) VALUES (2, 11, 'navigate', 'To 12', 12, 'draft', 10, 'to12', 10)",
       "imported_provenance_layer_is_not_target"},
      {"imported_provenance_target_insert",
       "INSERT INTO actions (thread_id, source_node_id, kind, label, target_layer_id, state, owner_interaction_id, "
       "client_key, source_layer_id) VALUES (2, 11, 'navigate', 'To 11', 11, 'draft', 10, 'to11', 10)",
       nullptr},
      {"imported_provenance_target_update", "UPDATE actions SET target_layer_id = 12 WHERE id = 11",
       "imported_provenance_layer_is_not_target"},
      {"imported_provenance_target_update", "UPDATE actions SET target_layer_id = 11 WHERE id = 11", nullptr},
      {"accepted_invoke_reuse_immutable", "UPDATE actions SET reusable = 1 WHERE id = 2",
       "accepted invoke reuse policy is immutable"},
      {"accepted_invoke_reuse_immutable", "UPDATE actions SET reusable = 0 WHERE id = 4",
       "accepted invoke reuse policy is immutable"},
      {"accepted_invoke_reuse_immutable", "UPDATE actions SET reusable = NULL WHERE id = 2",
       "accepted invoke reuse policy is immutable"},
      {"accepted_invoke_reuse_immutable", "UPDATE actions SET reusable = 0, label = 'Same' WHERE id = 2", nullptr},
      {"accepted_invoke_reuse_immutable", "UPDATE actions SET reusable = 1 WHERE id = 3", nullptr},
      {"interaction_input_identity_pair_insert",
       "INSERT INTO nodes (thread_id, kind, icon, title, detail, state, input_identity) "
       "VALUES (1, 'user-interaction', 'chat', 't', 'd', 'accepted', 'input-1')",
       "interaction_input_identity_pair_required"},
      {"interaction_input_identity_pair_insert",
       "INSERT INTO nodes (thread_id, kind, icon, title, detail, state, input_digest) "
       "VALUES (1, 'user-interaction', 'chat', 't', 'd', 'accepted', 'sha256:v1:x')",
       "interaction_input_identity_pair_required"},
      {"interaction_input_identity_pair_insert",
       "INSERT INTO nodes (thread_id, kind, icon, title, detail, state, input_identity, input_digest) "
       "VALUES (1, 'user-interaction', 'chat', 't', 'd', 'accepted', 'input-1', 'sha256:v1:x')",
       nullptr},
      {"interaction_input_identity_pair_update", "UPDATE nodes SET input_digest = 'sha256:v1:x' WHERE id = 4",
       "interaction_input_identity_pair_required"},
      {"interaction_input_identity_pair_update",
       "UPDATE nodes SET input_identity = 'input-4', input_digest = 'sha256:v1:x' WHERE id = 4", nullptr},
      {"interaction_input_children_immutable_update",
       "UPDATE interaction_input_children SET attempt_key = 'other' WHERE id = 1", "interaction_input_child_immutable"},
      {"interaction_input_children_immutable_update",
       "UPDATE interaction_input_children SET attempt_key = 'other' WHERE id = 2", "interaction_input_child_immutable"},
      {"interaction_input_children_immutable_delete", "DELETE FROM interaction_input_children WHERE id = 1",
       "interaction_input_child_immutable"},
      {"interaction_input_children_immutable_delete", "DELETE FROM interaction_input_children WHERE id = 2", nullptr},
      {"interaction_permissions_immutable", "UPDATE interaction_permissions SET description = '{}'",
       "immutable_interaction_permissions"},
      {"interaction_permissions_no_delete", "DELETE FROM interaction_permissions", "immutable_interaction_permissions"},
      {"interaction_permissions_no_delete", "INSERT INTO interaction_permissions VALUES (1, '{}')", nullptr},
      {"invoke_resolution_no_update", "UPDATE invoke_resolution_transitions SET target_layer_id = 1",
       "immutable_invoke_resolution"},
      {"invoke_resolution_no_delete", "DELETE FROM invoke_resolution_transitions", "immutable_invoke_resolution"},
      {"imported_action_conversion_shape", "INSERT INTO imported_action_conversions VALUES (11, 'imp', 10)",
       "invalid_imported_action_conversion"},
      {"imported_action_conversion_shape", "INSERT INTO imported_action_conversions VALUES (12, 'imp', 11)",
       "invalid_imported_action_conversion"},
      {"imported_action_conversion_shape", "INSERT INTO imported_action_conversions VALUES (14, 'imp', 2)",
       "invalid_imported_action_conversion"},
      {"imported_action_conversion_shape",
       "UPDATE actions SET interaction_text = 'Go' WHERE id = 12; "
       "INSERT INTO imported_action_conversions VALUES (12, 'imp', 10)",
       "invalid_imported_action_conversion"},
      {"imported_action_conversion_shape", "INSERT INTO imported_action_conversions VALUES (12, 'imp', 10)", nullptr},
      {"imported_action_conversion_no_update", "UPDATE imported_action_conversions SET target_layer_id = 11",
       "immutable_imported_action_conversion"},
      {"imported_action_conversion_no_delete", "DELETE FROM imported_action_conversions",
       "immutable_imported_action_conversion"},
      {"imported_action_conversion_no_delete", "DELETE FROM layer_actions; DELETE FROM actions WHERE id = 10", nullptr},
      {"imported_node_key_scope", "INSERT INTO imported_node_client_keys VALUES (2, 'imp', 'native')",
       "invalid_imported_node_key"},
      {"imported_node_key_scope", "INSERT INTO imported_node_client_keys VALUES (12, 'imp', 'draft')",
       "invalid_imported_node_key"},
      {"imported_node_key_scope", "INSERT INTO imported_node_client_keys VALUES (13, 'imp', 'orig-e')", nullptr},
      {"imported_layer_key_scope", "INSERT INTO imported_layer_client_keys VALUES (1, 'imp', 'native')",
       "invalid_imported_layer_key"},
      {"imported_layer_key_scope", "INSERT INTO imported_layer_client_keys VALUES (13, 'imp', 'draft')",
       "invalid_imported_layer_key"},
      {"imported_layer_key_scope", "INSERT INTO imported_layer_client_keys VALUES (11, 'imp', 'orig-l11')", nullptr},
      {"imported_node_key_no_update", "UPDATE imported_node_client_keys SET client_key = 'x'",
       "immutable_imported_node_key"},
      {"imported_layer_key_no_update", "UPDATE imported_layer_client_keys SET client_key = 'x' WHERE layer_id = 10",
       "immutable_imported_layer_key"},
      {"imported_node_key_no_delete", "DELETE FROM imported_node_client_keys", "immutable_imported_node_key"},
      {"imported_layer_key_no_delete", "DELETE FROM imported_layer_client_keys WHERE layer_id = 10",
       "immutable_imported_layer_key"},
      {"imported_provenance_layer_shape", "INSERT INTO imported_provenance_layers VALUES (10, 'imp')",
       "invalid_imported_provenance_layer"},
      {"imported_provenance_layer_shape", "INSERT INTO imported_provenance_layers VALUES (13, 'imp')",
       "invalid_imported_provenance_layer"},
      {"imported_provenance_layer_shape", "INSERT INTO imported_provenance_layers VALUES (2, 'imp')",
       "invalid_imported_provenance_layer"},
      {"imported_provenance_layer_shape", "INSERT INTO imported_provenance_layers VALUES (14, 'imp')",
       "invalid_imported_provenance_layer"},
      {"imported_provenance_layer_shape", "INSERT INTO imported_provenance_layers VALUES (11, 'imp')", nullptr},
      {"imported_provenance_layer_no_update", "UPDATE imported_provenance_layers SET import_id = 'imp'",
       "immutable_imported_provenance_layer"},
      {"imported_provenance_layer_no_delete", "DELETE FROM imported_provenance_layers",
       "immutable_imported_provenance_layer"},
      {"imported_provenance_no_nodes", "INSERT INTO layer_nodes VALUES (12, 11, 0)",
       "imported_provenance_layer_has_no_topology"},
      {"imported_provenance_no_nodes", "INSERT INTO layer_nodes VALUES (11, 11, 0)", nullptr},
      {"imported_provenance_no_edges", "INSERT INTO layer_edges VALUES (12, 1, 0)",
       "imported_provenance_layer_has_no_topology"},
      {"imported_provenance_no_edges", "INSERT INTO layer_edges VALUES (11, 1, 0)", nullptr},
      {"imported_provenance_no_actions", "INSERT INTO layer_actions VALUES (12, 12, 0)",
       "imported_provenance_layer_has_no_topology"},
      {"imported_provenance_no_actions", "INSERT INTO layer_actions VALUES (11, 12, 0)", nullptr},
      {"imported_provenance_no_nodes_update", "UPDATE layer_nodes SET layer_id = 12 WHERE layer_id = 10",
       "imported_provenance_layer_has_no_topology"},
      {"imported_provenance_no_nodes_update", "UPDATE layer_nodes SET layer_id = 11 WHERE layer_id = 10", nullptr},
      {"imported_provenance_no_edges_update", "UPDATE layer_edges SET layer_id = 12",
       "imported_provenance_layer_has_no_topology"},
      {"imported_provenance_no_edges_update", "UPDATE layer_edges SET layer_id = 11", nullptr},
      {"imported_provenance_no_actions_update", "UPDATE layer_actions SET layer_id = 12",
       "imported_provenance_layer_has_no_topology"},
      {"imported_provenance_no_actions_update", "UPDATE layer_actions SET layer_id = 11", nullptr},
      {"completion_contract_update_guard",
       "UPDATE completion_contracts SET description = '[]' WHERE "
       "interaction_node_id = 10",
       "CompletionContract is immutable"},
      {"completion_contract_delete_guard", "DELETE FROM completion_contracts WHERE interaction_node_id = 1",
       "CompletionContract is immutable"},
      {"completion_contract_delete_guard", "DELETE FROM completion_contracts WHERE interaction_node_id = 10", nullptr},
      {"completion_contract_marker_guard",
       "UPDATE completion_states SET completion_contract_digest = 'sha256:v1:two' WHERE interaction_node_id = 1",
       "CompletionContract identity is immutable"},
      {"completion_contract_marker_guard",
       "UPDATE completion_states SET completion_contract_digest = NULL WHERE interaction_node_id = 1",
       "CompletionContract identity is immutable"},
      {"completion_contract_marker_guard",
       "UPDATE completion_states SET completion_contract_digest = 'sha256:v1:one', head_revision = 1 "
       "WHERE interaction_node_id = 1",
       nullptr},
      {"completion_contract_marker_guard",
       "UPDATE completion_states SET completion_contract_digest = 'sha256:v1:four' WHERE interaction_node_id = 4",
       nullptr},
      {"durable_invocations_immutable", "UPDATE durable_invocations SET action_snapshot = '[]' WHERE id = 1",
       "durable invocation identity is immutable"},
      {"durable_invocations_no_delete", "DELETE FROM durable_invocations WHERE id = 2",
       "durable invocation history is immutable"},
      {"durable_invocations_single_call", "INSERT INTO durable_invocations VALUES (3, 1, 2, 2, 'k3', '{}', 7)",
       "single-call Invoke already has an Invocation"},
      {"durable_invocations_single_call", "INSERT INTO durable_invocations VALUES (3, 1, 3, 2, 'k3', '{}', 7)",
       nullptr},
      {"invoke_input_bindings_accepted_insert", "INSERT INTO invoke_input_bindings VALUES (2, 5, 1)",
       "accepted invoke input bindings are immutable"},
      {"invoke_input_bindings_accepted_insert", "INSERT INTO invoke_input_bindings VALUES (3, 4, 1)", nullptr},
      {"invoke_input_bindings_accepted_insert", "INSERT INTO invoke_input_bindings VALUES (99, 4, 0)",
       "FOREIGN KEY constraint failed"},
      {"invoke_input_bindings_accepted_delete", "DELETE FROM invoke_input_bindings WHERE invoke_action_id = 2",
       "accepted invoke input bindings are immutable"},
      {"invoke_input_bindings_accepted_delete", "DELETE FROM invoke_input_bindings WHERE invoke_action_id = 3",
       nullptr},
      {"invoke_input_bindings_no_update", "UPDATE invoke_input_bindings SET position = 4 WHERE invoke_action_id = 3",
       "replace draft invoke input bindings explicitly"},
      {"live_answers_immutable", "UPDATE live_answers SET receipt_json = '[]'", "accepted live answers are immutable"},
      {"live_answers_no_delete", "DELETE FROM live_answers", "accepted live answer history is immutable"},
  };

  // A set, because several cases can refuse through the same trigger and one refusal is enough for
  // coverage.
  std::set<std::string> refused_by;
  for (const auto& c : cases) {
    // Adds the trigger and its SQL to any failure reported in this pass of the loop; otherwise
    // every failure would point at the same few lines.
    SCOPED_TRACE(fmt::format("{}: {}", c.trigger, c.sql));
    // A transaction per case keeps the cases independent of their order. Durable invocation 3, for
    // example, is inserted by more than one case, and many cases rely on action 1 still being the
    // draft root of node 1.
    auto transaction = db->begin_write();
    ASSERT_TRUE(transaction) << transaction.error().text();
    auto ran = transaction->execute_script(c.sql);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(ran) << ran.error().text();
    } else {
      // Fatal, because the lines below read the error, which exists only if the script failed.
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().message, c.refusal);
      // A foreign key refusal is no credit for the trigger the case sits under.
      if (ran.error().message == c.refusal && !ran.error().message.starts_with("FOREIGN KEY")) {
        // Credit goes to the name written in the case, on the strength of the message alone. Six
        // guards share the text imported_provenance_layer_has_no_topology, so the SQL of a case
        // has to be the kind of write its named trigger watches.
        refused_by.insert(c.trigger);
      }
    }
    // Restores the seed after refusals and passes alike. It is fatal because a case left in effect
    // would distort all the later ones.
    ASSERT_TRUE(transaction->rollback());
  }

  // Every guard of the schema has refused something above.
  std::set<std::string> guards;
  // Takes the names from the database itself, so a trigger added by a migration shows up here
  // without anyone listing it. Names matching reclaim_% are left out, and those triggers need no
  // refusing case.
  auto names = db->query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name NOT LIKE 'reclaim_%'");
  ASSERT_TRUE(names);
  while (auto row = names->step().value()) guards.insert(row->get<std::string>(0).value());
  // Pins the number of guards. Without it, dropping a trigger together with its cases would leave
  // both sets equal and go unnoticed. Adding a guard means raising this number and writing a case
  // that it refuses.
  EXPECT_EQ(guards.size(), 42u);
  // Works in both directions: a guard that refused nothing is missing on the left, and a
  // misspelled trigger name in a refusing case is missing on the right.
  EXPECT_EQ(refused_by, guards);
}

// Follows one content row through its three references: the photos on nodes 2 and 3 and the icon
// on node 11. The references go in two different orders, so that once a detail asset and once an
// icon is the last holder.
TEST_F(StoreTriggerTest, SharedContentGoesWithItsLastAssetOrIcon) {
  // 64 characters is the length of a SHA-256 digest in hex. What matters for the test is that
  // referencing rows repeat the same string and that the two strings differ.
  const std::string shared(64, 'a');
  const std::string own(64, 'b');
  // The digest {0} fills the shared content row and its three references; {1} fills the second
  // content row and the sketch that alone refers to it.
  auto seeded = db->execute_script(fmt::format(R"sql(
INSERT INTO authored_detail_asset_contents VALUES ('{0}', 'image/png', 2, x'0102'), ('{1}', 'image/svg+xml', 1, x'03');
INSERT INTO authored_detail_assets VALUES (2, 'photo', '{0}', 'image/png', 2, 'user', 'photo.png'),
                                          (3, 'photo', '{0}', 'image/png', 2, 'user', 'photo.png'),
                                          (3, 'sketch', '{1}', 'image/svg+xml', 1, 'system', 'sketch.svg');
INSERT INTO graph_icon_assets VALUES (11, 'icon', '{0}', 'image/png', 2, 'user', 'icon.png');
)sql",
                                               shared, own));
  ASSERT_TRUE(seeded) << seeded.error().text();
  // Counts contents, not references: 2 means both the shared and the own content are stored.
  const auto contents = [&] { return count("SELECT count(*) FROM authored_detail_asset_contents"); };

  // The assertion inside returns from the lambda only, so after a failed statement the test
  // carries on to the next expectation.
  const auto run = [&](const char* sql) {
    auto ran = db->execute_script(sql);
    ASSERT_TRUE(ran) << sql << ": " << ran.error().text();
  };
  run("DELETE FROM graph_icon_assets");
  EXPECT_EQ(contents(), 2);  // detail assets still name it
  run("DELETE FROM authored_detail_assets WHERE node_id = 2");
  EXPECT_EQ(contents(), 2);  // node 3 still names it
  // Brings the icon back while node 3 still holds the photo, so that the next delete removes the
  // last detail asset and leaves the icon as sole holder. The formatted string lives until the end
  // of the full expression, which keeps the c_str() pointer valid during the call.
  run(fmt::format("INSERT INTO graph_icon_assets VALUES (11, 'icon', '{}', 'image/png', 2, 'user', 'icon.png')", shared)
          .c_str());
  run("DELETE FROM authored_detail_assets WHERE asset_id = 'photo'");
  EXPECT_EQ(contents(), 2);  // the icon still names it
  run("DELETE FROM graph_icon_assets");
  // Asks for the shared digest by name, because the content of the sketch is still stored at this
  // point and the total would be 1.
  EXPECT_EQ(
      count(fmt::format("SELECT count(*) FROM authored_detail_asset_contents WHERE digest_sha256 = '{}'", shared)), 0);
  // Removes the sketch, the one asset left, and with it the last reference to the second content.
  ASSERT_TRUE(db->execute_script("DELETE FROM authored_detail_assets"));
  EXPECT_EQ(contents(), 0);
}

// Some guards refuse a direct delete yet have to let the rows go along with the conversation that
// owns them. This test runs the whole removal of thread 2 in one script and then checks that
// thread 1 lost nothing.
TEST_F(StoreTriggerTest, RemovingAnImportedConversationPassesTheDeleteGuards) {
  // Deletes run from the dependent rows towards what they refer to: layer_actions before actions,
  // actions before the layers they target, and nodes 11 to 13 before node 10, which owns them. The
  // import row goes last. The first two statements are restricted to thread 2 because the guards
  // refuse the same deletes for thread 1.
  auto removed = db->execute_script(R"sql(
DELETE FROM interaction_input_children WHERE parent_interaction_node_id IN (SELECT id FROM nodes WHERE thread_id = 2);
DELETE FROM completion_contracts WHERE interaction_node_id IN (SELECT id FROM nodes WHERE thread_id = 2);
DELETE FROM layer_actions WHERE layer_id IN (SELECT id FROM layers WHERE thread_id = 2);
DELETE FROM actions WHERE thread_id = 2;
DELETE FROM layers WHERE thread_id = 2;
DELETE FROM edges WHERE thread_id = 2;
DELETE FROM nodes WHERE thread_id = 2 AND owner_interaction_id IS NOT NULL;
DELETE FROM nodes WHERE thread_id = 2;
DELETE FROM graph_imports WHERE import_id = 'imp';
)sql");
  ASSERT_TRUE(removed) << removed.error().text();
  // The script names none of these four tables, and their guards refuse direct deletes, so their
  // five seed rows must disappear through the removal of the actions, nodes and layers they belong
  // to. Counts cannot be negative, so a sum of 0 means that each table is empty.
  EXPECT_EQ(count("SELECT (SELECT count(*) FROM imported_action_conversions) + "
                  "(SELECT count(*) FROM imported_node_client_keys) + "
                  "(SELECT count(*) FROM imported_layer_client_keys) + "
                  "(SELECT count(*) FROM imported_provenance_layers)"),
            0);
  // The native thread keeps everything.
  EXPECT_EQ(count("SELECT count(*) FROM completion_contracts"), 1);
  // Child 1 remains, whose parent is node 4 in thread 1; child 2 belonged to the imported node 10.
  EXPECT_EQ(count("SELECT count(*) FROM interaction_input_children"), 1);
}

// A guard reads other tables as the transaction sees them, its own earlier
// writes included.
TEST_F(StoreTriggerTest, GuardsSeeTheTransactionsOwnWrites) {
  auto transaction = db->begin_write();
  ASSERT_TRUE(transaction);
  // Passes because action 3 is still a draft here.
  ASSERT_TRUE(transaction->execute_script("INSERT INTO invoke_input_bindings VALUES (3, 4, 1)"));
  // From here on action 3 counts as accepted, though only within this uncommitted transaction.
  ASSERT_TRUE(transaction->execute_script("UPDATE actions SET state = 'accepted' WHERE id = 3"));
  // The same delete passes on the plain seed, as the case table shows, so the refusal can only
  // come from the update just made.
  auto refused = transaction->execute_script("DELETE FROM invoke_input_bindings WHERE invoke_action_id = 3");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "accepted invoke input bindings are immutable");
  // The refused statement leaves the earlier ones in effect until the caller rolls back.
  EXPECT_EQ(transaction->execute_script("SELECT 1").has_value(), true);
  // Commits despite the refused statement, to show that the earlier writes survive it.
  ASSERT_TRUE(transaction->commit());
  // The two rows are the seeded binding to action 5 and the binding to action 4 added above. A
  // delete that had taken partial effect would leave fewer.
  EXPECT_EQ(count("SELECT count(*) FROM invoke_input_bindings WHERE invoke_action_id = 3"), 2);
}

}  // namespace storage_triggers_test
}  // namespace vostrek::graph::storage
