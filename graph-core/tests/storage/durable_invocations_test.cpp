/*
 * Exercises the lookups and the insert for stored invocations, which link an action of a source
 * completion to a child interaction. `SetUp` builds the calling side; tests add children and
 * invocation rows, then read them by key, by child or by action. A found record combines the
 * invocation row with the child's completion state, so both must be present. Three outcomes are
 * kept apart throughout: an empty result for no match, a storage error for what the store refuses,
 * and an internal error for stored values that cannot be converted.
 */
#include "graph/storage/sqlite/durable_invocations.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "fixtures/store_tables.h"
#include "support/json/compact.h"

namespace vostrek::graph::storage {
namespace storage_durable_invocations_test {

using testing::failure_of;

// A completion `caller` whose node `parent` holds the invoke action `invoke`.
class StoreDurableInvocationsTest : public testing::StoreTablesTest {
 protected:
  // The base `SetUp` comes first because the rows below are written through its helpers. The order
  // then follows the ids: `parent` needs `caller`, and `invoke` needs both.
  void SetUp() override {
    testing::StoreTablesTest::SetUp();
    caller = interaction(3, 1, "caller");
    parent = node(3, 1, "accepted", caller, "parent");
    // The last two arguments are SQL fragments, an extra column and its value. They bring their
    // own leading comma and must stay in step with each other.
    invoke = action(3, 1, parent, "invoke", "accepted", caller, "call", ",interaction_text", ",'do it'");
  }

  // A child interaction with an active completion state.
  std::int64_t child() {
    // Writes just the state row, without revisions or outbox events, since the invocation record
    // needs no more than the state. The values 'active' and 0 reappear in the expected JSON.
    std::int64_t id = interaction(3, 1, "child");
    sql(fmt::format("INSERT INTO completion_states(interaction_node_id,lifecycle,head_revision) VALUES ({},'active',0)",
                    id));
    return id;
  }
  // Writes the row directly, so tests choose the invocation id themselves and can separate it from
  // the order in which children were made. `parent` is fixed by the fixture. Key and snapshot are
  // placed between single quotes as given, so they must not contain one.
  void invocation(std::int64_t id, std::int64_t completion, std::int64_t action_id, std::string_view key,
                  std::int64_t child_id, std::string_view snapshot = R"({"label":"Go"})") {
    sql(
        fmt::format("INSERT INTO durable_invocations(id,source_completion_id,source_action_id,parent_node_id,"
                    "invocation_key,action_snapshot,child_interaction_node_id) VALUES ({},{},{},{},'{}','{}',{})",
                    id, completion, action_id, parent, key, snapshot, child_id));
  }

