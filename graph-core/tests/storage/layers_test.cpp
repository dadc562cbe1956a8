/*
 * Checks what a reader gets when a stored layer is resolved: its nodes, edges and actions, or the
 * refusal that names the first obstacle. One SQL script sets up threads, a project and an import
 * with fixed ids, and the reader constants look at the same rows from different scopes. Further
 * tests damage stored rows inside savepoints to pin down the order of checks and the validation of
 * layouts on reading. The remaining ones cover the layer record, the JSON form of edge routes, the
 * list of drafts and the id checks.
 */
#include "graph/storage/sqlite/layers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "graph/model/layer.h"
#include "graph/storage/sqlite/actions.h"
#include "graph/storage/sqlite/edges.h"
#include "graph/storage/sqlite/nodes.h"
#include "graph/storage/sqlite/store.h"
#include "fixtures/store_tables.h"
#include "support/sqlite/connection.h"

namespace storage_layers_test {

using vostrek::graph::ActionId;
using vostrek::graph::EdgeId;
using vostrek::graph::EdgeRoute;
using vostrek::graph::GraphError;
using vostrek::graph::LayerId;
using vostrek::graph::LayerLayout;
using vostrek::graph::NodeId;
using vostrek::graph::NodePlacement;
using vostrek::graph::ProjectId;
using vostrek::graph::RecordState;
using vostrek::graph::ResolvedLayer;
using vostrek::graph::ThreadId;
using vostrek::graph::storage::PlacementRow;
using vostrek::graph::storage::ReaderScope;
using vostrek::graph::storage::SqliteGraphStore;
namespace layers = vostrek::graph::storage::layers;
namespace storage = vostrek::graph::storage;
namespace sqlite = vostrek::sqlite;

using vostrek::graph::storage::testing::StoreTablesTest;

// Two interactions A (1) and B (2) of standalone thread 10, a project 7
// with interactions P (20, thread 20) and Q (22, thread 21), interaction C
// (30) of standalone thread 11, and an imported thread 12 with interaction
// I (40).
constexpr std::string_view fixture = R"sql(
INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key) VALUES
 (1,NULL,10,'user-interaction','user','A','A','accepted',NULL,NULL),
 (2,NULL,10,'user-interaction','user','B','B','accepted',NULL,NULL),
 (3,NULL,10,'concept','circle','accepted','d','accepted',1,'n3'),
 (4,NULL,10,'concept','circle','draft of A','d','draft',1,'n4'),
 (5,NULL,10,'concept','circle','draft of B','d','draft',2,'n5'),
 (6,NULL,10,'concept','circle','stopped','d','stopped',1,'n6'),
 (20,7,20,'user-interaction','user','P','P','accepted',NULL,NULL),
 (21,7,20,'concept','circle','in project','d','accepted',20,'n21'),
 (22,7,21,'user-interaction','user','Q','Q','accepted',NULL,NULL),
 (30,NULL,11,'user-interaction','user','C','C','accepted',NULL,NULL),
 (40,NULL,12,'user-interaction','user','I','I','accepted',NULL,NULL),
 (41,NULL,12,'concept','circle','imported','d','accepted',40,'portable-41');
INSERT INTO edges(id,project_id,thread_id,left_id,right_id,state,owner_interaction_id,client_key) VALUES
 (1,NULL,10,3,4,'draft',1,'e1'),
 (2,NULL,10,1,3,'accepted',1,'e2');
INSERT INTO layers(id,project_id,thread_id,state,owner_interaction_id,client_key,layout_schema_version,
                   layout_edge_shape,layout_edge_routes,default_node_id,renderer) VALUES
 (1,NULL,10,'accepted',1,'l1',1,NULL,NULL,NULL,NULL),
 (2,NULL,10,'draft',1,'l2',1,'straight','[{"edgeId":1,"ends":[{"nodeId":4,"side":"top"},{"nodeId":3}]}]',4,'artifact'),
 (3,NULL,10,'draft',2,'l3',NULL,NULL,NULL,NULL,NULL),
 (4,NULL,10,'stopped',1,'l4',NULL,NULL,NULL,NULL,NULL),
 (5,NULL,10,'accepted',1,'l5',NULL,NULL,NULL,NULL,NULL),
 (6,NULL,10,'accepted',1,'l6',NULL,NULL,NULL,NULL,NULL),
 (7,NULL,10,'draft',1,'l7',NULL,NULL,NULL,NULL,NULL),
 (8,NULL,10,'draft',1,'l8',NULL,NULL,NULL,NULL,NULL),
 (9,NULL,10,'accepted',1,'l9',NULL,NULL,NULL,NULL,NULL),
 (20,7,20,'accepted',20,'l20',NULL,NULL,NULL,NULL,NULL),
 (40,NULL,12,'accepted',40,'portable-l40',NULL,NULL,NULL,NULL,NULL),
 (41,NULL,12,'accepted',40,'portable-l41',NULL,NULL,NULL,NULL,NULL);
