// The live-answer routes of the real app server binary on its own
// product.sqlite3, against a real graph server whose asker holds the epoch
// its activation gave it; the forwarder pages and refuses where the graph
// server would need hundreds of answers or a fault.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/app_server.h"
#include "fixtures/runtime_options.h"
#include "runtime/graph/control_conversation.h"
#include "support/sqlite/connection.h"
#include "testing/failure_forwarder.h"
#include "testing/sql_rows.h"
#include "testing/stand_in_server.h"

namespace vostrek::app_server::testing {
namespace live_answer_routes_test {

using nlohmann::json;
using runtime_control_conversation::Conversation;
using vostrek::testing::FailureForwarder;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedReply;
using vostrek::testing::ScriptedRoute;
using vostrek::testing::StandInServer;

// The write session's cookie is the default for call() and post(), so a test names headers just
// where it wants another session, another origin or none.
const std::string cookie = "Cookie: vostrek_control=" + write_token;
const std::string read_only_cookie = "Cookie: vostrek_control=" + read_only_token;
const std::string json_type = "Content-Type: application/json";
// The two routes differ in method alone. Each serves as a key into the forwarder: requests(route)
// lists what the app server sent there, and on(route, ...) puts a scripted reply in place of the
// real graph server's.
const ScriptedRoute pages{"GET", "/api/control/interactions/{id}/live-answers"};
const ScriptedRoute answers{"POST", "/api/control/interactions/{id}/live-answers"};

std::string id(std::int64_t value) { return std::to_string(value); }

// The graph conversation is shared by the suite, while the forwarder, the app server and its
// database are new for each test. Rows written here vanish with the test, but an answer the real
// graph server accepts stays in the shared conversation for the tests that follow. A test that
// needs to end a completion must therefore make its own.
class LiveAnswerRoutes : public ::testing::Test {
 protected:
  // Authoring runs once for the suite. Its outcome is kept in `failure` and asserted by SetUp, so
  // a broken conversation fails each test with its reason instead of letting it run on half-made
  // ids.
  static void SetUpTestSuite() {
    graph_ = new Conversation();
    graph_->author();
  }
  static void TearDownTestSuite() {
    delete graph_;
    graph_ = nullptr;
  }

  // The order matters: the forwarder's URL and the written catalog go into the server's arguments,
  // so both must exist before the server starts. The database is opened after the port check
  // because this fixture creates no tables itself and needs the file the started server works on.
  void SetUp() override {
    ASSERT_EQ(graph_->failure, "") << "the conversation was not authored";
    forwarder = std::make_unique<FailureForwarder>(graph_->server.port());
    write_file(catalog.path, catalog_text({catalog_entry("codex-basic")}));
    server = std::make_unique<RunningAppServer>(runtime_args(
        {.graph_url = forwarder->url(), .harness_url = "http://127.0.0.1:" + std::to_string(harness.port())},
        catalog.path));
    ASSERT_NE(server->port(), 0);
    auto opened = sqlite::Connection::open({.path = server->folder().data() / "product.sqlite3"});
    ASSERT_TRUE(opened) << opened.error().text();
    connection.emplace(std::move(*opened));
    // Product thread 70 holds the graph conversation's messages.
    exec(
        "INSERT INTO threads(id,title,created_at,updated_at) VALUES (70,'graph thread','1000','1000'),"
        "(71,'other','1000','1000')");
    // Thread 71 gets a message of its own, so a request for asker under thread 71 names a thread
    // that exists and is not empty. Sequence 1 is used in both threads, as sequences count within
    // a thread.
    exec(
        "INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status) VALUES (71,1,'m','1000',"
        "'accepted')");
    // `first` and `asker` are product row ids, while graph_->first and graph_->asker are graph
    // node ids stored in graph_node_id. Paths take the former and occurrences the latter; mixing
    // them up names another message or none.
    first = message(1, "accepted", graph_->first);
    asker = message(2, "running", graph_->asker);
    // The attempt carries the very epoch the graph server holds for the asker. That match is what
    // lets the page name this attempt and an answer be forwarded; with another epoch the page has
    // no attempt.
    attempt_id = attempt(asker, "running", id(static_cast<std::int64_t>(graph_->asker_epoch)));
  }

