// The thread export routes on the real binary against the real graph
// server (behind the forwarder) and its shared conversation: the product
// rows written into product.sqlite3 point at the conversation's accepted
// turns, and the answers are read back as export files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/conversation_export/header.h"
#include "app_server/conversation_export/record_stream.h"
#include "app_server/conversation_export/turn.h"
#include "app_server/conversation_export/validator.h"
#include "fixtures/composer.h"
#include "fixtures/import_staging.h"
#include "fixtures/run_fixture.h"
#include "fixtures/runtime_options.h"
#include "graph/model/authored_detail.h"
#include "support/text/base64.h"
#include "support/text/digest.h"
#include "testing/detail_package.h"
#include "testing/failure_forwarder.h"
#include "testing/scripted_routes.h"
#include "testing/stand_in_server.h"

namespace vostrek::app_server::testing {
namespace export_routes_test {

using Json = nlohmann::json;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;
namespace ce = conversation_export;

const ScriptedRoute snapshot_route{"POST", "/api/control/accepted-closures"};

std::string export_path(std::int64_t thread) { return "/api/threads/" + std::to_string(thread) + "/export"; }
std::string share_path(std::int64_t thread) { return "/api/threads/" + std::to_string(thread) + "/share-export"; }

std::string answer_text(const std::optional<RawResponse>& response) {
  if (!response) return "no answer";
  return std::to_string(response->status) + " " + response->body;
}

std::string error_body(std::string_view code, std::string_view message) {
  Json body = {{"error", message}};
  if (!code.empty()) body["code"] = code;
  return body.dump();
}

// The records of an answered file, validated under the export policy.
std::vector<ce::ConversationExportRecord> records_of(const std::string& bytes) {
  auto records = ce::read_export_file(bytes);
  EXPECT_TRUE(records) << (records ? "" : records.error().text());
  if (!records) return {};
  auto valid = ce::validate_export_records(*records);
  EXPECT_TRUE(valid) << (valid ? "" : valid.error().text());
  return std::move(*records);
}

// The records of an export's answer: empty, with a failure, unless it is a
// 200 holding a valid file.
std::vector<ce::ConversationExportRecord> exported_records(const std::optional<RawResponse>& answer) {
  if (!answer || answer->status != 200) {
    ADD_FAILURE() << "export: " << (answer ? std::to_string(answer->status) + " " + answer->body : "no answer");
    return {};
  }
  return records_of(answer->body);
}

const ce::ConversationExportHeader& header_of(const std::vector<ce::ConversationExportRecord>& records) {
  return *std::get<ce::Boxed<ce::ConversationExportHeader>>(records.at(0));
}

std::vector<const ce::ConversationExportTurn*> turns_of(const std::vector<ce::ConversationExportRecord>& records) {
  std::vector<const ce::ConversationExportTurn*> turns;
  for (const auto& record : records) {
    if (const auto* turn = std::get_if<ce::Boxed<ce::ConversationExportTurn>>(&record)) turns.push_back(&**turn);
  }
  return turns;
}

// A further accepted turn on the graph server: one node (with the
// authored detail package when given) on a laid-out layer, opened by the
// root action; its interaction node, 0 on a failure.
std::int64_t author_accepted(const GraphServerProcess& server, std::string_view text, const std::string& token,
                             const Json& authored_detail = nullptr) {
  const auto step = [&](std::string_view method, const std::string& target, const Json& body, bool with_token) -> Json {
    const auto answer =
        with_token ? server.call(method, target, token, body.dump()) : server.control(method, target, body.dump());
    if (!answer || answer->status != 200) {
      ADD_FAILURE() << target << ": " << (answer ? answer->body : std::string("no answer"));
      return nullptr;
    }
    return Json::parse(answer->body);
  };
  const Json created = step("POST", "/api/control/interactions",
                            {{"projectId", 7}, {"threadId", 70}, {"text", text}, {"mintCapability", false}}, false);
  if (created.is_null()) return 0;
  const std::int64_t interaction = created.at("node").at("id").get<std::int64_t>();
  if (step("POST", "/api/control/capabilities", {{"node", interaction}, {"graphToken", token}}, false).is_null()) {
    return 0;
  }
  Json shown_node = {
      {"clientKey", "shown"}, {"kind", "concept"}, {"icon", "box"}, {"title", "Shown"}, {"detail", "Shown."}};
  if (!authored_detail.is_null()) shown_node["authoredDetail"] = authored_detail;
  const Json node = step("POST", "/api/graph/nodes", shown_node, true);
  if (node.is_null()) return 0;
  const std::int64_t shown = node.at("node").at("id").get<std::int64_t>();
  const Json layer = step(
      "POST", "/api/graph/layers",
      {{"clientKey", "shown"},
       {"nodes", {shown}},
       {"edges", Json::array()},
       {"layout",
        {{"version", 1}, {"edgeShape", "straight"}, {"placements", {{{"nodeId", shown}, {"x", 0.5}, {"y", 0.5}}}}}}},
      true);
  if (layer.is_null()) return 0;
  if (step("POST", "/api/graph/actions",
           {{"clientKey", "root"},
            {"sourceNodeId", interaction},
            {"kind", "navigate"},
            {"relation", "expand"},
            {"label", "Open"},
            {"targetLayerId", layer.at("layer").at("id")}},
           true)
          .is_null()) {
    return 0;
  }
  if (step("POST", "/api/graph/submit", {{"nodeId", interaction}}, true).is_null()) return 0;
  return interaction;
}

class ExportRoutes : public ::testing::Test {
 protected:
  // A thread of the given turns: (sequence, status, graph node or 0, text).
  struct Turn {
    std::int64_t sequence;
    std::string status;
    std::int64_t node;
    std::string text = "Draw it";
  };
  void thread(ComposerServer& world, std::int64_t id, const std::vector<Turn>& turns, std::string_view title = "t") {
    world.file().exec("INSERT INTO threads(id,title,created_at,updated_at) VALUES (" + std::to_string(id) + ",'" +
                      std::string(title) + "','1000','1000')");
    for (const auto& turn : turns) {
      world.file().exec(
          "INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status,graph_node_id) VALUES (" +
          std::to_string(id) + "," + std::to_string(turn.sequence) + ",'" + turn.text + "','1000','" + turn.status +
          "'," + (turn.node ? std::to_string(turn.node) : std::string("NULL")) + ")");
    }
  }
  std::optional<RawResponse> share(ComposerServer& world, std::int64_t thread, const Json& body) {
    return world.write("POST", share_path(thread), body.dump());
  }
};

TEST_F(ExportRoutes, RefusalsComeInTheirOrderAndAnswerExactly) {
  ComposerServer world;
  ComposerServer offline(false);
  const std::string session = error_body("", "A valid Vostrek desktop session is required.");
  const std::string read_only = error_body("read_only_session", "This Vostrek session is read-only.");
  const std::string runtime = error_body("invalid_input", "Pellinorvaste runtime is unavailable");
  const std::string id = error_body("invalid_input", "thread id must be a positive integer");
  const std::string title = Json{{"title", "Shared"}}.dump();
  struct Case {
    std::string name;
    ComposerServer* server;
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"no cookie", &world, "GET", export_path(5), {}, "401 " + session},
      {"no cookie on the share", &world, "POST", share_path(5), {json_content}, "401 " + session},
      {"read-only session", &world, "GET", export_path(5), {read_only_cookie}, "403 " + read_only},
      {"read-only session on the share",
       &world,
       "POST",
       share_path(5),
       {read_only_cookie, json_content},
       "403 " + read_only},
      {"no runtime, before the id", &offline, "GET", export_path(0), {write_cookie}, "422 " + runtime},
      {"no runtime on the share", &offline, "POST", share_path(0), {write_cookie, json_content}, "422 " + runtime},
      {"thread 0", &world, "GET", export_path(0), {write_cookie}, "422 " + id},
      {"thread -3 on the share", &world, "POST", share_path(-3), {write_cookie, json_content}, "422 " + id},
      {"an absent thread",
       &world,
       "GET",
       export_path(99),
       {write_cookie},
       "404 " + error_body("", "Not found: thread 99")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer =
        c.server->request(c.method, c.target, c.headers, c.method == "POST" ? std::string_view(title) : "");
    EXPECT_EQ(answer_text(answer), c.answer);
  }
}

TEST_F(ExportRoutes, AnAcceptedThreadLeavesAsAValidatedFile) {
  ComposerServer world;
  const auto& graph = world.graph();
  const auto third = author_accepted(graph.server, "Draw more", "export-token-0123456789abcdefghijklmnop-a");
  ASSERT_NE(third, 0);
  thread(world, 70, {{1, "accepted", graph.first}, {2, "failed", 0, "no node"}, {3, "accepted", third}});

  const auto first = world.write("GET", export_path(70));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  EXPECT_EQ(first->header("content-type"), "application/x-ndjson; charset=utf-8");
  EXPECT_EQ(first->header("cache-control"), "no-store");
  EXPECT_EQ(first->header("content-length"), std::to_string(first->body.size()));
  EXPECT_FALSE(first->header("content-disposition"));
  ASSERT_FALSE(first->body.empty());
  EXPECT_EQ(first->body.back(), '\n');
  EXPECT_EQ(first->body.find('\r'), std::string::npos);

  const auto records = records_of(first->body);
  ASSERT_FALSE(records.empty());
  const auto& header = header_of(records);
  EXPECT_EQ(header.conversation.id, "conversation:1");
  ASSERT_EQ(header.turns.size(), 3U);
  EXPECT_EQ(header.turns[2].id, "turn:3");
  const auto turns = turns_of(records);
  ASSERT_EQ(turns.size(), 3U);
  ASSERT_TRUE(turns[0]->accepted_view);
  EXPECT_EQ(turns[0]->interaction_node_id, turns[0]->accepted_view->interaction_node_id);
  EXPECT_FALSE(turns[1]->accepted_view);
  EXPECT_EQ(turns[1]->completion.status, ce::ExportCompletionStatus::failed);

  // Another export of the same thread differs only in its time.
  const auto second = world.write("GET", export_path(70));
  auto again = exported_records(second);
  ASSERT_FALSE(again.empty());
  std::get<ce::Boxed<ce::ConversationExportHeader>>(again[0])->exported_at = header.exported_at;
  EXPECT_EQ(again, records);
}

TEST_F(ExportRoutes, TheBuilderRefusesWhatTheFileCannotHold) {
  ComposerServer world;
  thread(world, 71, {});
  thread(world, 72, {{1, "accepted", 0}});
  const auto node_id = world.file().rows("SELECT id FROM interactions WHERE thread_id=72 AND sequence=1").at(0);
  // A thread without a message reads, and the file's own count of turns
  // refuses its empty list.
  EXPECT_EQ(answer_text(world.write("GET", export_path(71))),
            "500 " + error_body("",
                                "turn_count_out_of_bounds at header.turns: A V1 export must declare 1 to 10000 "
                                "turns."));
  EXPECT_EQ(answer_text(world.write("GET", export_path(72))),
            "500 " + error_body("", "invalid durable conversation export state: accepted interaction " + node_id +
                                        " has no graph node"));
  // Neither asked the graph server for a snapshot.
  EXPECT_TRUE(world.forwarder().requests(snapshot_route).empty());
}

TEST_F(ExportRoutes, AChangedPictureRetriesTheWholeBuildThreeTimesAtMost) {
  const std::string changed = R"({"error":{"code":"asset_snapshot_changed","message":"changed"}})";
  const std::string other = R"({"error":{"code":"closure_unavailable","message":"no"}})";
  struct Case {
    std::string name;
    std::string body;
    std::size_t failures;
    int status;
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"twice, then the snapshot", changed, 2, 200, 3},
      {"three times", changed, 3, 500, 3},
      {"another code", other, 1, 500, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComposerServer world;
    thread(world, 70, {{1, "accepted", world.graph().first}});
    world.forwarder().on(snapshot_route, ScriptedAnswer::json(409, c.body), c.failures);
    const auto answer = world.write("GET", export_path(70));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    EXPECT_EQ(world.forwarder().requests(snapshot_route).size(), c.calls);
    if (c.status == 500) {
      EXPECT_TRUE(
          Json::parse(answer->body)["error"].get<std::string>().starts_with("runtime request failed with HTTP 409"))
          << answer->body;
    } else {
      records_of(answer->body);
    }
  }
}

// An export's answer holds its place among the two held at once until it
// is written: two clients that stop reading keep a third waiting, with
// its build not begun; one of them leaving lets the third be built, and a
// waiting client that leaves is never built at all.
TEST_F(ExportRoutes, TwoAnswersAreHeldAtOnceUntilWrittenAndALeavingClientFreesItsPlace) {
  ComposerServer world;
  thread(world, 70, {{1, "accepted", world.graph().first}});
  // Failed turns of long texts make an answer far larger than the sockets
  // hold for a client that does not read.
  for (int sequence = 2; sequence <= 4; ++sequence) {
    world.file().exec("INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status) VALUES (70," +
                      std::to_string(sequence) + ",replace(hex(zeroblob(4000000)),'00','x'),'1000','failed')");
  }
  const std::string request = vostrek::testing::request_text("GET", export_path(70), {write_cookie});
  constexpr int small_buffer = 16 * 1024;
  const auto builds = [&] { return world.forwarder().requests(snapshot_route).size(); };

  std::optional<vostrek::testing::RawConnection> first(std::in_place, world.server().port(), small_buffer);
  vostrek::testing::RawConnection second(world.server().port(), small_buffer);
  first->send(request);
  second.send(request);
  ASSERT_TRUE(first->answer_begun(120s));
  ASSERT_TRUE(second.answer_begun(120s));
  const std::size_t per_build = builds() / 2;
  ASSERT_GT(per_build, 0U);

  vostrek::testing::RawConnection third(world.server().port());
  third.send(request);
  std::optional<vostrek::testing::RawConnection> fourth(std::in_place, world.server().port());
  fourth->send(request);
  EXPECT_FALSE(third.answer_begun(2s));
  EXPECT_EQ(builds(), 2 * per_build);
  // The fourth leaves while it waits, the first while its answer is
  // being written.
  fourth.reset();
  first.reset();

  const auto answer = third.receive(120s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_FALSE(records_of(answer->body).empty());
  const auto rest = second.receive(120s);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->status, 200);
  EXPECT_EQ(rest->body.size(), answer->body.size());
  // The third was built once a place was free; the fourth never was.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(builds(), 3 * per_build);
  EXPECT_EQ(world.server().end_cleanly(), "");
}

TEST_F(ExportRoutes, AShareTakesATitleAndTheAcceptedTurnsThatBelongTogether) {
  ComposerServer world;
  const auto& graph = world.graph();
  const auto third = author_accepted(graph.server, "Draw more", "export-token-0123456789abcdefghijklmnop-b");
  ASSERT_NE(third, 0);
  thread(world, 70, {{1, "accepted", graph.first}, {2, "failed", 0}, {3, "accepted", third}});
  thread(world, 71, {{1, "failed", 0}});
  thread(world, 73, {{1, "accepted", graph.runner}});
  thread(world, 74, {});
  world.file().published_import(72, "import-a");

  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "é";
  std::string spaced = " " + std::string(119, 'x') + " ";
  struct Case {
    std::string name;
    std::int64_t thread;
    std::string title;
    std::string answer;  // the whole refusal, empty for a share
  };
  const std::vector<Case> cases = {
      {"a blank title", 70, " \t\u00a0", "422 " + error_body("share_title_required", "A share title is required.")},
      {"121 characters with its spaces", 70, spaced,
       "422 " + error_body("share_title_too_long", "The share title exceeds 120 characters.")},
      {"an imported thread", 72, "Mine",
       "422 " + error_body("share_imported_conversation", "Imported conversations cannot be shared.")},
      {"no accepted turn", 71, "Mine",
       "422 " + error_body("share_no_accepted_completion", "The conversation has no accepted completion to share.")},
      {"no message at all", 74, "Mine",
       "422 " + error_body("share_no_accepted_completion", "The conversation has no accepted completion to share.")},
      {"a durable invocation", 73, "Mine",
       "422 " + error_body("reusable_invocation_portability_unavailable",
                           "This conversation requires a share format that is not yet supported by the hosted "
                           "viewer.")},
      {"120 two-byte characters", 70, wide, ""},
      {"surrounding spaces kept", 70, "  Garden  ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = share(world, c.thread, {{"title", c.title}});
    ASSERT_TRUE(answer);
    if (!c.answer.empty()) {
      EXPECT_EQ(answer_text(answer), c.answer);
      continue;
    }
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(answer->header("content-type"), "application/x-ndjson; charset=utf-8");
    const auto records = records_of(answer->body);
    ASSERT_FALSE(records.empty());
    const auto& header = header_of(records);
    EXPECT_EQ(header.conversation.title, c.title);
    EXPECT_LE(header.export_version, 3U);
    EXPECT_TRUE(header.invocations.empty());
    ASSERT_EQ(header.turns.size(), 2U);
    EXPECT_EQ(header.turns[0].id, "turn:1");
    EXPECT_EQ(header.turns[1].id, "turn:2");
    EXPECT_EQ(header.turns[1].sequence, 2U);
    const auto turns = turns_of(records);
    ASSERT_EQ(turns.size(), 2U);
    EXPECT_FALSE(turns[0]->completion.harness_configuration_digest);
  }
  // A missing title is the extractor's refusal.
  const auto missing = share(world, 70, Json::object());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 422) << missing->body;
}

// The project's folder stays out of the file: a turn's text names it as
// "[project-path]", and a node whose package names it leaves without the
// package, saying why.
TEST_F(ExportRoutes, TheProjectsFolderNeverLeavesInTheFile) {
  ComposerServer world;
  const auto& graph = world.graph();
  Json package = {
      {"version", 1},
      {"components", {{{"id", "c"}, {"order", 0}, {"html", "<p>See /Users/ana/app/notes.md</p>"}, {"css", ""}}}},
      {"mounts", Json::array()},
      {"assets", Json::array()}};
  package["integritySha256"] = vostrek::graph::authored_detail_integrity(package);
  const auto private_node =
      author_accepted(graph.server, "Read the notes", "export-token-0123456789abcdefghijklmnop-d", package);
  ASSERT_NE(private_node, 0);
  world.file().exec(
      "INSERT INTO projects(id,name,path,created_at,updated_at) VALUES (5,'app','/Users/ana/app','1000','1000')");
  struct Case {
    std::string text;
    std::string exported;
  };
  const std::vector<Case> cases = {
      {"Read /Users/ana/app/notes.md", "Read [project-path]/notes.md"},
      {"see %2FUsers%2Fana%2Fapp%2Fx now", "see [project-path] now"},
      {"cd /Users/ana/app && ls /Users/ana/app", "cd [project-path] && ls [project-path]"},
      {"open /Users/ana/other", "open /Users/ana/other"},
  };
  std::vector<Turn> turns;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    turns.push_back({static_cast<std::int64_t>(i + 1), "failed", 0, cases[i].text});
  }
  turns.push_back({static_cast<std::int64_t>(cases.size() + 1), "accepted", private_node, "the package"});
  thread(world, 75, turns);
  world.file().exec("UPDATE threads SET project_id=5 WHERE id=75");