INSERT INTO layer_nodes(layer_id,node_id,position) VALUES
 (1,3,0),(2,4,0),(2,3,1),(3,5,0),(4,3,0),(5,3,0),(5,4,1),(6,3,0),(7,3,0),(7,5,1),(8,6,0),(9,3,0),
 (20,21,0),(40,41,0);
INSERT INTO layer_edges(layer_id,edge_id,position) VALUES (2,1,0),(6,1,0),(9,2,0);
INSERT INTO layer_placements(layer_id,node_id,position,x,y) VALUES (1,3,0,0.5,0.5),(2,4,0,0,1),(2,3,1,1,0.25);
INSERT INTO actions(id,project_id,thread_id,source_node_id,kind,label,state,owner_interaction_id,client_key,
                    source_layer_id) VALUES
 (1,NULL,10,3,'navigate','snapshotted','accepted',1,'a1',1),
 (2,NULL,10,3,'navigate','accepted later','accepted',1,'a2',1),
 (3,NULL,10,4,'navigate','draft here','draft',1,'a3',2),
 (4,NULL,10,4,'navigate','draft elsewhere','draft',1,'a4',4),
 (5,NULL,10,3,'navigate','draft on accepted','draft',1,'a5',2),
 (6,NULL,10,4,'navigate','draft of B','draft',2,'a6',2),
 (7,NULL,11,30,'navigate','other thread','accepted',30,'a7',NULL);
INSERT INTO layer_actions(layer_id,action_id,position) VALUES (1,1,0),(9,2,0),(9,7,1);
INSERT INTO graph_imports(import_id,source_sha256,project_id,thread_id,created_at)
 VALUES ('imp-1','00',NULL,12,'2024-01-01T00:00:00Z');
INSERT INTO imported_layer_client_keys(layer_id,import_id,client_key) VALUES (40,'imp-1','source-key');
INSERT INTO imported_provenance_layers(layer_id,import_id) VALUES (41,'imp-1');
)sql";

// Interaction 1 owns most of the drafts in the script, so this reader shows what an author sees.
const ReaderScope reader_a{
    .project = std::nullopt, .thread = ThreadId::unchecked(10), .interaction = NodeId::unchecked(1)};
// Differs from reader_a only in the interaction. Where the two get different answers for the same
// layer, ownership is the reason.
const ReaderScope reader_b{
    .project = std::nullopt, .thread = ThreadId::unchecked(10), .interaction = NodeId::unchecked(2)};
// Has no project either, but sits in another thread. Without a shared project, rows of thread 10
// are out of its reach.
const ReaderScope reader_c{
    .project = std::nullopt, .thread = ThreadId::unchecked(11), .interaction = NodeId::unchecked(30)};
// Reads from thread 21 while layer 20 belongs to thread 20. Both are in project 7, and that is
// what makes the layer readable.
const ReaderScope reader_q{
    .project = ProjectId::unchecked(7), .thread = ThreadId::unchecked(21), .interaction = NodeId::unchecked(22)};
// The reader inside the imported thread, used for the layer with a replaced client key and for the
// provenance layer that does not show up.
const ReaderScope reader_i{
    .project = std::nullopt, .thread = ThreadId::unchecked(12), .interaction = NodeId::unchecked(40)};

class StoreLayersTest : public StoreTablesTest {
 protected:
  void SetUp() override {
    StoreTablesTest::SetUp();
    // The script gives its rows explicit ids, so expected results can name them as plain numbers.
    sql(fixture);
  }
};

// Takes ids from the resolved node records, not from the layer's own id list. Order is kept, so
// comparing with a literal list checks the order of members too.
std::vector<std::int64_t> node_ids(const ResolvedLayer& layer) {
  std::vector<std::int64_t> out;
  for (const auto& node : layer.nodes) out.push_back(node.id.value());
  return out;
}
std::vector<std::int64_t> edge_ids(const ResolvedLayer& layer) {
  std::vector<std::int64_t> out;
  for (const auto& edge : layer.edges) out.push_back(edge.id.value());
  return out;
}
// Actions come out grouped by their source node in member order, which a comparison of sets would
// not notice.
std::vector<std::int64_t> action_ids(const ResolvedLayer& layer) {
  std::vector<std::int64_t> out;
  for (const auto& action : layer.actions) out.push_back(action.id.value());
  return out;
}

