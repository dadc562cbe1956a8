/*
 * Checks which node occurrences an interaction may attach as contexts, how those contexts are
 * stored, and how they are read back for the interaction's input. The shared SetUp builds one
 * source completion whose layers and nodes differ in state and reachability, plus an asking
 * interaction whose scope does the reading. Tests then go through validate_occurrence for single
 * targets, insert_all for whole lists, and actions or interaction_input for reading. Several tests
 * damage stored rows between a write and a read, so they depend on the context being stored first.
 * The last test takes the database-level read path with its own small graph.
 */
#include "graph/reads/context_actions.h"
#include "graph/storage/sqlite/contexts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/completion/initialization.h"
#include "graph/scope.h"
#include "graph/storage/sqlite/nodes.h"
#include "fixtures/store_tables.h"
#include "fixtures/db_fixture.h"
#include "support/json/record.h"
#include "testing/sql_rows.h"

namespace vostrek::graph::storage {
namespace storage_contexts_test {

using testing::failure_of;
using testing::issue_of;
using testing::reader;
using vostrek::testing::rows;

// Scopes that must not match are built away from this pair: project + 1 for another project, and
// no project at all for standalone interactions.
constexpr std::int64_t project = 5;
constexpr std::int64_t thread = 1;

// The arguments run node, source interaction, layer. All three are plain integers, so a swapped
// pair still compiles and shows up as a refused occurrence.
InteractionContextTarget occurrence(std::int64_t node, std::int64_t source, std::int64_t layer) {
  return {.node_id = NodeId::unchecked(node),
          .source_interaction_node_id = NodeId::unchecked(source),
          .source_layer_id = LayerId::unchecked(layer)};
}

// Without annotations the draft carries an empty list, which insert_all accepts; it is a blank
// string inside the list that gets refused.
InteractionContextDraft draft(InteractionContextTarget target, std::vector<std::string> annotations = {}) {
  return {.target = target, .annotations = std::move(annotations)};
}

// A source completion in project 5: its root action expands to `root`,
// which navigates (accepted) to `second`, (draft) to `by_draft` and
// (accepted) to the draft layer `draft_layer`; its current advanced to
// `advanced`. One accepted node per layer, plus a draft node in `root`.
class StoreContextsTest : public testing::StoreTablesTest {
 protected:
  // GoogleTest calls just the most derived SetUp, so the base one has to be called by hand, and
  // before the helpers below write to the store. Layers come before their members, and members
  // before the navigations that start from them, because each step needs the ids of the one
  // before.
  void SetUp() override {
    testing::StoreTablesTest::SetUp();
    source = interaction(project, thread, "source");
    root = layer(project, thread, "accepted", source, "root");
    second = layer(project, thread, "accepted", source, "second");
    by_draft = layer(project, thread, "accepted", source, "by-draft");
    draft_layer = layer(project, thread, "draft", source, "draft-layer");
    advanced = layer(project, thread, "accepted", source, "advanced");
    in_root = member(root, "accepted", "in-root", 0);
    // An accepted layer holding a draft node, so a refusal of this occurrence can come from the
    // node's state alone.
    draft_in_root = member(root, "draft", "draft-in-root", 1);
    in_second = member(second, "accepted", "in-second", 0);
    in_by_draft = member(by_draft, "accepted", "in-by-draft", 0);
    in_draft_layer = member(draft_layer, "accepted", "in-draft-layer", 0);
    in_advanced = member(advanced, "accepted", "in-advanced", 0);

    // The root action starts at the source interaction itself and is not placed in a layer. The
    // completions row is what ties it to the source as the entry point of the completion.
    std::int64_t root_action = navigate(source, "accepted", root, "root-action");
    sql(fmt::format("INSERT INTO completions VALUES ({},{})", source, root_action));
    // Each refused path has a single cause. The way to by_draft has a draft action but an accepted
    // layer, and the way to draft_layer has an accepted action but a draft layer. Their member
    // nodes are accepted in both cases, so dropping either state check lets exactly one of the two
    // cases through.
    shown_in(root, navigate(in_root, "accepted", second, "to-second"), 0);
    shown_in(root, navigate(in_root, "draft", by_draft, "to-by-draft"), 1);
    shown_in(root, navigate(in_root, "accepted", draft_layer, "to-draft-layer"), 2);
    // A cycle back to the root must not keep the recursion going.
    shown_in(second, navigate(in_second, "accepted", root, "back"), 0);
    // No navigation leads to `advanced`; it is tied to the source through the current layer alone.
    // Revision 0 is the initial one without a layer, and revision 1 advances from base 0 to
    // `advanced`, so head_revision is 1. The numbered placeholders reuse the same two ids: {0} is
    // the source and {1} the layer.
    sql(fmt::format(
        "INSERT INTO completion_states(interaction_node_id,lifecycle,head_revision,current_layer_id) "
        "VALUES ({0},'active',1,{1});"
        "INSERT INTO current_revisions(interaction_node_id,revision,transition,current_layer_id,lifecycle) "
        "VALUES ({0},0,'initial',NULL,'active');"
        "INSERT INTO current_revisions(interaction_node_id,revision,transition,base_revision,current_layer_id,"
        "lifecycle,operation_key) VALUES ({0},1,'advance',0,{1},'active','op-1')",
        source, advanced));

    // The asking interaction starts without contexts or a completion of its own, so each test can
    // add just what it needs.
    asker = interaction(project, thread, "asking");
  }

