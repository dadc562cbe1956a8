/*
 * Holds two ways of reading the search rebuild snapshot against each other: one that reads
 * accepted layers ahead into memory and one that resolves them layer by layer. The layer-by-layer
 * result is the yardstick, so the tests state no expected content or error text for damaged
 * stores. Stores are filled through the graph writer, through SQL helpers and through imported
 * threads, then both snapshots are taken and compared. A further check resolves single layers both
 * ways and counts how many came from memory. One test lets a store grow step by step, the other
 * damages and repairs it in turn.
 */
#include "graph/completion/current.h"
#include "graph/interaction_handle.h"
#include "graph/search_rebuild.h"
#include "graph/storage/sqlite/accepted_layers.h"
#include "graph/storage/sqlite/currents.h"
#include "graph/storage/sqlite/layers.h"
#include "graph/writer/actions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fixtures/graph_error_text.h"
#include "fixtures/imported_thread.h"
#include "fixtures/published_completion.h"
#include "fixtures/writer_fixture.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {
namespace graph_search_snapshot_ahead_test {

using testing::outcome;

// Rows no writer produces: checks and keys off for the statements.
std::string damaged(std::string_view statements) {
  // The statements are passed as an argument, so a brace inside them, such as the broken JSON used
  // below, is not taken for a format field.
  return fmt::format(
      "PRAGMA ignore_check_constraints=ON; PRAGMA foreign_keys=OFF; {} PRAGMA ignore_check_constraints=OFF; "
      "PRAGMA foreign_keys=ON;",
      statements);
}

// Builds the stores and runs both reads on them. Helpers whose result is needed by later steps
// throw on failure, while the comparing helper only records failures and goes on.
class SearchSnapshotAheadTest : public testing::WriterFixture {
 protected:
  // Ids the damage cases need to aim at. The nodes and edges are those of the root layer; the
  // extra nodes of the other layers and the layer set aside are not kept.
  struct Authored {
    NodeId interaction;
    LayerId root;
    LayerId second;
    LayerId third;
    ActionId root_action;
    std::vector<NodeId> nodes;
    std::vector<EdgeId> edges;
  };

  // Adds a navigate action and returns its id. The source layer is empty only for the action that
  // starts at the interaction node itself.
  ActionId navigate(const GraphWriter& writer, std::string key, NodeId source, std::optional<LayerId> from, LayerId to,
                    NavigateRelation relation) {
    auto action = run(writer::add_action_with_prepared_icon(writer,
                                                            ActionDraft{.client_key = std::move(key),
                                                                        .source_node_id = source,
                                                                        .source_layer_id = from,
                                                                        .kind = ActionKind::navigate,
                                                                        .relation = relation,
                                                                        .label = "Open",
                                                                        .target_layer_id = to},
                                                            std::nullopt));
    if (!action) {
      ADD_FAILURE() << action.error().display();
      // There is no id to return after a refusal. GoogleTest reports the exception as a failure
      // and ends this test, so no half-built store is compared.
      throw std::runtime_error("fixture step failed");
    }
    return action->id;
  }

  // Submits a node with a chosen title and no change to its detail.
  GraphNode titled(const GraphWriter& writer, std::string key, std::string title) {
    auto node =
        run(writer::submit_node_with_artifact(writer, node_draft(std::move(key), std::move(title)),
                                              AuthoredDetailChange::keep(), std::nullopt, std::nullopt, std::nullopt));
    if (!node) {
      ADD_FAILURE() << node.error().display();
      throw std::runtime_error("fixture step failed");
    }
    return std::move(*node);
  }