  std::int64_t caller = 0, parent = 0, invoke = 0;
};

TEST_F(StoreDurableInvocationsTest, KeyFindsTheInvocationWithItsChildState) {
  std::int64_t first = child();
  // The snapshot members are deliberately out of key order, at the top and in the nested object,
  // so that the sorted output below proves something.
  invocation(10, caller, invoke, "Key", first, R"({"zeta":1,"alpha":[true,{"b":2,"a":1}]})");

  // Keys match exactly: a change of case, a space at either end or an empty key finds nothing, and
  // that is a successful empty result.
  for (std::string_view other : {"key", " Key", "Key ", ""}) {
    auto missing = invocations::for_key(*db, NodeId::unchecked(caller), other);
    ASSERT_TRUE(missing) << failure_of(missing);
    EXPECT_FALSE(*missing) << "key '" << other << "'";
  }
  // A key belongs to its source completion. `first` is the child of this invocation, not its
  // source, so the same key finds nothing there.
  auto other_completion = invocations::for_key(*db, NodeId::unchecked(first), "Key");
  ASSERT_TRUE(other_completion);
  EXPECT_FALSE(*other_completion);

  // In the expected text `{0}` stands for the child twice, as `childInteractionNodeId` and as
  // `completionId` inside `state`, because the state shown is that of the child and not of the
  // caller.
  auto found = invocations::for_key(*db, NodeId::unchecked(caller), "Key");
  ASSERT_TRUE(found && *found) << failure_of(found);
  EXPECT_EQ((*found)->child_interaction_node_id, NodeId::unchecked(first));
  // Members of the record and of its nested values in key order.
  EXPECT_EQ(json::write_value(to_value(**found)),
            fmt::format(R"({{"actionSnapshot":{{"alpha":[true,{{"a":1,"b":2}}],"zeta":1}},)"
                        R"("childInteractionNodeId":{0},"id":10,"invocationKey":"Key","parentNodeId":{1},)"
                        R"("sourceActionId":{2},"sourceCompletionId":{3},"state":{{"completionId":{0},)"
                        R"("currentLayerId":null,"finalLayerId":null,"headRevision":0,"lifecycle":"active",)"
                        R"("safeReason":null,"temporalFeatures":{{"configVersion":1,"invokeResolution":false,)"
                        R"("projectionUi":false,"providerRecursion":false,"rootCurrentWrite":false,)"
                        R"("schemaRead":false}}}}}})",
                        first, parent, invoke, caller));
  // Both lookups must build an equal record, including the nested child state.
  auto by_child = invocations::for_child(*db, NodeId::unchecked(first));
  ASSERT_TRUE(by_child && *by_child) << failure_of(by_child);
  EXPECT_EQ(**by_child, **found);
}

TEST_F(StoreDurableInvocationsTest, ChildrenAndOwnership) {
  auto none = invocations::for_action(*db, ActionId::unchecked(invoke));
  ASSERT_TRUE(none) << failure_of(none);
  EXPECT_TRUE(none->empty());
  // `later` is created first but gets invocation 20 with key "b", while `earlier` gets 10 with key
  // "a". The expected list therefore follows the invocation rows and not the order in which the
  // children were created.
  std::int64_t later = child();
  std::int64_t earlier = child();
  invocation(20, caller, invoke, "b", later);
  invocation(10, caller, invoke, "a", earlier);
  auto children = invocations::for_action(*db, ActionId::unchecked(invoke));
  ASSERT_TRUE(children) << failure_of(children);
  EXPECT_EQ(*children, (std::vector{NodeId::unchecked(earlier), NodeId::unchecked(later)}));

  // `caller` is a real interaction that no invocation names as its child, which gives an empty
  // result and no error.
  auto not_a_child = invocations::for_child(*db, NodeId::unchecked(caller));
  ASSERT_TRUE(not_a_child) << failure_of(not_a_child);
  EXPECT_FALSE(*not_a_child);
  // This child has an invocation row but no completion state. The record cannot be completed
  // without it, so the lookup fails instead of returning empty.
  std::int64_t stateless = interaction(3, 1, "no state");
  invocation(30, caller, invoke, "c", stateless);
  EXPECT_EQ(failure_of(invocations::for_child(*db, NodeId::unchecked(stateless))),
            fmt::format("not found: completion {}", stateless));

  auto owned = invocations::action_owned(*db, ActionId::unchecked(invoke), NodeId::unchecked(caller));
  ASSERT_TRUE(owned) << failure_of(owned);
  EXPECT_TRUE(*owned);
  // An existing action of another completion answers false, while an action id that does not
  // exist, as in the next call, is a storage error. Callers must not treat the two alike.
  auto foreign = invocations::action_owned(*db, ActionId::unchecked(invoke), NodeId::unchecked(later));
  ASSERT_TRUE(foreign) << failure_of(foreign);
  EXPECT_FALSE(*foreign);
  auto missing = invocations::action_owned(*db, ActionId::unchecked(invoke + 100), NodeId::unchecked(caller));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), GraphError::Kind::storage);
}

TEST_F(StoreDurableInvocationsTest, InsertedRowsAreFoundAndTheStoreGuardsTheirKeys) {
  // Goes through the tested insert, unlike the fixture's `invocation`. Source and parent stay
  // fixed, so a refusal can come from the action, the key or the child.
  const auto insert = [&](std::int64_t action_id, std::string_view key, std::int64_t child_id) {
    return invocations::insert(*db, {.source_completion = NodeId::unchecked(caller),
                                     .source_action = ActionId::unchecked(action_id),
                                     .parent_node = NodeId::unchecked(parent),
                                     .invocation_key = key,
                                     .action_snapshot = R"({"label":"Go"})",
                                     .child_interaction = NodeId::unchecked(child_id)});
  };
  auto none = invocations::any_for_action(*db, ActionId::unchecked(invoke));
  ASSERT_TRUE(none) << failure_of(none);
  EXPECT_FALSE(*none);

  const std::int64_t first = child();
  // The spaces around the key are part of it: the row is stored and found again under " k "
  // untrimmed. `<ok>` is the text `failure_of` gives for a success.
  ASSERT_EQ(failure_of(insert(invoke, " k ", first)), "<ok>");
  auto found = invocations::for_key(*db, NodeId::unchecked(caller), " k ");
  ASSERT_TRUE(found && *found) << failure_of(found);
  EXPECT_EQ((*found)->child_interaction_node_id.value(), first);
  // Compares the parsed JSON value, not the stored text.
  EXPECT_EQ((*found)->action_snapshot, nlohmann::json({{"label", "Go"}}));
  auto some = invocations::any_for_action(*db, ActionId::unchecked(invoke));
  ASSERT_TRUE(some);
  EXPECT_TRUE(*some);

  // One child per key, one invocation per child, one call of a single-call
  // action: refusals of the store, seen as storage failures.
  const std::int64_t single =
      action(3, 1, parent, "invoke", "accepted", caller, "once", ",interaction_text,reusable", ",'do it',0");
  const std::int64_t second = child();
  ASSERT_EQ(failure_of(insert(single, "once", second)), "<ok>");
  // Three inserts that break one rule apiece: the used key " k " with a new child, a new key with
  // the used child `first`, and a second call of `single` with new key and new child. All three
  // run before the loop body checks the first result.
  for (const auto& refused :
       {insert(invoke, " k ", child()), insert(invoke, "other", first), insert(single, "twice", child())}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), GraphError::Kind::storage);
  }
  // The kind is the same for the refusals above, so the message is what shows that the single-call
  // rule was the one applied.
  EXPECT_NE(failure_of(insert(single, "again", child())).find("single-call Invoke already has an Invocation"),
            std::string::npos);
}

