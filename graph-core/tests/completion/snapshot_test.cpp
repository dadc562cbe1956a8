/*
 * Checks that a conversation snapshot, read in one go for a list of roots, equals what closures,
 * publications and completion states give when each is read on its own. The fixture authors real
 * interactions through the writer, then adds invocation rows and unusual states with raw SQL.
 * Order matters: an interaction must be answered before an invocation can name its actions and
 * nodes, and expected values must be read after the store's last change. Further tests cover lists
 * without repeats, the bounds of the root list, and stored rows that make the whole read fail.
 */
#include "graph/completion/complete.h"
#include "graph/completion/current.h"
#include "graph/completion/snapshot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/graph_error_text.h"
#include "fixtures/writer_fixture.h"
#include "graph/completion/output.h"
#include "graph/completion/publication.h"
#include "graph/interaction_handle.h"
#include "graph/storage/sqlite/currents.h"
#include "graph/writer/actions.h"
#include "support/json/record.h"

namespace vostrek::graph {
namespace completion_snapshot_test {

using testing::outcome;
using testing::WriterFixture;
namespace kinds = current_transition;

// What `answered` authored and accepted for one interaction: two joined
// nodes in one layer; a question and a reusable invoke action binding it on the
// first node, a single-call invoke action on the second, and the root
// action expanding to the layer.
struct Answer {
  // The interaction node. It doubles as the completion id, so invocation rows store it as their
  // source completion.
  NodeId root;
  NodeId first;
  NodeId second;
  // Source layer of the question and of both invoke actions, and the target of `open`.
  LayerId layer;
  ActionId question;
  ActionId again;
  // The one action here that a single invocation uses up, so it is the one expected among the
  // exhausted actions.
  ActionId once;
  // Navigates rather than asks, which is why a refusal case can bind it as an input and expect an
  // error.
  ActionId open;
};

// Helpers that return a value cannot use gtest's fatal assertions, which need a void function.
// Most of them therefore record a failure or throw, so that a test does not go on with ids that
// were never made.
class ConversationSnapshotTest : public WriterFixture {
 protected:
  GraphAction add(const GraphWriter& writer, ActionDraft draft) {
    auto action = run(writer::add_action_with_prepared_icon(writer, std::move(draft), std::nullopt));
    if (!action) {
      ADD_FAILURE() << action.error().display();
      throw std::runtime_error("fixture step failed");
    }
    return std::move(*action);
  }

  // `inputs` become the bound questions of the action, and `reusable` decides whether one
  // invocation exhausts it. The source node must belong to an interaction whose layer already
  // exists, since both ids are stored in the draft.
  static ActionDraft invoke(std::string key, NodeId source, LayerId layer, std::vector<ActionId> inputs,
                            bool reusable) {
    return ActionDraft{.client_key = std::move(key),
                       .source_node_id = source,
                       .source_layer_id = layer,
                       .kind = ActionKind::invoke,
                       .label = "Run",
                       .interaction_text = "Run it again",
                       .input_action_ids = std::move(inputs),
                       .reusable = reusable};
  }

  // Serves both as the authored question and as the copy sent along with a submitted value, so the
  // two definitions are equal. The value chosen in `answering`, key "b", is one of these options.
  static InputAction pick_one() {
    return InputAction{.control = InputControl::single_select,
                       .prompt = "Pick one",
                       .options = {{.key = "a", .label = "A"}, {.key = "b", .label = "B"}}};
  }

  // A new interaction of the thread answering the Answer's question.
  CreatedInteraction answering(const Answer& at, std::int64_t thread) {
    InputsInteractionRequest request{.project = std::nullopt,
                                     .thread = ThreadId::unchecked(thread),
                                     .text = "Run it again",
                                     .contexts = {},
                                     .submitted_inputs = {SubmittedInputDraft{
                                         .presenting_interaction_node_id = at.root,
                                         .presenting_layer_id = at.layer,
                                         .action_id = at.question,
                                         .action = pick_one(),
                                         .value = SubmittedInputValue::selection({{.key = "b", .label = "B"}})}},
                                     .attempt_key = "attempt-1"};
    // The digest is computed from the text and the submitted inputs, so both must be final by now.
    // Changing either after this line would leave a digest of other content in the request.
    request.authority_digest = interaction_input_authority_digest(request.text, request.submitted_inputs);
    auto created = run(create_identified_interaction_with_inputs(db(), request));
    if (!created) {
      ADD_FAILURE() << created.error().display();
      throw std::runtime_error("fixture step failed");
    }
    return std::move(*created);
  }

