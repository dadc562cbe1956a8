/*
 * Checks two paged reads over a SQLite store: the list of a thread's interactions, newest first,
 * and the recorded answers of one interaction. Rows come from the writer fixture or from
 * handwritten SQL, a handle for a reading interaction is taken, and the result is compared as ids,
 * as JSON or as outcome text. HistoryTest supplies the shared helpers, while its two subclasses
 * add rows for durable calls and for answers. Handles depend on order, since a newer one for the
 * same interaction expires the one before it.
 */
#include "graph/reads/history.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graph/interaction_handle.h"
#include "fixtures/graph_error_text.h"
#include "fixtures/writer_fixture.h"
#include "graph/model/live_answer.h"
#include "support/json/record.h"
#include "support/sqlite/connection.h"

namespace vostrek::graph {
namespace reads_history_test {

using testing::outcome;

// Keeps the order of the page, so comparing the result with a vector checks sorting as well as
// membership.
std::vector<std::int64_t> listed(const CompletionHistoryPage& page) {
  std::vector<std::int64_t> out;
  for (const auto& entry : page.entries) out.push_back(entry.interaction_node_id.value());
  return out;
}

// The helpers here turn a failed read into a test failure and hand back plain values. Tests that
// expect a refusal call the read directly and compare its outcome text instead.
class HistoryTest : public testing::WriterFixture {
 protected:
  // A failed read is recorded as a non-fatal failure and an empty page is returned, so the calling
  // test runs on. A test that expects an empty list still fails then, because the failure has
  // already been recorded.
  CompletionHistoryPage history(const GraphWriter& reader, std::optional<NodeId> before, std::int64_t limit) {
    auto page = run(reads::completion_history(reader, before, limit));
    if (!page) {
      ADD_FAILURE() << page.error().display();
      return {};
    }
    // The page sits inside the result object, so it has to be moved out explicitly; returning
    // *page alone would copy it.
    return std::move(*page);
  }

  // Looks at the first page only, with the largest limit the read accepts. With more than fifty
  // visible interactions newer than the one sought, this would answer false although the thread
  // does list it.
  bool lists(const GraphWriter& reader, NodeId interaction) {
    const auto ids = listed(history(reader, std::nullopt, 50));
    return std::find(ids.begin(), ids.end(), interaction.value()) != ids.end();
  }

