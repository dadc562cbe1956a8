/*
 * Runs calls to record an action invocation against a SQLite store and checks both the returned
 * outcome and the rows left behind. A test seeds conversations, source messages and draft answers
 * through a direct connection, builds a call with the small builder functions, and sends it
 * through record(), which drives the coroutine under test to its end. Refusals are flattened to
 * one line of text, so tables of cases can compare them as strings. Where a call must change
 * nothing, the test takes a text snapshot with file_state() before and after it. Revision and
 * answer count of a draft, read as "revision:count", trace how answers are taken out of the draft
 * and given back.
 */
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/storage/sqlite/runs/action_invocations.h"
#include "app_server/storage/sqlite/input_drafts.h"
#include "app_server/storage/sqlite/runs/invocation_refusals.h"
#include "app_server/storage/sqlite/store.h"
#include "storage/sqlite/product_rows.h"
#include "storage/sqlite/catalog/catalog_fixture.h"
#include "support/sqlite/connection.h"
#include "testing/coroutines.h"
#include "testing/sql_rows.h"

namespace action_invocations_writes_test {

namespace f = catalog_fixture;
namespace invocations = vostrek::app_server::storage::sqlite::action_invocations;
namespace input_drafts = vostrek::app_server::storage::sqlite::input_drafts;
using invocations::InsertActionInvocation;
using invocations::InvocationGraphOccurrence;
using invocations::InvocationInputSubmission;
using invocations::InvocationInsertMode;
using invocations::InvocationInsertOutcome;
using vostrek::app_server::product::ActionInputAttachment;
using vostrek::app_server::product::ActionInputValue;
using vostrek::app_server::product::InteractionId;
using vostrek::app_server::storage::StorageError;
using vostrek::graph::ActionId;
using vostrek::graph::InputAction;
using vostrek::graph::InputControl;
using vostrek::graph::LayerId;
using vostrek::graph::NodeId;
using vostrek::testing::rows;

using Outcome = std::expected<InvocationInsertOutcome, StorageError>;

// A refusal as one comparable text: the kind, then the code and message of
// a catalog refusal, the text of the others, the engine's message of a
// database error.
std::string refusal(const StorageError& error) {
  // The kinds are tried one by one, and the prefix is part of the text, so two refusals with the
  // same wording but from different layers do not compare equal. An error of none of these kinds
  // falls through to its plain diagnostic.
  if (const auto* cause = error.catalog_source()) {
    return "catalog|" + std::string(cause->code()) + "|" + cause->display();
  }
  if (const auto* database = error.database_source()) return "database|" + database->message;
  if (const auto* schema = error.get_if<StorageError::IncompatibleSchema>()) return "schema|" + schema->text;
  if (const auto* conflict = error.get_if<StorageError::PersonalPresentationConflict>()) {
    return "presentation|" + conflict->text;
  }
  return error.diagnostic();
}

// A success becomes "recorded" rather than an empty text, so a case that was expected to be
// refused and went through shows that in the failure message.
std::string refusal(const Outcome& outcome) { return outcome ? "recorded" : refusal(outcome.error()); }

// The defaults matter to the repeats: a call with the same key must carry the same text, so
// callers leave "run it" alone unless a changed text is the point. Leaving the node out makes a
// reservation, which is refused unless a submission comes with it.
InsertActionInvocation durable(std::int64_t source, std::string key, std::optional<std::int64_t> node = std::nullopt,
                               std::optional<std::int64_t> layer = std::nullopt, std::string text = "run it") {
  return InsertActionInvocation{
      .source_interaction_id = InteractionId{source},
      .action_id = 7,
      .text = std::move(text),
      .mode = {InvocationInsertMode::Durable{
          .invocation_key = std::move(key), .prepared_graph_node_id = node, .presenting_layer_id = layer}},
  };
}

// No key is given in this mode; the recorded invocation reports the key "legacy", which a durable
// call in turn may not use.
InsertActionInvocation legacy(std::int64_t source, std::int64_t action = 7) {
  return InsertActionInvocation{.source_interaction_id = InteractionId{source},
                                .action_id = action,
                                .text = "run it",
                                .mode = {InvocationInsertMode::Legacy{}}};
}

// The node is not optional here, because an agent call without one is refused. The test that needs
// such a call sets the flag on a durable() call by hand.
InsertActionInvocation agent(std::int64_t source, std::string key, std::int64_t node) {
  auto call = durable(source, std::move(key), node);
  call.agent_invoked = true;
  return call;
}

// The default revision 1 is the one that commit() gives a new draft. An empty attachment list is
// still a submission and leaves a receipt, which differs from a call whose submission is not set
// at all.
InsertActionInvocation with_submission(InsertActionInvocation call, std::vector<ActionInputAttachment> attachments,
                                       std::optional<std::int64_t> revision = 1) {
  call.submission = InvocationInputSubmission{.input_draft_revision = revision, .attachments = std::move(attachments)};
  return call;
}

// Harness "h" runs provider "p"; family "Work" has "p/lead" as its
// orchestrator and "p/second" beside it. Sources are sent with "p/second",
// so a result that inherits shows the catalog's own choice.
class InvocationWritesTest : public app_server_product_rows::ProductRowsTest {
 protected:
  // The inherited set-up goes first because the rows below are written through the inherited
  // connection. The rows then follow their references: provider before models, family and models
  // before the members that name them.
  void SetUp() override {
    ProductRowsTest::SetUp();
    f::insert_harness(*connection, {.name = "h"});
    f::insert_provider(*connection, {.id = "p"});
    f::insert_model(*connection, {.provider_id = "p", .model_id = "lead"});
    f::insert_model(*connection, {.provider_id = "p", .model_id = "second", .order = 1});
    f::allow_provider(*connection, "h", "p");
    // The id is kept because source() writes it into each message as part of the model selection.
    family = f::insert_family(*connection, {.name = "Work"});
    f::insert_member(*connection, family, 0, "p", "lead", f::orchestrator_roles);
    f::insert_member(*connection, family, 1, "p", "second");
  }

