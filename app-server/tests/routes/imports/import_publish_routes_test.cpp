// The list, publish and remove routes of conversation import on the real app
// server binary and its own product.sqlite3, against a real graph server
// behind a forwarder that injects the faults. The visual-assets service's
// verdict on a picture lies outside the system and is scripted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/app_server.h"
#include "fixtures/import_staging.h"
#include "fixtures/runtime_options.h"
#include "support/sqlite/connection.h"
#include "testing/failure_forwarder.h"
#include "testing/sql_rows.h"
#include "testing/stand_in_server.h"

namespace vostrek::app_server::testing {
namespace import_publish_routes_test {

using nlohmann::json;
using vostrek::testing::FailureForwarder;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedReply;
using vostrek::testing::ScriptedRoute;
using vostrek::testing::SeenRequest;
using vostrek::testing::StandInServer;

// Default credential of call(); the credentials test passes its own headers instead.
const std::string cookie = "Cookie: vostrek_control=" + write_token;
const std::string json_type = "Content-Type: application/json";
constexpr std::string_view imports_path = "/api/internal/conversation-imports";
// SetUp answers this route from a script, so the verdict on a picture never depends on the graph
// server behind the forwarder.
const ScriptedRoute asset_check{"POST", "/api/control/visual-assets/imports/validate"};
const ScriptedRoute stage_begin{"POST", "/api/control/conversation-import-stages"};
// The stage id is unknown before the run, so the route is written with a placeholder segment.
const ScriptedRoute stage_turn{"POST", "/api/control/conversation-import-stages/{id}/turns"};
const ScriptedRoute finalize{"POST", "/api/control/conversation-import-stages/{id}/finalize"};
const ScriptedRoute removal{"DELETE", "/api/control/conversation-imports"};
// Digest of the one picture whose content must still be stored after a publication.
const std::string png = "4c4b6a3be1314ab86138bef4314dde022e600960d8689a2c8f8631802d20dab6";
// The index in the message counts from zero: turns[2] is the turn the export calls "turn:3".
const std::string content_empty =
    "interaction_input_empty at turns[2].text: A nonterminal or accepted portable turn requires message text, an "
    "annotation, or submitted input.";
// Expected both for turns in the wrong order and for a receipt naming another import. When cleanup
// fails too, this text sits in the middle of a longer message.
const std::string receipt_mismatch = "graph import receipt does not match the staged turn inventory";

// Graph thread ids are the product's: one graph server serves the suite,
// so every import gets a thread id of its own.
std::int64_t next_thread() {
  // Starts at 500 and grows across all tests of the process. The counter has no lock, so ids are
  // taken on the test's own thread, before any request runs in parallel.
  static std::int64_t next = 500;
  return next++;
}

std::string identity(std::string_view import_id) { return json{{"importId", import_id}}.dump(); }

// The finalize answer changed by `change`.
FailureForwarder::Rewrite receipt_rewrite(std::function<void(json&)> change) {
  // The function receives the real answer, so the graph server has already finalized the import by
  // the time the receipt is changed. The app server must therefore undo something that really
  // exists on the graph side.
  return [change = std::move(change)](const SeenRequest&, ScriptedAnswer real) {
    // Parsing throws on a body that is not JSON, so this suits only a finalize that the graph
    // server answers with a receipt. Status and headers stay as they were.
    json receipt = json::parse(real.body);
    change(receipt);
    real.body = receipt.dump();
    return real;
  };
}

// One graph server process serves the whole suite, while each test gets its own app server,
// forwarder and database connection. Graph state therefore outlives a test, and request counts of
// the forwarder do not.
class ImportPublishRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { graph_ = new GraphServerProcess({}); }
  static void TearDownTestSuite() {
    delete graph_;
    graph_ = nullptr;
  }

