/*
 * Drives the acceptance of one completion against a seeded SQLite graph, from turning its draft
 * records into accepted ones to telling the search index about them. The first group runs
 * accept::publish and then accept::finalize on a write transaction and reads the tables back,
 * either inside that transaction or after a commit. The next tests cover which completions belong
 * to a publication set and how that set is reduced to a digest. The last group runs
 * index_and_record and canonical_publication_matches against a fake index, whose call log and
 * failures are scripted, to check that SQLite and index revisions stay in step. The tables of
 * cases mostly leave their transactions uncommitted, so one case does not leak into the next.
 */
#include "graph/completion/accept.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures/db_fixture.h"
#include "fixtures/fake_search_index.h"
#include "fixtures/graph_error_text.h"
#include "graph/completion/plan.h"
#include "graph/completion/publication.h"
#include "graph/database.h"
#include "graph/model/permission.h"
#include "graph/scope.h"
#include "graph/storage/sqlite/attached_navigation.h"
#include "graph/storage/sqlite/store.h"
#include "support/json/record.h"
#include "support/text/digest.h"

namespace vostrek::graph::completion {
namespace completion_accept_test {

using namespace std::chrono_literals;
using testing::DbFixture;
using testing::FakeSearchIndex;
using testing::outcome;

// Project 1, thread 1. Interaction 1 answered earlier: root action 100
// expands to layer 10 (nodes 11, 12), which shows its invoke 101 on node 11
// and a reference 102 to layer 20 (node 12). Node 12 is also a member of
// layer 30 in the imported thread 2 and of layer 80 in project 2.
//
// Interaction 2 is the completion under test, started by invoking 101: its
// draft layer 40 (nodes 21, 22, edge 70) is reached by its draft root 200;
// 201 refers back to layer 10; 202, 205 and 206 are draft invokes of its
// own, 204 an invoke it had accepted before; 203 is navigation it attached
// to node 12, and it staged a presentation of node 12.
//
// Completions 3 (current layer 60, which refers to layer 20), 4 (project 2,
// current layer 80) and 5 (current layer 90, unrelated) are still active.
constexpr const char* graph_sql = R"sql(
INSERT INTO graph_imports(import_id,source_sha256,project_id,thread_id,created_at) VALUES ('old','x',NULL,2,'now');
INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state) VALUES
  (1,1,1,'user-interaction','user','a','a','accepted'),
  (2,1,1,'user-interaction','user','b','b','accepted'),
  (3,1,1,'user-interaction','user','c','c','accepted'),
  (4,2,3,'user-interaction','user','d','d','accepted'),
  (5,1,1,'user-interaction','user','e','e','accepted'),
  (6,NULL,2,'user-interaction','user','f','f','accepted');
INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key) VALUES
  (11,1,1,'concept','box','n','n','accepted',1,'n11'),
  (12,1,1,'concept','box','n','n','accepted',1,'n12'),
  (21,1,1,'concept','box','n','n','draft',2,'n21'),
  (22,1,1,'concept','box','n','n','draft',2,'n22'),
  (23,1,1,'concept','box','n','n','draft',3,'n23'),
  (31,1,1,'concept','box','n','n','accepted',3,'n31'),
  (51,1,1,'concept','box','n','n','accepted',5,'n51');
INSERT INTO edges(id,project_id,thread_id,left_id,right_id,state,owner_interaction_id,client_key) VALUES
  (70,1,1,21,22,'draft',2,'e70');
INSERT INTO layers(id,project_id,thread_id,state,owner_interaction_id,client_key) VALUES
  (10,1,1,'accepted',1,'l10'), (20,1,1,'accepted',1,'l20'), (30,NULL,2,'accepted',6,'l30'),
  (40,1,1,'draft',2,'l40'), (60,1,1,'accepted',3,'l60'), (80,2,3,'accepted',4,'l80'),
  (90,1,1,'accepted',5,'l90');
INSERT INTO layer_nodes(layer_id,node_id,position) VALUES
  (10,11,0), (10,12,1), (20,12,0), (30,12,0), (40,21,0), (40,22,1), (60,31,0), (80,12,0), (90,51,0);