  // Both arguments are pasted into the statement as SQL, so they must list the same number of
  // entries and text values need their own quotes, as in "'import-1'". Passing only one of them
  // would leave columns and values out of step.
  std::int64_t conversation(std::string_view columns = "", std::string_view values = "") {
    std::string all_columns = "harness_configuration_name";
    std::string all_values = "'h'";
    if (!columns.empty()) all_columns += "," + std::string(columns);
    if (!values.empty()) all_values += "," + std::string(values);
    return thread("conversation", all_columns, all_values);
  }

  // A marker for "pick one", needed because an empty optional already means a message without
  // graph node. No test may use -1 as a real node.
  static constexpr std::int64_t next_node = -1;

  // A message with the "p/second" selection of the family, on graph node
  // `node` (a fresh one by default) unless none.
  std::int64_t source(std::int64_t thread_id, std::int64_t sequence, std::string_view status,
                      std::optional<std::int64_t> node = next_node) {
    // An empty optional does not equal the marker, so an explicit std::nullopt passes through
    // unchanged. The first fresh node of a test is 5001.
    if (node == next_node) node = ++last_node;
    std::string columns = "model_provider_id,provider_model_id,model_family_id";
    std::string values = "'p','second'," + std::to_string(family);
    if (node) {
      columns += ",graph_node_id";
      values += "," + std::to_string(*node);
    }
    // Only an accepted message is given an output; the other statuses leave the column out of the
    // statement.
    if (status == "accepted") {
      columns += ",completion_output_json";
      values += ",'{}'";
    }
    return interaction(thread_id, sequence, status, columns, values);
  }

  // Turns the coroutine into a plain call, so a test can look at the tables as soon as this
  // returns. The test of concurrent replays avoids it, since it would run the calls one after the
  // other.
  Outcome record(InsertActionInvocation call) {
    return f::run_async(invocations::insert_action_invocation_with_mode(*store, std::move(call)));
  }

  // Only the first row is looked at. A query that finds no row gives "none", so absence can be
  // compared like any other text.
  std::string one(std::string_view sql) {
    auto found = rows(*connection, sql);
    return found.empty() ? "none" : found.front();
  }

  // The argument is appended as SQL, so it may carry a condition after the table name, as in
  // "interactions WHERE thread_id=4". The number comes back as text.
  std::string count(std::string_view table) { return one("SELECT COUNT(*) FROM " + std::string(table)); }

  // Everything an invocation write may touch, as text.
  std::vector<std::string> file_state() {
    // Each branch yields four columns with a tag in front, padded with empty texts where a table
    // has less to show, because UNION ALL needs equal widths. Thread times are included so that a
    // refused call that had only moved updated_at would still be noticed. Refusal rows and stop
    // requests are not covered; tests about them query those tables themselves.
    return rows(
        *connection,
        "SELECT 'interactions',id,completion_status,IFNULL(completion_error,'-') FROM interactions "
        "UNION ALL SELECT 'invocation',result_interaction_id,IFNULL(prepared_graph_node_id,'-'),agent_invoked "
        "FROM action_invocations "
        "UNION ALL SELECT 'receipt',result_interaction_id,IFNULL(input_draft_revision,'-'),attachments_json "
        "FROM invocation_input_submission_receipts "
        "UNION ALL SELECT 'pin',interaction_id,version_key,pinned_at FROM interaction_personal_presentation_pins "
        "UNION ALL SELECT 'legacy',interaction_id,'','' FROM legacy_unpinned_personal_presentation_interactions "
        "UNION ALL SELECT 'draft',thread_id,revision,updated_at FROM action_input_drafts "
        "UNION ALL SELECT 'answer',thread_id,action_id,value_json FROM action_input_attachments "
        "UNION ALL SELECT 'thread',id,updated_at,'' FROM threads ORDER BY 1,2,3");
  }

  // A committed text answer of the draft of `thread_id` at (node, 1, action).
  ActionInputAttachment answer(std::int64_t thread_id, std::int64_t node, std::int64_t action,
                               std::string text = "because") {
    // Equal arguments give equal values, so a test can commit one answer and submit another that
    // matches it. The time "1000" and revision 1 agree with what commit() stores; the comparison
    // of a receipt with the submitted answers relies on every field coming back the same.
    return ActionInputAttachment{
        .thread_id = thread_id,
        .occurrence = {NodeId::unchecked(node), LayerId::unchecked(1), ActionId::unchecked(action)},
        .source_node_id = 40,
        .action = InputAction{.control = InputControl::text, .prompt = "Why?"},
        .value = ActionInputValue{ActionInputValue::Text{std::move(text)}},
        .committed_at = "1000",
        .draft_revision = 1,
    };
  }

  // Stores the answers as a commit of the composer stores them.
  void commit(const std::vector<ActionInputAttachment>& answers) {
    // OR IGNORE lets the first answer create the draft and later ones find it, so the revision
    // stays 1 however many answers are stored. Three answers for one thread read as "1:3".
    for (const auto& one_answer : answers) {
      exec("INSERT OR IGNORE INTO action_input_drafts(thread_id,revision,updated_at) VALUES (" +
           std::to_string(one_answer.thread_id) + ",1,'1000')");
      // The JSON texts come from the storage code's own encoder instead of literals, so the stored
      // answers have the form that code produces. A failed ASSERT leaves only this function, and
      // the calling test goes on, which is why tests often check draft() next.
      auto texts = input_drafts::answer_texts(one_answer.action, one_answer.value);
      ASSERT_TRUE(texts) << texts.error().display();
      auto done = connection->execute(
          "INSERT INTO action_input_attachments(thread_id,presenting_interaction_node_id,presenting_layer_id,"
          "action_id,source_node_id,action_json,value_json,committed_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
          one_answer.thread_id, one_answer.occurrence.presenting_interaction_node_id.value(),
          one_answer.occurrence.presenting_layer_id.value(), one_answer.occurrence.action_id.value(),
          one_answer.source_node_id, texts->action_json, texts->value_json, one_answer.committed_at);
      ASSERT_TRUE(done) << done.error().text();
    }
  }