  // A completion of four laid-out layers: the root layer of three nodes in
  // a chain, a second one reached from its middle node that shares the
  // root layer's first node, a third one reached from the second, and one
  // aside that both the root and the third layer refer to and that shares
  // a node with each. Advanced onto the root layer, and returned there
  // when `returned`.
  Authored authored(std::int64_t thread, std::optional<std::int64_t> project, bool returned) {
    GraphWriter writer = agent(interaction(thread, project));
    Authored out;
    out.interaction = writer.scope().root;
    // The titles hold multi-byte UTF-8, double quotes, an apostrophe, a backslash and a tab, so
    // both reads are compared on text that JSON or SQL has to escape.
    const std::vector<std::string> titles = {"Grüße aus Köln", "東京の \"駅\"", "It's a \\ back\tslash"};
    for (std::size_t i = 0; i < titles.size(); ++i) {
      out.nodes.push_back(titled(writer, fmt::format("n{}", i), titles[i]).id);
    }
    // Both edges end at the middle node, and the second is given from the later node back to it.
    // So the chain is not written in a single direction.
    out.edges.push_back(edge(writer, "e0", out.nodes[0], out.nodes[1]).id);
    out.edges.push_back(edge(writer, "e1", out.nodes[2], out.nodes[1]).id);
    const NodeId extra = titled(writer, "m0", "Ωmega").id;
    const EdgeId joining = edge(writer, "e2", out.nodes[0], extra).id;
    const NodeId last = titled(writer, "z0", "Zeta").id;

    const EdgeId across = edge(writer, "e3", out.nodes[2], last).id;
    // Layers are created from the far end towards the root, the reverse of the order in which a
    // walk from the root reaches them. The actions between them are added afterwards, when both
    // ends have ids.
    const LayerId aside = layer(writer, layer_draft("aside", {out.nodes[2], last}, {across})).id;
    LayerDraft third = layer_draft("third", {last}, {});
    out.third = layer(writer, third).id;
    LayerDraft second = layer_draft("second", {extra, out.nodes[0]}, {joining});
    // The default node is also the first one listed. The repair for a wrong default node relies on
    // this when it looks up the member at position 0.
    second.default_node_id = extra;
    out.second = layer(writer, second).id;
    LayerDraft root = layer_draft("root", out.nodes, out.edges);
    // Moves one placement away from what the draft helper chose, so that a read that filled in
    // standard positions would differ.
    root.layout->placements[1].y = 0.25;
    out.root = layer(writer, root).id;

    navigate(writer, "open-second", out.nodes[1], out.root, out.second, NavigateRelation::expand);
    navigate(writer, "open-third", extra, out.second, out.third, NavigateRelation::expand);
    // This action and the next refer to the same layer from two places. A walk must include it
    // once, which is why this completion counts four layers and not five.
    navigate(writer, "aside-from-third", last, out.third, aside, NavigateRelation::reference);
    navigate(writer, "aside-from-root", out.nodes[2], out.root, aside, NavigateRelation::reference);
    out.root_action = navigate(writer, "root", out.interaction, std::nullopt, out.root, NavigateRelation::expand);
    auto moved = run_boxed(
        completion::transition_current(writer, "advance", 0, current_transition::Advance{.layer_id = out.root}));
    EXPECT_TRUE(moved) << moved.error().display();
    if (returned) {
      // This is the second transition on the completion, so it passes 1 where the advance passed
      // 0, and it uses its own key.
      auto done = run_boxed(
          completion::transition_current(writer, "return", 1, current_transition::Return{.layer_id = out.root}));
      EXPECT_TRUE(done) << done.error().display();
    }
    return out;
  }

  // The shared helper knows nothing of this fixture and writes through the two callbacks: one
  // returns the id of an inserted row, the other only runs statements.
  vostrek::testing::ImportedThread imported(vostrek::testing::ImportedThreadPlan plan) {
    return vostrek::testing::write_imported_thread([&](const std::string& s) { return insert(s); },
                                                   [&](const std::string& s) { sql(s); }, plan);
  }

  // A completion written with SQL whose layer presents input questions with
  // payloads and an invoke action, published as its current.
  vostrek::testing::PublishedCompletion questions(std::optional<std::int64_t> project, std::int64_t thread) {
    auto published = vostrek::testing::publish_completion([&](const std::string& s) { return insert(s); },
                                                          [&](const std::string& s) { sql(s); }, project, thread);
    // The helper writes the content, and this row makes its layer the current one. The same layer
    // id fills both the current and the final column, as for a completion that has been returned.
    sql(
        fmt::format("INSERT INTO completion_states(interaction_node_id,lifecycle,head_revision,current_layer_id,"
                    "final_layer_id) VALUES ({0},'succeeded',1,{1},{1})",
                    published.source, published.layer));
    return published;
  }

