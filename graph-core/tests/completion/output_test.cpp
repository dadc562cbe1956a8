/*
 * Checks two reads of a completion's accepted answer: the output, which is the root action with
 * its root layer, and the closure, which walks on through navigate actions to further layers.
 * Tests load one fixed graph, change a few rows and compare the result or the exact error text.
 * The closure also reports whether something was attached to it after acceptance, and one test
 * counts SQLite steps to show that unrelated rows do not slow those checks down. Cases that share
 * a store must undo their change before the next.
 */
#include "graph/completion/output.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "fixtures/graph_error_text.h"
#include "fixtures/writer_fixture.h"
#include "graph/storage/sqlite/attached_navigation.h"
#include "graph/storage/sqlite/durable_invocations.h"
#include "graph/storage/sqlite/values.h"
#include "support/json/record.h"

namespace vostrek::graph {
namespace completion_output_test {

using testing::outcome;
using testing::WriterFixture;

// Interaction 1 answered with root action 100, which expands to layer 10
// (nodes 11, 12); action 101 in layer 10 refers to layer 20 (nodes 12,
// 13), whose action 102 leads back to layer 10. Interaction 2 in the same
// thread has an invoke action 200 on its node 21, and interaction 3 is a
// third message.
constexpr const char* accepted_graph = R"sql(
INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state) VALUES
  (1,NULL,1,'user-interaction','user','a','a','accepted'),
  (2,NULL,1,'user-interaction','user','b','b','accepted'),
  (3,NULL,1,'user-interaction','user','c','c','accepted');
INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key) VALUES
  (11,NULL,1,'concept','box','n','n','accepted',1,'n11'),
  (12,NULL,1,'concept','box','n','n','accepted',1,'n12'),
  (13,NULL,1,'concept','box','n','n','accepted',1,'n13'),
  (14,NULL,1,'concept','box','n','n','accepted',1,'n14'),
  (21,NULL,1,'concept','box','n','n','accepted',2,'n21');
INSERT INTO layers(id,project_id,thread_id,state,owner_interaction_id,client_key) VALUES
  (10,NULL,1,'accepted',1,'l10'), (20,NULL,1,'accepted',1,'l20');
INSERT INTO layer_nodes(layer_id,node_id,position) VALUES (10,11,0), (10,12,1), (20,12,0), (20,13,1);
INSERT INTO actions(id,project_id,thread_id,source_node_id,kind,label,target_layer_id,state,owner_interaction_id,
                    client_key,response,source_layer_id) VALUES
  (100,NULL,1,1,'navigate','root',10,'accepted',1,'root',1,NULL),
  (101,NULL,1,11,'navigate','more',20,'accepted',1,'more',0,10),
  (102,NULL,1,13,'navigate','back',10,'accepted',1,'back',0,20),
  (103,NULL,1,14,'navigate','aside',10,'accepted',1,'aside',0,NULL),
  (200,NULL,1,21,'invoke','go',NULL,'accepted',2,'go',0,NULL);
UPDATE actions SET relation='expand' WHERE id IN (100,103);
UPDATE actions SET relation='reference' WHERE id IN (101,102);
INSERT INTO layer_actions(layer_id,action_id,position) VALUES (10,101,0), (20,102,0);
INSERT INTO completions(interaction_node_id,root_action_id) VALUES (1,100);
)sql";

// Rows no writer produces: checks and keys off for the statement.
std::string damaged(std::string_view statement) {
  // The statement is pasted in as it stands and must bring its own closing semicolon, since more
  // SQL follows it. SQLite ignores a change of foreign_keys inside a transaction, so the script
  // has to run outside one. Braces within the statement are left alone by fmt.
  return fmt::format(
      "PRAGMA ignore_check_constraints=ON; PRAGMA foreign_keys=OFF; {} PRAGMA ignore_check_constraints=OFF; "
      "PRAGMA foreign_keys=ON;",
      statement);
}