  void SetUp() override {
    // A port of 0 means the process did not come up; its standard error is the only clue to why.
    ASSERT_NE(graph_->port(), 0) << graph_->standard_error();
    forwarder = std::make_unique<FailureForwarder>(graph_->port());
    // No use count is given here, unlike the one-time faults in the tests, so the approval holds
    // for each picture of the test.
    forwarder->on(asset_check, ScriptedAnswer::json(200, R"({"accepted":true})"));
    // The catalog has to be on disk before the app server starts, because its path goes into the
    // start-up arguments.
    write_file(catalog.path, catalog_text({catalog_entry("codex-basic")}));
    // The app server is given the forwarder's address as its graph server. That is what lets a
    // test count, change or replace the requests between the two.
    auto args = runtime_args(
        {.graph_url = forwarder->url(), .harness_url = "http://127.0.0.1:" + std::to_string(harness.port())},
        catalog.path);
    args.emplace_back("--allow-conversation-import");
    server = std::make_unique<RunningAppServer>(args);
    ASSERT_NE(server->port(), 0);
    // A second connection to the database file the running server uses. Tests write staged rows
    // and read results through it, so they see what was stored and not just what was answered.
    auto opened = sqlite::Connection::open({.path = server->folder().data() / "product.sqlite3"});
    ASSERT_TRUE(opened) << opened.error().text();
    connection.emplace(std::move(*opened));
  }

  // Stages the import under a fresh thread; the thread's id.
  std::int64_t stage(const std::string& import_id, std::string_view jsonl) {
    const std::int64_t thread = next_thread();
    // Writes the rows straight into the database. The graph server knows nothing of the import
    // until a publish begins its stage.
    stage_import_rows(*connection, jsonl, import_id, thread);
    return thread;
  }

  vostrek::testing::RawResponse call(std::string_view method, std::string_view body = {},
                                     std::vector<std::string> headers = {cookie}) {
    // Only requests with a body declare a content type, so the list request goes out with the
    // cookie alone.
    if (!body.empty()) headers.push_back(json_type);
    auto answer = server->request(method, imports_path, headers, body);
    // A fatal assertion cannot be used in a function that returns a value. A missing answer is
    // recorded as a failure and the caller goes on with a default response.
    EXPECT_TRUE(answer) << method << " got no answer";
    return answer.value_or(vostrek::testing::RawResponse{});
  }
  vostrek::testing::RawResponse publish(std::string_view import_id) { return call("PUT", identity(import_id)); }
  vostrek::testing::RawResponse remove(std::string_view import_id) { return call("DELETE", identity(import_id)); }

  std::vector<std::string> rows(std::string_view sql) { return vostrek::testing::rows(*connection, sql); }
  // Collects what the product database holds as one flat list: the import's state first, then its
  // thread, then its interactions by sequence. A published import of three turns gives five rows,
  // from "published" to "interaction 3"; a removed one gives an empty list. Callers rely on the
  // state being in front.
  std::vector<std::string> import_rows(const std::string& import_id, std::int64_t thread) {
    auto found = rows("SELECT state FROM conversation_imports WHERE id='" + import_id + "'");
    for (auto& row : rows("SELECT 'thread ' || id FROM threads WHERE id=" + std::to_string(thread))) {
      found.push_back(row);
    }
    for (auto& row : rows("SELECT 'interaction ' || sequence FROM interactions WHERE thread_id=" +
                          std::to_string(thread) + " ORDER BY sequence")) {
      found.push_back(row);
    }
    return found;
  }
  // The graph server asked directly: the inert invocations of the thread's
  // import (the fixture has one), none when it holds no import.
  std::size_t graph_invocations(std::int64_t thread) {
    // Goes to the graph process and not through the forwarder, so this check is neither counted
    // nor touched by a scripted fault.
    auto answer =
        graph_->control("GET", "/api/control/conversation-imports/" + std::to_string(thread) + "/invocations");
    EXPECT_TRUE(answer);
    // A thread without an import is not answered with 200, and reads as zero.
    if (!answer || answer->status != 200) return 0;
    return json::parse(answer->body).size();
  }
  // Holds only when the import row, the thread, its interactions and the graph's copy are all
  // absent.
  void expect_gone(const std::string& import_id, std::int64_t thread) {
    EXPECT_EQ(import_rows(import_id, thread), std::vector<std::string>{});
    EXPECT_EQ(graph_invocations(thread), 0u);
  }