INSERT INTO layer_edges(layer_id,edge_id,position) VALUES (40,70,0);
INSERT INTO actions(id,project_id,thread_id,source_node_id,kind,label,target_layer_id,state,owner_interaction_id,
                    client_key,relation,source_layer_id,interaction_text) VALUES
  (100,1,1,1,'navigate','root',10,'accepted',1,'root','expand',NULL,NULL),
  (101,1,1,11,'invoke','run',NULL,'accepted',1,'run',NULL,10,'Run it'),
  (102,1,1,12,'navigate','more',20,'accepted',1,'more','reference',10,NULL),
  (200,1,1,2,'navigate','root',40,'draft',2,'root','expand',NULL,NULL),
  (201,1,1,21,'navigate','back',10,'draft',2,'back','reference',40,NULL),
  (202,1,1,22,'invoke','b',NULL,'draft',2,'i202',NULL,40,'b'),
  (203,1,1,12,'navigate','added',40,'draft',2,'added','reference',NULL,NULL),
  (204,1,1,21,'invoke','a',NULL,'accepted',2,'i204',NULL,40,'a'),
  (205,1,1,21,'invoke','c',NULL,'draft',2,'i205',NULL,40,'c'),
  (206,1,1,22,'invoke','d',NULL,'draft',2,'i206',NULL,40,'d'),
  (300,1,1,31,'navigate','see',20,'accepted',3,'see','reference',60,NULL);
UPDATE nodes SET leased_action_id=101,lease_source_interaction_id=1 WHERE id=2;
INSERT INTO layer_actions(layer_id,action_id,position) VALUES (10,101,0), (10,102,1), (60,300,0);
INSERT INTO attached_navigation_actions(action_id,interaction_node_id,node_id) VALUES (203,2,12);
INSERT INTO completions(interaction_node_id,root_action_id) VALUES (1,100);
INSERT INTO completion_states(interaction_node_id,lifecycle,head_revision,current_layer_id,final_layer_id) VALUES
  (1,'succeeded',1,10,10), (2,'active',0,NULL,NULL), (3,'active',1,60,NULL), (4,'active',1,80,NULL),
  (5,'active',1,90,NULL);
INSERT INTO pending_node_presentations(interaction_node_id,node_id,expected_revision,package,assets) VALUES
  (2,12,0,'{"v":1}','[]');
)sql";

// Ids passed here and to the other unchecked calls are the literal row ids in graph_sql, so a row
// renumbered there has to be renumbered in the tests too.
ActionId action(std::int64_t id) { return ActionId::unchecked(id); }
LayerId layer(std::int64_t id) { return LayerId::unchecked(id); }

// What the plan of interaction 2 returning to layer 40 holds. Layer 20 is
// listed to show that a layer the completion does not own gets no rows.
CompletionPlan plan_of_2() {
  CompletionPlan plan;
  plan.current_layer = layer(40);
  GraphAction root;
  root.id = action(200);
  plan.root_action_record = root;
  // Matches the leased_action_id 101 and lease_source_interaction_id 1 that the seed writes on
  // node 2.
  plan.lease = storage::InteractionLease{.action = action(101), .source_interaction = NodeId::unchecked(1)};
  plan.nodes = {NodeId::unchecked(21), NodeId::unchecked(22)};
  plan.edges = {EdgeId::unchecked(70)};
  plan.layers = {layer(40)};
  // Action 204 is left out although interaction 2 owns it: it is accepted already, and the layer
  // test relies on the plan not naming it.
  plan.actions = {action(200), action(201), action(202), action(203), action(205), action(206)};
  // Layer 40 lists only 201 and 205 of the planned actions, which leaves the invokes 202 and 206
  // free to show whether publishing appends them.
  plan.layer_actions = {{layer(40), {action(201), action(205)}}, {layer(20), {action(201)}}};
  return plan;
}

std::string permissions_json(bool enabled, std::vector<InteractionPermission> permissions) {
  // Declared as InteractionPermissions rather than as the V2 struct, so the text is what
  // write_text produces for the general type.
  const InteractionPermissions description =
      InteractionPermissionsV2{.enabled = enabled, .permissions = std::move(permissions)};
  return json::write_text(description);
}

// The description is pasted between single quotes without escaping. That works for JSON, which
// quotes with double quotes, as long as no value inside it holds an apostrophe.
std::string grant_sql(const std::string& description) {
  return fmt::format("INSERT INTO interaction_permissions(interaction_node_id,description) VALUES (2,'{}');",
                     description);
}

SearchTarget project(std::int64_t id) { return SearchTarget::project(ProjectId::unchecked(id)); }

