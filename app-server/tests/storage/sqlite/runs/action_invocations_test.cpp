/*
 * Checks how invocations of an action, and the input submitted with a message, are stored and read
 * back. The fixtures write rows in plain SQL, and the tests then read them directly on the
 * connection or, for submitted input, also through the store's coroutine. Lookups are scoped by
 * the source's project, or by its thread when it has none, and consider authoritative rows. The
 * last tests need no database: they convert prepared input children and context intents held in
 * memory.
 */
#include "app_server/storage/sqlite/runs/action_invocations.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/storage/sqlite/store.h"
#include "storage/sqlite/product_rows.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/statement.h"

namespace action_invocations_test {

using vostrek::app_server::product::ActionInvocation;
using vostrek::app_server::product::InteractionContextIntent;
using vostrek::app_server::product::InteractionId;
using vostrek::app_server::product::SubmittedInputEvidence;
using vostrek::app_server::storage::StorageError;
using vostrek::graph::ActionId;
using vostrek::graph::InputAction;
using vostrek::graph::InputControl;
using vostrek::graph::InputOption;
using vostrek::graph::InteractionInputChild;
using vostrek::graph::LayerId;
using vostrek::graph::NodeId;
using vostrek::graph::PresentingInputOccurrence;
using vostrek::graph::SubmittedInputDraft;
using vostrek::graph::SubmittedInputValue;
namespace action_invocations = vostrek::app_server::storage::sqlite::action_invocations;

// Adds projects and invocations to the thread and message rows of the base fixture. Whatever a
// test writes must also pass the schema validation at teardown, which is why some rows below need
// companions such as a receipt.
class InvocationsTest : public app_server_product_rows::ProductRowsTest {
 protected:
  // The path is bound once and used for both ?1, so the project's name equals its path.
  std::int64_t project(std::string_view path) {
    auto done =
        connection->execute("INSERT INTO projects(name,path,created_at,updated_at) VALUES (?1,?1,'1000','1000')", path);
    EXPECT_TRUE(done) << done.error().text();
    return connection->last_insert_rowid();
  }

  std::int64_t project_thread(std::int64_t project_id) {
    return thread("in project", "project_id", std::to_string(project_id));
  }

  // A legacy invocation unless `columns` say otherwise.
  void invoke(std::int64_t source, std::int64_t action, std::int64_t result, std::string_view created_at,
              std::string_view columns = "", std::string_view values = "") {
    // Columns and values are spliced in as SQL text and must match in number and order. Text
    // values bring their own quotes, as in "'call-1',55".
    std::string sql = "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at";
    if (!columns.empty()) sql += "," + std::string(columns);
    sql += ") VALUES (" + std::to_string(source) + "," + std::to_string(action) + "," + std::to_string(result) + ",'" +
           std::string(created_at) + "'";
    if (!values.empty()) sql += "," + std::string(values);
    sql += ")";
    auto done = connection->execute(sql);
    ASSERT_TRUE(done) << done.error().text() << "\n" << sql;
  }

  // A keyed user invocation without a prepared node needs its receipt.
  void receipt(std::int64_t result) {
    auto done = connection->execute(
        "INSERT INTO invocation_input_submission_receipts(result_interaction_id,attachments_json) VALUES (?1,'[]')",
        result);
    ASSERT_TRUE(done) << done.error().text();
  }

  // Flattens a failed read and an absent invocation into the same nullopt. The failed read has
  // been recorded as a test failure before that, so an unexpected error cannot pass as "none
  // found".
  std::optional<action_invocations::InvocationWithResult> existing(std::int64_t source, std::int64_t action) {
    auto found = action_invocations::existing_for_action_scope(*connection, InteractionId{source}, action);
    EXPECT_TRUE(found) << found.error().display();
    if (!found) return std::nullopt;
    return std::move(*found);
  }

  // Each invocation as "source:action:result".
  std::vector<std::string> listed(std::int64_t thread_id) {
    auto invocations = action_invocations::fetch_action_invocations(*connection, thread_id);
    EXPECT_TRUE(invocations) << invocations.error().display();
    std::vector<std::string> out;
    if (!invocations) return out;
    for (const auto& invocation : *invocations) {
      out.push_back(std::to_string(invocation.source_interaction_id) + ":" + std::to_string(invocation.action_id) +
                    ":" + std::to_string(invocation.result_interaction_id));
    }
    return out;
  }

