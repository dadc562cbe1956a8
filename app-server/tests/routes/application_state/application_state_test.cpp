// GET /api/state against the real app server binary and a product.sqlite3
// it opened, with rows written next to it by plain SQL; with the runtime
// options, against the real graph server behind the failure forwarder.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/app_server.h"
#include "graph_records/graph_server_process.h"
#include "support/sqlite/connection.h"
#include "testing/failure_forwarder.h"
#include "testing/stand_in_server.h"

namespace vostrek::app_server::testing {
namespace routes_application_state_test {

using nlohmann::json;
using vostrek::testing::FailureForwarder;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedReply;
using vostrek::testing::ScriptedRoute;
using vostrek::testing::StandInServer;

const std::string cookie = "Cookie: vostrek_control=" + write_token;
const std::string read_only_cookie = "Cookie: vostrek_control=" + read_only_token;
const std::string harness_token = "harness-control-token-0123456789abcdefghij";
const ScriptedRoute projection_route{"POST", "/api/control/current-projections"};

// The exact answer for a store without rows and a server without the runtime options. It is
// compared as text, so a new member or a changed order in the state document has to be made here
// too.
constexpr std::string_view empty_state =
    R"({"conversationCompatibility":null,"projects":[],"threads":[],"interactions":[],"actionInvocations":[],)"
    R"("importedInvocationHistory":[],"approvals":[],"capabilities":{"projects":true,"threads":true,)"
    R"("interactions":true,"graph":false,"harness":false,"credentials":false,"annotations":false,"stopRuns":false},)"
    R"("currentProjection":null,"inputDraftRevision":null,"invocationInventoryAvailable":true})";

// Rows written beside the running server, in the file it opened.
class ProductFile {
 public:
  // A constructor cannot use the fatal ASSERT macros, so a failed open is thrown and ends the test
  // that way. The connection is optional because it can be filled only after the open succeeded.
  explicit ProductFile(RunningAppServer& server) {
    auto opened = sqlite::Connection::open({.path = server.folder().data() / "product.sqlite3"});
    if (!opened) throw std::runtime_error(opened.error().text());
    connection_.emplace(std::move(*opened));
  }

  // The ASSERT returns from this function alone. A caller goes on to its next statement after a
  // failure, though the test is already marked as failed.
  void exec(const std::string& sql) {
    auto done = connection_->execute_script(sql);
    ASSERT_TRUE(done) << done.error().text() << "\n" << sql;
  }

  // A conversation updated at `updated_at` with its root message.
  void thread(std::int64_t id, std::string_view updated_at, std::string_view import_id = "") {
    // An empty `import_id` becomes NULL, an ordinary conversation. The root message added below is
    // accepted and has no graph node, so a thread made here starts with one interaction at
    // sequence 0.
    exec("INSERT INTO threads(id,title,created_at,updated_at,conversation_import_id) VALUES (" + std::to_string(id) +
         ",'thread " + std::to_string(id) + "','1000','" + std::string(updated_at) + "'," +
         (import_id.empty() ? std::string("NULL") : "'" + std::string(import_id) + "'") + ")");
    message(id, 0, "accepted");
  }

  // `more_columns` and `more_values` are spliced into the statement as they are. Both must start
  // with a comma and name the same number of columns and values, with text already quoted, such as
  // ",completion_error" with ",'model unavailable'".
  void message(std::int64_t thread_id, std::int64_t sequence, std::string_view status,
               std::optional<std::int64_t> graph_node = std::nullopt, std::string_view more_columns = "",
               std::string_view more_values = "") {
    exec("INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status,graph_node_id" +
         std::string(more_columns) + ") VALUES (" + std::to_string(thread_id) + "," + std::to_string(sequence) +
         ",'message','1000','" + std::string(status) + "'," +
         (graph_node ? std::to_string(*graph_node) : std::string("NULL")) + std::string(more_values) + ")");
  }