// Describes one of two outcomes. If error_kind is set, the three member lists are ignored and stay
// empty; otherwise error_text is.
struct ResolveCase {
  const char* name;
  const ReaderScope* reader;
  std::int64_t layer;
  // When true, anything not yet accepted is refused, even to its own author.
  bool accepted_only;
  // Either the members seen...
  std::vector<std::int64_t> nodes;
  std::vector<std::int64_t> edges;
  std::vector<std::int64_t> actions;
  // ...or the error, as displayed.
  std::optional<GraphError::Kind> error_kind;
  // Compared in full, so the kind and number of the refusing row are part of what is tested.
  std::string error_text;
};

// A layer outside the reader's scope is reported as not found, just like a missing one, whereas a
// layer in scope that the reader may not see is forbidden. The two modes also word their refusals
// differently: to its owner layer 2 "has not been accepted", while to interaction 2 it "is not
// readable".
TEST_F(StoreLayersTest, EachReaderSeesExactlyWhatItMayInBothModes) {
  using Kind = GraphError::Kind;
  // Layer 2 shows the action rules for a draft. Node 4 contributes 3, but not 4, which comes from
  // layer 4, nor 6, which belongs to interaction 2. Node 3 contributes the accepted 1 and 2, but
  // not its draft 5. The result is 3, 1, 2. Accepted layers use their stored snapshot instead:
  // layer 5 has none, so no action appears although node 3 has accepted ones.
  const std::vector<ResolveCase> cases = {
      // An accepted layer shows its snapshot, not the newer accepted action 2.
      {"accepted layer, owner", &reader_a, 1, false, {3}, {}, {1}, {}, ""},
      {"accepted layer, other reader", &reader_b, 1, false, {3}, {}, {1}, {}, ""},
      {"accepted layer, accepted only", &reader_b, 1, true, {3}, {}, {1}, {}, ""},
      // Members in position order; per node, accepted actions whatever their
      // source layer and the reader's drafts from this layer on draft members.
      {"own draft layer", &reader_a, 2, false, {4, 3}, {1}, {3, 1, 2}, {}, ""},
      {"own draft layer, accepted only",
       &reader_a,
       2,
       true,
       {},
       {},
       {},
       Kind::forbidden,
       "access denied: layer 2 has not been accepted"},
      {"draft layer of another interaction",
       &reader_b,
       2,
       false,
       {},
       {},
       {},
       Kind::forbidden,
       "access denied: layer 2 is not readable by this interaction"},
      {"B's own draft layer", &reader_b, 3, false, {5}, {}, {}, {}, ""},
      {"own stopped layer", &reader_a, 4, false, {3}, {}, {1, 2}, {}, ""},
      {"stopped layer of another interaction",
       &reader_b,
       4,
       false,
       {},
       {},
       {},
       Kind::forbidden,
       "access denied: layer 4 is not readable by this interaction"},
      {"accepted layer with a draft node, owner", &reader_a, 5, false, {3, 4}, {}, {}, {}, ""},
      {"accepted layer with a draft node, accepted only",
       &reader_a,
       5,
       true,
       {},
       {},
       {},
       Kind::forbidden,
       "access denied: node 4 has not been accepted"},
      {"accepted layer with another's draft node",
       &reader_b,
       5,
       false,
       {},
       {},
       {},
       Kind::forbidden,
       "access denied: node 4 is not readable by this interaction"},
      {"accepted layer with a draft edge, accepted only",
       &reader_a,
       6,
       true,
       {},
       {},
       {},
       Kind::forbidden,
       "access denied: edge 1 has not been accepted"},
      {"accepted layer with another's draft edge",
       &reader_b,
       6,
       false,
       {},
       {},
       {},
       Kind::forbidden,
       "access denied: edge 1 is not readable by this interaction"},
      {"accepted layer with an accepted edge",
       &reader_b,
       9,
       false,
       {},
       {},
       {},
       Kind::internal,
       "graph engine failed: snapshotted action 7 is missing"},
      {"draft layer holding another's draft node",
       &reader_a,
       7,
       false,
       {},
       {},
       {},
       Kind::forbidden,
       "access denied: node 5 is not readable by this interaction"},
      {"stopped member node, even for its author",
       &reader_a,
       8,
       false,
       {},
       {},
       {},
       Kind::forbidden,
       "access denied: node 6 is not readable by this interaction"},
      {"snapshot naming an action outside the scope",
       &reader_b,
       9,
       true,
       {},
       {},
       {},
       Kind::internal,
       "graph engine failed: snapshotted action 7 is missing"},
      {"layer of another project", &reader_a, 20, false, {}, {}, {}, Kind::not_found, "not found: layer 20"},
      {"layer of another thread of the reader's project", &reader_q, 20, true, {21}, {}, {}, {}, ""},
      {"project reader, standalone layer", &reader_q, 1, false, {}, {}, {}, Kind::not_found, "not found: layer 1"},
      {"layer of another standalone thread", &reader_c, 1, false, {}, {}, {}, Kind::not_found, "not found: layer 1"},
      {"imported layer", &reader_i, 40, true, {41}, {}, {}, {}, ""},
      {"imported provenance layer", &reader_i, 41, false, {}, {}, {}, Kind::not_found, "not found: layer 41"},
      {"missing layer", &reader_a, 99, false, {}, {}, {}, Kind::not_found, "not found: layer 99"},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = layers::resolve(*db, *c.reader, LayerId::unchecked(c.layer), c.accepted_only);
    // Refusals are finished here. There is no value to look at, so the checks below must be
    // skipped.
    if (c.error_kind) {
      ASSERT_FALSE(resolved) << "resolved unexpectedly";
      EXPECT_EQ(resolved.error().kind(), *c.error_kind);
      EXPECT_EQ(resolved.error().display(), c.error_text);
      continue;
    }
    ASSERT_TRUE(resolved) << resolved.error().display();
    EXPECT_EQ(resolved->layer.id.value(), c.layer);
    // The layer carries its member ids besides the expanded records, and both lists must have the
    // same length.
    EXPECT_EQ(resolved->layer.nodes.size(), c.nodes.size());
    EXPECT_EQ(node_ids(*resolved), c.nodes);
    EXPECT_EQ(edge_ids(*resolved), c.edges);
    EXPECT_EQ(action_ids(*resolved), c.actions);
  }
}