  // Builds the same text as listed() from known ids: {1, 2, 5} becomes "1:2:5".
  std::string ids(std::initializer_list<std::int64_t> parts) {
    std::string out;
    for (auto part : parts) out += (out.empty() ? "" : ":") + std::to_string(part);
    return out;
  }
};

TEST_F(InvocationsTest, AnInvocationReadsItsEightColumnsWithTheResultStatusOfTheMomentOfTheRead) {
  const auto t = thread();
  const auto source = interaction(t, 1, "accepted");
  const auto child = interaction(t, 2, "running");
  const auto prepared = interaction(t, 3, "not_started");
  // Two rows that differ in each derived field: this one is started by an agent and has neither
  // key nor node, so it reads as "legacy" and not durable. The next one has the key call-1 and the
  // prepared node 55, which makes it durable.
  invoke(source, 7, child, "2000", "agent_invoked", "1");
  invoke(source, 8, prepared, "2001", "invocation_key,prepared_graph_node_id", "'call-1',55");

  auto read = action_invocations::fetch_action_invocations(*connection, t);
  ASSERT_TRUE(read) << read.error().display();
  const std::vector<ActionInvocation> expected = {
      {source, 7, child, "2000", "running", true, false, "legacy"},
      {source, 8, prepared, "2001", "not_started", false, true, "call-1"},
  };
  EXPECT_EQ(*read, expected);

  // Changes the result message and leaves the invocation row alone. The next read must follow,
  // because the status is taken from the message at read time and is not copied into the
  // invocation.
  exec("UPDATE interactions SET completion_status='accepted',completion_output_json='{}' WHERE id=" +
       std::to_string(child));
  auto again = action_invocations::fetch_action_invocations(*connection, t);
  ASSERT_TRUE(again) << again.error().display();
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0].result_completion_status, "accepted");
}

// The prepared nodes of a list of results in one statement: only results
// with one are entries, each its single read's node.
TEST_F(InvocationsTest, ThePreparedNodesOfAListAreThoseOfTheirSingleReads) {
  const auto t = thread();
  const auto source = interaction(t, 1, "accepted");
  const auto child = interaction(t, 2, "running");
  const auto prepared = interaction(t, 3, "not_started");
  invoke(source, 7, child, "2000", "agent_invoked", "1");
  invoke(source, 8, prepared, "2001", "invocation_key,prepared_graph_node_id", "'call-1',55");
  // Four ids of which one qualifies: the source is no invocation's result, the child's invocation
  // has no prepared node, and the last id has no row at all.
  const std::vector<InteractionId> ids = {InteractionId{source}, InteractionId{child}, InteractionId{prepared},
                                          InteractionId{prepared + 100}};
  auto listed = action_invocations::prepared_invocation_nodes_on(*connection, ids);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(*listed, (std::map<InteractionId, std::int64_t>{{InteractionId{prepared}, 55}}));
  for (const InteractionId id : ids) {
    auto single = action_invocations::prepared_invocation_node_on(*connection, id);
    ASSERT_TRUE(single) << single.error().display();
    // The list read leaves out ids without a node, while the single read returns nullopt for them.
    // Both count as success, so the two answers are compared by treating a missing entry as
    // nullopt.
    EXPECT_EQ(*single, listed->contains(id) ? std::optional<std::int64_t>(listed->at(id)) : std::nullopt) << id.value;
  }
}

TEST_F(InvocationsTest, AnUnreadableInvocationRowIsADatabaseError) {
  // Each row departs in one place from a readable one: a missing key column, a misnamed durable
  // column, text for the source id, a null status, text for the agent flag and a null key. A
  // single bad column is enough to refuse the row.
  const std::vector<std::string> rows = {
      // No column named invocation_key.
      "SELECT 1,2,3,'1000','accepted',0,0 AS durable",
      "SELECT 1,2,3,'1000','accepted',0,0 AS durable_node,'legacy' AS invocation_key",
      "SELECT 'one',2,3,'1000','accepted',0,0 AS durable,'legacy' AS invocation_key",
      "SELECT 1,2,3,'1000',NULL,0,0 AS durable,'legacy' AS invocation_key",
      "SELECT 1,2,3,'1000','accepted','yes',0 AS durable,'legacy' AS invocation_key",
      "SELECT 1,2,3,'1000','accepted',0,0 AS durable,NULL AS invocation_key",
  };
  for (const auto& sql : rows) {
    auto statement = connection->prepare(sql);
    ASSERT_TRUE(statement) << statement.error().text();
    auto row = statement->step();
    ASSERT_TRUE(row && *row) << sql;
    auto read = action_invocations::invocation_from_row(**row);
    ASSERT_FALSE(read) << sql;
    EXPECT_EQ(read.error().kind(), StorageError::Kind::database) << sql << ": " << read.error().display();
  }
}