  // Belongs to the latest insert on this connection, so it has to be read before the next row is
  // written. After an insert of several rows it is the id of the last one.
  std::int64_t last_id() const { return connection_->last_insert_rowid(); }

  // The header of the export fixture without invocations: a published
  // import's history is read from it.
  void import(std::string_view id, std::string_view state) {
    // Only the first line of the export is read. Its record type is removed and its invocations
    // are emptied, so the stored header does not depend on the invocations in the fixture.
    std::ifstream in(std::filesystem::path(VOSTREK_EXPORT_DATA) / "conversation.jsonl", std::ios::binary);
    std::string line;
    std::getline(in, line);
    json header = json::parse(line);
    header.erase("recordType");
    header["invocations"] = json::array();
    std::string text = header.dump();
    // Doubles each single quote for the SQL literal. The search resumes two characters on, past
    // the original and the inserted quote: in "it's" the quote is at 2, and the next search starts
    // at 4. Resuming at 3 would find the inserted quote again and never end.
    for (std::size_t at = text.find('\''); at != std::string::npos; at = text.find('\'', at + 2)) {
      text.insert(at, 1, '\'');
    }
    // The id goes into the source digest too, so two imports in one store have different digests.
    // A publication time is written for the state `published` and left NULL otherwise.
    exec(
        "INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,"
        "created_at,published_at) VALUES ('" +
        std::string(id) + "','sha-" + std::string(id) + "',1,'{}','" + text + "','" + std::string(state) + "','1000'," +
        (state == "published" ? "'9000'" : "NULL") + ")");
  }

  void draft(std::int64_t thread_id, std::int64_t revision) {
    exec("INSERT INTO action_input_drafts(thread_id,revision,updated_at) VALUES (" + std::to_string(thread_id) + "," +
         std::to_string(revision) + ",'1000')");
  }

 private:
  std::optional<sqlite::Connection> connection_;
};

// Returns a value, so it cannot use ASSERT. Without an answer it records a failure and returns a
// null document, which is why most callers assert is_object() before they index into the state.
json state_of(RunningAppServer& server, std::string_view query = "") {
  const auto answer = server.request("GET", "/api/state" + std::string(query), {cookie});
  EXPECT_TRUE(answer.has_value());
  if (!answer) return json();
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->header("content-type"), "application/json");
  return json::parse(answer->body);
}

// Keeps the order of the list, so comparing the result checks how the records are sorted as well
// as which are present.
std::vector<std::int64_t> ids_of(const json& list) {
  std::vector<std::int64_t> ids;
  for (const auto& item : list) ids.push_back(item["id"].get<std::int64_t>());
  return ids;
}

TEST(ApplicationStateRoute, AnEmptyStoreAnswersTheWholeDocumentForEitherToken) {
  RunningAppServer server;
  for (const auto& session : {cookie, read_only_cookie}) {
    const auto answer = server.request("GET", "/api/state", {session});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, empty_state);
  }
}