  // The fatal assertion leaves just this function, not its caller. After a failed insert,
  // message() and attempt() still return the connection's previous row id, so the first reported
  // failure is the one to read.
  void exec(const std::string& sql) {
    auto done = connection->execute_script(sql);
    ASSERT_TRUE(done) << done.error().text() << "\n" << sql;
  }
  // Without a `node` the column is written as SQL NULL, which makes a message that has no graph.
  // `status` is pasted between quotes unescaped, so it must not contain a quote.
  std::int64_t message(std::int64_t sequence, std::string_view status, std::optional<std::int64_t> node,
                       std::int64_t thread = 70) {
    exec("INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status,graph_node_id) VALUES (" +
         id(thread) + "," + id(sequence) + ",'message','1000','" + std::string(status) + "'," +
         (node ? id(*node) : std::string("NULL")) + ")");
    // SQLite keeps this value per connection, so inserts made by the server on its own connection
    // cannot change it.
    return connection->last_insert_rowid();
  }
  // Attempts are numbered within their interaction by counting the rows already there: the asker's
  // first attempt gets 0+1 = 1, a second one 2. `epoch` is pasted in unquoted, so it must be a
  // valid SQL expression such as a number.
  std::int64_t attempt(std::int64_t interaction, std::string_view outcome, const std::string& epoch) {
    // A running attempt has no finish time; any other outcome is written with '2001', after the
    // start at '1001'.
    const bool running = outcome == "running";
    exec(
        "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,finished_at,family_id,"
        "family_revision,harness_configuration_name,harness_configuration_revision,harness_configuration_digest,"
        "provider_id,adapter_id,adapter_implementation_version,model_id,access_contract,outcome,effect_boundary,"
        "live_answer_authority_epoch) VALUES (" +
        id(interaction) + ",(SELECT COUNT(*)+1 FROM interaction_attempts WHERE interaction_id=" + id(interaction) +
        "),'1001'," + (running ? "NULL" : "'2001'") +
        ",7,3,'codex-basic',2,'sha256:harness','codex','codex-cli',4,'gpt-5','cli','" + std::string(outcome) +
        "','none'," + epoch + ")");
    return connection->last_insert_rowid();
  }

  // `query` is appended as it stands, including its question mark, so that malformed and repeated
  // members reach the server unchanged.
  std::string target(std::int64_t thread, std::int64_t interaction, std::string_view query = "") const {
    return "/api/threads/" + id(thread) + "/interactions/" + id(interaction) + "/live-answers" + std::string(query);
  }
  // An answer to the asker's question as the desktop posts it. The occurrence names graph ids,
  // although the path it is posted to names the product's message. Tests vary `key`, since the
  // operation key is what tells a repeat of an accepted answer from a new one.
  json request_body(std::string_view key, std::int64_t attempt) const {
    return {{"attemptId", attempt},
            {"authorityEpoch", graph_->asker_epoch},
            {"expectedRevision", 1},
            {"operationKey", key},
            {"occurrence",
             {{"presentingInteractionNodeId", graph_->asker},
              {"presentingLayerId", graph_->asker_layer},
              {"actionId", graph_->question}}},
            {"value", {{"text", "Yes"}}}};
  }
  // The content type goes along with a body and is left out without one. A missing reply fails the
  // test but not fatally, because a function that returns a value cannot use ASSERT; the caller
  // then gets an empty response to compare instead of an unset optional.
  RawResponse call(std::string_view method, const std::string& path, std::vector<std::string> headers = {cookie},
                   std::string_view body = {}) {
    if (!body.empty()) headers.push_back(json_type);
    auto answer = server->request(method, path, headers, body);
    EXPECT_TRUE(answer);
    return answer.value_or(RawResponse{});
  }
  RawResponse post(const json& body, std::vector<std::string> headers = {cookie}) {
    return call("POST", target(70, asker), std::move(headers), body.dump());
  }