  // The source is the interaction itself and not a node shown in a layer, hence no source layer.
  // Both `answered` and `advanced` use this as the root action.
  static ActionDraft expand(NodeId interaction, LayerId layer) {
    return ActionDraft{.client_key = "open",
                       .source_node_id = interaction,
                       .source_layer_id = std::nullopt,
                       .kind = ActionKind::navigate,
                       .relation = NavigateRelation::expand,
                       .label = "Answer",
                       .target_layer_id = layer};
  }

  // A new interaction of the thread whose agent authored an Answer and
  // completed it.
  Answer answered(std::int64_t thread) {
    Answer out;
    // Each step needs ids from the ones before: the edge joins the two nodes, the layer lists
    // nodes and edge, the actions name the layer, and `again` binds the question. Completion comes
    // last, once the root action exists.
    out.root = interaction(thread);
    GraphWriter writer = agent(out.root);
    out.first = submit_node(writer, "first").id;
    out.second = submit_node(writer, "second").id;
    const EdgeId joined = edge(writer, "joined", out.first, out.second).id;
    out.layer = layer(writer, layer_draft("answer", {out.first, out.second}, {joined})).id;
    out.question = add(writer, ActionDraft{.client_key = "pick",
                                           .source_node_id = out.first,
                                           .source_layer_id = out.layer,
                                           .kind = ActionKind::input,
                                           .label = "Answer",
                                           .question = pick_one()})
                       .id;
    out.again = add(writer, invoke("again", out.first, out.layer, {out.question}, true)).id;
    out.once = add(writer, invoke("once", out.second, out.layer, {}, false)).id;
    out.open = add(writer, expand(out.root, out.layer)).id;
    auto completed = run_boxed(completion::complete(writer, out.root));
    if (!completed) {
      ADD_FAILURE() << completed.error().display();
      throw std::runtime_error("fixture step failed");
    }
    return out;
  }

  // A new interaction whose current has advanced to its one-node layer; its
  // root action is still a draft.
  std::pair<NodeId, LayerId> advanced(std::int64_t thread) {
    const NodeId root = interaction(thread);
    GraphWriter writer = agent(root);
    const NodeId node = submit_node(writer, "only").id;
    const LayerId shown = layer(writer, layer_draft("shown", {node}, {})).id;
    // Added but not completed, so the interaction publishes its current layer without a root
    // action. The snapshot test relies on this difference from `answered`.
    add(writer, expand(root, shown));
    auto moved = run_boxed(completion::transition_current(writer, "advance", 0, kinds::Advance{shown}));
    // Unlike the other builders this one does not throw: the failure is recorded and the ids are
    // still returned, so later checks of the same test may fail as well.
    if (!moved) ADD_FAILURE() << moved.error().display();
    return {root, shown};
  }

  // The same text is written by `invoked` and parsed by `invocation`, which keeps the stored and
  // expected snapshots equal. Only the id varies: the legacy action, labelled Legacy in its own
  // row, also gets the label Run here.
  static std::string snapshot_text(ActionId action) {
    return fmt::format(R"({{"actionId":{},"activator":"human","label":"Run","state":"accepted"}})", action.value());
  }

  // The durable invocation row as invocation preparation leaves it.
  std::int64_t invoked(NodeId source, ActionId action, NodeId parent, std::string_view key, NodeId child) {
    // A plain insert, so tests can store combinations such as a parent from another thread or a
    // child that is no interaction. Values go into the statement unescaped: the key must hold no
    // single quote, and the JSON has only double quotes.
    sql(fmt::format(
        "INSERT INTO durable_invocations(source_completion_id,source_action_id,parent_node_id,invocation_key,"
        "action_snapshot,child_interaction_node_id) VALUES ({},{},{},'{}','{}',{})",
        source.value(), action.value(), parent.value(), key, snapshot_text(action), child.value()));
    // Relies on the new row having the largest id, so nothing else may be inserted into this table
    // in between.
    return scalar("SELECT max(id) FROM durable_invocations");
  }

