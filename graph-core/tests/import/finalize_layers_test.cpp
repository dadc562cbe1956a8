// Phases three to six of a finalisation: shown layers with their edges,
// provenance layers, members and placements, context occurrence layers.
#include <gtest/gtest.h>

#include <functional>

#include "import/finalize_fixture.h"

namespace vostrek::graph::import {
namespace import_finalize_layers_test {

using graph::testing::outcome;
using testing::content;
using testing::Json;
using testing::shown;
using testing::turn;
using testing::view;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class FinalizeLayers : public testing::FinalizeFixture {};

TEST_F(FinalizeLayers, EachLayerAndEdgeOnceOwnedByTheFirstTurnThatShowsIt) {
  // e1 is given as n3 to n1 but is expected back with n1 on the left, so the stored pair does not
  // keep the given direction. e2 also appears in B, yet must yield a single edge row.
  ImportedResolvedLayer a =
      shown("A", {content("n1"), content("n2"), content("n3")}, {{"e1", {"n3", "n1"}}, {"e2", {"n1", "n2"}}});
  a.layer.client_key = "authored-A";
  a.layer.default_node_id = "n2";
  a.layer.layout->edge_shape = "straight";
  // The second end has no side, and the stored JSON is expected to omit "side" there rather than
  // write null. The ids e1, n1 and n3 are expected to become row ids.
  a.layer.layout->edge_routes = {{"e1", "elbow-vertical", {{"n1", "top"}, {"n3", std::nullopt}}, {{0.5, 0.25}}}};
  ImportedResolvedLayer b = shown("B", {content("n1"), content("n2")}, {{"e2", {"n1", "n2"}}});
  // Without a layout B must store NULL in its layout columns and get no placement rows, though it
  // keeps its members.
  b.layer.layout.reset();
  ImportedResolvedLayer a_again = a;  // a later copy whose layout is not used
  a_again.layer.layout->edge_shape = "arc-circle";
  // C comes first in t1 and so is that answer's root, while A is only shown again. A must
  // therefore stay owned by i0, and C belongs to i1.
  stage({turn("t0", "i0", view("i0", {a, b})), turn("t1", "i1", view("i1", {shown("C", {content("n4")}), a_again}))});

  auto state = finalize();
  ASSERT_TRUE(state) << outcome(state);
  const auto id = [&](std::string_view key) { return id_of("nodes", key); };
  const std::string i0 = id("i0");
  // In SQLite `||` gives NULL when either side is NULL, so an unexpected NULL in one column turns
  // the whole row into "NULL" and fails the comparison.
  EXPECT_EQ(rows("SELECT client_key||'|'||left_id||'|'||right_id||'|'||owner_interaction_id||'|'||state||'|'||"
                 "project_id||'|'||thread_id FROM edges ORDER BY id"),
            (std::vector<std::string>{"e1|" + id("n1") + "|" + id("n3") + "|" + i0 + "|accepted|7|3",
                                      "e2|" + id("n1") + "|" + id("n2") + "|" + i0 + "|accepted|7|3"}));
  // Taken from the state, not the table, so the route JSON below also proves that `edge_ids` holds
  // the stored row ids.
  const std::string e1 = std::to_string(state->edge_ids.at("e1"));
  // Columns that may be NULL are wrapped in `ifnull`, or one of them would blank the whole row;
  // "-" stands for NULL. A keeps "straight" from its first showing.
  EXPECT_EQ(
      rows("SELECT client_key||'|'||owner_interaction_id||'|'||ifnull(layout_schema_version,'-')||'|'||"
           "ifnull(default_node_id,'-')||'|'||ifnull(layout_edge_shape,'-')||'|'||ifnull(layout_edge_routes,'-')||"
           "'|'||ifnull(renderer,'-')||'|'||state FROM layers ORDER BY id"),
      (std::vector<std::string>{"A|" + i0 + "|1|" + id("n2") + "|straight|[{\"edgeId\":" + e1 +
                                    ",\"shape\":\"elbow-vertical\",\"ends\":[{\"nodeId\":" + id("n1") +
                                    ",\"side\":\"top\"},{\"nodeId\":" + id("n3") +
                                    "}],\"waypoints\":[{\"x\":0.5,\"y\":0.25}]}]|-|accepted",
                                "B|" + i0 + "|-|-|-|-|-|accepted", "C|" + id("i1") + "|1|-|-|-|-|accepted"}));
  // The layer row keeps the imported id, and the authored key is held beside it. B and C have no
  // authored key, so their own ids are expected instead.
  EXPECT_EQ(rows("SELECT l.client_key||'>'||k.client_key FROM imported_layer_client_keys k JOIN layers l ON "
                 "l.id=k.layer_id ORDER BY l.id"),
            (std::vector<std::string>{"A>authored-A", "B>B", "C>C"}));
  // Positions restart at 0 in each layer. n1 and n2 are single nodes with a membership row in both
  // A and B.
  EXPECT_EQ(rows("SELECT l.client_key||'|'||m.position||'|'||n.client_key FROM layer_nodes m JOIN layers l ON "
                 "l.id=m.layer_id JOIN nodes n ON n.id=m.node_id ORDER BY l.id, m.position"),
            (std::vector<std::string>{"A|0|n1", "A|1|n2", "A|2|n3", "B|0|n1", "B|1|n2", "C|0|n4"}));
  EXPECT_EQ(rows("SELECT l.client_key||'|'||m.position||'|'||e.client_key FROM layer_edges m JOIN layers l ON "
                 "l.id=m.layer_id JOIN edges e ON e.id=m.edge_id ORDER BY l.id, m.position"),
            (std::vector<std::string>{"A|0|e1", "A|1|e2", "B|0|e2"}));
  // The x values are those `shown` assigned, 0, 0.25 and 0.5. SQLite prints a real zero as 0.0.
  EXPECT_EQ(rows("SELECT l.client_key||'|'||p.position||'|'||n.client_key||'|'||p.x||'|'||p.y FROM layer_placements "
                 "p JOIN layers l ON l.id=p.layer_id JOIN nodes n ON n.id=p.node_id ORDER BY l.id, p.position"),
            (std::vector<std::string>{"A|0|n1|0.0|0.5", "A|1|n2|0.25|0.5", "A|2|n3|0.5|0.5", "C|0|n4|0.0|0.5"}));
  EXPECT_EQ(state->imported_layers, (std::set<std::string>{"A", "B", "C"}));
  // Only root layers count as responses: A for t0 and C for t1. B is imported but answers nothing.
  EXPECT_EQ(state->response_layers, (std::set<std::string>{"A", "C"}));
  EXPECT_EQ(std::to_string(state->layer_ids.at("B")), id_of("layers", "B"));
}

// Each case breaks one thing in otherwise valid turns, then checks both the exact error and that
// nothing stayed in the tables.
TEST_F(FinalizeLayers, RefusesLayersThatCannotBeMaterialised) {
  const auto artifact = [](std::string id) {
    ImportedNode node = content(std::move(id));
    node.artifact = Json{{"kind", "url"}, {"source", {{"url", "https://example.com/"}}}};
    return node;
  };
  const auto artifact_layer = [&](std::string id, std::string node) {
    ImportedResolvedLayer layer = shown(std::move(id), {artifact(std::move(node))});
    layer.layer.renderer = "artifact";
    return layer;
  };
  // Builds a new layer on each call, so a case can alter its copy without touching the others.
  const auto graph_layer = [] { return shown("A", {content("n1"), content("n2")}, {{"e1", {"n1", "n2"}}}); };
  // An id with no row behind it is reported as an engine failure, unlike the refusals that carry a
  // code and a field after "@".
  const auto unmaterialized = [](std::string_view id) {
    return fmt::format("graph engine failed: imported portable id {} was not materialized", id);
  };
  const struct {
    std::string name;
    // A function rather than a list, so a case's turns are built only when the loop reaches it.
    std::function<std::vector<ImportedTurn>()> turns;
    std::string expected;
  } cases[] = {
      {"edge joining a node to itself",
       [&] {
         ImportedResolvedLayer a = graph_layer();
         a.edges[0].endpoints = {"n2", "n2"};
         return std::vector{turn("t0", "i0", view("i0", {a}))};
       },
       "imported_edge_self_loop @edges: An imported edge must join two different nodes."},
      {"artifact layer as an answer's root",
       [&] { return std::vector{turn("t0", "i0", view("i0", {artifact_layer("F", "f")}))}; },
       "artifact_layer_as_response @rootLayerId: Imported layer F is an answer's root layer, which must be a graph."},
      {"artifact layer shown first elsewhere, then as a root",
       [&] {
         // F is allowed in t0, where the graph layer is the root. It is refused in t1, so the root
         // rule must also hold for a layer that an earlier turn already showed.
         return std::vector{turn("t0", "i0", view("i0", {graph_layer(), artifact_layer("F", "f")})),
                            turn("t1", "i1", view("i1", {artifact_layer("F", "f")}))};
       },
       "artifact_layer_as_response @rootLayerId: Imported layer F is an answer's root layer, which must be a graph."},
      {"artifact node in two layers",
       [&] {
         // The graph layer comes first to satisfy the root rule, leaving the shared node f as the
         // only fault.
         return std::vector{
             turn("t0", "i0", view("i0", {graph_layer(), artifact_layer("F1", "f"), artifact_layer("F2", "f")}))};
       },
       "artifact_node_in_another_layer @layers: Imported artifact node f appears in layers F1 and F2."},
      {"layout refused unchanged",
       [&] {
         ImportedResolvedLayer a = graph_layer();
         // `shown` writes version 1, and this is the only change, so the message must name version
         // 2.
         a.layer.layout->version = 2;
         return std::vector{turn("t0", "i0", view("i0", {a}))};
       },
       "graph engine failed: imported layer A has unsupported layout version 2"},
      {"edge endpoint that no snapshot holds",
       [&] {
         ImportedResolvedLayer a = graph_layer();
         a.edges[0].endpoints = {"n1", "ghost"};
         return std::vector{turn("t0", "i0", view("i0", {a}))};
       },
       unmaterialized("ghost")},
      {"default node that no snapshot holds",
       [&] {
         ImportedResolvedLayer a = graph_layer();
         // The ghost is listed as a member and placed as well, so the default node is not refused
         // for lying outside the layer; only its snapshot in `a.nodes` is absent.
         a.layer.nodes.push_back("ghost");
         a.layer.layout->placements.push_back({"ghost", 1, 1});
         a.layer.default_node_id = "ghost";
         return std::vector{turn("t0", "i0", view("i0", {a}))};
       },
       unmaterialized("ghost")},
      {"member that no snapshot holds",
       [&] {
         // Same as the case above but with no default node, so only the membership and the
         // placement name the ghost.
         ImportedResolvedLayer a = graph_layer();
         a.layer.nodes.push_back("ghost");
         a.layer.layout->placements.push_back({"ghost", 1, 1});
         return std::vector{turn("t0", "i0", view("i0", {a}))};
       },
       unmaterialized("ghost")},
      {"member edge that the layer does not carry",
       [&] {
         ImportedResolvedLayer a = graph_layer();
         // e9 is added to the layer's list of edge ids but not to `a.edges`, which holds the edges
         // themselves.
         a.layer.edges.push_back("e9");
         return std::vector{turn("t0", "i0", view("i0", {a}))};
       },
       unmaterialized("e9")},
      {"root layer that the answer does not show",
       [&] {
         ImportedAcceptedView answer = view("i0", {graph_layer()});
         // Changed after `view` set it, so the root action still targets A while the answer's root
         // id matches no layer.
         answer.root_layer_id = "Z";
         return std::vector{turn("t0", "i0", answer)};
       },
       unmaterialized("Z")},
  };
  for (const auto& c : cases) {
    // Every case uses the same import id, and the counts below must start from empty tables.
    reset();
    stage(c.turns());
    EXPECT_EQ(outcome(finalize()), c.expected) << c.name;
    // Nodes are written by the first phases, so a zero here shows that a refusal in a later phase
    // undoes those too, not just its own rows.
    EXPECT_EQ(count("edges") + count("layers") + count("nodes"), 0) << c.name;
  }
}

// A source node whose authored detail binds action `key` to the source
// layer keyed `layer_key`.
ImportedNode binding_source(std::string id, const std::vector<std::pair<std::string, std::string>>& bindings) {
  Json mounts = Json::array();
  // The bindings are a list of pairs, not a map, so one action key can be bound twice to different
  // layers, as a conflict case needs. Mount ids follow the list size: m0, then m1.
  for (const auto& [key, layer_key] : bindings) {
    mounts.push_back(Json{
        {"id", "m" + std::to_string(mounts.size())},
        {"kind", "capability"},
        {"componentId", "c"},
        {"host", "h"},
        {"capability",
         {{"kind", "input"},
          {"action",
           {{"clientKey", key}, {"sourceLayer", {{"clientKey", layer_key}}}, {"sourceNode", {{"clientKey", id}}}}}}}});
  }
  // The id is moved only after the mounts have copied it as their source node.
  ImportedNode node = content(std::move(id));
  node.authored_detail = testing::package({}, mounts);
  return node;
}

// Adds the source layer and, if given, the client key by which a mount's binding in
// `binding_source` refers to this action.
ImportedAction sourced(std::string id, std::string node, std::string layer, std::optional<std::string> key = {}) {
  ImportedAction out = testing::action(std::move(id), std::move(node));
  out.source_layer_id = std::move(layer);
  out.client_key = std::move(key);
  return out;
}

TEST_F(FinalizeLayers, ProvenanceLayersKeepSourceLayersNoAnswerShowed) {
  ImportedResolvedLayer a = shown("A", {binding_source("s", {{"k2", "authored-P"}})});
  // P is shown by no answer, so it needs a provenance layer. act1 carries no key, but act2's k2 is
  // bound to authored-P, and that key is expected for P as a whole. act3 comes from the shown
  // layer A and must add nothing.
  a.actions = {sourced("act1", "s", "P"), sourced("act2", "s", "P", "k2"), sourced("act3", "s", "A"),
               sourced("act4", "elsewhere", "P")};
  ImportedResolvedLayer b = shown("B", {content("t")});
  // Q has no binding, so its own id serves as its key, and i1 owns it. P was already met in t0, so
  // act6 must neither duplicate it nor move it from i0.
  b.actions = {sourced("act5", "t", "Q"), sourced("act6", "t", "P")};
  stage({turn("t0", "i0", view("i0", {a})), turn("t1", "i1", view("i1", {b}))});

  auto state = finalize();
  ASSERT_TRUE(state) << outcome(state);
  EXPECT_EQ(rows("SELECT l.client_key||'|'||l.owner_interaction_id||'|'||ifnull(l.layout_schema_version,'-')||'|'||"
                 "k.client_key||'|'||p.import_id FROM imported_provenance_layers p JOIN layers l ON l.id=p.layer_id "
                 "JOIN imported_layer_client_keys k ON k.layer_id=l.id ORDER BY l.client_key"),
            (std::vector<std::string>{"P|" + id_of("nodes", "i0") + "|-|authored-P|imp-1",
                                      "Q|" + id_of("nodes", "i1") + "|-|Q|imp-1"}));
  EXPECT_EQ(std::to_string(state->layer_ids.at("P")), id_of("layers", "P"));
  // Provenance layers get an entry in `layer_ids` but stay out of `imported_layers`, which holds
  // only layers that an answer showed.
  EXPECT_EQ(state->imported_layers, (std::set<std::string>{"A", "B"}));
  // A and B as shown, plus P and Q.
  EXPECT_EQ(count("layers"), 4);
}

// Separates two conflicts: two actions from P whose keys bind to X and Y fail on the source layer,
// while one key bound to both fails on the authored detail. Two actions that agree on X pass.
TEST_F(FinalizeLayers, RefusesConflictingBindingKeysOfOneSourceLayer) {
  const std::string across_actions =
      "imported_source_layer_key_conflict @sourceLayerId: One imported source layer cannot have conflicting authored "
      "binding keys.";
  const struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> bindings;
    std::vector<ImportedAction> actions;
    std::string expected;
  } cases[] = {
      {"two actions, two keys",
       {{"k1", "X"}, {"k2", "Y"}},
       {sourced("a1", "s", "P", "k1"), sourced("a2", "s", "P", "k2")},
       across_actions},
      {"one action bound twice",
       {{"k1", "X"}, {"k1", "Y"}},
       {sourced("a1", "s", "P", "k1")},
       "imported_source_layer_key_conflict @authoredDetail: One imported action cannot bind conflicting source layer "
       "keys."},
      {"two actions, one key",
       {{"k1", "X"}, {"k2", "X"}},
       {sourced("a1", "s", "P", "k1"), sourced("a2", "s", "P", "k2")},
       "ok"},
  };
  for (const auto& c : cases) {
    reset();
    ImportedResolvedLayer a = shown("A", {binding_source("s", c.bindings)});
    a.actions = c.actions;
    stage({turn("t0", "i0", view("i0", {a}))});
    EXPECT_EQ(outcome(finalize()), c.expected) << c.name;
  }
}

std::string hex(std::string_view bytes) {
  std::string out;
  // Read as unsigned char, since a plain char may be signed and a byte above 7F would print as
  // negative. The digits are upper case to match SQLite's `hex`.
  for (unsigned char byte : bytes) out += fmt::format("{:02X}", byte);
  return out;
}

TEST_F(FinalizeLayers, OneContextOccurrenceLayerPerAttachedNode) {
  // n1 is attached by three turns and n2 by one, yet two layers are expected: one per node, not
  // one per attachment. The layer for n1 belongs to i0, whose answer showed it first, and the one
  // for n2 to i1, which attached it.
  stage({turn("t0", "i0", view("i0", {shown("A", {content("n1")})})),
         turn("t1", "i1", std::nullopt, {content("n1"), content("n2")}),
         turn("t2", "i2", std::nullopt, {content("n1")}), turn("t3", "i3", std::nullopt, {content("n1")})});
  auto state = finalize();
  ASSERT_TRUE(state) << outcome(state);
  // The key starts with a NUL byte, which a plain string literal would treat as its end, so it is
  // added separately. The query compares hex of the key as a blob for the same reason: text
  // handling could stop at the NUL.
  const std::string occurrence = std::string(1, '\0') + "import.context.occurrence:";
  EXPECT_EQ(rows("SELECT hex(CAST(l.client_key AS BLOB))||'|'||l.owner_interaction_id||'|'||"
                 "ifnull(l.layout_schema_version,'-')||'|'||n.client_key||'@'||m.position FROM layers l JOIN "
                 "layer_nodes m ON m.layer_id=l.id JOIN nodes n ON n.id=m.node_id WHERE l.client_key<>'A' ORDER BY "
                 "l.id"),
            (std::vector<std::string>{hex(occurrence + "n1") + "|" + id_of("nodes", "i0") + "|-|n1@0",
                                      hex(occurrence + "n2") + "|" + id_of("nodes", "i1") + "|-|n2@0"}));
  // Only A has a client key row; occurrence layers get none.
  EXPECT_EQ(count("imported_layer_client_keys"), 1);
  EXPECT_EQ(state->context_occurrence_layers.size(), 2U);
  // Occurrence layers are tracked in their own field and are absent from `layer_ids`, where only A
  // remains.
  EXPECT_FALSE(state->layer_ids.contains("n1"));
  EXPECT_EQ(state->layer_ids.size(), 1U);
}

}  // namespace import_finalize_layers_test
}  // namespace vostrek::graph::import
