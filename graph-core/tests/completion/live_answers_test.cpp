/*
 * Builds a small question graph in a SQLite store, inserts answers to some questions and checks
 * what the live-answer reads return: pages after a cursor, receipts per layer, open questions and
 * fixed refusal texts. The graph tests share a fixture whose set-up leaves answers 4 and 9 behind,
 * so expected sequences start from those two. Answers enter by direct inserts, which lets a test
 * choose sequences, gaps and damage. The last test needs no store and pins the JSON of requests
 * and receipts, whose encoders the inserts also use.
 */
#include "graph/completion/live_answers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fixtures/graph_error_text.h"
#include "fixtures/writer_fixture.h"
#include "graph/interaction_handle.h"
#include "graph/model/live_answer.h"
#include "graph/reads/live_answers.h"
#include "support/json/record.h"
#include "support/sqlite/connection.h"

namespace vostrek::graph {
namespace completion_live_answers_test {

using testing::outcome;

// The sequence also feeds the operation key and the text, so answer 6 carries "op-6" and "because
// 6". The other scalars are fixed, which makes two calls with equal arguments compare equal; tests
// use that on receipts read back.
LiveAnswer answer(std::int64_t sequence, NodeId completion, std::int64_t layer, std::int64_t action) {
  return LiveAnswer{.sequence = sequence,
                    .completion_id = completion,
                    .attempt_id = 7,
                    .authority_epoch = 1,
                    .current_revision = 0,
                    .operation_key = fmt::format("op-{}", sequence),
                    .occurrence = {completion, LayerId::unchecked(layer), ActionId::unchecked(action)},
                    .question = InputAction{.control = InputControl::text, .prompt = "Why?"},
                    .value = SubmittedInputValue::text(fmt::format("because {}", sequence))};
}

// Records an answer as the recording route stores it.
void record(sqlite::Session& session, const LiveAnswer& receipt) {
  // The request is rebuilt from the receipt so that the two stored documents agree; the receipt's
  // current revision doubles as the revision expected.
  const LiveAnswerRequest request{.attempt_id = receipt.attempt_id,
                                  .authority_epoch = receipt.authority_epoch,
                                  .expected_revision = receipt.current_revision,
                                  .operation_key = receipt.operation_key,
                                  .occurrence = receipt.occurrence,
                                  .value = receipt.value};
  // The insert names no columns, so the ten values must stay in table order, with the request text
  // before the receipt text at the end.
  auto inserted = session.execute("INSERT INTO live_answers VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)", receipt.sequence,
                                  receipt.completion_id.value(), receipt.attempt_id,
                                  static_cast<std::int64_t>(receipt.authority_epoch),
                                  static_cast<std::int64_t>(receipt.current_revision),
                                  receipt.occurrence.presenting_layer_id.value(), receipt.occurrence.action_id.value(),
                                  receipt.operation_key, live_answers::encode(request), live_answers::encode(receipt));
  ASSERT_TRUE(inserted) << inserted.error().text();
}

// Keeps order and repeats, so that one comparison covers content, order and count and a failure
// prints plain numbers.
std::vector<std::int64_t> sequences(const std::vector<LiveAnswer>& answers) {
  std::vector<std::int64_t> out;
  for (const auto& a : answers) out.push_back(a.sequence);
  return out;
}

std::vector<std::int64_t> ids(const std::vector<ActionId>& actions) {
  std::vector<std::int64_t> out;
  for (auto a : actions) out.push_back(a.value());
  return out;
}

// Gives one completion questions in several states, some open and some closed for one reason each,
// and a second completion a layer and a question of its own.
class LiveAnswersTest : public testing::WriterFixture {
 protected:
  // The base set-up comes first because the interactions and rows below are made through the
  // fixture. Both interactions must exist before the script runs: their ids are formatted into it,
  // and its final UPDATE changes a completion_states row that the script does not insert.
  void SetUp() override {
    WriterFixture::SetUp();
    me = interaction();
    other = interaction();
    // Node 100 asks the questions; layer 200 holds it, 201 holds it too,
    // 202 is a draft and 203 belongs to another completion. In layer 200:
    // 300 open, 301 bound by invoke 310, 302 a draft, 303 asked by node 101
    // (not a member), 304 answered there, 305 a navigation, 306 answered
    // only in layer 201, 307 a question of the other completion.
    sql(fmt::format(R"sql(
INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key) VALUES
  (100,NULL,1,'concept','box','Q','Q','accepted',{0},'asker'),
  (101,NULL,1,'concept','box','O','O','accepted',{0},'other');
INSERT INTO layers(id,project_id,thread_id,state,owner_interaction_id,client_key) VALUES
  (200,NULL,1,'accepted',{0},'l200'), (201,NULL,1,'accepted',{0},'l201'), (202,NULL,1,'draft',{0},'l202'),
  (203,NULL,1,'accepted',{1},'l203');
INSERT INTO actions(id,project_id,thread_id,source_node_id,kind,label,state,owner_interaction_id,client_key) VALUES
  (300,NULL,1,100,'input','Ask','accepted',{0},'q300'), (301,NULL,1,100,'input','Ask','accepted',{0},'q301'),
  (302,NULL,1,100,'input','Ask','draft',{0},'q302'), (303,NULL,1,101,'input','Ask','accepted',{0},'q303'),
  (304,NULL,1,100,'input','Ask','accepted',{0},'q304'), (305,NULL,1,100,'navigate','Go','accepted',{0},'n305'),
  (306,NULL,1,100,'input','Ask','accepted',{0},'q306'), (307,NULL,1,100,'input','Ask','accepted',{1},'q307');
INSERT INTO input_action_payloads(action_id,control,prompt,options_json,minimum_selections)
  SELECT id,'text','Why?','[]',NULL FROM actions WHERE kind='input';
INSERT INTO actions(id,project_id,thread_id,source_node_id,kind,label,state,owner_interaction_id,client_key,
                    interaction_text) VALUES (310,NULL,1,100,'invoke','Run','draft',{0},'i310','run');
INSERT INTO invoke_input_bindings VALUES (310,301,0);
UPDATE actions SET state='accepted' WHERE id=310;
INSERT INTO layer_nodes VALUES (200,100,0),(201,100,0),(202,100,0),(203,100,0);
INSERT INTO layer_actions VALUES (200,300,0),(200,301,1),(200,302,2),(200,303,3),(200,304,4),(200,305,5),
  (200,306,6),(200,307,7),(201,306,0),(201,300,1),(202,300,0),(203,300,0);
UPDATE completion_states SET current_layer_id=200 WHERE interaction_node_id={0};
)sql",
                    me.value(), other.value()));
    auto connection = db().store().acquire_sync();
    ASSERT_TRUE(connection);
    // Answer 4 closes question 304 in layer 200. Answer 9 is for question 306 as shown in layer
    // 201, so 306, which sits in both layers, stays open in 200.
    record(*connection, answer(4, me, 200, 304));
    record(*connection, answer(9, me, 201, 306));
  }