// Seeds the graph before each test and gives two ways to read it back. The static helpers take a
// session, so they see the uncommitted writes of the transaction passed in; the member overloads
// acquire a connection from the store and are used once the transaction under test has been
// committed or dropped.
class AcceptTest : public DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    sql(graph_sql);
  }

  // Returns the same object that the database was opened with, so a test can script failures
  // before a call and inspect the log after it. Tests that loop over cases install a new fake for
  // each case, which keeps logs, revisions and pending marks apart.
  std::shared_ptr<FakeSearchIndex> install_fake(SearchBudgets budgets = {}) {
    auto fake = std::make_shared<FakeSearchIndex>();
    open(fake, budgets);
    return fake;
  }

  // Throws on failure because the ASSERT macros of GoogleTest work only in functions returning
  // void; the framework reports the exception as a failed test. The scope is read on the caller's
  // session, so it sees what a case has set up but not committed.
  static InteractionScope scope_of(sqlite::Session& session, std::int64_t interaction) {
    auto scope = InteractionScope::read(session, NodeId::unchecked(interaction));
    if (!scope) throw std::runtime_error(scope.error().display());
    return *scope;
  }

  // The caller owns the returned transaction. Letting it go out of scope without storage::commit
  // discards its writes, and the tables of cases depend on this to start every case from the seed.
  sqlite::Transaction begin() {
    auto transaction = db().store().begin_write_sync();
    if (!transaction) throw std::runtime_error(transaction.error().display());
    return std::move(*transaction);
  }

  // publish then finalize for interaction 2 on the transaction.
  static GraphResult<void> accept_and_finalize(sqlite::Session& transaction, const CompletionPlan& plan) {
    // One scope is read before anything is written and serves both steps.
    const InteractionScope scope = scope_of(transaction, 2);
    // Publishes as revision 1. Finalizing builds on the published records, so an error from
    // publishing is handed back at once and finalize is not run.
    if (auto published = accept::publish(1, transaction, scope, plan); !published) return published;
    return accept::finalize(transaction, scope, plan);
  }

  // The first column of every row, integers and texts alike, joined by ",".
  static std::string column(sqlite::Session& session, std::string_view query) {
    // Errors come back as text instead of being thrown, so a query that fails shows its message as
    // the actual value in the failed comparison. A query without rows gives an empty string, which
    // the tests use to mean "no rows".
    auto statement = session.prepare(query);
    if (!statement) return statement.error().text();
    std::string out;
    while (true) {
      auto row = statement->step();
      if (!row) return row.error().text();
      if (!*row) return out;
      if (!out.empty()) out += ',';
      // An integer is tried first and text second; a value readable as neither, such as NULL,
      // becomes "?". Two rows holding 101 and 102 come out as "101,102".
      auto number = (*row)->get<std::int64_t>(0);
      out += number ? std::to_string(*number) : (*row)->get<std::string>(0).value_or("?");
    }
  }
  std::string column(std::string_view query) {
    auto connection = db().store().acquire_sync();
    if (!connection) return connection.error().display();
    return column(*connection, query);
  }

  // Ordered by position, so comparing the string checks the order of the actions as well as which
  // ones are there.
  static std::string layer_actions(sqlite::Session& session, std::int64_t layer_id) {
    return column(session,
                  fmt::format("SELECT action_id FROM layer_actions WHERE layer_id={} ORDER BY position", layer_id));
  }
  std::string layer_actions(std::int64_t layer_id) {
    auto connection = db().store().acquire_sync();
    if (!connection) return connection.error().display();
    return layer_actions(*connection, layer_id);
  }
};