  // Gives the revision, a colon and the number of answers still held. The count is a subquery, so
  // a draft whose answers are all taken reads "2:0" instead of vanishing; a thread without a draft
  // gives "none".
  std::string draft(std::int64_t thread_id) {
    return one(
        "SELECT revision||':'||(SELECT COUNT(*) FROM action_input_attachments a WHERE a.thread_id=d.thread_id) "
        "FROM action_input_drafts d WHERE thread_id=" +
        std::to_string(thread_id));
  }

  std::int64_t family = 0;
  // Starts well above the nodes the tests spell out, such as 500 or 801, so a fresh node does not
  // meet one of them. Each test has its own fixture object and so starts again from 5000.
  std::int64_t last_node = 5000;
};

TEST_F(InvocationWritesTest, ADurableCallRecordsItsResultOnceAndRepeatsReturnIt) {
  const auto t = conversation();
  const auto s = source(t, 1, "running");

  auto created = record(durable(s, "call-1", 801, 3));
  ASSERT_TRUE(created) << refusal(created);
  EXPECT_EQ(created->kind, InvocationInsertOutcome::Kind::created);
  const auto result = created->interaction.id.value;
  // The positional false and true stand for a user's call, not an agent's, that already has its
  // node and is therefore durable.
  EXPECT_EQ(created->invocation,
            (vostrek::app_server::product::ActionInvocation{s, 7, result, created->interaction.created_at,
                                                            "not_started", false, true, "call-1"}));
  // The created interaction is the stored one, with the catalog's choice of
  // model and its thread's permission profile.
  auto stored = f::run_async(store->get_interaction(InteractionId{result}));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(created->interaction, **stored);
  ASSERT_TRUE(created->interaction.model_selection);
  EXPECT_EQ(created->interaction.model_selection->model_id, "lead");
  // The source holds sequence 1, so its result is the next message of the same thread.
  EXPECT_EQ(created->interaction.sequence, 2);
  // Recording a result also moves the thread's time to exactly the creation time of that result.
  EXPECT_EQ(one("SELECT updated_at FROM threads WHERE id=" + std::to_string(t)), created->interaction.created_at);
  // The row is read directly because node, layer and the lease, authority and failure flags are
  // not among the fields compared above. The run "1|1|0|0" reads as lease required, authoritative,
  // not invoked by an agent and no graph failure pending.
  EXPECT_EQ(one("SELECT source_interaction_id||'|'||action_id||'|'||created_at||'|'||graph_lease_required||'|'||"
                "authoritative||'|'||agent_invoked||'|'||graph_failure_pending||'|'||invocation_key||'|'||"
                "prepared_graph_node_id||'|'||presenting_layer_id FROM action_invocations"),
            std::to_string(s) + "|7|" + created->interaction.created_at + "|1|1|0|0|call-1|801|3");

  // Repeats, also without the node or layer, find it and write nothing.
  const auto before = file_state();
  for (auto repeat : {durable(s, "call-1", 801, 3), durable(s, "call-1"), durable(s, "call-1", 801)}) {
    auto again = record(repeat);
    ASSERT_TRUE(again) << refusal(again);
    EXPECT_EQ(again->kind, InvocationInsertOutcome::Kind::existing);
    EXPECT_EQ(again->invocation, created->invocation);
    EXPECT_EQ(again->interaction, created->interaction);
  }
  EXPECT_EQ(file_state(), before);
}

TEST_F(InvocationWritesTest, ADurableRepeatWithOtherContentIsRefusedAndChangesNothing) {
  const auto t = conversation();
  const auto s = source(t, 1, "running");
  // Two stored calls are needed: one with a layer, to be contradicted by another layer, and one
  // without, to be contradicted by naming a layer at all.
  ASSERT_TRUE(record(durable(s, "bound", 801, 3)));
  ASSERT_TRUE(record(durable(s, "no-layer", 802)));
  const auto before = file_state();

  // A changed text and a changed node or layer share one code and differ only in the message, so
  // the whole text is compared.
  const std::string instruction = "catalog|invocation_input_conflict|Invocation instruction changed.";
  const std::string binding = "catalog|invocation_input_conflict|Invocation binding or presentation changed.";
  struct Case {
    std::string name;
    InsertActionInvocation call;
    std::string expected;
  };
  // Leaving out a stored node or layer is accepted on a repeat, but giving a different one is not.
  // The last case leaves out the layer, so the node 899 alone must cause the refusal.
  const std::vector<Case> cases = {
      {"another text", durable(s, "bound", 801, 3, "run it again"), instruction},
      {"another presenting layer", durable(s, "bound", 801, 4), binding},
      {"a presenting layer where none is stored", durable(s, "no-layer", 802, 3), binding},
      {"another prepared node", durable(s, "bound", 899, 3), binding},
      {"another prepared node without a layer", durable(s, "bound", 899), binding},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(record(c.call)), c.expected) << c.name;
    EXPECT_EQ(file_state(), before) << c.name;
  }
}