// A draft layer whose member order is not id order, with JSON-bearing
// nodes and actions on several members.
constexpr std::string_view member_order_fixture = R"sql(
INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,authored_detail,artifact,state,
                  owner_interaction_id,client_key) VALUES
 (50,NULL,10,'concept','circle','with JSON','d','{"blocks":[]}','{"kind":"table","rows":[1,2]}','draft',1,'n50'),
 (51,NULL,10,'concept','circle','accepted','d',NULL,NULL,'accepted',2,'n51');
INSERT INTO edges(id,project_id,thread_id,left_id,right_id,state,owner_interaction_id,client_key) VALUES
 (3,NULL,10,50,51,'draft',1,'e3'),
 (4,NULL,11,3,30,'accepted',30,'e4');
INSERT INTO layers(id,project_id,thread_id,state,owner_interaction_id,client_key) VALUES
 (10,NULL,10,'draft',1,'l10');
INSERT INTO layer_nodes(layer_id,node_id,position) VALUES (10,51,0),(10,4,1),(10,50,2),(10,3,3),(10,1,4);
INSERT INTO layer_edges(layer_id,edge_id,position) VALUES (10,3,0),(10,2,1),(10,1,2);
INSERT INTO actions(id,project_id,thread_id,source_node_id,kind,label,state,owner_interaction_id,client_key,
                    source_layer_id,interaction_text) VALUES
 (20,NULL,10,50,'invoke','ask','draft',1,'a20',10,'Tell me more'),
 (21,NULL,10,51,'navigate','accepted on 51','accepted',2,'a21',NULL,NULL),
 (22,NULL,10,50,'input','pick','draft',1,'a22',10,NULL),
 (23,NULL,10,51,'navigate','draft on accepted','draft',1,'a23',10,NULL),
 (24,NULL,10,50,'navigate','draft elsewhere','draft',1,'a24',2,NULL);
INSERT INTO input_action_payloads(action_id,control,prompt,options_json,minimum_selections)
 VALUES (22,'multi_select','Pick','[{"key":"a","label":"A"},{"key":"b","label":"B"}]',1);
)sql";