TEST_F(InvocationsTest, AnInvocationWhoseResultRowIsMissingIsADatabaseError) {
  // The row itself decodes; it is the result id 999 that has no interaction. An invocation
  // pointing at nothing is reported as an error and not as an absent result.
  auto statement = connection->prepare("SELECT 1,2,999,'1000','accepted',0,0 AS durable,'legacy' AS invocation_key");
  ASSERT_TRUE(statement) << statement.error().text();
  auto row = statement->step();
  ASSERT_TRUE(row && *row);
  auto read = action_invocations::invocation_with_result(*connection, **row);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), StorageError::Kind::database) << read.error().display();
}

TEST_F(InvocationsTest, TheLegacyInvocationOfAnActionIsFoundAnywhereInTheSourcesScope) {
  const auto p = project("/work/p");
  const auto a = project_thread(p);
  const auto a1 = interaction(a, 1, "accepted");
  const auto a2 = interaction(a, 2, "stopped");
  // The one legacy invocation of action 7 in project p. It is created at 3000, later than the one
  // in the thread without a project, so a lookup that mixed the two scopes would pick the wrong
  // row.
  invoke(a1, 7, a2, "3000");
  exec("INSERT INTO interaction_stop_requests(interaction_id,error) VALUES (" + std::to_string(a2) + ",'stopped')");
  const auto b = project_thread(p);
  const auto b1 = interaction(b, 1, "accepted");
  const auto b2 = interaction(b, 2, "not_started");
  // Carries a key, so the lookup for action 9 must pass over it even though its source is the very
  // interaction asked about.
  invoke(b1, 9, b2, "1000", "invocation_key", "'call-9'");
  receipt(b2);
  const auto c = thread("alone");
  const auto c1 = interaction(c, 1, "accepted");
  const auto c2 = interaction(c, 2, "accepted", "completion_output_json", "'{}'");
  invoke(c1, 7, c2, "1000");
  const auto d = thread("other alone");
  const auto d1 = interaction(d, 1, "accepted");
  const auto q = project("/work/q");
  const auto e = project_thread(q);
  const auto e1 = interaction(e, 1, "accepted");

  struct Case {
    std::int64_t source;
    std::int64_t action;
    std::optional<std::int64_t> result;
  };
  // A scope is the whole project of the source's thread, so b1 finds the result a2 from the other
  // thread. Threads without a project do not share a scope with each other: d1 finds nothing
  // although c1 has invoked the same action.
  const std::vector<Case> cases = {
      {a1, 7, a2},            // the source itself
      {b1, 7, a2},            // another thread of the same project
      {c1, 7, c2},            // a thread without a project: its own
      {d1, 7, std::nullopt},  // another thread without a project is another scope
      {e1, 7, std::nullopt},  // another project
      {b1, 9, std::nullopt},  // a keyed invocation is never the scope's
      {a1, 8, std::nullopt},  // another action
      {999, 7, std::nullopt},
  };
  for (const auto& one : cases) {
    const auto found = existing(one.source, one.action);
    // Ends the test on a mismatch, so below this line found and one.result are either both set or
    // both empty.
    ASSERT_EQ(found.has_value(), one.result.has_value()) << one.source << " " << one.action;
    if (!found) continue;
    EXPECT_EQ(found->first.result_interaction_id, *one.result) << one.source;
    EXPECT_EQ(found->second.id.value, *one.result) << one.source;
  }

  // The result comes with the interaction read: stop request and status.
  const auto found = existing(b1, 7);
  ASSERT_TRUE(found);
  // Asked from b1, the answer still names a1 as the source: the lookup returns the stored
  // invocation and does not rewrite it for the asker.
  EXPECT_EQ(found->first, (ActionInvocation{a1, 7, a2, "3000", "stopped", false, false, "legacy"}));
  EXPECT_EQ(found->second.thread_id, a);
  EXPECT_EQ(found->second.completion_status, vostrek::app_server::product::RunStatus::stopped);
  EXPECT_TRUE(found->second.stop_requested);
  EXPECT_EQ(found->second.stop_error, "stopped");
}