  // Hands the result back unopened, because the refusal cases compare its error.
  GraphResult<ConversationGraphSnapshot> snapshot(std::vector<NodeId> roots) {
    return run(completion::read_conversation_snapshot(db(), std::move(roots)));
  }

  // Empty has two meanings: an interaction with no accepted output, which is a normal answer, and
  // a failed read, which also records a test failure. `ASSERT_FALSE(closure(unanswered))` passes
  // cleanly only for the first.
  std::optional<AcceptedGraphClosure> closure(NodeId root) {
    auto read = run(accepted_graph_closure(db(), root));
    if (!read) {
      ADD_FAILURE() << read.error().display();
      return std::nullopt;
    }
    return std::move(*read);
  }

  // Reads the state as it is at the call, in a transaction of its own, so call it after the
  // completion has reached the state to be expected.
  CompletionState state(NodeId completion) {
    auto transaction = db().store().begin_read_sync();
    if (!transaction) throw std::runtime_error(transaction.error().display());
    auto read = storage::currents::state(*transaction, completion);
    if (!read) throw std::runtime_error(read.error().display());
    return *read;
  }

  // What an unfinished completion publishes: its current layer, no root.
  AcceptedGraphPublication current_of(NodeId completion, LayerId current) {
    // One transaction serves both the scope and the publication, so the two are read from the same
    // state of the store.
    auto transaction = db().store().begin_read_sync();
    if (!transaction) throw std::runtime_error(transaction.error().display());
    auto scope = InteractionScope::read(*transaction, completion);
    if (!scope) throw std::runtime_error(scope.error().display());
    auto read = completion::read_accepted_publication_on(std::nullopt, *transaction, *scope, current);
    if (!read) throw std::runtime_error(read.error().display());
    return *read;
  }