// Both read helpers have three outcomes: an error, success without a value when the interaction
// has no accepted output, and the value itself.
class CompletionOutputTest : public WriterFixture {
 protected:
  GraphResult<std::optional<AcceptedGraphClosure>> closure(std::int64_t node) {
    return run(accepted_graph_closure(db(), NodeId::unchecked(node)));
  }

  // The output read on its own connection, as the writer's read would.
  GraphResult<std::optional<CompletionOutput>> output(std::int64_t node) {
    // One read transaction covers the scope and the output, so both see the same state of the
    // store; an error from an earlier step is handed on unchanged.
    auto transaction = db().store().begin_read_sync();
    if (!transaction) return std::unexpected(transaction.error());
    auto scope = InteractionScope::read(*transaction, NodeId::unchecked(node));
    if (!scope) return std::unexpected(scope.error());
    return completion::read_output_on(*transaction, *scope);
  }

  std::vector<std::int64_t> layer_ids(const AcceptedGraphClosure& closure) {
    std::vector<std::int64_t> out;
    for (const auto& layer : closure.layers) out.push_back(layer.layer.id.value());
    return out;
  }
};

// Layers 10 and 20 refer to each other through actions 101 and 102, so the walk must remember
// where it has been: each layer is listed once, the root layer first.
TEST_F(CompletionOutputTest, ClosureGathersEachAcceptedLayerOnceWithRevisionsOfItsNodes) {
  sql(accepted_graph);
  // Node 14 gets a revision as a decoy: it lies in no layer, although its action 103 points to
  // layer 10.
  sql("INSERT INTO node_presentation_revisions(node_id,revision) VALUES (1,4), (12,2), (14,5);"
      "INSERT INTO thread_icon_proposals(interaction_node_id,icon) VALUES (1,'star');");
  auto read = closure(1);
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_TRUE(*read);
  const AcceptedGraphClosure& got = **read;
  EXPECT_EQ(got.node_id.value(), 1);
  EXPECT_EQ(got.interaction.id.value(), 1);
  EXPECT_EQ(got.root_action.id.value(), 100);
  EXPECT_EQ(got.root_layer_id.value(), 10);
  EXPECT_EQ(layer_ids(got), (std::vector<std::int64_t>{10, 20}));
  // The interaction node is pinned with its layers' nodes (its root action's
  // picture is read there); node 12 sits in both layers and is listed once;
  // node 14, outside the closure, not at all.
  const DetailAssetRevisions revisions{
      {NodeId::unchecked(1), 4}, {NodeId::unchecked(11), 0}, {NodeId::unchecked(12), 2}, {NodeId::unchecked(13), 0}};
  // Nodes 11 and 13 have no revision row and are reported as 0, so the map names each pinned node
  // and not just the changed ones.
  EXPECT_EQ(got.detail_asset_revisions, revisions);
  EXPECT_TRUE(got.has_persistent_mutations);
  EXPECT_FALSE(got.has_reusable_invocations);
  // Finding the text at position 0 makes this a check of the beginning: it fixes the order of the
  // first members and leaves the rest open.
  EXPECT_EQ(
      json::write_text(got).rfind(R"({"detailAssetRevisions":{"1":4,"11":0,"12":2,"13":0},"hasPersistentMutations":)"
                                  R"(true,"hasReusableInvocations":false,"nodeId":1,"interaction":{"id":1,)",
                                  0),
      0u);

  // The output stops at the root layer. Its icon comes from the proposal row inserted above.
  auto answer = output(1);
  ASSERT_TRUE(answer) << answer.error().display();
  ASSERT_TRUE(*answer);
  EXPECT_EQ((*answer)->root_action.id.value(), 100);
  EXPECT_EQ((*answer)->root_layer.layer.id.value(), 10);
  EXPECT_EQ((*answer)->thread_icon_proposal, "star");
}

