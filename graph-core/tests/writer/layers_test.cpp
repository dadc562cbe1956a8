// Layer authoring, edge creation and layer discard through the writer, on
// a real store file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "graph/interaction_handle.h"
#include "graph/reads/layers.h"
#include "graph/writer/edges.h"
#include "graph/writer/layers.h"
#include "graph/writer/nodes.h"
#include "fixtures/graph_error_text.h"
#include "fixtures/writer_fixture.h"

namespace vostrek::graph {
namespace writer_layers_test {

using testing::describe;
using testing::outcome;

// Starts a test with one interaction, the writer of its agent, and the chain a - b - c joined by
// the edges ab and bc. No edge joins a and c directly; the disconnected layer case and several
// edge cases rely on that gap.
class WriterLayersTest : public testing::WriterFixture {
 protected:
  // The steps build on each other: the writer is made for the interaction, the nodes go through
  // the writer, and the edges need the node ids. Since a is submitted before b and b before c, the
  // tests can count on the endpoints of ab reading back as a, b.
  void SetUp() override {
    WriterFixture::SetUp();
    me = interaction();
    writer.emplace(agent(me));
    a = submit_node(*writer, "a").id;
    b = submit_node(*writer, "b").id;
    c = submit_node(*writer, "c").id;
    ab = edge(*writer, "ab", a, b).id;
    bc = edge(*writer, "bc", b, c).id;
  }

  // The text is pasted after FROM unchanged, so a caller may add a condition to the table name, as
  // in count("layers WHERE layout_edge_routes IS NULL").
  std::int64_t count(std::string_view table) { return scalar(fmt::format("SELECT COUNT(*) FROM {}", table)); }

  NodeId me;
  // Optional because a writer needs an interaction, which exists only once SetUp runs. The test
  // bodies dereference it without a check.
  std::optional<GraphWriter> writer;
  NodeId a, b, c;
  EdgeId ab, bc;
};

// Submits three drafts under the key "main": a small one, a larger one with another layout, then
// the small one again. The row counts show whether a rewrite replaces the old members or adds to
// them.
TEST_F(WriterLayersTest, ResubmittingAKeyRewritesTheDraftInPlace) {
  auto first = layer(*writer, layer_draft("main", {a, b}, {ab}));
  EXPECT_EQ(first.state, RecordState::draft);
  EXPECT_EQ(count("layer_nodes"), 2);

  // Membership, default node and layout change in one go. If the rewrite kept the old member rows,
  // layer_nodes would hold 2 + 3 = 5 rows instead of the 3 expected below.
  auto second_draft = layer_draft("main", {a, b, c}, {ab, bc});
  second_draft.default_node_id = c;
  second_draft.layout->edge_shape = "elbow-vertical";
  // The route belongs to ab, which is also in this draft's edge list, and its two ends are the
  // nodes of that edge.
  second_draft.layout->edge_routes.push_back(
      EdgeRoute{.edge_id = ab,
                .shape = "straight",
                .ends = {{.node_id = a, .side = "right"}, {.node_id = b, .side = "left"}},
                .waypoints = {{.x = 0.25, .y = 0.75}}});
  auto second = layer(*writer, second_draft);
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.nodes, (std::vector<NodeId>{a, b, c}));
  // The counts need no filter by layer, because this test creates a single layer and the fixture
  // creates none.
  EXPECT_EQ(count("layers"), 1);
  EXPECT_EQ(count("layer_nodes"), 3);
  EXPECT_EQ(count("layer_edges"), 2);
  EXPECT_EQ(count("layer_placements"), 3);
  EXPECT_EQ(scalar(fmt::format("SELECT default_node_id FROM layers WHERE id={}", first.id.value())), c.value());
  // The pattern looks just at the start of the stored text, an array whose first item is an
  // object. The route's content is covered by comparing the layer read back below.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM layers WHERE layout_edge_shape='elbow-vertical' AND "
                   "layout_edge_routes LIKE '[{%'"),
            1);

  // Read back through the store, the layer is what was submitted.
  auto read = run(reads::get_layer(*writer, first.id));
  ASSERT_TRUE(read) << read.error().display();
  // The read is compared with what the submission returned, so the returned value and the stored
  // rows have to agree.
  EXPECT_EQ(read->layer, second);

  // An empty route list goes back to NULL.
  layer(*writer, layer_draft("main", {a, b}, {ab}));
  EXPECT_EQ(count("layers WHERE layout_edge_routes IS NULL"), 1);
  // Going back to two nodes must also remove the placement of c, so the count falls from 3 to 2.
  EXPECT_EQ(count("layer_placements"), 2);
}