TEST_F(AcceptTest, PromotionKeepsTheFirstPublishedRevisionAndLeavesOtherOwnersRecords) {
  CompletionPlan first;
  first.layers = {layer(40)};
  // Three kinds of node in one plan: 21 is interaction 2's own draft, 23 is a draft of interaction
  // 3, and 11 was accepted earlier for interaction 1. Only the first may be promoted.
  first.nodes = {NodeId::unchecked(21), NodeId::unchecked(23), NodeId::unchecked(11)};
  first.edges = {EdgeId::unchecked(70)};
  first.actions = {action(200)};
  // The second plan repeats the first and adds node 22 and action 201, so the second publication
  // meets both records it has accepted before and fresh drafts.
  CompletionPlan second = first;
  second.nodes.insert(NodeId::unchecked(22));
  second.actions.insert(action(201));
  {
    auto transaction = begin();
    const InteractionScope scope = scope_of(transaction, 2);
    ASSERT_EQ(outcome(accept::publish(3, transaction, scope, first)), "ok");
    // Revision 5 must reach only what is new. Node 21 keeps the 3 from the first call, while node
    // 22 gets 5, and likewise action 200 keeps 3 and action 201 gets 5.
    ASSERT_EQ(outcome(accept::publish(5, transaction, scope, second)), "ok");
    ASSERT_EQ(outcome(storage::commit(transaction)), "ok");
  }
  EXPECT_EQ(column("SELECT published_revision FROM layers WHERE id=40 AND state='accepted'"), "3");
  EXPECT_EQ(column("SELECT published_revision FROM edges WHERE id=70 AND state='accepted'"), "3");
  EXPECT_EQ(column("SELECT id||':'||published_revision FROM nodes WHERE state='accepted' AND owner_interaction_id=2 "
                   "ORDER BY id"),
            "21:3,22:5");
  EXPECT_EQ(column("SELECT id||':'||published_revision FROM actions WHERE id IN (200,201) ORDER BY id"), "200:3,201:5");
  // Interaction 3's draft and interaction 1's accepted node stay as they were.
  EXPECT_EQ(scalar("SELECT count(*) FROM nodes WHERE id=23 AND state='draft' AND published_revision IS NULL"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM nodes WHERE id=11 AND published_revision IS NULL"), 1);

  // 1 << 63 is 9223372036854775808, one more than the largest signed 64-bit integer that SQLite
  // can store, so the revision has to be refused instead of wrapping to a negative number.
  auto transaction = begin();
  EXPECT_EQ(outcome(accept::publish(std::uint64_t{1} << 63, transaction, scope_of(transaction, 2), first)),
            "graph engine failed: completion revision exceeds SQLite range");
}

TEST_F(AcceptTest, LayerActionsFollowThePlanWithOwnInvokesAppendedUnderAnEnabledDescription) {
  struct Case {
    const char* name;
    std::string setup;
    std::string layer_40;
  };
  // The plan gives layer 40 the actions 201 and 205. Its own invokes are 202, 205 and 206; with
  // 205 already listed, an enabled description appends 202 and 206, giving 201,205,202,206. The
  // enabled case grants nothing at all, which shows that the flag decides this and not the
  // permission list.
  const Case cases[] = {
      {"no description", "", "201,205"},
      {"a disabled description", grant_sql(permissions_json(false, {InvokeResolve{action(101)}})), "201,205"},
      // 204 is accepted but not in the plan; 205 is listed already.
      {"an enabled description", grant_sql(permissions_json(true, {})), "201,205,202,206"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transaction = begin();
    // The setup runs in the transaction under test, so publish sees the description and it
    // vanishes with the transaction at the end of the case.
    ASSERT_TRUE(transaction.execute_script(c.setup));
    ASSERT_EQ(outcome(accept::publish(1, transaction, scope_of(transaction, 2), plan_of_2())), "ok");
    EXPECT_EQ(layer_actions(transaction, 40), c.layer_40);
    // Interaction 1 owns layer 20, so the row the plan lists for it is not written.
    EXPECT_EQ(layer_actions(transaction, 20), "");
  }
}

TEST_F(AcceptTest, FinalizePlacesAttachedNavigationAppliesPresentationsAndRecordsTheRoot) {
  {
    // The inner block ends the write transaction before the checks below read through other
    // connections and before the next writer begins.
    auto transaction = begin();
    ASSERT_EQ(outcome(accept_and_finalize(transaction, plan_of_2())), "ok");
    ASSERT_EQ(outcome(storage::commit(transaction)), "ok");
  }
  // After each accepted, native layer's last action; the imported layer 30
  // gets nothing.
  EXPECT_EQ(layer_actions(10), "101,102,203");
  EXPECT_EQ(layer_actions(20), "203");
  EXPECT_EQ(layer_actions(80), "203");
  EXPECT_EQ(layer_actions(30), "");
  // The staged row expected revision 0, meaning that node 12 had no authored presentation yet;
  // applying it records revision 1 and copies the package into authored_detail.
  EXPECT_EQ(scalar("SELECT revision FROM node_presentation_revisions WHERE node_id=12"), 1);
  EXPECT_EQ(scalar("SELECT authored_detail='{\"v\":1}' FROM nodes WHERE id=12"), 1);
  // Applying a staged presentation also removes its row, so it is not applied a second time.
  EXPECT_EQ(scalar("SELECT count(*) FROM pending_node_presentations"), 0);
  EXPECT_EQ(column("SELECT root_action_id FROM completions WHERE interaction_node_id=2"), "200");

  // Placing again adds nothing; a second staged presentation raises the
  // revision once more.
  sql("INSERT INTO pending_node_presentations VALUES (2,12,1,'{\"v\":2}','[]');");
  {
    auto transaction = begin();
    // Called directly, without accept::finalize around it. The checks below show that this one
    // call both places attached navigation and applies staged presentations. The new row expects
    // revision 1, which the first round left behind, and so raises it to 2.
    ASSERT_EQ(outcome(storage::attached_navigation::publish(transaction, scope_of(transaction, 2).reader_scope())),
              "ok");
    ASSERT_EQ(outcome(storage::commit(transaction)), "ok");
  }
  // Action 203 is in these layers already, and a repeated placement must not give it a second row.
  EXPECT_EQ(layer_actions(10), "101,102,203");
  EXPECT_EQ(layer_actions(20), "203");
  EXPECT_EQ(scalar("SELECT revision FROM node_presentation_revisions WHERE node_id=12"), 2);
  EXPECT_EQ(scalar("SELECT authored_detail='{\"v\":2}' FROM nodes WHERE id=12"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM pending_node_presentations"), 0);
}

TEST_F(AcceptTest, TheLeaseIsConvertedOnlyUnderAnEnabledDescription) {
  struct Case {
    const char* name;
    std::string setup;
    std::string action_101;  // kind, relation, text, target
    std::string conversions;
  };
  // The lease is resolved in every case: action 101 gets target layer 40. Only an enabled
  // description also turns it from an invoke into an expanding navigation, clears its text and
  // records the transition 101:2:40, that is action, interaction and target. The disabled case
  // lists the grant for 101 as well, yet the flag overrules it.
  const Case cases[] = {
      {"no description", "", "invoke,-,Run it,40", ""},
      {"a disabled description", grant_sql(permissions_json(false, {InvokeResolve{action(101)}})), "invoke,-,Run it,40",
       ""},
      {"an enabled description", grant_sql(permissions_json(true, {InvokeResolve{action(101)}})),
       "navigate,expand,-,40", "101:2:40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transaction = begin();
    ASSERT_TRUE(transaction.execute_script(c.setup));
    ASSERT_EQ(outcome(accept_and_finalize(transaction, plan_of_2())), "ok");
    // COALESCE is needed because joining with || yields NULL as soon as one part is NULL. The
    // target is left bare since finalizing fills it in each of these cases.
    EXPECT_EQ(column(transaction,
                     "SELECT kind||','||COALESCE(relation,'-')||','||COALESCE(interaction_text,'-')||','||"
                     "target_layer_id FROM actions WHERE id=101"),
              c.action_101);
    EXPECT_EQ(column(transaction,
                     "SELECT action_id||':'||interaction_node_id||':'||target_layer_id FROM "
                     "invoke_resolution_transitions"),
              c.conversions);
    // Layer 10 showed the invoke already: it keeps one row for it.
    EXPECT_EQ(layer_actions(transaction, 10), "101,102,203");
  }
}

TEST_F(AcceptTest, FinalizeRefusalsLeaveTheTransactionToRollBack) {
  struct Case {
    const char* name;
    std::string setup;
    std::string error;
  };
  // Enables the description and grants the resolution of 101, so that cases built on it get past
  // the permission check and fail for the reason they name.
  const std::string granted = grant_sql(permissions_json(true, {InvokeResolve{action(101)}}));
  // Each setup breaks one condition of finalize. For the two cycles, node 12 or node 11, the
  // source of 203 or 101, is put into layer 40, the layer that the action would expand into. The
  // node id 0 can be staged only because foreign key checks are deferred until a commit that never
  // comes. The lease resolved already is refused without any description, so that check does not
  // depend on conversion.
  const Case cases[] = {
      {"attached expand navigation into a layer holding its own node",
       "UPDATE actions SET relation='expand' WHERE id=203; INSERT INTO layer_nodes VALUES (40,12,2);",
       "expand_cycle @navigate.add: Attached navigation would create a node-owned expansion cycle. Use reference "
       "for cyclic context."},
      {"a staged presentation of a node id below 1",
       "PRAGMA defer_foreign_keys=ON; INSERT INTO pending_node_presentations VALUES (2,0,0,'{}','[]');",
       "graph engine failed: Invalid presentation node."},
      {"staged assets that do not parse", "UPDATE pending_node_presentations SET assets='[{}]';",
       "graph engine failed: [0]: missing field `assetId` at line 1 column 3"},
      {"an enabled description without the grant", grant_sql(permissions_json(true, {})),
       "forbidden: This interaction does not authorize the exact operation."},
      {"a converted invoke expanding into a layer holding its source",
       granted + "INSERT INTO layer_nodes VALUES (40,11,2);",
       "expand_cycle @invoke.resolve: Resolving this invoke would create a node-owned expansion cycle."},
      {"a lease resolved already", "UPDATE actions SET target_layer_id=20 WHERE id=101;",
       "invoke_lease_already_consumed @interactionNode.leasedActionId: The leased invoke action was already "
       "resolved or is no longer eligible for resolution."},
      {"a converted lease that is no longer an invoke", granted + "UPDATE actions SET kind='navigate' WHERE id=101;",
       "invoke_lease_already_consumed @interactionNode.leasedActionId: The leased invoke action was already "
       "resolved or is no longer eligible for resolution."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transaction = begin();
    ASSERT_TRUE(transaction.execute_script(c.setup));
    const InteractionScope scope = scope_of(transaction, 2);
    // Publishing must succeed in every case, which pins the expected error on finalize.
    ASSERT_EQ(outcome(accept::publish(1, transaction, scope, plan_of_2())), "ok");
    EXPECT_EQ(outcome(accept::finalize(transaction, scope, plan_of_2())), c.error);
  }
  // Nothing of the refused finalisations was committed.
  EXPECT_EQ(scalar("SELECT count(*) FROM completions"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM layer_actions"), 3);

  // The lease is removed together with the root, so the missing root is the only thing left for
  // finalize to object to.
  CompletionPlan rootless = plan_of_2();
  rootless.root_action_record.reset();
  rootless.lease.reset();
  auto transaction = begin();
  EXPECT_EQ(outcome(accept::finalize(transaction, scope_of(transaction, 2), rootless)),
            "graph engine failed: terminal completion plan has no root action");
}

TEST_F(AcceptTest, PublicationSetAddsOtherCompletionsOfTheTargetWhoseCurrentShowsAChange) {
  // The publication of interaction 2 itself. The set is expected to start with it, followed by the
  // other completions whose current layer shows a changed node.
  AcceptedGraphPublication own;
  own.node_id = NodeId::unchecked(2);
  own.root_layer_id = layer(40);
  struct Case {
    const char* name;
    std::string setup;
    std::vector<std::int64_t> completions;
  };
  // The converted invoke case deletes the attachment first, so only action 101 can bring in
  // others. It sits on node 11, which completion 1 shows in layer 10, while completion 3 reaches
  // only nodes 31 and 12 and stays out. Layer 40 and its contents are accepted by hand because
  // publish is not run here. Completion 1 is included although its lifecycle is already
  // 'succeeded'.
  const Case cases[] = {
      {"nothing changed elsewhere", "DELETE FROM attached_navigation_actions;", {2}},
      // 1 shows node 12 in its layer 10, 3 reaches layer 20 through 300; 4
      // shows it too but in project 2, and 5 not at all.
      {"accepted attached navigation", "UPDATE actions SET state='accepted' WHERE id=203;", {2, 1, 3}},
      {"a draft attachment", "", {2}},
      {"a converted invoke",
       "DELETE FROM attached_navigation_actions;"
       "UPDATE actions SET kind='navigate',relation='expand',interaction_text=NULL,target_layer_id=40 WHERE id=101;"
       "UPDATE layers SET state='accepted' WHERE id=40; UPDATE nodes SET state='accepted' WHERE id IN (21,22);"
       "UPDATE edges SET state='accepted' WHERE id=70;"
       "INSERT INTO invoke_resolution_transitions VALUES (101,2,40);",
       {2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transaction = begin();
    ASSERT_TRUE(transaction.execute_script(c.setup));
    auto set = publication_set(transaction, scope_of(transaction, 2), own);
    ASSERT_TRUE(set) << set.error().display();
    std::vector<std::int64_t> completions;
    for (const auto& [publication, targets] : *set) {
      completions.push_back(publication.node_id.value());
      // Every publication in the set goes to both the project and the thread, in that order.
      EXPECT_EQ(targets, (std::vector<SearchTarget>{project(1), SearchTarget::thread(ThreadId::unchecked(1))}));
    }
    EXPECT_EQ(completions, c.completions);
    // Only the accepted attached navigation yields three entries. The third is completion 3, which
    // has no row in completions and therefore no root action; its layers are its current layer 60
    // and layer 20, reached through action 300. Completion 1 does have a root, action 100.
    if (completions.size() == 3) {
      const AcceptedGraphPublication& third = (*set)[2].first;
      EXPECT_FALSE(third.root_action);
      ASSERT_EQ(third.layers.size(), 2u);
      EXPECT_EQ(third.layers[1].layer.id, layer(20));
      EXPECT_EQ((*set)[1].first.root_action->id, action(100));
    }
  }
}

TEST_F(AcceptTest, PublicationIdentityDigestsTheSetAsPairsOfPublicationAndTargets) {
  AcceptedGraphPublication publication;
  publication.node_id = NodeId::unchecked(2);
  publication.interaction.id = NodeId::unchecked(2);
  publication.root_layer_id = layer(40);
  const PublicationSet set{{publication, {project(1), SearchTarget::thread(ThreadId::unchecked(1))}}};
  // Spelled out by hand to fix the exact text that is digested: an outer array for the set, and in
  // it one two-element array per publication, holding the publication and then its targets. Any
  // change to this layout or its order changes the identity.
  const std::string expected = "[[" + json::write_text(publication) + R"(,[{"project":1},{"thread":1}]]])";
  auto identity = publication_identity(set);
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, text::sha256_digest("sha256:", expected));
  // An empty set is valid input and digests the text "[]". Should the call fail, value_or supplies
  // a text that cannot equal a digest, so the check fails without an exception.
  EXPECT_EQ(publication_identity({}).value_or(""), text::sha256_digest("sha256:", "[]"));
}

// Adds a publication with fixed content and a wrapper that runs index_and_record the way a caller
// would, with the SQLite commit following the index commit.
class IndexAndRecordTest : public AcceptTest {
 protected:
  // Built anew on each call but with the same content, so a test can compute the identity that
  // index_and_record must have used.
  PublicationSet one_publication() {
    AcceptedGraphPublication publication;
    publication.node_id = NodeId::unchecked(2);
    publication.root_layer_id = layer(40);
    return {{publication, {project(1), SearchTarget::thread(ThreadId::unchecked(1))}}};
  }

  // index_and_record on a write transaction that the test commits only when
  // asked, as the transition does after it.
  GraphResult<void> index(bool commit = true) {
    auto transaction = begin();
    const SearchDeadline expiry = db().expiry();
    auto done = run(index_and_record(project(1), one_publication(), expiry, db(), transaction));
    // SQLite is committed only once index_and_record has succeeded. On an error the transaction is
    // dropped at return, which is why the failure tests find search_index_targets unchanged.
    if (done && commit) return storage::commit(transaction);
    return done;
  }
};

TEST_F(IndexAndRecordTest, TheNextRevisionIsOneAboveTheLargerOfSqliteAndIndex) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> recorded;
    std::optional<SearchIndexRevision> indexed;
    SearchIndexRevision next;
  };
  // A missing revision counts as 0, so neither side having one gives 1. Otherwise the larger one
  // is raised by one: 4 and 6 give 7, 9 and 2 give 10. Taking only SQLite's number would reuse
  // revision 5 in the second case, below what the index already holds.
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, 1},
      {"index ahead", 4, 6, 7},
      {"sqlite ahead", 9, 2, 10},
      {"sqlite only", 3, std::nullopt, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = install_fake();
    // Removes any row committed by the previous case, so that SQLite starts with exactly the
    // revision this case names, or none.
    sql("DELETE FROM search_index_targets;");
    if (c.recorded) {
      sql(fmt::format("INSERT INTO search_index_targets VALUES ('project',1,{},datetime('now'));", *c.recorded));
    }
    if (c.indexed) fake->set_revision(project(1), *c.indexed);
    ASSERT_EQ(outcome(index()), "ok");
    EXPECT_EQ(scalar("SELECT revision FROM search_index_targets WHERE target_kind='project' AND target_id=1"),
              static_cast<std::int64_t>(c.next));
    EXPECT_EQ(fake->committed_revision(project(1)), c.next);
    // Marked unknown with the set's identity before the index commit; the
    // confirmation is the caller's, after its SQLite commit.
    const std::string identity = publication_identity(one_publication()).value();
    EXPECT_EQ(fake->unknown_identity(project(1)), identity);
    const std::string at = fmt::format("project:1 @{}", c.next);
    // The whole log is compared, so a missing, additional or reordered call fails the test. The
    // mark has to come before the index commit: if the SQLite commit after it were lost, the mark
    // is what lets canonical_publication_matches notice that the two sides may differ.
    EXPECT_EQ(fake->log(), (std::vector<std::string>{"revision project:1", "begin " + at, "apply " + at,
                                                     "unknown project:1 " + identity, "commit " + at}));
  }
}

TEST_F(IndexAndRecordTest, AFailureBeforeTheCommitRollsTheIndexWriteBack) {
  struct Case {
    const char* name;
    bool refuse_mark;
  };
  const Case cases[] = {{"apply fails", false}, {"the unknown mark is refused", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = install_fake();
    // Replaces the row if one is left from the case before. A recorded revision of 4 makes the
    // attempted write revision 5, the number expected in the rollback entry.
    sql("INSERT OR REPLACE INTO search_index_targets VALUES ('project',1,4,datetime('now'));");
    if (c.refuse_mark) {
      // Both failures carry the same message, so one expectation covers a refused mark and a
      // failed apply.
      fake->refuse_canonical_mark(GraphError::internal("mark refused"));
    } else {
      fake->script(FakeSearchIndex::Call::apply, {.failure = GraphError::internal("mark refused")});
    }
    EXPECT_EQ(outcome(index()), "graph engine failed: mark refused");
    const auto log = fake->log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "rollback project:1 @5");
    // After the rollback the fake holds no committed revision and no open write, and SQLite still
    // says 4, so a later attempt can use 5 again.
    EXPECT_EQ(fake->committed_revision(project(1)), std::nullopt);
    EXPECT_EQ(fake->open_writes(), 0);
    EXPECT_EQ(scalar("SELECT revision FROM search_index_targets WHERE target_id=1"), 4);
  }
}

TEST_F(IndexAndRecordTest, AnIndexThatNeverAnswersFailsAtTheExpiryAndNothingIsSaved) {
  // Each index call made on the way to a saved write is left hanging in turn, to show that the
  // deadline covers all of them and not just the first.
  const FakeSearchIndex::Call calls[] = {FakeSearchIndex::Call::revision, FakeSearchIndex::Call::begin,
                                         FakeSearchIndex::Call::apply, FakeSearchIndex::Call::commit};
  for (FakeSearchIndex::Call call : calls) {
    SCOPED_TRACE(static_cast<int>(call));
    auto fake = install_fake(SearchBudgets{.expiry = 150ms, .import_expiry = 1s});
    fake->script(call, {.never_answers = true});
    // Taken before index() reads its expiry, so the full 150 ms lies inside the measured time.
    // Only a lower bound is checked, which keeps a slow machine from failing the test.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(index()),
              "graph engine failed: the search index did not answer within its budget; the write was not saved");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
    EXPECT_EQ(scalar("SELECT count(*) FROM search_index_targets"), 0);
    EXPECT_EQ(fake->committed_revision(project(1)), std::nullopt);
    EXPECT_EQ(fake->open_writes(), 0);
  }
}

TEST_F(IndexAndRecordTest, CanonicalPublicationMatchesComparesOnlyAPendingCommit) {
  struct Case {
    const char* name;
    bool unknown;
    std::optional<std::int64_t> recorded;
    std::optional<SearchIndexRevision> indexed;
    std::string answer;
  };
  // False means that nothing is pending, whatever the revisions are: 3 and 5 differ and still give
  // no error. With a commit pending, equal revisions give true, and two missing ones count as
  // equal. A pending commit with differing revisions, 3 against 4 or 3 against none, is an error
  // rather than false, so a caller cannot mistake it for "nothing pending".
  const Case cases[] = {
      {"nothing pending, revisions apart", false, 3, 5, "false"},
      {"pending, both absent", true, std::nullopt, std::nullopt, "true"},
      {"pending, equal", true, 3, 3, "true"},
      {"pending, index ahead", true, 3, 4,
       "graph engine failed: search publication is awaiting canonical reconciliation"},
      {"pending, index without revision", true, 3, std::nullopt,
       "graph engine failed: search publication is awaiting canonical reconciliation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = install_fake();
    sql("DELETE FROM search_index_targets;");
    if (c.recorded) {
      sql(fmt::format("INSERT INTO search_index_targets VALUES ('project',1,{},datetime('now'));", *c.recorded));
    }
    if (c.indexed) fake->set_revision(project(1), *c.indexed);
    if (c.unknown) {
      // Puts the index into the state it is in between its own commit and the caller's
      // confirmation.
      ASSERT_TRUE(fake->canonical_commit_unknown(project(1), "sha256:x"));
    }
    auto transaction = begin();
    auto answer = run(canonical_publication_matches(project(1), db().expiry(), db(), transaction));
    // Folds the three possible results, true, false and an error, into one string so they fit a
    // single column of the table.
    EXPECT_EQ(answer ? (*answer ? "true" : "false") : outcome(answer), c.answer);
    // Confirming is the caller's decision.
    EXPECT_EQ(fake->canonical_commit_is_unknown(project(1)), c.unknown);
  }

  auto fake = install_fake(SearchBudgets{.expiry = 100ms, .import_expiry = 1s});
  // The mark makes this a pending commit, the case in which the revisions are compared; the index
  // then never answers the revision call, and the expiry has to end the wait with the same error
  // as for a write.
  ASSERT_TRUE(fake->canonical_commit_unknown(project(1), "sha256:x"));
  fake->script(FakeSearchIndex::Call::revision, {.never_answers = true});
  auto transaction = begin();
  EXPECT_EQ(outcome(run(canonical_publication_matches(project(1), db().expiry(), db(), transaction))),
            "graph engine failed: the search index did not answer within its budget; the write was not saved");
}

TEST(SearchTargetOf, IsTheProjectWhenThereIsOneElseTheThread) {
  // Both are set at first, so the first check shows that the project wins over the thread;
  // clearing the project then leaves the thread as the target.
  InteractionScope scope{.project = ProjectId::unchecked(7), .thread = ThreadId::unchecked(3)};
  EXPECT_EQ(search_target_of(scope), SearchTarget::project(ProjectId::unchecked(7)));
  scope.project.reset();
  EXPECT_EQ(search_target_of(scope), SearchTarget::thread(ThreadId::unchecked(3)));
}

}  // namespace completion_accept_test
}  // namespace vostrek::graph::completion