  static Conversation* graph_;
  // The app server is given a harness URL, but these tests need nothing from a harness, so each
  // request there gets a 404. Members are destroyed in reverse order: the connection closes first,
  // then the server stops, and only then do the forwarder and this harness, which the server may
  // still call, go away.
  StandInServer harness{[](const vostrek::testing::RecordedRequest&) {
    return ScriptedReply::answer(404, "Not Found", "{}", {{"Content-Type", "application/json"}});
  }};
  CatalogFile catalog{std::nullopt};
  std::unique_ptr<FailureForwarder> forwarder;
  std::unique_ptr<RunningAppServer> server;
  std::optional<sqlite::Connection> connection;
  std::int64_t first = 0, asker = 0, attempt_id = 0;
};

Conversation* LiveAnswerRoutes::graph_ = nullptr;

TEST_F(LiveAnswerRoutes, RefusalsBeforeTheGraphServer) {
  // The invocation row below makes this message the result of an agent's action on `first`. The
  // message itself looks like the asker, running and bound to a graph node, so that row is what
  // sets it apart from a human root.
  const auto child = message(3, "running", graph_->child);
  const auto source = first;
  exec(
      "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,authoritative,"
      "agent_invoked,created_at) VALUES (" +
      id(source) + "," + id(graph_->invoke) + "," + id(child) + ",1,1,'1000')");
  // Running like the asker but with a NULL graph node, so the refusal can come from the missing
  // graph alone.
  const auto unbound = message(4, "running", std::nullopt);
  const std::string unauthorized = R"({"error":"A valid Vostrek desktop session is required."})";
  const auto invalid = [](std::string_view text) {
    return R"({"code":"invalid_input","error":")" + std::string(text) + R"("})";
  };
  // An empty `body` means that just the status is compared; the other rows fix the refusal's text
  // byte for byte.
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  // A complete answer of the running attempt, so a refused POST is refused for what its row names
  // and not for an unreadable body.
  const std::string answer = request_body("k", attempt_id).dump();
  // The rows separate two kinds of bad query: an unknown or repeated member is a 400, while a
  // single cursor that reads as a number but is negative is a 422. Ids of 0 are refused as
  // invalid, whereas 9999 is a valid id without a row and gives 404. The row for another thread
  // uses an existing message and an existing thread that do not belong together.
  const std::vector<Case> cases = {
      {"no session", "GET", target(70, asker), {}, 401, unauthorized},
      {"no session, answering", "POST", target(70, asker), {}, 401, unauthorized},
      {"the read-only session answering",
       "POST",
       target(70, asker),
       {read_only_cookie},
       403,
       R"({"code":"read_only_session","error":"This Vostrek session is read-only."})"},
      {"another origin answering", "POST", target(70, asker), {cookie, "Origin: http://evil.example"}, 403, ""},
      {"an unknown query member", "GET", target(70, asker, "?after=1"), {cookie}, 400, ""},
      {"a cursor given twice", "GET", target(70, asker, "?afterSequence=1&afterSequence=2"), {cookie}, 400, ""},
      {"a negative cursor",
       "GET",
       target(70, asker, "?afterSequence=-1"),
       {cookie},
       422,
       invalid("Invalid live-answer cursor.")},
      {"interaction 0", "GET", target(70, 0), {cookie}, 422, invalid("interaction id must be a positive integer")},
      {"a missing message", "GET", target(70, 9999), {cookie}, 404, R"({"error":"Not found: interaction 9999"})"},
      {"thread 0", "GET", target(0, asker), {cookie}, 422, invalid("thread id must be a positive integer")},
      {"another thread",
       "POST",
       target(71, asker),
       {cookie},
       422,
       invalid("Completion does not belong to this thread.")},
      {"an agent's child",
       "GET",
       target(70, child),
       {cookie},
       422,
       invalid("Live answers currently require a human root completion.")},
      {"no graph", "GET", target(70, unbound), {cookie}, 422, invalid("Completion has no graph.")},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const auto got = call(row.method, row.path, row.headers, row.method == "POST" ? answer : "");
    EXPECT_EQ(got.status, row.status) << got.body;
    if (!row.body.empty()) {
      EXPECT_EQ(got.body, row.body);
    }
  }
  // The forwarder records what passes through it, so empty lists show that the app server decided
  // these cases itself, without reading a page or sending an answer on.
  EXPECT_TRUE(forwarder->requests(pages).empty());
  EXPECT_TRUE(forwarder->requests(answers).empty());
}

// Either session reads the page; only the attempt holding the page's
// epoch keeps its eligible actions.
TEST_F(LiveAnswerRoutes, ThePageNamesTheAttemptHoldingTheEpoch) {
  for (const auto& session : {cookie, read_only_cookie}) {
    const auto got = call("GET", target(70, asker), {session});
    ASSERT_EQ(got.status, 200) << got.body;
    const json page = json::parse(got.body);
    // The graph server knows the epoch; the attempt id comes from the product row whose epoch
    // equals it.
    EXPECT_EQ(page.at("attemptId"), attempt_id);
    EXPECT_EQ(page.at("authorityEpoch"), graph_->asker_epoch);
    EXPECT_EQ(page.at("eligibleActionIds"), json::array({graph_->question}));
    // Parsing loses the order of members, because nlohmann::json sorts its keys. The raw text is
    // checked instead: a page parsed and dumped again would put attemptId before `current`.
    EXPECT_EQ(got.body.substr(0, 11), R"({"current":)");
  }
  // The request had no query, so the cursor sent on is the default of 0.
  EXPECT_EQ(forwarder->requests(pages).at(0).request.query, "afterSequence=0");
  // A new attempt with another epoch, then that attempt ended.
  exec("UPDATE interaction_attempts SET outcome='cancelled',finished_at='3000' WHERE id=" + id(attempt_id));
  // With the first attempt ended, the running one holds the page's epoch plus one. For an epoch of
  // 5 the row would say 6, which is close but no match, so a running attempt alone is not enough.
  const auto other = attempt(asker, "running", id(static_cast<std::int64_t>(graph_->asker_epoch) + 1));
  // Both steps make the same request; the state changes at the end of the loop body. The first
  // pass sees the other attempt running, its last line cancels it, and the second pass sees no
  // running attempt. Repeating the update at the end of the second pass changes nothing.
  for (const char* step : {"another epoch", "no running attempt"}) {
    SCOPED_TRACE(step);
    const auto got = call("GET", target(70, asker, "?afterSequence=0"));
    ASSERT_EQ(got.status, 200) << got.body;
    const json page = json::parse(got.body);
    // A page without a matching attempt is still a 200: it can be read, but it names no attempt
    // and offers no action to answer.
    EXPECT_EQ(page.at("attemptId"), nullptr);
    EXPECT_EQ(page.at("eligibleActionIds"), json::array());
    exec("UPDATE interaction_attempts SET outcome='cancelled',finished_at='3000' WHERE id=" + id(other));
  }
}

// An answer of the running attempt is forwarded; once that attempt ended,
// a new answer is stale and only a repeat of an accepted one, found pages
// back, reaches the graph server.
TEST_F(LiveAnswerRoutes, AnswersOfTheRunningAttemptAndTheirRepeats) {
  // No reply is scripted yet, so the real graph server accepts and stores this answer. The repeat
  // below relies on that stored answer.
  const auto given = post(request_body("first-answer", attempt_id));
  ASSERT_EQ(given.status, 200) << given.body;
  const json stored = json::parse(given.body);
  EXPECT_EQ(stored.at("operationKey"), "first-answer");
  EXPECT_EQ(stored.at("attemptId"), attempt_id);
  ASSERT_EQ(forwarder->requests(answers).size(), 1u);
  // The app server wraps the answer together with the product's thread id and changes nothing
  // inside it. The outer parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(json::parse(forwarder->requests(answers)[0].request.body),
            (json{{"threadId", 70}, {"answer", request_body("first-answer", attempt_id)}}));

