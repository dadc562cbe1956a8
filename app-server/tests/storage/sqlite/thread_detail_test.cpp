/*
 * Exercises the reads behind a thread's detail and behind the history handed to a running turn, on
 * rows written with plain SQL. The helpers insert through `connection`, while the reads go through
 * `*store` as coroutines that `run` drives to their end, so both sides must see the same database.
 * Results are compared as id lists in order, which checks selection and sorting at once. Three
 * tests spoil a row or a reference on purpose and put it back as their last step.
 */
#include "app_server/storage/sqlite/thread_detail.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app_server/storage/sqlite/runs/approvals.h"
#include "app_server/storage/sqlite/store.h"
#include "product_rows.h"
#include "support/json/record.h"
#include "support/sqlite/connection.h"

namespace thread_detail_rows_test {

namespace product = vostrek::app_server::product;
namespace thread_detail = vostrek::app_server::storage::sqlite::thread_detail;
namespace approvals = vostrek::app_server::storage::sqlite::approvals;
using product::InteractionId;
using product::ThreadHistoryEntry;
using thread_detail::ThreadRows;
using vostrek::app_server::storage::StorageError;

// Adds the inserts and reads these tests share to the base fixture, which supplies `store`,
// `connection`, `exec`, `thread` and `interaction`. Optional columns and values travel as two SQL
// fragments that must list the same number of items in the same order.
class ThreadDetailRowsTest : public app_server_product_rows::ProductRowsTest {
 protected:
  // Blocks until the coroutine made by `make` has finished, so a lambda may capture the caller's
  // locals by reference. T can't be deduced from `make`, hence callers spell out the full result
  // type. An exception thrown in the coroutine comes out of `get`.
  template <class T, class Make>
  T run(Make make) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, make(), boost::asio::use_future);
    // Returns when the context has no work left, which here means the coroutine is done. The
    // future is then ready; asking it before this call would wait forever, since nothing else runs
    // the context.
    io.run();
    return done.get();
  }

  std::expected<std::optional<ThreadRows>, StorageError> load(std::int64_t thread_id) {
    return run<std::expected<std::optional<ThreadRows>, StorageError>>(
        [&] { return thread_detail::load_thread(*store, thread_id); });
  }

  // Turns a failed read or an absent thread into a recorded test failure plus an empty ThreadRows,
  // so the caller carries on without dereferencing nothing. ASSERT macros are no choice here,
  // because they need a function that returns void.
  ThreadRows loaded(std::int64_t thread_id) {
    auto rows = load(thread_id);
    EXPECT_TRUE(rows) << rows.error().display();
    EXPECT_TRUE(rows && *rows) << "thread " << thread_id << " not found";
    if (!rows || !*rows) return {};
    return std::move(**rows);
  }

  // `running` is the interaction the history is read for, which the read leaves out. A failed read
  // is recorded and gives an empty list, so a test that expects an empty history still fails on an
  // error.
  std::vector<ThreadHistoryEntry> history(std::int64_t thread_id, std::int64_t running) {
    auto read = run<std::expected<std::vector<ThreadHistoryEntry>, StorageError>>(
        [&] { return thread_detail::accepted_thread_history(*store, thread_id, InteractionId{running}); });
    EXPECT_TRUE(read) << read.error().display();
    return read ? *read : std::vector<ThreadHistoryEntry>{};
  }

  std::int64_t project(std::string_view path) {
    // Binds the path to both name and path. The new id must be taken right after this insert, on
    // the same connection, before another insert replaces it.
    auto done =
        connection->execute("INSERT INTO projects(name,path,created_at,updated_at) VALUES (?1,?1,'1000','1000')", path);
    EXPECT_TRUE(done) << done.error().text();
    return connection->last_insert_rowid();
  }

  std::int64_t project_thread(std::int64_t project_id, std::string_view title = "in project") {
    return thread(title, "project_id", std::to_string(project_id));
  }

  // A thread with its first message (every stored thread has one).
  std::int64_t conversation(std::string_view title, std::string_view columns = "", std::string_view values = "") {
    const auto id = thread(title, columns, values);
    interaction(id, 1, "accepted", "completion_output_json", "'{}'");
    return id;
  }

  // An accepted turn with a graph node and an output.
  std::int64_t turn(std::int64_t thread_id, std::int64_t sequence, std::int64_t node,
                    std::string_view output_sql = "'{}'") {
    // `output_sql` is pasted as an SQL expression, not as a value: JSON text has to bring its own
    // quotes, and a plain NULL stores a null output.
    return interaction(thread_id, sequence, "accepted", "graph_node_id,completion_output_json",
                       std::to_string(node) + "," + std::string(output_sql));
  }

  // Derives the times from the number, so attempt 3 runs from '1003' to '2003'. The numbers may be
  // inserted in another order, which lets a test tell the highest number from the last row
  // written.
  void attempt(std::int64_t interaction_id, std::int64_t number) {
    exec(
        "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,finished_at,family_id,"
        "family_revision,harness_configuration_name,harness_configuration_revision,harness_configuration_digest,"
        "provider_id,adapter_id,adapter_implementation_version,model_id,access_contract,outcome,effect_boundary) "
        "VALUES (" +
        std::to_string(interaction_id) + "," + std::to_string(number) + ",'" + std::to_string(1000 + number) + "','" +
        std::to_string(2000 + number) +
        "',7,3,'codex-basic',2,'sha256:harness','codex','codex-cli',4,'gpt-5','cli','model_failed','none')");
  }

  void invoke(std::int64_t source, std::int64_t action, std::int64_t result, std::string_view created_at,
              std::string_view columns = "", std::string_view values = "") {
    // The three ids and the time are written for each invocation; further columns are appended to
    // both halves of the statement, so a test can set `agent_invoked` or `authoritative` and leave
    // the rest to the table's defaults.
    std::string sql = "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at";
    if (!columns.empty()) sql += "," + std::string(columns);
    sql += ") VALUES (" + std::to_string(source) + "," + std::to_string(action) + "," + std::to_string(result) + ",'" +
           std::string(created_at) + "'";
    if (!values.empty()) sql += "," + std::string(values);
    sql += ")";
    exec(sql);
  }

  // Encodes the action with the storage module's own `approvals::json`, so the stored text has the
  // form that module writes. The placeholders are out of order in the SQL: ?4 is the action and ?3
  // the time. A failed ASSERT leaves this helper, not the calling test.
  void approval(std::string_view request_id, std::int64_t interaction_id, std::string_view created_at) {
    auto action = approvals::json(vostrek::app_server::approval::ApprovalAction{
        vostrek::app_server::approval::ApprovalAction::Command{.command = "git status", .working_directory = "/work"}});
    ASSERT_TRUE(action) << action.error().display();
    auto done = connection->execute(
        "INSERT INTO approval_requests(request_id,interaction_id,complete_call_id,harness_session_id,title,reason,"
        "action_json,scope_keys_json,scope_description,created_at,expires_at) VALUES (?1,?2,'call','session','Run',"
        "'asks',?4,'[]','git',?3,NULL)",
        request_id, interaction_id, created_at, *action);
    ASSERT_TRUE(done) << done.error().text();
  }

  void conversation_import(std::string_view import_id, std::string_view state) {
    exec(
        "INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,created_at) "
        "VALUES ('" +
        std::string(import_id) + "','00',1,'{}','{}','" + std::string(state) + "','1000')");
  }

  // Keeps the order of the rows, so comparing with an expected list also checks how the read
  // sorts.
  static std::vector<std::int64_t> ids_of(const std::vector<product::Interaction>& interactions) {
    std::vector<std::int64_t> ids;
    for (const auto& interaction : interactions) ids.push_back(interaction.id.value);
    return ids;
  }
  // Each invocation as "source:action:result".
  static std::vector<std::string> ids_of(const std::vector<product::ActionInvocation>& invocations) {
    std::vector<std::string> out;
    for (const auto& invocation : invocations) {
      out.push_back(std::to_string(invocation.source_interaction_id) + ":" + std::to_string(invocation.action_id) +
                    ":" + std::to_string(invocation.result_interaction_id));
    }
    return out;
  }
  static std::string ids(std::int64_t source, std::int64_t action, std::int64_t result) {
    return std::to_string(source) + ":" + std::to_string(action) + ":" + std::to_string(result);
  }
};