  // On an error this records a failure and hands back an empty presentation, since a fatal
  // assertion cannot be used in a function that returns a value. Passing no layer asks for the
  // page without receipts.
  LiveAnswerPresentation present(const GraphWriter& writer, std::int64_t cursor, std::optional<LayerId> layer) {
    auto presented = run(live_answers::presentation(db(), writer, cursor, layer));
    if (!presented) {
      ADD_FAILURE() << presented.error().display();
      return {};
    }
    return std::move(*presented);
  }

  NodeId me, other;
};

// Layer 200 holds one action for each reason to refuse a question, next to two that stay open. The
// exact list rules out extra ids; the table then names the reason behind each id.
TEST_F(LiveAnswersTest, OnlyUnansweredAcceptedQuestionsOfTheCurrentLayerAreEligible) {
  auto page = run(reads::live_answers(control(me), 0));
  ASSERT_TRUE(page) << page.error().display();
  const std::vector<std::int64_t> eligible = ids(page->eligible_action_ids);
  EXPECT_EQ(eligible, (std::vector<std::int64_t>{300, 306}));
  struct Case {
    const char* name;
    std::int64_t action;
    bool eligible;
  } cases[] = {
      {"accepted question of a member node, never answered", 300, true},
      {"bound as an input of an invoke action", 301, false},
      {"draft question", 302, false},
      {"asked by a node outside the layer", 303, false},
      {"already answered in this layer", 304, false},
      {"a navigation is no question", 305, false},
      {"answered only in another layer", 306, true},
      {"question of another completion", 307, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::find(eligible.begin(), eligible.end(), c.action) != eligible.end(), c.eligible);
  }
}

