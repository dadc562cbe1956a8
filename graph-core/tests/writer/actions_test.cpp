// Action authoring through the writer: where an action may start, what it
// may open, the one root action, rewrites under a client key, image icon
// pins, and that a refused action leaves no row behind.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/interaction_handle.h"
#include "graph/writer/actions.h"
#include "graph/writer/layers.h"
#include "support/text/digest.h"
#include "fixtures/writer_fixture.h"
#include "fixtures/published_completion.h"
#include "testing/sql_rows.h"

namespace vostrek::graph {
namespace writer_actions_test {

using testing::WriterFixture;
using Published = vostrek::testing::PublishedCompletion;

// "<ok>", "code at path" for a validation issue, otherwise the display text.
template <class T>
std::string outcome(const GraphResult<T>& result) {
  // A result holding a value answers the same fixed text whatever the value is, so tables can
  // expect success next to error codes.
  if (result) return "<ok>";
  // Errors of other kinds, such as "not found: source node 999999" or "access denied: ...", carry
  // no code and path here, so they fall through to their display text.
  if (const auto* issue = result.error().template get_if<GraphError::Validation>()) {
    return issue->code + " at " + issue->path;
  }
  return result.error().display();
}

// Unlike outcome, this gives the full display text for validation issues too, so a test can check
// the wording and the ids in it.
template <class T>
std::string message(const GraphResult<T>& result) {
  return result ? "<ok>" : result.error().display();
}

// The unchecked constructors let a test name a row that does not exist, such as layer 9999, as
// well as ids read back from SQL.
NodeId node_id(std::int64_t id) { return NodeId::unchecked(id); }
LayerId layer_id(std::int64_t id) { return LayerId::unchecked(id); }
ActionId action_id(std::int64_t id) { return ActionId::unchecked(id); }

// Pass no source layer for a root action or for one on an attached node; actions on the
// interaction's own draft nodes name the layer that holds the node. The label is fixed to "Open",
// which later row checks rely on.
ActionDraft navigate(std::string key, NodeId source, std::optional<LayerId> from, NavigateRelation relation,
                     LayerId target) {
  return ActionDraft{.client_key = std::move(key),
                     .source_node_id = source,
                     .source_layer_id = from,
                     .kind = ActionKind::navigate,
                     .relation = relation,
                     .label = "Open",
                     .target_layer_id = target};
}

ActionDraft expand(std::string key, NodeId source, std::optional<LayerId> from, LayerId target) {
  return navigate(std::move(key), source, from, NavigateRelation::expand, target);
}

ActionDraft reference(std::string key, NodeId source, std::optional<LayerId> from, LayerId target) {
  return navigate(std::move(key), source, from, NavigateRelation::reference, target);
}

// Leaving out the inputs matters on a rewrite: the same key and source with an empty list drops
// the bindings the earlier version had.
ActionDraft invoke(std::string key, NodeId source, std::optional<LayerId> from, std::vector<ActionId> inputs = {}) {
  return ActionDraft{.client_key = std::move(key),
                     .source_node_id = source,
                     .source_layer_id = from,
                     .kind = ActionKind::invoke,
                     .label = "Run",
                     .interaction_text = "Run it again",
                     .input_action_ids = std::move(inputs),
                     .reusable = true};
}

// An input action has a question and no relation or target, so storing one adds a payload row that
// a rewrite to another kind has to remove.
ActionDraft question(std::string key, NodeId source, std::optional<LayerId> from) {
  return ActionDraft{.client_key = std::move(key),
                     .source_node_id = source,
                     .source_layer_id = from,
                     .kind = ActionKind::input,
                     .label = "Answer",
                     .question = InputAction{.control = InputControl::single_select,
                                             .prompt = "Pick one",
                                             .options = {{.key = "a", .label = "A"}, {.key = "b", .label = "B"}}}};
}

// The bytes are not a decodable picture. Digest, length (15) and content all come from the same
// string, so they agree with each other; a test that wants a mismatch copies the asset and changes
// one field.
PreparedDetailAsset prepared_png(std::string asset_id = "icon-1") {
  const std::string bytes = "\x89PNG icon bytes";
  return PreparedDetailAsset{.asset_id = std::move(asset_id),
                             .digest_sha256 = text::sha256_hex(bytes),
                             .media_type = "image/png",
                             .byte_length = bytes.size(),
                             .provenance_source = "user",
                             .provenance_file_name = "icon.png",
                             .content = std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

// Doubled braces are how fmt prints a literal brace. The values go in without JSON escaping, so
// the asset's id must hold no quote or backslash. Member order counts as well, because a test
// compares a stored icon with this exact text.
std::string image_icon_of(const PreparedDetailAsset& asset) {
  return fmt::format(R"({{"kind":"image","assetId":"{}","digestSha256":"{}","mediaType":"{}"}})", asset.asset_id,
                     asset.digest_sha256, asset.media_type);
}

// Every row an action write can leave.
constexpr std::string_view footprint_sql =
    "SELECT (SELECT group_concat(id||':'||label||':'||ifnull(target_layer_id,'-'),',') FROM "
    "(SELECT * FROM actions WHERE type_id='graph.action' ORDER BY id)),"
    "(SELECT count(*) FROM input_action_payloads),(SELECT count(*) FROM invoke_input_bindings),"
    "(SELECT count(*) FROM attached_navigation_actions),(SELECT count(*) FROM graph_icon_assets),"
    "(SELECT count(*) FROM authored_detail_asset_contents)";

// One interaction authoring in thread 1 beside an earlier published
// completion: draft nodes A and B in draft layers LA and LB.
class WriterActionsTest : public WriterFixture {
 protected:
  // The order matters: the published rows must exist before an interaction can point at them, the
  // writer needs the interaction, and nodes need ids before a layer draft can list them.
  void SetUp() override {
    WriterFixture::SetUp();
    // The first callback must answer the new row's id, the second just runs a script. The closing
    // 1 is the thread, the same one granted_interaction writes to.
    published = vostrek::testing::publish_completion([this](std::string_view sql) { return insert(sql); },
                                                     [this](std::string_view script) { sql(script); }, std::nullopt, 1);
    // Completions created from here on copy the enabled flag into their grants.
    sql("UPDATE interaction_permission_config SET enabled=1");
    // Runs after the UPDATE above, since an interaction created earlier would have copied the
    // disabled flag and lacked the grant the attached-node tests need.
    me = granted_interaction();
    writer.emplace(agent(me));
    a = submit_node(*writer, "a").id;
    b = submit_node(*writer, "b").id;
    la = layer(*writer, layer_draft("la", {a}, {})).id;
    lb = layer(*writer, layer_draft("lb", {b}, {})).id;
  }

  // Runs one INSERT and answers the id it gave its row.
  std::int64_t insert(std::string_view statement) {
    // Expects a single INSERT for each call. The id is read back as the table's largest, which is
    // the new row's as long as ids grow.
    sql(statement);
    // The table is picked by an exact, case-sensitive prefix, so the statement may not start with
    // a space or newline. Whatever matches neither prefix is read back from actions.
    const std::string table = statement.starts_with("INSERT INTO nodes")    ? "nodes"
                              : statement.starts_with("INSERT INTO layers") ? "layers"
                                                                            : "actions";
    return scalar("SELECT max(id) FROM " + table);
  }

  // An interaction whose context points at the published node, which grants
  // it navigation there.
  NodeId granted_interaction() {
    // Node, source interaction and layer all come from the same published completion, so the
    // context describes a place that really exists in the thread.
    const InteractionContextDraft context{.target = {.node_id = node_id(published.node),
                                                     .source_interaction_node_id = node_id(published.source),
                                                     .source_layer_id = layer_id(published.layer)},
                                          .annotations = {"this one"}};
    auto created = run(create_interaction_with_context(
        db(), {.project = std::nullopt, .thread = ThreadId::unchecked(1), .text = "more", .contexts = {context}}));
    // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // and a placeholder id lets the caller go on in a test already marked failed.
    if (!created) {
      ADD_FAILURE() << created.error().display();
      return node_id(1);
    }
    return created->node.id;
  }

  // Hands back the whole result, so a test can inspect a refusal; added is the variant for steps
  // that have to succeed.
  GraphResult<GraphAction> add(const ActionDraft& draft, std::optional<PreparedDetailAsset> icon = std::nullopt) {
    return add_as(*writer, draft, std::move(icon));
  }
  // Takes the writer as an argument so that a neighbour's interaction can author in the same store
  // as the fixture's own.
  GraphResult<GraphAction> add_as(const GraphWriter& as, const ActionDraft& draft,
                                  std::optional<PreparedDetailAsset> icon = std::nullopt) {
    return run(writer::add_action_with_prepared_icon(as, draft, std::move(icon)));
  }
  // For setup steps. A refusal is reported with the draft's key and answered with id 1, so checks
  // after the first reported failure may fail merely as a consequence.
  ActionId added(const ActionDraft& draft, std::optional<PreparedDetailAsset> icon = std::nullopt) {
    auto action = add(draft, std::move(icon));
    if (!action) {
      ADD_FAILURE() << draft.client_key << ": " << action.error().display();
      return action_id(1);
    }
    return action->id;
  }

  // Reads the store directly rather than through the writer, so a test sees the rows themselves.
  // An empty answer can also mean that no connection was available, which is reported as a
  // failure.
  std::vector<std::string> query(std::string_view statement) {
    auto connection = db().store().acquire_sync();
    if (!connection) {
      ADD_FAILURE() << connection.error().display();
      return {};
    }
    return vostrek::testing::rows(*connection, statement);
  }
  // Taken before and after a refused call and compared as a whole. Ids, labels and targets are
  // part of it, so a rewrite shows even when the row counts stay equal: an action listed as
  // id:Run:- would turn into id:Changed:-.
  std::vector<std::string> footprint() { return query(footprint_sql); }

  // Another interaction of the same thread with a draft node in a draft layer.
  struct Neighbour {
    NodeId interaction;
    // Starts empty because the writer can be made only once the interaction exists.
    std::optional<GraphWriter> writer;
    NodeId node;
    LayerId layer;
  };
  // Built with the same context as the fixture's interaction, so it holds the same grant on the
  // published node. The fixture's own writer and ids stay as they are, which leaves two
  // interactions running side by side.
  Neighbour neighbour() {
    Neighbour out{.interaction = granted_interaction(), .writer = std::nullopt, .node = {}, .layer = {}};
    out.writer.emplace(agent(out.interaction));
    out.node = submit_node(*out.writer, "theirs").id;
    out.layer = layer(*out.writer, layer_draft("theirs", {out.node}, {})).id;
    return out;
  }

  // Its node is the one interactions here are granted; its other_node is in the same completion
  // but without a grant.
  Published published;
  // The interaction's own node. A draft with this node as its source is treated as the root
  // action.
  NodeId me;
  std::optional<GraphWriter> writer;
  // Node a sits in layer la and b in lb, so pairing a with lb gives a node outside its source
  // layer.
  NodeId a, b;
  LayerId la, lb;
};

TEST_F(WriterActionsTest, OneRootActionPerInteractionRewrittenUnderItsOwnKey) {
  const std::string key = "root \"main\"\\";
  auto first = add(expand(key, me, std::nullopt, la));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->state, RecordState::draft);
  EXPECT_EQ(first->source_layer_id, std::nullopt);

  // The source is the same but the key is new, so this would be a second root rather than a
  // rewrite and is refused.
  auto second = add(expand("other", me, std::nullopt, lb));
  EXPECT_EQ(outcome(second), "root_action_already_exists at clientKey");
  EXPECT_EQ(message(second),
            fmt::format("This interaction already has active root action {} with clientKey \"root \\\"main\\\"\\\\\". "
                        "Reuse that clientKey to update the existing draft root action, or call "
                        "graph.submit(interactionNode) if it is already correct.",
                        first->id.value()));

  // Same key, other target and label: the call updates the existing draft and keeps its id.
  ActionDraft retargeted = expand(key, me, std::nullopt, lb);
  retargeted.label = "Begin";
  auto rewritten = add(retargeted);
  ASSERT_TRUE(rewritten) << rewritten.error().display();
  EXPECT_EQ(rewritten->id, first->id);
  // For a root action, owner and source are the same node, hence the repeated {0}. Expecting
  // exactly one row proves that the rewrite replaced the first version and that the refused key
  // left nothing.
  EXPECT_EQ(query(fmt::format("SELECT id||':'||label||':'||target_layer_id FROM actions WHERE owner_interaction_id={0} "
                              "AND source_node_id={0} AND type_id='graph.action'",
                              me.value())),
            std::vector<std::string>{fmt::format("{}:Begin:{}", first->id.value(), lb.value())});

  struct Case {
    std::string name;
    ActionDraft draft;
    std::string expected;
  };
  // These reuse the root's own key, so they get past the one-root rule and are refused for their
  // shape: a root has no source layer and must be an expand navigation.
  const std::vector<Case> cases = {
      {"from a layer", expand(key, me, la, la), "unexpected_root_source_layer at sourceLayerId"},
      {"reference", reference(key, me, std::nullopt, la), "invalid_root_action at relation"},
      {"invoke", invoke(key, me, std::nullopt), "invalid_root_action at relation"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(add(c.draft)), c.expected) << c.name;
}

// The root may expand into an accepted layer of its own interaction only
// while the running completion shows that layer.
TEST_F(WriterActionsTest, RootExpandsIntoAnAcceptedLayerOnlyWhileItIsCurrent) {
  // Authored while the layer is still a draft; the calls below repeat this key and target, so the
  // layer's state is what decides their outcome.
  added(expand("root", me, std::nullopt, la));
  sql(fmt::format("UPDATE layers SET state='accepted' WHERE id={}", la.value()));

  EXPECT_EQ(outcome(add(expand("root", me, std::nullopt, la))), "expand_target_must_be_current_draft at targetLayerId");
  // Marks the accepted layer as the one the completion shows. The identical draft refused a moment
  // ago now passes.
  sql(fmt::format("UPDATE completion_states SET current_layer_id={} WHERE interaction_node_id={}", la.value(),
                  me.value()));
  EXPECT_EQ(outcome(add(expand("root", me, std::nullopt, la))), "<ok>");
  // Only the root: a draft node may not expand into it.
  EXPECT_EQ(outcome(add(expand("deeper", b, lb, la))), "expand_target_must_be_current_draft at targetLayerId");
}

TEST_F(WriterActionsTest, DraftNodeActionsStartFromADraftLayerOfTheInteractionThatHoldsTheNode) {
  Neighbour other = neighbour();
  // The stopped node is inserted by SQL and owned by this interaction, so its state, not its
  // owner, is the reason for the refusal below.
  const std::int64_t stopped = insert(
      fmt::format("INSERT INTO nodes(thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key) VALUES "
                  "(1,'concept','box','T','D','stopped',{},'gone')",
                  me.value()));
  struct Case {
    std::string name;
    ActionDraft draft;
    std::string expected;
  };
  // The table also fixes the order of checks. The stopped node is in no layer and the neighbour's
  // node comes with a foreign layer, yet both answer immutable_action_source, so the node is
  // judged before the layer. Refused cases leave no row, so all can share the key "k".
  const std::vector<Case> cases = {
      {"no source layer", invoke("k", a, std::nullopt), "missing_source_layer at sourceLayerId"},
      {"unknown source layer", invoke("k", a, layer_id(9999)), "unknown_source_layer at sourceLayerId"},
      {"another interaction's layer", invoke("k", a, other.layer), "invalid_source_layer at sourceLayerId"},
      {"an accepted layer", invoke("k", a, layer_id(published.layer)), "invalid_source_layer at sourceLayerId"},
      {"node outside the layer", invoke("k", a, lb), "source_node_outside_layer at sourceNodeId"},
      {"another interaction's draft node", invoke("k", other.node, other.layer),
       "immutable_action_source at sourceNodeId"},
      {"a stopped node", invoke("k", node_id(stopped), la), "immutable_action_source at sourceNodeId"},
      {"a missing node", invoke("k", node_id(999999), la), "not found: source node 999999"},
      {"from its layer", invoke("k", a, la), "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(add(c.draft)), c.expected) << c.name;

  // Here the wording matters: it has to name the ids involved and tell the author what to do next.
  EXPECT_EQ(message(add(invoke("k", a, layer_id(9999)))), "Source layer 9999 does not exist. Submit that layer first.");
  EXPECT_EQ(message(add(invoke("k", a, lb))),
            fmt::format("Node {} is not in source layer {}. Choose a source layer that contains the node.", a.value(),
                        lb.value()));
}

// LB is referenced from A, so B may only author reference navigation from
// it; LA is referenced too, but it is where the single root expands.
TEST_F(WriterActionsTest, ReferenceLayersAuthorOnlyReferenceNavigationExceptTheRootLayer) {
  // This node sits alone in a layer that no reference points to, which gives the table an
  // unrestricted layer to compare with.
  const NodeId free = submit_node(*writer, "c").id;
  const LayerId lc = layer(*writer, layer_draft("lc", {free}, {})).id;
  // The root expand has to be in place for la to count as the root's layer; the two references
  // after it make both la and lb reference targets.
  added(expand("root", me, std::nullopt, la));
  added(reference("see b", a, la, lb));
  added(reference("see a", b, lb, la));

  struct Case {
    std::string name;
    ActionDraft draft;
    std::string expected;
  };
  // Both la and lb are referenced, so the root's expand is what tells them apart: "run" from b in
  // lb is refused, "run" from a in la passes. The repeated key does not clash, because keys are
  // counted per source node.
  const std::vector<Case> cases = {
      {"invoke from a reference layer", invoke("run", b, lb), "reference_layer_authoring_restricted at relation"},
      {"expand from a reference layer", expand("deeper", b, lb, lc),
       "reference_layer_authoring_restricted at relation"},
      {"input from a reference layer", question("ask", b, lb), "reference_layer_authoring_restricted at relation"},
      {"reference from a reference layer", reference("back", b, lb, la), "<ok>"},
      {"invoke from the root's layer", invoke("run", a, la), "<ok>"},
      {"expand from the root's layer", expand("deeper", a, la, lc), "<ok>"},
      {"invoke from an unreferenced layer", invoke("run", free, lc), "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(add(c.draft)), c.expected) << c.name;
}

TEST_F(WriterActionsTest, TargetLayers) {
  Neighbour other = neighbour();
  // Discarded through the writer rather than by SQL, so the cases below meet a layer in the state
  // a real discard leaves.
  const LayerId discarded = layer(*writer, layer_draft("discarded", {b}, {})).id;
  ASSERT_TRUE(run(writer::discard_layer(*writer, discarded)));
  const LayerId accepted = layer_id(published.layer);
  struct Case {
    std::string name;
    ActionDraft draft;
    std::string expected;
  };
  // Expand needs a draft layer of the same interaction, while a reference also accepts an accepted
  // layer. Each case has its own key, so an accepted one is never rewritten by the next.
  const std::vector<Case> cases = {
      {"expand into an own draft", expand("k1", a, la, lb), "<ok>"},
      {"expand into an accepted layer", expand("k2", a, la, accepted),
       "expand_target_must_be_current_draft at targetLayerId"},
      {"expand into another interaction's draft", expand("k3", a, la, other.layer),
       "expand_target_must_be_current_draft at targetLayerId"},
      {"expand into a discarded layer", expand("k4", a, la, discarded),
       "expand_target_must_be_current_draft at targetLayerId"},
      {"reference to an accepted layer", reference("k5", a, la, accepted), "<ok>"},
      {"reference to an own draft", reference("k6", a, la, lb), "<ok>"},
      {"reference to another interaction's draft", reference("k7", a, la, other.layer),
       "reference_target_not_visible at targetLayerId"},
      {"reference to a discarded layer", reference("k8", a, la, discarded),
       "reference_target_not_visible at targetLayerId"},
      {"an unknown layer", reference("k9", a, la, layer_id(9999)), "unknown_target_layer at targetLayerId"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(add(c.draft)), c.expected) << c.name;
  // An unknown layer gives this text for expand as well, instead of the draft rule's code, so the
  // layer's existence is settled before the relation is looked at.
  EXPECT_EQ(message(add(expand("k9", a, la, layer_id(9999)))),
            "Target layer 9999 does not exist. Submit that layer first.");
}

// The published node is granted to every interaction created with it as
// context; its other node is not.
TEST_F(WriterActionsTest, AttachedNodesTakeGrantedNavigationWithoutTakingAnotherInteractionsKey) {
  Neighbour other = neighbour();
  const NodeId node = node_id(published.node);
  const LayerId accepted = layer_id(published.layer);
  // The neighbour takes the key "shared" on the published node while it is still running. Both
  // interactions write to that same node, so their keys can collide.
  ASSERT_TRUE(add_as(*other.writer, reference("shared", node, std::nullopt, accepted)));

  struct Case {
    std::string name;
    ActionDraft draft;
    std::string expected;
  };
  // On an attached node the source layer is optional, but if given it must contain the node, which
  // la does not. Expand follows the visibility rule of references here: an accepted layer is
  // allowed and a foreign draft answers reference_target_not_visible, unlike expand from a draft
  // node.
  const std::vector<Case> cases = {
      {"node without a grant", reference("k", node_id(published.other_node), std::nullopt, accepted),
       "access denied: This interaction does not authorize the exact operation."},
      {"invoke", invoke("k", node, std::nullopt), "access denied: Attached nodes authorize navigate additions only."},
      {"provenance without the node", reference("k", node, la, accepted), "invalid_source_provenance at sourceLayerId"},
      {"unknown provenance", reference("k", node, layer_id(9999), accepted), "not found: layer 9999"},
      {"accepted key of another interaction", reference("pick", node, std::nullopt, accepted),
       "action_identity_conflict at clientKey"},
      {"draft key of a running interaction", reference("shared", node, std::nullopt, accepted),
       "action_identity_conflict at clientKey"},
      {"expand into another interaction's draft", expand("k", node, std::nullopt, other.layer),
       "reference_target_not_visible at targetLayerId"},
      {"expand into an accepted layer", expand("deeper", node, accepted, accepted), "<ok>"},
      {"reference to an own draft", reference("mine", node, std::nullopt, la), "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(add(c.draft)), c.expected) << c.name;

  // A draft key of an interaction that has ended is free again.
  sql(fmt::format("UPDATE completion_states SET lifecycle='failed',safe_reason='gone' WHERE interaction_node_id={}",
                  other.interaction.value()));
  // The same draft was refused in the table above. The UPDATE names just the neighbour's
  // completion, so it is the lifecycle that frees the key, not a change made to the action.
  EXPECT_EQ(outcome(add(reference("shared", node, std::nullopt, accepted))), "<ok>");
}

TEST_F(WriterActionsTest, AnAttachedActionIsRecordedOnceWhenResubmitted) {
  const NodeId node = node_id(published.node);
  const ActionId first = added(reference("more", node, std::nullopt, la));
  // Same key and source with a new target and label, so this is a rewrite and must not add a
  // second attachment.
  ActionDraft again = reference("more", node, std::nullopt, lb);
  again.label = "More";
  EXPECT_EQ(added(again), first);
  // There is no WHERE clause, so the single expected row is the whole table.
  EXPECT_EQ(query("SELECT action_id||':'||interaction_node_id||':'||node_id FROM attached_navigation_actions"),
            std::vector<std::string>{fmt::format("{}:{}:{}", first.value(), me.value(), node.value())});
}

TEST_F(WriterActionsTest, RewritesKeepTheIdAndReplacePayloadAndBindingsAcceptedActionsAreImmutable) {
  // The question brings a payload row and the invoke below binds it as input, which gives the
  // rewrites something to remove.
  const ActionId ask = added(question("ask", a, la));
  const ActionId run_id = added(invoke("run", a, la, {ask}));
  // What the interaction's own actions hold: payloads, bindings, labels.
  const std::string own = fmt::format(
      "SELECT (SELECT count(*) FROM input_action_payloads p JOIN actions x ON x.id=p.action_id WHERE "
      "x.owner_interaction_id={0})||','||(SELECT count(*) FROM invoke_input_bindings)||','||(SELECT "
      "group_concat(label,',') FROM (SELECT label FROM actions WHERE owner_interaction_id={0} AND "
      "type_id='graph.action' ORDER BY id))",
      me.value());
  // Reads as one payload, one binding, then the labels in id order: the question first, the invoke
  // second.
  EXPECT_EQ(query(own), std::vector<std::string>{"1,1,Answer,Run"});

  // Leaves out the inputs, so the rewrite has to delete the old binding instead of just adding to
  // it.
  ActionDraft rerun = invoke("run", a, la);
  rerun.label = "Again";
  auto rewritten = add(rerun);
  ASSERT_TRUE(rewritten) << rewritten.error().display();
  EXPECT_EQ(rewritten->id, run_id);
  EXPECT_EQ(rewritten->label, "Again");
  // Rewriting under the question's key with another kind turns the input into a navigation: the id
  // stays, the payload goes and the label becomes "Open".
  EXPECT_EQ(added(expand("ask", a, la, lb)), ask);
  EXPECT_EQ(query(own), std::vector<std::string>{"0,0,Open,Again"});

  // Acceptance is simulated by changing the state alone; the draft sent next is the one that
  // succeeded above.
  sql(fmt::format("UPDATE actions SET state='accepted' WHERE id={}", run_id.value()));
  auto refused = add(rerun);
  EXPECT_EQ(outcome(refused), "immutable_action at action");
  EXPECT_EQ(message(refused),
            "This action was already accepted. Create a new node and action instead of editing history.");
  // The key names an action per source node.
  auto elsewhere = add(invoke("run", b, lb));
  ASSERT_TRUE(elsewhere) << elsewhere.error().display();
  // The key "run" exists on node a, but the source here is b, so a separate action is created and
  // the accepted one is not touched.
  EXPECT_NE(elsewhere->id, run_id);
}

TEST_F(WriterActionsTest, InvokeInputsAreCheckedBeforeTheSourceNode) {
  // The same key on a and on b gives two actions, which yields an input that exists and is a draft
  // but belongs to the wrong node.
  const ActionId ask = added(question("ask", a, la));
  const ActionId elsewhere = added(question("ask", b, lb));
  const ActionId dropped = added(question("dropped", a, la));
  sql(fmt::format("UPDATE actions SET state='stopped' WHERE id={}", dropped.value()));
  struct Case {
    std::string name;
    ActionDraft draft;
    std::string expected;
  };
  // The index in the path points at the offending entry: in {ask, elsewhere} the first passes and
  // the second is reported as [1]. An id with no row is unavailable, an existing but unusable one
  // invalid. With source node 999999 the input is still what gets reported, which shows that
  // inputs are checked first.
  const std::vector<Case> cases = {
      {"input of another node", invoke("k", a, la, {ask, elsewhere}), "invoke_input_invalid at inputActionIds[1]"},
      {"stopped input", invoke("k", a, la, {dropped}), "invoke_input_invalid at inputActionIds[0]"},
      {"unknown input", invoke("k", a, la, {action_id(9999)}), "invoke_input_unavailable at inputActionIds[0]"},
      {"missing source node", invoke("k", node_id(999999), la, {ask}), "invoke_input_invalid at inputActionIds[0]"},
      {"own draft input", invoke("k", a, la, {ask}), "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(add(c.draft)), c.expected) << c.name;
}

// Needs no store or fixture, as the check works on the icon text and the prepared asset alone.
TEST(ValidatePreparedIcon, ImageIconsNeedTheirPreparedBytesAndPreparedBytesAnImageIcon) {
  const PreparedDetailAsset asset = prepared_png();
  // Each copy differs from the asset in one field, so a refusal shows that this very field is
  // compared with the icon.
  PreparedDetailAsset other_id = asset;
  other_id.asset_id = "icon-2";
  PreparedDetailAsset other_digest = asset;
  other_digest.digest_sha256 = text::sha256_hex("other");
  PreparedDetailAsset other_media = asset;
  other_media.media_type = "image/jpeg";
  // Id and media type match the asset here, so the absent digest alone must be enough to refuse
  // the icon.
  const std::string without_digest = R"({"kind":"image","assetId":"icon-1","mediaType":"image/png"})";
  struct Case {
    std::string name;
    std::optional<std::string> icon;
    std::optional<PreparedDetailAsset> prepared;
    std::string expected;
  };
  // An image icon passes only with an asset equal in id, digest and media type; a symbol or no
  // icon passes only without one. Either half without the other is refused, under a different code
  // for each direction.
  const std::vector<Case> cases = {
      {"pinned", image_icon_of(asset), asset, "<ok>"},
      {"not prepared", image_icon_of(asset), std::nullopt, "image_icon_unpinned at icon"},
      {"other asset id", image_icon_of(asset), other_id, "image_icon_unpinned at icon"},
      {"other digest", image_icon_of(asset), other_digest, "image_icon_unpinned at icon"},
      {"other media type", image_icon_of(asset), other_media, "image_icon_unpinned at icon"},
      {"icon without digest", without_digest, asset, "image_icon_unpinned at icon"},
      {"symbol with bytes", "box", asset, "image_icon_unexpected at icon"},
      {"no icon with bytes", std::nullopt, asset, "image_icon_unexpected at icon"},
      {"symbol", "box", std::nullopt, "<ok>"},
      {"no icon", std::nullopt, std::nullopt, "<ok>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(writer::validate_prepared_icon(c.icon, c.prepared)), c.expected) << c.name;

  EXPECT_EQ(message(writer::validate_prepared_icon(image_icon_of(asset), std::nullopt)),
            "Image icons must resolve registered bytes through the authenticated visual asset bridge.");
  EXPECT_EQ(message(writer::validate_prepared_icon("box", asset)), "Image content requires an image icon.");
}

TEST_F(WriterActionsTest, APreparedIconIsPinnedToTheSourceNode) {
  const PreparedDetailAsset asset = prepared_png();
  ActionDraft draft = invoke("run", a, la);
  // The spaces around the JSON check that the returned icon is the trimmed text and that the image
  // is still recognised.
  draft.icon = " " + image_icon_of(asset) + " ";
  auto action = add(draft, asset);
  ASSERT_TRUE(action) << action.error().display();
  EXPECT_EQ(action->icon, image_icon_of(asset));
  // The pin is stored under the source node's id, not the action's.
  EXPECT_EQ(query("SELECT node_id||':'||asset_id||':'||digest_sha256 FROM graph_icon_assets"),
            std::vector<std::string>{fmt::format("{}:icon-1:{}", a.value(), asset.digest_sha256)});

  // Taken after the successful write, so the pinned icon is already part of the baseline.
  const auto before = footprint();
  // With a new key, a leaked write would appear as an extra action instead of hiding as a rewrite
  // of "run".
  draft.client_key = "plain";
  draft.icon = "box";
  EXPECT_EQ(outcome(add(draft, asset)), "image_icon_unexpected at icon");
  EXPECT_EQ(footprint(), before);
}

// The icon pin is the last write; when it fails, the action, its bindings,
// its attachment and a rewrite of an existing draft go with it.
TEST_F(WriterActionsTest, AFailureInTheLastWriteLeavesNothingBehind) {
  // Both actions are created before the trigger and the snapshot: one serves as input and as a
  // draft to be rewritten, the other as the invoke to be rewritten.
  const ActionId ask = added(question("ask", a, la));
  added(invoke("run", a, la));
  // In SQLite, RAISE(ABORT) undoes the failing statement but keeps the transaction and its earlier
  // statements. The action and binding rows therefore disappear only if the writer rolls the whole
  // write back.
  sql("CREATE TRIGGER injected_failure BEFORE INSERT ON graph_icon_assets "
      "BEGIN SELECT RAISE(ABORT, 'injected icon failure'); END;");
  const auto before = footprint();
  const PreparedDetailAsset asset = prepared_png();

  // Takes the draft by value, so the caller's copy stays unchanged. The new label makes a
  // half-finished rewrite visible in the footprint even where no count differs.
  auto with_icon = [&](ActionDraft draft) {
    draft.icon = image_icon_of(asset);
    draft.label = "Changed";
    return draft;
  };
  struct Case {
    std::string name;
    ActionDraft draft;
  };
  // Between them the cases cover what could be left over: a new action with a binding, a binding
  // added to an existing draft, a deleted question payload, and an attachment row.
  const std::vector<Case> cases = {
      {"new invoke with bindings", with_icon(invoke("new", a, la, {ask}))},
      {"rewrite of a draft", with_icon(invoke("run", a, la, {ask}))},
      {"rewrite of an input", with_icon(expand("ask", a, la, lb))},
      {"attached navigation", with_icon(reference("more", node_id(published.node), std::nullopt, la))},
  };
  // One snapshot serves the whole loop, because each case has to restore exactly that state before
  // the next one starts.
  for (const auto& c : cases) {
    auto refused = add(c.draft, asset);
    // Compares the beginning only, so text after the injected reason does not matter. It also
    // proves that the write got as far as the icon pin and was not refused earlier by a
    // validation.
    EXPECT_TRUE(message(refused).starts_with("graph storage failed: injected icon failure"))
        << c.name << ": " << message(refused);
    EXPECT_EQ(footprint(), before) << c.name;
  }
}

}  // namespace writer_actions_test
}  // namespace vostrek::graph