  static GraphServerProcess* graph_;
  // The app server needs a harness address to start with; each request that reaches this one is
  // answered 404.
  StandInServer harness{[](const vostrek::testing::RecordedRequest&) {
    return ScriptedReply::answer(404, "Not Found", "{}", {{"Content-Type", "application/json"}});
  }};
  CatalogFile catalog{std::nullopt};
  // Members are destroyed in reverse order: the connection closes first, then the app server
  // stops, and only then do the forwarder and the harness it talks to go away. Keep this order
  // when adding members.
  std::unique_ptr<FailureForwarder> forwarder;
  std::unique_ptr<RunningAppServer> server;
  std::optional<sqlite::Connection> connection;
};

GraphServerProcess* ImportPublishRoutes::graph_ = nullptr;

TEST_F(ImportPublishRoutes, PublishesTheExportFileAndListsItNewestFirst) {
  const std::string older = "11111111-1111-4111-8111-111111111111";
  const std::string newer = "22222222-2222-4222-8222-222222222222";
  // The import with the later timestamp is also staged and published later, so "newest first" must
  // put it at the front of the list.
  const std::int64_t older_thread = stage(older, publishable_export("2026-12-28T17:00:00Z"));
  const std::int64_t newer_thread = stage(newer, publishable_export("2026-12-29T08:00:00Z"));

  const auto published = publish(older);
  ASSERT_EQ(published.status, 200u) << published.body;
  const json receipt = json::parse(published.body);
  EXPECT_EQ(receipt["importId"], older);
  EXPECT_EQ(receipt["threadId"], older_thread);
  EXPECT_EQ(receipt["title"], "Garden plan");
  ASSERT_EQ(receipt["turns"].size(), 3u);
  // The failed turn gets a graph node as well; what it lacks is the root layer checked below.
  for (const auto& turn : receipt["turns"]) EXPECT_TRUE(turn["graphNodeId"].is_number_integer()) << turn;
  EXPECT_TRUE(receipt["turns"][0]["rootLayerId"].is_number_integer());
  EXPECT_TRUE(receipt["turns"][1]["rootLayerId"].is_null()) << "the failed turn has no accepted view";
  EXPECT_TRUE(receipt["turns"][2]["rootLayerId"].is_number_integer());
  EXPECT_EQ(receipt["turns"][1]["completionStatus"], "failed");
  // Each picture checked directly before it is staged, in digest order.
  EXPECT_EQ(forwarder->requests(asset_check).size(), 2u);
  // Published only after the picture checks were counted, since this publication adds checks of
  // its own to the same log.
  ASSERT_EQ(publish(newer).status, 200u);

  const auto listed = call("GET");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const json list = json::parse(listed.body);
  const json& imports = list["imports"];
  ASSERT_EQ(imports.size(), 2u);
  EXPECT_EQ(imports[0]["importId"], newer);
  EXPECT_EQ(imports[1]["importId"], older);
  EXPECT_EQ(imports[1]["threadId"], older_thread);
  EXPECT_EQ(imports[1]["sourceSha256"], "sha256:" + std::string(64, 'a'));
  // The list must not carry the pictures themselves, which would make each answer as large as the
  // exports.
  for (const auto& one : imports) EXPECT_FALSE(one["header"].contains("visualAssetContents")) << one["header"];
  ASSERT_EQ(imports[1]["turns"].size(), 3u);
  for (std::size_t index = 0; index < 3; ++index) {
    const auto& turn = imports[1]["turns"][index];
    EXPECT_EQ(turn["sourceTurnId"], "turn:" + std::to_string(index + 1));
    // The list has to give the same graph and interaction ids as the publish receipt, turn by
    // turn, so that a client can use either.
    EXPECT_EQ(turn["graphNodeId"], receipt["turns"][index]["graphNodeId"]);
    EXPECT_EQ(turn["interactionId"], receipt["turns"][index]["interactionId"]);
  }

  // Only the picture the invocation pins stays for a re-export.
  EXPECT_EQ(rows("SELECT conversation_import_id,digest_sha256 FROM conversation_import_asset_contents ORDER BY 1"),
            (std::vector<std::string>{older + "|" + png, newer + "|" + png}));
  // Columns of a row are joined by "|", so "published|1" means the state is published and a
  // publication time is set.
  EXPECT_EQ(rows("SELECT state,published_at IS NOT NULL FROM conversation_imports ORDER BY id"),
            (std::vector<std::string>{"published|1", "published|1"}));
  EXPECT_EQ(graph_invocations(older_thread), 1u);
  EXPECT_EQ(graph_invocations(newer_thread), 1u);

  const auto state = server->request("GET", "/api/state", {cookie});
  ASSERT_TRUE(state);
  bool seen = false;
  const json application_state = json::parse(state->body);
  // The imported thread must also show up among the ordinary threads of the application state.
  for (const auto& thread : application_state["threads"]) seen = seen || thread["id"] == older_thread;
  EXPECT_TRUE(seen) << state->body;

  // A published import is not published again, and keeps its graph.
  const auto again = publish(older);
  // The refusal must not run the cleanup of a failed publication: that would remove the graph side
  // of an import already in use. The checks below look for exactly this.
  EXPECT_EQ(again.status, 500u) << again.body;
  EXPECT_EQ(graph_invocations(older_thread), 1u);
  EXPECT_EQ(import_rows(older, older_thread),
            (std::vector<std::string>{"published", "thread " + std::to_string(older_thread), "interaction 1",
                                      "interaction 2", "interaction 3"}));
}

// Every failure after the first graph request removes the import on both
// sides before the answer.
TEST_F(ImportPublishRoutes, FailuresLeaveNothingOnEitherSide) {
  // One fault and its expected answer. The script sets up the forwarder, and `file` builds the
  // export to stage, which is the standard one unless a case needs special content.
  struct Case {
    std::string name;
    std::function<void(FailureForwarder&)> script;
    unsigned status;
    std::string error;  // the answer's "error", or its start when `prefix`
    bool prefix = false;
    std::function<std::string()> file = [] { return publishable_export(); };
  };
  auto only_input_turn = [] {
    // The third turn (accepted) carries nothing but one submitted input.
    auto lines = export_lines(publishable_export());
    // The input is borrowed from turn 2 to get a well-formed one. It then needs its own id and
    // must point at turn 3, or the export would describe one input in two places.
    json input = (*export_turn(lines, "turn:2"))["submittedInputs"][0];
    input["id"] = "input:only";
    input["rootTurnId"] = "turn:3";
    (*export_turn(lines, "turn:3"))["text"] = "";
    (*export_turn(lines, "turn:3"))["interactionNodeId"] = "node:root3";
    (*export_turn(lines, "turn:3"))["submittedInputs"] = json::array({input});
    return export_text(lines);
  };
  const std::vector<Case> cases = {
      {"the second turn's staging answers 500",
       [](FailureForwarder& forwarder) {
         // The counter is shared through a pointer so that copies of the rewrite function count
         // together. The first turn gets count 1 and passes; the second gets 2 and is answered
         // 500, although the graph server has really staged it.
         auto seen = std::make_shared<int>(0);
         forwarder.rewrite(stage_turn, [seen](const SeenRequest&, ScriptedAnswer real) {
           if (++*seen == 2) return ScriptedAnswer::json(500, R"({"error":"turn staging failed"})");
           return real;
         });
       },
       422, "runtime request failed with HTTP 500", true},
      {"a receipt with two turns swapped",
       [](FailureForwarder& forwarder) {
         // The receipt still holds the same three turns, only as 2, 1, 3. The comparison with the
         // staged turns must therefore look at order and not just at membership.
         forwarder.rewrite(finalize,
                           receipt_rewrite([](json& receipt) { std::swap(receipt["turns"][0], receipt["turns"][1]); }));
       },
       422, receipt_mismatch},
      {"a receipt of another import",
       [](FailureForwarder& forwarder) {
         forwarder.rewrite(finalize, receipt_rewrite([](json& receipt) { receipt["importId"] = "another-import"; }));
       },
       422, receipt_mismatch},
      {"an accepted turn whose only input the graph server skipped",
       [](FailureForwarder& forwarder) {
         // Names the very input that only_input_turn gave to turn 3. With its text empty and that
         // input skipped, the accepted turn has no content left, so the publication must fail even
         // though finalize succeeded.
         forwarder.rewrite(finalize, receipt_rewrite([](json& receipt) {
                             receipt["skippedSubmittedInputs"] = json::array({{{"sourceTurnId", "turn:3"},
                                                                               {"submittedInputId", "input:only"},
                                                                               {"code", "input_source_missing"},
                                                                               {"path", "turns[2].submittedInputs[0]"},
                                                                               {"message", "skipped"}}});
                           }));
       },
       422, content_empty, false, only_input_turn},
      {"the graph server's begin answers 503",
       [](FailureForwarder& forwarder) { forwarder.on(stage_begin, ScriptedAnswer::json(503, R"({"error":"busy"})")); },
       422, "runtime request failed with HTTP 503", true},
  };
  int index = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Takes away the previous case's fault before the next is set, so one case never runs under
    // two. The picture check is left alone and keeps approving.
    forwarder->reset(stage_turn);
    forwarder->reset(finalize);
    forwarder->reset(stage_begin);
    test.script(*forwarder);
    // The index becomes the last digit of the id, for example ...000000000002 for the third case.
    // This keeps the id well-formed for up to ten cases.
    const std::string import_id = "33333333-3333-4333-8333-00000000000" + std::to_string(index++);
    const std::int64_t thread = stage(import_id, test.file());
    // The removal log grows over the cases, so each case compares with the count before its own
    // publish.
    const std::size_t removals = forwarder->requests(removal).size();

    const auto answer = publish(import_id);
    EXPECT_EQ(answer.status, test.status) << answer.body;
    // With exceptions switched off, a body that is not JSON gives a discarded value. The error
    // then reads as empty and the check fails with the body printed, instead of the test ending in
    // an exception.
    const json body = json::parse(answer.body, nullptr, false);
    const std::string error = body.is_object() && body["error"].is_string() ? body["error"].get<std::string>() : "";
    // These messages continue with text from the upstream answer, so only their start is fixed.
    if (test.prefix) {
      EXPECT_TRUE(error.starts_with(test.error)) << answer.body;
    } else {
      EXPECT_EQ(error, test.error) << answer.body;
    }
    // Exactly one removal is expected in each case, even where begin was refused with 503 and
    // never reached the graph server. A failed begin does not prove that nothing was created.
    EXPECT_EQ(forwarder->requests(removal).size(), removals + 1);
    expect_gone(import_id, thread);
  }
}