// Eligibility needs an active lifecycle and a current layer that is accepted and the completion's
// own. The answers of the current layer do not depend on the lifecycle, so stopping the completion
// empties the first list and keeps answer 4 in the second.
TEST_F(LiveAnswersTest, OnlyAnActiveCompletionInItsOwnAcceptedLayerHasEligibleQuestions) {
  struct Case {
    const char* name;
    const char* state;
    // In layer 201 the outcome turns round: 306 is answered there by 9, so 300 is the one left
    // open.
    std::vector<std::int64_t> eligible;
    std::vector<std::int64_t> current_answers;
  } cases[] = {
      {"active in its accepted layer", "lifecycle='active',current_layer_id=200", {300, 306}, {4}},
      {"active in another of its layers", "lifecycle='active',current_layer_id=201", {300}, {9}},
      {"no current layer", "lifecycle='active',current_layer_id=NULL", {}, {}},
      {"current layer still a draft", "lifecycle='active',current_layer_id=202", {}, {}},
      {"current layer of another completion", "lifecycle='active',current_layer_id=203", {}, {}},
      {"stopped with open questions", "lifecycle='stopped',current_layer_id=200,safe_reason='halt'", {}, {4}},
      {"failed with open questions", "lifecycle='failed',current_layer_id=200,safe_reason='oops'", {}, {4}},
      {"succeeded with open questions", "lifecycle='succeeded',current_layer_id=200,final_layer_id=200", {}, {4}},
  };
  const GraphWriter writer = control(me);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first update clears what an earlier case may have set, so that the reason 'oops' of the
    // failed case does not linger into the succeeded one. It leaves current_layer_id alone, which
    // each case sets itself.
    sql(
        fmt::format("UPDATE completion_states SET safe_reason=NULL,final_layer_id=NULL,lifecycle='active' WHERE "
                    "interaction_node_id={0}; UPDATE completion_states SET {1} WHERE interaction_node_id={0}",
                    me.value(), c.state));
    auto page = present(writer, 0, std::nullopt).page;
    EXPECT_EQ(ids(page.eligible_action_ids), c.eligible);
    EXPECT_EQ(sequences(page.current_answers), c.current_answers);
    // The full answer list stays 4, 9 in each case: neither the lifecycle nor the current layer
    // filters it.
    EXPECT_EQ(sequences(page.answers), (std::vector<std::int64_t>{4, 9}));
  }
}

// The two halves of a presentation can speak of different layers: the page looks at the
// completion's current layer, 200 here, while the receipts follow the argument.
TEST_F(LiveAnswersTest, ReceiptsFollowTheLayerAskedFor) {
  const GraphWriter writer = control(me);
  auto current = present(writer, 0, LayerId::unchecked(200));
  EXPECT_EQ(current.receipts, current.page.current_answers);
  EXPECT_EQ(sequences(current.receipts), (std::vector<std::int64_t>{4}));
  // Layer 201 is not current and still yields its receipt. Layer 202 has no answers and a missing
  // layer asks for none, so both give an empty list, not an error.
  EXPECT_EQ(sequences(present(writer, 0, LayerId::unchecked(201)).receipts), (std::vector<std::int64_t>{9}));
  EXPECT_TRUE(present(writer, 0, LayerId::unchecked(202)).receipts.empty());
  EXPECT_TRUE(present(writer, 0, std::nullopt).receipts.empty());
  // The presentation's receipts do not follow the page's cursor.
  EXPECT_EQ(sequences(present(writer, 9, LayerId::unchecked(200)).receipts), (std::vector<std::int64_t>{4}));

  auto layer = run(live_answers::receipts(db(), writer, LayerId::unchecked(201)));
  ASSERT_TRUE(layer) << layer.error().display();
  EXPECT_EQ(sequences(*layer), (std::vector<std::int64_t>{9}));
  // The expected record is rebuilt from the set-up's arguments, so equality shows that each field
  // survived being encoded, stored and decoded.
  EXPECT_EQ(layer->front(), answer(9, me, 201, 306));
}