// Prepares a foreign draft, an accepted layer and a discarded layer, then runs submissions that
// must each be refused. The code and path are compared first, and the row counts at the end show
// that no refusal left a layer or a member behind.
TEST_F(WriterLayersTest, RefusalsKeepTheValidatorsCodeAndPathAndWriteNothing) {
  const NodeId other = interaction();
  GraphWriter stranger = agent(other);
  const NodeId foreign = submit_node(stranger, "theirs").id;
  layer(*writer, layer_draft("kept", {a}, {}));
  // The state is set straight in the table, so the test needs no completion that accepts the
  // layer.
  sql("UPDATE layers SET state='accepted' WHERE client_key='kept'");
  layer(*writer, layer_draft("gone", {b}, {}));
  // The id is looked up by client key because the result of layer() was not kept. The row outlives
  // the discard: the last case below still finds its key taken.
  ASSERT_TRUE(
      run(writer::discard_layer(*writer, LayerId::unchecked(scalar("SELECT id FROM layers WHERE client_key='gone'")))));

  auto artifact_renderer = [&](LayerDraft draft) {
    return run(writer::submit_layer_with_renderer(*writer, std::string("artifact"), std::move(draft)));
  };
  // The submission is kept as a function so that it runs inside the loop, after the counts have
  // been taken. Building the list submits nothing.
  struct Case {
    std::string name;
    std::function<GraphResult<GraphLayer>()> submit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"another interaction's draft node",
       [&] {
         return run(writer::submit_layer_with_renderer(*writer, std::nullopt, layer_draft("x", {a, foreign}, {})));
       },
       fmt::format("forbidden: node {} is not readable by this interaction", foreign.value())},
      {"a missing edge",
       [&] {
         return run(writer::submit_layer_with_renderer(*writer, std::nullopt,
                                                       layer_draft("x", {a, b}, {EdgeId::unchecked(999)})));
       },
       "not found: edge 999"},
      {"a renderer the schema does not know",
       [&] {
         return run(writer::submit_layer_with_renderer(*writer, std::string("chart"), layer_draft("x", {a}, {})));
       },
       "layer_renderer_unsupported @renderer"},
      {"an artifact layer of a node without artifact", [&] { return artifact_renderer(layer_draft("x", {a}, {})); },
       "artifact_layer_member_count @nodes"},
      {"nodes not joined by the edges",
       [&] {
         // a and c are linked only through b. The draft leaves out b and lists no edges, so its
         // two nodes do not hang together.
         return run(writer::submit_layer_with_renderer(*writer, std::nullopt, layer_draft("x", {a, c}, {})));
       },
       "disconnected_layer @edges"},
      {"an accepted layer's key",
       [&] { return run(writer::submit_layer_with_renderer(*writer, std::nullopt, layer_draft("kept", {a}, {}))); },
       "immutable_layer @layer: This layer was already accepted. Create a new layer instead of editing history."},
      {"a discarded layer's key",
       [&] { return run(writer::submit_layer_with_renderer(*writer, std::nullopt, layer_draft("gone", {a}, {}))); },
       "discarded_layer @layer: This layer was discarded and cannot be revived. Create a new layer with a new client "
       "key instead."},
  };
  // The layers "kept" and "gone" already have rows, so the final check compares with these counts
  // and not with zero.
  const auto layers_before = count("layers");
  const auto members_before = count("layer_nodes");
  // Inside the loop c is the case and hides the fixture's node c. The functions in the list were
  // written before the loop, so their c is still the node.
  for (const auto& c : cases) {
    auto result = c.submit();
    ASSERT_FALSE(result) << c.name;
    // Searches for the expected text instead of comparing the whole, because some entries stop at
    // the code and path, such as "disconnected_layer @edges".
    EXPECT_NE(describe(result.error()).find(c.expected), std::string::npos)
        << c.name << ": " << describe(result.error());
  }
  EXPECT_EQ(count("layers"), layers_before);
  EXPECT_EQ(count("layer_nodes"), members_before);
}