  // Creates a node owned by the source and places it in the layer. The state belongs to the node,
  // not to the placement, so a draft node can sit in an accepted layer.
  std::int64_t member(std::int64_t layer_id, std::string_view state, std::string_view key, int position) {
    std::int64_t id = node(project, thread, state, source, key);
    sql(fmt::format("INSERT INTO layer_nodes VALUES ({},{},{})", layer_id, id, position));
    return id;
  }
  // The last two arguments of action() extend its column and value lists, so they must stay in the
  // same order: target layer first, then relation. The action exists without being placed anywhere
  // until shown_in links it to a layer.
  std::int64_t navigate(std::int64_t from, std::string_view state, std::int64_t target, std::string_view key) {
    return action(project, thread, from, "navigate", state, source, key, ",target_layer_id,relation",
                  fmt::format(",{},'expand'", target));
  }
  // Makes an action part of a layer. The navigations between layers all go through here, while the
  // root action is linked through completions instead.
  void shown_in(std::int64_t layer_id, std::int64_t action_id, int position) {
    sql(fmt::format("INSERT INTO layer_actions VALUES ({},{},{})", layer_id, action_id, position));
  }

  // Builds the scope when called, because asker is still 0 until SetUp has run.
  ReaderScope scope() const { return reader(project, thread, asker); }