TEST_F(ThreadDetailRowsTest, OnlyVisibleThreadsAreFoundArchivedOnesIncluded) {
  conversation_import("staging-import", "staging");
  conversation_import("published-import", "published");
  exec("UPDATE conversation_imports SET published_at='1001' WHERE id='published-import'");
  const auto staging = conversation("staging", "conversation_import_id", "'staging-import'");
  const auto published = conversation("published", "conversation_import_id", "'published-import'");
  const auto archived = conversation("archived");
  exec("UPDATE threads SET archived_at='2026-12-19T10:00:00.000Z' WHERE id=" + std::to_string(archived));

  struct Case {
    std::string name;
    std::int64_t id;
    bool found;
  };
  const std::vector<Case> cases = {
      {"a thread of a staging import", staging, false}, {"a thread of a published import", published, true},
      {"an archived thread", archived, true},           {"the personal presentation profile thread", -1, false},
      {"no thread at all", archived + 100, false},
  };
  // An invisible or unknown thread is a successful read with an empty optional, not an error. The
  // result is therefore asserted first, and whether a thread was found is compared separately.
  for (const auto& c : cases) {
    auto rows = load(c.id);
    ASSERT_TRUE(rows) << c.name << ": " << rows.error().display();
    EXPECT_EQ(rows->has_value(), c.found) << c.name;
  }
  EXPECT_EQ(loaded(archived).thread.archived_at, std::optional<std::string>("2026-12-19T10:00:00.000Z"));

  // Once the import is published its thread is found.
  exec("UPDATE conversation_imports SET state='published',published_at='1002' WHERE id='staging-import'");
  EXPECT_EQ(loaded(staging).thread.id, staging);
}