TEST_F(InvocationWritesTest, TheCreationChecksRefuseWithTheirTextsAndLeaveNothing) {
  const auto t = conversation();
  const auto running = source(t, 1, "running");
  const auto not_started = source(t, 2, "not_started");
  const auto unbound = source(t, 3, "running", std::nullopt);
  // Inserted without source(), which would add a model selection. This one and the next have a
  // graph node but no selection, and differ in status: accepted may go on without a selection,
  // running may not.
  const auto accepted_bare = interaction(t, 4, "accepted", "completion_output_json,graph_node_id", "'{}',501");
  const auto running_bare = interaction(t, 5, "running", "graph_node_id", "502");
  // Names family 999, which the set-up does not create, so the selection is present but its family
  // cannot be found.
  const auto family_gone = interaction(
      t, 6, "running", "model_provider_id,provider_model_id,model_family_id,graph_node_id", "'p','lead',999,503");
  const auto other = conversation();
  source(other, 1, "accepted");
  const auto archived = conversation();
  const auto archived_source = source(archived, 1, "accepted");
  // The conversation is archived only after its source is stored. The refusal for it comes as a
  // database error with the text "thread_archived", not as a catalog refusal.
  exec("UPDATE threads SET archived_at='2026-01-01T00:00:00.000Z' WHERE id=" + std::to_string(archived));
  const auto before = file_state();

  const std::string inactive =
      "catalog|recursive_source_inactive|Recursive Complete requires an active or accepted graph-bound source "
      "completion.";
  const std::string missing_selection =
      "catalog|source_model_selection_missing|The source interaction has no model selection to inherit.";
  // One text covers three conditions that the cases break singly: the call must be durable, it
  // must come from a user, and its answers must belong to the thread of the source.
  const std::string native = "schema|Submission receipt requires a native user call and same-thread inputs";
  // A durable call without node is allowed only as a reservation backed by a submission. A user
  // call without submission and an agent call without node both end here.
  const std::string reservation = "schema|Unbound user reservation requires its immutable submission receipt";
  auto unprepared_agent = durable(running, "a");
  unprepared_agent.agent_invoked = true;
  struct Case {
    std::string name;
    InsertActionInvocation call;
    std::string expected;
  };
  // The keys "a" and "k" are used by several cases on the same source. That works only because a
  // refusal records nothing; a call that had gone through would be found by the next one as a
  // repeat.
  const std::vector<Case> cases = {
      {"agent call on a source that has not started", agent(not_started, "a", 900), inactive},
      {"agent call on a source without graph node", agent(unbound, "a", 900), inactive},
      {"no selection on a running source", durable(running_bare, "k", 900), missing_selection},
      {"a family that no longer exists", durable(family_gone, "k", 900),
       "catalog|model_family_removed|The selected model family no longer exists."},
      {"a submission in legacy mode", with_submission(legacy(running), {}), native},
      {"a submission of an agent call", with_submission(agent(running, "a", 900), {}), native},
      {"an answer of another thread", with_submission(durable(running, "k", 900), {answer(other, 10, 1)}), native},
      {"a keyed user call without node or receipt", durable(running, "k"), reservation},
      {"an agent call without node", unprepared_agent, reservation},
      {"a prepared node that is no id", agent(running, "a", 0), "schema|durable invocation identity is invalid"},
      {"a blank key", durable(running, " \t", 900), "schema|durable invocation identity is invalid"},
      {"the legacy key", durable(running, "legacy", 900), "schema|durable invocation identity is invalid"},
      {"a missing source", durable(9999, "k", 900),
       "database|no rows returned by a query that expected to return at least one row"},
      {"an archived thread", durable(archived_source, "k", 900), "database|thread_archived"},
  };
  // The snapshot was taken before the first case and is compared after each one, so the case that
  // first leaves a trace is named.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(record(c.call)), c.expected) << c.name;
    EXPECT_EQ(file_state(), before) << c.name;
  }

  // The same sources that an agent may not use serve a user; an accepted
  // graph-bound source without selection gives a result without one.
  auto user = record(durable(not_started, "user", 901));
  ASSERT_TRUE(user) << refusal(user);
  auto bare = record(durable(accepted_bare, "bare", 902));
  ASSERT_TRUE(bare) << refusal(bare);
  EXPECT_FALSE(bare->interaction.model_selection);
  // The expression is 1 only when all three columns are null, so a selection copied in part would
  // show as 0.
  EXPECT_EQ(one("SELECT model_provider_id IS NULL AND provider_model_id IS NULL AND model_family_id IS NULL FROM "
                "interactions WHERE id=" +
                bare->interaction.id.to_string()),
            "1");
}

TEST_F(InvocationWritesTest, ASubmissionOnAnImportedThreadIsRefused) {
  // The import row has to exist before the conversation that refers to it is created.
  exec(
      "INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,created_at) "
      "VALUES ('import-1','00',1,'{}','{}','published','1000')");
  const auto t = conversation("conversation_import_id", "'import-1'");
  const auto s = source(t, 1, "accepted");
  const auto before = file_state();
  // The submission is empty, which shows that its mere presence is refused on an imported thread,
  // whatever answers it holds.
  EXPECT_EQ(refusal(record(with_submission(durable(s, "k", 900), {}))),
            "schema|Imported calls cannot record executable input submissions");
  EXPECT_EQ(file_state(), before);
}

TEST_F(InvocationWritesTest, AReservationKeepsItsAnswersUntilItsNodeIsBound) {
  const auto t = conversation();
  const auto s = source(t, 1, "running");
  const std::vector<ActionInputAttachment> captured = {answer(t, 10, 1), answer(t, 10, 2)};
  commit(captured);
  // A third answer in the same draft that the submission does not mention. It must survive the
  // binding, so the test can tell taking the captured answers from clearing the draft.
  commit({answer(t, 11, 1, "not captured")});
  ASSERT_EQ(draft(t), "1:3");

  // Without a node this only reserves the result: the invocation is not yet durable, the receipt
  // is written, and the draft keeps all three answers at revision 1.
  auto reserved = record(with_submission(durable(s, "call", std::nullopt, 3), captured));
  ASSERT_TRUE(reserved) << refusal(reserved);
  EXPECT_FALSE(reserved->invocation.durable);
  EXPECT_EQ(draft(t), "1:3");
  const auto result = reserved->interaction.id.value;
  const auto receipt = rows(*connection,
                            "SELECT input_draft_revision,attachments_json FROM "
                            "invocation_input_submission_receipts WHERE result_interaction_id=" +
                                std::to_string(result));
  ASSERT_EQ(receipt.size(), 1u);
  auto json = one("SELECT attachments_json FROM invocation_input_submission_receipts");
  // Thread and revision are handed in beside the JSON, and the answers read back must equal the
  // submitted ones in every field.
  auto read_back = input_drafts::submission_attachments(t, 1, json);
  ASSERT_TRUE(read_back) << read_back.error().display();
  EXPECT_EQ(*read_back, captured);

  // The replay with the prepared node binds it and takes the answers once.
  auto bound = record(durable(s, "call", 801, 3));
  // The outcome is "existing" although the row changes: the replay fills in the node that was
  // missing. It carries no submission, so the answers to take are those recorded with the
  // reservation.
  ASSERT_TRUE(bound) << refusal(bound);
  EXPECT_EQ(bound->kind, InvocationInsertOutcome::Kind::existing);
  EXPECT_TRUE(bound->invocation.durable);
  EXPECT_EQ(one("SELECT prepared_graph_node_id FROM action_invocations"), "801");
  // Both captured answers leave in a single step, so the revision goes from 1 to 2 and not to 3,
  // and the uncaptured one remains.
  EXPECT_EQ(draft(t), "2:1");

  // Once more: nothing left to take, nothing changes.
  const auto before = file_state();
  auto again = record(durable(s, "call", 801));
  ASSERT_TRUE(again) << refusal(again);
  EXPECT_EQ(again->invocation, bound->invocation);
  EXPECT_EQ(file_state(), before);
}

