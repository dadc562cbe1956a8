/*
 * Checks the storage reads that pick actions out of the actions table: those authored from a
 * layer, an interaction's live root, the relations pointing at a layer, the accepted invokes on a
 * layer's nodes, and the input question of an exact presenting layer. The tests insert rows that
 * each miss one condition beside rows that meet them, and compare what comes back. Several then
 * damage a stored value and expect an error in place of a shortened or altered result. The last
 * fixture builds a small graph of layers, because its read has to follow navigations from the
 * accepted root.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/storage/sqlite/actions.h"
#include "fixtures/store_tables.h"
#include "testing/sql_rows.h"

namespace vostrek::graph::storage {
namespace storage_action_reads_test {

using testing::failure_of;
using testing::issue_of;
using testing::reader;

class StoreActionReadsTest : public testing::StoreTablesTest {};

// Folds a read into one string, so that a case can compare content and order at once. A failed
// read gives its error text, which cannot be mistaken for an empty list.
std::string keys_of(const GraphResult<std::vector<ActionRecord>>& read) {
  if (!read) return failure_of(read);
  std::string out;
  for (const auto& r : *read) out += (out.empty() ? "" : ",") + r.action.client_key.value_or("<none>");
  return out;
}

// A row is returned when its owner, thread, project and source layer all match the reader,
// whatever its state. Context actions and attached navigations are left out even when those match.
TEST_F(StoreActionReadsTest, ForSourceLayerIsTheReadersOwnLayerActionsWithoutAttachedNavigation) {
  std::int64_t me = interaction(std::nullopt, 1);
  std::int64_t other = interaction(std::nullopt, 1);
  std::int64_t source = node(std::nullopt, 1, "accepted", me, "n");
  std::int64_t from = layer(std::nullopt, 1, "accepted", me, "from");
  std::int64_t elsewhere = layer(std::nullopt, 1, "accepted", me, "elsewhere");
  // Every row made here gets a source layer as its first extra column; extra_columns and
  // extra_values are appended to the two lists and must stay in step, each beginning with a comma.
  auto in_layer = [&](std::int64_t thread, std::int64_t owner, std::string_view state, std::string_view key,
                      std::int64_t layer_id, std::string_view extra_columns = "", std::string_view extra_values = "") {
    return action(std::nullopt, thread, source, "navigate", state, owner, key,
                  fmt::format(",source_layer_id{}", extra_columns), fmt::format(",{}{}", layer_id, extra_values));
  };
  in_layer(1, me, "draft", "draft", from);
  in_layer(1, me, "stopped", "stopped", from);  // no state filter: every own action
  in_layer(1, other, "accepted", "theirs", from);
  in_layer(1, me, "accepted", "context", from, ",type_id", ",'interaction.context'");
  // An ordinary navigation in every column; just the attached_navigation_actions row added below
  // sets it apart.
  std::int64_t attached = in_layer(1, me, "accepted", "attached", from);
  in_layer(1, me, "draft", "other-layer", elsewhere);
  in_layer(2, me, "draft", "other-thread", from);
  in_layer(1, me, "accepted", "accepted", from);
  sql(fmt::format("INSERT INTO attached_navigation_actions VALUES ({},{},{})", attached, me, source));
  // Has no source layer at all, so it must not appear for either layer.
  action(std::nullopt, 1, source, "navigate", "draft", me, "no-layer");

  // Shows that seven rows really have this source layer, so that a key absent from the reads below
  // was filtered out and not simply never stored.
  EXPECT_EQ(
      vostrek::testing::rows(*db,
                             fmt::format("SELECT client_key FROM actions WHERE source_layer_id={} ORDER BY id", from)),
      (std::vector<std::string>{"draft", "stopped", "theirs", "context", "attached", "other-thread", "accepted"}));
  // For the first case the seven rows shrink to three: "theirs" has another owner, "context" a
  // context type, "attached" an attachment row and "other-thread" thread 2. That leaves draft,
  // stopped and accepted, in id order. The last case keeps thread and owner but asks from project
  // 5, while the rows have no project.
  struct Case {
    const char* name;
    ReaderScope scope;
    std::int64_t layer_id;
    std::string keys;
  } cases[] = {
      {"own thread", reader(std::nullopt, 1, me), from, "draft,stopped,accepted"},
      {"own, other thread", reader(std::nullopt, 2, me), from, "other-thread"},
      {"other reader", reader(std::nullopt, 1, other), from, "theirs"},
      {"other layer", reader(std::nullopt, 1, me), elsewhere, "other-layer"},
      {"projected reader sees no thread rows", reader(5, 1, me), from, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keys_of(actions::for_source_layer(*db, c.scope, LayerId::unchecked(c.layer_id))), c.keys);
  }
  // A damaged row fails the whole list.
  damaged(fmt::format("UPDATE actions SET variant='huge' WHERE client_key='accepted'"));
  // The damaged row is the last of the three matches; the two good ones before it are not returned
  // either.
  auto read = actions::for_source_layer(*db, reader(std::nullopt, 1, me), LayerId::unchecked(from));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), GraphError::Kind::internal);
}

// A root is a navigation that the interaction both owns and is the source of, in state draft or
// accepted, with no source layer and no context type. Each case that finds nothing breaks one of
// these conditions.
TEST_F(StoreActionReadsTest, ActiveRootIdentityIsTheLiveRootOnly) {
  struct Case {
    const char* name;
    const char* state;
    bool own_source;  // sourced on the interaction itself
    bool own_owner;
    const char* extra_columns;
    const char* extra_values;
    bool found;
  } cases[] = {
      {"draft root", "draft", true, true, "", "", true},
      {"accepted root", "accepted", true, true, "", "", true},
      {"stopped root", "stopped", true, true, "", "", false},
      {"context action", "accepted", true, true, ",type_id", ",'interaction.context'", false},
      {"authored from a layer", "accepted", true, true, ",source_layer_id", ",{layer}", false},
      {"on another node", "accepted", false, true, "", "", false},
      {"another owner's action on it", "accepted", true, false, "", "", false},
  };
  // Gives each round its own layer and action keys (l0 with root0, l1 with root1), since rows of
  // earlier rounds stay in the database.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t me = interaction(std::nullopt, 1);
    std::int64_t other = interaction(std::nullopt, 1);
    std::int64_t l = layer(std::nullopt, 1, "accepted", me, fmt::format("l{}", n));
    std::string key = fmt::format("root{}", n++);
    // The extra values are a format string chosen at run time, so that "{layer}" can become the id
    // of the layer just made; strings without the placeholder come out unchanged.
    std::int64_t id = action(std::nullopt, 1, c.own_source ? me : other, "navigate", c.state, c.own_owner ? me : other,
                             key, c.extra_columns, fmt::format(fmt::runtime(c.extra_values), fmt::arg("layer", l)));
    auto root = actions::active_root_identity(*db, NodeId::unchecked(me));
    ASSERT_TRUE(root) << failure_of(root);
    if (c.found) {
      ASSERT_TRUE(*root);
      EXPECT_EQ((*root)->first, ActionId::unchecked(id));
      EXPECT_EQ((*root)->second, key);
    } else {
      // Having no live root is a success with an empty optional, not a failure.
      EXPECT_EQ(*root, std::nullopt);
    }
  }
  // A stopped root and a newer live one: the live one.
  std::int64_t me = interaction(std::nullopt, 1);
  // The stopped root comes first and has the lower id, so a read that took the oldest row would
  // return "old".
  action(std::nullopt, 1, me, "navigate", "stopped", me, "old");
  std::int64_t live = action(std::nullopt, 1, me, "navigate", "draft", me, "new");
  auto root = actions::active_root_identity(*db, NodeId::unchecked(me));
  ASSERT_TRUE(root && *root) << failure_of(root);
  EXPECT_EQ(**root, std::pair(ActionId::unchecked(live), std::string("new")));
  damaged(fmt::format("UPDATE actions SET id=0 WHERE id={}", live));
  // The row with id 0 still matches as the live root, but 0 is not accepted as an action id, so
  // the read fails where it could have reported no root.
  EXPECT_EQ(failure_of(actions::active_root_identity(*db, NodeId::unchecked(me))),
            "graph engine failed: database returned an invalid action ID");
}

// The list has one entry for each matching navigation: duplicates stay, and a row without a
// relation adds nothing.
TEST_F(StoreActionReadsTest, RelationsForOwnedTargetAreTheOwnersNavigationsInIdOrder) {
  std::int64_t me = interaction(std::nullopt, 1);
  std::int64_t other = interaction(std::nullopt, 1);
  std::int64_t source = node(std::nullopt, 1, "accepted", me, "n");
  std::int64_t target = layer(std::nullopt, 1, "accepted", me, "t");
  std::int64_t second = layer(std::nullopt, 1, "accepted", me, "t2");
  // The relation is pasted into the insert as SQL, which is why the strings carry their own quotes
  // and NULL has none.
  struct Row {
    std::int64_t owner;
    const char* kind;
    const char* state;
    const char* relation;  // SQL literal
    std::int64_t target;
  } rows[] = {
      {me, "navigate", "accepted", "'reference'", target}, {me, "navigate", "draft", "'expand'", target},
      {me, "navigate", "stopped", "'reference'", target},  // any state
      {me, "navigate", "accepted", "NULL", target},        // no relation
      {other, "navigate", "accepted", "'expand'", target}, {me, "navigate", "accepted", "'expand'", second},
      {me, "invoke", "accepted", "'expand'", target},  // not a navigation
      {other, "navigate", "draft", "'reference'", second},
  };
  int n = 0;
  for (const auto& r : rows) {
    action(std::nullopt, 1, source, r.kind, r.state, r.owner, fmt::format("k{}", n++), ",relation,target_layer_id",
           fmt::format(",{},{}", r.relation, r.target));
  }
  using enum NavigateRelation;
  // For owner me and the first target, rows k0, k1 and k2 give reference, expand, reference. k3
  // drops out for its NULL relation, k4 for its owner, k5 for its target and k6 because it is an
  // invoke.
  struct Case {
    std::int64_t owner;
    std::int64_t target;
    std::vector<NavigateRelation> relations;
  } cases[] = {
      {me, target, {reference, expand, reference}},
      {other, target, {expand}},
      {me, second, {expand}},
      {other, second, {reference}},
      {me, source, {}},  // not a layer id at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("owner {} target {}", c.owner, c.target));
    auto read = actions::relations_for_owned_target(*db, NodeId::unchecked(c.owner), LayerId::unchecked(c.target));
    ASSERT_TRUE(read) << failure_of(read);
    EXPECT_EQ(*read, c.relations);
  }
  damaged(fmt::format("UPDATE actions SET relation='Expand' WHERE client_key='k1'"));
  // Relation names are matched with their case, so "Expand" is unknown. One such row fails the
  // whole read, although k0 and k2 are still good.
  EXPECT_EQ(failure_of(actions::relations_for_owned_target(*db, NodeId::unchecked(me), LayerId::unchecked(target))),
            "graph engine failed: unknown navigate relation Expand");
}

// Ownership is judged on the action, not on the node: "theirs" sits on a node of the first
// interaction and is listed for the other one.
TEST_F(StoreActionReadsTest, AcceptedOwnedInvokesAreThoseOnTheLayersNodes) {
  std::int64_t me = interaction(std::nullopt, 1);
  std::int64_t other = interaction(std::nullopt, 1);
  std::int64_t l = layer(std::nullopt, 1, "accepted", me, "l");
  std::int64_t empty = layer(std::nullopt, 1, "accepted", me, "empty");
  std::int64_t a = node(std::nullopt, 1, "accepted", me, "a");
  std::int64_t b = node(std::nullopt, 1, "accepted", me, "b");
  std::int64_t outside = node(std::nullopt, 1, "accepted", me, "outside");
  // Puts a at position 0 and b at position 1; the node named outside is left out on purpose, so
  // its invoke must not be found.
  sql(fmt::format("INSERT INTO layer_nodes VALUES ({0},{1},0),({0},{2},1)", l, a, b));
  // The invoke on b is created before the one on a, against the order of the nodes in the layer.
  // The expected list therefore tells id order from position order.
  std::int64_t on_b = action(std::nullopt, 1, b, "invoke", "accepted", me, "on-b");
  std::int64_t on_a = action(std::nullopt, 1, a, "invoke", "accepted", me, "on-a");
  action(std::nullopt, 1, a, "invoke", "draft", me, "draft");
  action(std::nullopt, 1, a, "invoke", "stopped", me, "stopped");
  std::int64_t theirs = action(std::nullopt, 1, a, "invoke", "accepted", other, "theirs");
  action(std::nullopt, 1, outside, "invoke", "accepted", me, "outside");
  action(std::nullopt, 1, a, "navigate", "accepted", me, "navigate");
  action(std::nullopt, 1, a, "input", "accepted", me, "input");
  struct Case {
    std::int64_t layer_id, owner;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {l, me, {on_b, on_a}},
      {l, other, {theirs}},
      {empty, me, {}},
  };
  for (const auto& c : cases) {
    auto read =
        actions::accepted_owned_invokes_in_layer(*db, LayerId::unchecked(c.layer_id), NodeId::unchecked(c.owner));
    ASSERT_TRUE(read) << failure_of(read);
    std::vector<std::int64_t> got;
    for (auto id : *read) got.push_back(id.value());
    EXPECT_EQ(got, c.ids) << "layer " << c.layer_id << " owner " << c.owner;
  }
  damaged(fmt::format("UPDATE actions SET id=0 WHERE id={}", on_b));
  // An id of 0 fails the read with an error worded for invokes, different from the one the root
  // read gives for the same damage.
  EXPECT_EQ(failure_of(actions::accepted_owned_invokes_in_layer(*db, LayerId::unchecked(l), NodeId::unchecked(me))),
            "graph engine failed: Invalid accepted invoke identity");
}

// A presenting interaction whose accepted root navigates to `first`; an
// accepted navigation in `first` leads on to `second`; `detached` is accepted
// but reached by nothing.
class CanonicalOccurrenceTest : public StoreActionReadsTest {
 protected:
  // Builds the chain that the read has to follow: completion row, root, first, onward, second.
  // Layers are made before the navigations that target them, and the completion row comes after
  // the root whose id it stores.
  void SetUp() override {
    StoreActionReadsTest::SetUp();
    presenter = interaction(std::nullopt, 1);
    first = layer(std::nullopt, 1, "accepted", presenter, "first");
    second = layer(std::nullopt, 1, "accepted", presenter, "second");
    detached = layer(std::nullopt, 1, "accepted", presenter, "detached");
    root = action(std::nullopt, 1, presenter, "navigate", "accepted", presenter, "root", ",target_layer_id",
                  fmt::format(",{}", first));
    sql(fmt::format("INSERT INTO completions VALUES ({},{})", presenter, root));
    asked = node(std::nullopt, 1, "accepted", presenter, "asked");
    onward = action(std::nullopt, 1, asked, "navigate", "accepted", presenter, "onward", ",target_layer_id",
                    fmt::format(",{}", second));
    // The three inputs on this node differ in one respect each: question is complete, bare lacks a
    // payload and drafted is not accepted.
    question = input(asked, "accepted", "q", true);
    bare = input(asked, "accepted", "bare", false);
    drafted = input(asked, "draft", "drafted", true);
    deep_node = node(std::nullopt, 1, "accepted", presenter, "deep");
    deep = input(deep_node, "accepted", "deep", true);
    // The node is accepted but is put into no layer, while its input is listed among the actions
    // of first. That isolates the rule that the source node must be a member too.
    loose = node(std::nullopt, 1, "accepted", presenter, "loose");
    unanchored = input(loose, "accepted", "unanchored", true);
    member(first, asked, {onward, question, bare, drafted, unanchored});
    member(second, deep_node, {deep});
    // The detached layer holds the same node and question as first, so a refusal there can come
    // just from its being unreachable.
    member(detached, asked, {question});
  }

  // Leaving out the payload yields an input action that has no question to show, a state the read
  // must tell apart from a missing action.
  std::int64_t input(std::int64_t source, std::string_view state, std::string_view key, bool payload) {
    std::int64_t id = action(std::nullopt, 1, source, "input", state, presenter, key);
    if (payload) {
      sql(fmt::format("INSERT INTO input_action_payloads VALUES ({},'text','Why?','[]',NULL)", id));
    }
    return id;
  }
  // Puts one node at position 0 and numbers the actions from 0 in the order given. Calling it
  // twice for one layer would use the same positions again.
  void member(std::int64_t layer_id, std::int64_t node_id, std::vector<std::int64_t> actions) {
    sql(fmt::format("INSERT INTO layer_nodes VALUES ({},{},0)", layer_id, node_id));
    int position = 0;
    for (auto a : actions) sql(fmt::format("INSERT INTO layer_actions VALUES ({},{},{})", layer_id, a, position++));
  }
  // The thread belongs to the reader and can differ from that of the graph, while the presenting
  // interaction serves both as the reader's own interaction and as part of the occurrence.
  GraphResult<ActionRecord> check(std::int64_t thread, std::int64_t presenting, std::int64_t layer_id,
                                  std::int64_t action_id, bool allow_imported = false) {
    return actions::canonical_input_occurrence(
        *db, reader(std::nullopt, thread, presenting),
        PresentingInputOccurrence{.presenting_interaction_node_id = NodeId::unchecked(presenting),
                                  .presenting_layer_id = LayerId::unchecked(layer_id),
                                  .action_id = ActionId::unchecked(action_id)},
        allow_imported);
  }

  // SetUp fills these with row ids before each test; the cases use them both as arguments and, in
  // one test, as values inside SQL.
  std::int64_t presenter = 0, first = 0, second = 0, detached = 0, root = 0, asked = 0, onward = 0, question = 0,
               bare = 0, drafted = 0, deep_node = 0, deep = 0, loose = 0, unanchored = 0;
};

// At this level the path starts with "occurrence"; reads::first_attachment_error turns that start
// into "attachments[0]" for callers that send attachments.
constexpr const char* not_in_occurrence =
    "input_action_not_in_occurrence occurrence.actionId Reopen and commit the input action from the exact accepted "
    "presenting layer.";
// Raised after the occurrence itself has been found, when the action has no payload; the path
// therefore names the occurrence and no single field.
constexpr const char* snapshot_mismatch =
    "input_action_snapshot_mismatch occurrence Refresh the accepted action and recommit its value.";

// An occurrence counts when its layer can be reached from the completion's root, the layer lists
// both the action and its source node, and the action is an accepted input on the reader's thread.
TEST_F(CanonicalOccurrenceTest, OnlyTheExactAcceptedPresentingLayerQualifies) {
  std::int64_t stranger = interaction(std::nullopt, 1);
  // The deep case passes through root to first and through onward to second, so reachability
  // covers more than the root's own target. The bare case meets all the membership rules and fails
  // just on its payload, hence the different error.
  struct Case {
    const char* name;
    std::int64_t thread, presenting, layer_id, action_id;
    std::string expected;  // "ok" or the issue
  } cases[] = {
      {"root's target layer", 1, presenter, first, question, "ok"},
      {"layer reached through a navigation", 1, presenter, second, deep, "ok"},
      {"action not a member of the layer", 1, presenter, second, question, not_in_occurrence},
      {"layer not reachable from the root", 1, presenter, detached, question, not_in_occurrence},
      {"source node not a member", 1, presenter, first, unanchored, not_in_occurrence},
      {"draft input", 1, presenter, first, drafted, not_in_occurrence},
      {"not an input action", 1, presenter, first, onward, not_in_occurrence},
      {"interaction without a completion", 1, stranger, first, question, not_in_occurrence},
      {"reader of another thread", 2, presenter, first, question, not_in_occurrence},
      {"input without payload", 1, presenter, first, bare, snapshot_mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = check(c.thread, c.presenting, c.layer_id, c.action_id);
    if (c.expected == "ok") {
      ASSERT_TRUE(read) << issue_of(read);
      EXPECT_EQ(read->action.id, ActionId::unchecked(c.action_id));
      // The question is filled from the payload row, so this shows that the record comes back
      // complete and not merely identified.
      ASSERT_TRUE(read->action.question);
      EXPECT_EQ(read->action.question->prompt, "Why?");
    } else {
      EXPECT_EQ(issue_of(read), c.expected);
    }
  }
}

// Changes one row of an occurrence that otherwise qualifies. A stopped layer, a stopped root and
// an owned presenter all end in the same refusal, with no hint of which one it was.
TEST_F(CanonicalOccurrenceTest, LayerAndPresenterStateCount) {
  struct Case {
    const char* name;
    const char* change;
  } cases[] = {
      {"presenting layer stopped", "UPDATE layers SET state='stopped' WHERE id={first}"},
      {"root navigation stopped", "UPDATE actions SET state='stopped' WHERE id={root}"},
      {"presenter owned by another interaction", "UPDATE nodes SET owner_interaction_id={asked} WHERE id={presenter}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The savepoint lets the cases share one graph: each change is undone before the next is made.
    sql("SAVEPOINT change");
    damaged(fmt::format(fmt::runtime(c.change), fmt::arg("first", first), fmt::arg("root", root),
                        fmt::arg("asked", asked), fmt::arg("presenter", presenter)));
    EXPECT_EQ(issue_of(check(1, presenter, first, question)), not_in_occurrence);
    // Rolling back to a savepoint leaves it open, so it is released as well; the next round opens
    // one under the same name.
    sql("ROLLBACK TO change; RELEASE change");
    // With the change undone the occurrence qualifies again, which pins the refusal on that
    // change.
    EXPECT_TRUE(check(1, presenter, first, question));
  }
}

// The import row marks the presenter's thread as imported. With the flag left at false the
// occurrence is refused like an unknown one; with true the same arguments return the question.
TEST_F(CanonicalOccurrenceTest, ImportedPresenterNeedsThePermission) {
  sql("INSERT INTO graph_imports(import_id,source_sha256,thread_id,created_at) VALUES ('imp','x',1,'now')");
  EXPECT_EQ(issue_of(check(1, presenter, first, question)), not_in_occurrence);
  auto allowed = check(1, presenter, first, question, true);
  ASSERT_TRUE(allowed) << issue_of(allowed);
  EXPECT_EQ(allowed->action.id, ActionId::unchecked(question));
}

}  // namespace storage_action_reads_test
}  // namespace vostrek::graph::storage