  const auto answer = world.write("GET", export_path(75));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->body.find("/Users/ana/app"), std::string::npos) << answer->body;
  const auto records = records_of(answer->body);
  const auto exported = turns_of(records);
  ASSERT_EQ(exported.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(exported[i]->text, cases[i].exported);
  }
  EXPECT_EQ(header_of(records).conversation.project_name, std::optional<std::string>("app"));
  const auto& view = exported.back()->accepted_view;
  ASSERT_TRUE(view);
  ASSERT_EQ(view->layers.size(), 1U);
  ASSERT_EQ(view->layers[0].nodes.size(), 1U);
  const auto& node = view->layers[0].nodes[0];
  EXPECT_FALSE(node.authored_detail);
  EXPECT_EQ(node.authored_detail_omitted, ce::ExportAuthoredDetailOmission::private_path);
  EXPECT_NE(answer->body.find(R"("authoredDetailOmitted":"private-path")"), std::string::npos);
}

// An app server that takes conversation imports, over a graph server of
// its own behind a forwarder that accepts every imported picture, as the
// visual-assets service would; its files name `desktop_version`.
class ImportingWorld {
 public:
  explicit ImportingWorld(std::string_view desktop_version = "2.0.0")
      : graph_({"--temporal-schema-read", "--temporal-root-current-write", "--temporal-projection-ui",
                "--interaction-permissions"}),
        forwarder_(graph_.port()),
        harness_([](const vostrek::testing::RecordedRequest&) {
          return vostrek::testing::ScriptedReply::answer(404, "Not Found", "{}",
                                                         {{"Content-Type", "application/json"}});
        }),
        catalog_(catalog_text({catalog_entry("codex-basic")})),
        server_(importing_args(forwarder_.url(), harness_.port(), catalog_.path, desktop_version)),
        file_(server_.folder().data()) {
    forwarder_.on(asset_check, ScriptedAnswer::json(200, R"({"accepted":true})"));
  }