// Uses three threads to separate two scopes: invocations are listed for the whole project, but
// turns, attempts and approvals for the requested thread alone. `alone` has no project and holds
// rows of the same kinds, which would show up if a filter were too wide.
TEST_F(ThreadDetailRowsTest, AProjectThreadSeesItsProjectsInvocationsByThreadAndItsOwnTurnsAndApprovals) {
  const auto p = project("/work/alpha");
  const auto older = project_thread(p, "older");
  const auto newer = project_thread(p, "newer");
  const auto alone = thread("alone");

  const auto o1 = interaction(older, 1, "accepted", "completion_output_json", "'{}'");
  const auto o2 = interaction(older, 2);
  const auto n1 = interaction(newer, 1, "accepted", "completion_output_json", "'{}'");
  const auto n2 = interaction(newer, 2);
  const auto n3 = interaction(newer, 3);
  const auto a1 = interaction(alone, 1, "accepted", "completion_output_json", "'{}'");
  const auto a2 = interaction(alone, 2);
  // Three attempts stored out of order; the highest number is the latest.
  attempt(n2, 1);
  attempt(n2, 3);
  attempt(n2, 2);

  invoke(n1, 5, n3, "3000");
  // Made later, from the older thread: listed first all the same.
  invoke(o1, 9, o2, "4000");
  invoke(a1, 5, a2, "3500");
  // Not authoritative: never listed.
  invoke(n1, 9, n2, "3600", "authoritative", "0");

  // Same time: by request id.
  approval("request-b", n2, "2026-12-19T10:00:00.000Z");
  approval("request-a", n3, "2026-12-19T10:00:00.000Z");
  // By id this request would sort first, but it was made an hour after the other two and is
  // expected last. So time is the first sort key, and the id decides only between equal times.
  approval("request-0", n1, "2026-12-19T11:00:00.000Z");
  // The earliest request of them all belongs to another thread. It would head the list if
  // approvals weren't filtered by thread.
  approval("request-elsewhere", a2, "2026-12-19T09:00:00.000Z");

  const ThreadRows rows = loaded(newer);
  EXPECT_EQ(rows.thread.id, newer);
  ASSERT_TRUE(rows.project);
  EXPECT_EQ(rows.project->id, p);
  EXPECT_EQ(rows.project->path, "/work/alpha");
  EXPECT_EQ(ids_of(rows.interactions), (std::vector<std::int64_t>{n1, n2, n3}));
  ASSERT_EQ(rows.interactions.size(), 3u);
  // Index 1 is n2, whose attempts were stored as 1, 3, 2. Number 3 must win although 2 was written
  // last, while n1, without an attempt, must have no latest attempt at all.
  ASSERT_TRUE(rows.interactions[1].latest_attempt);
  EXPECT_EQ(rows.interactions[1].latest_attempt->attempt_number, 3);
  EXPECT_FALSE(rows.interactions[0].latest_attempt);
  EXPECT_EQ(ids_of(rows.action_invocations), (std::vector<std::string>{ids(o1, 9, o2), ids(n1, 5, n3)}));
  std::vector<std::string> approvals;
  for (const auto& receipt : rows.approvals) approvals.push_back(receipt.request.request_id);
  EXPECT_EQ(approvals, (std::vector<std::string>{"request-a", "request-b", "request-0"}));

  // Without a project only the thread's own invocations.
  const ThreadRows lone = loaded(alone);
  EXPECT_FALSE(lone.project);
  EXPECT_EQ(ids_of(lone.action_invocations), (std::vector<std::string>{ids(a1, 5, a2)}));
  ASSERT_EQ(lone.approvals.size(), 1u);
  EXPECT_EQ(lone.approvals[0].request.request_id, "request-elsewhere");
}

