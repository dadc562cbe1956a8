/*
 * Runs SQL scripts against a fully migrated product database and checks two layers of protection:
 * what SQLite's constraints and triggers do while a statement runs, and what schema::validate says
 * about rows and objects already stored. The table-driven cases go through two fixture helpers
 * that open a write transaction on one shared connection, run the script and let the transaction
 * go uncommitted, so cases can reuse the same ids. Other tests follow the triggers through several
 * statements or compare column lists. Messages are compared in full, so rewording a constraint,
 * trigger or validation text means changing it here too.
 */
#include "app_server/storage/sqlite/schema.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_server/storage/sqlite/store.h"
#include "support/async/blocking_pool.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/pool.h"
#include "support/sqlite/transaction.h"
#include "testing/sql_rows.h"
#include "testing/temp_dir.h"
#include "opened_store.h"

namespace product_schema_test {

using vostrek::app_server::storage::sqlite::SqliteProductStore;
using vostrek::testing::rows;
namespace schema = vostrek::app_server::storage::sqlite::schema;

// Rows most cases build on: a project with two threads, each with messages.
constexpr std::string_view conversation = R"sql(
INSERT INTO projects (id, name, path, created_at, updated_at) VALUES (1, 'app', '/work/app', '1', '1');
INSERT INTO threads (id, title, project_id, created_at, updated_at) VALUES (1, 'one', 1, '1', '1'), (2, 'two', 1, '1', '1');
INSERT INTO interactions (id, thread_id, sequence, text, created_at)
  VALUES (1, 1, 1, 'a', '1'), (2, 1, 2, 'b', '2'), (3, 2, 1, 'c', '3'), (4, 2, 2, 'd', '4');
)sql";

// Adds two ways of running a script to the store the base fixture opens. outcome() asks whether
// SQLite lets the script through; validated_after() needs the script to succeed and asks what
// validation makes of the result. A rule held by a constraint or trigger belongs with the first,
// one found by scanning stored state with the second.
class SchemaTest : public app_server_store_fixture::OpenedProductStore {
 protected:
  // Runs `sql` inside a transaction that is rolled back afterwards, and
  // reports the first statement's failure or "ok".
  std::string outcome(std::string_view sql) {
    // Nothing here commits, so the transaction ends with this local and takes the script's rows
    // with it. Run outside a transaction, the script would leave ids 1 to 4 taken for the next
    // case.
    auto transaction = connection->begin_write();
    // The streamed part is evaluated only when the check fails, so error() is not asked of a
    // result that holds a value. ASSERT would not compile here, since it returns without a value
    // from a function that returns a string.
    EXPECT_TRUE(transaction) << transaction.error().text();
    auto done = transaction->execute_script(sql);
    // Gives the bare message without the prefix that display() puts before validation failures, so
    // the expected strings start directly with SQLite's text or the text a trigger raises.
    return done ? "ok" : done.error().message;
  }

  // What validation says of the file once `sql` has run, in a transaction
  // that is rolled back afterwards.
  std::string validated_after(std::string_view sql) {
    auto transaction = connection->begin_write();
    EXPECT_TRUE(transaction) << transaction.error().text();
    auto deferred = transaction->execute_script("PRAGMA defer_foreign_keys = ON;");
    EXPECT_TRUE(deferred);
    auto done = transaction->execute_script(sql);
    EXPECT_TRUE(done) << sql << ": " << done.error().text();
    // Has to run while the transaction is open, since the rollback leaves nothing to find. The
    // script must have succeeded too: a constraint that stopped it would mean that the bad state
    // was never stored.
    auto checked = schema::validate(*transaction);
    return checked ? "ok" : checked.error().display();
  }
};

struct Case {
  std::string name;
  std::string sql;
  std::string expected;  // "ok" or the failure text
};