// Resolving a layer as a whole must give the same records as fetching each member through the
// single-row readers. The expected layer is assembled from those readers and then compared record
// by record.
TEST_F(StoreLayersTest, MembersResolveAsWhenReadOneByOne) {
  // Added on top of the class script, so layer 10 can mix new nodes 50 and 51 with the existing 4,
  // 3 and 1.
  sql(member_order_fixture);
  auto resolved = layers::resolve(*db, reader_a, LayerId::unchecked(10), false);
  ASSERT_TRUE(resolved) << resolved.error().display();

  // Only its nodes, edges and actions are filled in, and only those are compared.
  ResolvedLayer expected;
  // Walks the ids in the order the result itself reports. A wrong order would be copied into the
  // expectation, which is why the literal lists further down are needed as well.
  for (NodeId id : resolved->layer.nodes) {
    auto node = storage::nodes::visible(*db, reader_a, id);
    ASSERT_TRUE(node) << node.error().display();
    expected.nodes.push_back(*node);
  }
  for (EdgeId id : resolved->layer.edges) {
    auto edge = storage::edges::visible(*db, reader_a, id);
    ASSERT_TRUE(edge) << edge.error().display();
    // The edge reader returns a record around the edge, while a resolved layer holds the bare
    // edge.
    expected.edges.push_back(edge->edge);
  }
  for (const auto& node : expected.nodes) {
    // This reader can return more than the layer shows, so the condition below narrows its answer
    // by the same rule that resolve follows.
    auto actions = storage::actions::for_source(*db, reader_a, node.id, std::nullopt, false);
    ASSERT_TRUE(actions) << actions.error().display();
    for (const auto& record : *actions) {
      // Accepted actions count whatever layer they came from. A draft needs both conditions: it
      // was made from layer 10, and its source node is still a draft. Action 20 meets them, since
      // it names layer 10 and node 50 is a draft.
      if (record.action.state == RecordState::accepted ||
          (record.action.source_layer_id == LayerId::unchecked(10) && node.state == RecordState::draft)) {
        expected.actions.push_back(record.action);
      }
    }
  }
  EXPECT_EQ(node_ids(*resolved), (std::vector<std::int64_t>{51, 4, 50, 3, 1}));
  EXPECT_EQ(edge_ids(*resolved), (std::vector<std::int64_t>{3, 2, 1}));
  // 23 is a draft on an accepted member; 3, 5 and 24 come from another layer.
  EXPECT_EQ(action_ids(*resolved), (std::vector<std::int64_t>{21, 20, 22, 1, 2}));
  // Whole records are compared, so the stored JSON of node 50 and the question of action 22 must
  // be decoded alike on both ways of reading.
  EXPECT_EQ(resolved->nodes, expected.nodes);
  EXPECT_EQ(resolved->edges, expected.edges);
  EXPECT_EQ(resolved->actions, expected.actions);
}

// The members of layer 10 are 51, 4, 50, 3, 1 in that order, and the first one refused decides the
// error. For a single member, readability is tested before acceptance: interaction 2 gets "not
// readable" for node 4, although the node is also unaccepted.
TEST_F(StoreLayersTest, FirstRefusedMemberNamesTheErrorInMemberOrder) {
  sql(member_order_fixture);
  struct Case {
    const char* name;
    std::string damage;  // run with checks and foreign keys off
    const ReaderScope* reader;
    bool accepted_only;
    // Only the beginning of the message, since the rest can hold details from the JSON reader.
    std::string error;
  };
  // Nodes and edges differ when a member lies outside the scope. Node 30 of thread 11 is reported
  // as access denied, but edge 4 of the same thread as not found. All nodes are examined before
  // the first edge, so a stopped node 50 hides a refused edge 3.
  const std::vector<Case> cases = {
      {"another's draft, accepted only", "UPDATE layers SET state='accepted' WHERE id=10", &reader_b, true,
       "access denied: node 4 is not readable by this interaction"},
      // A readable draft before an unreadable node: the acceptance check of
      // the earlier member wins.
      {"own draft before a stopped node, accepted only",
       "UPDATE layers SET state='accepted' WHERE id=10; UPDATE nodes SET state='stopped' WHERE id=50", &reader_a, true,
       "access denied: node 4 has not been accepted"},
      {"missing member", "INSERT INTO layer_nodes(layer_id,node_id,position) VALUES (10,99,9)", &reader_a, false,
       "not found: node 99"},
      {"member out of scope", "INSERT INTO layer_nodes(layer_id,node_id,position) VALUES (10,30,9)", &reader_a, false,
       "access denied: node 30 is not readable by this interaction"},
      {"unreadable stored JSON", "UPDATE nodes SET artifact='{' WHERE id=3", &reader_a, false, "graph engine failed: "},
      {"edge out of scope", "INSERT INTO layer_edges(layer_id,edge_id,position) VALUES (10,4,9)", &reader_a, false,
       "not found: edge 4"},
      {"another's draft edge", "UPDATE edges SET owner_interaction_id=2 WHERE id=3", &reader_a, false,
       "access denied: edge 3 is not readable by this interaction"},
      {"nodes are checked before edges",
       "UPDATE edges SET owner_interaction_id=2 WHERE id=3; UPDATE nodes SET state='stopped' WHERE id=50", &reader_a,
       false, "access denied: node 50 is not readable by this interaction"},
      {"draft edge, accepted only",
       "UPDATE layers SET state='accepted' WHERE id=10; UPDATE nodes SET state='accepted' WHERE id IN (4,50)",
       &reader_a, true, "access denied: edge 3 has not been accepted"},
  };
  // Has to come before the savepoints, because SQLite ignores a change of foreign_keys while a
  // transaction or savepoint is open.
  sql("PRAGMA foreign_keys=OFF; PRAGMA ignore_check_constraints=ON");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lets each case damage the same layer and leave the rows as they were for the next one.
    sql("SAVEPOINT damage");
    sql(c.damage);
    auto resolved = layers::resolve(*db, *c.reader, LayerId::unchecked(10), c.accepted_only);
    ASSERT_FALSE(resolved) << "resolved unexpectedly";
    // The full message is printed on failure, because the comparison itself shows no more than the
    // prefix.
    EXPECT_EQ(resolved.error().display().substr(0, c.error.size()), c.error) << resolved.error().display();
    sql("ROLLBACK TO damage; RELEASE damage");
  }
  sql("PRAGMA foreign_keys=ON; PRAGMA ignore_check_constraints=OFF");
}