TEST_F(InvocationWritesTest, ACallWithItsNodeTakesItsAnswersAtOnceAndAnEmptySubmissionStillLeavesAReceipt) {
  const auto t = conversation();
  const auto s = source(t, 1, "running");
  commit({answer(t, 10, 1), answer(t, 10, 2)});

  // The node is known at once, so there is no reservation phase: of the two submitted answers, the
  // one equal to the stored text "because" leaves the draft within this call.
  auto taken = record(with_submission(durable(s, "now", 801), {answer(t, 10, 1), answer(t, 10, 2, "edited")}));
  ASSERT_TRUE(taken) << refusal(taken);
  // The edited answer is not what the draft holds, so it stays.
  EXPECT_EQ(draft(t), "2:1");

  auto empty = record(with_submission(durable(s, "empty", std::nullopt), {}, std::nullopt));
  ASSERT_TRUE(empty) << refusal(empty);
  // A missing revision is stored as null and shown as "-", followed by the empty JSON list, which
  // together make "-[]".
  EXPECT_EQ(one("SELECT IFNULL(input_draft_revision,'-')||attachments_json FROM "
                "invocation_input_submission_receipts WHERE result_interaction_id=" +
                empty->interaction.id.to_string()),
            "-[]");
  // Failing before its node exists puts nothing back.
  exec("UPDATE interactions SET completion_status='failed',completion_error='no' WHERE id=" +
       empty->interaction.id.to_string());
  EXPECT_EQ(draft(t), "2:1");
}

TEST_F(InvocationWritesTest, AFailedUserResultIsPreparedAgainOnlyAfterModelFailuresWithoutEffects) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attempts;  // outcome, effect boundary
    std::string status;
  };
  // Only results whose attempts all ended as model_failed with boundary none expect to be prepared
  // again. The last case guards the empty list: with no attempt there is no such failure to point
  // to, and the result stays failed.
  const std::vector<Case> cases = {
      {"one model failure without effects", {{"model_failed", "none"}}, "not_started"},
      {"two of them", {{"model_failed", "none"}, {"model_failed", "none"}}, "not_started"},
      {"an execution failure", {{"execution_failed", "none"}}, "failed"},
      {"a model failure with partial output", {{"model_failed", "partial_output"}}, "failed"},
      {"no attempt", {}, "failed"},
  };
  // Raised before use, so the five cases bind nodes 901 to 905, each in a conversation of its own.
  std::int64_t node = 900;
  for (const auto& c : cases) {
    const auto t = conversation();
    const auto s = source(t, 1, "running");
    const std::vector<ActionInputAttachment> captured = {answer(t, 10, 1)};
    commit(captured);
    ++node;
    auto created = record(with_submission(durable(s, "call", node), captured));
    ASSERT_TRUE(created) << c.name << ": " << refusal(created);
    const auto result = created->interaction.id.to_string();
    // The call has its node, so the only answer is taken at once and the draft goes from "1:1" to
    // "2:0".
    ASSERT_EQ(draft(t), "2:0") << c.name;
    int number = 0;
    for (const auto& [outcome, boundary] : c.attempts) {
      // The attempts can be stored only now, since they name the result, and they must be in place
      // before the replay below, which decides by them. They are numbered from 1 in the order of
      // the case.
      exec(
          "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,finished_at,family_id,"
          "family_revision,harness_configuration_name,harness_configuration_revision,harness_configuration_digest,"
          "provider_id,adapter_id,adapter_implementation_version,model_id,access_contract,outcome,effect_boundary) "
          "VALUES (" +
          result + "," + std::to_string(++number) +
          ",'1000','1001',1,1,'h',1,'digest','p','openai-api',0,'lead',"
          "'secret@1','" +
          outcome + "','" + boundary + "')");
    }
    // Failing before graph binding gives the answer back to the draft.
    exec("UPDATE interactions SET completion_status='failed',completion_error='model refused' WHERE id=" + result);
    // The status was set by plain SQL, so giving the answer back is done by the database itself
    // and not by the invocation call. It counts as a change of the draft, hence revision 3.
    ASSERT_EQ(draft(t), "3:1") << c.name;

    // The replay has no submission of its own; an answer taken now can only be the one stored with
    // the first call.
    auto again = record(durable(s, "call", node));
    ASSERT_TRUE(again) << c.name << ": " << refusal(again);
    // The new status is checked in the returned interaction, in the returned invocation and in the
    // stored row, since the first two could be right while the row was left behind.
    EXPECT_EQ(vostrek::app_server::product::run_status_text(again->interaction.completion_status), c.status) << c.name;
    EXPECT_EQ(again->invocation.result_completion_status, c.status) << c.name;
    EXPECT_EQ(one("SELECT completion_status FROM interactions WHERE id=" + result), c.status) << c.name;
    if (c.status == "not_started") {
      // Preparing again clears the old error together with the status; a result that stays failed
      // keeps both, and its answer stays in the draft.
      EXPECT_FALSE(again->interaction.completion_error) << c.name;
      // Prepared again, the answer is taken again.
      EXPECT_EQ(draft(t), "4:0") << c.name;
    } else {
      EXPECT_EQ(again->interaction.completion_error, "model refused") << c.name;
      EXPECT_EQ(draft(t), "3:1") << c.name;
    }
  }
}