TEST_F(CompletionOutputTest, NoAcceptedOutputIsAbsentAndANonInteractionIsRefused) {
  sql(accepted_graph);
  // Interaction 2 is accepted but has no completions row, which counts as absence and not as an
  // error.
  auto none = closure(2);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);
  auto no_output = output(2);
  ASSERT_TRUE(no_output) << no_output.error().display();
  EXPECT_FALSE(*no_output);
  auto without_icon = output(1);
  ASSERT_TRUE(without_icon && *without_icon);
  // No icon was proposed in this test, and the member is left out of the JSON instead of being
  // written as null.
  EXPECT_EQ(json::write_text(**without_icon).find("threadIconProposal"), std::string::npos);
  EXPECT_EQ(outcome(closure(11)), "forbidden: graph writer requires an accepted user-interaction node");
}

// An attached action counts when it is accepted and either interaction 1 attached it or its node
// lies in the closure. Hence (103,1,14) and (103,2,12) set the flag, (103,2,14) meets neither
// condition, and the draft (103,1,12) meets both and still does not count.
TEST_F(CompletionOutputTest, ClosureFlagsWhatWasAttachedAfterAcceptance) {
  sql(accepted_graph);
  struct Case {
    const char* name;
    std::string apply;
    std::string undo;
    bool mutations;
  };
  const Case cases[] = {
      {"nothing attached", "", "", false},
      {"a revision of a node in a reached layer", "INSERT INTO node_presentation_revisions VALUES (13,1);",
       "DELETE FROM node_presentation_revisions;", true},
      {"a revision of a node outside the closure", "INSERT INTO node_presentation_revisions VALUES (14,1);",
       "DELETE FROM node_presentation_revisions;", false},
      {"an accepted action the completion attached to a node outside it",
       "INSERT INTO attached_navigation_actions VALUES (103,1,14);", "DELETE FROM attached_navigation_actions;", true},
      {"an accepted action another completion attached to a closure node",
       "INSERT INTO attached_navigation_actions VALUES (103,2,12);", "DELETE FROM attached_navigation_actions;", true},
      {"an accepted action another completion attached elsewhere",
       "INSERT INTO attached_navigation_actions VALUES (103,2,14);", "DELETE FROM attached_navigation_actions;", false},
      {"a draft attached action",
       "UPDATE actions SET state='draft' WHERE id=103; INSERT INTO attached_navigation_actions VALUES (103,1,12);",
       "DELETE FROM attached_navigation_actions; UPDATE actions SET state='accepted' WHERE id=103;", false},
  };
  for (const auto& c : cases) {
    if (!c.apply.empty()) sql(damaged(c.apply));
    auto read = closure(1);
    ASSERT_TRUE(read && *read) << c.name << ": " << (read ? "absent" : read.error().display());
    EXPECT_EQ((*read)->has_persistent_mutations, c.mutations) << c.name;
    EXPECT_FALSE((*read)->has_reusable_invocations) << c.name;
    // The cases share one store, so a change left in place would carry its flag into the next
    // case.
    if (!c.undo.empty()) sql(damaged(c.undo));
  }
}

