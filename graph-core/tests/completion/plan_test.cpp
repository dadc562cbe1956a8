// The completion plan on a real store file: the structural rules of a
// response, each with the error the authoring agent gets; the exact picture
// of a valid draft graph; the plan of an advance and of a return; and the
// cycle search behind the expansion rule. Drafts are authored through the
// agent's writer; what the writer refuses up front is written as rows.
#include "graph/completion/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/args.h>
#include <fmt/format.h>

#include "graph/completion/initialization.h"
#include "graph/interaction_handle.h"
#include "graph/model/current.h"
#include "graph/scope.h"
#include "graph/storage/sqlite/nodes.h"
#include "graph/storage/sqlite/store.h"
#include "graph/writer/actions.h"
#include "graph/writer/layers.h"
#include "graph/writer/nodes.h"
#include "fixtures/graph_error_text.h"
#include "fixtures/published_completion.h"
#include "fixtures/writer_fixture.h"

namespace vostrek::graph {
namespace completion_plan_test {

using completion::CompletionPlan;
using completion::find_cycle;
using completion::LayerGraph;
using completion::register_arrival;
using testing::outcome;
using vostrek::testing::PublishedCompletion;

constexpr NavigateRelation expand = NavigateRelation::expand;
constexpr NavigateRelation reference = NavigateRelation::reference;

// `pattern` with {0}, {1}, ... taken from `ids`.
std::string fill(std::string_view pattern, const std::vector<std::int64_t>& ids) {
  // The argument list is built at run time because the number of ids differs from case to case.
  // Indexed placeholders may repeat, so "{0} -> {1} -> {0}" with ids 7 and 9 gives "7 -> 9 -> 7".
  // Extra ids are ignored, but an index beyond the list makes fmt throw, so an author function
  // must answer at least as many ids as its pattern names.
  fmt::dynamic_format_arg_store<fmt::format_context> args;
  for (std::int64_t id : ids) args.push_back(id);
  return fmt::vformat(pattern, args);
}

// Copies typed ids into a sorted set of plain integers, so a comparison doesn't depend on hash
// order and a failing one prints readable numbers.
template <class Id>
std::set<std::int64_t> values(const std::unordered_set<Id>& ids) {
  std::set<std::int64_t> out;
  for (Id id : ids) out.insert(id.value());
  return out;
}

// The same idea for maps: sorted keys make the comparison and its printed difference stable. The
// key type needs an ordering as well as a hash.
template <class K, class V>
std::map<K, V> ordered(const std::unordered_map<K, V>& map) {
  return std::map<K, V>(map.begin(), map.end());
}

// One interaction's agent at work in a thread of its own.
struct Drafts {
  // The writer carries the interaction's scope, and the plan helpers take that scope from it.
  GraphWriter writer;
  // Kept beside the writer for the rows the tests insert by hand, which have to name their
  // thread_id.
  std::int64_t thread = 0;

  NodeId me() const { return writer.scope().root; }
};

// The usual start of an answer: two nodes joined by an edge in the layer
// that the root action expands into.
struct Answer {
  // Both nodes and the edge are members of `layer`. The root action starts at the interaction
  // node, not at `a` or `b`, and targets `layer`.
  NodeId a;
  NodeId b;
  EdgeId ab;
  LayerId layer;
  ActionId root;
};

// A layer of one node.
struct Leaf {
  NodeId node;
  LayerId layer;
};

// Gives the tests short steps for authoring drafts and three ways to ask for a plan: plan() for
// the terminal one, advance() for moving to a layer and give_back() for returning one. Authoring
// steps throw when they fail, while the plan helpers hand the error back, because that error is
// what the tests compare.
class CompletionPlanTest : public testing::WriterFixture {
 protected:
  // Calling this twice with one thread gives two interactions side by side in it. The case about
  // another interaction's draft layer depends on that.
  Drafts fresh(std::int64_t thread) { return Drafts{agent(interaction(thread)), thread}; }

  // An accepted completion of an earlier message in `thread`.
  PublishedCompletion publish(std::int64_t thread) {
    return vostrek::testing::publish_completion([this](std::string_view statement) { return insert(statement); },
                                                [this](std::string_view script) { sql(script); }, std::nullopt, thread);
  }

  // Runs one INSERT and answers the id of its row. The statement must begin with exactly "INSERT
  // INTO " followed by the table name and its column list. The answer is the table's highest id,
  // so it is right only while a new row takes an id above all the existing ones.
  std::int64_t insert(std::string_view statement) {
    sql(statement);
    constexpr std::string_view into = "INSERT INTO ";
    // The prefix is 12 characters long. For "INSERT INTO nodes(thread_id,..." the first '(' is at
    // offset 17, so 17 - 12 = 5 characters are taken: "nodes".
    const auto table = statement.substr(into.size(), statement.find('(') - into.size());
    return scalar(fmt::format("SELECT max(id) FROM {}", table));
  }

  // ASSERT_ macros need a function returning void, so a refusal is recorded with ADD_FAILURE and
  // then thrown. The throw keeps later steps from running with an id that was never made, and the
  // recorded text tells which rule the writer applied.
  ActionId add(const Drafts& d, ActionDraft draft) {
    auto added = run(writer::add_action_with_prepared_icon(d.writer, std::move(draft), std::nullopt));
    if (!added) {
      ADD_FAILURE() << added.error().display();
      throw std::runtime_error("fixture step failed");
    }
    return added->id;
  }

  // `in` is empty for an action that starts at a node without claiming a layer: the root action
  // from the interaction node, and the attached actions from an invocation's parent node. Other
  // callers pass the layer that holds `from`.
  ActionId navigate(const Drafts& d, std::string key, NodeId from, std::optional<LayerId> in, LayerId to,
                    NavigateRelation relation) {
    return add(d, ActionDraft{.client_key = std::move(key),
                              .source_node_id = from,
                              .source_layer_id = in,
                              .kind = ActionKind::navigate,
                              .relation = relation,
                              .label = "Open",
                              .target_layer_id = to});
  }

  // An invoke has neither relation nor target layer, so both stay unset. It carries the text of
  // the interaction it asks for instead.
  ActionId invoke(const Drafts& d, std::string key, NodeId from, LayerId in) {
    return add(d, ActionDraft{.client_key = std::move(key),
                              .source_node_id = from,
                              .source_layer_id = in,
                              .kind = ActionKind::invoke,
                              .label = "Explain",
                              .interaction_text = "Explain this"});
  }