// Follows the columns of one layer into its record: owner, key, default node, renderer and layout.
// Simpler layers then show how NULL columns are read.
TEST_F(StoreLayersTest, LayerRecordCarriesItsStoredLayoutAndKeys) {
  auto record = vostrek::graph::storage::layers::record(*db, reader_a, LayerId::unchecked(2));
  ASSERT_TRUE(record) << record.error().display();
  // The result has two levels: the outer one tells whether reading worked, the inner one whether
  // there is a layer for this reader. Both are tested before the record is used.
  ASSERT_TRUE(*record);
  const auto& layer = (*record)->layer;
  EXPECT_EQ((*record)->owner_interaction_id, NodeId::unchecked(1));
  EXPECT_EQ(layer.client_key, "l2");
  EXPECT_EQ(layer.default_node_id, NodeId::unchecked(4));
  EXPECT_EQ(layer.renderer, "artifact");
  EXPECT_EQ(layer.state, RecordState::draft);
  ASSERT_TRUE(layer.layout);
  // The placements follow their stored positions, node 4 before node 3, with x before y: node 3
  // lies at x 1 and y 0.25.
  EXPECT_EQ(layer.layout->placements,
            (std::vector<NodePlacement>{{NodeId::unchecked(4), 0, 1}, {NodeId::unchecked(3), 1, 0.25}}));
  EXPECT_EQ(layer.layout->edge_shape, "straight");
  ASSERT_EQ(layer.layout->edge_routes.size(), 1u);
  EXPECT_EQ(layer.layout->edge_routes[0].ends[0].side, "top");
  // The second end of the stored route has no `side` in its JSON, which must read as absent and
  // not as an empty string.
  EXPECT_FALSE(layer.layout->edge_routes[0].ends[1].side);

  // A null edge shape and null routes read as absent and empty.
  auto plain = vostrek::graph::storage::layers::record(*db, reader_a, LayerId::unchecked(1));
  ASSERT_TRUE(plain && *plain);
  ASSERT_TRUE((*plain)->layer.layout);
  EXPECT_FALSE((*plain)->layer.layout->edge_shape);
  EXPECT_TRUE((*plain)->layer.layout->edge_routes.empty());

  // No version and no placements: no layout at all.
  auto legacy = vostrek::graph::storage::layers::record(*db, reader_a, LayerId::unchecked(5));
  ASSERT_TRUE(legacy && *legacy);
  EXPECT_FALSE((*legacy)->layer.layout);

  // An imported layer shows the key of its source conversation.
  auto imported = vostrek::graph::storage::layers::record(*db, reader_i, LayerId::unchecked(40));
  ASSERT_TRUE(imported && *imported);
  // The layer's own row holds `portable-l40`. The entry in imported_layer_client_keys takes its
  // place.
  EXPECT_EQ((*imported)->layer.client_key, "source-key");

  // Outside the scope and provenance layers read as none, not as errors.
  for (auto [reader, id] : {std::pair{&reader_c, 1}, std::pair{&reader_i, 41}, std::pair{&reader_a, 20}}) {
    auto none = vostrek::graph::storage::layers::record(*db, *reader, LayerId::unchecked(id));
    // Reading succeeds and finds nothing. resolve reports not found for these same pairs of reader
    // and layer, so a caller of record must test the inner value itself.
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_FALSE(*none) << id;
  }
}

// Here too `error` is a prefix, and some entries stop at a colon where the details of the finding
// begin.
struct DamageCase {
  const char* name;
  std::string sql;  // run with foreign keys off
  std::string error;
};