// The closure's two checks read the closure's own rows: thousands of other
// accepted actions, attached navigations and invocations elsewhere in the
// store add no step to either statement.
TEST_F(CompletionOutputTest, TheClosureChecksCostTheSameBesideAnyHistory) {
  sql(accepted_graph);
  auto connection = db().store().acquire_sync();
  ASSERT_TRUE(connection) << connection.error().display();
  // Calls both checks, then walks the statements still prepared on this connection and adds up the
  // virtual machine steps of the two that match. The final argument 1 resets a counter as it is
  // read, so each call counts its own run alone. This needs the checks to leave their statements
  // prepared and their SQL to contain the fragments searched for.
  const auto steps = [&] {
    const std::string members = "[11,12,13]";
    auto mutations = storage::attached_navigation::closure_has_mutations(*connection, NodeId::unchecked(1), members);
    EXPECT_TRUE(mutations && !*mutations);
    auto invocations = storage::invocations::touch_closure(*connection, NodeId::unchecked(1), members);
    EXPECT_TRUE(invocations && !*invocations);
    int total = 0;
    for (sqlite3_stmt* statement = sqlite3_next_stmt(connection->handle(), nullptr); statement != nullptr;
         statement = sqlite3_next_stmt(connection->handle(), statement)) {
      const std::string_view text = sqlite3_sql(statement);
      if (text.find("attached_navigation_actions m") != std::string_view::npos ||
          text.find("FROM durable_invocations WHERE source_completion_id") != std::string_view::npos) {
        total += sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_VM_STEP, 1);
      }
    }
    return total;
  };
  const int quiet = steps();
  // If neither fragment matched, both totals would be 0 and compare equal; this line keeps the
  // test from passing that way.
  EXPECT_GT(quiet, 0);
  // None of the new rows touches the closure: 3000 actions start at node 21, 1500 of them are
  // attached by interaction 2 to node 14, and 3000 invocations have node 14 as parent. Both checks
  // must therefore still answer false. The child ids from 100001 up have no nodes, so the keys
  // must be off.
  sql(
      damaged("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k+1 FROM n WHERE k<3000) "
              "INSERT INTO actions(id,project_id,thread_id,source_node_id,kind,label,target_layer_id,state,"
              "owner_interaction_id,client_key,response,source_layer_id,relation) "
              "SELECT 1000+k,NULL,1,21,'navigate','n',20,'accepted',2,'history-'||k,0,NULL,'reference' FROM n;"
              "INSERT INTO attached_navigation_actions SELECT id,2,14 FROM actions WHERE id>1000 AND id<=2500;"
              "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k+1 FROM n WHERE k<3000) "
              "INSERT INTO durable_invocations(source_completion_id,source_action_id,parent_node_id,invocation_key,"
              "action_snapshot,child_interaction_node_id) SELECT 2,200,14,'history-'||k,'{}',100000+k FROM n;"));
  EXPECT_EQ(steps(), quiet);
}

// Invocation rows never change once written, so each case gets its own store.
struct InvocationCase {
  const char* name;
  // Source completion, parent node and child interaction of the invocation row; touching the
  // closure through one of the three is enough.
  int source;
  int parent;
  int child;
  bool reusable;
};

// Each parameter runs as a test of its own with a fresh fixture, which is what gives each case its
// own store.
class ClosureInvocationsTest : public CompletionOutputTest, public ::testing::WithParamInterface<InvocationCase> {};

TEST_P(ClosureInvocationsTest, ClosureFlagsInvocationsThatTouchIt) {
  const InvocationCase& c = GetParam();
  sql(accepted_graph);
  sql(
      fmt::format("INSERT INTO durable_invocations(source_completion_id,source_action_id,parent_node_id,invocation_key,"
                  "action_snapshot,child_interaction_node_id) VALUES ({},200,{},'key','{{}}',{});",
                  c.source, c.parent, c.child));
  auto read = closure(1);
  ASSERT_TRUE(read && *read) << (read ? "absent" : read.error().display());
  EXPECT_EQ((*read)->has_reusable_invocations, c.reusable) << c.name;
  EXPECT_FALSE((*read)->has_persistent_mutations);
}

// The first three rows each touch the closure by one route: child 1, source 1, or parent 13 in
// layer 20. Node 14 belongs to interaction 1 but to no layer, so it does not count. The generated
// names are indexes because a gtest parameter name may not contain spaces.
INSTANTIATE_TEST_SUITE_P(
    Rows, ClosureInvocationsTest,
    ::testing::Values(InvocationCase{"the completion is the child of an invocation", 2, 21, 1, true},
                      InvocationCase{"an invocation starts from the completion", 1, 21, 3, true},
                      InvocationCase{"an invocation hangs off a closure node", 2, 13, 3, true},
                      InvocationCase{"an invocation off a node outside the closure", 2, 14, 3, false},
                      InvocationCase{"an invocation of others only", 2, 21, 3, false}),
    [](const auto& info) { return std::to_string(info.index); });