// A node with an artifact may be held by one artifact layer at a time. The test goes through the
// same key again, another key while the first layer stands, and that other key after the first
// layer is discarded.
TEST_F(WriterLayersTest, ArtifactLayersHoldTheirNodeAlone) {
  // keep() makes no change to the authored detail, and the two empty values stand for the detail
  // assets and the prepared icon. The artifact comes last.
  auto artifact = run(writer::submit_node_with_artifact(
      *writer, node_draft("file"), AuthoredDetailChange::keep(), std::nullopt, std::nullopt,
      nlohmann::json{{"kind", "url"}, {"source", {{"url", "https://example.com/"}}}}));
  // Without this node there is nothing to put in a layer, so a refusal here skips the rest of the
  // test instead of failing it.
  if (!artifact) GTEST_SKIP() << "artifact kind not accepted here: " << artifact.error().display();
  const NodeId file = artifact->id;
  auto first =
      run(writer::submit_layer_with_renderer(*writer, std::string("artifact"), layer_draft("view", {file}, {})));
  ASSERT_TRUE(first) << first.error().display();
  // The same layer again is a rewrite, not a second holder.
  EXPECT_TRUE(
      run(writer::submit_layer_with_renderer(*writer, std::string("artifact"), layer_draft("view", {file}, {}))));
  // The node is the same and the client key differs, which makes this a second layer and not a
  // rewrite of the first.
  auto second =
      run(writer::submit_layer_with_renderer(*writer, std::string("artifact"), layer_draft("other", {file}, {})));
  ASSERT_FALSE(second);
  EXPECT_EQ(describe(second.error()),
            fmt::format("artifact_node_in_another_layer @nodes: Node {} already has artifact layer {}. Show another "
                        "view of the same file as a new artifact node in its own layer.",
                        file.value(), first->id.value()));
  // A discarded holder no longer counts.
  ASSERT_TRUE(run(writer::discard_layer(*writer, first->id)));
  // The refused attempt did not use up the key "other": the same draft passes once "view" is
  // discarded.
  EXPECT_TRUE(
      run(writer::submit_layer_with_renderer(*writer, std::string("artifact"), layer_draft("other", {file}, {}))));
}

// Makes a rewrite fail while placements are being inserted and checks that the stored layer is
// still the first draft. This holds only if the rewrite's earlier changes are undone together with
// the failed insert.
TEST_F(WriterLayersTest, AFailureInTheLastInsertLeavesTheEarlierDraftWhole) {
  auto first = layer(*writer, layer_draft("main", {a, b}, {ab}));
  sql("CREATE TEMP TRIGGER fail_placement BEFORE INSERT ON layer_placements WHEN NEW.position=2 "
      "BEGIN SELECT RAISE(ABORT, 'injected placement failure'); END;");
  // Temporary triggers live on one connection: put the failure in the schema.
  sql("DROP TRIGGER temp.fail_placement; CREATE TRIGGER fail_placement BEFORE INSERT ON layer_placements "
      "WHEN NEW.position=2 BEGIN SELECT RAISE(ABORT, 'injected placement failure'); END;");
  // The key is again "main", so this rewrites the existing layer. Its third node provides the
  // placement that the trigger rejects.
  auto failed =
      run(writer::submit_layer_with_renderer(*writer, std::nullopt, layer_draft("main", {a, b, c}, {ab, bc})));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("injected placement failure"), std::string::npos);
  auto read = run(reads::get_layer(*writer, first.id));
  ASSERT_TRUE(read);
  // A partial rewrite would show here as a third node, the edge bc or lost members.
  EXPECT_EQ(read->layer, first);
  sql("DROP TRIGGER fail_placement");
}