  // An accepted user interaction written by hand, with no completion.
  NodeId bare_interaction(std::int64_t thread, std::string_view state = "accepted") {
    sql(
        fmt::format("INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,state) VALUES "
                    "(NULL,{},'user-interaction','user','hi','hi','{}')",
                    thread, state));
    // The row just inserted has the highest id, so MAX(id) finds it. This holds only while nothing
    // else inserts a node between the two statements.
    return NodeId::unchecked(scalar("SELECT MAX(id) FROM nodes"));
  }
};

// Pins down the order of the checks: a bad argument is reported even when the handle has expired,
// and the expiry shows only once the arguments are valid.
TEST_F(HistoryTest, LimitsAndAnswerCursorsAreRefusedBeforeAnythingIsRead) {
  const NodeId reader = interaction();
  // Both handles are for the same interaction, and taking the second one expires the first.
  // Swapping these two lines would swap which of them is stale.
  const GraphWriter stale = agent(reader);
  const GraphWriter current = agent(reader);
  // The expiry text is captured here rather than spelled out, so later comparisons don't depend on
  // its wording. The assertion after it matters: if this read answered "ok", the comparisons with
  // the stale handle would no longer tell the two handles apart.
  const std::string expired = outcome(run(reads::completion_history(stale, std::nullopt, 20)));
  ASSERT_NE(expired, "ok");
  const std::string bad_limit = "invalid_history_limit @limit: Use a history limit from 1 through 50.";
  struct Case {
    const char* name;
    std::int64_t limit;
    // The values sit on both sides of each bound: 0 and 51 are just outside, 1 and 50 just inside.
    std::string expected;
  } cases[] = {
      {"zero", 0, bad_limit}, {"negative", -1, bad_limit}, {"above fifty", 51, bad_limit},
      {"one", 1, "ok"},       {"twenty", 20, "ok"},        {"fifty", 50, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(run(reads::completion_history(current, std::nullopt, c.limit))), c.expected);
    // A refused limit wins over the expired authority: nothing was read.
    EXPECT_EQ(outcome(run(reads::completion_history(stale, std::nullopt, c.limit))),
              c.expected == "ok" ? expired : c.expected);
  }
  // Zero is a valid cursor and means that no answer has been seen yet, so only values below it are
  // refused.
  const std::string bad_cursor = "invalid_history_cursor @afterAnswerSequence: Use a nonnegative answer cursor.";
  EXPECT_EQ(outcome(run(reads::historical_interaction_input(stale, reader, -1))), bad_cursor);
  EXPECT_EQ(outcome(run(reads::historical_interaction_input(current, reader, -1))), bad_cursor);
  EXPECT_EQ(outcome(run(reads::historical_interaction_input(current, reader, 0))), "ok");
  EXPECT_EQ(outcome(run(reads::historical_interaction_input(stale, reader, 0))), expired);
}

// Fifty interactions fill one page exactly, and a fifty-first then forces a second page. This
// separates "the page is full" from "there is more to read", which decides whether a next cursor
// is given.
TEST_F(HistoryTest, PagesGoBackwardsThroughTheThreadWithoutTheReader) {
  // The reader is created first and so has the lowest id here. The list nevertheless contains the
  // later interactions, so it is not limited to those older than the reader; the reader is just
  // left out.
  const NodeId reader = interaction();
  std::vector<std::int64_t> earlier;
  // Inserting at the front keeps the expected list newest first, the order in which the read
  // answers.
  for (int i = 0; i < 50; ++i) earlier.insert(earlier.begin(), interaction().value());
  // Other threads and projects stay out.
  interaction(2);
  // Same thread number but project 5, so matching on the thread alone would wrongly let this one
  // in.
  interaction(1, 5);
  const GraphWriter writer = agent(reader);

  auto full = history(writer, std::nullopt, 50);
  EXPECT_EQ(listed(full), earlier);
  // Exactly fifty entries with nothing behind them give no cursor, so a caller is not sent to
  // fetch an empty page.
  EXPECT_EQ(full.next_before_node_id, std::nullopt);

  earlier.insert(earlier.begin(), interaction().value());
  auto first = history(writer, std::nullopt, 50);
  EXPECT_EQ(listed(first), std::vector<std::int64_t>(earlier.begin(), earlier.begin() + 50));
  ASSERT_TRUE(first.next_before_node_id);
  // The cursor is the last id already listed, and it is exclusive: the next page starts at
  // earlier[50], not again at earlier[49].
  EXPECT_EQ(first.next_before_node_id->value(), earlier[49]);
  auto rest = history(writer, first.next_before_node_id, 50);
  EXPECT_EQ(listed(rest), std::vector<std::int64_t>{earlier[50]});
  EXPECT_EQ(rest.next_before_node_id, std::nullopt);

  // Small pages walk the same list, each older id once.
  std::vector<std::int64_t> walked;
  std::optional<NodeId> before;
  // With 51 entries and a limit of 7, seven pages give 49 and the eighth gives the last 2 without
  // a cursor. The bound of 30 stops the loop if a cursor should never run out; the comparison
  // after it would then fail.
  for (int pages = 0; pages < 30; ++pages) {
    auto page = history(writer, before, 7);
    for (auto id : listed(page)) walked.push_back(id);
    if (!page.next_before_node_id) break;
    before = page.next_before_node_id;
  }
  EXPECT_EQ(walked, earlier);
  // The reader is a valid cursor although never listed.
  EXPECT_EQ(listed(history(writer, reader, 50)), std::vector<std::int64_t>{});
}

// The list cursor and the input read accept the same set of ids. Refusals share one text that
// names only the id, so a caller can't tell an interaction of another project from an id that
// doesn't exist.
TEST_F(HistoryTest, ACursorOrInteractionOutsideTheReadersThreadIsNotFound) {
  const NodeId reader = interaction();
  const NodeId sibling = interaction();
  const NodeId other_thread = interaction(2);
  const NodeId other_project = interaction(1, 5);
  const NodeId draft = bare_interaction(1, "draft");
  // This node is accepted and lies in the reader's thread and project, so its kind is the only
  // thing that can exclude it.
  sql(
      fmt::format("INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id,"
                  "client_key) VALUES (NULL,1,'concept','box','c','c','accepted',{},'c')",
                  sibling.value()));
  const NodeId concept_node = NodeId::unchecked(scalar("SELECT MAX(id) FROM nodes"));
  const GraphWriter writer = agent(reader);
  struct Case {
    const char* name;
    NodeId id;
    bool found;
  } cases[] = {
      {"the reader itself", reader, true},
      {"an earlier interaction of the thread", sibling, true},
      {"another thread", other_thread, false},
      {"another project", other_project, false},
      {"an unaccepted interaction", draft, false},
      {"a node that is no interaction", concept_node, false},
      {"no such node", NodeId::unchecked(9999), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string missing = fmt::format("not found: thread interaction {}", c.id.value());
    EXPECT_EQ(outcome(run(reads::completion_history(writer, c.id, 20))), c.found ? "ok" : missing);
    EXPECT_EQ(outcome(run(reads::historical_interaction_input(writer, c.id, 0))), c.found ? "ok" : missing);
  }
}

// Covers the different sources of an entry's fields: a returned layer comes from the final layer
// or from the target of the completing action, and the origin comes from a durable call or from a
// lease.
TEST_F(HistoryTest, EntriesShowTheCompletionAndHowTheInteractionStarted) {
  const NodeId plain = interaction();
  const NodeId bare = bare_interaction(1);
  const NodeId returned = interaction();
  const NodeId called = interaction();
  const NodeId leased = interaction();
  const NodeId reader = interaction();
  // In this SQL {0} is plain, {1} returned, {2} called and {3} leased. The snapshot has to agree
  // with action 700, and the layer_nodes and layer_actions rows have to exist, or the called
  // interaction would be hidden from the reader. Literal JSON braces are doubled because the text
  // passes through fmt.
  sql(fmt::format(R"sql(
INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key) VALUES
  (500,NULL,1,'concept','box','P','P','accepted',{0},'parent');
INSERT INTO layers(id,project_id,thread_id,state,owner_interaction_id,client_key) VALUES
  (600,NULL,1,'accepted',{1},'answer'), (601,NULL,1,'accepted',{0},'source'), (602,NULL,1,'accepted',{0},'root');
INSERT INTO actions(id,project_id,thread_id,source_node_id,source_layer_id,kind,label,state,owner_interaction_id,
                    client_key,interaction_text,reusable) VALUES (700,NULL,1,500,601,'invoke','Run','accepted',{0},'run',
                    'go',1);
INSERT INTO actions(id,project_id,thread_id,source_node_id,kind,label,state,owner_interaction_id,client_key,
                    target_layer_id) VALUES (701,NULL,1,{0},'navigate','Go','accepted',{0},'root',602);
INSERT INTO completions VALUES ({0},701);
INSERT INTO layer_nodes VALUES (601,500,0);
INSERT INTO layer_actions VALUES (601,700,0);
UPDATE completion_states SET lifecycle='succeeded',current_layer_id=600,final_layer_id=600
  WHERE interaction_node_id={1};
INSERT INTO durable_invocations VALUES (1,{0},700,500,'k','{{"instruction":"go","label":"Run","reusable":true,)sql"
                  R"sql("sourceLayerId":601,"sourceNodeId":500,"variant":"pill"}}',{2});
UPDATE nodes SET leased_action_id=700,lease_source_interaction_id={0} WHERE id={3};
)sql",
                  plain.value(), returned.value(), called.value(), leased.value()));
  const auto page = history(agent(reader), std::nullopt, 50);
  EXPECT_EQ(listed(page),
            (std::vector<std::int64_t>{leased.value(), called.value(), returned.value(), bare.value(), plain.value()}));
  // The leased entry names plain as its source but has no parent node, while the called one has
  // both. The plain entry returns layer 602, the target of its completing action 701, although its
  // lifecycle is still active. The bare one has no completion and therefore a null lifecycle, yet
  // it is listed.
  EXPECT_EQ(json::write_text(page),
            fmt::format(R"({{"entries":[)"
                        R"({{"interactionNodeId":{3},"lifecycle":"active","currentLayerId":null,)"
                        R"("returnedLayerId":null,"parentNodeId":null,"sourceCompletionId":{0}}},)"
                        R"({{"interactionNodeId":{2},"lifecycle":"active","currentLayerId":null,)"
                        R"("returnedLayerId":null,"parentNodeId":500,"sourceCompletionId":{0}}},)"
                        R"({{"interactionNodeId":{1},"lifecycle":"succeeded","currentLayerId":600,)"
                        R"("returnedLayerId":600,"parentNodeId":null,"sourceCompletionId":null}},)"
                        R"({{"interactionNodeId":{4},"lifecycle":null,"currentLayerId":null,)"
                        R"("returnedLayerId":null,"parentNodeId":null,"sourceCompletionId":null}},)"
                        R"({{"interactionNodeId":{0},"lifecycle":"active","currentLayerId":null,)"
                        R"("returnedLayerId":602,"parentNodeId":null,"sourceCompletionId":null}}],)"
                        R"("nextBeforeNodeId":null}})",
                        plain.value(), returned.value(), called.value(), leased.value(), bare.value()));
}

// One unreadable row makes the read fail instead of being skipped, so a caller never mistakes a
// shortened list for the full one.
TEST_F(HistoryTest, DamagedHistoryRowsFailTheWholeRead) {
  const NodeId earlier = interaction();
  const NodeId reader = interaction();
  struct Case {
    const char* name;
    std::string damage;
    std::string expected;
  } cases[] = {
      {"unknown lifecycle", "UPDATE completion_states SET lifecycle='paused' WHERE interaction_node_id={}",
       "graph engine failed: database returned unknown completion lifecycle \"paused\""},
      {"non-positive current layer", "UPDATE completion_states SET current_layer_id=0 WHERE interaction_node_id={}",
       "graph engine failed: invalid history layer"},
  };
  const GraphWriter writer = control(reader);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The damaged values would not pass the table's constraints, so checks and foreign keys are
    // switched off around the update and on again afterwards. The inner format fills in the node
    // id first; it needs fmt::runtime because the pattern is a run-time string.
    sql(
        fmt::format("PRAGMA ignore_check_constraints=ON; PRAGMA foreign_keys=OFF; {};"
                    "PRAGMA ignore_check_constraints=OFF; PRAGMA foreign_keys=ON;",
                    fmt::format(fmt::runtime(c.damage), earlier.value())));
    EXPECT_EQ(outcome(run(reads::completion_history(writer, std::nullopt, 20))), c.expected);
    // Puts the row back into a valid state, so the next case fails for its own damage and not for
    // what this one left behind.
    sql(
        fmt::format("UPDATE completion_states SET lifecycle='active',current_layer_id=NULL WHERE "
                    "interaction_node_id={}",
                    earlier.value()));
  }
}

// The child of a durable call made by completion A, seen by A, by the
// child itself and by a third interaction B of the same thread.
class PrivateCallTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    caller = interaction();
    third = interaction();
  }

  // The defaults describe a call that other interactions can see, so a case states only what
  // differs. The fields up to bound_input shape the stored rows; the others shape the snapshot
  // that is compared with them.
  struct Call {
    const char* action_state = "accepted";
    const char* parent_state = "accepted";
    const char* layer_state = "accepted";
    bool from_source_layer = true;
    bool action_in_layer = true;
    bool parent_in_layer = true;
    bool bound_input = false;
    // Overrides of the frozen snapshot's members (raw JSON values).
    const char* label = "\"Run\"";
    // These strings go into the JSON unquoted, so a text value must bring its own quotes. The
    // snapshot is then placed inside a single-quoted SQL literal, so an apostrophe in a value
    // would break the statement.
    const char* instruction = "\"run it\"";
    const char* reusable = "true";
    bool snapshot_inputs = false;  // the snapshot names the input as bound
  };

  // A call of a fresh action of the caller; answers the child.
  NodeId call(int n, const Call& c) {
    // Written by hand: a child made by the invocation route would carry a
    // contract naming its call, which these rows do not recreate.
    const NodeId child = bare_interaction(1);
    // Leaves ten ids per call. For n = 1 the base is 1010: parent node and source layer are 1010,
    // the invoke action is 1011 and the input action 1012. The next call starts at 1020, so the
    // rows of several calls can stand side by side.
    const std::int64_t base = 1000 + 10 * n;
    // The snapshot is built from its own fields and not read back from the action, which lets a
    // case make the two disagree. Its state stays "accepted" even when the stored action is given
    // another one.
    std::string snapshot =
        fmt::format(R"({{"actionId":{0},"activator":"agent","description":null,"icon":null,)"
                    R"({1}"instruction":{2},"label":{3},"presentingLayerId":{4},"reusable":{5},"sourceLayerId":{4},)"
                    R"("sourceNodeId":{6},"state":"accepted","variant":"pill"}})",
                    base + 1, c.snapshot_inputs ? fmt::format(R"("inputActionIds":[{}],)", base + 2) : std::string(),
                    c.instruction, c.label, c.from_source_layer ? std::to_string(base) : "null", c.reusable, base);
    // The invoke action goes in as a draft, gets its optional input binding and only then takes
    // the state of the case. Rows a case leaves out become empty text in the script. The layer
    // itself is inserted even when the action has no source layer.
    sql(fmt::format(
        R"sql(
INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key) VALUES
  ({0},NULL,1,'concept','box','P','P','{2}',{1},'p{0}');
INSERT INTO layers(id,project_id,thread_id,state,owner_interaction_id,client_key) VALUES
  ({0},NULL,1,'{3}',{1},'l{0}');
INSERT INTO actions(id,project_id,thread_id,source_node_id,kind,label,state,owner_interaction_id,client_key) VALUES
  ({0}+2,NULL,1,{0},'input','Ask','accepted',{1},'q{0}');
INSERT INTO input_action_payloads(action_id,control,prompt,options_json,minimum_selections)
  VALUES ({0}+2,'text','Why?','[]',NULL);
INSERT INTO actions(id,project_id,thread_id,source_node_id,source_layer_id,kind,label,state,owner_interaction_id,
                    client_key,interaction_text,reusable) VALUES
  ({0}+1,NULL,1,{0},{4},'invoke','Run','draft',{1},'i{0}','run it',1);
{5}
UPDATE actions SET state='{6}' WHERE id={0}+1;
{7}
{8}
INSERT INTO durable_invocations(source_completion_id,source_action_id,parent_node_id,invocation_key,action_snapshot,
                                child_interaction_node_id) VALUES ({1},{0}+1,{0},'k{0}','{9}',{10});
)sql",
        base, caller.value(), c.parent_state, c.layer_state, c.from_source_layer ? std::to_string(base) : "NULL",
        c.bound_input ? fmt::format("INSERT INTO invoke_input_bindings VALUES ({0}+1,{0}+2,0);", base) : "",
        c.action_state, c.parent_in_layer ? fmt::format("INSERT INTO layer_nodes VALUES ({0},{0},0);", base) : "",
        c.action_in_layer ? fmt::format("INSERT INTO layer_actions VALUES ({0},{0}+1,0);", base) : "", snapshot,
        child.value()));
    return child;
  }

  NodeId caller, third;
};