// Four invocations of action 5 compete in one thread. The winner is decided first by authority,
// then by the earliest creation time, then by the lower source id.
TEST_F(InvocationsTest, TheEarliestAuthoritativeLegacyInvocationWinsThenTheLowerSource) {
  const auto t = thread();
  const auto s1 = interaction(t, 1, "accepted");
  const auto s2 = interaction(t, 2, "accepted");
  const auto s3 = interaction(t, 3, "accepted");
  const auto s4 = interaction(t, 4, "accepted");
  const auto r1 = interaction(t, 5);
  const auto r2 = interaction(t, 6);
  const auto r3 = interaction(t, 7);
  const auto r4 = interaction(t, 8);
  // Durable ones stand beside the scope's one node-owned authority.
  invoke(s2, 5, r1, "2000", "prepared_graph_node_id", "101");
  // Ties with the row above at 2000 but has the lower source, s1 against s2. It is inserted
  // second, so an order by insertion would give the wrong winner.
  invoke(s1, 5, r2, "2000", "prepared_graph_node_id", "102");
  invoke(s3, 5, r3, "1000", "authoritative", "0");  // earliest, but history only
  // Belongs to the source the lookup is made for, yet loses at 2500 against 2000: the asking
  // interaction gets no preference.
  invoke(s4, 5, r4, "2500");

  const auto found = existing(s4, 5);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, (ActionInvocation{s1, 5, r2, "2000", "not_started", false, true, "legacy"}));
  EXPECT_EQ(found->second.id.value, r2);
}

// The invocations are written in an order unlike the expected one, so a list in plain insertion
// order would fail. All of them share the same creation time, which rules that out as the sort
// key.
TEST_F(InvocationsTest, AThreadListsTheAuthoritativeInvocationsOfItsProjectByThreadThenSequenceThenAction) {
  const auto p = project("/work/p");
  const auto a = project_thread(p);
  const auto a1 = interaction(a, 1, "accepted");
  const auto a2 = interaction(a, 2, "accepted");
  const auto a3 = interaction(a, 3);
  const auto a4 = interaction(a, 4);
  const auto a5 = interaction(a, 5);
  const auto a6 = interaction(a, 6);
  const auto b = project_thread(p);
  const auto b1 = interaction(b, 1, "accepted");
  const auto b2 = interaction(b, 2);
  const auto b3 = interaction(b, 3);
  const auto c = thread("alone");
  const auto c1 = interaction(c, 1, "accepted");
  const auto c2 = interaction(c, 2);
  const auto q = project("/work/q");
  const auto e = project_thread(q);
  const auto e1 = interaction(e, 1, "accepted");
  const auto e2 = interaction(e, 2);

  invoke(b1, 3, b2, "1000");
  invoke(a2, 1, a3, "1000");
  invoke(a1, 9, a4, "1000");
  invoke(a1, 2, a5, "1000");
  // Not authoritative, so it is missing from the list although its source, thread and project all
  // qualify.
  invoke(a2, 4, a6, "1000", "authoritative", "0");
  invoke(b1, 4, b3, "1000");
  invoke(c1, 2, c2, "1000");
  invoke(e1, 2, e2, "1000");

  // Within thread a, message a1 comes first with actions 2 and 9, then a2 with action 1. The
  // sequence of the source outranks the action number. Thread b follows with actions 3 and 4.
  const std::vector<std::string> project_list = {ids({a1, 2, a5}), ids({a1, 9, a4}), ids({a2, 1, a3}), ids({b1, 3, b2}),
                                                 ids({b1, 4, b3})};
  // Asking for b or for a gives the same list, since both stand for project p. The thread without
  // a project gets its own invocations, and an unknown thread an empty list rather than an error.
  EXPECT_EQ(listed(b), project_list);
  EXPECT_EQ(listed(a), project_list);
  EXPECT_EQ(listed(c), (std::vector<std::string>{ids({c1, 2, c2})}));
  EXPECT_EQ(listed(e), (std::vector<std::string>{ids({e1, 2, e2})}));
  EXPECT_TRUE(listed(999).empty());
}