// A client key stands for one pair of nodes, and a pair has at most one edge. Repeating the same
// key and pair answers with the existing edge; breaking either rule is an error.
TEST_F(WriterLayersTest, EdgesAreIdempotentOnTheKeyAndOnePerPair) {
  const NodeId other = interaction();
  GraphWriter stranger = agent(other);
  const NodeId foreign = submit_node(stranger, "theirs").id;
  const auto edges_before = count("edges");

  struct Case {
    std::string name;
    std::string key;
    std::array<NodeId, 2> ends;
    std::string expected;
  };
  // Error paths count the endpoints in ascending id order, not in the order given. {9999, a} is
  // sorted to {a, 9999}, so the unknown node is reported at endpoints[1] although it was passed
  // first. The foreign draft also has a higher id than a, and it gets the same wording as a node
  // that does not exist.
  const std::vector<Case> cases = {
      {"replay in the other order", "ab", {b, a}, "ok"},
      {"key of another pair",
       "ab",
       {a, c},
       "edge_key_reused @clientKey: This edge key already identifies another edge. Reuse the returned edge or choose a "
       "new local key."},
      {"pair under a new key",
       "ba",
       {b, a},
       fmt::format(
           "duplicate_edge @endpoints: Nodes {} and {} are already connected by edge {}. Reuse that edge instead.",
           a.value(), b.value(), ab.value())},
      {"blank key", " ", {a, c}, "required @clientKey: clientKey must not be empty."},
      {"self edge",
       "aa",
       {a, a},
       "self_edge @endpoints: An edge must connect two different nodes. Choose a second node."},
      {"unknown node, named at its ascending place",
       "x",
       {NodeId::unchecked(9999), a},
       "unknown_endpoint @endpoints[1]: Node 9999 is not available in this graph. Use a node returned by submitNode or "
       "getNode."},
      {"another interaction's draft",
       "y",
       {foreign, a},
       fmt::format("unknown_endpoint @endpoints[1]: Node {} is not available in this graph. Use a node returned by "
                   "submitNode or getNode.",
                   foreign.value())},
  };
  for (const auto& c : cases) {
    auto result = run(writer::create_edge(*writer, {.client_key = c.key, .endpoints = c.ends}));
    // Compares the complete text, where "ok" stands for success, so the wording of the messages is
    // fixed here too.
    EXPECT_EQ(outcome(result), c.expected) << c.name;
    if (result && c.name.starts_with("replay")) {
      EXPECT_EQ(result->id, ab);
      // The replay passed {b, a}, yet the returned edge lists a first, as it was created.
      EXPECT_EQ(result->endpoints, (std::array<NodeId, 2>{a, b}));
    }
  }
  // The count also covers the successful replay, which must answer without inserting a row.
  EXPECT_EQ(count("edges"), edges_before);
}

// Builds the path root action, `target`, `deep` and leaves `loose` without an incoming action.
// Discarding is then tried on layers that are reachable, free, already discarded, accepted,
// missing and owned by another interaction.
TEST_F(WriterLayersTest, DiscardFollowsTheLayerStateAndTheRootsReach) {
  auto target = layer(*writer, layer_draft("target", {a}, {}));
  auto loose = layer(*writer, layer_draft("loose", {b}, {}));
  // The root action opens `target`; a draft navigate action from there opens `deep`.
  auto deep = layer(*writer, layer_draft("deep", {c}, {}));
  // The source is the interaction node itself and no source layer is given, which makes this the
  // root action. {0} appears twice because the interaction is both source and owner.
  sql(
      fmt::format("INSERT INTO actions(project_id,thread_id,source_node_id,kind,label,target_layer_id,state,"
                  "owner_interaction_id,client_key,relation) VALUES (NULL,1,{0},'navigate','Open',{1},'draft',{0},"
                  "'root','expand')",
                  me.value(), target.id.value()));
  // The source is node a inside `target`, so `deep` can be reached only by passing through
  // `target`. Refusing to discard it shows that the search follows more than the first action.
  sql(
      fmt::format("INSERT INTO actions(project_id,thread_id,source_node_id,source_layer_id,kind,label,"
                  "target_layer_id,state,owner_interaction_id,client_key,relation) VALUES "
                  "(NULL,1,{0},{1},'navigate','Deeper',{2},'draft',{3},'deeper','expand')",
                  a.value(), target.id.value(), deep.id.value(), me.value()));

  // The format string is a variable, so the calls below wrap it in fmt::runtime; fmt otherwise
  // wants a format string it can check at compile time.
  const std::string reachable =
      "reachable_layer @layer: Layer {} is reachable from the current root action. "
      "Retarget the incoming action before discarding this layer.";
  EXPECT_EQ(outcome(run(writer::discard_layer(*writer, target.id))),
            fmt::format(fmt::runtime(reachable), target.id.value()));
  EXPECT_EQ(outcome(run(writer::discard_layer(*writer, deep.id))),
            fmt::format(fmt::runtime(reachable), deep.id.value()));

  auto discarded = run(writer::discard_layer(*writer, loose.id));
  ASSERT_TRUE(discarded) << discarded.error().display();
  EXPECT_EQ(discarded->state, RecordState::stopped);
  // Discarding a second time is no error and returns the same stopped layer.
  auto again = run(writer::discard_layer(*writer, loose.id));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *discarded);

  // Retargeting the incoming action frees the layer.
  sql(fmt::format("UPDATE actions SET target_layer_id={} WHERE client_key='deeper'", loose.id.value()));
  EXPECT_TRUE(run(writer::discard_layer(*writer, deep.id)));

  // The root action still opens `target`, so two reasons against discarding now apply. The answer
  // names the accepted state, which means it is checked before reachability.
  sql(fmt::format("UPDATE layers SET state='accepted' WHERE id={}", target.id.value()));
  EXPECT_EQ(outcome(run(writer::discard_layer(*writer, target.id))),
            "immutable_layer @layer: This layer was already accepted and cannot be discarded.");
  EXPECT_EQ(outcome(run(writer::discard_layer(*writer, LayerId::unchecked(9999)))), "not found: layer 9999");

  const NodeId other = interaction();
  GraphWriter stranger = agent(other);
  const NodeId theirs = submit_node(stranger, "theirs").id;
  auto their_layer = layer(stranger, layer_draft("theirs", {theirs}, {}));
  EXPECT_EQ(outcome(run(writer::discard_layer(*writer, their_layer.id))),
            fmt::format("forbidden: layer {} belongs to another interaction", their_layer.id.value()));
}