// Except for the bound input pair, a case departs from the defaults in one respect, so a wrong
// result points to one rule. A call with an input bound on both sides is visible; bound on one
// side only, it is hidden.
TEST_F(PrivateCallTest, AnotherCompletionsCallIsVisibleOnlyWhileItsActionStandsAsCalled) {
  struct Case {
    const char* name;
    Call call;
    bool visible;
  } cases[] = {
      {"published as called", {}, true},
      {"called from a node without source layer", {.from_source_layer = false}, true},
      {"bound inputs as called", {.bound_input = true, .snapshot_inputs = true}, true},
      {"action still a draft", {.action_state = "draft"}, false},
      {"action stopped", {.action_state = "stopped"}, false},
      {"parent node a draft", {.parent_state = "draft"}, false},
      {"source layer a draft", {.layer_state = "draft"}, false},
      {"action left its layer", {.action_in_layer = false}, false},
      {"parent node not in the layer", {.parent_in_layer = false}, false},
      {"label changed since the call", {.label = "\"Walk\""}, false},
      {"instruction changed since the call", {.instruction = "\"walk it\""}, false},
      {"reuse policy changed since the call", {.reusable = "false"}, false},
      {"an input bound since the call", {.bound_input = true}, false},
      {"an input unbound since the call", {.snapshot_inputs = true}, false},
  };
  // The two handles belong to different interactions, so neither expires the other and both serve
  // the whole loop.
  const GraphWriter third_reader = agent(third);
  const GraphWriter calling = agent(caller);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Children of earlier cases stay in the thread, so the checks ask for this child by id and
    // don't compare whole lists. Incrementing first makes the bases start at 1010.
    const NodeId child = call(++n, c.call);
    EXPECT_EQ(lists(third_reader, child), c.visible);
    EXPECT_EQ(outcome(run(reads::historical_interaction_input(third_reader, child, 0))),
              c.visible ? "ok" : fmt::format("not found: thread interaction {}", child.value()));
    EXPECT_EQ(outcome(run(reads::completion_history(third_reader, child, 1))),
              c.visible ? "ok" : fmt::format("not found: thread interaction {}", child.value()));
    // The completion that made the call and the child itself always see it.
    EXPECT_TRUE(lists(calling, child));
    auto connection = db().store().acquire_sync();
    ASSERT_TRUE(connection);
    // The child was written without a completion, so its own view is tested by calling the thread
    // check directly, with a scope rooted at the child. Project and thread match the values
    // bare_interaction stored.
    const InteractionScope itself{.project = std::nullopt,
                                  .authority_epoch = std::nullopt,
                                  .thread = ThreadId::unchecked(1),
                                  .root = child,
                                  .imported = false};
    EXPECT_EQ(outcome(history::require_thread_interaction(*connection, itself, child)), "ok");
    // Another interaction's refusal names the id it was asked about.
    EXPECT_EQ(outcome(history::require_thread_interaction(*connection, itself, NodeId::unchecked(9999))),
              "not found: thread interaction 9999");
  }
}

