/*
 * Checks that a sealed CompletionContract reads back while the stored rows still match it, and
 * that the read is refused once they differ. Tests seed a scenario, usually initialise the
 * completion, change the store with SQL and then look at the result through outcome(), which folds
 * a contract, its absence and an error into one string. A contract lives in two places, its
 * description and a digest marker on the completion state, and both must be present and agree.
 * Stored answers and invocations sit behind triggers, so tests drop those before changing such
 * rows.
 */
#include "graph/storage/sqlite/contracts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/contract_scenario.h"
#include "support/json/record.h"
#include "testing/sql_rows.h"

namespace vostrek::graph::storage {
namespace storage_contracts_test {

namespace scenario = graph::testing::scenario;
using testing::failure_of;
using vostrek::testing::rows;

// The three refusals mean different things: the rows no longer give the sealed input, the marker
// or interaction id does not belong to the contract, or one of description and marker is absent.
constexpr const char* input_mismatch = "access denied: CompletionContract input mismatch.";
constexpr const char* identity_mismatch = "access denied: CompletionContract identity mismatch.";
constexpr const char* missing = "access denied: Missing CompletionContract for sealed interaction.";

// Turns on every part used here. Context, input and invocation each add one entry to the sealed
// input, as the read-back test counts.
const scenario::Parts everything{.lease = true, .context = true, .input = true, .invocation = true};

// Gives the tests a read for the scenario's interaction and a way to replace a sealed contract
// with another one.
class ContractReadTest : public scenario::ScenarioStoreTest {
 protected:
  GraphResult<std::optional<CompletionContract>> read_back(std::int64_t interaction = scenario::interaction) {
    return contracts::read(*db, NodeId::unchecked(interaction));
  }
  // The result has two levels: an error, or an optional that may be empty. The error is checked
  // first, since the optional exists only on success.
  std::string outcome() {
    auto contract = read_back();
    if (!contract) return contract.error().display();
    return *contract ? "sealed" : "none";
  }
  // Replaces the stored description (and marker) behind the triggers' back.
  void store_description(const CompletionContract& contract) {
    // Both guards would refuse the updates below. IF EXISTS lets the helper run even when a test
    // has already dropped one of them.
    sql("DROP TRIGGER IF EXISTS completion_contract_update_guard;"
        "DROP TRIGGER IF EXISTS completion_contract_marker_guard;");
    // Binding the JSON avoids escaping its quotes in the SQL. There is no WHERE clause, so this
    // fits a store that holds a single contract.
    auto statement = db->query("UPDATE completion_contracts SET description=?1", json::write_text(contract));
    ASSERT_TRUE(statement && statement->execute());
    // The marker gets the new contract's own digest; otherwise the read could fail on the
    // disagreement between the two instead of on what the test changed.
    auto marker = db->query("UPDATE completion_states SET completion_contract_digest=?1", contract.digest);
    ASSERT_TRUE(marker && marker->execute());
  }
};

TEST_F(ContractReadTest, NoContractAndNoDigestReadsAsNone) {
  seed({}, false);
  EXPECT_EQ(outcome(), "none");  // no state row
  sql("INSERT INTO completion_states(interaction_node_id,lifecycle,head_revision) VALUES (4,'active',0)");
  EXPECT_EQ(outcome(), "none");  // state row, NULL marker
}

// Covers both halves. First a marker exists with no contract behind it, then, in a new store, a
// real contract loses its marker. Neither may pass as "none", the result for an interaction that
// was never sealed.
TEST_F(ContractReadTest, ContractWithoutMarkerOrMarkerWithoutContractIsMissing) {
  seed({}, false);
  sql("INSERT INTO completion_states(interaction_node_id,lifecycle,head_revision,completion_contract_digest) "
      "VALUES (4,'active',0,'sha256:v1:00')");
  EXPECT_EQ(outcome(), missing);

  reopen("second.sqlite3");
  seed({}, false);
  // failure_of gives "<ok>" for a success, so comparing strings prints the actual error when
  // initialisation fails.
  ASSERT_EQ(failure_of(initialize_committed()), "<ok>");
  sql("DROP TRIGGER completion_contract_marker_guard; UPDATE completion_states SET completion_contract_digest=NULL");
  EXPECT_EQ(outcome(), missing);
}

TEST_F(ContractReadTest, SealedContractReadsBackWhileTheStoreIsUnchanged) {
  seed(everything, true);
  ASSERT_EQ(failure_of(initialize_committed()), "<ok>");
  auto contract = read_back();
  ASSERT_TRUE(contract) << contract.error().display();
  ASSERT_TRUE(*contract);
  // Parses the stored text separately, so the value returned by read is compared with what is in
  // the table and not with itself.
  const auto stored = parse_stored_contract(rows(*db, "SELECT description FROM completion_contracts").at(0));
  ASSERT_TRUE(stored);
  EXPECT_EQ(**contract, *stored);
  EXPECT_EQ((*contract)->input.context.size(), 1u);
  EXPECT_EQ((*contract)->input.answers.size(), 1u);
  EXPECT_EQ((*contract)->input.invocation_references.size(), 1u);
}

// Each case seals the whole scenario, then changes the store.
TEST_F(ContractReadTest, ProofRefusesAStoreThatNoLongerMatches) {
  // The first case changes nothing and proves that the scenario reads as sealed to begin with. In
  // "description edited without resealing" the contract text and the node both become 'bye', so
  // the inputs agree again and the stale digest is what gives it away. The damaged answer row
  // turns foreign keys off because layer 0 does not exist, and it yields an engine error instead
  // of a mismatch.
  const struct {
    const char* name;
    const char* change;
    const char* result;
  } cases[] = {
      {"nothing changed", "", "sealed"},
      {"message text", "UPDATE nodes SET detail='bye' WHERE id=4", input_mismatch},
      {"annotation text", "UPDATE interaction_context_annotations SET text='elsewhere' WHERE position=0",
       input_mismatch},
      {"annotation added", "INSERT INTO interaction_context_annotations(action_id,position,text) VALUES (30,2,'more')",
       input_mismatch},
      {"context removed", "DELETE FROM interaction_context_actions", input_mismatch},
      {"context target", "UPDATE interaction_context_actions SET target_node_id=3", input_mismatch},
      {"answer value",
       "DROP TRIGGER interaction_input_children_immutable_update;"
       "UPDATE interaction_input_children SET value_snapshot_json='{\"text\":\"just because\"}'",
       input_mismatch},
      {"answer question",
       "DROP TRIGGER interaction_input_children_immutable_update;"
       "UPDATE interaction_input_children SET action_snapshot_json='{\"control\":\"text\",\"prompt\":\"Why not?\"}'",
       input_mismatch},
      {"answer added",
       "INSERT INTO interaction_input_children(parent_interaction_node_id,position,presenting_interaction_node_id,"
       "presenting_layer_id,action_id,source_node_id,action_snapshot_json,value_snapshot_json,attempt_key,"
       "authority_digest,semantic_digest) VALUES "
       "(4,1,1,10,21,3,'{\"control\":\"text\"}','{\"text\":\"x\"}','a','b','c')",
       input_mismatch},
      {"invocation snapshot",
       "DROP TRIGGER durable_invocations_immutable;"
       "UPDATE durable_invocations SET action_snapshot='{\"kind\":\"invoke\",\"label\":\"Stop\"}'",
       input_mismatch},
      // Snapshots are compared as JSON values, not as texts.
      {"invocation snapshot rewritten with other member order and spacing",
       "DROP TRIGGER durable_invocations_immutable;"
       "UPDATE durable_invocations SET action_snapshot='{ \"kind\": \"invoke\", \"label\": \"Go\" }'",
       "sealed"},
      {"invocation removed", "DROP TRIGGER durable_invocations_no_delete; DELETE FROM durable_invocations",
       input_mismatch},
      {"marker changed",
       "DROP TRIGGER completion_contract_marker_guard;"
       "UPDATE completion_states SET completion_contract_digest='sha256:v1:' || lower(hex(zeroblob(32)))",
       identity_mismatch},
      {"description unreadable",
       "DROP TRIGGER completion_contract_update_guard; UPDATE completion_contracts SET "
       "description='{\"schemaVersion\":1}'",
       "access denied: Unsupported CompletionContract description."},
      {"description edited without resealing",
       "DROP TRIGGER completion_contract_update_guard; UPDATE completion_contracts SET "
       "description=json_set(description,'$.input.text','bye'); UPDATE nodes SET detail='bye' WHERE id=4",
       "access denied: Missing, incompatible, or mismatched CompletionContract."},
      {"interaction no longer accepted", "UPDATE nodes SET state='stopped' WHERE id=4",
       "access denied: graph writer requires an accepted user-interaction node"},
      {"damaged answer row",
       "DROP TRIGGER interaction_input_children_immutable_update; PRAGMA foreign_keys=OFF;"
       "UPDATE interaction_input_children SET presenting_layer_id=0; PRAGMA foreign_keys=ON",
       "graph engine failed: database returned an invalid presenting layer ID"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own database file, case0.sqlite3, case1.sqlite3 and so on, because
    // dropped triggers and changed rows would otherwise reach the next case.
    reopen(fmt::format("case{}.sqlite3", index++));
    seed(everything, true);
    ASSERT_EQ(failure_of(initialize_committed()), "<ok>");
    // An empty change string means the store is left as sealed.
    if (*c.change) sql(c.change);
    EXPECT_EQ(outcome(), c.result);
  }
}

TEST_F(ContractReadTest, AnswersAreComparedInPositionOrder) {
  seed({.input = true}, true);
  // The second answer is added before initialisation, so it becomes part of the sealed input.
  sql("INSERT INTO interaction_input_children(parent_interaction_node_id,position,presenting_interaction_node_id,"
      "presenting_layer_id,action_id,source_node_id,action_snapshot_json,value_snapshot_json,attempt_key,"
      "authority_digest,semantic_digest) VALUES "
      "(4,1,1,10,21,2,'{\"control\":\"text\"}','{\"text\":\"x\"}','a','b','c')");
  ASSERT_EQ(failure_of(initialize_committed()), "<ok>");
  // Establishes that two answers read back correctly, so the refusal below comes from the
  // reordering.
  ASSERT_EQ(outcome(), "sealed");
  // Swaps the two answers without changing their content: positions 0 and 1 become 10 and 11, then
  // 11 - 10 = 1 and 11 - 11 = 0. Going through 10 and 11 keeps the rows from sharing a position
  // partway, as SQLite checks unique keys row by row.
  sql("DROP TRIGGER interaction_input_children_immutable_update;"
      "UPDATE interaction_input_children SET position=position+10;"
      "UPDATE interaction_input_children SET position=11-position;");
  EXPECT_EQ(outcome(), input_mismatch);
}

TEST_F(ContractReadTest, ContractOfAnotherInteractionIsAnIdentityMismatch) {
  seed({}, false);
  ASSERT_EQ(failure_of(initialize_committed()), "<ok>");
  auto stored = parse_stored_contract(rows(*db, "SELECT description FROM completion_contracts").at(0));
  ASSERT_TRUE(stored);
  // Points the contract at the source interaction while it stays stored for the original one.
  stored->interaction_node_id = NodeId::unchecked(scenario::source);
  // Sealing again gives a digest that fits the edited contract. With the old digest the read would
  // stop at the mismatched contract, before the interaction id is what matters.
  auto resealed = CompletionContract::seal(*stored);
  ASSERT_TRUE(resealed);
  store_description(*resealed);
  EXPECT_EQ(outcome(), identity_mismatch);
}

TEST_F(ContractReadTest, InvocationReferencesRefuseDamagedRows) {
  // No completion is initialised here: invocation_references reads the invocation rows directly
  // and needs no contract.
  seed({.invocation = true}, false);
  auto clean = contracts::invocation_references(*db, NodeId::unchecked(scenario::interaction));
  ASSERT_TRUE(clean) << clean.error().display();
  ASSERT_EQ(clean->size(), 1u);
  EXPECT_EQ((*clean)[0].invocation_id, scenario::invocation);
  EXPECT_EQ((*clean)[0].parent_node_id, NodeId::unchecked(scenario::attached));
  EXPECT_EQ((*clean)[0].action_snapshot, (nlohmann::json{{"kind", "invoke"}, {"label", "Go"}}));
  // An interaction without invocations gives an empty list, not an error.
  EXPECT_TRUE(contracts::invocation_references(*db, NodeId::unchecked(scenario::source))->empty());

  // Each id column is set to a value that is not positive, and each has its own message, so the
  // error names the damaged column. `good` is the seeded id to put back.
  const struct {
    const char* column;
    const char* value;
    std::int64_t good;
    const char* error;
  } cases[] = {
      {"source_completion_id", "0", scenario::source, "graph engine failed: Invalid invocation source"},
      {"source_action_id", "-1", scenario::invoke, "graph engine failed: Invalid invocation action"},
      {"parent_node_id", "0", scenario::attached, "graph engine failed: Invalid invocation parent"},
  };
  sql("DROP TRIGGER durable_invocations_immutable");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    damaged(fmt::format("UPDATE durable_invocations SET {}={}", c.column, c.value));
    EXPECT_EQ(failure_of(contracts::invocation_references(*db, NodeId::unchecked(scenario::interaction))), c.error);
    // Restored before the next case, because an earlier bad column could otherwise be reported in
    // place of the one under test.
    damaged(fmt::format("UPDATE durable_invocations SET {}={}", c.column, c.good));
  }
  // Cuts the snapshot off in the middle of an object, so it no longer parses as JSON. The check is
  // on the kind of error, Internal, and not on its text.
  sql("UPDATE durable_invocations SET action_snapshot='{\"kind\":'");
  auto unreadable = contracts::invocation_references(*db, NodeId::unchecked(scenario::interaction));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().get_if<GraphError::Internal>()) << unreadable.error().display();
}

}  // namespace storage_contracts_test
}  // namespace vostrek::graph::storage