  // Each step needs ids from the one before: nodes, then the edge between them, then the layer
  // holding all three, then the root action into that layer. The client keys are fixed, so call
  // this once per interaction. One case below submits the key "answer" again on purpose to change
  // the layer.
  Answer answer(const Drafts& d) {
    Answer out;
    out.a = submit_node(d.writer, "a").id;
    out.b = submit_node(d.writer, "b").id;
    out.ab = edge(d.writer, "ab", out.a, out.b).id;
    out.layer = layer(d.writer, layer_draft("answer", {out.a, out.b}, {out.ab})).id;
    out.root = navigate(d, "root", d.me(), std::nullopt, out.layer, expand);
    return out;
  }

  // Nothing points to the new layer yet. Until a test navigates to it, it counts as an unreachable
  // draft, and a terminal plan refuses it. Several tests use it in just that state.
  Leaf leaf(const Drafts& d, const std::string& key) {
    const NodeId node = submit_node(d.writer, key + "-node").id;
    return Leaf{node, layer(d.writer, layer_draft(key, {node}, {})).id};
  }

  // A url artifact needs no fingerprint, so it sits in its artifact layer
  // without the visual-assets service.
  Leaf artifact_leaf(const Drafts& d, const std::string& key) {
    auto node = run(writer::submit_node_with_artifact(
        d.writer, node_draft(key + "-node"), AuthoredDetailChange::keep(), std::nullopt, std::nullopt,
        nlohmann::json::parse(R"({"kind":"url","source":{"url":"https://example.com/"}})")));
    if (!node) {
      ADD_FAILURE() << node.error().display();
      throw std::runtime_error("fixture step failed");
    }
    // Two things set this apart from leaf(): the node carries an artifact, and the layer is
    // submitted with the "artifact" renderer. The plan accepts such a layer behind an ordinary
    // node but refuses it as the target of the root action.
    auto stored = run(writer::submit_layer_with_renderer(d.writer, "artifact", layer_draft(key, {node->id}, {})));
    if (!stored) {
      ADD_FAILURE() << stored.error().display();
      throw std::runtime_error("fixture step failed");
    }
    return Leaf{node->id, stored->id};
  }

  // The plans run on a write transaction that is rolled back afterwards.
  GraphResult<CompletionPlan> plan(const InteractionScope& scope) {
    // Since no plan leaves anything behind, a test can ask for several in a row over the same
    // drafts and change a row between them. A failure to open the transaction is passed on as the
    // plan's own error, so outcome() would show it in place of the expected text.
    auto transaction = db().store().begin_write_sync();
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    return CompletionPlan::build(*transaction, scope);
  }
  GraphResult<CompletionPlan> plan(const Drafts& d) { return plan(d.writer.scope()); }
  // Takes a scope rather than Drafts so that an interaction written as bare rows, which has no
  // writer, can be advanced too.
  GraphResult<CompletionPlan> advance(const InteractionScope& scope, LayerId layer) {
    auto transaction = db().store().begin_write_sync();
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    return CompletionPlan::build_current(*transaction, scope, layer);
  }
  GraphResult<CompletionPlan> advance(const Drafts& d, LayerId layer) { return advance(d.writer.scope(), layer); }
  // `current` is what the completion claims as its persisted current layer. It is put into the
  // state by hand and not read from the store, so a test can claim a layer that the root action
  // doesn't target and see how the plan answers.
  GraphResult<CompletionPlan> give_back(const Drafts& d, std::optional<LayerId> current, LayerId layer) {
    const CompletionState state{.completion_id = d.me(), .current_layer_id = current};
    auto transaction = db().store().begin_write_sync();
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    return CompletionPlan::build_return(state, *transaction, d.writer.scope(), layer);
  }
};

// Each case authors a graph, builds its terminal plan and compares the whole error text. Many of
// the graphs break more than one rule, so the expected texts also fix which rule is reported
// first. Reordering the checks in the plan can fail a case even though every rule still holds.
TEST_F(CompletionPlanTest, EachStructuralRuleGivesTheAgentItsCodePathAndMessage) {
  using Ids = std::vector<std::int64_t>;
  struct Case {
    std::string name;
    // Authors the graph; answers the ids the expected text names, in order.
    std::function<Ids(const Drafts&)> author;
    // Any one of them; a cycle may be named from either of its layers.
    std::vector<std::string> expected;
  };
  // Here {0} is the number of root actions found, not an id. The cases using this pattern
  // therefore answer Ids{0} and Ids{2}.
  const std::string root_count =
      "root_action_count @interactionNode: The interaction needs exactly one new root action; found {0}. Create one "
      "navigate action with relation=expand from the interaction.";
  const std::string root_shape =
      "invalid_root_action @interactionNode: The single root action must be navigate with relation=expand and no "
      "sourceLayerId.";
  const std::string reference_only =
      "reference_layer_authoring_restricted @action[{0}].relation: A reference layer may author only reference "
      "navigation. Change this action to reference, or author it from an expansion layer.";
  // The search may enter the loop at either layer. With ids 7 and 9 this pattern reads "7 -> 9 ->
  // 7", and the next one reads "9 -> 7 -> 9".
  const std::string cycle =
      "expand_cycle @actions: Expand navigation must be acyclic. This expand path repeats a layer: {0} -> {1} -> {0}. "
      "Change one link to reference or remove it.";
  const std::string cycle_from_second =
      "expand_cycle @actions: Expand navigation must be acyclic. This expand path repeats a layer: {1} -> {0} -> {1}. "
      "Change one link to reference or remove it.";
  // The functions capture by reference and call the fixture's helpers, so they may run only while
  // this test body is alive. They don't run here but in the loop below, each with a new
  // interaction.
  const std::vector<Case> cases = {
      {"no root action",
       [&](const Drafts& d) {
         // The layer "alone" is also an unreachable draft, yet the expected text is the count of
         // zero: root actions are counted before the search for orphans.
         leaf(d, "alone");
         return Ids{0};
       },
       {root_count}},
      {"a second action from the interaction node",
       [&](const Drafts& d) {
         const Answer ans = answer(d);
         // The new row names a source layer and is still counted, giving 2. What makes an action
         // count as a root is that it starts at the interaction node, whatever layer it claims.
         // {1} fills both the source node and the owner, and {2} both the source and the target
         // layer.
         sql(
             fmt::format("INSERT INTO actions(thread_id,source_node_id,source_layer_id,kind,relation,label,state,"
                         "owner_interaction_id,client_key,target_layer_id) VALUES "
                         "({0},{1},{2},'navigate','expand','Again','draft',{1},'again',{2})",
                         d.thread, d.me().value(), ans.layer.value()));
         return Ids{2};
       },
       {root_count}},
      {"a root with relation reference",
       [&](const Drafts& d) {
         // Target and source stay as they were, so the relation alone breaks the required shape.
         sql(fmt::format("UPDATE actions SET relation='reference' WHERE id={}", answer(d).root.value()));
         return Ids{};
       },
       {root_shape}},
      {"a root from a layer",
       [&](const Drafts& d) {
         const Answer ans = answer(d);
         sql(fmt::format("UPDATE actions SET source_layer_id={} WHERE id={}", ans.layer.value(), ans.root.value()));
         return Ids{};
       },
       {root_shape}},
      {"an invoke root",
       [&](const Drafts& d) {
         // The target is cleared together with the relation, but the expected error is about the
         // shape. Kind and relation are judged before the target, which the next case tests with
         // an otherwise proper root.
         sql(
             fmt::format("UPDATE actions SET kind='invoke',relation=NULL,target_layer_id=NULL,interaction_text='Go' "
                         "WHERE id={}",
                         answer(d).root.value()));
         return Ids{};
       },
       {root_shape}},
      {"a root without target",
       [&](const Drafts& d) {
         sql(fmt::format("UPDATE actions SET target_layer_id=NULL WHERE id={}", answer(d).root.value()));
         return Ids{};
       },
       {"missing_target_layer @rootAction.targetLayerId: The root expand action needs a submitted "
        "current-interaction draft layer."}},
      {"a root into a layer outside the thread",
       [&](const Drafts& d) {
         const Answer ans = answer(d);
         // The cases use threads from 100 upwards, so adding 1000 lands in a thread that no other
         // case uses; here 106 becomes 1106. The layer does exist, but for this interaction it is
         // reported as missing, not as foreign.
         const std::int64_t elsewhere = publish(d.thread + 1000).layer;
         sql(fmt::format("UPDATE actions SET target_layer_id={} WHERE id={}", elsewhere, ans.root.value()));
         return Ids{elsewhere};
       },
       {"missing_layer @targetLayerId: A navigate action points to missing layer {0}. Submit that layer first."}},
      {"a root expanding an accepted layer",
       [&](const Drafts& d) {
         const Answer ans = answer(d);
         // This layer is in the same thread and accepted, so it is found, and what is refused is
         // expanding it. Turning the root away also leaves the answer layer unreachable, but the
         // target's own error comes first.
         const std::int64_t accepted = publish(d.thread).layer;
         sql(fmt::format("UPDATE actions SET target_layer_id={} WHERE id={}", accepted, ans.root.value()));
         return Ids{accepted};
       },
       {"expand_target_must_be_current_draft @targetLayerId: Expand points to accepted layer {0}. Use "
        "relation=reference for accepted context, or create a current draft expansion layer."}},
      {"a navigate into a discarded layer",
       [&](const Drafts& d) {
         const Answer ans = answer(d);
         const Leaf gone = leaf(d, "gone");
         navigate(d, "open", ans.a, ans.layer, gone.layer, expand);
         // The action is authored while the layer is still a draft, and the layer is stopped
         // afterwards. A stopped layer that nothing points to would be no orphan; the action still
         // targeting it causes the error.
         sql(fmt::format("UPDATE layers SET state='stopped' WHERE id={}", gone.layer.value()));
         return Ids{gone.layer.value()};
       },
       {"discarded_layer_target @targetLayerId: A navigate action points to discarded layer {0}. Retarget that action "
        "to a current draft or visible accepted layer."}},
      {"a reference into another interaction's draft layer",
       [&](const Drafts& d) {
         const Answer ans = answer(d);
         const Drafts other = fresh(d.thread);
         const Leaf theirs = leaf(other, "theirs");
         // The action first points to the agent's own layer and is then moved by a row update to
         // the other interaction's draft. Being in the same thread isn't enough: a draft layer can
         // be reached only by its owner.
         const ActionId open = navigate(d, "open", ans.a, ans.layer, ans.layer, reference);
         sql(fmt::format("UPDATE actions SET target_layer_id={} WHERE id={}", theirs.layer.value(), open.value()));
         return Ids{theirs.layer.value()};
       },
       {"forbidden: draft layer {0} belongs to another interaction"}},
      {"an artifact layer as the response",
       [&](const Drafts& d) {
         const Leaf file = artifact_leaf(d, "file");
         // Nothing stops the writer from making this root action, as navigate() would throw on a
         // refusal. The rule is applied when the plan is built.
         navigate(d, "root", d.me(), std::nullopt, file.layer, expand);
         return Ids{};
       },
       {"artifact_layer_as_response @rootAction.targetLayerId: The answer's root layer must be a graph. Put an "
        "ordinary node in it and open the artifact layer from that node with a navigate action."}},
      {"an edge leaving its layer",
       [&](const Drafts& d) {
         const Leaf inside = leaf(d, "inside");
         const NodeId outside = submit_node(d.writer, "outside").id;
         const EdgeId out = edge(d.writer, "out", inside.node, outside).id;
         navigate(d, "root", d.me(), std::nullopt, inside.layer, expand);
         // The layer holds one end of the edge, inside.node, but not the other. Membership of one
         // end isn't enough: both nodes must be in the layer.
         sql(fmt::format("INSERT INTO layer_edges(layer_id,edge_id,position) VALUES ({},{},0)", inside.layer.value(),
                         out.value()));
         return Ids{inside.layer.value(), out.value()};
       },
       {"edge_outside_layer @layer[{0}].edges: Edge {1} does not stay within this layer."}},
      {"an action whose source node left its layer",
       [&](const Drafts& d) {
         const Answer ans = answer(d);
         const Leaf next = leaf(d, "next");
         const ActionId open = navigate(d, "open", ans.b, ans.layer, next.layer, expand);
         // Submitting the key "answer" again replaces the contents of the same layer, which keeps
         // its id. Node b and the edge drop out, while the action authored from b still claims
         // this layer as its source.
         layer(d.writer, layer_draft("answer", {ans.a}, {}));
         return Ids{open.value(), ans.layer.value(), ans.b.value()};
       },
       {"source_node_outside_layer @action[{0}].sourceNodeId: Action {0} claims source layer {1}, but source node {2} "
        "is not in that layer. Choose a containing source layer."}},
      {"an expand authored from a reference layer",
       [&](const Drafts& d) {
         const Answer ans = answer(d);
         const Leaf aside = leaf(d, "aside");
         const Leaf deeper = leaf(d, "deeper");
         // Authored while nothing referenced the layer yet.
         const ActionId down = navigate(d, "down", aside.node, aside.layer, deeper.layer, expand);
         // This action turns "aside" into a reference layer and so makes the earlier expand from
         // it invalid. The order matters: the rule depends on how the layer is reached in the
         // finished graph, not on how things stood when "down" was written.
         navigate(d, "see", ans.a, ans.layer, aside.layer, reference);
         return Ids{down.value()};
       },
       {reference_only}},
      {"an invoke authored from a reference layer",
       [&](const Drafts& d) {
         const Answer ans = answer(d);
         const Leaf aside = leaf(d, "aside");
         // An invoke has no relation that could be wrong, but a reference layer may hold nothing
         // except reference navigation, so it gets the same error, on the same path, as the expand
         // above.
         const ActionId run_it = invoke(d, "run", aside.node, aside.layer);
         navigate(d, "see", ans.a, ans.layer, aside.layer, reference);
         return Ids{run_it.value()};
       },
       {reference_only}},
      {"a navigate without relation",
       [&](const Drafts& d) {
         const Answer ans = answer(d);
         const ActionId open = navigate(d, "open", ans.a, ans.layer, leaf(d, "next").layer, expand);
         sql(fmt::format("UPDATE actions SET relation=NULL WHERE id={}", open.value()));
         return Ids{open.value()};
       },
       {"missing_navigate_relation @action[{0}].relation: Choose relation=expand for deeper explanation or "
        "relation=reference for supporting evidence or context."}},
      {"a navigate without target",
       [&](const Drafts& d) {
         const Answer ans = answer(d);
         const ActionId open = navigate(d, "open", ans.a, ans.layer, leaf(d, "next").layer, expand);
         // This also cuts the only way to the layer "next". The action without a target is
         // reported, and not the orphan, because the walk meets the action before unreached layers
         // are looked for.
         sql(fmt::format("UPDATE actions SET target_layer_id=NULL WHERE id={}", open.value()));
         return Ids{open.value()};
       },
       {"missing_target_layer @action[{0}].targetLayerId: Submit or select the navigate target layer and retry."}},
      {"one layer by expand and by reference",
       [&](const Drafts& d) {
         const Answer ans = answer(d);
         const Leaf next = leaf(d, "next");
         navigate(d, "open", ans.a, ans.layer, next.layer, expand);
         // Each action is valid alone. The conflict lies in the pair: different nodes reach one
         // layer by different relations.
         navigate(d, "see", ans.b, ans.layer, next.layer, reference);
         return Ids{next.layer.value()};
       },
       {"mixed_target_relations @targetLayerId: Layer {0} is targeted as both expand and reference in this "
        "interaction. Use one relation for that target layer."}},
      {"two layers expanding into each other",
       [&](const Drafts& d) {
         const Answer ans = answer(d);
         const Leaf seven = leaf(d, "seven");
         const Leaf nine = leaf(d, "nine");
         navigate(d, "open", ans.a, ans.layer, seven.layer, expand);
         navigate(d, "on", seven.node, seven.layer, nine.layer, expand);
         // Both layers are reached from the answer, so neither is an orphan, and both arrivals at
         // "seven" are expansions, so the relations don't conflict. The loop is the one thing
         // wrong, and the answer layer leading to it must not appear in the reported path.
         navigate(d, "back", nine.node, nine.layer, seven.layer, expand);
         return Ids{seven.layer.value(), nine.layer.value()};
       },
       {cycle, cycle_from_second}},
      {"a layer expanding into itself",
       [&](const Drafts& d) {
         const Answer ans = answer(d);
         const Leaf loop = leaf(d, "loop");
         navigate(d, "open", ans.a, ans.layer, loop.layer, expand);
         // Here the loop is a single layer, and the path still closes by naming it twice: layer 7
         // would read "7 -> 7".
         navigate(d, "again", loop.node, loop.layer, loop.layer, expand);
         return Ids{loop.layer.value()};
       },
       {"expand_cycle @actions: Expand navigation must be acyclic. This expand path repeats a layer: {0} -> {0}. "
        "Change one link to reference or remove it."}},
      {"draft layers no action reaches",
       [&](const Drafts& d) {
         answer(d);
         const Leaf first = leaf(d, "first");
         const Leaf second = leaf(d, "second");
         return Ids{first.layer.value(), second.layer.value()};
       },
       {"orphan_draft_layers @layers: Current draft layers are not reachable from the root action: {0}, {1}. Connect "
        "each intended layer with a current expand or reference action, or explicitly discard each intentionally "
        "abandoned layer with the client API (discardLayer in TypeScript; discard_layer in Python)."}},
      {"a draft edge repeating an accepted one",
       [&](const Drafts& d) {
         const Answer ans = answer(d);
         // The accepted edge needs an owner other than this interaction, and the earlier
         // interaction supplies it. Its two ends are this case's own draft nodes, so the only
         // clash is with "ab", which joins the same pair.
         const std::int64_t author = publish(d.thread).source;
         const std::int64_t accepted =
             insert(fmt::format("INSERT INTO edges(thread_id,left_id,right_id,state,owner_interaction_id,client_key) "
                                "VALUES ({},{},{},'accepted',{},'same')",
                                d.thread, ans.a.value(), ans.b.value(), author));
         return Ids{ans.a.value(), ans.b.value(), accepted, ans.ab.value()};
       },
       {"duplicate_edge @edges: Nodes {0} and {1} are already connected by accepted edge {2}. Reuse that edge "
        "instead of accepting edge {3}."}},
  };
  // The cases share one store, so each gets its own thread. Otherwise the layers and edges
  // accepted in one case would be visible context for the next.
  std::int64_t thread = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Drafts d = fresh(thread++);
    const Ids ids = c.author(d);
    std::vector<std::string> expected;
    for (const std::string& pattern : c.expected) expected.push_back(fill(pattern, ids));
    const std::string got = outcome(plan(d));
    // The whole text must match one of the candidates. Only the first candidate is printed on
    // failure, so a cycle case shows one of its two accepted readings.
    EXPECT_TRUE(std::ranges::find(expected, got) != expected.end()) << got << "\nexpected: " << expected.front();
  }
}

// One graph covers the ordinary ways to reach a layer. The answer expands into "deeper" and the
// artifact layer, "deeper" refers to "aside", and "aside" and the answer both refer to the
// accepted layer. Every set in the plan is compared in full, so an extra member fails the test as
// much as one left out.
TEST_F(CompletionPlanTest, AValidPlanHoldsExactlyTheWalkedDraftGraph) {
  constexpr std::int64_t thread = 40;
  const PublishedCompletion earlier = publish(thread);
  const NodeId reused = NodeId::unchecked(earlier.node);
  const LayerId accepted = LayerId::unchecked(earlier.layer);
  const Drafts d = fresh(thread);
  const Answer ans = answer(d);
  const NodeId c = submit_node(d.writer, "c").id;
  // A draft edge may end at an accepted node, provided that the layer holding the edge holds that
  // node as well.
  const EdgeId to_reused = edge(d.writer, "to-reused", c, reused).id;
  const LayerId deeper = layer(d.writer, layer_draft("deeper", {c, reused}, {to_reused})).id;
  const Leaf aside = leaf(d, "aside");
  const Leaf file = artifact_leaf(d, "file");

  // These two are authored before the actions that lead to them, so their ids are lower than that
  // of "open". An implementation that listed actions by id across the whole graph would give a
  // different order from the one expected below.
  const ActionId see_aside = navigate(d, "see-aside", c, deeper, aside.layer, reference);
  const ActionId see_earlier = navigate(d, "see-earlier", aside.node, aside.layer, accepted, reference);
  const ActionId open = navigate(d, "open", ans.a, ans.layer, deeper, expand);
  const ActionId cite = navigate(d, "cite", ans.b, ans.layer, accepted, reference);
  const ActionId show_file = navigate(d, "file", ans.b, ans.layer, file.layer, expand);
  const ActionId explain = invoke(d, "explain", ans.a, ans.layer);
  // The same two nodes are connected in another thread: no duplicate here.
  sql(
      fmt::format("INSERT INTO edges(thread_id,left_id,right_id,state,owner_interaction_id,client_key) VALUES "
                  "({},{},{},'accepted',{},'elsewhere')",
                  thread + 1, ans.a.value(), ans.b.value(), earlier.source));

  auto built = plan(d);
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(built->current_layer, ans.layer);
  ASSERT_TRUE(built->root_action());
  EXPECT_EQ(built->root_action()->id, ans.root);
  // This interaction wasn't started by an invoke action, so there is no lease to consume.
  EXPECT_FALSE(built->lease);
  // The accepted node `reused` is included because a draft layer contains it. The other set
  // members are this interaction's own drafts.
  EXPECT_EQ(values(built->nodes), (std::set<std::int64_t>{ans.a.value(), ans.b.value(), c.value(), reused.value(),
                                                          aside.node.value(), file.node.value()}));
  EXPECT_EQ(values(built->edges), (std::set<std::int64_t>{ans.ab.value(), to_reused.value()}));
  // The accepted layer is only referenced: not walked.
  EXPECT_EQ(values(built->layers),
            (std::set<std::int64_t>{ans.layer.value(), deeper.value(), aside.layer.value(), file.layer.value()}));
  // Only this interaction's actions are here. The accepted actions that come with the reused node
  // appear in layer_actions below but not in this set.
  EXPECT_EQ(values(built->actions),
            (std::set<std::int64_t>{ans.root.value(), see_aside.value(), see_earlier.value(), open.value(),
                                    cite.value(), show_file.value(), explain.value()}));
  // Node by node in layer order, each node's actions by id; the reused
  // node brings its accepted actions.
  const std::map<LayerId, std::vector<ActionId>> presented = {
      {ans.layer, {open, explain, cite, show_file}},
      {deeper,
       {see_aside, ActionId::unchecked(earlier.pick), ActionId::unchecked(earlier.tags),
        ActionId::unchecked(earlier.run)}},
      {aside.layer, {see_earlier}},
      {file.layer, {}},
  };
  EXPECT_EQ(ordered(built->layer_actions), presented);
  // Arrivals hold every layer navigated to, so the accepted layer is listed here though it isn't
  // among the walked layers. It is reached twice, from "aside" and from node b, both times by
  // reference, and so has one entry without conflict.
  const std::map<LayerId, NavigateRelation> arrivals = {
      {ans.layer, expand}, {deeper, expand}, {aside.layer, reference}, {accepted, reference}, {file.layer, expand}};
  EXPECT_EQ(ordered(built->arrivals), arrivals);
}

TEST_F(CompletionPlanTest, DiscardingAnOrphanLayerClearsTheRefusal) {
  const Drafts d = fresh(41);
  answer(d);
  const Leaf abandoned = leaf(d, "abandoned");
  EXPECT_EQ(outcome(plan(d)),
            fmt::format("orphan_draft_layers @layers: Current draft layers are not reachable from the root action: {}. "
                        "Connect each intended layer with a current expand or reference action, or explicitly discard "
                        "each intentionally abandoned layer with the client API (discardLayer in TypeScript; "
                        "discard_layer in Python).",
                        abandoned.layer.value()));
  // Takes the way the message recommends, through the writer, where other tests set the state in
  // the row. The second plan is then expected to pass with nothing else changed, so a discarded
  // layer no longer needs a path from the root.
  auto discarded = run(writer::discard_layer(d.writer, abandoned.layer));
  ASSERT_TRUE(discarded) << discarded.error().display();
  EXPECT_EQ(outcome(plan(d)), "ok");
}

// Two checks apply to a sealed completion: a walk from the layer being advanced, then the terminal
// plan, whose root target must be that same layer. The requests for "next", the answer and a stray
// layer show how the two combine.
TEST_F(CompletionPlanTest, AnAdvanceWalksFromItsLayerAndASealedOneOnlyToTheRootTarget) {
  const Drafts d = fresh(42);
  const Answer ans = answer(d);
  const Leaf next = leaf(d, "next");
  const ActionId open = navigate(d, "open", ans.a, ans.layer, next.layer, expand);

  // Every completion made here is sealed: its terminal plan must hold too.
  EXPECT_EQ(outcome(advance(d, next.layer)),
            "advance_layer_mismatch @layerId: The root expand action must target the exact layer being Advanced.");
  auto current = advance(d, ans.layer);
  ASSERT_TRUE(current) << current.error().display();
  EXPECT_EQ(current->current_layer, ans.layer);
  EXPECT_EQ(values(current->layers), (std::set<std::int64_t>{ans.layer.value(), next.layer.value()}));
  EXPECT_EQ(values(current->nodes), (std::set<std::int64_t>{ans.a.value(), ans.b.value(), next.node.value()}));
  // The walk starts inside the layer, so the root action that leads to it isn't collected, and
  // asking this plan for one gives an engine error. A terminal plan does hold it.
  EXPECT_EQ(values(current->actions), (std::set<std::int64_t>{open.value()}));
  EXPECT_FALSE(current->lease);
  EXPECT_EQ(outcome(current->root_action()), "graph engine failed: terminal completion plan has no root action");

  // A lone draft layer can be walked without error. The terminal plan then fails on the orphan
  // before the layers are compared, so the error isn't advance_layer_mismatch.
  const Leaf stray = leaf(d, "stray");
  EXPECT_EQ(outcome(advance(d, stray.layer)),
            fmt::format("orphan_draft_layers @layers: Current draft layers are not reachable from the root action: {}. "
                        "Connect each intended layer with a current expand or reference action, or explicitly discard "
                        "each intentionally abandoned layer with the client API (discardLayer in TypeScript; "
                        "discard_layer in Python).",
                        stray.layer.value()));
  sql(fmt::format("UPDATE layers SET state='stopped' WHERE id={}", stray.layer.value()));
  // The walk of the advanced layer comes before the terminal plan.
  EXPECT_EQ(outcome(advance(d, stray.layer)),
            fmt::format("discarded_layer_target @targetLayerId: A navigate action points to discarded layer {}. "
                        "Retarget that action to a current draft or visible accepted layer.",
                        stray.layer.value()));
}

TEST_F(CompletionPlanTest, AnUnsealedCompletionAdvancesToAnyLayerItsWalkAccepts) {
  // An interaction from before contracts were sealed: rows only, no root.
  constexpr std::int64_t thread = 43;
  // The interaction node is written directly and initialize_completion isn't called for it, which
  // leaves the completion unsealed.
  const std::int64_t me = insert(fmt::format(
      "INSERT INTO nodes(thread_id,kind,icon,title,detail,state) VALUES ({},'user-interaction','user','Old','Old',"
      "'accepted')",
      thread));
  // Does for this interaction what leaf() does through a writer. One key can serve for both the
  // node and the layer because they are rows of different tables.
  const auto draft_leaf = [&](std::string_view key) {
    const std::int64_t node =
        insert(fmt::format("INSERT INTO nodes(thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key) "
                           "VALUES ({},'concept','box','T','D','draft',{},'{}')",
                           thread, me, key));
    const std::int64_t layer = insert(
        fmt::format("INSERT INTO layers(thread_id,state,owner_interaction_id,client_key,layout_schema_version) VALUES "
                    "({},'draft',{},'{}',1)",
                    thread, me, key));
    // The node is entered both as a member and as a placement, in the centre of the layer. The
    // indexed placeholders let both statements share the same two ids.
    sql(
        fmt::format("INSERT INTO layer_nodes(layer_id,node_id,position) VALUES ({0},{1},0);"
                    "INSERT INTO layer_placements(layer_id,node_id,position,x,y) VALUES ({0},{1},0,0.5,0.5);",
                    layer, node));
    return Leaf{NodeId::unchecked(node), LayerId::unchecked(layer)};
  };
  const Leaf first = draft_leaf("first");
  const Leaf second = draft_leaf("second");
  sql(
      fmt::format("INSERT INTO actions(thread_id,source_node_id,source_layer_id,kind,relation,label,state,"
                  "owner_interaction_id,client_key,target_layer_id) VALUES ({},{},{},'navigate','expand','On','draft',"
                  "{},'on',{})",
                  thread, first.node.value(), first.layer.value(), me, second.layer.value()));
  auto connection = db().store().acquire_sync();
  ASSERT_TRUE(connection) << connection.error().display();
  auto scope = InteractionScope::read(*connection, NodeId::unchecked(me));
  ASSERT_TRUE(scope) << scope.error().display();

  // Starting at "first" collects both layers; starting at "second" collects only "second", as the
  // one action points forward. In that second round "first" is a draft out of reach and still no
  // orphan error appears: without a seal, the advance isn't held to the terminal rules.
  for (const Leaf& start : {first, second}) {
    auto current = advance(*scope, start.layer);
    ASSERT_TRUE(current) << current.error().display();
    EXPECT_TRUE(current->layers.contains(second.layer));
    EXPECT_EQ(current->layers.contains(first.layer), start.layer == first.layer);
  }
  // Asked for directly, the terminal plan still demands a root action, so the two advances above
  // passed because that plan wasn't required of them.
  EXPECT_EQ(outcome(plan(*scope)),
            "root_action_count @interactionNode: The interaction needs exactly one new root action; found 0. Create "
            "one navigate action with relation=expand from the interaction.");
}

// A return has two valid forms. For a draft layer the terminal plan must hold and its root must
// target that layer. For an accepted layer the request must name exactly the current layer in the
// completion's state, and the plan is then small.
TEST_F(CompletionPlanTest, AReturnAcceptsTheDraftGraphOrOnlyThePersistedCurrentLayer) {
  constexpr std::int64_t thread = 44;
  const PublishedCompletion earlier = publish(thread);
  const Drafts d = fresh(thread);
  const Answer ans = answer(d);
  const Leaf next = leaf(d, "next");
  const ActionId open = navigate(d, "open", ans.a, ans.layer, next.layer, expand);
  const std::int64_t elsewhere = publish(thread + 1).layer;
  const std::string foreign =
      "foreign_current @layerId: A completion may return only its own draft layer or its exact persisted current "
      "layer.";

  // While the answer is a draft: the terminal plan, and only at its root target.
  auto drafted = give_back(d, std::nullopt, ans.layer);
  ASSERT_TRUE(drafted) << drafted.error().display();
  EXPECT_EQ(values(drafted->layers), (std::set<std::int64_t>{ans.layer.value(), next.layer.value()}));
  EXPECT_EQ(drafted->root_action()->id, ans.root);
  // "next" is this interaction's own draft and reachable, but the root action doesn't target it,
  // so it can't be what the completion returns.
  EXPECT_EQ(outcome(give_back(d, std::nullopt, next.layer)),
            "return_layer_mismatch @layerId: The returned layer must match the interaction root action target.");
  // A layer of another thread isn't visible at all, hence "not found". The accepted layer of the
  // same thread, tried next, is visible but isn't this completion's own, hence the foreign_current
  // error.
  EXPECT_EQ(outcome(give_back(d, std::nullopt, LayerId::unchecked(elsewhere))),
            fmt::format("not found: layer {}", elsewhere));
  EXPECT_EQ(outcome(give_back(d, std::nullopt, LayerId::unchecked(earlier.layer))), foreign);

  // An earlier advance accepted the answer and made its layer current.
  sql(
      fmt::format("UPDATE layers SET state='accepted' WHERE id IN ({},{});"
                  "UPDATE nodes SET state='accepted' WHERE id IN ({},{},{});"
                  "UPDATE edges SET state='accepted' WHERE id={};"
                  "UPDATE actions SET state='accepted' WHERE id IN ({},{});",
                  ans.layer.value(), next.layer.value(), ans.a.value(), ans.b.value(), next.node.value(),
                  ans.ab.value(), ans.root.value(), open.value()));
  // The state now names the answer as current, and the same layer is returned.
  auto persisted = give_back(d, ans.layer, ans.layer);
  ASSERT_TRUE(persisted) << persisted.error().display();
  EXPECT_EQ(persisted->current_layer, ans.layer);
  EXPECT_EQ(persisted->root_action()->id, ans.root);
  EXPECT_FALSE(persisted->lease);
  // The accepted layer isn't walked again: "next" isn't collected, and neither are nodes, edges or
  // the "open" action. What remains is the returned layer, its root action and the single arrival
  // between them.
  EXPECT_EQ(values(persisted->layers), (std::set<std::int64_t>{ans.layer.value()}));
  EXPECT_EQ(values(persisted->actions), (std::set<std::int64_t>{ans.root.value()}));
  EXPECT_TRUE(persisted->nodes.empty());
  EXPECT_TRUE(persisted->edges.empty());
  EXPECT_TRUE(persisted->layer_actions.empty());
  EXPECT_EQ(ordered(persisted->arrivals), (std::map<LayerId, NavigateRelation>{{ans.layer, expand}}));

  // Three near misses follow. With no current layer in the state, or a different one, the accepted
  // layer is foreign. When state and request agree on "next", that check passes, and the next one
  // finds that the root action leads to the answer instead.
  EXPECT_EQ(outcome(give_back(d, std::nullopt, ans.layer)), foreign);
  EXPECT_EQ(outcome(give_back(d, ans.layer, next.layer)), foreign);
  EXPECT_EQ(outcome(give_back(d, next.layer, next.layer)),
            "invalid_root_action @interactionNode: The root action must expand to the exact returned current layer.");
  // The new row is a draft while the first root is accepted, and both are counted, giving 2. Roots
  // are counted across states on this path.
  const std::int64_t second_root = insert(fmt::format(
      "INSERT INTO actions(thread_id,source_node_id,source_layer_id,kind,relation,label,state,owner_interaction_id,"
      "client_key,target_layer_id) VALUES ({0},{1},{2},'navigate','expand','Again','draft',{1},'again',{2})",
      thread, d.me().value(), ans.layer.value()));
  EXPECT_EQ(outcome(give_back(d, ans.layer, ans.layer)),
            "root_action_count @interactionNode: The interaction needs exactly one root action; found 2.");
  // Removes the second root so that the next refusal can have no cause but the stray layer.
  sql(fmt::format("DELETE FROM actions WHERE id={}", second_root));
  // What the return adds around the current layer is checked as in any plan.
  const Leaf stray = leaf(d, "stray");
  EXPECT_EQ(outcome(give_back(d, ans.layer, ans.layer)),
            fmt::format("orphan_draft_layers @layers: Current draft layers are not reachable from the root action: {}. "
                        "Connect each intended layer with a current expand or reference action, or explicitly discard "
                        "each intentionally abandoned layer with the client API (discardLayer in TypeScript; "
                        "discard_layer in Python).",
                        stray.layer.value()));
}

// The child of an earlier completion's invoke action: leased that action,
// sealed with its parent node as a node it must answer with navigation.
class InvokedChildPlanTest : public CompletionPlanTest {
 protected:
  static constexpr std::int64_t thread = 50;

  // The order matters: the earlier completion supplies the action and interaction the child row
  // refers to, the invocation row must exist before initialization so that the seal can include
  // it, and the agent comes last because it works on the finished child. ASSERT_ is possible here
  // because SetUp returns void, and gtest skips the test body if one fails.
  void SetUp() override {
    CompletionPlanTest::SetUp();
    earlier = publish(thread);
    const std::int64_t child = insert(fmt::format(
        "INSERT INTO nodes(thread_id,kind,icon,title,detail,state,leased_action_id,lease_source_interaction_id) "
        "VALUES ({},'user-interaction','user','Run the report','Run the report','accepted',{},{})",
        thread, earlier.run, earlier.source));
    // The doubled braces are fmt escapes for the JSON object's own braces, while {1} inside it is
    // replaced. With action 12 the snapshot begins {"actionId":12, so it names the same action as
    // the source_action_id column.
    sql(
        fmt::format("INSERT INTO durable_invocations(source_completion_id,source_action_id,parent_node_id,"
                    "invocation_key,action_snapshot,child_interaction_node_id) VALUES "
                    "({0},{1},{2},'key-1','{{\"actionId\":{1},\"instruction\":\"Run the report\"}}',{3})",
                    earlier.source, earlier.run, earlier.node, child));
    // Initialised as interaction creation does: sealed with the invocation.
    {
      // The braces around this block end the transaction before the agent is made. Unlike the plan
      // helpers, it has to commit, or the initialised state would be rolled back.
      auto transaction = db().store().begin_write_sync();
      ASSERT_TRUE(transaction) << transaction.error().display();
      auto node = storage::nodes::record(*transaction, NodeId::unchecked(child));
      // Checks two things: that the read succeeded, and that it found a record.
      ASSERT_TRUE(node && *node);
      auto initialised = initialize_completion(std::nullopt, *transaction, (*node)->node, ThreadId::unchecked(thread));
      ASSERT_TRUE(initialised) << initialised.error().display();
      auto committed = storage::commit(*transaction);
      ASSERT_TRUE(committed) << committed.error().display();
    }
    drafts.emplace(Drafts{agent(NodeId::unchecked(child)), thread});
  }

  NodeId parent() const { return NodeId::unchecked(earlier.node); }

  // Navigates from the accepted parent node and names no source layer. It resembles a root action
  // in that, but starts at another node, so it doesn't add to the root count.
  ActionId attach(std::string key, LayerId to, NavigateRelation relation) {
    return navigate(*drafts, std::move(key), parent(), std::nullopt, to, relation);
  }

  PublishedCompletion earlier;
  // Optional because the agent can't be made before SetUp has written the child interaction.
  std::optional<Drafts> drafts;
};

// Builds up one interaction step by step: first refused for lacking navigation from the parent,
// then accepted, then extended with attached layers. At the end the published rows are changed to
// break one precondition at a time.
TEST_F(InvokedChildPlanTest, TheParentMustBePublishedAndAnsweredWithNavigation) {
  const Drafts& d = *drafts;
  const Answer ans = answer(d);
  EXPECT_EQ(outcome(plan(d)),
            fmt::format("attached_response_navigation_required @interaction.context: Add a new navigate action from "
                        "each attached node [{}] to this interaction's response layer {}. Expose each addition through "
                        "a usable control; preserve and rebind existing rich controls in a full presentation "
                        "replacement. Repair the drafts and retry terminal submission.",
                        parent().value(), ans.layer.value()));

  // A reference back to the response layer answers the parent and arrives
  // nowhere new, so it conflicts with no expansion of that layer.
  const ActionId back = attach("back", ans.layer, reference);
  // The root expands the answer layer and "back" refers to it. Had the reference been entered as
  // an arrival, the two would be mixed relations; the arrivals below keep the expansion alone.
  auto answered = plan(d);
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_EQ(values(answered->actions), (std::set<std::int64_t>{ans.root.value(), back.value()}));
  EXPECT_EQ(ordered(answered->arrivals), (std::map<LayerId, NavigateRelation>{{ans.layer, expand}}));
  ASSERT_TRUE(answered->lease);
  EXPECT_EQ(answered->lease->action.value(), earlier.run);
  EXPECT_EQ(answered->lease->source_interaction.value(), earlier.source);

  // Attached navigation counts among the arrivals, and walks what it opens.
  const Leaf next = leaf(d, "next");
  navigate(d, "open", ans.a, ans.layer, next.layer, expand);
  const Leaf extra = leaf(d, "extra");
  attach("extra", extra.layer, expand);
  // "open" already expands this layer, so reaching it from the parent by reference is a conflict.
  // The exception for "back" covers the response layer, not the layers behind it.
  attach("deeper", next.layer, reference);
  EXPECT_EQ(outcome(plan(d)),
            fmt::format("mixed_target_relations @targetLayerId: Layer {} is targeted as both expand and reference in "
                        "this interaction. Use one relation for that target layer.",
                        next.layer.value()));
  // Uses the key "deeper" again, which replaces the reference above and doesn't add a second
  // action. If both stood, the plan would still be refused for mixed relations.
  const ActionId deeper = attach("deeper", next.layer, expand);
  auto walked = plan(d);
  ASSERT_TRUE(walked) << walked.error().display();
  EXPECT_TRUE(walked->actions.contains(deeper));
  EXPECT_EQ(values(walked->layers),
            (std::set<std::int64_t>{ans.layer.value(), next.layer.value(), extra.layer.value()}));
  // No action inside the answer leads to "extra". Its node is collected only because the walk also
  // follows the attached navigation.
  EXPECT_TRUE(walked->nodes.contains(extra.node));

  sql(fmt::format("UPDATE nodes SET state='draft' WHERE id={}", earlier.node));
  EXPECT_EQ(outcome(plan(d)),
            fmt::format("invocation_parent_unpublished @invocationReferences.parentNodeId: Publish the enclosing "
                        "response containing parent Node {} before advancing or returning this child. Its revised "
                        "overall analysis must remain linked from that parent.",
                        earlier.node));
  // Puts the parent back as it was, so that the next refusal comes from the lease alone.
  sql(fmt::format("UPDATE nodes SET state='accepted' WHERE id={}", earlier.node));

  // Gives the leased invoke action a result layer, as if it had already been answered. A second
  // result would redirect it, so the plan refuses.
  sql(fmt::format("UPDATE actions SET target_layer_id={} WHERE id={}", earlier.layer, earlier.run));
  EXPECT_EQ(outcome(plan(d)),
            "invoke_lease_already_consumed @interactionNode.leasedActionId: The leased invoke action already has a "
            "result target and cannot be redirected.");
}

// Calls the bookkeeping directly, with no store. Repeating a relation is accepted, a different one
// is refused, and the refusal must leave the recorded relation as it was.
TEST(CompletionPlanArrivals, ALayerKeepsTheRelationItWasFirstReachedBy) {
  std::unordered_map<LayerId, NavigateRelation> arrivals;
  const LayerId seven = LayerId::unchecked(7);
  EXPECT_TRUE(register_arrival(arrivals, seven, reference));
  EXPECT_TRUE(register_arrival(arrivals, seven, reference));
  EXPECT_EQ(outcome(register_arrival(arrivals, seven, expand)),
            "mixed_target_relations @targetLayerId: Layer 7 is targeted as both expand and reference in this "
            "interaction. Use one relation for that target layer.");
  EXPECT_EQ(arrivals.at(seven), reference);
  EXPECT_TRUE(register_arrival(arrivals, LayerId::unchecked(9), expand));
}

TEST(CompletionPlanCycles, TheFirstCycleIsNamedAsTheRepeatingPath) {
  const auto graph = [](std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> arcs) {
    LayerGraph out;
    for (const auto& [from, targets] : arcs) {
      // Indexing creates the entry even when there are no targets, so {4, {}} is a layer with an
      // empty list. In the chain case layer 3 is a target with no entry at all, and find_cycle has
      // to cope with both.
      auto& list = out[LayerId::unchecked(from)];
      for (std::int64_t to : targets) list.push_back(LayerId::unchecked(to));
    }
    return out;
  };
  struct Case {
    std::string name;
    LayerGraph graph;
    // The layers of the one cycle; empty for none.
    std::set<std::int64_t> cycle;
  };
  // The diamond and the branch case meet a layer a second time without a loop: 1 leads to 2 and 3,
  // and 3 leads to 2 again. A search that took every visited layer for a cycle would fail there.
  // In the last case, layer 1 leads into the loop but must not be part of it.
  const std::vector<Case> cases = {
      {"no layers", {}, {}},
      {"a chain", graph({{1, {2}}, {2, {3}}}), {}},
      {"a diamond joins without a cycle", graph({{1, {2, 3}}, {2, {4}}, {3, {4}}, {4, {}}}), {}},
      {"a layer met again from another branch", graph({{1, {2, 3}}, {3, {2}}, {2, {}}}), {}},
      {"a layer expanding itself", graph({{5, {5}}}), {5}},
      {"two layers", graph({{7, {9}}, {9, {7}}}), {7, 9}},
      {"a loop behind a chain", graph({{1, {2}}, {2, {3}}, {3, {4}}, {4, {2}}}), {2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<LayerId> found = find_cycle(c.graph);
    // An empty path means no cycle. The `continue` is needed because the checks below read the
    // first and last element.
    if (c.cycle.empty()) {
      EXPECT_TRUE(found.empty()) << found.size();
      continue;
    }
    // Closed by its first layer, each step an arc, no layer twice inside.
    ASSERT_EQ(found.size(), c.cycle.size() + 1);
    EXPECT_EQ(found.front(), found.back());
    std::set<std::int64_t> inside;
    // Visits every layer except the closing repeat. For the loop 2, 3, 4 the path has four
    // entries, such as 2, 3, 4, 2, and any starting point passes, since each step is checked
    // against the arcs and not against a fixed order.
    for (std::size_t i = 0; i + 1 < found.size(); ++i) {
      inside.insert(found[i].value());
      const auto& arcs = c.graph.at(found[i]);
      EXPECT_NE(std::ranges::find(arcs, found[i + 1]), arcs.end())
          << found[i].value() << " -> " << found[i + 1].value();
    }
    // Together with the length check this excludes repeats: three visited positions that give
    // three different layers can't hold one twice.
    EXPECT_EQ(inside, c.cycle);
  }
}

}  // namespace completion_plan_test
}  // namespace vostrek::graph
