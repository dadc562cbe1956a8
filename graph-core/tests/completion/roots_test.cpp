/*
 * Checks two filters that take completion ids and keep those whose root layer qualifies, one for
 * attached navigation and one for resolved invokes. A single SQL graph supplies the candidates,
 * and the test changes it step by step, so each expectation depends on the statements run before
 * it.
 */
#include "graph/completion/roots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fixtures/db_fixture.h"

namespace vostrek::graph {
namespace completion_roots_test {

using testing::DbFixture;

class CompletionRootsTest : public DbFixture {};

// Completion 1 (root layer 10) and completion 2 (root layer 20) in thread 1,
// completion 3 (root layer 30) in the imported thread 2.
constexpr const char* roots_graph = R"sql(
INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state) VALUES
  (1,NULL,1,'user-interaction','user','a','a','accepted'),
  (2,NULL,1,'user-interaction','user','b','b','accepted'),
  (3,NULL,2,'user-interaction','user','c','c','accepted');
INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key) VALUES
  (11,NULL,1,'note','user','n','n','accepted',1,'n1'),
  (31,NULL,2,'note','user','n','n','accepted',3,'n3');
INSERT INTO layers(id,project_id,thread_id,state,owner_interaction_id,client_key) VALUES
  (10,NULL,1,'accepted',1,'l1'), (20,NULL,1,'accepted',2,'l2'), (30,NULL,2,'accepted',3,'l3');
INSERT INTO layer_nodes(layer_id,node_id,position) VALUES (10,11,0), (30,31,0);
INSERT INTO actions(id,project_id,thread_id,source_node_id,kind,label,target_layer_id,state,owner_interaction_id,
                    client_key,response,source_layer_id) VALUES
  (100,NULL,1,1,'navigate','r1',10,'accepted',1,'r1',1,NULL),
  (200,NULL,1,2,'navigate','r2',20,'accepted',2,'r2',1,NULL),
  (300,NULL,2,3,'navigate','r3',30,'accepted',3,'r3',1,NULL),
  (201,NULL,1,2,'invoke','go',NULL,'accepted',2,'go',0,20);
INSERT INTO layer_actions(layer_id,action_id,position) VALUES (20,201,0);
INSERT INTO completions(interaction_node_id,root_action_id) VALUES (1,100), (2,200), (3,300);
INSERT INTO node_presentation_revisions(node_id,revision) VALUES (11,1), (31,1);
INSERT INTO graph_imports(import_id,source_sha256,project_id,thread_id,created_at)
  VALUES ('imp','x',NULL,2,'2024-01-01T00:00:00Z');
)sql";

// Sorting makes the comparison independent of the order in which the query returns ids. An error
// is recorded as a failure here, so it cannot pass for an expected empty list.
std::vector<std::int64_t> ids(GraphResult<std::vector<NodeId>> result) {
  std::vector<std::int64_t> out;
  if (!result) {
    ADD_FAILURE() << result.error().display();
    return out;
  }
  for (auto id : *result) out.push_back(id.value());
  std::ranges::sort(out);
  return out;
}

TEST_F(CompletionRootsTest, RootFiltersKeepOnlyRequestedNativeCompletionsThatQualify) {
  // Completions 1 and 3 have the same shape, a root layer holding a note with a presentation
  // revision, but thread 2 is listed in graph_imports. Completion 2's layer holds no node, only
  // the invoke action 201.
  sql(roots_graph);
  // Id 99 does not exist; the filters drop it silently instead of refusing the request.
  const std::vector<NodeId> all{NodeId::unchecked(1), NodeId::unchecked(2), NodeId::unchecked(3),
                                NodeId::unchecked(99)};
  EXPECT_EQ(ids(run(attached_navigation_roots(db(), all))), std::vector<std::int64_t>{1});
  // Action 201 is there, but nothing has resolved it yet, so an invoke action alone does not
  // qualify.
  EXPECT_EQ(ids(run(resolved_invoke_roots(db(), all))), std::vector<std::int64_t>{});
  // The row names interaction 3 and target layer 30, yet the filter must answer 2, the completion
  // whose root layer 20 holds action 201.
  sql("INSERT INTO invoke_resolution_transitions(action_id,interaction_node_id,target_layer_id) VALUES (201,3,30)");
  EXPECT_EQ(ids(run(resolved_invoke_roots(db(), all))), std::vector<std::int64_t>{2});
  // Completion 2 still qualifies but is not requested, so it must stay out.
  EXPECT_EQ(ids(run(resolved_invoke_roots(db(), {NodeId::unchecked(1)}))), std::vector<std::int64_t>{});
  // An empty request is valid and gives an empty answer.
  EXPECT_EQ(ids(run(attached_navigation_roots(db(), {}))), std::vector<std::int64_t>{});
  // A stopped root action hides its completion's attached navigation.
  sql("UPDATE actions SET state='stopped' WHERE id=100");
  EXPECT_EQ(ids(run(attached_navigation_roots(db(), all))), std::vector<std::int64_t>{});
}

}  // namespace completion_roots_test
}  // namespace vostrek::graph