TEST(ApplicationStateRoute, TheQueryIsReadBeforeTheSessionAndTheThreadIdAfterIt) {
  RunningAppServer server;
  constexpr std::string_view unauthorized = R"({"error":"A valid Vostrek desktop session is required."})";
  constexpr std::string_view not_positive =
      R"({"code":"invalid_input","error":"thread id must be a positive integer"})";
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  // The first case has no cookie and still gets 400, so the query is parsed before the session is
  // checked. Thread id 0 without a cookie gets 401 and with one 422, so the range check comes
  // last. A thread id of -4 parses and fails that range check, while a cursor of -1 does not parse
  // at all. 9223372036854775808 is one more than a signed 64-bit integer holds. Unknown keys may
  // repeat, known ones may not.
  const std::vector<Case> cases = {
      {"a thread id that is no number, without a cookie",
       "/api/state?threadId=abc",
       {},
       400,
       "Failed to deserialize query string: threadId: invalid digit found in string"},
      {"a negative cursor",
       "/api/state?currentProjectionAfter=-1",
       {cookie},
       400,
       "Failed to deserialize query string: currentProjectionAfter: invalid digit found in string"},
      {"a thread id past 64 bits",
       "/api/state?threadId=9223372036854775808",
       {cookie},
       400,
       "Failed to deserialize query string: threadId: number too large to fit in target type"},
      {"a key given twice",
       "/api/state?threadId=1&threadId=1",
       {cookie},
       400,
       "Failed to deserialize query string: duplicate field `threadId`"},
      {"a completion id that is no number",
       "/api/state?currentProjectionCompletionId=x",
       {cookie},
       400,
       "Failed to deserialize query string: currentProjectionCompletionId: invalid digit found in string"},
      {"no cookie", "/api/state?threadId=0", {}, 401, std::string(unauthorized)},
      {"a wrong token", "/api/state", {"Cookie: vostrek_control=nope"}, 401, std::string(unauthorized)},
      {"thread id 0", "/api/state?threadId=0", {cookie}, 422, std::string(not_positive)},
      {"a negative thread id", "/api/state?threadId=-4", {read_only_cookie}, 422, std::string(not_positive)},
      {"unknown keys are ignored", "/api/state?other=1&other=2", {cookie}, 200, std::string(empty_state)},
      {"a missing thread falls back to none",
       "/api/state?threadId=7&currentProjectionAfter=3",
       {cookie},
       200,
       std::string(empty_state)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = server.request("GET", c.target, c.headers);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
  }
}

// Threads 1 and 2 listed newest first, 3 archived, 4 still being imported,
// 5 a published import; drafts on 1 (revision 7) and 3 (revision 4).
class ApplicationStateSelection : public ::testing::Test {
 protected:
  // One server and one set of rows serve the whole suite, so its tests must only read. A test that
  // writes here would change what the others see.
  static void SetUpTestSuite() {
    server_ = new RunningAppServer();
    ProductFile file(*server_);
    file.import("staging", "staging");
    file.import("published", "published");
    // The update times decide the listing: 3000, 2000 and 1000 give threads 1, 2 and 5. Threads 3
    // and 4 are newer than all of these, so their absence from the default list comes from being
    // archived or still staging, not from their age.
    file.thread(1, "3000");
    file.message(1, 1, "accepted");
    file.message(1, 2, "not_started");
    file.thread(2, "2000");
    file.thread(3, "4000");
    file.thread(4, "5000", "staging");
    file.thread(5, "1000", "published");
    file.draft(1, 7);
    file.draft(3, 4);
    file.exec("UPDATE threads SET archived_at='2026-01-02T03:04:05.678Z' WHERE id=3");
    // Thread 2's root message asked for an approval, which was answered.
    file.exec(
        "INSERT INTO approval_requests(request_id,interaction_id,complete_call_id,harness_session_id,title,reason,"
        "action_json,scope_keys_json,scope_description,created_at) SELECT 'request-2',id,'call','session','Run',"
        "'Needs it','{\"kind\":\"other\",\"action\":\"think\"}','[]','here','1000' FROM interactions "
        "WHERE thread_id=2");
    file.exec(
        "INSERT INTO approval_resolutions(request_id,outcome,actor,decision,resolved_at) VALUES ('request-2',"
        "'approved','user','approve_once','1001')");
    // Project 2 is listed under project 1, which was created first.
    file.exec(
        "INSERT INTO projects(id,name,path,created_at,updated_at,group_project_id) VALUES (1,'one','/work/one','10',"
        "'10',NULL),(2,'two','/work/one/two','5','5',1),(3,'three','/work/three','20','20',NULL)");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static RunningAppServer* server_;
};
RunningAppServer* ApplicationStateSelection::server_ = nullptr;

TEST_F(ApplicationStateSelection, TheRequestedVisibleThreadIsSelectedElseTheNewest) {
  // `draft_revision` is JSON so that a row can expect null, which differs from 0: null means that
  // no revision is reported, 0 that the requested thread has no draft row yet.
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::int64_t> threads;
    std::int64_t active;
    json draft_revision;
  };
  // Thread 1 is selected in the first two cases, but its revision 7 appears only when its id was
  // requested. The ids 4 and 99 fall back to thread 1 and also report null, because the thread
  // selected is not the one asked for.
  const std::vector<Case> cases = {
      {"no thread id: the newest, no draft revision", "", {1, 2, 5}, 1, nullptr},
      {"the newest by id: its draft revision", "?threadId=1", {1, 2, 5}, 1, 7},
      {"a thread without a draft row: revision 0", "?threadId=2", {1, 2, 5}, 2, 0},
      {"an archived thread: appended, selected, its revision", "?threadId=3", {1, 2, 5, 3}, 3, 4},
      {"a thread being imported: the newest instead", "?threadId=4", {1, 2, 5}, 1, nullptr},
      {"a missing thread: the newest instead", "?threadId=99", {1, 2, 5}, 1, nullptr},
      {"a published import: selected, no draft revision", "?threadId=5", {1, 2, 5}, 5, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json state = state_of(*server_, c.query);
    ASSERT_TRUE(state.is_object());
    EXPECT_EQ(ids_of(state["threads"]), c.threads);
    // Collects every thread flagged active instead of looking up the expected one, so a second
    // active thread fails the comparison as well.
    std::vector<std::int64_t> active;
    for (const auto& thread : state["threads"]) {
      if (thread["active"] == true) active.push_back(thread["id"].get<std::int64_t>());
    }
    EXPECT_EQ(active, std::vector<std::int64_t>{c.active});
    EXPECT_EQ(state["inputDraftRevision"], c.draft_revision);
    std::vector<std::int64_t> sequences;
    for (const auto& interaction : state["interactions"]) {
      EXPECT_EQ(interaction["threadId"], c.active);
      sequences.push_back(interaction["sequence"].get<std::int64_t>());
    }
    // Thread 1 received two messages after its root, the other threads have the root alone. The
    // message that was not started is listed too.
    const std::vector<std::int64_t> expected =
        c.active == 1 ? std::vector<std::int64_t>{0, 1, 2} : std::vector<std::int64_t>{0};
    EXPECT_EQ(sequences, expected);
  }
}

TEST_F(ApplicationStateSelection, ProjectsAndTheSelectedThreadsApprovalsComeWithTheState) {
  // Project 2 has project 1 as its group, so it appears as an alias with its id and path and not
  // as a project of its own.
  const json projects = json::parse(
      R"([{"id":1,"name":"one","path":"/work/one","aliases":[{"id":2,"path":"/work/one/two"}],"createdAt":"10",)"
      R"("updatedAt":"10"},{"id":3,"name":"three","path":"/work/three","aliases":[],"createdAt":"20",)"
      R"("updatedAt":"20"}])");
  for (const std::string query : {"", "?threadId=2"}) {
    SCOPED_TRACE(query);
    const json state = state_of(*server_, query);
    ASSERT_TRUE(state.is_object());
    EXPECT_EQ(state["projects"], projects);
    // Without a thread id, thread 1 is selected and has no approvals. Thread 2's receipt must not
    // show up there, since approvals follow the selected thread.
    if (query.empty()) {
      EXPECT_EQ(state["approvals"], json::array());
      continue;
    }
    ASSERT_EQ(state["approvals"].size(), 1u);
    const json& receipt = state["approvals"][0];
    EXPECT_EQ(receipt["request"]["requestId"], "request-2");
    EXPECT_EQ(receipt["request"]["correlation"]["threadId"], 2);
    EXPECT_EQ(receipt["resolution"]["outcome"], "approved");
    EXPECT_EQ(receipt["resolution"]["decision"], "approve_once");
  }
}

TEST_F(ApplicationStateSelection, ThreadRecordsAreWrittenFlatWithTheirActiveFlag) {
  // The archived thread is appended, so it is at index 3, after threads 1, 2 and 5. Index 2 is
  // therefore the published import.
  const json state = state_of(*server_, "?threadId=3");
  ASSERT_EQ(state["threads"].size(), 4u);
  const json& archived = state["threads"][3];
  EXPECT_EQ(archived["archivedAt"], "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(archived["active"], true);
  EXPECT_FALSE(archived.contains("thread"));
  EXPECT_EQ(state["threads"][2]["imported"], true);
  EXPECT_EQ(state["threads"][0]["active"], false);
}

TEST(ApplicationStateRoute, AThreadRowThatDoesNotMapFailsTheWholeRead) {
  RunningAppServer server;
  ProductFile file(server);
  file.thread(1, "2000");
  file.thread(2, "1000");
  ASSERT_EQ(ids_of(state_of(server)["threads"]), (std::vector<std::int64_t>{1, 2}));
  // The first read proved that both rows map, so the 500 below comes from this change. Thread 2 is
  // not the selected one in either query: one unreadable row is enough to fail the list, and it is
  // not skipped.
  file.exec("UPDATE threads SET checkout_context_json='{broken' WHERE id=2");
  for (const std::string query : {"", "?threadId=1"}) {
    SCOPED_TRACE(query);
    const auto answer = server.request("GET", "/api/state" + query, {cookie});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 500);
    const json body = json::parse(answer->body);
    EXPECT_FALSE(body.contains("code"));
    EXPECT_TRUE(body["error"].is_string());
  }
}

TEST(ApplicationStateRoute, TheSelectedThreadsCompatibilityIsNullWhileItsRouteNeedsNoRestriction) {
  RunningAppServer server;
  ProductFile file(server);
  // Inserted by hand because thread() also writes an accepted root message. With no provider
  // recorded, that message alone would block the conversation and the null below could not be
  // observed.
  file.exec("INSERT INTO threads(id,title,created_at,updated_at) VALUES (1,'thread 1','1000','1000')");
  file.message(1, 0, "not_started");
  EXPECT_EQ(state_of(server)["conversationCompatibility"], nullptr);
  // An accepted message that recorded no provider and no attempt leaves the
  // route unverifiable.
  file.message(1, 1, "accepted");
  const auto answer = server.request("GET", "/api/state", {cookie});
  ASSERT_TRUE(answer.has_value());
  const std::string blocked =
      R"({"conversationCompatibility":{"threadId":1,"status":"blocked","harnessId":"codex-basic","providerId":null,)"
      R"("message":"This conversation's original execution route cannot be verified. Its history is preserved, but )"
      R"(continuing it is unavailable."},"projects":[])";
  // Compares just the start of the document, up to the empty project list, so the ids and times of
  // the rows that follow do not matter here.
  EXPECT_EQ(answer->body.substr(0, blocked.size()), blocked);
}