// Writes the two kinds of rows evidence is put together from: one send attempt per message, which
// holds the state, and one snapshot per answered question. A snapshot alone would have no state to
// report.
class SubmittedInputEvidenceTest : public InvocationsTest {
 protected:
  static constexpr std::string_view pick_action =
      R"({"control":"multi_select","prompt":"Pick","options":[{"key":"a","label":"A"},{"key":"b","label":"B"}]})";
  static constexpr std::string_view text_action = R"({"control":"text","prompt":"Why?"})";

  // Hides the base fixture's attempt(), which writes to another table. The thread comes before the
  // interaction in the parameters but after it in the statement, so the bound values are swapped
  // on purpose.
  void attempt(std::int64_t thread_id, std::int64_t interaction_id, std::string_view state) {
    auto done = connection->execute(
        "INSERT INTO interaction_submitted_input_attempts"
        "(interaction_id,thread_id,draft_revision,authority_digest,semantic_digest,state,created_at)"
        " VALUES (?1,?2,1,'sha256:authority','sha256:semantic',?3,'1000')",
        interaction_id, thread_id, state);
    ASSERT_TRUE(done) << done.error().text();
  }

  // A question is identified by node, layer and action together. source_node is not part of that
  // identity and comes back as a separate field of the evidence.
  void snapshot(std::int64_t interaction_id, std::int64_t node, std::int64_t layer, std::int64_t action,
                std::int64_t source_node, std::string_view action_json, std::string_view value_json) {
    auto done = connection->execute(
        "INSERT INTO interaction_submitted_input_attachments"
        "(interaction_id,presenting_interaction_node_id,presenting_layer_id,action_id,source_node_id,"
        "action_json,value_json,committed_at) VALUES (?1,?2,?3,?4,?5,?6,?7,'1000')",
        interaction_id, node, layer, action, source_node, action_json, value_json);
    ASSERT_TRUE(done) << done.error().text();
  }

  // Goes through the store's public coroutine instead of the connection. io.run() finishes the
  // coroutine before future.get() asks for the value, so get() does not block, and an exception
  // thrown inside would surface there.
  std::expected<std::vector<SubmittedInputEvidence>, StorageError> evidence_through_store(std::int64_t id) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<std::expected<std::vector<SubmittedInputEvidence>, StorageError>> {
          const InteractionId interaction{id};
          co_return co_await store->submitted_input_evidence(interaction);
        },
        boost::asio::use_future);
    io.run();
    return future.get();
  }
};

TEST_F(SubmittedInputEvidenceTest, TheSnapshotsOfAMessageReadByOccurrenceWithTheStateOfItsSend) {
  const auto t = thread();
  const auto sent = interaction(t, 1, "submitted");
  const auto plain = interaction(t, 2, "accepted", "completion_output_json", "'{}'");
  attempt(t, sent, "bound");
  // The three snapshots are written in the order 20, 10/2, 10/1, the reverse of the order they
  // must be read in.
  snapshot(sent, 20, 1, 3, 40, text_action, R"({"text":"   "})");
  snapshot(sent, 10, 2, 1, 41, pick_action, R"({"selectedKeys":["b","a"]})");
  snapshot(sent, 10, 1, 9, 42, text_action, R"({"text":"because"})");

  auto read = evidence_through_store(sent);
  ASSERT_TRUE(read) << read.error().display();
  const InputAction why{.control = InputControl::text, .prompt = "Why?"};
  const InputOption a{.key = "a", .label = "A"};
  const InputOption b{.key = "b", .label = "B"};
  const InputAction pick{.control = InputControl::multi_select, .prompt = "Pick", .options = {a, b}};
  auto draft = [](std::int64_t node, std::int64_t layer, std::int64_t action, InputAction question,
                  SubmittedInputValue value) {
    return SubmittedInputDraft{NodeId::unchecked(node), LayerId::unchecked(layer), ActionId::unchecked(action),
                               std::move(question), std::move(value)};
  };
  // Sorted by node, then layer, then action: action 9 on layer 1 precedes action 1 on layer 2. The
  // selection keeps the submitted order b, a rather than that of the options, and the three blanks
  // come back untrimmed. The state "bound" of the one attempt is repeated on each entry.
  const std::vector<SubmittedInputEvidence> expected = {
      {draft(10, 1, 9, why, SubmittedInputValue::text("because")), 42, "bound"},
      {draft(10, 2, 1, pick, SubmittedInputValue::selection({b, a})), 41, "bound"},
      {draft(20, 1, 3, why, SubmittedInputValue::text("   ")), 40, "bound"},
  };
  EXPECT_EQ(*read, expected);

  // A message without submitted input and an id without a message both give an empty list, so this
  // read cannot be used to check that a message exists.
  auto none = evidence_through_store(plain);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->empty());
  auto unknown = evidence_through_store(999);
  ASSERT_TRUE(unknown) << unknown.error().display();
  EXPECT_TRUE(unknown->empty());

  // The list read: the same snapshots in the same order under their
  // message, and no entry for the others.
  const std::vector<InteractionId> ids = {InteractionId{plain}, InteractionId{999}, InteractionId{sent}};
  auto listed = action_invocations::fetch_submitted_input_evidence_of(*connection, ids);
  ASSERT_TRUE(listed) << listed.error().display();
  // A map entry means that at least one snapshot was found. Callers have to treat a missing id as
  // "no evidence" and not index it blindly.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(InteractionId{sent}), expected);
}