TEST_F(ImportPublishRoutes, ARemovalFailingDuringCleanupKeepsTheStaging) {
  const std::string import_id = "44444444-4444-4444-8444-444444444444";
  const std::int64_t thread = stage(import_id, publishable_export());
  // The count of 1 limits each fault to a single request. The publication fails at its receipt and
  // the cleanup at its removal, while the remove call further down reaches the real graph server.
  forwarder->rewrite(finalize, receipt_rewrite([](json& receipt) { receipt["importId"] = "another-import"; }), 1);
  forwarder->on(removal, ScriptedAnswer::json(500, R"({"error":"removal failed"})"), 1);

  const auto answer = publish(import_id);
  // The same receipt mismatch gives 422 when cleanup works. With the graph's copy left behind, the
  // answer becomes 500.
  EXPECT_EQ(answer.status, 500u) << answer.body;
  // Both errors are reported, the cause first and the failed cleanup after it, so the second does
  // not hide the first.
  EXPECT_EQ(json::parse(answer.body)["error"],
            "conversation import failed: invalid conversation import: " + receipt_mismatch +
                "; cleanup failed: runtime request failed with HTTP 500: {\"error\":\"removal failed\"}");
  // The staging row is the only record that the graph may still hold this import. Without it, a
  // later remove would be refused as not staged.
  EXPECT_EQ(import_rows(import_id, thread).front(), "staging");

  // The staging can be removed again, on both sides.
  const auto removed = remove(import_id);
  EXPECT_EQ(removed.status, 200u) << removed.body;
  EXPECT_EQ(removed.body, R"({"removed":true})");
  // The scripted 500 kept the first removal from the graph server, so its finalized copy was still
  // there and this remove had to take it out.
  expect_gone(import_id, thread);
}