  // Ids of the graph rows, filled by SetUp. GoogleTest creates a new fixture object for each test,
  // so ids never carry over from one test to the next.
  std::int64_t source = 0, root = 0, second = 0, by_draft = 0, draft_layer = 0, advanced = 0;
  std::int64_t in_root = 0, draft_in_root = 0, in_second = 0, in_by_draft = 0, in_draft_layer = 0, in_advanced = 0;
  std::int64_t asker = 0;
};

// Walks one valid occurrence for each way a layer becomes reachable, then changes one condition at
// a time to get the refusals.
TEST_F(StoreContextsTest, OccurrencesAreJudgedByReachabilityStateAndScope) {
  // An interaction owned by another one is not a source completion, even
  // with a completion that reaches the same layer.
  sql(
      fmt::format("INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id) "
                  "VALUES ({},{},'user-interaction','user','c','c','accepted',{})",
                  project, thread, source));
  // Taken before action() inserts another row, since the id is needed both as the start of that
  // action and as its owner.
  std::int64_t child_source = last_id();
  std::int64_t child_root = action(project, thread, child_source, "navigate", "accepted", child_source, "root",
                                   ",target_layer_id,relation", fmt::format(",{},'expand'", root));
  // The child gets a complete, accepted path to `root`, the same layer that is valid through
  // `source`. What remains to refuse the occurrence is that the child has an owner.
  sql(fmt::format("INSERT INTO completions VALUES ({},{})", child_source, child_root));

  std::int64_t elsewhere = interaction(project + 1, thread, "other project");
  std::int64_t standalone = interaction(std::nullopt, thread, "standalone");
  // The name feeds SCOPED_TRACE. It matters here because all refused cases expect the same
  // message, which does not say which condition failed.
  struct Case {
    const char* name;
    InteractionContextTarget target;
    ReaderScope scope;
    bool valid;
  };
  // "Node of another layer" pairs in_second with root: both are accepted and reachable from the
  // source, but the node is not a member of that layer. The last two cases keep a target that is
  // valid for scope() and change the reader alone, so reachability cannot explain their refusal.
  const std::vector<Case> cases = {
      {"root layer", occurrence(in_root, source, root), scope(), true},
      {"accepted navigation", occurrence(in_second, source, second), scope(), true},
      {"advanced current", occurrence(in_advanced, source, advanced), scope(), true},
      {"draft navigation", occurrence(in_by_draft, source, by_draft), scope(), false},
      {"draft layer", occurrence(in_draft_layer, source, draft_layer), scope(), false},
      {"draft node", occurrence(draft_in_root, source, root), scope(), false},
      {"node of another layer", occurrence(in_second, source, root), scope(), false},
      {"child interaction source", occurrence(in_root, child_source, root), scope(), false},
      {"interaction is not a node of its layer", occurrence(source, source, root), scope(), false},
      {"reader in another project", occurrence(in_root, source, root), reader(project + 1, thread, elsewhere), false},
      {"standalone reader", occurrence(in_root, source, root), reader(std::nullopt, thread, standalone), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "target" argument is the path to report. It comes back between the issue code and the
    // message, which is how insert_all can report contexts[1].target for the same check.
    auto checked = contexts::validate_occurrence(*db, c.scope, "target", c.target);
    if (c.valid) {
      EXPECT_TRUE(checked) << failure_of(checked);
    } else {
      // issue_of gives code, path and message in one string, whereas failure_of, used for the same
      // refusal in the standalone test, gives the message alone.
      EXPECT_EQ(issue_of(checked),
                "invalid_context_occurrence target Context must identify an accepted node occurrence in the exact "
                "visible accepted source completion.");
    }
  }
}

// Without a project, the thread decides visibility. The source lives in thread 7, so a standalone
// reader in thread 7 may use the occurrence and one in thread 8 may not, although the target is
// identical.
TEST_F(StoreContextsTest, StandaloneOccurrenceNeedsTheReadersThread) {
  std::int64_t lone = interaction(std::nullopt, 7, "lone source");
  std::int64_t lone_layer = layer(std::nullopt, 7, "accepted", lone, "root");
  std::int64_t lone_node = node(std::nullopt, 7, "accepted", lone, "n");
  sql(fmt::format("INSERT INTO layer_nodes VALUES ({},{},0)", lone_layer, lone_node));
  std::int64_t root_action = action(std::nullopt, 7, lone, "navigate", "accepted", lone, "root",
                                    ",target_layer_id,relation", fmt::format(",{},'expand'", lone_layer));
  // The lone source needs the same full chain as the fixture's source: an accepted layer, a member
  // node, a root action and the completions row. Otherwise the accepting half of this test would
  // fail for reasons unrelated to the thread.
  sql(fmt::format("INSERT INTO completions VALUES ({},{})", lone, root_action));
  std::int64_t same_thread = interaction(std::nullopt, 7);
  std::int64_t other_thread = interaction(std::nullopt, 8);

  EXPECT_TRUE(contexts::validate_occurrence(*db, reader(std::nullopt, 7, same_thread), "target",
                                            occurrence(lone_node, lone, lone_layer)));
  EXPECT_EQ(failure_of(contexts::validate_occurrence(*db, reader(std::nullopt, 8, other_thread), "target",
                                                     occurrence(lone_node, lone, lone_layer))),
            "Context must identify an accepted node occurrence in the exact visible accepted source completion.");
}

// A list is stored whole or not at all. Three of the cases begin with a valid draft, so a row left
// behind from it would make the counts below differ from 0.
TEST_F(StoreContextsTest, RefusedDraftsStoreNothing) {
  struct Case {
    const char* name;
    std::vector<InteractionContextDraft> drafts;
    std::string issue;
  };
  const std::vector<Case> cases = {
      {"repeated target after a valid context",
       {draft(occurrence(in_root, source, root), {"first"}), draft(occurrence(in_second, source, second)),
        draft(occurrence(in_root, source, root))},
       "duplicate_context_target contexts[2].target.nodeId An interaction can attach each target node only once."},
      {"an earlier occurrence is checked before a later repeat",
       {draft(occurrence(in_by_draft, source, root)), draft(occurrence(in_by_draft, source, root))},
       "invalid_context_occurrence contexts[0].target Context must identify an accepted node occurrence in the "
       "exact visible accepted source completion."},
      {"blank annotation",
       {draft(occurrence(in_root, source, root), {"ok"}),
        draft(occurrence(in_second, source, second), {" fine ", " \t\r\n\u3000"})},
       "empty_context_annotation contexts[1].annotations[1] Context annotations must contain non-whitespace text."},
      {"empty annotation before a bad occurrence",
       {draft(occurrence(in_by_draft, source, by_draft), {""})},
       "empty_context_annotation contexts[0].annotations[0] Context annotations must contain non-whitespace text."},
      {"invalid occurrence after valid ones",
       {draft(occurrence(in_root, source, root)), draft(occurrence(in_draft_layer, source, draft_layer))},
       "invalid_context_occurrence contexts[1].target Context must identify an accepted node occurrence in the "
       "exact visible accepted source completion."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(issue_of(contexts::insert_all(*db, scope(), c.drafts)), c.issue);
    // Both tables are counted because a stored context consists of an action row and a row in
    // interaction_context_actions; either one alone would be a partial write.
    EXPECT_EQ(rows(*db, "SELECT count(*) FROM interaction_context_actions"), std::vector<std::string>{"0"});
    EXPECT_EQ(rows(*db, "SELECT count(*) FROM actions WHERE type_id='interaction.context'"),
              std::vector<std::string>{"0"});
  }
}

TEST_F(StoreContextsTest, StoredContextsReadBackInOrderWithExactAnnotations) {
  // An empty list is a success with nothing stored, not an error.
  auto none = contexts::insert_all(*db, scope(), {});
  ASSERT_TRUE(none) << failure_of(none);
  EXPECT_TRUE(none->empty());

  // The order differs from the order in which SetUp created the nodes (root, second, advanced), so
  // a read sorted by node id would be noticed. The annotation counts 2, 0 and 1 catch lists
  // attached to the wrong context, and the outer spaces and tab catch trimming.
  const std::vector<InteractionContextDraft> drafts = {
      draft(occurrence(in_advanced, source, advanced), {"  keep my spaces\t", "second"}),
      draft(occurrence(in_root, source, root)),
      draft(occurrence(in_second, source, second), {"x"}),
  };
  auto stored = contexts::insert_all(*db, scope(), drafts);
  ASSERT_TRUE(stored) << failure_of(stored);
  ASSERT_EQ(stored->size(), 3u);
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    EXPECT_EQ((*stored)[i].type, "interaction.context");
    EXPECT_EQ((*stored)[i].source_node_id, NodeId::unchecked(asker));
    EXPECT_EQ((*stored)[i].target, drafts[i].target);
    EXPECT_EQ((*stored)[i].annotations, drafts[i].annotations);
    EXPECT_EQ((*stored)[i].state, RecordState::accepted);
  }

  // The fixed columns of a context action; the key starts with NUL.
  EXPECT_EQ(rows(*db, fmt::format("SELECT project_id,thread_id,source_node_id,source_layer_id,kind,relation,"
                                  "quote(label),variant,icon,description,target_layer_id,interaction_text,state,"
                                  "owner_interaction_id,type_id,hex(client_key) FROM actions WHERE id={}",
                                  (*stored)[1].id.value())),
            std::vector<std::string>{fmt::format("5|1|{0}|NULL|invoke|NULL|''|pill|NULL|NULL|NULL|NULL|accepted|{0}|"
                                                 "interaction.context|00696E746572616374696F6E2E636F6E746578743A31",
                                                 asker)});
  // The explicit length is needed because a std::string built from the bare literal would stop at
  // the leading NUL and be empty. It is 1 for the NUL, 20 for "interaction.context:" and 1 for the
  // digit, 22 in all.
  EXPECT_EQ(contexts::client_key(0), std::string("\0interaction.context:0", 22));

  auto read = contexts::actions(*db, scope());
  ASSERT_TRUE(read) << failure_of(read);
  // Compares whole records, ids included, so reading must rebuild exactly what insert_all
  // returned.
  EXPECT_EQ(*read, *stored);

  // Context actions are not roots: the interaction can still author its root.
  action(project, thread, asker, "navigate", "draft", asker, "root", ",target_layer_id,relation",
         fmt::format(",{},'expand'", root));
}

// Damages one column of a stored context at a time and expects the read to fail rather than return
// a shortened or altered list.
TEST_F(StoreContextsTest, StoredContextsAreCheckedOnRead) {
  const std::vector drafts = {draft(occurrence(in_root, source, root)), draft(occurrence(in_second, source, second))};
  auto stored = contexts::insert_all(*db, scope(), drafts);
  ASSERT_TRUE(stored) << failure_of(stored);
  const std::int64_t first = (*stored)[0].id.value();
  const std::int64_t second_id = (*stored)[1].id.value();
  // `bad` is text because it goes into the SQL as written, which allows NULL. `good` must be the
  // value stored originally: 0 and 1 for the positions of the first and second context, or the
  // matching fixture id.
  struct Case {
    const char* name;
    std::int64_t action_id;
    const char* column;
    const char* bad;
    std::int64_t good;
    std::string error;
  };
  const std::string gap = "graph engine failed: stored interaction context positions are not contiguous";
  // Moving the second context from position 1 to 2 leaves 0 and 2, which is a gap. A NULL position
  // gives the same error, so it is not treated as an unordered but usable row.
  const std::vector<Case> cases = {
      {"gap in positions", second_id, "position", "2", 1, gap},
      {"missing position", first, "position", "NULL", 0, gap},
      {"target node id", first, "target_node_id", "0", in_root,
       "graph engine failed: database returned an invalid node ID"},
      {"source interaction id", second_id, "source_interaction_node_id", "-1", source,
       "graph engine failed: database returned an invalid node ID"},
      {"source layer id", first, "source_layer_id", "0", root,
       "graph engine failed: database returned an invalid layer ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr std::string_view update = "UPDATE interaction_context_actions SET {}={} WHERE action_id={}";
    damaged(fmt::format(fmt::runtime(update), c.column, c.bad, c.action_id));
    EXPECT_EQ(failure_of(contexts::actions(*db, scope())), c.error);
    // Restoring the value keeps the cases independent. The successful read after it shows that the
    // damaged column was the whole cause of the error.
    damaged(fmt::format(fmt::runtime(update), c.column, c.good, c.action_id));
    EXPECT_TRUE(contexts::actions(*db, scope()));
  }

  // Rows that are not accepted context actions of this interaction are left out.
  sql(fmt::format("UPDATE actions SET state='stopped' WHERE id={}", second_id));
  auto remaining = contexts::actions(*db, scope());
  ASSERT_TRUE(remaining) << failure_of(remaining);
  EXPECT_EQ(remaining->size(), 1u);
}

// Adds submitted inputs to the same graph, for tests of the combined view that interaction_input
// builds from the interaction, its contexts, permissions, inputs and completion contract.
class StoreInteractionInputTest : public StoreContextsTest {
 protected:
  // A submitted text input stored at `position`, asked in the root layer.
  void submitted(int position, std::string_view prompt, std::string_view text) {
    // The key includes the position, so repeated calls for the same source create distinct
    // questions.
    std::int64_t question =
        action(project, thread, in_root, "input", "accepted", source, fmt::format("q-{}", position));
    // The prompt is written to the snapshot alone, not to the question action, so a prompt seen by
    // a test was read from the snapshot. Doubled braces are fmt's escape for literal ones. Prompt
    // and text go in unescaped, so they must not contain quotes.
    sql(
        fmt::format("INSERT INTO interaction_input_children(parent_interaction_node_id,position,"
                    "presenting_interaction_node_id,presenting_layer_id,action_id,source_node_id,action_snapshot_json,"
                    "value_snapshot_json,attempt_key,authority_digest,semantic_digest) VALUES "
                    "({},{},{},{},{},{},'{{\"control\":\"text\",\"prompt\":\"{}\",\"options\":[]}}',"
                    "'{{\"text\":\"{}\"}}','attempt','a','s')",
                    asker, position, source, root, question, in_root, prompt, text));
  }
  // Builds the expected value from the stored node through the same conversion type the result
  // uses. It uses EXPECT because GoogleTest's ASSERT macros need a function that returns void.
  InteractionInputNode input_node(std::int64_t id) {
    auto record = nodes::record(*db, NodeId::unchecked(id));
    EXPECT_TRUE(record && *record);
    return InteractionInputNode::from(std::move((*record)->node));
  }
};

TEST_F(StoreInteractionInputTest, LegacyInputCarriesContextsPermissionsAndCanonicallyOrderedInputs) {
  // in_second is attached before in_root, the reverse of their creation, and the result must keep
  // the attached order.
  auto stored = contexts::insert_all(
      *db, scope(),
      std::vector{draft(occurrence(in_second, source, second), {" note "}), draft(occurrence(in_root, source, root))});
  ASSERT_TRUE(stored) << failure_of(stored);
  // Stored at position 0 with the later prompt, so position order and the expected order disagree:
  // "alpha" from position 1 has to come out first.
  submitted(0, "zeta", "last");
  submitted(1, "alpha", "first");
  const std::string permissions = fmt::format(
      R"({{"version":"2","enabled":true,"permissions":[{{"kind":"navigate.add","nodeId":{}}}]}})", in_second);
  sql(fmt::format("INSERT INTO interaction_permissions VALUES ({},'{}')", asker, permissions));

  auto input = contexts::interaction_input(*db, scope());
  ASSERT_TRUE(input) << failure_of(input);
  EXPECT_EQ(input->completion_contract, std::nullopt);
  EXPECT_EQ(input->completion_contract_status, "legacy");
  ASSERT_TRUE(input->interaction_permissions);
  // Compared as text, so the member order of the stored permissions must survive reading and
  // writing as well as the values.
  EXPECT_EQ(json::write_text(*input->interaction_permissions), permissions);
  EXPECT_EQ(input->interaction, input_node(asker));
  EXPECT_EQ(input->contexts,
            (std::vector<InteractionContext>{
                {.type = "interaction.context", .target_node = input_node(in_second), .annotations = {" note "}},
                {.type = "interaction.context", .target_node = input_node(in_root), .annotations = {}}}));
  ASSERT_EQ(input->submitted_inputs.size(), 2u);
  EXPECT_EQ(input->submitted_inputs[0].action.prompt, "alpha");
  EXPECT_EQ(input->submitted_inputs[0].value, SubmittedInputValue::text("first"));
  EXPECT_EQ(input->submitted_inputs[1].action.prompt, "zeta");

  // A state row without a contract digest is still legacy.
  sql(fmt::format("INSERT INTO completion_states(interaction_node_id,lifecycle,head_revision) VALUES ({},'active',0)",
                  asker));
  auto with_state = contexts::interaction_input(*db, scope());
  ASSERT_TRUE(with_state) << failure_of(with_state);
  EXPECT_EQ(with_state->completion_contract_status, "legacy");
}

TEST_F(StoreInteractionInputTest, InitialisedCompletionReadsAsSealed) {
  // Contexts go in before initialisation because the contract covers them. Changing them after
  // sealing makes contracts::read report an input mismatch.
  ASSERT_TRUE(contexts::insert_all(*db, scope(), std::vector{draft(occurrence(in_root, source, root), {"a"})}));
  auto record = nodes::record(*db, NodeId::unchecked(asker));
  ASSERT_TRUE(record && *record);
  auto initialised =
      initialize_completion(ProjectId::unchecked(project), *db, (*record)->node, ThreadId::unchecked(thread));
  ASSERT_TRUE(initialised) << failure_of(initialised);

  auto input = contexts::interaction_input(*db, scope());
  ASSERT_TRUE(input) << failure_of(input);
  EXPECT_EQ(input->completion_contract_status, "sealed");
  ASSERT_TRUE(input->completion_contract);
  EXPECT_EQ(input->completion_contract->interaction_node_id, NodeId::unchecked(asker));
  // Unlike the legacy test, this one inserts no permissions row itself, yet the view must still
  // carry permissions.
  EXPECT_TRUE(input->interaction_permissions);
  ASSERT_EQ(input->contexts.size(), 1u);
  EXPECT_EQ(input->contexts[0].annotations, std::vector<std::string>{"a"});
}

TEST_F(StoreInteractionInputTest, UnreadableInteractionOrTargetFailsTheWholeRead) {
  ASSERT_TRUE(contexts::insert_all(*db, scope(), std::vector{draft(occurrence(in_root, source, root))}));
  // A context stored by hand that points into another project.
  std::int64_t foreign = node(project + 1, thread, "accepted", source, "foreign");
  // Typed and accepted like a real context action, and given position 1 after the valid context at
  // 0. It therefore passes the filters and the contiguity check, and the read gets as far as the
  // foreign node.
  std::int64_t context_action =
      action(project, thread, asker, "invoke", "accepted", asker, "ctx-1", ",type_id", ",'interaction.context'");
  damaged(
      fmt::format("INSERT INTO interaction_context_actions(action_id,interaction_node_id,target_node_id,"
                  "source_interaction_node_id,source_layer_id,position) VALUES ({},{},{},{},{},1)",
                  context_action, asker, foreign, source, root));
  EXPECT_EQ(failure_of(contexts::interaction_input(*db, scope())),
            fmt::format("access denied: node {} is not readable by this interaction", foreign));
  // With the row gone the read works again, which ties the failure to the foreign target and gives
  // a sound start for the next step.
  damaged(fmt::format("DELETE FROM interaction_context_actions WHERE action_id={}", context_action));
  ASSERT_TRUE(contexts::interaction_input(*db, scope()));

  // The target was accepted when the context was stored. Readability is judged again on each read,
  // so one stopped target fails the whole view instead of being dropped from it.
  sql(fmt::format("UPDATE nodes SET state='stopped' WHERE id={}", in_root));
  EXPECT_EQ(failure_of(contexts::interaction_input(*db, scope())),
            fmt::format("access denied: node {} is not readable by this interaction", in_root));
  // An interaction id without a node is reported as not found, unlike the access denials above.
  EXPECT_EQ(failure_of(contexts::interaction_input(*db, reader(project, thread, 9999))), "not found: node 9999");
}

class DatabaseContextActionsTest : public graph::testing::DbFixture {};

TEST_F(DatabaseContextActionsTest, ListsTheContextsOfAnAcceptedInteractionOnly) {
  // The ids are fixed so the test can refer to them. Interaction 1 is the source, completed by
  // action 9, which expands to layer 7 holding node 2. Interaction 3 is the accepted reader and 4
  // a draft one, all in thread 4 without a project.
  sql("INSERT INTO nodes(id,thread_id,kind,icon,title,detail,state) VALUES "
      "(1,4,'user-interaction','user','s','s','accepted'),(3,4,'user-interaction','user','a','a','accepted'),"
      "(4,4,'user-interaction','user','d','d','draft');"
      "INSERT INTO nodes(id,thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key) VALUES "
      "(2,4,'concept','box','n','n','accepted',1,'n');"
      "INSERT INTO layers(id,thread_id,state,owner_interaction_id,client_key) VALUES (7,4,'accepted',1,'root');"
      "INSERT INTO layer_nodes VALUES (7,2,0);"
      "INSERT INTO actions(id,thread_id,source_node_id,kind,label,state,owner_interaction_id,client_key,"
      "target_layer_id,relation) VALUES (9,4,1,'navigate','Go','accepted',1,'root',7,'expand');"
      "INSERT INTO completions VALUES (1,9);");
  auto connection = db().store().acquire_sync();
  ASSERT_TRUE(connection);
  auto stored = contexts::insert_all(*connection, reader(std::nullopt, 4, 3),
                                     std::vector{draft(occurrence(2, 1, 7), {"see this"})});
  ASSERT_TRUE(stored) << failure_of(stored);

  auto listed = run(reads::interaction_context_actions(db(), NodeId::unchecked(3)));
  ASSERT_TRUE(listed) << failure_of(listed);
  EXPECT_EQ(*listed, *stored);
  // Node 4 is a draft interaction, node 2 is accepted but a concept, and 99 does not exist. All
  // three get the same answer, so a caller cannot tell a missing node from an unsuitable one.
  for (std::int64_t refused : {4, 2, 99}) {
    EXPECT_EQ(failure_of(run(reads::interaction_context_actions(db(), NodeId::unchecked(refused)))),
              "access denied: graph writer requires an accepted user-interaction node")
        << refused;
  }
}

}  // namespace storage_contexts_test
}  // namespace vostrek::graph::storage
