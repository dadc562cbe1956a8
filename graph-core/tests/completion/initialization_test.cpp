/*
 * Tests how the completion rows of an interaction are first written to SQLite, and what happens
 * when that step is repeated, refused or interrupted. The tests seed a scenario or insert a bare
 * interaction, sometimes alter rows with plain SQL, run the initialization, and then compare table
 * contents as text with columns joined by "|". Expected contracts are built in memory from the
 * same scenario constants and compared with the contract parsed back from the database. Runs
 * either commit on their own or share a write transaction held open by the test, which lets it
 * look at uncommitted rows.
 */
#include "graph/completion/initialization.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/contract_scenario.h"
#include "graph/model/contract.h"
#include "graph/scope.h"
#include "support/json/record.h"
#include "support/sqlite/transaction.h"
#include "support/text/digest.h"
#include "testing/sql_rows.h"

namespace vostrek::graph {
namespace completion_initialization_test {

namespace scenario = testing::scenario;
using storage::testing::failure_of;
using vostrek::testing::rows;
using Rows = std::vector<std::string>;

InputAction why_question() {
  auto question = json::read_text<InputAction>(R"({"control":"text","prompt":"Why?"})");
  EXPECT_TRUE(question);
  return *question;
}

// Builds the input that a contract should hold for the seeded parts, so each branch here has to
// match what seeding stores for the same flag. The lease flag is not read: a lease shows up in the
// granted authorities, not in the input.
CompletionContractInput scenario_input(scenario::Parts parts) {
  CompletionContractInput input{.text = scenario::text};
  if (parts.context) {
    // The spaces around "twice" belong to the expected value, so annotation text has to come back
    // from storage untrimmed.
    input.context.push_back({NodeId::unchecked(scenario::attached), {"look here", " twice "}});
  }
  if (parts.input) {
    input.answers.push_back({NodeId::unchecked(scenario::asked), ActionId::unchecked(scenario::question),
                             why_question(), SubmittedInputValue::text("because")});
  }
  if (parts.invocation) {
    input.invocation_references.push_back({scenario::invocation, NodeId::unchecked(scenario::source),
                                           ActionId::unchecked(scenario::invoke), NodeId::unchecked(scenario::attached),
                                           nlohmann::json{{"kind", "invoke"}, {"label", "Go"}}});
  }
  return input;
}

// Sealing yields the digest that the completion state row must repeat. Authorities are passed on
// in the caller's order, so list them in the order the stored contract is expected to have.
CompletionContract sealed(CompletionContractInput input, std::vector<InteractionPermission> authorities) {
  auto contract = CompletionContract::seal(
      CompletionContract::build(NodeId::unchecked(scenario::interaction), std::move(input), std::move(authorities)));
  EXPECT_TRUE(contract);
  return *contract;
}

InteractionPermission add(std::int64_t node) { return NavigateAdd{NodeId::unchecked(node)}; }
InteractionPermission resolve(std::int64_t action) { return InvokeResolve{ActionId::unchecked(action)}; }

class CompletionInitializationTest : public scenario::ScenarioStoreTest {
 protected:
  // Returns nothing unless exactly one contract row exists, so a missing contract and a duplicate
  // both fail the caller's comparison. The text goes through the parser for stored contracts,
  // which makes each comparison a check of the round trip as well.
  std::optional<CompletionContract> stored_contract() {
    const Rows texts = rows(*db, "SELECT description FROM completion_contracts");
    if (texts.size() != 1) return std::nullopt;
    auto contract = parse_stored_contract(texts[0]);
    EXPECT_TRUE(contract);
    return *contract;
  }
};

// With no parts seeded and the flag off, the permission record is still written, with an empty
// list and enabled set to false.
TEST_F(CompletionInitializationTest, FreshInteractionGetsEveryRowOfAnActiveCompletion) {
  seed({}, false);
  ASSERT_EQ(failure_of(initialize_committed()), "<ok>");

  EXPECT_EQ(rows(*db, "SELECT interaction_node_id,description FROM interaction_permissions"),
            Rows{R"(4|{"version":"2","enabled":false,"permissions":[]})"});
  // Computed before the state row is checked because that row must carry this contract's digest in
  // its last column.
  const auto expected = sealed(scenario_input({}), {});
  EXPECT_EQ(stored_contract(), expected);
  EXPECT_EQ(rows(*db,
                 "SELECT interaction_node_id,lifecycle,head_revision,current_layer_id,final_layer_id,safe_reason,"
                 "temporal_config_version,temporal_projection_ui,completion_contract_digest FROM completion_states"),
            Rows{"4|active|0|NULL|NULL|NULL|1|0|" + expected.digest});
  EXPECT_EQ(rows(*db,
                 "SELECT interaction_node_id,revision,transition,base_revision,current_layer_id,lifecycle,"
                 "operation_key FROM current_revisions"),
            Rows{"4|0|initial|NULL|NULL|active|NULL"});
  // The digest is the SHA-256 of the entitlement text itself, prefixed with "sha256:". Selecting
  // every column also pins the table's column count and order.
  EXPECT_EQ(rows(*db, "SELECT * FROM completion_authorities"),
            Rows{"4|1|project:7|sha256:" + text::sha256_hex("project:7") + "|0"});
  EXPECT_EQ(rows(*db, "SELECT interaction_node_id,revision,event_kind FROM graph_projection_outbox"),
            Rows{"4|0|initialized"});
}

// Node 2 is the context target, node 3 the source of the answer and action 21 the leased action.
// Entries are expected in the order lease, contexts, answers, giving 21, 2, 3. Turning the flag
// off leaves that record unchanged but cuts the contract's authorities down to node 2.
TEST_F(CompletionInitializationTest, PermissionsAndAuthoritiesFollowLeaseContextsInputsAndInvocations) {
  const scenario::Parts all{.lease = true, .context = true, .input = true, .invocation = true};
  const struct {
    const char* name;
    bool enabled;
    const char* permissions;
    std::vector<InteractionPermission> authorities;
  } cases[] = {
      {"enabled",
       true,
       R"({"version":"2","enabled":true,"permissions":[{"kind":"invoke.resolve","actionId":21},)"
       R"({"kind":"navigate.add","nodeId":2},{"kind":"navigate.add","nodeId":3}]})",
       {resolve(21), add(2), add(3)}},
      // The record keeps every entry; the contract grants only the invoking parent.
      {"disabled",
       false,
       R"({"version":"2","enabled":false,"permissions":[{"kind":"invoke.resolve","actionId":21},)"
       R"({"kind":"navigate.add","nodeId":2},{"kind":"navigate.add","nodeId":3}]})",
       {add(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own database file, so rows from the previous case cannot satisfy or
    // disturb this one.
    reopen(fmt::format("{}.sqlite3", c.name));
    seed(all, c.enabled);
    ASSERT_EQ(failure_of(initialize_committed()), "<ok>");
    EXPECT_EQ(rows(*db, "SELECT description FROM interaction_permissions"), Rows{c.permissions});
    const auto contract = stored_contract();
    ASSERT_TRUE(contract);
    EXPECT_EQ(*contract, sealed(scenario_input(all), c.authorities));
    // One navigate response per navigate-add authority, in order.
    std::vector<CompletionReturnRequirement> responses;
    // In the enabled case action 21 is skipped and the responses are nodes 2 and 3; in the
    // disabled case only node 2 remains.
    for (const auto& authority : c.authorities) {
      if (const auto* node = std::get_if<NavigateAdd>(&authority))
        responses.emplace_back(NavigateResponse{node->node_id});
    }
    EXPECT_EQ(contract->return_requirements, responses);
  }
}

// Without a change, this seed would grant nodes 2 and 3. The first case points both at node 2 and
// expects a single entry; the others disqualify one node and expect the other to survive.
TEST_F(CompletionInitializationTest, OnlyNativeAcceptedTargetsAndSourcesAreGranted) {
  const struct {
    const char* name;
    const char* change;
    const char* permissions;
  } cases[] = {
      {"context target also answers a question: one entry at the context's place",
       "DROP TRIGGER interaction_input_children_immutable_update;"
       "UPDATE interaction_input_children SET source_node_id=2",
       R"([{"kind":"navigate.add","nodeId":2}])"},
      {"source of the answer is a draft", "UPDATE nodes SET state='draft' WHERE id=3",
       R"([{"kind":"navigate.add","nodeId":2}])"},
      {"context target lies in an imported thread",
       "INSERT INTO graph_imports(import_id,source_sha256,thread_id,created_at) VALUES ('imp','x',99,'now');"
       "UPDATE nodes SET thread_id=99 WHERE id=2",
       R"([{"kind":"navigate.add","nodeId":3}])"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reopen(fmt::format("case{}.sqlite3", index++));
    seed({.context = true, .input = true}, true);
    // Must run between seeding and initialization, since the permissions are derived from the rows
    // as they stand at that moment.
    sql(c.change);
    ASSERT_EQ(failure_of(initialize_committed()), "<ok>");
    EXPECT_EQ(rows(*db, "SELECT json_extract(description,'$.permissions') FROM interaction_permissions"),
              Rows{c.permissions});
    // The contract still lists every context and answer.
    const auto contract = stored_contract();
    ASSERT_TRUE(contract);
    EXPECT_EQ(contract->input.context.size(), 1u);
    EXPECT_EQ(contract->input.answers.size(), 1u);
  }
}

TEST_F(CompletionInitializationTest, SecondRunProvesTheContractAndWritesNothing) {
  seed({.lease = true, .context = true, .input = true, .invocation = true}, true);
  {
    // Both runs share one uncommitted transaction, so the second has to recognise rows that the
    // first has written but not yet committed. The block ends the transaction before the committed
    // runs below start their own.
    auto transaction = db->begin_write();
    ASSERT_TRUE(transaction);
    ASSERT_EQ(failure_of(scenario::initialize(*transaction)), "<ok>");
    const Rows once = counts();
    ASSERT_EQ(once, Rows{"1|1|1|1|1|1"});
    ASSERT_EQ(failure_of(scenario::initialize(*transaction)), "<ok>");
    EXPECT_EQ(counts(), once);
    ASSERT_TRUE(transaction->commit());
  }
  const Rows before = rows(*db, "SELECT description FROM completion_contracts");
  ASSERT_EQ(failure_of(initialize_committed()), "<ok>");
  EXPECT_EQ(counts(), Rows{"1|1|1|1|1|1"});
  EXPECT_EQ(rows(*db, "SELECT description FROM completion_contracts"), before);

  // A later run proves the stored contract against the changed input.
  sql("UPDATE interaction_context_annotations SET text='changed' WHERE position=1");
  EXPECT_EQ(failure_of(initialize_committed()), "access denied: CompletionContract input mismatch.");
}

// Scope initialization writes the state, revision, authority and outbox rows but no contract. A
// full run afterwards succeeds without adding the permission record or the contract, and the
// digest stays NULL instead of being filled in later.
TEST_F(CompletionInitializationTest, StateWithoutContractKeepsItsNullMarker) {
  seed({}, true);
  // A writer opened first gave the interaction a completion state only.
  const InteractionScope scope{.project = ProjectId::unchecked(scenario::project),
                               .thread = ThreadId::unchecked(scenario::thread),
                               .root = NodeId::unchecked(scenario::interaction)};
  ASSERT_EQ(failure_of(initialize_completion_scope(*db, scope)), "<ok>");
  ASSERT_EQ(failure_of(initialize_committed()), "<ok>");
  EXPECT_EQ(counts(), Rows{"0|0|1|1|1|1"});
  EXPECT_EQ(rows(*db, "SELECT completion_contract_digest FROM completion_states"), Rows{"NULL"});
}

TEST_F(CompletionInitializationTest, MissingTemporalConfigurationIsInternalAndWritesNothing) {
  seed({.context = true}, true);
  sql("DELETE FROM temporal_feature_config");
  auto transaction = db->begin_write();
  ASSERT_TRUE(transaction);
  EXPECT_EQ(failure_of(scenario::initialize(*transaction)),
            "graph engine failed: temporal feature configuration is missing");
  // Counted while the transaction is still open, so the zeros mean that nothing was written, not
  // that a rollback removed it.
  EXPECT_EQ(counts(), Rows{"0|0|0|0|0|0"});
  const InteractionScope scope{.project = ProjectId::unchecked(scenario::project),
                               .thread = ThreadId::unchecked(scenario::thread),
                               .root = NodeId::unchecked(scenario::interaction)};
  EXPECT_EQ(failure_of(initialize_completion_scope(*transaction, scope)),
            "graph engine failed: temporal feature configuration is missing");
  EXPECT_EQ(counts(), Rows{"0|0|0|0|0|0"});
}

TEST_F(CompletionInitializationTest, LateFailureLeavesNothingOnceTheCallerRollsBack) {
  seed({.context = true, .input = true}, true);
  // Revision 0 already taken: the revision insert, after permissions,
  // contract and state are written, fails.
  damaged(
      "INSERT INTO current_revisions(interaction_node_id,revision,transition,lifecycle) "
      "VALUES (4,0,'initial','active')");
  {
    // The transaction is never committed, so leaving the block rolls back whatever was written
    // before the failing insert.
    auto transaction = db->begin_write();
    ASSERT_TRUE(transaction);
    auto result = scenario::initialize(*transaction);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().get_if<GraphError::Storage>()) << result.error().display();
  }
  // The 1 in fourth place is the revision row planted above, which was there before the
  // transaction began.
  EXPECT_EQ(counts(), Rows{"0|0|0|1|0|0"});
}

TEST_F(CompletionInitializationTest, ScopeInitialisationOfImportedOrStandaloneScopes) {
  const struct {
    const char* name;
    std::optional<std::int64_t> project;
    bool imported;
    // Expected author eligibility, entitlement and digest. The entitlement names the project when
    // there is one and otherwise the thread, and an imported scope gets eligibility 0.
    std::string authority;
  } cases[] = {
      {"standalone thread", std::nullopt, false, "1|thread:3|sha256:" + text::sha256_hex("thread:3")},
      {"imported project thread", 7, true, "0|project:7|sha256:" + text::sha256_hex("project:7")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so it is emptied between them, with nodes deleted last because
    // the other rows refer to them.
    sql("DELETE FROM graph_projection_outbox; DELETE FROM current_revisions; DELETE FROM completion_authorities;"
        "DELETE FROM completion_states; DELETE FROM nodes;");
    const std::int64_t node = interaction(c.project, 3);
    const InteractionScope scope{.project = c.project ? std::optional(ProjectId::unchecked(*c.project)) : std::nullopt,
                                 .thread = ThreadId::unchecked(3),
                                 .root = NodeId::unchecked(node),
                                 .imported = c.imported};
    ASSERT_EQ(failure_of(initialize_completion_scope(*db, scope)), "<ok>");
    EXPECT_EQ(rows(*db, "SELECT author_eligible,read_entitlement,read_entitlement_digest FROM completion_authorities"),
              Rows{c.authority});
    // Nothing but the four completion rows: no permissions, no contract.
    EXPECT_EQ(counts(), Rows{"0|0|1|1|1|1"});
    // Repeating the call must succeed and add no second set of rows.
    ASSERT_EQ(failure_of(initialize_completion_scope(*db, scope)), "<ok>");
    EXPECT_EQ(counts(), Rows{"0|0|1|1|1|1"});
  }
}

TEST_F(CompletionInitializationTest, LeaseRefusals) {
  seed({.lease = true}, true);
  {
    // Marks thread 3 as imported after the lease was seeded, which turns the same initialization
    // into a refusal.
    sql("INSERT INTO graph_imports(import_id,source_sha256,thread_id,created_at) VALUES ('imp','x',3,'now')");
    // The block closes this write transaction before the statements below run, so they are not
    // caught up in it.
    auto transaction = db->begin_write();
    ASSERT_TRUE(transaction);
    EXPECT_EQ(failure_of(scenario::initialize(*transaction)),
              "access denied: Imported actions and source nodes cannot acquire invoke mutation authority.");
  }
  // A stored lease id of 0 is a damaged row, not a refusal.
  sql("DELETE FROM graph_imports");
  damaged("UPDATE nodes SET leased_action_id=0 WHERE id=4");
  auto transaction = db->begin_write();
  ASSERT_TRUE(transaction);
  // The node as its creator holds it; reading it back would refuse the id first.
  GraphNode node;
  // Only the id is filled in. The zero lease was written to the stored row, so the expected error
  // depends on that row being consulted.
  node.id = NodeId::unchecked(scenario::interaction);
  EXPECT_EQ(failure_of(initialize_completion(ProjectId::unchecked(scenario::project), *transaction, node,
                                             ThreadId::unchecked(scenario::thread))),
            "graph engine failed: Invalid invocation identity");
}

}  // namespace completion_initialization_test
}  // namespace vostrek::graph