  // Uploaded and published: the thread's id, 0 on a refusal.
  std::int64_t import(const std::string& bytes) {
    const auto uploaded = server_.request("POST", "/api/internal/conversation-imports", {write_cookie}, bytes);
    if (!uploaded || uploaded->status != 200) {
      ADD_FAILURE() << "upload: " << answer_text(uploaded);
      return 0;
    }
    const std::string import_id = Json::parse(uploaded->body).at("importId");
    const auto published = server_.request("PUT", "/api/internal/conversation-imports", {write_cookie, json_content},
                                           Json{{"importId", import_id}}.dump());
    if (!published || published->status != 200) {
      ADD_FAILURE() << "publish: " << answer_text(published);
      return 0;
    }
    return Json::parse(published->body).at("threadId").get<std::int64_t>();
  }
  std::optional<RawResponse> export_thread(std::int64_t thread) {
    return server_.request("GET", export_path(thread), {write_cookie});
  }
  ProductFile& file() { return file_; }

 private:
  static inline const ScriptedRoute asset_check{"POST", "/api/control/visual-assets/imports/validate"};

  static std::vector<std::string> importing_args(const std::string& graph_url, std::uint16_t harness,
                                                 const std::filesystem::path& catalog,
                                                 std::string_view desktop_version) {
    auto args =
        runtime_args({.graph_url = graph_url, .harness_url = "http://127.0.0.1:" + std::to_string(harness)}, catalog);
    args.insert(args.end(), {"--allow-conversation-import", "--producer-desktop-version", std::string(desktop_version),
                             "--producer-build-commit", "def456"});
    return args;
  }