// The answers belong to one interaction and are read by a later one of the same thread, so the
// paging tests also go through access to another interaction's input.
class HistoricalInputTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    earlier = interaction();
    reader = interaction();
    // The recursive query creates input actions 1001 to 1120 on node 100, so that answer i can
    // refer to action 1000+i. Tests here use up to 101 answers; more than 120 would refer to
    // actions that don't exist.
    sql(fmt::format(R"sql(
INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key) VALUES
  (100,NULL,1,'concept','box','Q','Q','accepted',{0},'asker');
INSERT INTO layers(id,project_id,thread_id,state,owner_interaction_id,client_key) VALUES
  (200,NULL,1,'accepted',{0},'l200');
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<120)
INSERT INTO actions(id,project_id,thread_id,source_node_id,kind,label,state,owner_interaction_id,client_key)
  SELECT 1000+i,NULL,1,100,'input','Ask','accepted',{0},'q'||i FROM k;
)sql",
                    earlier.value()));
  }

  // Answers of `earlier` with sequences 2, 4, 6, ... as receipts.
  void answer(int count, int from = 1) {
    auto connection = db().store().acquire_sync();
    // A fatal assertion returns from this helper only. The calling test goes on and meets the
    // missing answers in its own checks.
    ASSERT_TRUE(connection);
    for (int i = from; i < from + count; ++i) {
      const LiveAnswer receipt{.sequence = 2 * i,
                               .completion_id = earlier,
                               .attempt_id = 1,
                               .authority_epoch = 3,
                               .current_revision = 2,
                               .operation_key = fmt::format("op-{}", i),
                               .occurrence = {earlier, LayerId::unchecked(200), ActionId::unchecked(1000 + i)},
                               .question = InputAction{.control = InputControl::text, .prompt = "Why?"},
                               .value = SubmittedInputValue::text("so")};
      // The literals 1, 3, 2 and 200 repeat the attempt, epoch, revision and layer of the receipt
      // that is encoded into the last column. Change them together, or the columns and the encoded
      // receipt will disagree.
      auto inserted =
          connection->execute("INSERT INTO live_answers VALUES (?1,?2,1,3,2,200,?3,?4,'{}',?5)", receipt.sequence,
                              earlier.value(), 1000 + i, receipt.operation_key, live_answers::encode(receipt));
      ASSERT_TRUE(inserted) << inserted.error().text();
    }
  }

  HistoricalInteractionInput input(NodeId of, std::int64_t after) {
    // Takes a new handle for each read, so an earlier one that has expired in the meantime doesn't
    // matter. The reader is always the one asking, even when the input of another interaction is
    // wanted.
    auto read = run(reads::historical_interaction_input(agent(reader), of, after));
    if (!read) {
      ADD_FAILURE() << read.error().display();
      return {};
    }
    return std::move(*read);
  }

  static std::vector<std::int64_t> sequences(const HistoricalInteractionInput& read) {
    std::vector<std::int64_t> out;
    for (const auto& a : read.live_answers) out.push_back(a.sequence);
    return out;
  }

  NodeId earlier, reader;
};