// Without the runtime nothing is read from a graph server: what the output
// refresh would have read is stale, and the inventory is unavailable
// whenever a message has a graph node.
TEST(ApplicationStateRoute, WithoutTheRuntimeWhatNeedsTheGraphIsStale) {
  RunningAppServer server;
  ProductFile file(server);
  file.thread(1, "2000");
  file.message(1, 1, "accepted", 501);
  const std::int64_t source = file.last_id();
  file.message(1, 2, "accepted", 502);
  const std::int64_t child = file.last_id();
  // The text of the error matters: a failed message whose error starts with "Canonical
  // reconciliation pending" is reported as stale, while "model unavailable" on the next one leaves
  // it fresh.
  file.message(1, 3, "failed", 503, ",completion_error", ",'Canonical reconciliation pending: graph busy'");
  const std::int64_t quarantined = file.last_id();
  file.message(1, 4, "failed", std::nullopt, ",completion_error", ",'model unavailable'");
  file.exec(
      "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at) VALUES (" +
      std::to_string(source) + ",9," + std::to_string(child) + ",'1000')");

  // Node 502 belongs to a message of this thread, so the request names a valid completion. The
  // projection is null all the same, because there is no graph server to ask.
  const json state = state_of(server, "?threadId=1&currentProjectionCompletionId=502");
  ASSERT_TRUE(state.is_object());
  std::vector<std::pair<std::int64_t, bool>> fresh;
  for (const auto& interaction : state["interactions"]) {
    fresh.emplace_back(interaction["id"].get<std::int64_t>(), interaction["projectionFresh"].get<bool>());
  }
  const std::int64_t root = state["interactions"][0]["id"].get<std::int64_t>();
  // The source of the action invocation and the message awaiting reconciliation are stale. The
  // child has a graph node too and stays fresh, so a node alone does not make a message stale. The
  // last message was inserted right after the quarantined one, hence its id plus one.
  EXPECT_EQ(fresh, (std::vector<std::pair<std::int64_t, bool>>{
                       {root, true}, {source, false}, {child, true}, {quarantined, false}, {quarantined + 1, true}}));
  EXPECT_EQ(state["currentProjection"], nullptr);
  EXPECT_EQ(state["invocationInventoryAvailable"], false);
  EXPECT_EQ(state["inputDraftRevision"], 0);
  ASSERT_EQ(state["actionInvocations"].size(), 1u);
  EXPECT_EQ(state["actionInvocations"][0]["resultInteractionId"], child);
  for (const char* flag : {"graph", "harness", "stopRuns"}) EXPECT_EQ(state["capabilities"][flag], false) << flag;
}