  // Ending the attempt leaves the graph server's epoch as it was, so the refusal that follows
  // comes from the product's own record of the attempt.
  exec("UPDATE interaction_attempts SET outcome='cancelled',finished_at='3000' WHERE id=" + id(attempt_id));
  const auto stale = post(request_body("second-answer", attempt_id));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, R"({"code":"stale_live_attempt","error":"Reopen this completion before answering."})");
  // Still the one answer from before: the stale one, whose key was never accepted, was not sent
  // on.
  EXPECT_EQ(forwarder->requests(answers).size(), 1u);

  // The accepted answer lies on the third page: the first two are full of
  // others' answers.
  const auto real =
      graph_->server.control("GET", "/api/control/interactions/" + id(graph_->asker) + "/live-answers?afterSequence=0");
  // This page was read from the graph server directly, past the forwarder, so it is not among the
  // recorded reads that are counted below.
  ASSERT_TRUE(real);
  json filler = json::parse(real->body);
  // Renaming the keys makes the answers on the filler pages belong to other operations. A search
  // for "first-answer" passes over them and has to go on to the next page.
  for (auto& answer : filler["answers"]) answer["operationKey"] = "someone-else";
  json page_one = filler, page_two = filler;
  // nextSequence is the cursor for the following read: from 0 the first page leads to 100, the
  // second to 200, and the third, which keeps the real key, ends the search.
  page_one["nextSequence"] = 100;
  page_two["nextSequence"] = 200;
  json page_three = json::parse(real->body);
  page_three["nextSequence"] = 201;
  // Each scripted page serves one read, and they are used in the order they are added here.
  forwarder->on(pages, ScriptedAnswer::json(200, page_one.dump()), 1);
  forwarder->on(pages, ScriptedAnswer::json(200, page_two.dump()), 1);
  forwarder->on(pages, ScriptedAnswer::json(200, page_three.dump()), 1);
  const auto repeated = post(request_body("first-answer", attempt_id));
  ASSERT_EQ(repeated.status, 200) << repeated.body;
  // The same sequence as the first time shows that the graph server returned the stored answer and
  // did not store a second one.
  EXPECT_EQ(json::parse(repeated.body).at("sequence"), stored.at("sequence"));
  // The last three reads are the repeat's.
  std::vector<std::string> cursors;
  // Earlier page reads of this test may come before the repeat's, so just the tail is compared.
  // The size is asserted first because end() - 3 would be out of range on a shorter list.
  for (const auto& seen : forwarder->requests(pages)) cursors.push_back(seen.request.query);
  ASSERT_GE(cursors.size(), 3u);
  cursors.erase(cursors.begin(), cursors.end() - 3);
  EXPECT_EQ(cursors, (std::vector<std::string>{"afterSequence=0", "afterSequence=100", "afterSequence=200"}));
  // One for the first answer and one for its repeat; the stale answer adds none.
  EXPECT_EQ(forwarder->requests(answers).size(), 2u);
}