TEST_F(ImportPublishRoutes, RemoveTakesOnlyAStagingImport) {
  const std::string staging = "55555555-5555-4555-8555-555555555551";
  const std::string published = "55555555-5555-4555-8555-555555555552";
  const std::string refused = "55555555-5555-4555-8555-555555555553";
  // Three imports with the same content but different fates: one is removed, one is published
  // first, and one meets a refusal from the graph server.
  const std::int64_t staging_thread = stage(staging, publishable_export());
  const std::int64_t published_thread = stage(published, publishable_export());
  const std::int64_t refused_thread = stage(refused, publishable_export());
  ASSERT_EQ(publish(published).status, 200u);

  const auto removed = remove(staging);
  EXPECT_EQ(removed.status, 200u) << removed.body;
  EXPECT_EQ(removed.body, R"({"removed":true})");
  expect_gone(staging, staging_thread);
  // The staged pictures and turns live in tables of their own and must go together with the import
  // row.
  EXPECT_EQ(
      rows("SELECT COUNT(*) FROM conversation_import_asset_contents WHERE conversation_import_id='" + staging + "'"),
      std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM imported_turns WHERE conversation_import_id='" + staging + "'"),
            std::vector<std::string>{"0"});

  // A published conversation keeps its graph: no graph request at all.
  const std::size_t removals = forwarder->requests(removal).size();
  // A published import and an id that was never staged get the same answer, because remove asks
  // only whether the import is in staging.
  for (const std::string& id : {published, std::string("66666666-6666-4666-8666-666666666666")}) {
    const auto answer = remove(id);
    EXPECT_EQ(answer.status, 500u) << answer.body;
    EXPECT_EQ(answer.body, R"({"error":"product database schema is incompatible: conversation import is not staged"})");
  }
  EXPECT_EQ(forwarder->requests(removal).size(), removals);
  EXPECT_EQ(graph_invocations(published_thread), 1u);
  // Five rows: the state, the thread and three interactions.
  EXPECT_EQ(import_rows(published, published_thread).size(), 5u);

  // The graph server's refusal is passed on, and the staging stays.
  forwarder->on(removal, ScriptedAnswer::json(409, R"({"code":"conflict","error":"import is busy"})"), 1);
  const auto conflict = remove(refused);
  EXPECT_EQ(conflict.status, 409u);
  // Compared as parsed JSON, so key order and spacing do not matter.
  EXPECT_EQ(json::parse(conflict.body), json::parse(R"({"code":"conflict","error":"import is busy"})"));
  EXPECT_EQ(import_rows(refused, refused_thread).size(), 5u);
}