// Two requests on one reservation both meet the graph's refusal: the
// second finds the first's rows and leaves them; a reservation touched
// otherwise is still no refusal's to fail.
TEST_F(InvocationWritesTest, ARefusalMetTwiceKeepsTheFirstRowsAndATouchedReservationIsStillRefused) {
  namespace refusals = vostrek::app_server::storage::sqlite::invocation_refusals;
  const auto t = conversation();
  const auto s = source(t, 1, "accepted");
  // Wraps the refusal of a prepared user call in the same blocking style as record(). The status
  // and text are parameters so that two refusals can be told apart.
  const auto reject = [this](InteractionId result, std::uint16_t status, std::string text) {
    return f::run_async(refusals::reject_user_invocation_preparation(*store, result, status, std::move(text)));
  };
  auto reserved = record(with_submission(durable(s, "first"), {}, std::nullopt));
  ASSERT_TRUE(reserved) << refusal(reserved);
  const auto result = reserved->interaction.id;
  auto first = reject(result, 422, "runtime request failed with HTTP 422: first");
  ASSERT_TRUE(first) << refusal(first.error());
  const auto refused = file_state();
  // Status and text differ from the first refusal, so overwriting would be visible. The call still
  // succeeds: a result already refused is no error.
  auto second = reject(result, 409, "runtime request failed with HTTP 409: second");
  ASSERT_TRUE(second) << refusal(second.error());
  EXPECT_EQ(file_state(), refused);
  // The snapshot does not include this table, so it is read on its own. One row with 422 shows
  // that the later 409 neither replaced it nor added another.
  EXPECT_EQ(rows(*connection, "SELECT result_interaction_id||'|'||native_status FROM invocation_preparation_refusals"),
            std::vector<std::string>{result.to_string() + "|422"});
  EXPECT_EQ(one("SELECT completion_status||'|'||completion_error FROM interactions WHERE id=" + result.to_string()),
            "failed|runtime request failed with HTTP 422: first");

  auto other = record(with_submission(durable(s, "second"), {}, std::nullopt));
  ASSERT_TRUE(other) << refusal(other);
  // A stop request is what makes this reservation a touched one. The refusal of it must then fail
  // and leave the result as it was.
  exec("INSERT INTO interaction_stop_requests(interaction_id) VALUES (" + other->interaction.id.to_string() + ")");
  const auto before = file_state();
  auto touched = reject(other->interaction.id, 422, "runtime request failed with HTTP 422: late");
  ASSERT_FALSE(touched);
  EXPECT_EQ(refusal(touched.error()), "schema|native preparation refusal is not an untouched user reservation");
  EXPECT_EQ(file_state(), before);
}

TEST_F(InvocationWritesTest, LegacyCallsShareOneResultPerActionScope) {
  exec("INSERT INTO projects(name,path,created_at,updated_at) VALUES ('p','/work/p','1000','1000')");
  // Read right after the insert, because any later insert on this connection would change the last
  // row id. It is kept as text since conversation() pastes it into SQL.
  const auto project = std::to_string(connection->last_insert_rowid());
  const auto a = conversation("project_id", project);
  const auto b = conversation("project_id", project);
  const auto c = conversation();
  const auto d = conversation();
  const auto a1 = source(a, 1, "accepted");
  const auto b1 = source(b, 1, "accepted");
  const auto c1 = source(c, 1, "accepted");
  const auto c2 = source(c, 2, "accepted");
  const auto d1 = source(d, 1, "accepted");

  // Two conversations of one project share the result: the call from the second finds what the
  // first created, although source and thread differ.
  auto first = record(legacy(a1));
  ASSERT_TRUE(first) << refusal(first);
  EXPECT_EQ(first->kind, InvocationInsertOutcome::Kind::created);
  EXPECT_EQ(first->invocation.invocation_key, "legacy");
  EXPECT_FALSE(first->invocation.durable);
  auto same_project = record(legacy(b1));
  ASSERT_TRUE(same_project) << refusal(same_project);
  EXPECT_EQ(same_project->kind, InvocationInsertOutcome::Kind::existing);
  EXPECT_EQ(same_project->interaction.id, first->interaction.id);

  // Without a project the scope shrinks to the thread. Two sources of one conversation share a
  // result, while another conversation without project gets its own.
  auto alone = record(legacy(c1));
  ASSERT_TRUE(alone) << refusal(alone);
  EXPECT_EQ(alone->kind, InvocationInsertOutcome::Kind::created);
  auto same_thread = record(legacy(c2));
  ASSERT_TRUE(same_thread) << refusal(same_thread);
  EXPECT_EQ(same_thread->interaction.id, alone->interaction.id);
  auto other_thread = record(legacy(d1));
  ASSERT_TRUE(other_thread) << refusal(other_thread);
  EXPECT_EQ(other_thread->kind, InvocationInsertOutcome::Kind::created);
  // Five calls leave three invocations: one for the project and one for each of the two
  // conversations outside it.
  EXPECT_EQ(count("action_invocations"), "3");
}

TEST_F(InvocationWritesTest, AResultTakesTheLaterOfTheClockAndItsThreadsTime) {
  const auto t = conversation();
  const auto s = source(t, 1, "running");
  // A time ahead of the clock, so taking the clock alone would move the thread backwards. The
  // result, its invocation and the thread must all carry this value.
  exec("UPDATE threads SET updated_at='99999999999999' WHERE id=" + std::to_string(t));
  auto created = record(durable(s, "k", 801));
  ASSERT_TRUE(created) << refusal(created);
  EXPECT_EQ(created->interaction.created_at, "99999999999999");
  EXPECT_EQ(created->invocation.created_at, "99999999999999");
  EXPECT_EQ(one("SELECT updated_at FROM threads WHERE id=" + std::to_string(t)), "99999999999999");
}