// The cursor is exclusive: after 4 comes 9, and next_sequence is then 9, the value to pass for the
// following page.
TEST_F(LiveAnswersTest, PageCarriesTheStateEpochAndCursor) {
  const GraphWriter agent_writer = agent(me);
  auto page = run(reads::live_answers(agent_writer, 4));
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(page->current.completion_id, me);
  EXPECT_EQ(page->current.current_layer_id, LayerId::unchecked(200));
  EXPECT_EQ(page->authority_epoch, *agent_writer.scope().authority_epoch);
  EXPECT_EQ(sequences(page->answers), (std::vector<std::int64_t>{9}));
  EXPECT_EQ(page->next_sequence, 9);

  // A newer token cuts the old one off.
  const GraphWriter newer = agent(me);
  // Making a second agent writer for the same completion is what invalidates the first, with which
  // a read succeeded a moment ago.
  auto stale = run(reads::live_answers(agent_writer, 0));
  ASSERT_FALSE(stale);
  EXPECT_EQ(run(reads::live_answers(newer, 0))->authority_epoch, *newer.scope().authority_epoch);
}

// Both read routes must apply the same cursor rule. Zero and the largest 64-bit value are ordinary
// cursors, the latter with nothing after it.
TEST_F(LiveAnswersTest, CursorsAreRefusedBeforeAnythingIsRead) {
  struct Case {
    const char* name;
    std::int64_t cursor;
    std::string expected;
  } cases[] = {
      {"minus one", -1, "invalid_live_answer_cursor @liveAnswer: Use a nonnegative answer cursor."},
      {"smallest", std::numeric_limits<std::int64_t>::min(),
       "invalid_live_answer_cursor @liveAnswer: Use a nonnegative answer cursor."},
      {"zero", 0, "ok"},
      {"past every answer", std::numeric_limits<std::int64_t>::max(), "ok"},
  };
  // A legacy completion is refused once anything is read, so the cursor
  // refusal shows that nothing was.
  const GraphWriter writer = control(me);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(run(reads::live_answers(writer, c.cursor))), c.expected);
    EXPECT_EQ(outcome(run(live_answers::presentation(db(), writer, c.cursor, LayerId::unchecked(200)))), c.expected);
  }
  // From here a valid cursor is refused as well, with another text: -1 still reports the cursor
  // and 0 the legacy completion, which shows which check runs first.
  sql(fmt::format("UPDATE completion_authorities SET author_eligible=0 WHERE interaction_node_id={}", me.value()));
  EXPECT_EQ(outcome(run(reads::live_answers(writer, -1))),
            "invalid_live_answer_cursor @liveAnswer: Use a nonnegative answer cursor.");
  EXPECT_EQ(outcome(run(reads::live_answers(writer, 0))),
            "live_answer_root_only @liveAnswer: Legacy completions do not accept live answers.");
}