// The app server with the runtime options, its graph server reached
// through a forwarder; the harness is never called.
class ApplicationStateWithRuntime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    graph_ =
        new GraphServerProcess({"--temporal-schema-read", "--temporal-root-current-write", "--temporal-projection-ui"});
  }
  static void TearDownTestSuite() {
    delete graph_;
    graph_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(graph_->port(), 0);
    forwarder_ = std::make_unique<FailureForwarder>(graph_->port());
    catalog_dir_ = std::make_unique<vostrek::testing::TempDir>("vostrek-state-catalog");
    // The catalog offers one configuration, `codex-basic`, and lists none as unavailable. The
    // server is started with the path of this file, so it has to be written before start() is
    // called.
    const json configuration = {{"schemaVersion", 1},
                                {"name", "codex-basic"},
                                {"implementation", "codex"},
                                {"implementationVersion", 1},
                                {"permissionBindings", {{"ask", json::object()}}},
                                {"settings", json::object()}};
    const json catalog = {{"schemaVersion", 1},
                          {"configurations", {{{"configuration", configuration}, {"digest", "sha256:codex"}}}},
                          {"unavailableConfigurations", json::array()}};
    write_file(catalog_dir_->path / "harness.json", catalog.dump());
  }
  void TearDown() override { EXPECT_TRUE(harness_.requests().empty()); }

  // Started against the forwarder; `features` replaces the graph server's
  // temporal features when given.
  std::unique_ptr<RunningAppServer> start(std::optional<json> features = std::nullopt) {
    // Installed before the app server is constructed, so its first read of the features already
    // sees the change. Only the named fields are replaced and the rest of the real answer is kept.
    // The handler holds its own copy of `features`, because it runs after this function has
    // returned.
    if (features) {
      forwarder_->rewrite({"GET", "/api/control/temporal-features"}, [features](const auto&, ScriptedAnswer real) {
        json body = json::parse(real.body);
        for (const auto& [name, value] : features->items()) body[name] = value;
        real.body = body.dump();
        return real;
      });
    }
    return std::make_unique<RunningAppServer>(std::vector<std::string>{
        "--graph-url", "http://127.0.0.1:" + std::to_string(forwarder_->port()), "--harness-url",
        "http://127.0.0.1:" + std::to_string(harness_.port()), "--graph-control-token",
        std::string(graph_control_token), "--harness-control-token", harness_token, "--harness-configurations",
        (catalog_dir_->path / "harness.json").string()});
  }

  // A thread of `count` accepted messages whose graph nodes are 10000 +
  // their sequence (1 to `count`); the id of sequence 1.
  static std::int64_t thread_of(RunningAppServer& server, int count) {
    ProductFile file(server);
    file.thread(1, "2000");
    std::string values;
    for (int sequence = 1; sequence <= count; ++sequence) {
      values += (sequence == 1 ? "" : ",");
      values +=
          "(1," + std::to_string(sequence) + ",'message','1000','accepted'," + std::to_string(10000 + sequence) + ")";
    }
    file.exec("INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status,graph_node_id) VALUES " +
              values);
    // A single statement inserts the rows, so their ids are consecutive. With 250 messages in a
    // new store the root has id 1 and the rows 2 to 251, and 251 - 250 + 1 gives 2 for sequence 1.
    // The root is not counted, so the thread has `count` + 1 interactions.
    return file.last_id() - count + 1;
  }

  static GraphServerProcess* graph_;
  std::unique_ptr<FailureForwarder> forwarder_;
  std::unique_ptr<vostrek::testing::TempDir> catalog_dir_;
  StandInServer harness_{[](const vostrek::testing::RecordedRequest&) {
    return ScriptedReply::answer(404, "Not Found", "{}", {{"Content-Type", "application/json"}});
  }};
};
GraphServerProcess* ApplicationStateWithRuntime::graph_ = nullptr;