  // The two reads under comparison. Both start from the same store, and any difference in value or
  // in error text is a failure.
  GraphResult<SearchIndexRebuildSnapshot> ahead() { return run(search_index_rebuild_snapshot(db())); }
  GraphResult<SearchIndexRebuildSnapshot> alone() { return run(search_index_rebuild_snapshot_layer_by_layer(db())); }

  // Every layer of every published closure, resolved through the read
  // ahead and alone in one transaction: how many came from memory, and
  // whether each answer (or refusal) was the same.
  std::size_t resolved_ahead_and_equal() {
    auto connection = db().store().acquire_sync();
    EXPECT_TRUE(connection);
    if (!connection) return 0;
    // Both kinds of lookup below use this one connection. The layers are read ahead once, before
    // the loop, and then serve the readers of all published completions.
    auto currents = storage::currents::published_currents(*connection);
    EXPECT_TRUE(currents) << currents.error().display();
    if (!currents) return 0;
    auto layers = storage::AcceptedLayers::read(*connection);
    for (const auto& current : *currents) {
      auto reader = storage::nodes::interaction_scope(*connection, current.completion);
      // In a damaged store the scope may be refused. There is then no reader to resolve layers
      // for, so the completion is skipped.
      if (!reader) continue;
      // Every layer of the store, as this reader would see it.
      std::vector<LayerId> all;
      // Goes through all ids up to the highest, not only the layers this completion can reach.
      // Foreign layers and unused ids are therefore asked for too, and both ways must refuse them
      // with the same words.
      for (std::int64_t id = 1, last = scalar("SELECT max(id) FROM layers"); id <= last; ++id) {
        all.push_back(LayerId::unchecked(id));
      }
      for (LayerId layer : all) {
        auto alone = storage::layers::resolve(*connection, *reader, layer, true);
        auto from_memory = layers.resolve(*connection, *reader, layer);
        // Compares success or error text first; the contents are compared only when both ways gave
        // a layer.
        EXPECT_EQ(outcome(from_memory), outcome(alone)) << "layer " << layer.value();
        if (alone && from_memory) {
          EXPECT_EQ(*from_memory, *alone) << "layer " << layer.value();
        }
      }
    }
    return layers.resolved_ahead();
  }
};

// The steps add to one store and nothing is reset, so each comparison also covers everything
// written before it.
TEST_F(SearchSnapshotAheadTest, VariedStoresGiveTheSnapshotOfTheLayerByLayerRead) {
  struct Step {
    std::string name;
    std::function<void()> add;
  };
  // The functions run later, inside the loop, one per comparison. The second import names its own
  // keys and import id because it joins the first one in the same store. The last step drafts
  // without advancing and must leave the number of closures as it was.
  const std::vector<Step> steps = {
      {"nothing published", [] {}},
      {"a project completion advanced", [&] { authored(5, 3, false); }},
      {"a standalone thread's completion returned", [&] { authored(9, std::nullopt, true); }},
      {"two more in one project, other threads",
       [&] {
         authored(6, 3, true);
         authored(7, 3, false);
       }},
      {"a second completion in the same thread", [&] { authored(5, 3, true); }},
      {"questions with payloads and an invoke", [&] { questions(3, 8); }},
      {"an imported conversation", [&] { imported({.import_id = "import-1", .project = std::nullopt, .thread = 11}); }},
      {"an imported conversation in a project",
       [&] {
         imported({.import_id = "import-2",
                   .project = 4,
                   .thread = 12,
                   .interaction_key = "t2",
                   .layer_key = "l2",
                   .first_key = "a2",
                   .second_key = "b2",
                   .invoke_key = "r2"});
       }},
      {"a completion drafted and never advanced",
       [&] {
         GraphWriter writer = agent(interaction(5, 3));
         drafted_response(writer);
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.add();
    auto read_ahead = ahead();
    auto read_alone = alone();
    ASSERT_TRUE(read_alone) << read_alone.error().display();
    ASSERT_TRUE(read_ahead) << read_ahead.error().display();
    EXPECT_EQ(*read_ahead, *read_alone);
    // Both sides are true or both false. Without this check the read ahead could hand every layer
    // on to the slower way and the snapshots would still agree.
    EXPECT_EQ(resolved_ahead_and_equal() > 0, !read_alone->closures.empty());
  }
  // Shared nodes and the layer referred to twice were walked.
  auto last = alone();
  ASSERT_TRUE(last);
  // The writer steps publish 1 + 1 + 2 + 1 = 5 completions, the questions one and the imports two,
  // which makes 8.
  EXPECT_EQ(last->closures.size(), 8u);
  // The first closure belongs to project 3, thread 5: root, second, third and the layer set aside,
  // the last counted once despite two references.
  EXPECT_EQ(last->closures.front().publication.layers.size(), 4u);
}

// Breaks one thing at a time and asks only that both reads react alike, by the same refusal or the
// same changed content.
TEST_F(SearchSnapshotAheadTest, OddStoresGiveTheLayerByLayerAnswerOrRefusal) {
  // This completion and the questions belong to project 3, which is why the repairs put 3 back.
  // The standalone thread stays unharmed beside them.
  const Authored a = authored(5, 3, true);
  authored(9, std::nullopt, false);
  const auto other = questions(3, 8);
  const std::int64_t root = a.root.value();
  const std::int64_t second = a.second.value();
  const std::int64_t node = a.nodes[1].value();
  const std::int64_t edge = a.edges[0].value();
  // Holds no expected error, since the layer-by-layer read supplies it. The repair must restore
  // the exact earlier values.
  struct Case {
    std::string name;
    std::string damage;
    std::string repair;
  };
  // Repairs find their rows by the damaged value, so that value must not occur elsewhere. For the
  // gap, the root layer's positions 0, 1, 2 become 1, 2, 5, and the repair looks for 5. The
  // doubled brace in the artifact case is the format escape for one brace, which leaves text that
  // does not parse. The last two cases rename whole tables, so the statements themselves fail
  // instead of finding odd rows.
  const std::vector<Case> cases = {
      {"a member node drafted again", fmt::format("UPDATE nodes SET state='draft' WHERE id={};", node),
       fmt::format("UPDATE nodes SET state='accepted' WHERE id={};", node)},
      {"a member node in another thread", fmt::format("UPDATE nodes SET project_id=NULL WHERE id={};", node),
       fmt::format("UPDATE nodes SET project_id=3 WHERE id={};", node)},
      {"a member node's artifact that is no JSON", fmt::format("UPDATE nodes SET artifact='{{' WHERE id={};", node),
       fmt::format("UPDATE nodes SET artifact=NULL WHERE id={};", node)},
      {"a member node's title stored as bytes",
       fmt::format("UPDATE nodes SET title=CAST(title AS BLOB) WHERE id={};", node),
       fmt::format("UPDATE nodes SET title=CAST(title AS TEXT) WHERE id={};", node)},
      {"a missing member node", fmt::format("UPDATE layer_nodes SET node_id=999999 WHERE node_id={};", node),
       fmt::format("UPDATE layer_nodes SET node_id={} WHERE node_id=999999;", node)},
      {"a member edge stopped", fmt::format("UPDATE edges SET state='stopped' WHERE id={};", edge),
       fmt::format("UPDATE edges SET state='accepted' WHERE id={};", edge)},
      {"a member edge of another project", fmt::format("UPDATE edges SET project_id=4 WHERE id={};", edge),
       fmt::format("UPDATE edges SET project_id=3 WHERE id={};", edge)},
      {"a member edge with end 0", fmt::format("UPDATE edges SET left_id=0 WHERE id={};", edge),
       fmt::format("UPDATE edges SET left_id={} WHERE id={};", a.nodes[0].value(), edge)},
      {"a reached layer drafted again", fmt::format("UPDATE layers SET state='draft' WHERE id={};", second),
       fmt::format("UPDATE layers SET state='accepted' WHERE id={};", second)},
      {"a reached layer in another project", fmt::format("UPDATE layers SET project_id=4 WHERE id={};", second),
       fmt::format("UPDATE layers SET project_id=3 WHERE id={};", second)},
      {"a default node outside the membership",
       fmt::format("UPDATE layers SET default_node_id={} WHERE id={};", node, second),
       fmt::format("UPDATE layers SET default_node_id=(SELECT node_id FROM layer_nodes WHERE layer_id={0} AND "
                   "position=0) WHERE id={0};",
                   second)},
      {"edge routes that are no JSON", fmt::format("UPDATE layers SET layout_edge_routes='[' WHERE id={};", root),
       fmt::format("UPDATE layers SET layout_edge_routes=NULL WHERE id={};", root)},
      {"a placement off the layer", fmt::format("UPDATE layer_placements SET x=x+3 WHERE layer_id={};", root),
       fmt::format("UPDATE layer_placements SET x=x-3 WHERE layer_id={};", root)},
      {"positions that leave a gap",
       fmt::format("UPDATE layer_nodes SET position=position+5 WHERE layer_id={} AND "
                   "position=0;",
                   root),
       fmt::format("UPDATE layer_nodes SET position=0 WHERE layer_id={} AND position=5;", root)},
      {"a presented action that is missing",
       fmt::format("INSERT INTO layer_actions(layer_id,action_id,position) VALUES ({},888888,9);", root),
       "DELETE FROM layer_actions WHERE action_id=888888;"},
      {"a presented action not accepted", fmt::format("UPDATE actions SET state='draft' WHERE id={};", other.pick),
       fmt::format("UPDATE actions SET state='accepted' WHERE id={};", other.pick)},
      {"a question's negative minimum",
       fmt::format("UPDATE input_action_payloads SET minimum_selections=-1 WHERE action_id={};", other.tags),
       fmt::format("UPDATE input_action_payloads SET minimum_selections=NULL WHERE action_id={};", other.tags)},
      {"a presented action of another project", fmt::format("UPDATE actions SET project_id=4 WHERE id={};", other.run),
       fmt::format("UPDATE actions SET project_id=3 WHERE id={};", other.run)},
      {"a root action of another project",
       fmt::format("UPDATE actions SET project_id=4 WHERE id={};", a.root_action.value()),
       fmt::format("UPDATE actions SET project_id=3 WHERE id={};", a.root_action.value())},
      {"a root action that references",
       fmt::format("UPDATE actions SET relation='reference' WHERE id={};", a.root_action.value()),
       fmt::format("UPDATE actions SET relation='expand' WHERE id={};", a.root_action.value())},
      {"a table the read ahead scans renamed", "ALTER TABLE layer_placements RENAME TO placements_away;",
       "ALTER TABLE placements_away RENAME TO layer_placements;"},
      {"a member table renamed", "ALTER TABLE layer_edges RENAME TO edges_away;",
       "ALTER TABLE edges_away RENAME TO layer_edges;"},
  };
  // The answer of the undamaged store, used both to prove that a damage has an effect and to prove
  // that its repair is complete.
  const auto before = alone();
  ASSERT_TRUE(before) << before.error().display();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql(damaged(c.damage));
    auto read_ahead = ahead();
    auto read_alone = alone();
    EXPECT_EQ(outcome(read_ahead), outcome(read_alone));
    // Some damages only change what is read, so when both reads succeed their contents have to
    // match as well.
    if (read_ahead && read_alone) {
      EXPECT_EQ(*read_ahead, *read_alone);
    }
    // Each damage changes the answer: a refusal, or a closure read otherwise.
    EXPECT_FALSE(read_alone && *read_alone == *before);
    // The count is ignored here, because a damaged store may leave nothing to answer from memory.
    // What matters are the comparisons made inside.
    resolved_ahead_and_equal();
    sql(damaged(c.repair));
    auto repaired = ahead();
    // Stops at the first failed repair, since the remaining cases would otherwise run on a store
    // with two damages.
    ASSERT_TRUE(repaired) << repaired.error().display();
    EXPECT_EQ(*repaired, *before);
  }
}

}  // namespace graph_search_snapshot_ahead_test
}  // namespace vostrek::graph