// The set-up's two answers and 150 new ones make 152, read as pages of 100, 52 and 0. The new
// actions are numbered 1001 to 1150.
TEST_F(LiveAnswersTest, PagesOfAHundredWithGapsInTheSequence) {
  // 150 more answers with sequences 20, 23, 26, ...: readers rely on order only.
  sql(fmt::format(R"sql(
INSERT INTO layers(id,project_id,thread_id,state,owner_interaction_id,client_key) VALUES
  (210,NULL,1,'accepted',{0},'l210');
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<150)
INSERT INTO actions(id,project_id,thread_id,source_node_id,kind,label,state,owner_interaction_id,client_key)
  SELECT 1000+i,NULL,1,100,'input','Ask','accepted',{0},'many'||i FROM k;
)sql",
                  me.value()));
  {
    auto connection = db().store().acquire_sync();
    ASSERT_TRUE(connection);
    // Sequences run from 17 + 3 = 20 to 17 + 450 = 467 in steps of three, so a reader cannot count
    // on cursor + 1 being present.
    for (int i = 1; i <= 150; ++i) record(*connection, answer(17 + 3 * i, me, 210, 1000 + i));
  }
  const GraphWriter writer = control(me);
  std::vector<std::size_t> sizes;
  std::vector<std::int64_t> seen;
  std::int64_t cursor = 0;
  // The bound of ten makes a cursor that fails to advance end in wrong sizes instead of an endless
  // loop.
  for (int pages = 0; pages < 10; ++pages) {
    auto page = run(reads::live_answers(writer, cursor));
    ASSERT_TRUE(page) << page.error().display();
    sizes.push_back(page->answers.size());
    for (const auto& a : page->answers) seen.push_back(a.sequence);
    if (page->answers.empty()) {
      // An empty page returns the cursor it was given, so a caller can ask again from the same
      // place.
      EXPECT_EQ(page->next_sequence, cursor);
      break;
    }
    EXPECT_EQ(page->next_sequence, page->answers.back().sequence);
    cursor = page->next_sequence;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 52, 0}));
  ASSERT_EQ(seen.size(), 152u);
  EXPECT_EQ(seen[0], 4);
  EXPECT_EQ(seen[1], 9);
  // Index 99 closes the first page. Two older answers come before the new ones, so it is the 98th
  // new answer, 17 + 294 = 311.
  EXPECT_EQ(seen[99], 17 + 3 * 98);
  EXPECT_EQ(seen.back(), 17 + 3 * 150);
}

// One thread commits answers while this one pages through them. Each number is larger than those
// committed before it, so no answer can turn up behind a cursor that has moved on.
TEST_F(LiveAnswersTest, PagingWhileAnswersArriveLosesAndRepeatsNothing) {
  constexpr int total = 400;
  sql(fmt::format(R"sql(
INSERT INTO layers(id,project_id,thread_id,state,owner_interaction_id,client_key) VALUES
  (210,NULL,1,'accepted',{0},'l210');
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<{1})
INSERT INTO actions(id,project_id,thread_id,source_node_id,kind,label,state,owner_interaction_id,client_key)
  SELECT 1000+i,NULL,1,100,'input','Ask','accepted',{0},'many'||i FROM k;
)sql",
                  me.value(), total));
  std::vector<std::int64_t> written{4, 9};
  std::atomic<bool> done = false;
  // The recording route's allocation: the largest sequence plus one, one
  // write transaction per answer.
  auto append_all = [&]() -> std::string {
    auto connection = db().store().acquire_sync();
    if (!connection) return connection.error().display();
    for (int i = 1; i <= total; ++i) {
      // IMMEDIATE takes the write lock before the maximum is read, so no other writer can take the
      // same number between the query and the insert.
      if (auto begun = connection->execute("BEGIN IMMEDIATE"); !begun) return begun.error().text();
      std::int64_t sequence = 0;
      {
        // The inner block ends the statement before the insert and the commit. COALESCE turns the
        // NULL of an empty set into 0; here the first maximum is 9, so the appended numbers run
        // from 10 to 409.
        auto statement = connection->query(
            "SELECT COALESCE(MAX(sequence),0)+1 FROM live_answers WHERE completion_id=?1", me.value());
        if (!statement) return statement.error().text();
        auto row = statement->step();
        if (!row || !*row) return "no next sequence";
        sequence = (*row)->get<std::int64_t>(0).value_or(0);
      }
      record(*connection, answer(sequence, me, 210, 1000 + i));
      if (auto committed = connection->execute("COMMIT"); !committed) return committed.error().text();
      written.push_back(sequence);
    }
    return "ok";
  };
  std::string appended;
  // The flag is also set when appending returns an error, so the reading loop ends then too; the
  // text is read after the join.
  std::thread appender([&] {
    appended = append_all();
    done = true;
  });

  const GraphWriter writer = control(me);
  std::vector<std::int64_t> read;
  std::int64_t cursor = 0;
  bool finished = false;
  // The flag is sampled before each read. Loaded afterwards, it could hide answers committed
  // between an empty read and the load; sampled first, an empty page means that nothing is left.
  while (!finished) {
    // Once the appender is done, one more empty page ends the read.
    const bool last = done.load();
    auto page = run(reads::live_answers(writer, cursor));
    // Leaves the loop instead of returning from the test: the join below must still run, because
    // destroying a joinable std::thread terminates the program.
    if (!page) {
      ADD_FAILURE() << page.error().display();
      break;
    }
    for (const auto& a : page->answers) read.push_back(a.sequence);
    cursor = page->next_sequence;
    finished = last && page->answers.empty();
  }
  appender.join();
  ASSERT_EQ(appended, "ok");
  // Equality of the two ordered lists rules out loss, repetition and reordering at once.
  EXPECT_EQ(read, written);
  EXPECT_EQ(read.size(), static_cast<std::size_t>(total + 2));
}