// In the failing cases the last statement is the one refused. As outcome() reports the first
// failure, setup that breaks shows up as a message of its own instead of the expected one.
TEST_F(SchemaTest, ConstraintsAndTriggersOfTheMigratedSchema) {
  // Gives a case known ids: messages 1 and 2 in thread 1, messages 3 and 4 in thread 2, both
  // threads in project 1. Sequences 1 and 2 are taken in each thread, so an extra message uses 3
  // and a deliberate clash repeats 2.
  const std::string c(conversation);
  // Several pairs mark where a rule ends. A note of three spaces trims to length 0 and fails,
  // while a tab passes because SQLite's one-argument trim removes only spaces. Setting an icon to
  // the value it has passes, yet writing the live-answer epoch from 3 to 3 is refused. A queued
  // run blocks archiving and a paused one does not; once the thread is archived, a paused run may
  // go to 'failed' but not to 'submitted'. Those scripts first set every message to 'accepted', so
  // the row changed next decides the result.
  const std::vector<Case> cases = {
      {"identity without digest",
       c + "INSERT INTO interactions (thread_id, sequence, text, created_at, input_identity)"
           " VALUES (1, 3, 'x', '5', 'send-1');",
       "interaction_input_identity_pair_required"},
      {"update leaving one of the pair", c + "UPDATE interactions SET input_digest = 'sha256:x' WHERE id = 1;",
       "interaction_input_identity_pair_required"},
      {"repeated sequence",
       c + "INSERT INTO interactions (thread_id, sequence, text, created_at) VALUES (1, 2, 'x', '5');",
       "UNIQUE constraint failed: interactions.thread_id, interactions.sequence"},
      {"repeated graph node", c + "UPDATE interactions SET graph_node_id = 9 WHERE id IN (1, 2);",
       "UNIQUE constraint failed: interactions.graph_node_id"},
      {"a second profile thread",
       "INSERT INTO threads (title, created_at, updated_at, surface) VALUES ('p', '1', '1', "
       "'personal_presentation_profile');",
       "UNIQUE constraint failed: threads.surface"},
      {"icon set once",
       c + "UPDATE threads SET icon = 'rocket' WHERE id = 1; UPDATE threads SET icon = 'rocket' WHERE id = 1;", "ok"},
      {"icon changed",
       c + "UPDATE threads SET icon = 'rocket' WHERE id = 1; UPDATE threads SET icon = NULL WHERE id = 1;",
       "thread icon is immutable"},
      {"note of spaces",
       c + "INSERT INTO interaction_context_intents VALUES (1, 0, 5, 6, 7);"
           "INSERT INTO interaction_context_annotations VALUES (1, 0, 0, '   ');",
       "CHECK constraint failed: length(trim(text)) > 0"},
      {"note of a tab",
       c + "INSERT INTO interaction_context_intents VALUES (1, 0, 5, 6, 7);"
           "INSERT INTO interaction_context_annotations VALUES (1, 0, 0, char(9));",
       "ok"},
      {"another adapter", c + "INSERT INTO thread_execution_constraints VALUES (1, 'other');",
       "CHECK constraint failed: required_provider_adapter_id = 'codex-subscription'"},
      {"admission id without plan",
       c + "INSERT INTO interaction_attempts (interaction_id, attempt_number, started_at, family_id, family_revision,"
           " harness_configuration_name, harness_configuration_revision, harness_configuration_digest, provider_id,"
           " adapter_id, adapter_implementation_version, model_id, access_contract, outcome, attempt_admission_id)"
           " VALUES (1, 1, '1', 1, 1, 'codex-basic', 1, 'd', 'codex', 'a', 0, 'm', 'c', 'running', 'admission');",
       "interaction attempt admission plan fields must be all null or all present"},
      {"live-answer epoch updated to itself",
       c + "INSERT INTO interaction_attempts (interaction_id, attempt_number, started_at, family_id, family_revision,"
           " harness_configuration_name, harness_configuration_revision, harness_configuration_digest, provider_id,"
           " adapter_id, adapter_implementation_version, model_id, access_contract, outcome,"
           " live_answer_authority_epoch)"
           " VALUES (1, 1, '1', 1, 1, 'codex-basic', 1, 'd', 'codex', 'a', 0, 'm', 'c', 'running', 3);"
           "UPDATE interaction_attempts SET live_answer_authority_epoch = 3;",
       "attempt live-answer authority is immutable"},
      {"accepted attempt with a failure category",
       c + "INSERT INTO interaction_attempts (interaction_id, attempt_number, started_at, finished_at, family_id,"
           " family_revision, harness_configuration_name, harness_configuration_revision,"
           " harness_configuration_digest, provider_id, adapter_id, adapter_implementation_version, model_id,"
           " access_contract, outcome, failure_category)"
           " VALUES (1, 1, '1', '2', 1, 1, 'codex-basic', 1, 'd', 'codex', 'a', 1, 'm', 'c', 'accepted', 'x');",
       "CHECK constraint failed: failure_category IS NULL OR outcome NOT IN ('running', 'accepted')"},
      {"reserved execution with a settlement",
       c + "INSERT INTO completion_executions (interaction_id, graph_completion_id, harness_configuration_name,"
           " harness_configuration_digest, model_execution_digest, permission_origin_digest, phase, settlement_json,"
           " created_at, updated_at) VALUES (1, 5, 'h', 'd', 'm', 'p', 'reserved', '{}', '1', '1');",
       "CHECK constraint failed: phase = 'settled' OR (settlement_json IS NULL AND safe_reason IS NULL)"},
      {"archiving a thread with a queued run",
       c + "UPDATE interactions SET completion_status = 'accepted';"
           "UPDATE interactions SET completion_status = 'queued' WHERE id = 1;"
           "UPDATE threads SET archived_at = '2026-01-01T00:00:00.000Z' WHERE id = 1;",
       "thread_archive_busy"},
      {"archiving a thread whose run is paused with unsettled inputs",
       c + "UPDATE interactions SET completion_status = 'accepted';"
           "UPDATE interactions SET completion_status = 'paused' WHERE id = 1;"
           "INSERT INTO interaction_submitted_input_attempts (interaction_id, thread_id, draft_revision,"
           " authority_digest, semantic_digest, state, created_at) VALUES (1, 1, 1, 'a', 's', 'running', '1');"
           "UPDATE threads SET archived_at = '2026-01-01T00:00:00.000Z' WHERE id = 1;",
       "ok"},
      {"a message on an archived thread",
       c + "UPDATE interactions SET completion_status = 'accepted';"
           "UPDATE threads SET archived_at = '2026-01-01T00:00:00.000Z' WHERE id = 1;"
           "INSERT INTO interactions (thread_id, sequence, text, created_at) VALUES (1, 3, 'x', '5');",
       "thread_archived"},
      {"failing a run on an archived thread",
       c + "UPDATE interactions SET completion_status = 'accepted';"
           "UPDATE interactions SET completion_status = 'paused' WHERE id = 1;"
           "UPDATE threads SET archived_at = '2026-01-01T00:00:00.000Z' WHERE id = 1;"
           "UPDATE interactions SET completion_status = 'failed' WHERE id = 1;",
       "ok"},
      {"resuming a paused run on an archived thread",
       c + "UPDATE interactions SET completion_status = 'accepted';"
           "UPDATE interactions SET completion_status = 'paused' WHERE id = 1;"
           "UPDATE threads SET archived_at = '2026-01-01T00:00:00.000Z' WHERE id = 1;"
           "UPDATE interactions SET completion_status = 'submitted' WHERE id = 1;",
       "thread_archived"},
      {"a refusal with status 500", c + "INSERT INTO invocation_preparation_refusals VALUES (1, 500);",
       "CHECK constraint failed: native_status IN (400, 401, 403, 404, 409, 422)"},
      {"a detach receipt skipping a revision",
       c + "INSERT INTO action_input_drafts VALUES (1, 1, '1');"
           "INSERT INTO action_input_detach_receipts VALUES (1, 2, 3, 4, 1, 3);",
       "CHECK constraint failed: result_revision = expected_revision + 1"},
      {"a draft id of 129 characters",
       c + "INSERT INTO node_context_drafts VALUES (printf('%.129c', 'x'), 1, 5, 6, 7, '{}', '', 1, '1', '1');",
       "CHECK constraint failed: length(id) BETWEEN 1 AND 128"},
      {"two active families named alike",
       "INSERT INTO model_families (name, kind, enabled, position) VALUES ('Work', 'custom', 1, 0), ('work', 'custom', "
       "1, 1);",
       "UNIQUE constraint failed: model_families.name"},
      {"a tombstoned family does not block the name",
       "INSERT INTO model_families (name, kind, enabled, position, lifecycle_state)"
       " VALUES ('Work', 'custom', 0, 0, 'tombstoned'), ('work', 'custom', 1, 1, 'active');",
       "ok"},
      {"a sixth member",
       "INSERT INTO provider_models (provider_id, model_id, label, provider_order, visible, available,"
       " provider_default) VALUES ('codex', 'm', 'M', 0, 1, 1, 1);"
       "INSERT INTO model_families (id, name, kind, enabled, position) VALUES (1, 'f', 'custom', 1, 0);"
       "INSERT INTO model_family_members (family_id, position, provider_id, model_id) VALUES (1, 5, 'codex', 'm');",
       "CHECK constraint failed: position >= 0 AND position < 5"},
      {"a conversation message while a version is published and the chosen one is retired",
       c + "UPDATE personal_presentation_versions SET graph_node_id = 10, root_layer_id = 20, published_at = '1'"
           " WHERE version_key = 'personal-presentation-v2';"
           "UPDATE threads SET personal_presentation_version_key = 'personal-presentation-v1' WHERE id = 1;"
           "INSERT INTO interactions (thread_id, sequence, text, created_at) VALUES (1, 3, 'x', '5');",
       "personal presentation version is unavailable"},
  };
  // Limits are tested just past their edge: printf('%.129c', 'x') builds 129 characters against a
  // maximum of 128, and member position 5 is the first outside 0 to 4. 'Work' and 'work' clash as
  // two active families, but the same pair passes when the first is tombstoned.
  for (const auto& cs : cases) {
    EXPECT_EQ(outcome(cs.sql), cs.expected) << cs.name;
  }
}

