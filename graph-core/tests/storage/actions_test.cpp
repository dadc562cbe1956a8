/*
 * Runs the action store functions against a fixture database and checks both what they return and
 * the text of their failures. Most tests insert rows with raw SQL and then read them through
 * record, for_source or owned_by_client_key, where a reader scope of project, thread and
 * interaction decides what is visible. Draft writes are judged by reading the row back or by the
 * issue they return. The last two tests need no database, because they hand rows and plain
 * integers straight to the conversions.
 */
#include "graph/storage/sqlite/actions.h"

#include <gtest/gtest.h>

#include "fixtures/store_tables.h"

namespace vostrek::graph::storage {
namespace storage_actions_test {

using testing::failure_of;
using testing::issue_of;
using testing::reader;

// The inherited row helpers take project and thread first and return the new id. A std::nullopt
// project puts the row in a thread that belongs to no project.
class StoreActionsTest : public testing::StoreTablesTest {};

// Follows one action through its life as a draft invoke and then as a resolved navigation, using
// the same id throughout.
TEST_F(StoreActionsTest, RecordCarriesStoreFactsAndBindingsFromBothTables) {
  std::int64_t me = interaction(5, 1);
  std::int64_t source = node(5, 1, "accepted", me, "n");
  std::int64_t authored_in = layer(5, 1, "accepted", me, "layer-key");
  std::int64_t target = layer(5, 1, "accepted", me, "target");
  // The last two arguments are spliced into the INSERT as extra columns and their values, so both
  // strings start with a comma and must list the same number of entries. The invoke stays a draft
  // because the schema freezes accepted bindings, and replace_invoke_inputs still has to write one
  // below.
  std::int64_t invoke = action(5, 1, source, "invoke", "draft", me, "call", ",source_layer_id,reusable",
                               fmt::format(",{},0", authored_in));
  std::int64_t input_a = action(5, 1, source, "input", "accepted", me, "qa");
  std::int64_t input_b = action(5, 1, source, "input", "accepted", me, "qb");
  // Only input_a gets a question payload. input_b has none and can still be bound, so binding does
  // not depend on a payload.
  sql(
      fmt::format("INSERT INTO input_action_payloads VALUES "
                  "({},'single_select','Pick?','[{{\"key\":\"a\",\"label\":\"A\"}}]',NULL)",
                  input_a));
  sql(fmt::format("INSERT INTO imported_invoke_input_bindings VALUES ({},{},1)", invoke, input_a));
  // This writes the binding for input_b, while the one for input_a was put in the imported table
  // directly. A read has to merge the two sources.
  ASSERT_TRUE(actions::replace_invoke_inputs(*db, ActionId::unchecked(invoke), {ActionId::unchecked(input_b)}));
  // The projection runs in another project's scope as "nothing".
  auto hidden = actions::record(*db, reader(6, 1, me), ActionId::unchecked(invoke));
  // There are two layers to check: the outer result says the read did not fail, the inner optional
  // says whether a row was visible. A foreign project gives success with no row, not an access
  // error.
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(*hidden);

  // Thread 3 is not the action's own thread, yet the row is found, because inside project 5 the
  // scope reaches across threads.
  auto read = actions::record(*db, reader(5, 3, me), ActionId::unchecked(invoke));
  ASSERT_TRUE(read && *read) << failure_of(read);
  const GraphAction& a = (*read)->action;
  EXPECT_EQ(a.source_layer_client_key, "layer-key");
  // input_b comes first although it was created second: it is entry 0 of the replaced list, while
  // the imported row for input_a carries 1. Merging by creation order would give the reverse.
  EXPECT_EQ(a.input_action_ids, (std::vector{ActionId::unchecked(input_b), ActionId::unchecked(input_a)}));
  EXPECT_EQ(a.reusable, false);
  EXPECT_EQ(a.question, std::nullopt);
  EXPECT_FALSE(a.converted_from_invoke);
  EXPECT_EQ(a.resolved_invoke_interaction_id, std::nullopt);

  // The same read on an input action fills question from its payload row. The NULL minimum has to
  // arrive as nullopt, not as 0, and an action without bindings gives an empty list.
  auto question = actions::record(*db, reader(5, 1, me), ActionId::unchecked(input_a));
  ASSERT_TRUE(question && *question) << failure_of(question);
  ASSERT_TRUE((*question)->action.question);
  EXPECT_EQ((*question)->action.question->control, InputControl::single_select);
  EXPECT_EQ((*question)->action.question->minimum_selections, std::nullopt);
  EXPECT_EQ((*question)->action.input_action_ids, std::vector<ActionId>{});

  // An accepted expand navigation resolved from an invoke names its result.
  std::int64_t result = interaction(5, 2);
  // The row keeps its id while it changes from invoke to navigate, and the transition row ties it
  // to the result interaction. The read below therefore fills a field that was nullopt when this
  // same action was read earlier.
  sql(fmt::format(
      "UPDATE actions SET kind='navigate',relation='expand',state='accepted',target_layer_id={} WHERE id={};"
      "INSERT INTO invoke_resolution_transitions VALUES ({},{},{})",
      target, invoke, invoke, result, target));
  auto resolved = actions::record(*db, reader(5, 1, me), ActionId::unchecked(invoke));
  ASSERT_TRUE(resolved && *resolved) << failure_of(resolved);
  EXPECT_EQ((*resolved)->action.resolved_invoke_interaction_id, NodeId::unchecked(result));
}

// Breaks one column or one payload value per case and expects an internal error, since a stored
// value that cannot be converted is not the caller's mistake.
TEST_F(StoreActionsTest, DamagedRowsAreInternal) {
  std::int64_t me = interaction(std::nullopt, 1);
  std::int64_t source = node(std::nullopt, 1, "accepted", me, "n");
  struct Case {
    const char* name;
    // Assignment for an UPDATE of the action row, or "" to leave the row as inserted.
    const char* set;
    const char* payload;  // values after action_id, or "" for none
    // Compared as a prefix, so a case can pin just the common opening when the rest of the message
    // is not fixed here, as with the unreadable options. "" means the read must succeed, which
    // makes the first case the control for the payload ones.
    const char* expected;
  } cases[] = {
      {"payload without minimum", "", "'text','Ask?','[]',NULL", ""},
      {"unreadable options", "", "'text','Ask?','{}',NULL", "graph engine failed: "},
      {"negative minimum", "", "'multi_select','Ask?','[]',-1",
       "graph engine failed: out of range integral type conversion attempted"},
      {"unknown control", "", "'slider','Ask?','[]',NULL", "graph engine failed: unknown input control slider"},
      {"source node", "source_node_id=0", "", "graph engine failed: database returned an invalid node ID"},
      {"source layer", "source_layer_id=-3", "", "graph engine failed: database returned an invalid layer ID"},
      {"kind", "kind='Navigate'", "", "graph engine failed: unknown action kind Navigate"},
      {"relation", "relation='Expand'", "", "graph engine failed: unknown navigate relation Expand"},
      {"target layer", "target_layer_id=0", "", "graph engine failed: database returned an invalid layer ID"},
      {"state", "state='done'", "", "graph engine failed: unknown record state done"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own action with its own client key (k0, k1 and so on), so damage done by
    // one case cannot explain the result of the next.
    std::int64_t id = action(std::nullopt, 1, source, "input", "accepted", me, fmt::format("k{}", n++));
    if (*c.set) damaged(fmt::format("UPDATE actions SET {} WHERE id={}", c.set, id));
    if (*c.payload) damaged(fmt::format("INSERT INTO input_action_payloads VALUES ({},{})", id, c.payload));
    auto read = actions::record(*db, reader(std::nullopt, 1, me), ActionId::unchecked(id));
    if (*c.expected) {
      EXPECT_TRUE(failure_of(read).starts_with(c.expected)) << failure_of(read);
      EXPECT_EQ(read.error().kind(), GraphError::Kind::internal);
    } else {
      EXPECT_TRUE(read) << failure_of(read);
    }
  }
  // In a list, the first failing row fails the read.
  auto list = actions::for_source(*db, reader(std::nullopt, 1, me), NodeId::unchecked(source), std::nullopt, false);
  // The first case left a readable action under this source, so a list that skipped bad rows would
  // have something to return. The read gives an error instead of a partial list.
  EXPECT_FALSE(list);
}

// Covers the three ways to list a source: the reader's own drafts plus accepted rows, accepted
// rows alone, and the rows seen for a named owner.
TEST_F(StoreActionsTest, ForSourceModesAndContextActions) {
  std::int64_t me = interaction(std::nullopt, 1);
  std::int64_t other = interaction(std::nullopt, 1);
  std::int64_t source = node(std::nullopt, 1, "accepted", me, "n");
  std::int64_t mine = action(std::nullopt, 1, source, "navigate", "draft", me, "mine");
  std::int64_t theirs = action(std::nullopt, 1, source, "navigate", "draft", other, "theirs");
  std::int64_t accepted = action(std::nullopt, 1, source, "navigate", "accepted", other, "acc");
  // This row is accepted and owned by me, so state and owner alone would put it in the lists
  // below. Its type_id keeps it out of all three, and a read by id is what still finds it.
  std::int64_t context =
      action(std::nullopt, 1, source, "navigate", "accepted", me, "ctx", ",type_id", ",'interaction.context'");
  // A failed read is reported with EXPECT because ASSERT cannot be used in a lambda that returns a
  // value. The empty list it then returns makes the caller's comparison fail as well.
  auto ids = [&](std::optional<std::int64_t> owner, bool accepted_only) {
    auto read =
        actions::for_source(*db, reader(std::nullopt, 1, me), NodeId::unchecked(source),
                            owner ? std::optional<NodeId>(NodeId::unchecked(*owner)) : std::nullopt, accepted_only);
    std::vector<std::int64_t> out;
    EXPECT_TRUE(read) << failure_of(read);
    if (read)
      for (const auto& r : *read) out.push_back(r.action.id.value());
    return out;
  };
  EXPECT_EQ(ids(std::nullopt, false), (std::vector{mine, accepted}));
  EXPECT_EQ(ids(std::nullopt, true), (std::vector{accepted}));
  // theirs is a draft and still appears with accepted_only set, while the draft mine drops out
  // because it belongs to another interaction.
  EXPECT_EQ(ids(other, true), (std::vector{theirs, accepted}));  // the owner wins over the flag
  auto direct = actions::record(*db, reader(std::nullopt, 1, me), ActionId::unchecked(context));
  ASSERT_TRUE(direct && *direct);
  // The key lookup treats the context action as absent: the call succeeds with no row.
  auto keyed = actions::owned_by_client_key(*db, NodeId::unchecked(me), NodeId::unchecked(source), "ctx");
  ASSERT_TRUE(keyed);
  EXPECT_FALSE(*keyed);
  // The same owner and source with another key do find a row, so the empty answer for ctx comes
  // from that row and not from a wrong argument.
  auto keyed_draft = actions::owned_by_client_key(*db, NodeId::unchecked(me), NodeId::unchecked(source), "mine");
  ASSERT_TRUE(keyed_draft && *keyed_draft);
}

// Inserts a draft, edits it, and then checks the refusals that the module raises itself, with
// their code, path and message.
TEST_F(StoreActionsTest, DraftWritesAndTheRulesCheckedBeforeTheTriggers) {
  std::int64_t me = interaction(std::nullopt, 1);
  std::int64_t source = node(std::nullopt, 1, "accepted", me, "n");
  auto scope = reader(std::nullopt, 1, me);
  ActionDraft draft{.client_key = "call",
                    .source_node_id = NodeId::unchecked(source),
                    .kind = ActionKind::invoke,
                    .label = "Call",
                    .interaction_text = "Do it",
                    .reusable = true};
  auto id = actions::insert_draft(*db, scope, draft);
  ASSERT_TRUE(id) << failure_of(id);
  auto stored = actions::record(*db, scope, *id);
  ASSERT_TRUE(stored && *stored);
  // Comparing the whole struct with the one built from the draft means a field lost on the way in
  // or out fails the test without a check of its own.
  GraphAction expected = draft_action(*id, draft);
  EXPECT_EQ((*stored)->action, expected);

  // Two calls already made: making it single-call is refused by the module,
  // before the single-call trigger could ever disagree.
  std::int64_t child1 = interaction(std::nullopt, 1);
  std::int64_t child2 = interaction(std::nullopt, 1);
  // Both rows name the same action under different invocation keys, which makes two calls of one
  // invoke. The numbered placeholders reuse me, the action and the source in both rows, and the
  // doubled braces leave a literal {} as the snapshot.
  sql(fmt::format(
      "INSERT INTO durable_invocations(source_completion_id,source_action_id,parent_node_id,invocation_key,"
      "action_snapshot,child_interaction_node_id) VALUES ({0},{1},{2},'k1','{{}}',{3}),({0},{1},{2},'k2','{{}}',{4})",
      me, id->value(), source, child1, child2));
  draft.reusable = false;
  EXPECT_EQ(
      issue_of(actions::update_draft(*db, *id, draft)),
      "invoke_reuse_policy_conflict reusable This Invoke already has multiple calls and must retain reusable=true.");
  // With reusable back at true the edit goes through, so existing calls block the change to
  // single-call and not every later change to the draft.
  draft.label = "Renamed";
  draft.reusable = true;
  ASSERT_TRUE(actions::update_draft(*db, *id, draft));

  // Accepted bindings are frozen by the schema; the module's own refusals
  // name the offending list position.
  std::int64_t stopped_input = action(std::nullopt, 1, source, "input", "stopped", me, "q");
  // It sits on the same source node but in thread 2. Without a project the scope is the single
  // thread, so the action counts as unavailable and not as invalid.
  std::int64_t elsewhere = action(std::nullopt, 2, source, "input", "accepted", me, "q2");
  EXPECT_EQ(issue_of(actions::validate_invoke_inputs(*db, scope, NodeId::unchecked(source),
                                                     {ActionId::unchecked(elsewhere)})),
            "invoke_input_unavailable inputActionIds[0] Bind a visible input action.");
  // A draft input owned by the current interaction is acceptable, so the check gets past index 0
  // and the error names index 1, where the stopped input is.
  std::int64_t good = action(std::nullopt, 1, source, "input", "draft", me, "q3");
  EXPECT_EQ(issue_of(actions::validate_invoke_inputs(*db, scope, NodeId::unchecked(source),
                                                     {ActionId::unchecked(good), ActionId::unchecked(stopped_input)})),
            "invoke_input_invalid inputActionIds[1] Bind an input action on this Node, accepted or owned by the "
            "current draft.");
  // An invoke may have no inputs at all, so an empty list is valid.
  EXPECT_TRUE(actions::validate_invoke_inputs(*db, scope, NodeId::unchecked(source), {}));
}

// Checks a lease before and after its action receives a result, then the two cases in which an
// action is refused mutation authority.
TEST_F(StoreActionsTest, LeaseChecksAndNativeProvenance) {
  std::int64_t me = interaction(std::nullopt, 1);
  std::int64_t target = layer(std::nullopt, 1, "accepted", me, "L");
  // The source of this action is the interaction itself and not a member node, which the
  // provenance check further down relies on.
  std::int64_t root =
      action(std::nullopt, 1, me, "navigate", "accepted", me, "root", ",target_layer_id", fmt::format(",{}", target));
  std::int64_t member = node(std::nullopt, 1, "accepted", me, "n");
  std::int64_t invoke = action(std::nullopt, 1, member, "invoke", "accepted", me, "call", ",interaction_text", ",'t'");
  // Links the pieces into one graph: the completion of me points to root, root targets the layer,
  // and the layer holds both the member node and the invoke placed on it.
  sql(
      fmt::format("INSERT INTO layer_nodes VALUES ({0},{1},0); INSERT INTO layer_actions VALUES ({0},{2},0);"
                  "INSERT INTO completions VALUES ({3},{4})",
                  target, member, invoke, me, root));
  auto scope = reader(std::nullopt, 1, me);
  auto leased = actions::validate_unresolved_lease(*db, scope, NodeId::unchecked(me), ActionId::unchecked(invoke));
  ASSERT_TRUE(leased) << failure_of(leased);
  std::int64_t later = layer(std::nullopt, 1, "accepted", me, "L2");
  // A target layer marks the invoke as resolved. Nothing else changes, so the same lease call
  // turns from success to refusal because of this column.
  sql(fmt::format("UPDATE actions SET target_layer_id={} WHERE id={}", later, invoke));
  EXPECT_EQ(
      issue_of(actions::validate_unresolved_lease(*db, scope, NodeId::unchecked(me), ActionId::unchecked(invoke))),
      "invoke_lease_already_consumed interactionNode.leasedActionId The leased invoke action already has a "
      "result target and cannot be redirected.");
  // A root action's source has no owner interaction: never native.
  EXPECT_EQ(failure_of(actions::require_native_provenance(*db, ActionId::unchecked(root))),
            "access denied: Imported actions and source nodes cannot acquire invoke mutation authority.");
  // The import row names thread 1, where the invoke lives. The invoke row itself is untouched, so
  // imported status is taken from the thread's import record.
  sql("INSERT INTO graph_imports(import_id,source_sha256,thread_id,created_at) VALUES ('imp','x',1,'now')");
  EXPECT_EQ(failure_of(actions::require_native_provenance(*db, ActionId::unchecked(invoke))),
            "access denied: Imported actions and source nodes cannot acquire invoke mutation authority.");
}

TEST(ActionConversionTest, PayloadColumnsComeAllOrNone) {
  // The schema cannot store these; the conversion still refuses them.
  ActionRow row{.id = 1,
                .client_key = "k",
                .source_node_id = 2,
                .kind = "input",
                .label = "L",
                .variant = "pill",
                .input_action_ids_json = "[]",
                .state = "accepted"};
  // A minimum without control, prompt or options is a partial payload. The row built above has no
  // payload columns at all, which is a legal state.
  row.input_minimum_selections = 2;
  EXPECT_EQ(failure_of(ActionRecord::try_from(row)),
            "graph engine failed: database returned a partial input action payload");
  row.input_minimum_selections.reset();
  row.input_prompt = "Ask?";
  EXPECT_EQ(failure_of(ActionRecord::try_from(row)),
            "graph engine failed: database returned a partial input action payload");
  // The payload is read before the ids.
  row.id = 0;
  EXPECT_EQ(failure_of(ActionRecord::try_from(row)),
            "graph engine failed: database returned a partial input action payload");
  // With the prompt gone the payload is absent as a whole, so conversion moves on and now reports
  // the id of 0 that the previous call did not reach.
  row.input_prompt.reset();
  EXPECT_EQ(failure_of(ActionRecord::try_from(row)), "graph engine failed: database returned an invalid action ID");
  row.id = 1;
  // The action's own id is valid again, so the failure comes from the 0 inside the JSON list. Just
  // the 21 characters of the common prefix are compared, which leaves the detail of the message
  // open.
  row.input_action_ids_json = "[0]";
  EXPECT_EQ(failure_of(ActionRecord::try_from(row)).substr(0, 21), "graph engine failed: ");
  EXPECT_FALSE(ActionRecord::try_from(row));
}

// Ids start at 1: 0 and -1 are refused, and 1 is the smallest that passes. The first value() below
// unwraps the result, the second takes the integer out of the id.
TEST(ActionConversionTest, IdChecks) {
  EXPECT_EQ(failure_of(actions::valid_layer_id(0)), "graph engine failed: database returned an invalid layer ID");
  EXPECT_EQ(failure_of(actions::valid_action_id(-1)), "graph engine failed: database returned an invalid action ID");
  EXPECT_EQ(actions::valid_action_id(1).value().value(), 1);
}

}  // namespace storage_actions_test
}  // namespace vostrek::graph::storage