TEST_F(StoreDurableInvocationsTest, ImpossibleStoredValuesAreInternal) {
  // `columns` holds four ready SQL values in the order given beside it; the loop appends the key
  // and the child id.
  struct Case {
    const char* name;
    std::string columns;  // source_completion_id,source_action_id,parent_node_id,action_snapshot
    std::string error;
  };
  // The doubled braces turn into `{}` in these format calls. The finished text is later passed as
  // an argument, so its braces are not read as placeholders again.
  const std::vector<Case> cases = {
      {"completion id", fmt::format("0,{},{},'{{}}'", invoke, parent), "graph engine failed: Invalid invocation node"},
      {"action id", fmt::format("{},0,{},'{{}}'", caller, parent), "graph engine failed: Invalid invocation action"},
      {"negative action id", fmt::format("{},-4,{},'{{}}'", caller, parent),
       "graph engine failed: Invalid invocation action"},
      {"parent id", fmt::format("{},{},-1,'{{}}'", caller, invoke), "graph engine failed: Invalid invocation node"},
  };
  std::int64_t child_id = 900;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting from 901 gives each row its own child and key ('k901' and so on), so the lookup by
    // child meets exactly the row of this case. No completion state is stored for these children,
    // so the expected errors also show that the ids are checked before the state is needed.
    ++child_id;
    damaged(
        fmt::format("INSERT INTO durable_invocations(source_completion_id,source_action_id,parent_node_id,"
                    "action_snapshot,invocation_key,child_interaction_node_id) VALUES ({},'k{}',{})",
                    c.columns, child_id, child_id));
    EXPECT_EQ(failure_of(invocations::for_child(*db, NodeId::unchecked(child_id))), c.error);
  }

  // The ids in this row are valid and the snapshot is the broken text `{not json`, which leaves
  // the JSON parse as the cause of the failure.
  damaged(
      fmt::format("INSERT INTO durable_invocations(source_completion_id,source_action_id,parent_node_id,"
                  "action_snapshot,invocation_key,child_interaction_node_id) VALUES ({},{},{},'{{not json',"
                  "'bad',950)",
                  caller, invoke, parent));
  auto unreadable = invocations::for_child(*db, NodeId::unchecked(950));
  ASSERT_FALSE(unreadable);
  // Asserts the kind alone, which leaves the wording of the parse error open.
  EXPECT_EQ(unreadable.error().kind(), GraphError::Kind::internal);
  // The key lookup reaches the same conversion.
  EXPECT_EQ(failure_of(invocations::for_key(*db, NodeId::unchecked(caller), "bad")), failure_of(unreadable));

  // A bad child id fails the whole list, and the key lookup before it reads the row.
  std::int64_t good = child();
  // A valid row with a lower id sits beside the damaged one. The list must still fail as a whole,
  // because returning just `good` would hide a child from the caller.
  invocation(105, caller, invoke, "good", good);
  damaged(
      fmt::format("INSERT INTO durable_invocations(id,source_completion_id,source_action_id,parent_node_id,"
                  "action_snapshot,invocation_key,child_interaction_node_id) VALUES (106,{},{},{},'{{}}','zero',0)",
                  caller, invoke, parent));
  EXPECT_EQ(failure_of(invocations::for_action(*db, ActionId::unchecked(invoke))),
            "graph engine failed: Invalid invocation node");
  EXPECT_EQ(failure_of(invocations::for_key(*db, NodeId::unchecked(caller), "zero")),
            "graph engine failed: Invalid invocation node");
}

}  // namespace storage_durable_invocations_test
}  // namespace vostrek::graph::storage