// All cases damage layer 2, which has a version, placements, an edge shape, routes and a default
// node to spoil. Two version cases differ in where they fail: 4294967296 is 2 to the power 32 and
// does not fit in 32 bits, so the number itself is refused, while 2 fits and is refused by the
// layout validation.
TEST_F(StoreLayersTest, StoredLayoutIsRevalidatedOnEveryRead) {
  const std::vector<DamageCase> cases = {
      {"placements without a version", "UPDATE layers SET layout_schema_version=NULL WHERE id=2",
       "graph engine failed: legacy layer 2 has stored placements without a layout version"},
      {"version beyond 32 bits", "UPDATE layers SET layout_schema_version=4294967296 WHERE id=2",
       "graph engine failed: layer 2 has invalid layout version 4294967296"},
      {"unreadable routes", "UPDATE layers SET layout_edge_routes='[{\"edgeId\":' WHERE id=2",
       "graph engine failed: layer 2 has unreadable stored edge routes: "},
      {"route of an edge outside the layer", "UPDATE layers SET layout_edge_routes='[{\"edgeId\":2}]' WHERE id=2",
       "graph engine failed: layer 2 has invalid stored layout: "},
      {"unsupported version", "UPDATE layers SET layout_schema_version=2 WHERE id=2",
       "graph engine failed: layer 2 has invalid stored layout: "},
      {"missing placement", "DELETE FROM layer_placements WHERE layer_id=2 AND node_id=3",
       "graph engine failed: layer 2 has invalid stored layout: "},
      {"default node outside the members", "UPDATE layers SET default_node_id=5 WHERE id=2",
       "graph engine failed: layer 2 has a default node outside its membership"},
      {"member id of 0", "INSERT INTO layer_nodes(layer_id,node_id,position) VALUES (2,0,5)",
       "graph engine failed: database returned an invalid node ID"},
      {"edge id of 0", "INSERT INTO layer_edges(layer_id,edge_id,position) VALUES (2,0,5)",
       "graph engine failed: database returned an invalid edge ID"},
      {"owner of 0", "UPDATE layers SET owner_interaction_id=0 WHERE id=2",
       "graph engine failed: database returned an invalid node ID"},
      {"placement of node 0", "UPDATE layer_placements SET node_id=0 WHERE layer_id=2 AND node_id=3",
       "graph engine failed: database returned an invalid node ID"},
      {"text where a number belongs", "UPDATE layers SET layout_schema_version='one' WHERE id=2",
       "graph storage failed: "},
  };
  // Needed for the rows that point to node or edge 0, which do not exist. It stands outside the
  // loop, as the setting cannot change once a savepoint is open.
  sql("PRAGMA foreign_keys=OFF");
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    sql("SAVEPOINT damage");
    sql(c.sql);
    // Read by the owner of the draft, so that access is granted and the stored data is the only
    // thing left to refuse.
    auto resolved = layers::resolve(*db, reader_a, LayerId::unchecked(2), false);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().display().substr(0, c.error.size()), c.error) << resolved.error().display();
    sql("ROLLBACK TO damage; RELEASE damage");
  }
  sql("PRAGMA foreign_keys=ON");
  // The route finding's own message ends the text.
  sql("UPDATE layers SET layout_edge_routes='[{\"edgeId\":2}]' WHERE id=2");
  // This damage stays in place, since it is the last read of the test.
  auto resolved = layers::resolve(*db, reader_a, LayerId::unchecked(2), false);
  ASSERT_FALSE(resolved);
  // The layout that layer 2 holds after the change, written out by hand. Its route names edge 2,
  // but the layer contains only edge 1.
  LayerLayout layout{.version = 1,
                     .placements = {{NodeId::unchecked(4), 0, 1}, {NodeId::unchecked(3), 1, 0.25}},
                     .edge_shape = "straight",
                     .edge_routes = {EdgeRoute{.edge_id = EdgeId::unchecked(2)}}};
  std::vector<NodeId> members{NodeId::unchecked(4), NodeId::unchecked(3)};
  std::vector<EdgeId> edges{EdgeId::unchecked(1)};
  // Calling the validation directly yields the finding that resolve must have met, so its wording
  // does not need to be repeated in this test.
  auto finding = vostrek::graph::validate_authored_layout(&layout, members, edges);
  ASSERT_FALSE(finding);
  // Compared in full, unlike the prefixes in the loop, to show that the whole finding reaches the
  // reader.
  EXPECT_EQ(resolved.error().display(),
            "graph engine failed: layer 2 has invalid stored layout: " + finding.error().display());
}