TEST_F(ThreadDetailRowsTest, AThreadWhoseProjectRowIsGoneHasNoProject) {
  const auto p = project("/work/gone");
  const auto t = project_thread(p);
  interaction(t, 1);
  // Only with the foreign key off: the key would set the thread's project
  // to NULL.
  exec("PRAGMA foreign_keys=OFF; DELETE FROM projects WHERE id=" + std::to_string(p) + "; PRAGMA foreign_keys=ON;");
  const ThreadRows rows = loaded(t);
  // The thread keeps the id it has stored, and the missing row shows only as an absent project. A
  // reader must therefore not infer from a set `project_id` that `project` is there.
  EXPECT_EQ(rows.thread.project_id, std::optional<std::int64_t>(p));
  EXPECT_FALSE(rows.project);
  exec("UPDATE threads SET project_id=NULL WHERE id=" + std::to_string(t));
}

TEST_F(ThreadDetailRowsTest, ADetailNeverMixesTheStatesBeforeAndAfterAConcurrentWrite) {
  const auto t = thread();
  interaction(t, 1, "accepted", "completion_output_json", "'{}'");
  // Each write adds a message and its approval request together; a detail
  // read across a commit would list the request without its message.
  std::atomic<bool> writing = true;
  // While this thread runs, `connection` belongs to it alone; the main thread reads through
  // `*store`. It commits 198 pairs, for sequences 2 to 199.
  std::thread writer([&] {
    for (int sequence = 2; sequence < 200; ++sequence) {
      // Takes the write lock at the start, so the message and its request are written under one
      // lock and become visible together at COMMIT.
      exec("BEGIN IMMEDIATE");
      const auto message = interaction(t, sequence);
      approval("request-" + std::to_string(sequence), message, "2026-12-19T10:00:00.000Z");
      exec("COMMIT");
    }
    writing = false;
  });
  int reads = 0;
  int mixed = 0;
  // The second condition guarantees one read even if the writer finishes before the loop begins;
  // without it the test could pass having compared nothing.
  while (writing || reads == 0) {
    const ThreadRows rows = loaded(t);
    std::set<std::int64_t> messages;
    for (const auto& interaction : rows.interactions) messages.insert(interaction.id.value);
    // The first message has no request, so a consistent detail holds one message more than
    // requests: after five commits, six and five. The loop below also checks that each request's
    // message is present. An empty result from a failed load counts as mixed too, since 0 + 1 is
    // not 0.
    bool whole = rows.approvals.size() + 1 == rows.interactions.size();
    for (const auto& receipt : rows.approvals)
      whole = whole && messages.contains(receipt.request.correlation.interaction_id);
    mixed += whole ? 0 : 1;
    ++reads;
  }
  // Must come before `writer` is destroyed, because destroying a thread that is still joinable
  // ends the program.
  writer.join();
  EXPECT_EQ(mixed, 0) << "in " << reads << " reads";
}

TEST_F(ThreadDetailRowsTest, ARowThatCannotBeReadFailsTheWholeDetail) {
  const auto t = thread();
  interaction(t, 1, "accepted", "completion_output_json", "'{}'");
  const auto broken = interaction(t, 2, "accepted", "completion_output_json", "'{}'");
  // Spoils only the second turn. The first stays readable, so the error expected below shows that
  // the read gives no partial detail.
  exec("UPDATE interactions SET completion_output_json='{not json' WHERE id=" + std::to_string(broken));
  auto rows = load(t);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind(), StorageError::Kind::serialization) << rows.error().display();
  exec("UPDATE interactions SET completion_output_json='{}' WHERE id=" + std::to_string(broken));
}