// An Input whose answer was delivered live can no longer be answered from
// the composer once its completion is accepted: the graph server refuses
// the commit's editable check and its refusal is the answer; no draft is
// written. The completion is the test's own, so the suite's asker stays
// active.
TEST_F(LiveAnswerRoutes, ADeliveredAnswersInputIsRefusedToTheComposerByTheGraphServer) {
  const auto project = runtime_control_conversation::project;
  // The graph side is created below with the same project and thread 70. The product's thread must
  // belong to that project too, so that both sides name the same destination.
  exec("INSERT INTO projects(id,name,path,created_at,updated_at) VALUES (" + id(project) +
       ",'p','/work/p','1','1');UPDATE threads SET project_id=" + id(project) + " WHERE id=70");
  // The test picks this token itself. It is of use once the "token" step has bound it to the
  // completion; the steps marked `true` then speak as that completion's agent, the others through
  // the control routes.
  const std::string token = "agent-delivered";
  std::string failure;
  // Posts one step and returns the part of the reply that `pointer` selects, or the whole reply if
  // it is empty. A failed step returns null and lets the next ones run, but just the first failure
  // is kept, since later ones would merely follow from ids that are null.
  const auto step = [&](std::string_view what, std::string_view route, bool with_token, const json& body,
                        std::string_view pointer) -> json {
    const auto answer = with_token ? graph_->server.call("POST", route, token, body.dump())
                                   : graph_->server.control("POST", route, body.dump());
    if (!answer || answer->status != 200) {
      if (failure.empty()) failure = std::string(what) + ": " + (answer ? answer->body : "no answer");
      return nullptr;
    }
    const json read = json::parse(answer->body);
    return pointer.empty() ? read : read.at(json::json_pointer(std::string(pointer)));
  };
  const json made =
      step("create", "/api/control/interactions", false,
           {{"projectId", project}, {"threadId", 70}, {"text", "Tell me"}, {"mintCapability", false}}, "/node/id");
  // Asserted before the id is read: get<std::int64_t>() throws on the null that a failed step
  // returns, which would hide the reason.
  ASSERT_EQ(failure, "");
  const std::int64_t completion = made.get<std::int64_t>();
  // The whole reply is kept, because the live answer further down has to present the
  // authorityEpoch found in it.
  const json bound =
      step("token", "/api/control/capabilities", false, {{"node", completion}, {"graphToken", token}}, "");
  ASSERT_EQ(failure, "");
  const json shown =
      step("node", "/api/graph/nodes", true,
           {{"clientKey", "t"}, {"kind", "concept"}, {"icon", "box"}, {"title", "t"}, {"detail", "d"}}, "/node/id");
  // The graph is built from the inside out, as each step needs ids from the one before: the node,
  // a layer that places it, an input on that node in that layer, and an action that opens the
  // layer from the completion.
  const json layer = step(
      "layer", "/api/graph/layers", true,
      {{"clientKey", "tell"},
       {"nodes", {shown}},
       {"edges", json::array()},
       {"layout",
        {{"version", 1}, {"edgeShape", "straight"}, {"placements", {{{"nodeId", shown}, {"x", 0.5}, {"y", 0.5}}}}}}},
      "/layer/id");
  const json question = step("question", "/api/graph/actions", true,
                             {{"clientKey", "say"},
                              {"sourceNodeId", shown},
                              {"sourceLayerId", layer},
                              {"kind", "input"},
                              {"label", "Say"},
                              {"control", "text"},
                              {"prompt", "Say it"}},
                             "/action/id");
  step("root", "/api/graph/actions", true,
       {{"clientKey", "root"},
        {"sourceNodeId", completion},
        {"kind", "navigate"},
        {"relation", "expand"},
        {"label", "Open"},
        {"targetLayerId", layer}},
       "/action/id");
  // This moves the current position to the layer and is made against revision 0. The live answer
  // after it therefore expects revision 1.
  step("advance", "/api/graph/current/transitions", true,
       {{"expectedRevision", 0},
        {"operationKey", "advance-1"},
        {"transition", {{"kind", "advance"}, {"layerId", layer}}}},
       "");
  ASSERT_EQ(failure, "");
  // One occurrence serves the live answer, the direct check and the composer's commit. The refusal
  // depends on this: another layer or action would be an input that nobody has answered.
  const json at = {{"presentingInteractionNodeId", completion}, {"presentingLayerId", layer}, {"actionId", question}};
  // Sent to the graph server in the same envelope the app server uses when it forwards an answer.
  // As the product is not involved, its check of attempts does not apply, and the epoch from the
  // "token" reply is what counts.
  step("live answer", "/api/control/interactions/" + id(completion) + "/live-answers", false,
       {{"threadId", 70},
        {"answer",
         {{"attemptId", 1},
          {"authorityEpoch", bound.value("authorityEpoch", std::uint64_t{0})},
          {"expectedRevision", 1},
          {"operationKey", "delivered"},
          {"occurrence", at},
          {"value", {{"text", "Yes"}}}}}},
       "");
  // Submitting comes after the live answer, which has to reach a completion that is still running.
  step("submit", "/api/graph/submit", true, {{"nodeId", completion}}, "");
  ASSERT_EQ(failure, "");

  const std::string check = json{
      {"destinationProjectId", project},
      {"destinationThreadId", 70},
      {"occurrence", at},
      {"requireEditable", true}}.dump();
  // Asking the graph server directly gives the reference for the commit. The test then fixes the
  // refusal's code here and needs no copy of its full message.
  const auto direct = graph_->server.control("POST", "/api/control/input-action-occurrences/canonical", check);
  ASSERT_TRUE(direct);
  ASSERT_EQ(direct->status, 422) << direct->body;
  EXPECT_NE(direct->body.find("input_consumers_exhausted"), std::string::npos) << direct->body;

  const auto committed = call("PUT", "/api/threads/70/input-draft/attachments", {cookie},
                              json{{"occurrence", at}, {"value", {{"text", "Again"}}}, {"expectedRevision", 0}}.dump());
  EXPECT_EQ(committed.status, direct->status);
  // Compared as parsed JSON, so the order of members does not matter, but each member and value
  // does.
  EXPECT_EQ(json::parse(committed.body), json::parse(direct->body));
  EXPECT_EQ(vostrek::testing::rows(*connection, "SELECT COUNT(*) FROM action_input_drafts"),
            std::vector<std::string>{"0"});
}