// Needs no database: stored_routes produces the text for the column, and stored_layout takes the
// column values as arguments and builds the layout from them.
TEST(StoredLayout, RoutesRoundTripAndEmptyRoutesStoreNull) {
  const LayerId id = LayerId::unchecked(3);
  std::vector<NodeId> members{NodeId::unchecked(1), NodeId::unchecked(2)};
  std::vector<EdgeId> edges{EdgeId::unchecked(9)};
  // There is one placement for each member. A member without one would make stored_layout refuse,
  // as the missing placement case above shows for a whole layer.
  std::vector<PlacementRow> placements{{1, 0.125, 0}, {2, 1, 0.75}};

  LayerLayout without{.version = 1, .placements = {}, .edge_shape = std::nullopt, .edge_routes = {}};
  auto none = layers::stored_routes(without);
  ASSERT_TRUE(none);
  // An empty list of routes gives no text at all, so the column becomes NULL and not "[]".
  EXPECT_FALSE(*none);

  LayerLayout with = without;
  // One end has a side and the other does not, which covers both the written and the omitted form
  // in a single route.
  with.edge_routes.push_back(EdgeRoute{.edge_id = EdgeId::unchecked(9),
                                       .shape = "elbow-vertical",
                                       .ends = {{NodeId::unchecked(1), "left"}, {NodeId::unchecked(2), std::nullopt}},
                                       .waypoints = {{0.5, 0.25}}});
  auto text = layers::stored_routes(with);
  ASSERT_TRUE(text && *text);
  // Fixes the exact text: the order of the keys, numeric ids, and no `side` for the second end.
  // Rows already stored depend on this form staying readable.
  EXPECT_EQ(**text, R"([{"edgeId":9,"shape":"elbow-vertical","ends":[{"nodeId":1,"side":"left"},{"nodeId":2}],)"
                    R"("waypoints":[{"x":0.5,"y":0.25}]}])");
  auto read = layers::stored_layout(id, 1, std::nullopt, *text, placements, members, edges);
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_TRUE(*read);
  // The routes must survive the way through text unchanged, including the absent side and the
  // waypoint at 0.5, 0.25.
  EXPECT_EQ((*read)->edge_routes, with.edge_routes);

  // "[]" reads as no routes, like NULL.
  auto empty = layers::stored_layout(id, 1, std::nullopt, std::string("[]"), placements, members, edges);
  auto null = layers::stored_layout(id, 1, std::nullopt, std::nullopt, placements, members, edges);
  ASSERT_TRUE(empty && null);
  // Both spellings give equal layouts, so readers need not care which one a row holds.
  EXPECT_EQ(*empty, *null);

  LayerLayout bad = with;
  // JSON has no way to write infinity, so the refusal comes when the text is made and no
  // unreadable row is produced.
  bad.edge_routes[0].waypoints[0].x = std::numeric_limits<double>::infinity();
  auto refused = layers::stored_routes(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), GraphError::Kind::internal);
  EXPECT_TRUE(refused.error().display().starts_with("graph engine failed: could not store edge routes: "));

  // A fresh draft has no layout. Asking for it returns an error of the engine's own kind, not an
  // empty layout.
  vostrek::graph::LayerDraft draft;
  auto missing = layers::layout(draft);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "graph engine failed: validated layer draft has no layout");
}

// Interaction 1 also owns accepted layers and the stopped layer 4, and none of them may appear. An
// owner without drafts, such as 30, gets an empty list and no error.
TEST_F(StoreLayersTest, DraftIdsAreTheOwnersDraftLayersInIdOrder) {
  struct Case {
    std::int64_t owner;
    std::vector<std::int64_t> drafts;
  } cases[] = {{1, {2, 7, 8}}, {2, {3}}, {30, {}}};
  for (const auto& c : cases) {
    auto drafts = layers::draft_ids(*db, NodeId::unchecked(c.owner));
    ASSERT_TRUE(drafts) << drafts.error().display();
    std::vector<std::int64_t> ids;
    for (LayerId id : *drafts) ids.push_back(id.value());
    EXPECT_EQ(ids, c.drafts) << c.owner;
  }
  // Interaction 2 also has the valid draft 3. The bad id must still fail the whole list instead of
  // being skipped.
  damaged("INSERT INTO layers(id,thread_id,state,owner_interaction_id,client_key) VALUES (0,10,'draft',2,'zero')");
  EXPECT_EQ(layers::draft_ids(*db, NodeId::unchecked(2)).error().display(),
            "graph engine failed: database returned an invalid layer ID");
}

// Stored ids start at 1, so 0 is refused as well as negative numbers. Each check names its own
// kind of id, which is how the messages in the damage tests tell a node from an edge.
TEST(StoredIds, NonPositiveValuesAreRefusedWithTheirKind) {
  EXPECT_EQ(layers::valid_layer_id(0).error().display(), "graph engine failed: database returned an invalid layer ID");
  EXPECT_EQ(layers::valid_action_id(-3).error().display(),
            "graph engine failed: database returned an invalid action ID");
  EXPECT_EQ(layers::valid_edge_id(0).error().display(), "graph engine failed: database returned an invalid edge ID");
  EXPECT_EQ(layers::valid_node_id(7).value(), NodeId::unchecked(7));
  // The first entry is valid. One bad id further on is enough to refuse the entire list, so a
  // caller never gets a shortened one.
  const std::int64_t mixed[] = {4, 0, -1};
  EXPECT_EQ(layers::valid_node_ids(mixed).error().display(),
            "graph engine failed: database returned an invalid node ID");
}

}  // namespace storage_layers_test