  // The state is read from the child's completion while this runs. Build the expected invocation
  // after the child has been answered or advanced, or it will hold an earlier state.
  GraphInvocation invocation(std::int64_t id, std::string key, NodeId source, ActionId action, NodeId parent,
                             NodeId child) {
    return GraphInvocation{.id = id,
                           .invocation_key = std::move(key),
                           .source_completion_id = source,
                           .source_action_id = action,
                           .parent_node_id = parent,
                           .child_interaction_node_id = child,
                           .action_snapshot = nlohmann::json::parse(snapshot_text(action)),
                           .state = state(child)};
  }
};

// Returns a reference into `closure`, so the closure must outlive it; a temporary argument would
// leave it dangling. Only actions listed in layers are searched, and a missing id throws instead
// of giving an empty result.
const GraphAction& action_in(const AcceptedGraphClosure& closure, ActionId id) {
  for (const auto& layer : closure.layers) {
    for (const auto& action : layer.actions) {
      if (action.id == id) return action;
    }
  }
  throw std::runtime_error(fmt::format("action {} is not in the closure", id.value()));
}

// Gives the first match in layer order, again as a reference into `closure`. An interaction node
// is found only if some layer lists it.
const GraphNode& node_in(const AcceptedGraphClosure& closure, NodeId id) {
  for (const auto& layer : closure.layers) {
    for (const auto& node : layer.nodes) {
      if (node.id == id) return node;
    }
  }
  throw std::runtime_error(fmt::format("node {} is not in the closure", id.value()));
}

// Every object of the text, at every depth, lists its members in ascending
// byte order.
bool members_sorted(const nlohmann::ordered_json& value) {
  // Array order is free; only the elements themselves are checked, so objects nested in lists are
  // still reached.
  if (value.is_array()) {
    for (const auto& element : value) {
      if (!members_sorted(element)) return false;
    }
    return true;
  }
  if (!value.is_object()) return true;
  const std::string* previous = nullptr;
  for (const auto& [name, member] : value.items()) {
    // Strictly ascending: names "a", "b" pass, while "b", "a" fail at "a". The pointer stays valid
    // from one turn to the next because an object's item name refers to the key stored in the
    // object.
    if (previous && !(*previous < name)) return false;
    if (!members_sorted(member)) return false;
    previous = &name;
  }
  return true;
}

// A root answered in thread 1 that invoked its reusable action twice
// (children `again1`, succeeded, and `again2`, advanced but unfinished) and
// its single-call action once (child `once`, which answered the root's
// question, not started); `again1`, itself
// answered, invoked its own single-call action (grandchild, not started).
// A second root has no accepted output, and the first is asked for twice.
TEST_F(ConversationSnapshotTest, SnapshotOfNestedInvocationsEqualsTheClosuresItIsMadeOf) {
  const Answer root = answered(1);
  const NodeId unanswered = interaction(1);
  const Answer again1 = answered(1);
  const auto [again2, again2_layer] = advanced(1);
  const CreatedInteraction once_created = answering(root, 1);
  const NodeId once = once_created.node.id;
  ASSERT_EQ(once_created.input_children.size(), 1u);
  const NodeId grandchild = interaction(1);
  // A re-presented node counts in every revision map that lists it.
  sql(fmt::format("INSERT INTO node_presentation_revisions(node_id,revision) VALUES ({},2)", root.first.value()));

  // Inserted in the order the snapshot is expected to list them. The first three start from the
  // root; the fourth starts from `again1`, so it is found only by following the first invocation
  // to its child.
  const auto k1 = invoked(root.root, root.again, root.first, "k1", again1.root);
  const auto k2 = invoked(root.root, root.again, root.first, "k2", again2);
  const auto k3 = invoked(root.root, root.once, root.second, "k3", once);
  const auto k4 = invoked(again1.root, again1.once, again1.second, "k4", grandchild);

  auto read = snapshot({root.root, unanswered, root.root});
  ASSERT_TRUE(read) << read.error().display();

  const auto root_closure = closure(root.root);
  const auto child_closure = closure(again1.root);
  ASSERT_TRUE(root_closure && child_closure);
  ASSERT_FALSE(closure(unanswered));
  const GraphNode& first = node_in(*root_closure, root.first);
  const GraphNode& second = node_in(*root_closure, root.second);
  // Revision 2 comes from the row inserted above. Nodes without such a row are expected at 0, as
  // `second` is.
  const DetailAssetRevisions parent_first{{root.first, 2}};

  ConversationGraphSnapshot expected;
  // One entry for each requested root, in request order: the unanswered one stays as an empty
  // entry and the repeated one appears twice. The invocations below are still listed only once.
  expected.closures = {root_closure, std::nullopt, root_closure};
  expected.invocations.push_back(InvocationGraphSnapshot{
      .invocation = invocation(k1, "k1", root.root, root.again, root.first, again1.root),
      .source_action = action_in(*root_closure, root.again),
      .parent_node = first,
      .submitted_inputs = {},
      .current = AcceptedGraphPublication::from(*child_closure),
      .detail_asset_revisions = {{root.first, 2}, {again1.root, 0}, {again1.first, 0}, {again1.second, 0}}});
  // The revision map joins the parent node with the nodes of the child's publication. `emplace`
  // keeps an entry that is already there, so the parent's 2 could not be overwritten by 0. The
  // interaction `again2` itself has no entry, whereas the completed `again1.root` has one.
  const AcceptedGraphPublication unfinished = current_of(again2, again2_layer);
  DetailAssetRevisions unfinished_revisions = parent_first;
  for (const auto& node : unfinished.layers.at(0).nodes) unfinished_revisions.emplace(node.id, 0);
  expected.invocations.push_back(
      InvocationGraphSnapshot{.invocation = invocation(k2, "k2", root.root, root.again, root.first, again2),
                              .source_action = action_in(*root_closure, root.again),
                              .parent_node = first,
                              .submitted_inputs = {},
                              .current = unfinished,
                              .detail_asset_revisions = unfinished_revisions});
  // A child that has not started has no current publication, so only the parent node is left in
  // the revision map. Its submitted inputs are present all the same, since they were stored when
  // the interaction was created.
  expected.invocations.push_back(
      InvocationGraphSnapshot{.invocation = invocation(k3, "k3", root.root, root.once, root.second, once),
                              .source_action = action_in(*root_closure, root.once),
                              .parent_node = second,
                              .submitted_inputs = once_created.input_children,
                              .current = std::nullopt,
                              .detail_asset_revisions = {{root.second, 0}}});
  // Action and parent node come from the child's closure, because the source of this invocation is
  // `again1` and not a requested root.
  expected.invocations.push_back(
      InvocationGraphSnapshot{.invocation = invocation(k4, "k4", again1.root, again1.once, again1.second, grandchild),
                              .source_action = action_in(*child_closure, again1.once),
                              .parent_node = node_in(*child_closure, again1.second),
                              .submitted_inputs = {},
                              .current = std::nullopt,
                              .detail_asset_revisions = {{again1.second, 0}}});
  expected.bound_inputs = {action_in(*root_closure, root.question), action_in(*child_closure, again1.question)};
  // The child's used-up single-call action is not the roots' to offer.
  expected.exhausted_action_ids = std::vector<ActionId>{root.once};
  expected.exhausted_action_sources =
      std::vector<ExhaustedInvocationAction>{{.action_id = root.once, .source_node_id = root.second}};

  // Comparing the written text also fixes the order of the lists, not just their contents.
  EXPECT_EQ(json::write_text(*read), json::write_text(expected));
  ASSERT_EQ(read->invocations.size(), 4u);
  // Checked separately because the expected value is built with reading functions too: equal text
  // alone would not show that the finished child has a root action and the unfinished one has
  // none.
  EXPECT_TRUE(read->invocations[0].current && read->invocations[0].current->root_action);
  EXPECT_FALSE(read->invocations[1].current->root_action);

  const std::string answer = conversation_snapshot::write_sorted(*read);
  EXPECT_TRUE(answer.starts_with(R"({"boundInputs":[)")) << answer.substr(0, 40);
  // Parsing into `ordered_json` keeps the members in the order of the text. Plain `json` sorts its
  // keys, so this check would pass for any input.
  EXPECT_TRUE(members_sorted(nlohmann::ordered_json::parse(answer)));
  // Plain `json` ignores member order, so this compares content only: sorting must not lose or
  // change a value.
  EXPECT_EQ(nlohmann::json::parse(answer), nlohmann::json::parse(json::write_text(expected)));
}

// Only used single-call actions are exhausted: not a reusable one, nor one
// from before reuse policies (none stored). An input bound from two roots
// is listed once, where it was first met.
TEST_F(ConversationSnapshotTest, ExhaustedActionsAndBoundInputsAreEachListedOnce) {
  const Answer first = answered(1);
  const Answer second = answered(1);
  // The statements depend on their order: the second takes the largest action id, which is the
  // legacy action just inserted, and puts it after the layer's last position. The third makes
  // `second.once` bind the first root's question, so that question is reached from both roots.
  sql(fmt::format(
      "INSERT INTO actions(project_id,thread_id,owner_interaction_id,state,source_node_id,source_layer_id,kind,"
      "label,client_key,interaction_text) VALUES (NULL,1,{0},'accepted',{1},{2},'invoke','Legacy','legacy','Go');"
      "INSERT INTO layer_actions(layer_id,action_id,position) SELECT {2},max(id),"
      "(SELECT max(position)+1 FROM layer_actions WHERE layer_id={2}) FROM actions;"
      "INSERT INTO imported_invoke_input_bindings(invoke_action_id,input_action_id,position) VALUES ({3},{4},0);",
      first.root.value(), first.first.value(), first.layer.value(), second.once.value(), first.question.value()));
  // Read straight after the insert, while the newest action is still the legacy one.
  const ActionId legacy = ActionId::unchecked(scalar("SELECT max(id) FROM actions"));
  invoked(first.root, first.again, first.first, "again", interaction(1));
  invoked(first.root, legacy, first.first, "legacy", interaction(1));
  invoked(second.root, second.once, second.second, "once", interaction(1));

  auto read = snapshot({first.root, second.root});
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_TRUE(read->closures.at(0) && read->closures.at(1));
  // Shows that the legacy action is published, so its absence from the exhausted list below is due
  // to its missing policy and not to the action being out of reach.
  EXPECT_NO_THROW(action_in(*read->closures[0], legacy));
  EXPECT_EQ(read->exhausted_action_ids, std::vector<ActionId>{second.once});
  const std::vector<ExhaustedInvocationAction> sources{{.action_id = second.once, .source_node_id = second.second}};
  EXPECT_EQ(read->exhausted_action_sources, sources);
  std::vector<ActionId> bound;
  for (const auto& input : read->bound_inputs) bound.push_back(input.id);
  // The first root binds its own question; the second binds its own and the first root's. Three
  // bindings therefore give two entries, with the shared question in front because the first root
  // met it.
  EXPECT_EQ(bound, (std::vector<ActionId>{first.question, second.question}));
  EXPECT_EQ(read->invocations.size(), 3u);
}

TEST_F(ConversationSnapshotTest, NoRootsGiveEmptyListsAndUnfinishedRootsGiveNulls) {
  auto empty = snapshot({});
  ASSERT_TRUE(empty) << empty.error().display();
  // Lists without content are written as empty arrays, not left out or written as null.
  EXPECT_EQ(conversation_snapshot::write_sorted(*empty),
            R"({"boundInputs":[],"closures":[],"exhaustedActionIds":[],"exhaustedActionSources":[],)"
            R"("invocations":[]})");

  // Exactly the most roots a read takes.
  const NodeId unanswered = interaction(1);
  // The same root is repeated, so the limit is met by entries and not by distinct roots. The
  // refusal case with one more copy of a single root confirms that repeats count.
  auto most = snapshot(std::vector<NodeId>(completion::max_conversation_roots, unanswered));
  ASSERT_TRUE(most) << most.error().display();
  EXPECT_EQ(most->closures.size(), completion::max_conversation_roots);
  EXPECT_FALSE(most->closures.front() || most->closures.back());
}

TEST_F(ConversationSnapshotTest, RefusalsFailTheWholeRead) {
  const Answer elsewhere = answered(2);
  auto bad = [this](std::string_view statement) {
    sql(fmt::format("PRAGMA foreign_keys=OFF; {} PRAGMA foreign_keys=ON;", statement));
  };
  // A node an arrangement names, for the "{}" of its error.
  NodeId named = NodeId::unchecked(1);
  struct Case {
    std::string name;
    // Arranges the store and answers the roots to read.
    std::function<std::vector<NodeId>()> arrange;
    // Used as a format string with `named` as its argument. A text without "{}" comes out
    // unchanged, because fmt ignores arguments that are not used.
    std::string error;
  };
  const std::string not_interaction = "forbidden: graph writer requires an accepted user-interaction node";
  const std::vector<Case> cases = {
      {"unknown root", [] { return std::vector<NodeId>{NodeId::unchecked(999999)}; }, not_interaction},
      {"a node of an answer as root", [&] { return std::vector<NodeId>{answered(1).first}; }, not_interaction},
      {"a bad root after a good one",
       [&] {
         // The first root alone would be readable, so the expected error shows that one bad root
         // leaves no partial result.
         const Answer a = answered(1);
         return std::vector<NodeId>{a.root, a.second};
       },
       not_interaction},
      {"a draft root",
       [&] {
         const NodeId root = interaction(1);
         sql(fmt::format("UPDATE nodes SET state='draft' WHERE id={}", root.value()));
         return std::vector<NodeId>{root};
       },
       not_interaction},
      {"more roots than a read takes",
       [&] { return std::vector<NodeId>(completion::max_conversation_roots + 1, interaction(1)); },
       "too_many_interactions @interactionNodeIds: At most 10000 interaction roots may be read together."},
      {"parent node outside the source's scope",
       [&] {
         // `elsewhere` was answered in thread 2, and an interaction of thread 1 cannot read its
         // nodes.
         const Answer a = answered(1);
         invoked(a.root, a.again, elsewhere.first, "k", interaction(1));
         return std::vector<NodeId>{a.root};
       },
       fmt::format("forbidden: node {} is not readable by this interaction", elsewhere.first.value())},
      {"source action outside the source's scope",
       [&] {
         const Answer a = answered(1);
         invoked(a.root, elsewhere.again, a.first, "k", interaction(1));
         return std::vector<NodeId>{a.root};
       },
       "graph engine failed: Invocation source action is missing"},
      {"child without a completion",
       [&] {
         // The child id names an existing node, but a concept in a layer has no completion of its
         // own. `named` is set here because the id is known only once the case is arranged.
         const Answer a = answered(1);
         named = a.second;
         invoked(a.root, a.again, a.first, "k", a.second);
         return std::vector<NodeId>{a.root};
       },
       "not found: completion {}"},
      {"stored child id of 0",
       [&] {
         const Answer a = answered(1);
         bad(
             fmt::format("INSERT INTO durable_invocations(source_completion_id,source_action_id,parent_node_id,"
                         "invocation_key,action_snapshot,child_interaction_node_id) VALUES ({},{},{},'k','{{}}',0);",
                         a.root.value(), a.again.value(), a.first.value()));
         return std::vector<NodeId>{a.root};
       },
       "graph engine failed: Invalid invocation node"},
      {"succeeded child without output",
       [&] {
         // The child is marked succeeded directly in its row, with a borrowed layer, and never
         // authored a root action, so there is no returned output to match its lifecycle.
         const Answer a = answered(1);
         const NodeId child = interaction(1);
         invoked(a.root, a.again, a.first, "k", child);
         sql(
             fmt::format("UPDATE completion_states SET lifecycle='succeeded',current_layer_id={0},final_layer_id={0} "
                         "WHERE interaction_node_id={1}",
                         a.layer.value(), child.value()));
         return std::vector<NodeId>{a.root};
       },
       "graph engine failed: Succeeded Invocation has no accepted Returned output"},
      {"succeeded child whose current is not its returned layer",
       [&] {
         // Here the child really completed. Moving its current and final layer to the parent's
         // leaves its accepted root action still expanding to its own layer, so the two no longer
         // agree.
         const Answer a = answered(1);
         const Answer child = answered(1);
         invoked(a.root, a.again, a.first, "k", child.root);
         sql(
             fmt::format("UPDATE completion_states SET current_layer_id={0},final_layer_id={0} "
                         "WHERE interaction_node_id={1}",
                         a.layer.value(), child.root.value()));
         return std::vector<NodeId>{a.root};
       },
       "graph engine failed: Invocation Current and Returned publication disagree"},
      {"bound input outside the owner's scope",
       [&] {
         const Answer a = answered(1);
         sql(
             fmt::format("INSERT INTO imported_invoke_input_bindings(invoke_action_id,input_action_id,position) "
                         "VALUES ({},{},0)",
                         a.once.value(), elsewhere.question.value()));
         return std::vector<NodeId>{a.root};
       },
       "graph engine failed: Bound input definition is missing"},
      {"bound input that is no input action",
       [&] {
         // `a.open` is within the owner's scope, unlike the question of the previous case, so the
         // read gets as far as its kind, which is navigate.
         const Answer a = answered(1);
         sql(
             fmt::format("INSERT INTO imported_invoke_input_bindings(invoke_action_id,input_action_id,position) "
                         "VALUES ({},{},0)",
                         a.once.value(), a.open.value()));
         return std::vector<NodeId>{a.root};
       },
       "graph engine failed: Published Invoke has an unavailable bound input definition"},
  };
  // The cases share one store. Rows broken by one stay there, but each case that arranges data
  // reads a newly made interaction, so earlier damage is not reached.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Arranged in a statement of its own because it may set `named`. Inside the comparison the
    // order of evaluation would not be fixed, and the expected text could be formatted with the
    // old id.
    const std::vector<NodeId> roots = c.arrange();
    EXPECT_EQ(outcome(snapshot(roots)), fmt::format(fmt::runtime(c.error), named.value()));
  }
}

}  // namespace completion_snapshot_test
}  // namespace vostrek::graph