// One damaged snapshot between two readable ones. The read returns an error and no partial list,
// so nobody can mistake the remaining answers for the complete set.
TEST_F(SubmittedInputEvidenceTest, OneUnreadableSnapshotFailsTheWholeRead) {
  const auto t = thread();
  const auto sent = interaction(t, 1, "submitted");
  attempt(t, sent, "preparing");
  snapshot(sent, 10, 1, 1, 40, text_action, R"({"text":"fine"})");
  // The JSON ends right after "prompt":, so the column holds text that SQLite returns without
  // trouble and that fails only when parsed. That makes it a serialization error and not a
  // database error.
  snapshot(sent, 10, 1, 2, 40, R"({"control":"text","prompt":)", R"({"text":"fine"})");
  snapshot(sent, 10, 1, 3, 40, text_action, R"({"text":"fine"})");

  auto read = evidence_through_store(sent);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), StorageError::Kind::serialization) << read.error().display();

  // The direct read on the connection must report the same kind of error as the store's coroutine
  // does.
  auto on_session = action_invocations::fetch_submitted_input_evidence(*connection, InteractionId{sent});
  ASSERT_FALSE(on_session);
  EXPECT_EQ(on_session.error().kind(), StorageError::Kind::serialization);
}

TEST_F(SubmittedInputEvidenceTest, EvidenceReadsItsSourceNodeAndStateByName) {
  // The question and the answer are valid in all three rows. What fails is the source node, first
  // missing and then text, and last the null state. Those are faults of the columns, hence a
  // database error where broken JSON gives a serialization error.
  const std::vector<std::string> rows = {
      // Named columns of the submitted input first, then these two.
      "SELECT 1 AS presenting_interaction_node_id,1 AS presenting_layer_id,1 AS action_id,"
      "'{\"control\":\"text\",\"prompt\":\"p\"}' AS action_json,'{\"text\":\"t\"}' AS value_json,'bound' AS state",
      "SELECT 1 AS presenting_interaction_node_id,1 AS presenting_layer_id,1 AS action_id,"
      "'{\"control\":\"text\",\"prompt\":\"p\"}' AS action_json,'{\"text\":\"t\"}' AS value_json,"
      "'node' AS source_node_id,'bound' AS state",
      "SELECT 1 AS presenting_interaction_node_id,1 AS presenting_layer_id,1 AS action_id,"
      "'{\"control\":\"text\",\"prompt\":\"p\"}' AS action_json,'{\"text\":\"t\"}' AS value_json,"
      "4 AS source_node_id,NULL AS state",
  };
  for (const auto& sql : rows) {
    auto statement = connection->prepare(sql);
    ASSERT_TRUE(statement) << statement.error().text();
    auto row = statement->step();
    ASSERT_TRUE(row && *row) << sql;
    auto read = action_invocations::evidence_from_row(**row);
    ASSERT_FALSE(read) << sql;
    EXPECT_EQ(read.error().kind(), StorageError::Kind::database) << sql << ": " << read.error().display();
  }
}