TEST_F(LiveAnswerRoutes, TheGraphServersRefusalPassesThrough) {
  const std::string refusal = R"({"error":{"code":"live_answer_revision_conflict","message":"Changed."}})";
  // The scripted refusal stands in for the graph server, so this answer never reaches the shared
  // conversation. The attempt is running, which is why the app server sends it on at all.
  forwarder->on(answers, ScriptedAnswer::json(409, refusal));
  const auto got = post(request_body("refused", attempt_id));
  EXPECT_EQ(got.status, 409);
  EXPECT_EQ(got.body, refusal);
  forwarder->on(pages, ScriptedAnswer::json(500, "{}"));
  const auto read = call("GET", target(70, asker));
  EXPECT_EQ(read.status, 500);
  // An answer's refusal above passes byte for byte, while this failed read, whose body has no
  // error object, keeps its status but gets an error text. The braces at the end of that text are
  // the reply's own body.
  EXPECT_EQ(read.body, R"({"error":"runtime request failed with HTTP 500: {}"})");
}

// This server gets no graph URL, and so no fixture is used. The message is running and bound to
// node 77, which leaves the runtime as the thing that is lacking. No attempt row is inserted
// either: a POST still gives 500 and not a stale attempt, so the runtime is asked for before the
// attempt is looked up.
TEST(LiveAnswerRoutesWithoutRuntime, BothRoutesNeedTheGraphRuntimeAfterTheMessageChecks) {
  RunningAppServer server;
  auto opened = sqlite::Connection::open({.path = server.folder().data() / "product.sqlite3"});
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(opened->execute_script(
      "INSERT INTO threads(id,title,created_at,updated_at) VALUES (5,'t','1000','1000');"
      "INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status,graph_node_id) VALUES "
      "(5,1,'m','1000','running',77)"));
  // The script's last statement inserts the interaction, so this is its id and not the thread's.
  // One more than the newest id then names a message that does not exist.
  const std::int64_t message = opened->last_insert_rowid();
  const std::string path = "/api/threads/5/interactions/" + id(message) + "/live-answers";
  const std::string missing = "/api/threads/5/interactions/" + id(message + 1) + "/live-answers";
  const json body = {{"attemptId", 1},
                     {"authorityEpoch", 1},
                     {"expectedRevision", 1},
                     {"operationKey", "k"},
                     {"occurrence", {{"presentingInteractionNodeId", 77}, {"presentingLayerId", 1}, {"actionId", 1}}},
                     {"value", {{"text", "Yes"}}}};
  // Both methods go through the same two requests; the empty text marks the one sent without a
  // body and content type.
  for (const auto& [method, text] :
       std::vector<std::pair<std::string, std::string>>{{"GET", ""}, {"POST", body.dump()}}) {
    SCOPED_TRACE(method);
    std::vector<std::string> headers = {cookie};
    if (!text.empty()) headers.push_back(json_type);
    const auto got = server.request(method, path, headers, text);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 500);
    EXPECT_EQ(got->body, R"({"error":"Graph runtime is unavailable."})");
    const auto absent = server.request(method, missing, headers, text);
    ASSERT_TRUE(absent);
    // A 404 in place of the 500 shows the order: the message is looked up before the runtime is
    // missed.
    EXPECT_EQ(absent->status, 404);
  }
}

}  // namespace live_answer_routes_test
}  // namespace vostrek::app_server::testing