// Requests for one import wait for each other: whoever comes second finds
// the first one's outcome, and both stores agree on it.
TEST_F(ImportPublishRoutes, RacesOfOneImportAgreeOnBothSides) {
  // Finalize answers late, so the second request arrives while the first
  // is inside the graph server.
  forwarder->rewrite(finalize, [](const SeenRequest&, ScriptedAnswer real) {
    // The delay applies to the answer, after the graph server has done its work. For 300 ms the
    // graph holds the import while the product database does not yet call it published.
    return std::move(real).after(std::chrono::milliseconds(300));
  });
  struct Race {
    std::string name;
    std::string second_method;
  };
  int index = 0;
  for (const Race& race : {Race{"publish and remove", "DELETE"}, Race{"two publishes", "PUT"}}) {
    SCOPED_TRACE(race.name);
    const std::string import_id = "77777777-7777-4777-8777-77777777777" + std::to_string(index++);
    const std::int64_t thread = stage(import_id, publishable_export());
    // A second begin of the import (refused: the graph holds it already) is
    // answered only once the first publication is through, so an undoing of
    // the second would remove what the first published.
    forwarder->reset(stage_begin);
    // The counter is new for each race, so 2 means the second begin of this import. Its 2000 ms
    // are well beyond the 300 ms of finalize, which gives the first publication time to finish.
    forwarder->rewrite(stage_begin, [calls = std::make_shared<int>(0)](const SeenRequest&, ScriptedAnswer real) {
      if (++*calls == 2) return std::move(real).after(std::chrono::milliseconds(2000));
      return real;
    });
    // Taken before the first request starts; waiting for one more than this is what makes that
    // publish the first of the two.
    const std::size_t begun = forwarder->requests(stage_begin).size();
    auto first = std::async(std::launch::async, [&] { return publish(import_id); });
    // Without this wait, the second request could overtake the first and the expected answers
    // below would be the wrong way round.
    forwarder->wait_for(stage_begin, begun + 1, std::chrono::seconds(10));
    auto second = std::async(std::launch::async, [&] { return call(race.second_method, identity(import_id)); });
    const auto first_answer = first.get();
    // Both answers are collected before the stores are read, so neither request can still change
    // them during the checks.
    const auto second_answer = second.get();
    const auto state = import_rows(import_id, thread);
    const std::size_t on_graph = graph_invocations(thread);
    // If the first publication went through, the later request must fail with 500, whether it was
    // a remove or a publish, and must leave the graph's copy in place.
    if (!state.empty() && state.front() == "published") {
      EXPECT_EQ(on_graph, 1u);
      EXPECT_EQ(first_answer.status, 200u) << first_answer.body;
      EXPECT_EQ(second_answer.status, 500u) << second_answer.body;
    } else {
      // The other permitted outcome is that nothing is left. A copy on one side only is a failure
      // in either branch.
      EXPECT_EQ(state, std::vector<std::string>{});
      EXPECT_EQ(on_graph, 0u);
    }
  }
}