TEST_F(InvocationsTest, CommittedAttachmentRowsAreKeptForTheRequestedOccurrencesInTheirOrder) {
  const auto t = thread();
  interaction(t, 1, "accepted", "completion_output_json", "'{}'");
  exec("INSERT INTO action_input_drafts(thread_id,revision,updated_at) VALUES (" + std::to_string(t) + ",1,'1000')");
  // Each string fills three columns of the statement at once: node, layer and action.
  for (const auto* occurrence : {"1,1,1", "1,1,2", "2,1,1"}) {
    exec(
        "INSERT INTO action_input_attachments(thread_id,presenting_interaction_node_id,presenting_layer_id,action_id,"
        "source_node_id,action_json,value_json,committed_at) VALUES (" +
        std::to_string(t) + "," + occurrence + ",5,'{}','{}','1000')");
  }
  auto occurrence = [](std::int64_t node, std::int64_t layer, std::int64_t action) {
    return PresentingInputOccurrence{NodeId::unchecked(node), LayerId::unchecked(layer), ActionId::unchecked(action)};
  };
  // A list that is present but empty asks for nothing and keeps no row, whereas nullopt sets no
  // limit and keeps them all. Confusing the two would turn "none" into "everything".
  const std::vector<PresentingInputOccurrence> none;
  const std::vector<PresentingInputOccurrence> two = {occurrence(2, 1, 1), occurrence(1, 1, 1)};
  const std::vector<PresentingInputOccurrence> other_layer = {occurrence(1, 2, 1)};
  // The requested occurrences are spans into the vectors above and own nothing, so those vectors
  // have to outlive the table.
  struct Case {
    std::string name;
    action_invocations::RequestedOccurrences requested;
    std::vector<std::string> kept;
  };
  // The request filters and does not sort: asked for 2.1.1 before 1.1.1, the rows still come in
  // the statement's order. An occurrence matches on all three parts, so 1.2.1 does not find 1.1.1.
  const std::vector<Case> cases = {
      {"no list", std::nullopt, {"1.1.1", "1.1.2", "2.1.1"}},
      {"empty list", std::span(none), {}},
      {"two, asked out of order", std::span(two), {"1.1.1", "2.1.1"}},
      {"another layer", std::span(other_layer), {}},
  };
  // Stands in for a real row reader and turns a row into text such as "1.1.2". Its error type is
  // the one kept_committed_attachments returns, so a failure while reading a kept row can be
  // passed on.
  auto read = [](const vostrek::sqlite::Row& row) -> std::expected<std::string, StorageError> {
    std::string out;
    for (int i = 0; i < 3; ++i) {
      auto value = row.get<std::int64_t>(i);
      if (!value) return std::unexpected(StorageError::database(std::move(value.error())));
      out += (i == 0 ? "" : ".") + std::to_string(*value);
    }
    return out;
  };
  for (const auto& one : cases) {
    // Prepared anew for each case, because reading the rows uses the statement up.
    auto statement = connection->query(
        "SELECT presenting_interaction_node_id,presenting_layer_id,action_id FROM action_input_attachments "
        "WHERE thread_id=?1 ORDER BY presenting_interaction_node_id,presenting_layer_id,action_id",
        t);
    ASSERT_TRUE(statement) << statement.error().text();
    auto kept = action_invocations::kept_committed_attachments(*statement, one.requested, read);
    ASSERT_TRUE(kept) << one.name << ": " << kept.error().display();
    EXPECT_EQ(*kept, one.kept) << one.name;
  }

  // Rows whose occurrence cannot be read are left behind when a list is
  // given; without one every row goes.
  const std::vector<PresentingInputOccurrence> first = {occurrence(1, 1, 1)};
  // The action is text in the first row and missing in the second, and the layer is null in the
  // third. An occurrence that cannot be read matches no request.
  for (const auto* sql : {"SELECT 1 AS presenting_interaction_node_id,1 AS presenting_layer_id,'one' AS action_id",
                          "SELECT 1 AS presenting_interaction_node_id,1 AS presenting_layer_id",
                          "SELECT 1 AS presenting_interaction_node_id,NULL AS presenting_layer_id,1 AS action_id"}) {
    auto statement = connection->prepare(sql);
    ASSERT_TRUE(statement) << statement.error().text();
    auto row = statement->step();
    ASSERT_TRUE(row && *row) << sql;
    // The answer is a plain bool, so an unreadable occurrence is skipped quietly here. Without a
    // list the occurrence does not matter, and the same row is kept.
    EXPECT_FALSE(action_invocations::keeps_committed_attachment(**row, std::span(first))) << sql;
    EXPECT_TRUE(action_invocations::keeps_committed_attachment(**row, std::nullopt)) << sql;
  }
}