// Output and closure report the same text for a bad root action. They part in the last two cases:
// action 101 without a target and the revision of node 13 concern the walk beyond the root layer,
// which the output does not make.
TEST_F(CompletionOutputTest, AnInconsistentStoreIsRefusedWithItsFixedText) {
  sql(accepted_graph);
  const std::string not_root = "graph engine failed: completion root action is not an accepted root expand action";
  struct Case {
    const char* name;
    std::string apply;
    std::string undo;
    std::string output;  // "ok" when the output still reads
    std::string closure;
  };
  // Resets each column that a root action case changes, so one statement can undo the whole group.
  const std::string restore_root =
      "UPDATE actions SET state='accepted',kind='navigate',relation='expand',source_layer_id=NULL,"
      "target_layer_id=10 WHERE id=100;";
  const Case cases[] = {
      {"root id not positive", "UPDATE completions SET root_action_id=0;", "UPDATE completions SET root_action_id=100;",
       "graph engine failed: database returned an invalid action ID",
       "graph engine failed: database returned an invalid action ID"},
      {"root action missing", "UPDATE completions SET root_action_id=999;",
       "UPDATE completions SET root_action_id=100;", "graph engine failed: completion root action is missing",
       "graph engine failed: completion root action is missing"},
      {"root action a draft", "UPDATE actions SET state='draft' WHERE id=100;", restore_root, not_root, not_root},
      {"root action stopped", "UPDATE actions SET state='stopped' WHERE id=100;", restore_root, not_root, not_root},
      {"root action a reference", "UPDATE actions SET relation='reference' WHERE id=100;", restore_root, not_root,
       not_root},
      {"root action an invoke", "UPDATE actions SET kind='invoke',relation=NULL WHERE id=100;", restore_root, not_root,
       not_root},
      {"root action an input", "UPDATE actions SET kind='input',relation=NULL WHERE id=100;", restore_root, not_root,
       not_root},
      {"root action from a layer", "UPDATE actions SET source_layer_id=20 WHERE id=100;", restore_root, not_root,
       not_root},
      {"root action without target", "UPDATE actions SET target_layer_id=NULL WHERE id=100;", restore_root,
       "graph engine failed: completion root action target is missing",
       "graph engine failed: completion root action target is missing"},
      {"reached navigate action without target", "UPDATE actions SET target_layer_id=NULL WHERE id=101;",
       "UPDATE actions SET target_layer_id=20 WHERE id=101;", "ok",
       "graph engine failed: accepted navigate action 101 has no target layer"},
      {"negative presentation revision", "INSERT INTO node_presentation_revisions VALUES (13,-1);",
       "DELETE FROM node_presentation_revisions;", "ok", "graph engine failed: Invalid presentation revision."},
  };
  for (const auto& c : cases) {
    // Both reads run against the same damage before it is undone. The comparison looks at the
    // error alone, so "ok" would also stand for a read that found nothing.
    sql(damaged(c.apply));
    const auto out = output(1);
    EXPECT_EQ(out ? std::string("ok") : out.error().display(), c.output) << c.name;
    const auto all = closure(1);
    EXPECT_EQ(all ? std::string("ok") : all.error().display(), c.closure) << c.name;
    sql(damaged(c.undo));
  }
  // Covers the last undo, which no later case would notice; the closure must be present again, not
  // merely free of errors.
  auto restored = closure(1);
  EXPECT_TRUE(restored && *restored) << "the cases left the graph as they found it";
}

// The scope is for interaction 1 and the node asked for is 7. A lookup would have to report a
// missing node, so the mismatch text shows that the two ids were compared first.
TEST_F(CompletionOutputTest, ClosureOfAnotherInteractionsScopeIsRefusedBeforeAnythingIsRead) {
  sql(accepted_graph);
  // Node 7 does not exist: only the comparison can answer.
  auto transaction = db().store().begin_read_sync();
  ASSERT_TRUE(transaction) << transaction.error().display();
  auto scope = InteractionScope::read(*transaction, NodeId::unchecked(1));
  ASSERT_TRUE(scope) << scope.error().display();
  auto read = completion::read_accepted_closure_on(*transaction, *scope, NodeId::unchecked(7));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "graph engine failed: accepted closure node does not match its interaction scope");
}

}  // namespace completion_output_test
}  // namespace vostrek::graph