TEST_F(SchemaTest, AMessageIsPinnedToThePublishedVersionItsThreadUses) {
  auto transaction = connection->begin_write();
  ASSERT_TRUE(transaction);
  // The four messages of the shared script go in before any version is published, so they get no
  // pin. The seeds already hold sequences 1 to 5 and 7 of the profile thread -1, which is why the
  // extra message there takes 8.
  ASSERT_TRUE(transaction->execute_script(std::string(conversation) + R"sql(
UPDATE personal_presentation_versions SET graph_node_id = 10, root_layer_id = 20, published_at = '1'
  WHERE version_key = 'personal-presentation-v1';
INSERT INTO interactions (thread_id, sequence, text, created_at) VALUES (1, 3, 'pinned', '7');
INSERT INTO interactions (thread_id, sequence, text, created_at) VALUES (-1, 8, 'profile', '7');
)sql"));
  // Reads the pins without a filter, so the single row also proves that neither the earlier
  // messages nor the profile thread's own message was pinned. Node 10 and layer 20 come from the
  // version row, and pinned_at is 7, the created_at of the message.
  EXPECT_EQ(rows(*transaction,
                 "SELECT p.version_key, p.version_interaction_node_id, p.root_layer_id, p.pinned_at, i.text"
                 " FROM interaction_personal_presentation_pins AS p"
                 " JOIN interactions AS i ON i.id = p.interaction_id"),
            std::vector<std::string>{"personal-presentation-v1|10|20|7|pinned"});
}

// After the setup only the completion_status of message 2 is written. The attempt's state, the
// restored attachments, the draft revision and the error text all follow from triggers, which is
// why each is read back after the status changes.
TEST_F(SchemaTest, AFailedRunGivesItsInputsBackKeepingANewerAnswer) {
  auto transaction = connection->begin_write();
  ASSERT_TRUE(transaction);
  // The attempt holds submitted values for actions 1 and 2, taken at draft revision 4. The draft
  // itself has a value for action 1 only, so a failure finds one place occupied and one free. The
  // status change comes last, because the attempt must exist before a trigger can move it from
  // 'reserved' to 'preparing'.
  ASSERT_TRUE(transaction->execute_script(std::string(conversation) + R"sql(
INSERT INTO action_input_drafts VALUES (1, 4, '10');
INSERT INTO interaction_submitted_input_attempts (interaction_id, thread_id, draft_revision, authority_digest,
  semantic_digest, state, created_at) VALUES (2, 1, 4, 'a', 's', 'reserved', '10');
INSERT INTO interaction_submitted_input_attachments VALUES
  (2, 100, 200, 1, 50, '{"a":1}', '{"text":"old"}', '9'),
  (2, 100, 200, 2, 50, '{"a":2}', '{"text":"kept"}', '9');
-- Answered again meanwhile, with another value.
INSERT INTO action_input_attachments VALUES (1, 100, 200, 1, 50, '{"a":1}', '{"text":"new"}', '11');
UPDATE interactions SET completion_status = 'submitted' WHERE id = 2;
)sql"));
  EXPECT_EQ(rows(*transaction, "SELECT state FROM interaction_submitted_input_attempts"),
            std::vector<std::string>{"preparing"});
  ASSERT_TRUE(transaction->execute_script("UPDATE interactions SET completion_status = 'failed' WHERE id = 2;"));
  // Action 1 keeps 'new', which was stored after the submission, while action 2 gets 'kept' back
  // because its place was empty. Restoring 'old' would overwrite a later answer.
  EXPECT_EQ(rows(*transaction, "SELECT action_id, value_json FROM action_input_attachments ORDER BY action_id"),
            (std::vector<std::string>{R"(1|{"text":"new"})", R"(2|{"text":"kept"})"}));
  // Giving a value back changes the draft, so its revision moves from 4 to 5.
  EXPECT_EQ(rows(*transaction, "SELECT revision FROM action_input_drafts"), std::vector<std::string>{"5"});
  EXPECT_EQ(rows(*transaction, "SELECT state, finished_at IS NOT NULL FROM interaction_submitted_input_attempts"),
            std::vector<std::string>{"failed|1"});
  EXPECT_EQ(rows(*transaction, "SELECT completion_status, completion_error FROM interactions WHERE id = 2"),
            std::vector<std::string>{"failed|Submitted input was restored after the attempt ended before graph "
                                     "acceptance. A newer committed value was preserved instead of restoring this "
                                     "attempt's earlier value."});
}

// SQLite accepts the statements that lead to these states, so a file can hold them until
// validation looks. Some cases drop or recreate indexes, views and triggers; SQLite rolls such
// changes back with the transaction as well, so the next case finds them restored.
TEST_F(SchemaTest, StoredInvariantsAreCheckedWithTheirTexts) {
  const std::string c(conversation);
  const std::string incompatible = "product database schema is incompatible: ";
  // One text stands for three causes below: a missing policy row, an active version that is
  // retired, and a pin whose layer 21 differs from the 20 of its version.
  const std::string presentation =
      incompatible + "stored personal presentation profile, versions, or pins are inconsistent";
  // The numbers choose the scope that is broken. Result 3 for source 1 crosses from thread 1 to
  // thread 2. Sources 1 and 3 each have a result in their own thread, but both threads belong to
  // project 1, so action 7 ends up with two authoritative results there. A key of two spaces
  // counts as blank, and the key call-1 without a prepared_graph_node_id is refused with the same
  // text. A history that starts at revision 2 is refused, as is a retracted revision that still
  // has the rating 3.
  const std::vector<Case> cases = {
      {"ordinary writes", c + "UPDATE interactions SET completion_status = 'accepted';", "ok"},
      {"an orphaned row", c + "INSERT INTO run_discards VALUES (999, '1');",
       incompatible + "stored rows violate product foreign keys"},
      {"no policy", "DELETE FROM personal_presentation_policy;", presentation},
      {"a retired active version",
       "UPDATE personal_presentation_versions SET retired = 1 WHERE version_key = 'personal-presentation-v1';",
       presentation},
      {"a pin that differs from its version",
       c + "UPDATE personal_presentation_versions SET graph_node_id = 10, root_layer_id = 20, published_at = '1'"
           " WHERE version_key = 'personal-presentation-v1';"
           "INSERT INTO interactions (thread_id, sequence, text, created_at) VALUES (1, 3, 'x', '5');"
           "UPDATE interaction_personal_presentation_pins SET root_layer_id = 21;",
       presentation},
      {"source and result in two threads",
       c + "INSERT INTO action_invocations (source_interaction_id, action_id, result_interaction_id, created_at)"
           " VALUES (1, 7, 3, '1');",
       incompatible + "action invocation source and result must belong to the same thread"},
      {"two authoritative legacy invocations in one project",
       c + "INSERT INTO action_invocations (source_interaction_id, action_id, result_interaction_id, created_at)"
           " VALUES (1, 7, 2, '1'), (3, 7, 4, '1');",
       incompatible + "a node-owned action must have exactly one authoritative invocation result in its project scope"},
      {"a blank invocation key",
       c + "INSERT INTO action_invocations (source_interaction_id, action_id, result_interaction_id, created_at,"
           " invocation_key, prepared_graph_node_id) VALUES (1, 7, 2, '1', '  ', 9);",
       incompatible + "durable invocation identity is invalid"},
      {"a durable invocation without its receipt",
       c + "INSERT INTO action_invocations (source_interaction_id, action_id, result_interaction_id, created_at,"
           " invocation_key) VALUES (1, 7, 2, '1', 'call-1');",
       incompatible + "durable invocation identity is invalid"},
      {"a model selection in part", c + "UPDATE interactions SET model_provider_id = 'codex' WHERE id = 1;",
       incompatible + "stored interaction model family, provider, and model ID must be present together"},
      {"a compatibility without its models", "UPDATE harness_provider_compatibility SET all_models = 0;",
       incompatible + "stored harness model compatibility is empty or excludes its preferred model"},
      {"an unsupported approval actor",
       c + "INSERT INTO approval_requests VALUES ('r1', 1, 'call', 'session', 't', 'r', '{}', '[]', 'd', '1', NULL);"
           "INSERT INTO approval_resolutions VALUES ('r1', 'approved', 'robot', 'approve_once', NULL, NULL, '2');",
       incompatible + "stored approval resolution contains an unsupported product value"},
      {"a session grant without its source",
       c + "INSERT INTO approval_requests VALUES ('r1', 1, 'call', 'session', 't', 'r', '{}', '[]', 'd', '1', NULL);"
           "INSERT INTO approval_resolutions VALUES ('r1', 'approved', 'session_grant', 'approve_once', NULL, NULL, "
           "'2');",
       incompatible + "stored approval resolution contains an unsupported product value"},
      {"an annotation without its first revision",
       c + "INSERT INTO annotations (id, thread_id, anchor_json, created_at) VALUES (1, 1, '{}', '1');"
           "INSERT INTO annotation_revisions VALUES (1, 2, 'u', 'User', 'note', NULL, 'active', '{}', '[]', '1');",
       incompatible + "stored annotation history contains invalid rows"},
      {"a retracted revision with a rating",
       c + "INSERT INTO annotations (id, thread_id, anchor_json, created_at) VALUES (1, 1, '{}', '1');"
           "INSERT INTO annotation_revisions VALUES (1, 1, 'u', 'User', '', 3, 'retracted', '{}', '[]', '1');",
       incompatible + "stored annotation history contains invalid rows"},
      {"an unresolved request left off the open list",
       c + "INSERT INTO approval_requests VALUES ('r1', 1, 'call', 'session', 't', 'r', '{}', '[]', 'd', '1', NULL);"
           "DELETE FROM open_approval_requests;",
       incompatible + "every unresolved approval request must be listed as open"},
      {"an unended attempt index over every running attempt",
       "DROP INDEX interaction_attempts_unended;"
       "CREATE INDEX interaction_attempts_unended ON interaction_attempts (interaction_id) WHERE outcome = 'running';",
       incompatible + "thread activity object interaction_attempts_unended does not match the supported schema"},
      {"no trigger opening a request", "DROP TRIGGER approval_request_opened;",
       incompatible + "thread activity object approval_request_opened does not match the supported schema"},
      {"an archive view that reads no work",
       "DROP VIEW thread_archive_activity;"
       "CREATE VIEW thread_archive_activity AS SELECT threads.id AS id, 0 AS busy FROM threads;",
       incompatible + "archive authority object thread_archive_activity does not match the supported schema"},
      {"a case-sensitive family name index",
       "DROP INDEX model_families_name_nocase;"
       "CREATE UNIQUE INDEX model_families_name ON model_families (name) WHERE lifecycle_state = 'active';",
       incompatible + "table model_families is missing its active-only unique name index"},
      {"a family name index over every family",
       "DROP INDEX model_families_name_nocase;"
       "CREATE UNIQUE INDEX model_families_name_nocase ON model_families (name COLLATE NOCASE);",
       incompatible + "table model_families is missing its active-only unique name index"},
  };
  // Objects are judged by definition and not just by name: an index or view recreated under its
  // old name with other contents is refused. The family name index must both ignore case and cover
  // active rows alone; the last two cases each lack one of these and get the same text.
  for (const auto& cs : cases) {
    EXPECT_EQ(validated_after(cs.sql), cs.expected) << cs.name;
  }
}

// The open list follows the requests and their answers whatever writes
// them: a request opens, its answer closes it, a withdrawn answer opens it
// again, and a removed request leaves the list.
TEST_F(SchemaTest, UnresolvedApprovalRequestsAreListedAsOpen) {
  const auto open_requests = [&] {
    return rows(*connection, "SELECT request_id FROM open_approval_requests ORDER BY request_id");
  };
  // r1 belongs to message 1 and r2 to message 3, so one request can be answered and the other
  // removed with its message independently.
  auto done = connection->execute_script(
      std::string(conversation) +
      "INSERT INTO approval_requests VALUES ('r1', 1, 'call', 'session', 't', 'r', '{}', '[]', 'd', '1', NULL);"
      "INSERT INTO approval_requests VALUES ('r2', 3, 'call', 'session', 't', 'r', '{}', '[]', 'd', '1', NULL);");
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(open_requests(), (std::vector<std::string>{"r1", "r2"}));
  ASSERT_TRUE(
      connection->execute_script("INSERT INTO approval_resolutions (request_id, outcome, actor, decision, resolved_at)"
                                 " VALUES ('r1', 'approved', 'user', 'approve_once', '2');"));
  EXPECT_EQ(open_requests(), std::vector<std::string>{"r2"});
  // No statement in this test writes to open_approval_requests, so r1 returning to the list is the
  // work of the schema alone.
  ASSERT_TRUE(connection->execute_script("DELETE FROM approval_resolutions WHERE request_id = 'r1';"));
  EXPECT_EQ(open_requests(), (std::vector<std::string>{"r1", "r2"}));
  // The entry for r2 goes with the message its request belongs to. Thread 2 still has message 4,
  // so it is not left empty.
  ASSERT_TRUE(connection->execute_script("DELETE FROM interactions WHERE id = 3;"));
  EXPECT_EQ(open_requests(), std::vector<std::string>{"r1"});
  auto checked = schema::validate(*connection);
  EXPECT_TRUE(checked) << checked.error().display();
}

// The names come from the migrated file, so a table added by a later migration joins the check by
// itself and fails until it has a column list. Left out are SQLite's AUTOINCREMENT bookkeeping,
// the migration history and the one product table without a list.
TEST_F(SchemaTest, EveryValidatedTableHasItsExpectedColumns) {
  // The lists and the migrated file agree table by table; a table outside
  // validation has none.
  for (const auto& name : rows(*connection,
                               "SELECT name FROM sqlite_schema WHERE type = 'table'"
                               " AND name NOT IN ('sqlite_sequence', 'schema_migrations',"
                               " 'invocation_input_submission_receipts')")) {
    // An empty list means that expected_columns has none for this table, so the failure names the
    // table before any columns are compared.
    EXPECT_FALSE(schema::expected_columns(name).empty()) << name;
    auto checked = schema::validate_columns(*connection, name, schema::expected_columns(name));
    EXPECT_TRUE(checked) << checked.error().display();
  }
  EXPECT_TRUE(schema::expected_columns("invocation_input_submission_receipts").empty());
}

}  // namespace product_schema_test