TEST_F(ThreadDetailRowsTest, TheHistoryHoldsTheFiftyNewestAcceptedTurnsOldestFirst) {
  const auto t = thread();
  const auto other = thread("other");
  std::vector<std::int64_t> expected;
  std::int64_t sequence = 0;
  std::int64_t running = 0;
  // Nodes run from 1001 to 1060. Those above 1010 are the fifty newest of the plain turns, 1011 to
  // 1060; the turns added at n == 55 then shift that window by one.
  for (std::int64_t n = 1; n <= 60; ++n) {
    turn(t, ++sequence, 1000 + n);
    if (n > 10) expected.push_back(1000 + n);
    if (n == 55) {
      // Left out among the newest: the run itself, a turn without a node,
      // a turn in another status, and a child an agent started.
      running = turn(t, ++sequence, 5000);
      interaction(t, ++sequence, "accepted", "completion_output_json", "'{}'");
      interaction(t, ++sequence, "failed", "graph_node_id,completion_error", "5001,'failed'");
      const auto agent_child = turn(t, ++sequence, 5002);
      invoke(running, 3, agent_child, "2000", "agent_invoked", "1");
      // A child the user started stays in the history.
      const auto user_child = turn(t, ++sequence, 5003);
      invoke(running, 4, user_child, "2001");
      // Appended right after 1055, because the history is ordered by sequence. The list reaches 51
      // entries here, and dropping 1011 below leaves 1012 to 1060 with 5003 between 1055 and 1056,
      // fifty in all.
      expected.push_back(5003);
    }
  }
  turn(other, 1, 9000);
  // The user's child counts among the fifty: the oldest kept turn drops.
  expected.erase(expected.begin());

  const auto entries = history(t, running);
  std::vector<std::int64_t> nodes;
  for (const auto& entry : entries) nodes.push_back(entry.interaction_node_id);
  EXPECT_EQ(nodes, expected);
  EXPECT_EQ(entries.size(), 50u);
  EXPECT_TRUE(history(t + other + 100, running).empty());
}

TEST_F(ThreadDetailRowsTest, AnOutputGivesItsRootLayerIdOnlyWhenItIsAnIntegerAndNeverFailsTheRead) {
  struct Case {
    std::string name;
    std::string output_sql;  // the stored completion_output_json
    std::string entry;       // the entry as JSON
  };
  // The `interactionNodeId` in an expected entry is the case's position counted from 1. A case
  // inserted in the middle therefore changes the number in each one after it. Where no usable id
  // is found, the layer member is left out of the JSON rather than written as null.
  const std::vector<Case> cases = {
      {"a root layer id", R"('{"rootLayer":{"layer":{"id":7}}}')", R"({"interactionNodeId":1,"responseLayerId":7})"},
      {"a negative id", R"('{"rootLayer":{"layer":{"id":-3}}}')", R"({"interactionNodeId":2,"responseLayerId":-3})"},
      {"the largest id", R"('{"rootLayer":{"layer":{"id":9223372036854775807}}}')",
       R"({"interactionNodeId":3,"responseLayerId":9223372036854775807})"},
      {"an id past 64 bits", R"('{"rootLayer":{"layer":{"id":9223372036854775808}}}')", R"({"interactionNodeId":4})"},
      {"a fractional id", R"('{"rootLayer":{"layer":{"id":7.5}}}')", R"({"interactionNodeId":5})"},
      {"an id as text", R"('{"rootLayer":{"layer":{"id":"7"}}}')", R"({"interactionNodeId":6})"},
      {"no root layer", R"('{"text":"hello"}')", R"({"interactionNodeId":7})"},
      {"a root layer that is no object", R"('{"rootLayer":[{"layer":{"id":7}}]}')", R"({"interactionNodeId":8})"},
      {"a layer without an id", R"('{"rootLayer":{"layer":{}}}')", R"({"interactionNodeId":9})"},
      {"plain text", R"('just words')", R"({"interactionNodeId":10})"},
      {"a JSON string", R"('"hello"')", R"({"interactionNodeId":11})"},
      {"a stored null", "NULL", R"({"interactionNodeId":12})"},
  };
  const auto t = thread();
  // Rows that break the stored rules are written without their checks.
  exec("PRAGMA ignore_check_constraints=ON");
  // Node and sequence are both i + 1, so the history comes back in the order of the table and
  // entry i can be compared with case i.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto node = static_cast<std::int64_t>(i + 1);
    turn(t, node, node, cases[i].output_sql);
  }
  exec("PRAGMA ignore_check_constraints=OFF");
  // The cases' rows are to stay in, so the running id is 0, which matches none of them. The size
  // is asserted before the loop indexes into `entries`.
  const auto entries = history(t, 0);
  ASSERT_EQ(entries.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(vostrek::json::write_text(entries[i]), cases[i].entry) << cases[i].name;
  }
  exec("UPDATE interactions SET completion_output_json='{}' WHERE thread_id=" + std::to_string(t));
}

}  // namespace thread_detail_rows_test