// The damage is not undone between cases, so the second runs with action 0 still in layer 200 and
// nevertheless reports the receipt.
TEST_F(LiveAnswersTest, DamagedRowsFailTheWholeRead) {
  // Cumulative: a receipt is read before the questions are judged.
  struct Case {
    const char* name;
    std::string damage;
    std::string expected;
  } cases[] = {
      {"question with a non-positive id",
       fmt::format("INSERT INTO actions(id,project_id,thread_id,source_node_id,kind,label,state,"
                   "owner_interaction_id,client_key) VALUES (0,NULL,1,100,'input','Ask','accepted',{},'q0');"
                   "INSERT INTO layer_actions VALUES (200,0,9);",
                   me.value()),
       "graph engine failed: invalid action identity"},
      {"receipt that does not read",
       fmt::format("INSERT INTO live_answers VALUES (20,{},1,0,0,201,300,'bad','{{}}','{{\"sequence\":20}}')",
                   me.value()),
       "graph engine failed: invalid live answer record"},
  };
  const GraphWriter writer = control(me);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql(c.damage);
    EXPECT_EQ(outcome(run(reads::live_answers(writer, 0))), c.expected);
  }
  // Receipts of the current layer alone still read.
  EXPECT_EQ(outcome(run(live_answers::receipts(db(), writer, LayerId::unchecked(200)))), "ok");
  // The bad receipt 20 was stored for layer 201. Answer 9 beside it is intact and yet not
  // returned: one unreadable record fails the layer's read as a whole.
  EXPECT_EQ(outcome(run(live_answers::receipts(db(), writer, LayerId::unchecked(201)))),
            "graph engine failed: invalid live answer record");
}

TEST_F(LiveAnswersTest, OnlyAnOriginalHumanCompletionTakesLiveAnswers) {
  const std::string original = "ok";
  const std::string not_root = "live_answer_root_only @liveAnswer: Live answers require an original human completion.";
  const std::string legacy = "live_answer_root_only @liveAnswer: Legacy completions do not accept live answers.";
  const NodeId called = interaction();
  const NodeId leased = interaction();
  const NodeId imported = interaction(7);
  const NodeId ineligible = interaction();
  const NodeId odd = interaction();
  const NodeId negative = interaction();
  const NodeId missing = interaction();
  // Check constraints are off just around the updates that store 2 and -1. The invocation row
  // names the first completion as its source and the called one as its child; being a source does
  // not cost a completion its standing.
  sql(fmt::format(R"sql(
INSERT INTO durable_invocations VALUES (1,{0},310,100,'k1','{{}}',{1});
UPDATE nodes SET leased_action_id=305,lease_source_interaction_id={0} WHERE id={2};
INSERT INTO graph_imports(import_id,source_sha256,thread_id,created_at) VALUES ('imp','x',7,'now');
UPDATE completion_authorities SET author_eligible=0 WHERE interaction_node_id={3};
PRAGMA ignore_check_constraints=ON;
UPDATE completion_authorities SET author_eligible=2 WHERE interaction_node_id={4};
UPDATE completion_authorities SET authority_epoch=-1 WHERE interaction_node_id={5};
PRAGMA ignore_check_constraints=OFF;
DELETE FROM completion_authorities WHERE interaction_node_id={6};
)sql",
                  me.value(), called.value(), leased.value(), ineligible.value(), odd.value(), negative.value(),
                  missing.value()));
  struct Case {
    const char* name;
    NodeId completion;
    std::string expected;
  } cases[] = {
      {"original human completion", me, original},
      {"child of a durable invocation", called, not_root},
      {"started by invoking an action", leased, not_root},
      {"imported conversation", imported, not_root},
      {"not author-eligible", ineligible, legacy},
      {"eligibility neither 0 nor 1", odd, "graph engine failed: invalid completion authority eligibility"},
      {"negative epoch", negative, "graph engine failed: invalid authority epoch"},
      {"no authority row", missing, "graph storage failed: Query returned no rows"},
  };
  auto connection = db().store().acquire_sync();
  ASSERT_TRUE(connection);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reading the scope must succeed for the broken completions too, so the refusal below comes
    // from require_human_root itself.
    auto scope = InteractionScope::read(*connection, c.completion);
    ASSERT_TRUE(scope) << scope.error().display();
    EXPECT_EQ(outcome(live_answers::require_human_root(*connection, *scope)), c.expected);
  }
}