TEST_F(ApplicationStateWithRuntime, TheProjectionAsksForTheRequestedCompletionsFirstThenTheNewest) {
  auto server = start();
  const std::int64_t first = thread_of(*server, 250);
  const std::string page = R"({"cursor":41,"hasMore":true,"states":[],"events":[]})";
  // The page is scripted because the graph nodes written above are invented numbers that the real
  // graph server does not have. The request it receives is what this test examines.
  forwarder_->on(projection_route, ScriptedAnswer::json(200, page));

  // Counts down and includes both ends: newest(250, 51) gives the 200 ids from 10250 to 10051.
  auto newest = [](int from, int to) {
    std::vector<std::int64_t> ids;
    for (int sequence = from; sequence >= to; --sequence) ids.push_back(10000 + sequence);
    return ids;
  };
  // The list sent is capped at 200 ids, and requested ones use up places: 2 requested and the 198
  // from 10250 to 10053 make 200. Ids 10052 and 10051, which the plain list includes, drop out.
  std::vector<std::int64_t> requested_first = {10005, 10010};
  const auto rest = newest(250, 53);
  requested_first.insert(requested_first.end(), rest.begin(), rest.end());
  // Sequence 240 is already among the newest 200. Requesting it moves it to the front without a
  // second entry: 1 and the other 199 make 200 again.
  std::vector<std::int64_t> newest_also_requested = {10240};
  const auto others = newest(250, 51);
  for (const std::int64_t id : others) {
    if (id != 10240) newest_also_requested.push_back(id);
  }
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::int64_t> ids;
    std::uint64_t after;
  };
  // The id of sequence 1 plus 4 is the message at sequence 5, whose node is 10005; it comes before
  // 10010, the completion named directly. Completion 77 belongs to no message here and is dropped.
  // A query without a cursor asks from 0.
  const std::vector<Case> cases = {
      {"an interaction's node, then a completion, then the newest",
       "?currentProjectionInteractionId=" + std::to_string(first + 4) + "&currentProjectionCompletionId=10010" +
           "&currentProjectionAfter=17",
       requested_first, 17},
      {"a completion of no interaction of the thread adds nothing", "?currentProjectionCompletionId=77",
       newest(250, 51), 0},
      {"a requested completion among the newest is listed once", "?currentProjectionCompletionId=10240",
       newest_also_requested, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The forwarder keeps its record across the cases, so the count before the call is needed to
    // show that one read of the state sends exactly one projection request.
    const std::size_t before = forwarder_->requests(projection_route).size();
    const json state = state_of(*server, c.query);
    ASSERT_TRUE(state.is_object());
    EXPECT_EQ(state["currentProjection"], json::parse(page));
    const auto seen = forwarder_->requests(projection_route);
    ASSERT_EQ(seen.size(), before + 1);
    const json body = json::parse(seen.back().request.body);
    EXPECT_EQ(body["completionIds"].get<std::vector<std::int64_t>>(), c.ids);
    EXPECT_EQ(body["after"], c.after);
    EXPECT_EQ(body["limit"], 500);
    EXPECT_EQ(seen.back().request.bearer, std::string(graph_control_token));
    // The 250 messages and the root. The cap of 200 applies to the completions asked about, not to
    // the interactions listed.
    EXPECT_EQ(state["interactions"].size(), 251u);
  }
  const json capabilities = state_of(*server)["capabilities"];
  for (const char* flag : {"graph", "harness", "stopRuns"}) EXPECT_EQ(capabilities[flag], true) << flag;
}