// The flag needs the runtime options at start-up, so the runtime check of
// publish and remove stands behind the flag's.
TEST_F(ImportPublishRoutes, CredentialsComeBeforeTheFlag) {
  // Started without arguments, so it has neither the import flag nor the runtime options; the
  // fixture's server has both.
  RunningAppServer without_flag;
  ASSERT_NE(without_flag.port(), 0);
  // The body must be readable: one without "importId" is answered 422 before the session is looked
  // at, and the 401 cases would then prove nothing.
  const std::string body = identity("88888888-8888-4888-8888-888888888888");
  struct Case {
    std::string name;
    // Not owned; it points at the fixture's server or the local one, and both outlive the loop.
    RunningAppServer* server;
    std::string method;
    std::vector<std::string> headers;
    unsigned status;
    std::string answer;
  };
  const std::string unauthorized = R"({"error":"A valid Vostrek desktop session is required."})";
  const std::string flag_off =
      R"({"code":"forbidden","error":"conversation import is available only in Vostrek Eval"})";
  const std::string read_only = R"({"code":"read_only_session","error":"This Vostrek session is read-only."})";
  const std::string read_only_cookie = "Cookie: vostrek_control=" + read_only_token;
  std::vector<Case> cases;
  for (const std::string method : {"GET", "PUT", "DELETE"}) {
    // This case and the next expect the same 401 with the flag on and off. A server that looked at
    // the flag first would answer 403 in the second.
    cases.push_back({"no cookie, flag on", server.get(), method, {}, 401, unauthorized});
    cases.push_back({"no cookie, flag off", &without_flag, method, {}, 401, unauthorized});
    cases.push_back({"read-only session", server.get(), method, {read_only_cookie}, 403, read_only});
    cases.push_back({"flag off", &without_flag, method, {cookie}, 403, flag_off});
    cases.push_back({"another origin", server.get(), method, {cookie, "Origin: http://evil.example"}, 403, ""});
  }
  // The database belongs to this test alone and none of its requests publishes, so the list is
  // empty.
  cases.push_back({"nothing published", server.get(), "GET", {cookie}, 200, R"({"imports":[]})"});
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name + " " + test.method);
    auto headers = test.headers;
    std::string sent;
    if (test.method != "GET") {
      headers.push_back(json_type);
      sent = body;
    }
    // Sent without the call() helper, which always talks to the fixture's server.
    auto answer = test.server->request(test.method, imports_path, headers, sent);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, test.status) << answer->body;
    // A case without an expected body checks the status alone.
    if (!test.answer.empty()) {
      EXPECT_EQ(answer->body, test.answer);
    }
  }
  // The refused requests must stop inside the app server: no stage was begun and no removal sent.
  EXPECT_TRUE(forwarder->requests(stage_begin).empty());
  EXPECT_TRUE(forwarder->requests(removal).empty());
  // A body without "importId" is refused before any session check.
  auto unreadable = without_flag.request("PUT", imports_path, {json_type}, R"({"id":"x"})");
  ASSERT_TRUE(unreadable);
  // The request has no cookie and the flag is off, yet neither 401 nor 403 comes back, which shows
  // that the body is read first.
  EXPECT_EQ(unreadable->status, 422u) << unreadable->body;
}

}  // namespace import_publish_routes_test
}  // namespace vostrek::app_server::testing