// Versions v1 and v2 published; every conversation chooses one.
class PresentationInheritanceTest : public InvocationWritesTest {
 protected:
  // Updates instead of inserting, so it relies on rows with these two keys being there after the
  // inherited set-up. The versions get different nodes and layers.
  void SetUp() override {
    InvocationWritesTest::SetUp();
    exec(
        "UPDATE personal_presentation_versions SET graph_node_id=10,root_layer_id=20,published_at='1' "
        "WHERE version_key='personal-presentation-v1';"
        "UPDATE personal_presentation_versions SET graph_node_id=11,root_layer_id=21,published_at='1' "
        "WHERE version_key='personal-presentation-v2';");
  }

  // The version is wrapped in quotes here because conversation() places its values in the
  // statement as they are.
  std::int64_t choosing(std::string_view version) {
    return conversation("personal_presentation_version_key", "'" + std::string(version) + "'");
  }

  // Joins version and pin time, so one comparison covers both; an interaction without pin gives
  // "none".
  std::string pin(std::int64_t interaction_id) {
    return one("SELECT version_key||'|'||pinned_at FROM interaction_personal_presentation_pins WHERE interaction_id=" +
               std::to_string(interaction_id));
  }
};

TEST_F(PresentationInheritanceTest, AnAgentChildCarriesItsSourcesAttachmentAndAUserResultItsThreads) {
  const auto t = choosing("personal-presentation-v1");
  const auto s = source(t, 1, "running");
  // The thread changes its choice after the source was stored. From here the source holds v1 and
  // the thread v2, which is what lets the checks below tell the two origins apart.
  exec("UPDATE threads SET personal_presentation_version_key='personal-presentation-v2' WHERE id=" + std::to_string(t));

  auto child = record(agent(s, "child", 801));
  ASSERT_TRUE(child) << refusal(child);
  EXPECT_TRUE(child->invocation.agent_invoked);
  // The version comes from the source, but the time is that of the child's own creation.
  EXPECT_EQ(pin(child->interaction.id.value), "personal-presentation-v1|" + child->interaction.created_at);
  auto user = record(durable(s, "user", 802));
  ASSERT_TRUE(user) << refusal(user);
  EXPECT_EQ(pin(user->interaction.id.value), "personal-presentation-v2|" + user->interaction.created_at);

  // A legacy source without pin has children without pin, marked legacy.
  const auto u = choosing("personal-presentation-v1");
  // Storing the source pins it like any other, so the pin has to be removed and the legacy mark
  // set by hand to get an old, unpinned source.
  const auto unpinned = source(u, 1, "running");
  exec("DELETE FROM interaction_personal_presentation_pins WHERE interaction_id=" + std::to_string(unpinned) +
       ";INSERT INTO legacy_unpinned_personal_presentation_interactions(interaction_id) VALUES (" +
       std::to_string(unpinned) + ")");
  auto legacy_child = record(agent(unpinned, "child", 803));
  ASSERT_TRUE(legacy_child) << refusal(legacy_child);
  EXPECT_EQ(pin(legacy_child->interaction.id.value), "none");
  EXPECT_EQ(count("legacy_unpinned_personal_presentation_interactions WHERE interaction_id=" +
                  legacy_child->interaction.id.to_string()),
            "1");

  // A reused child whose attachment no longer matches is refused.
  exec("DELETE FROM interaction_personal_presentation_pins WHERE interaction_id=" + child->interaction.id.to_string());
  const auto before = file_state();
  // The call is a plain repeat that would otherwise return the existing child. The attachment is
  // compared on reuse as well, and the message names both the child and the source it should
  // match.
  EXPECT_EQ(refusal(record(agent(s, "child", 801))),
            "presentation|semantic child " + child->interaction.id.to_string() +
                " does not inherit the exact personal presentation attachment of source interaction " +
                std::to_string(s));
  EXPECT_EQ(file_state(), before);
}

TEST_F(PresentationInheritanceTest, AnAgentReplayMarksAUserInvocationWhileItsSourceIsStillActive) {
  const auto t = choosing("personal-presentation-v1");
  const auto s = source(t, 1, "running");
  auto user = record(durable(s, "call", 801));
  ASSERT_TRUE(user) << refusal(user);
  EXPECT_FALSE(user->invocation.agent_invoked);

  // Same source, key and node as the user's call, so no second result is made; the stored row
  // itself turns from user to agent invocation.
  auto marked = record(agent(s, "call", 801));
  ASSERT_TRUE(marked) << refusal(marked);
  EXPECT_EQ(marked->kind, InvocationInsertOutcome::Kind::existing);
  EXPECT_TRUE(marked->invocation.agent_invoked);
  EXPECT_EQ(one("SELECT agent_invoked FROM action_invocations"), "1");

  // Once the source is accepted a user invocation stays the user's.
  const auto done = source(t, 10, "accepted");
  ASSERT_TRUE(record(durable(done, "call", 802)));
  // The replay is still answered with the existing invocation and is not refused; only the mark is
  // withheld because the source is no longer running.
  auto unmarked = record(agent(done, "call", 802));
  ASSERT_TRUE(unmarked) << refusal(unmarked);
  EXPECT_FALSE(unmarked->invocation.agent_invoked);
}

TEST_F(InvocationWritesTest, EightConcurrentReplaysOfOneDurableCallGiveOneInvocation) {
  const auto t = conversation();
  const auto s = source(t, 1, "running");
  // The eight calls are started on one context before it runs, so they can interleave wherever
  // they wait. The lambdas capture by reference, which holds because run() returns only when their
  // work is done and the captured variables outlive it.
  boost::asio::io_context io;
  std::vector<Outcome> outcomes;
  for (int i = 0; i < 8; ++i) {
    vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> {
      auto call = durable(s, "once", 801, 3);
      auto outcome = co_await invocations::insert_action_invocation_with_mode(*store, std::move(call));
      // No lock is taken: run() is called from this thread alone, and the coroutines are spawned
      // on its context. The order of the outcomes is the order of completion.
      outcomes.push_back(std::move(outcome));
    });
  }
  io.run();
  // Checked with ASSERT because front() below needs at least one outcome.
  ASSERT_EQ(outcomes.size(), 8u);
  int created = 0;
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome) << refusal(outcome);
    if (outcome->kind == InvocationInsertOutcome::Kind::created) ++created;
    EXPECT_EQ(outcome->invocation, outcomes.front()->invocation);
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(count("action_invocations"), "1");
  // The source and a single result; a loser of the race that had left its own message behind would
  // make it three.
  EXPECT_EQ(count("interactions WHERE thread_id=" + std::to_string(t)), "2");
}