// The exact texts fix member names and order. Strictness differs: an unknown member is skipped in
// a stored receipt but refused in a request.
TEST(LiveAnswerRecordTest, EncodeWritesMembersInOrderAndDecodeIgnoresUnknownMembers) {
  const LiveAnswerRequest request{.attempt_id = 3,
                                  .authority_epoch = 2,
                                  .expected_revision = 5,
                                  .operation_key = "op",
                                  .occurrence = {NodeId::unchecked(1), LayerId::unchecked(2), ActionId::unchecked(4)},
                                  .value = SubmittedInputValue::text("yes")};
  EXPECT_EQ(live_answers::encode(request),
            R"({"attemptId":3,"authorityEpoch":2,"expectedRevision":5,"operationKey":"op","occurrence":)"
            R"({"presentingInteractionNodeId":1,"presentingLayerId":2,"actionId":4},"value":{"text":"yes"}})");
  const LiveAnswer receipt = answer(6, NodeId::unchecked(1), 2, 4);
  const std::string text = live_answers::encode(receipt);
  EXPECT_EQ(text,
            R"({"sequence":6,"completionId":1,"attemptId":7,"authorityEpoch":1,"currentRevision":0,"operationKey":)"
            R"("op-6","occurrence":{"presentingInteractionNodeId":1,"presentingLayerId":2,"actionId":4},)"
            R"("question":{"control":"text","prompt":"Why?"},"value":{"text":"because 6"}})");
  EXPECT_EQ(live_answers::decode(text), receipt);

  std::string extra = text;
  // Position 1 is just behind the opening brace, so the text stays valid JSON; the nested value
  // checks that an unknown member is skipped whole.
  extra.insert(1, R"("note":[1,{"x":null}],)");
  EXPECT_EQ(live_answers::decode(extra), receipt);
  std::string request_extra = live_answers::encode(request);
  request_extra.insert(1, R"("note":1,)");
  EXPECT_FALSE(json::read_text<LiveAnswerRequest>(request_extra));

  // The texts fail for different reasons: cut off, members missing, an id of 0, a second value
  // after the first, an array in place of an object. They share one error text, so a caller cannot
  // tell these apart.
  struct Case {
    const char* name;
    std::string text;
  } damaged[] = {
      {"not JSON", "{"},
      {"empty object", "{}"},
      {"non-positive completion", R"({"sequence":1,"completionId":0,"attemptId":1,"authorityEpoch":0,)"
                                  R"("currentRevision":0,"operationKey":"k","occurrence":)"
                                  R"({"presentingInteractionNodeId":1,"presentingLayerId":2,"actionId":4},)"
                                  R"("question":{"control":"text","prompt":"Why?"},"value":{"text":"x"}})"},
      {"two values", text + text},
      {"positional array", "[6,1,7,1,0,\"op-6\"]"},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    auto decoded = live_answers::decode(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().display(), "graph engine failed: invalid live answer record");
  }
}

}  // namespace completion_live_answers_test
}  // namespace vostrek::graph