TEST_F(ApplicationStateWithRuntime, AFailingProjectionFailsTheRequestAndFailingRootReadsDoNot) {
  auto server = start();
  thread_of(*server, 3);
  // Both root reads keep failing for the whole test, also during the last request, whose 200 shows
  // that they do not fail the state.
  for (const char* path : {"/api/control/resolved-invoke-roots", "/api/control/attached-navigation-roots"}) {
    forwarder_->on({"POST", path}, ScriptedAnswer::json(500, R"({"error":"roots down"})"));
  }
  struct Case {
    const char* name;
    std::optional<ScriptedAnswer> answer;  // none: the graph server's own
    int status;
    std::string body;
  };
  // A 503 becomes a 500 that quotes the status and the body, while a 409 keeps both its status and
  // its body. `{"cursor":1}` is a 200 without the other members of a page and is still a failure.
  // An empty `body` means that the text of the answer is not compared.
  const std::vector<Case> cases = {
      {"the projection route unavailable", ScriptedAnswer::json(503, R"({"error":"busy"})"), 500,
       R"({"error":"runtime request failed with HTTP 503: {\"error\":\"busy\"}"})"},
      {"a conflict passes through", ScriptedAnswer::json(409, R"({"error":{"code":"x"}})"), 409,
       R"({"error":{"code":"x"}})"},
      {"a page of another shape", ScriptedAnswer::json(200, R"({"cursor":1})"), 500, ""},
      {"the graph server refusing completions it does not have", std::nullopt, 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the answer of the previous case. The last case scripts none, so without the reset it
    // would get the malformed page again instead of the real graph server's refusal.
    forwarder_->reset(projection_route);
    if (c.answer) forwarder_->on(projection_route, *c.answer);
    const auto answer = server->request("GET", "/api/state", {cookie});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(answer->body, c.body);
    }
  }
  // A valid page, even an empty one, brings the state back with the same server and rows: the
  // three messages and the root. The failures above left nothing behind that blocks a later read.
  forwarder_->on(projection_route, ScriptedAnswer::json(200, R"({"cursor":0,"hasMore":false,"states":[],)"
                                                             R"("events":[]})"));
  const json state = state_of(*server);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["interactions"].size(), 4u);
}

TEST_F(ApplicationStateWithRuntime, WithTheProjectionFeatureOffNoPageIsAsked) {
  // The real graph server was started with the projection feature, so its answer is rewritten to
  // report it as off, together with the resolution of invocations.
  auto server = start(json{{"projectionUi", false}, {"invokeResolution", false}});
  const std::int64_t first = thread_of(*server, 2);
  // Both ways of requesting a completion are used and name messages that exist, so the missing
  // request is due to the feature and not to a lack of ids. The graph capability stays true, since
  // it does not depend on this feature.
  const json state = state_of(
      *server, "?currentProjectionInteractionId=" + std::to_string(first) + "&currentProjectionCompletionId=10002");
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["currentProjection"], nullptr);
  EXPECT_TRUE(forwarder_->requests(projection_route).empty());
  EXPECT_EQ(state["capabilities"]["graph"], true);
}

}  // namespace routes_application_state_test
}  // namespace vostrek::app_server::testing