  GraphServerProcess graph_;
  vostrek::testing::FailureForwarder forwarder_;
  vostrek::testing::StandInServer harness_;
  CatalogFile catalog_;
  RunningAppServer server_;
  ProductFile file_;
};

// The file read back with its header's time and producer taken from
// `like`, as bytes: what two exports of one conversation must share.
std::string without_time_and_producer(const std::string& bytes, const std::vector<ce::ConversationExportRecord>& like) {
  auto records = records_of(bytes);
  if (records.empty() || like.empty()) return "";
  auto& header = *std::get<ce::Boxed<ce::ConversationExportHeader>>(records[0]);
  header.exported_at = header_of(like).exported_at;
  header.producer = header_of(like).producer;
  return ce::write_export_file(records).value_or("");
}

// An export imported into a second app server over a graph server of its
// own, published, and exported again: the same file but for its time and
// producer.
TEST_F(ExportRoutes, AnImportedExportLeavesAgainAsTheSameFile) {
  ComposerServer world;
  const auto& graph = world.graph();
  const auto third = author_accepted(graph.server, "Draw more", "export-token-0123456789abcdefghijklmnop-c");
  ASSERT_NE(third, 0);
  thread(world, 70, {{1, "accepted", graph.first}, {2, "failed", 0, "no node"}, {3, "accepted", third}});
  const auto native = world.write("GET", export_path(70));
  ASSERT_TRUE(native);
  ASSERT_EQ(native->status, 200) << native->body;
  struct Case {
    std::string name;
    std::string file;
    std::uint32_t version;
  };
  const std::vector<Case> cases = {
      {"native turns", native->body, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto first_records = records_of(c.file);
    ASSERT_FALSE(first_records.empty());
    EXPECT_EQ(header_of(first_records).export_version, c.version);
    ImportingWorld second;
    const auto thread_id = second.import(c.file);
    ASSERT_NE(thread_id, 0);
    const auto again = second.export_thread(thread_id);
    const auto again_records = exported_records(again);
    ASSERT_FALSE(again_records.empty());
    EXPECT_NE(header_of(again_records).producer, header_of(first_records).producer);
    EXPECT_EQ(without_time_and_producer(again->body, first_records), ce::write_export_file(first_records).value_or(""));
  }
}

// The fixture conversation (an action invocation with its argument,
// contexts with annotations, pictures) passes the upload's checks and is
// published whole, its plans signed as the product signs them. It leaves
// again, and that file passes through a second import unchanged. Its
// records carry no client keys, and layer l3 is both turn 3's view and the
// invocation's current one: the two copies must stay one record.
TEST_F(ExportRoutes, TheFixtureConversationIsTakenByTheUploadAndPublished) {
  ImportingWorld world;
  const auto thread_id = world.import(uploadable_export());
  ASSERT_NE(thread_id, 0);
  EXPECT_EQ(world.file().rows("SELECT count(*) FROM interactions WHERE thread_id=" + std::to_string(thread_id)),
            std::vector<std::string>{"3"});

  const auto exported = world.export_thread(thread_id);
  const auto records = exported_records(exported);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(header_of(records).export_version, 4u);
  const ce::ConversationExportTurn* third = nullptr;
  for (const auto& record : records) {
    const auto* turn = std::get_if<ce::Boxed<ce::ConversationExportTurn>>(&record);
    if (turn && (*turn)->id == "turn:3") third = &**turn;
  }
  ASSERT_TRUE(third && third->accepted_view && !third->accepted_view->layers.empty());
  const auto& layer = third->accepted_view->layers.front();
  EXPECT_EQ(layer.layer.id, "layer:l3");
  EXPECT_EQ(layer.layer.client_key, std::nullopt);
  ASSERT_FALSE(layer.nodes.empty());
  EXPECT_EQ(layer.nodes.front().client_key, std::nullopt);

  ImportingWorld second("2.1.0");
  const auto again_thread = second.import(exported->body);
  ASSERT_NE(again_thread, 0);
  const auto again = second.export_thread(again_thread);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(without_time_and_producer(again->body, records), ce::write_export_file(records).value_or(""));
}

// ---- The version of the file, on threads run through the app server's
// routes: the harness's agent authors each answer on the graph server, and
// a stand-in visual-assets service prepares the pictures it names.

// PNG bytes, as the graph server checks prepared bytes against their type.
std::string png(std::string_view rest) { return std::string("\x89PNG\r\n\x1a\n") + std::string(rest); }

// The visual-assets service: "prepare-detail" answers the pictures of the
// package it is sent, with their bytes; every other operation (a mint's
// lifecycle) only its asset generation.
class PictureService {
 public:
  explicit PictureService(std::vector<vostrek::graph::PreparedDetailAsset> pictures)
      : pictures_(std::move(pictures)), server_([this](const vostrek::testing::RecordedRequest& request) {
          const Json envelope = Json::parse(request.body, nullptr, false);
          Json result = {{"assetGeneration", 1}};
          if (envelope.is_object() &&
              envelope.value("/operation/kind"_json_pointer, std::string()) == "prepare-detail") {
            result = {{"detail", {{"assets", Json::array()}}}, {"contents", Json::array()}};
            for (const auto& picture : pictures_) {
              result["detail"]["assets"].push_back({{"assetId", picture.asset_id},
                                                    {"digestSha256", picture.digest_sha256},
                                                    {"mediaType", picture.media_type},
                                                    {"byteLength", picture.byte_length},
                                                    {"provenance", {{"source", "user"}, {"fileName", "picture.png"}}}});
              const std::string bytes(picture.content.begin(), picture.content.end());
              result["contents"].push_back(
                  {{"digestSha256", picture.digest_sha256}, {"contentBase64", vostrek::text::base64_encode(bytes)}});
            }
          }
          return vostrek::testing::ScriptedReply::answer(200, "OK", Json{{"result", result}}.dump(),
                                                         {{"Content-Type", "application/json"}});
        }) {}

  // The body that registers this service with the graph server.
  std::string registration() const {
    return Json{{"url", server_.url("")}, {"token", "visual-assets-token-0123456789abcdef"}, {"generation", 1}}.dump();
  }

 private:
  std::vector<vostrek::graph::PreparedDetailAsset> pictures_;
  vostrek::testing::StandInServer server_;
};

// What the agent authors beside the answer's node: members of the node,
// and further actions from it on its layer (their "sourceLayerId" is the
// layer's when they name it as "layer").
struct Authored {
  Json node = Json::object();
  std::vector<Json> actions;
  // The answer advances its current to its layer before it submits, which
  // seals its completion contract (a graph that writes root currents).
  bool seal = false;
};

// Where the latest answer shows its node, and the node a follow-up
// message attaches as its context. The graph takes an answer to such a
// message only with a navigate action from the attached node to it.
class ShownAnswer {
 public:
  void record(std::int64_t interaction, std::int64_t node, std::int64_t layer) {
    const std::lock_guard lock(mutex_);
    shown_ = {{"nodeId", node}, {"sourceInteractionNodeId", interaction}, {"sourceLayerId", layer}};
  }
  // The context on the latest answer's node; the next answers lead from it.
  Json attach() {
    const std::lock_guard lock(mutex_);
    attached_ = shown_;
    return {{"target", shown_}, {"annotations", {"this one"}}};
  }
  Json attached() const {
    const std::lock_guard lock(mutex_);
    return attached_;
  }

 private:
  mutable std::mutex mutex_;
  Json shown_;
  Json attached_;
};

// A follow-up message whose context is `context`: its id, 0 with a failure.
std::int64_t follow_up(run_fixture::RunServer& world, std::int64_t thread, const Json& context) {
  const auto sent = world.write("POST", "/api/threads/" + std::to_string(thread) + "/interactions",
                                {{"text", "Look again"},
                                 {"inputId", "follow-up-1"},
                                 {"contexts", {context}},
                                 {"modelSelection", world.selection_json()}});
  if (!sent || sent->status != 201) {
    ADD_FAILURE() << "follow-up: " << answer_text(sent);
    return 0;
  }
  return Json::parse(sent->body).at("id").get<std::int64_t>();
}

// The agent's answer: a node with `authored`'s members on a laid-out
// layer, the further actions, the root action opening the layer, and the
// submission; the graph's output, or 500 with the refused step.
vostrek::testing::ScriptedAnswer authored_answer(const GraphServerProcess& graph, const Authored& authored,
                                                 ShownAnswer& shown_answer, const vostrek::testing::SeenRequest& seen) {
  const auto agent = run_fixture::GraphAgent::handed(seen);
  if (!agent) return ScriptedAnswer::json(400, "{}");
  std::string refused;
  const auto step = [&](const std::string& target, const Json& body) -> Json {
    if (!refused.empty()) return nullptr;
    const auto answer = graph.call("POST", target, agent->token, body.dump());
    if (answer && answer->status == 200) return Json::parse(answer->body);
    refused = target + ": " + (answer ? answer->body : std::string("no answer"));
    return nullptr;
  };
  Json node = {
      {"clientKey", "answer"}, {"kind", "concept"}, {"icon", "box"}, {"title", "Answer"}, {"detail", "Shown."}};
  node.update(authored.node);
  const Json made = step("/api/graph/nodes", node);
  if (made.is_null()) return ScriptedAnswer::json(500, Json{{"error", refused}}.dump());
  const std::int64_t shown = made.at("node").at("id").get<std::int64_t>();
  const Json layer = step(
      "/api/graph/layers",
      {{"clientKey", "answer"},
       {"nodes", {shown}},
       {"edges", Json::array()},
       {"layout",
        {{"version", 1}, {"edgeShape", "straight"}, {"placements", {{{"nodeId", shown}, {"x", 0.5}, {"y", 0.5}}}}}}});
  if (layer.is_null()) return ScriptedAnswer::json(500, Json{{"error", refused}}.dump());
  const Json layer_id = layer.at("layer").at("id");
  for (Json action : authored.actions) {
    action["sourceNodeId"] = shown;
    if (action.value("sourceLayerId", Json()) == "layer") action["sourceLayerId"] = layer_id;
    if (action.value("targetLayerId", Json()) == "layer") action["targetLayerId"] = layer_id;
    step("/api/graph/actions", action);
  }
  if (const Json attached = shown_answer.attached(); !attached.is_null()) {
    step("/api/graph/actions", {{"clientKey", "from-context"},
                                {"sourceNodeId", attached.at("nodeId")},
                                {"sourceLayerId", attached.at("sourceLayerId")},
                                {"kind", "navigate"},
                                {"relation", "expand"},
                                {"label", "Answer"},
                                {"targetLayerId", layer_id}});
  }
  step("/api/graph/actions", {{"clientKey", "root"},
                              {"sourceNodeId", agent->node},
                              {"kind", "navigate"},
                              {"relation", "expand"},
                              {"label", "Open"},
                              {"targetLayerId", layer_id}});
  if (authored.seal) {
    step("/api/graph/current/transitions", {{"expectedRevision", 0},
                                            {"operationKey", "advance-1"},
                                            {"transition", {{"kind", "advance"}, {"layerId", layer_id}}}});
  }
  step("/api/graph/submit", {{"nodeId", agent->node}});
  if (!refused.empty()) return ScriptedAnswer::json(500, Json{{"error", refused}}.dump());
  shown_answer.record(agent->node, shown, layer_id.get<std::int64_t>());
  return vostrek::testing::harness_answers::output(run_fixture::GraphAgent(graph).graph_output(agent->node).dump());
}

TEST(ExportVersions, TheLowestVersionThatHoldsTheThreadIsTheFiles) {
  const auto first = vostrek::testing::prepared("first", png("first picture"));
  const auto second = vostrek::testing::prepared("second", png("second picture"));
  const Json invoke = {{"clientKey", "go"},
                       {"sourceLayerId", "layer"},
                       {"kind", "invoke"},
                       {"label", "Run"},
                       {"interactionText", "Run it"}};
  Json once = invoke;
  once["reusable"] = false;
  struct Case {
    std::string name;
    Authored authored;
    std::vector<vostrek::graph::PreparedDetailAsset> pictures;  // the service's, when it is registered
    std::uint32_t version;
    bool follow_up_with_context = false;  // a second message, on the first answer's node
  };
  const std::vector<Case> cases = {
      {"a plain answer", {}, {}, 1},
      {"pictures only", {.node = {{"authoredDetail", vostrek::testing::package({second, first})}}}, {second, first}, 2},
      // The graph keeps a reuse flag on every invoke action it stores.
      {"an invoke action without a reusable flag", {.actions = {invoke}}, {}, 4},
      {"an invoke action that is not reusable", {.actions = {once}}, {}, 4},
      // A context owned by an earlier turn is exported against the graph's
      // current state.
      {"a follow-up with a context on the first answer", {}, {}, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_fixture::RunServer world;
    ASSERT_TRUE(world.server);
    std::optional<PictureService> pictures;
    if (!c.pictures.empty()) {
      pictures.emplace(c.pictures);
      const auto registered =
          world.graph.server.control("PUT", "/api/control/visual-assets/bridge", pictures->registration());
      ASSERT_TRUE(registered && registered->status == 200) << answer_text(registered);
    }
    namespace harness_routes = vostrek::testing::harness_routes;
    world.harness.reset(harness_routes::complete);
    ShownAnswer shown;
    world.harness.on_held(harness_routes::complete, [&world, &shown, authored = c.authored](const auto& seen) {
      return authored_answer(world.graph.server, authored, shown, seen);
    });
    const auto thread = world.thread(world.project(), "Draw it");
    ASSERT_NE(thread, 0);
    ASSERT_TRUE(world.settled(world.first_message(thread), "accepted"));
    if (c.follow_up_with_context) {
      const auto sent = follow_up(world, thread, shown.attach());
      ASSERT_NE(sent, 0);
      ASSERT_TRUE(world.settled(sent, "accepted"));
    }

    const auto answer = world.server->request("GET", export_path(thread), {write_cookie});
    const auto records = exported_records(answer);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(header_of(records).export_version, c.version);
    if (c.follow_up_with_context) {
      const auto last = std::get_if<ce::Boxed<ce::ConversationExportTurn>>(&records.back());
      ASSERT_TRUE(last);
      EXPECT_EQ((*last)->id, "turn:2");
      ASSERT_EQ((*last)->contexts.size(), 1u);
      EXPECT_EQ((*last)->contexts[0].annotations, std::vector<std::string>{"this one"});
    }
    // The pictures' bytes come between the header and the first turn, in
    // ascending order of their digests.
    std::vector<std::string> digests;
    std::size_t first_turn = records.size();
    for (std::size_t i = 1; i < records.size(); ++i) {
      if (const auto* content = std::get_if<ce::Boxed<ce::ExportVisualAssetContent>>(&records[i])) {
        EXPECT_LT(i, first_turn) << "a picture after a turn";
        digests.push_back((*content)->digest_sha256);
      } else if (first_turn == records.size()) {
        first_turn = i;
      }
    }
    std::vector<std::string> expected;
    for (const auto& picture : c.pictures) expected.push_back(picture.digest_sha256);
    std::ranges::sort(expected);
    EXPECT_EQ(digests, expected);
  }
}

// ---- The round trip of a thread made through the routes: a first answer
// offering an invoke action, the action invoked by the user, and a
// follow-up whose context, annotated, is the invoked answer's node and
// whose answer shows a picture.

// The id of the first invoke action in a graph output, 0 without one.
std::int64_t invoke_action_of(const Json& value) {
  if (value.is_object()) {
    if (value.value("kind", Json()) == "invoke" && value.contains("id") && value["id"].is_number_integer()) {
      return value["id"].get<std::int64_t>();
    }
    for (const auto& [name, member] : value.items()) {
      if (const auto found = invoke_action_of(member)) return found;
    }
  } else if (value.is_array()) {
    for (const auto& member : value) {
      if (const auto found = invoke_action_of(member)) return found;
    }
  }
  return 0;
}

// The lines after the header, as written.
std::string_view after_header(std::string_view bytes) {
  const auto end = bytes.find('\n');
  return end == std::string_view::npos ? std::string_view() : bytes.substr(end + 1);
}

// The thread made on one server, exported twice, imported into another
// and exported there.
void round_trip(const vostrek::graph::PreparedDetailAsset& picture, bool reusable) {
  run_fixture::RunServer world({.stop_runs = reusable});
  ASSERT_TRUE(world.server);
  PictureService pictures({picture});
  const auto registered =
      world.graph.server.control("PUT", "/api/control/visual-assets/bridge", pictures.registration());
  ASSERT_TRUE(registered && registered->status == 200) << answer_text(registered);
  namespace harness_routes = vostrek::testing::harness_routes;
  world.harness.reset(harness_routes::complete);
  ShownAnswer shown;
  std::atomic<int> runs{0};
  // The first answer offers the invoke action, the invoked run
  // answers plainly, and the follow-up's answer shows the picture (a node
  // with a package cannot take the action a later context asks of it).
  const std::vector<Authored> answers = {
      {.actions = {{{"clientKey", "go"},
                    {"sourceLayerId", "layer"},
                    {"kind", "invoke"},
                    {"label", "Run"},
                    {"interactionText", "Run it"},
                    {"reusable", reusable}}},
       .seal = reusable},
      {},
      {.node = {{"authoredDetail", vostrek::testing::package({picture})}}},
  };
  std::mutex refusals_mutex;
  std::vector<std::string> refusals;
  world.harness.on_held(harness_routes::complete, [&](const auto& seen) {
    auto answer =
        authored_answer(world.graph.server, answers.at(std::min<std::size_t>(runs++, answers.size() - 1)), shown, seen);
    if (answer.status != 200) {
      const std::lock_guard lock(refusals_mutex);
      refusals.push_back(answer.body);
    }
    return answer;
  });

  const auto thread = world.thread(world.project(), "Draw it");
  ASSERT_NE(thread, 0);
  const auto first = world.first_message(thread);
  ASSERT_TRUE(world.settled(first, "accepted"));
  const auto output =
      world.file->rows("SELECT completion_output_json FROM interactions WHERE id=" + std::to_string(first));
  ASSERT_EQ(output.size(), 1u);
  const auto action = invoke_action_of(Json::parse(output[0], nullptr, false));
  ASSERT_NE(action, 0) << output[0];
  // The invoked run has the action's node as its context, so its answer
  // too leads from it.
  shown.attach();
  const auto invoked =
      world.server->request("POST",
                            "/api/threads/" + std::to_string(thread) + "/interactions/" + std::to_string(first) +
                                "/actions/" + std::to_string(action) + "/invoke",
                            {write_cookie});
  ASSERT_TRUE(invoked && invoked->status == 201) << answer_text(invoked);
  const auto result = Json::parse(invoked->body).at("invocation").at("resultInteractionId").get<std::int64_t>();
  ASSERT_TRUE(world.settled(result, "accepted"))
      << ::testing::PrintToString(world.file->rows(
             "SELECT completion_status||'|'||COALESCE(completion_error,'-') FROM interactions WHERE id=" +
             std::to_string(result)))
      << " runs " << runs.load() << " " << ::testing::PrintToString(refusals) << "\n"
      << world.server->process().read_stderr_to_end(std::chrono::milliseconds(500));
  const auto sent = follow_up(world, thread, shown.attach());
  ASSERT_NE(sent, 0);
  ASSERT_TRUE(world.settled(sent, "accepted"));

  const auto exported = world.server->request("GET", export_path(thread), {write_cookie});
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->status, 200) << exported->body;
  EXPECT_EQ(exported->header("content-type"), "application/x-ndjson; charset=utf-8");
  EXPECT_EQ(exported->header("cache-control"), "no-store");
  EXPECT_EQ(exported->header("content-length"), std::to_string(exported->body.size()));
  EXPECT_FALSE(exported->header("content-disposition"));
  const auto records = records_of(exported->body);
  ASSERT_FALSE(records.empty());
  const auto& header = header_of(records);
  EXPECT_EQ(header.export_version, 4u);
  // The project's name leaves with it; the importing server has no
  // project for the thread.
  EXPECT_TRUE(header.conversation.project_name);
  const auto turns = turns_of(records);
  ASSERT_EQ(turns.size(), 3u);
  for (const auto* turn : turns) {
    EXPECT_EQ(turn->completion.status, ce::ExportCompletionStatus::accepted) << turn->id;
    EXPECT_TRUE(turn->accepted_view) << turn->id;
  }
  // The graph keeps the invocation; the invoked turn is its result.
  ASSERT_EQ(header.invocations.size(), 1u);
  EXPECT_EQ(header.invocations[0].result_turn_id, std::optional<std::string>("turn:2"));
  EXPECT_EQ(header.invocations[0].source.reusable, std::optional<bool>(reusable));
  EXPECT_EQ(turns[1]->origin, ce::ExportTurnOrigin(ce::ExportTurnOriginInvocation{header.invocations[0].id}))
      << ce::debug(turns[1]->origin);
  ASSERT_EQ(turns[2]->contexts.size(), 1u);
  EXPECT_EQ(turns[2]->contexts[0].annotations, std::vector<std::string>{"this one"});
  std::vector<std::string> digests;
  for (const auto& record : records) {
    if (const auto* content = std::get_if<ce::Boxed<ce::ExportVisualAssetContent>>(&record)) {
      digests.push_back((*content)->digest_sha256);
    }
  }
  EXPECT_EQ(digests, std::vector<std::string>{picture.digest_sha256});
  // The file is written as it reads.
  EXPECT_EQ(ce::write_export_file(records).value_or(""), exported->body);

  // A second export differs only in its time.
  const auto second = world.server->request("GET", export_path(thread), {write_cookie});
  const auto second_records = exported_records(second);
  ASSERT_FALSE(second_records.empty());
  EXPECT_EQ(header_of(second_records).producer, header.producer);
  EXPECT_EQ(after_header(second->body), after_header(exported->body));
  EXPECT_EQ(without_time_and_producer(second->body, records), exported->body);

  // Imported into another server with other producer options, published,
  // and exported there: the same bytes but for the time and producer.
  ImportingWorld other;
  const auto imported = other.import(exported->body);
  ASSERT_NE(imported, 0);
  const auto again = other.export_thread(imported);
  const auto again_records = exported_records(again);
  ASSERT_FALSE(again_records.empty());
  EXPECT_NE(header_of(again_records).producer, header.producer);
  EXPECT_EQ(after_header(again->body), after_header(exported->body));
  EXPECT_EQ(without_time_and_producer(again->body, records), exported->body);
}

TEST(ExportRoundTrip, AThreadOfRealTurnsComesBackFromAnotherServerAsTheSameFile) {
  const auto picture = vostrek::testing::prepared("shown", png("shown picture"));
  struct Case {
    std::string name;
    bool reusable;  // a reusable action needs a sealed answer on a graph that writes root currents
  };
  const std::vector<Case> cases = {
      {"a single-use action", false},
      {"a reusable action of a sealed answer", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    round_trip(picture, c.reusable);
  }
}

}  // namespace export_routes_test
}  // namespace vostrek::app_server::testing