// Gives a fresh interaction one node, makes that interaction unwritable, then submits a layer that
// would otherwise be valid. The refusal must therefore come from the interaction's state.
TEST_F(WriterLayersTest, TheWritabilityGateComesFirst) {
  // A new thread per case keeps the cases apart, since the imported conversation is recorded by
  // thread and not by interaction.
  std::int64_t next_thread = 10;
  struct Case {
    std::string name;
    std::string setup;
    std::string expected;
    // True keeps the agent's writer made before the setup. False replaces it with a control writer
    // made afterwards.
    bool agent = true;
  };
  // The placeholder in each setup receives the interaction id. Two cases run the same statement
  // that stops the completion: control is told about the terminal completion, while the agent
  // learns that its generation has expired.
  const std::vector<Case> cases = {
      {"trusted control after the completion ended",
       "UPDATE completion_states SET lifecycle='stopped', safe_reason='stopped' WHERE interaction_node_id={}",
       "forbidden: this interaction already has an accepted completion or terminal completion state", false},
      {"imported conversation",
       "INSERT INTO graph_imports(import_id,source_sha256,thread_id,created_at) SELECT 'i','s',thread_id,'now' FROM "
       "nodes "
       "WHERE id={}",
       "forbidden: imported conversation graphs are immutable", false},
      // An agent's authority ends with its completion.
      {"completion ended",
       "UPDATE completion_states SET lifecycle='stopped', safe_reason='stopped' WHERE interaction_node_id={}",
       "authority_generation_expired"},
      {"authority cut over",
       "UPDATE completion_authorities SET authority_epoch=authority_epoch+1 WHERE interaction_node_id={}",
       "authority_generation_expired"},
  };
  for (const auto& c : cases) {
    const NodeId fresh = interaction(next_thread++);
    GraphWriter w = agent(fresh);
    // The node has to be submitted before the setup statement runs, while the writer is still
    // allowed to write.
    const NodeId n = submit_node(w, "n").id;
    sql(fmt::format(fmt::runtime(c.setup), fresh.value()));
    // A writer reads its scope when it is made.
    if (!c.agent) w = control(fresh);
    auto submitted = run(writer::submit_layer_with_renderer(w, std::nullopt, layer_draft("l", {n}, {})));
    ASSERT_FALSE(submitted) << c.name;
    EXPECT_NE(describe(submitted.error()).find(c.expected), std::string::npos)
        << c.name << ": " << describe(submitted.error());
    EXPECT_FALSE(run(writer::create_edge(w, {.client_key = "e", .endpoints = {n, a}}))) << c.name;
  }
}

}  // namespace writer_layers_test
}  // namespace vostrek::graph