TEST_F(InvocationWritesTest, AnAbortInALaterStatementLeavesTheFileAsItWas) {
  const auto t = conversation();
  const auto s = source(t, 1, "running");
  const std::vector<ActionInputAttachment> captured = {answer(t, 10, 1), answer(t, 10, 2)};
  commit(captured);
  // Each entry stops a different statement of the write: the invocation row, the receipt, the
  // taking of answers from the draft, and the thread's time. The call has its node and a
  // submission, so that all four are reached.
  const std::vector<std::string> triggers = {
      "BEFORE INSERT ON action_invocations",
      "BEFORE INSERT ON invocation_input_submission_receipts",
      "BEFORE UPDATE ON action_input_drafts",
      "BEFORE UPDATE OF updated_at ON threads",
  };
  const auto before = file_state();
  for (const auto& when : triggers) {
    // In SQLite, RAISE(ABORT) undoes only the statement that fired the trigger; what earlier
    // statements of the transaction wrote would stay. An unchanged snapshot therefore shows that
    // the whole write is rolled back.
    exec("CREATE TRIGGER injected_abort " + when + " BEGIN SELECT RAISE(ABORT,'injected'); END");
    EXPECT_EQ(refusal(record(with_submission(durable(s, "call", 801), captured))), "database|injected") << when;
    // Dropped before the next round, which creates a trigger of the same name. The same key can be
    // used each time because the aborted call left no invocation.
    exec("DROP TRIGGER injected_abort");
    EXPECT_EQ(file_state(), before) << when;
  }
  // Without the trigger the same call goes through.
  ASSERT_TRUE(record(with_submission(durable(s, "call", 801), captured)));
  EXPECT_EQ(draft(t), "2:0");
}

TEST_F(InvocationWritesTest, TheLookupsAnswerForAuthoritativeResultsOnly) {
  const auto t = conversation();
  // The nodes 500 and 600 are given explicitly, since the expected occurrences below spell them
  // out.
  const auto accepted = source(t, 1, "accepted", 500);
  const auto submitted = source(t, 2, "submitted", 600);
  auto child = record(agent(accepted, "child", 801));
  ASSERT_TRUE(child) << refusal(child);
  // Run in place to keep the intermediate outcome local. A lambda that returns a value cannot use
  // ASSERT, so it reports with EXPECT and falls back to 0, an id the later lookups can still be
  // asked about.
  const auto reserved_result = [&] {
    commit({answer(t, 10, 1)});
    auto reserved = record(with_submission(durable(submitted, "user", std::nullopt), {answer(t, 10, 1)}));
    EXPECT_TRUE(reserved) << refusal(reserved);
    return reserved ? reserved->interaction.id.value : 0;
  }();
  // A legacy action keeps one authoritative result; the one before it is
  // history.
  ASSERT_TRUE(record(legacy(accepted, 9)));
  const auto history_result = interaction(t, 10, "not_started");
  // Written by SQL with the lease and agent flags set to 1 and only authoritative at 0. The
  // lookups must still answer false or nothing, so it is the missing authority, and not the other
  // flags, that decides.
  exec(
      "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
      "graph_lease_required,authoritative,agent_invoked) VALUES (" +
      std::to_string(submitted) + ",9," + std::to_string(history_result) + ",'1000',1,0,1)");

  struct Case {
    std::string name;
    std::int64_t id;
    bool agent_child;
    // The occurrence pairs the graph node of the source with the action id, so a call of action 7
    // from the source on node 500 gives {500, 7}.
    std::optional<InvocationGraphOccurrence> occurrence;
    std::optional<InvocationGraphOccurrence> graph_source;
    bool lease;
    std::optional<std::int64_t> prepared;
  };
  // The agent child fills every answer, while the reservation has an occurrence and needs a lease
  // but has neither graph source nor prepared node. The last two cases fix that an id without
  // invocation, even one that does not exist, gets empty answers and no error.
  const std::vector<Case> cases = {
      {"an agent child of an accepted source", child->interaction.id.value, true, {{500, 7}}, {{500, 7}}, true, 801},
      {"a reservation of a submitted source", reserved_result, false, {{600, 7}}, std::nullopt, true, std::nullopt},
      {"a result kept only as history", history_result, false, std::nullopt, std::nullopt, false, std::nullopt},
      {"a source, which is no result", accepted, false, std::nullopt, std::nullopt, false, std::nullopt},
      {"no interaction", 9999, false, std::nullopt, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const InteractionId id{c.id};
    auto agent_child = f::run_async(invocations::is_agent_invoked_child(*store, id));
    auto occurrence = f::run_async(invocations::invocation_graph_occurrence(*store, id));
    auto graph_source = f::run_async(invocations::invocation_graph_source(*store, id));
    auto lease = f::run_async(invocations::invocation_requires_graph_lease(*store, id));
    auto prepared = f::run_async(invocations::prepared_invocation_node(*store, id));
    // Tests only that the five lookups succeeded. A successful answer of false or of no value
    // passes here and is compared below.
    ASSERT_TRUE(agent_child && occurrence && graph_source && lease && prepared) << c.name;
    EXPECT_EQ(*agent_child, c.agent_child) << c.name;
    EXPECT_EQ(*occurrence, c.occurrence) << c.name;
    EXPECT_EQ(*graph_source, c.graph_source) << c.name;
    EXPECT_EQ(*lease, c.lease) << c.name;
    EXPECT_EQ(*prepared, c.prepared) << c.name;
  }
}

}  // namespace action_invocations_writes_test