// The conversion keeps the order it is given. The children come with ids 2 and 1 and nodes 30 and
// 10, so sorting by either would swap the two drafts.
TEST(InvocationConversions, APreparedInputsChildrenBecomeDraftsInTheirOrder) {
  const InputOption yes{.key = "yes", .label = "Yes", .extra = {{"hint", nlohmann::json("sure")}}};
  const InputAction confirm{.control = InputControl::single_select, .prompt = "Go?", .options = {yes}};
  // A minimum of selections on a text question has to pass through unchanged, as does the extra
  // "hint" of the option above: the action is carried over whole.
  const InputAction why{.control = InputControl::text, .prompt = "Why?", .minimum_selections = 2};
  const std::vector<InteractionInputChild> children = {
      {.id = vostrek::graph::InteractionInputChildId::unchecked(2),
       .parent_interaction_node_id = NodeId::unchecked(90),
       .occurrence = {NodeId::unchecked(30), LayerId::unchecked(4), ActionId::unchecked(8)},
       .source_node_id = NodeId::unchecked(31),
       .action = confirm,
       .value = SubmittedInputValue::selection({yes}),
       .attempt_key = "k",
       .authority_digest = "sha256:a",
       .semantic_digest = "sha256:s"},
      {.id = vostrek::graph::InteractionInputChildId::unchecked(1),
       .parent_interaction_node_id = NodeId::unchecked(90),
       .occurrence = {NodeId::unchecked(10), LayerId::unchecked(1), ActionId::unchecked(2)},
       .source_node_id = NodeId::unchecked(11),
       .action = why,
       .value = SubmittedInputValue::text(" as typed "),
       .attempt_key = "k",
       .authority_digest = "sha256:a",
       .semantic_digest = "sha256:s"},
  };
  // A draft keeps the occurrence, the action and the value. The parent node 90, the source nodes,
  // the attempt key and both digests have no place in it. The blanks around "as typed" remain.
  const std::vector<SubmittedInputDraft> expected = {
      {NodeId::unchecked(30), LayerId::unchecked(4), ActionId::unchecked(8), confirm,
       SubmittedInputValue::selection({yes})},
      {NodeId::unchecked(10), LayerId::unchecked(1), ActionId::unchecked(2), why,
       SubmittedInputValue::text(" as typed ")},
  };
  EXPECT_EQ(action_invocations::drafts_from_input_children(children), expected);
  EXPECT_TRUE(action_invocations::drafts_from_input_children({}).empty());
}

// Each annotation becomes a row that repeats the three ids of its target. The intents have two,
// none and one annotation, which makes 2 + 0 + 1 = 3 rows, and a target without annotations leaves
// no trace.
TEST(InvocationConversions, ContextIntentsFlattenIntoOneRowPerAnnotation) {
  auto target = [](std::int64_t node, std::int64_t source, std::int64_t layer) {
    return vostrek::graph::InteractionContextTarget{NodeId::unchecked(node), NodeId::unchecked(source),
                                                    LayerId::unchecked(layer)};
  };
  const std::vector<InteractionContextIntent> intents = {
      {target(5, 1, 2), {"second look", "first"}},
      {target(6, 1, 2), {}},
      {target(4, 3, 1), {"only"}},
  };
  using Row = action_invocations::ContextAnnotationRow;
  // The given order holds both between intents and within one: "second look" stays before "first",
  // and node 4 stays last although it is the lowest.
  const std::vector<Row> expected = {
      {NodeId::unchecked(5), NodeId::unchecked(1), LayerId::unchecked(2), "second look"},
      {NodeId::unchecked(5), NodeId::unchecked(1), LayerId::unchecked(2), "first"},
      {NodeId::unchecked(4), NodeId::unchecked(3), LayerId::unchecked(1), "only"},
  };
  EXPECT_EQ(action_invocations::context_annotation_rows(intents), expected);
}

}  // namespace action_invocations_test