// Fifty answers have sequences 2 to 100 and fit one page without a cursor. With 101 answers the
// pages end at 100 and 200, and the third holds only 202.
TEST_F(HistoricalInputTest, AnswersComeInPagesOfFifty) {
  answer(50);
  auto all = input(earlier, 0);
  EXPECT_EQ(all.live_answers.size(), 50u);
  EXPECT_EQ(all.next_answer_sequence, std::nullopt);
  EXPECT_EQ(all.input.interaction.id, earlier);
  // The JSON shows the sequence, occurrence, question and value. Attempt, epoch, revision and
  // operation key are part of the stored receipt but do not appear here.
  EXPECT_EQ(
      json::write_text(all.live_answers.front()),
      fmt::format(R"({{"sequence":2,"occurrence":{{"presentingInteractionNodeId":{},"presentingLayerId":200,)"
                  R"("actionId":1001}},"question":{{"control":"text","prompt":"Why?"}},"value":{{"text":"so"}}}})",
                  earlier.value()));

  answer(51, 51);
  auto first = input(earlier, 0);
  EXPECT_EQ(first.live_answers.size(), 50u);
  ASSERT_EQ(first.next_answer_sequence, 100);
  auto second = input(earlier, *first.next_answer_sequence);
  EXPECT_EQ(second.live_answers.size(), 50u);
  EXPECT_EQ(second.live_answers.front().sequence, 102);
  ASSERT_EQ(second.next_answer_sequence, 200);
  auto last = input(earlier, *second.next_answer_sequence);
  EXPECT_EQ(sequences(last), std::vector<std::int64_t>{202});
  EXPECT_EQ(last.next_answer_sequence, std::nullopt);
  // A cursor at the last sequence gives an empty page, not an error.
  EXPECT_TRUE(input(earlier, 202).live_answers.empty());
}

TEST_F(HistoricalInputTest, TheReaderReadsItsOwnInputAndAnUnreadableAnswerFailsTheRead) {
  // Read before any answers are stored, this shows that an interaction without answers gives its
  // input and an empty list.
  auto own = input(reader, 0);
  EXPECT_EQ(own.input.interaction.id, reader);
  EXPECT_TRUE(own.live_answers.empty());

  answer(2);
  // The payload is valid JSON but holds nothing except its sequence, so it can't be read as an
  // answer. It comes after the good answers 2 and 4, and still those are not returned as a partial
  // result. Action 1100 is one that answer(2) leaves unused.
  sql(fmt::format("INSERT INTO live_answers VALUES (9,{},1,3,2,200,1100,'bad','{{}}','{{\"sequence\":9}}')",
                  earlier.value()));
  EXPECT_EQ(outcome(run(reads::historical_interaction_input(agent(reader), earlier, 0))),
            "graph engine failed: invalid historical answer");
}

}  // namespace reads_history_test
}  // namespace vostrek::graph
