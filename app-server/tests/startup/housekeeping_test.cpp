// Start-up housekeeping against real components: the default harness test
// over a read catalog, the sweep of staged conversation imports against the
// real graph server (faults scripted through the forwarder) and a product
// database on disk, and the app server binary started over a database whose
// project grouping fails.
#include "app_server/startup/housekeeping.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_server/records/permissions/permission_catalog.h"
#include "app_server/runtime/harness/harness_catalog.h"
#include "app_server/storage/sqlite/store.h"
#include "fixtures/app_server.h"
#include "runtime/graph/presentation_graph_fixture.h"
#include "storage/sqlite/product_rows.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/pool.h"
#include "testing/sql_rows.h"

namespace vostrek::app_server::startup {
namespace housekeeping_test {

using runtime::presentation_fixture::Graph;
using runtime::presentation_fixture::Json;
using runtime::presentation_fixture::run;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;
using Rows = std::vector<std::string>;
using namespace std::chrono_literals;

const ScriptedRoute removal_route{"DELETE", "/api/control/conversation-imports"};

// ---- Default harness configuration -------------------------------------

Json configuration(std::string_view name, const Json& bindings) {
  return {{"configuration",
           {{"schemaVersion", 1},
            {"name", name},
            {"implementation", "codex"},
            {"implementationVersion", 1},
            {"permissionBindings", bindings},
            {"settings", Json::object()}}},
          {"digest", "sha256:" + std::string(name)}};
}

TEST(DefaultHarnessTest, TheDefaultMustBeAvailableWithAnEnabledProfile) {
  // "full" is the only profile the desktop policy leaves disabled.
  const auto permissions = permissions::PermissionCatalog::parse_text(
      R"({"schemaVersion":1,"profiles":[)"
      R"({"id":"ask","label":"Ask","authority":"bounded","reviewer":"user"},)"
      R"({"id":"auto","label":"Auto","authority":"bounded","reviewer":"automatic"},)"
      R"({"id":"full","label":"Full access","authority":"unrestricted","reviewer":"none"}],)"
      R"("enabledProfiles":["ask","auto"],"defaultProfile":"ask"})");
  ASSERT_TRUE(permissions) << permissions.error().to_string();
  const Json catalog_file = {
      {"schemaVersion", 1},
      {"configurations",
       {configuration("codex-basic", {{"ask", Json::object()}}),
        configuration("codex-full", {{"full", Json::object()}}),
        configuration("codex-none", {{"custom", Json::object()}})}},
      {"unavailableConfigurations",
       {{{"name", "codex-missing"}, {"reason", {{"code", "runtime_missing"}, {"message", "Not installed."}}}}}}};
  auto read = runtime::read_harness_catalog(catalog_file.dump());
  ASSERT_TRUE(read) << read.error().to_string();
  runtime::RuntimeClient client;
  client.catalog = std::make_shared<runtime::HarnessCatalog>(std::move(*read));

  struct Case {
    std::string name;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"codex-basic", ""},
      {"codex-missing", "default harness configuration is unavailable: codex-missing"},
      {"codex-other", "default harness configuration is unavailable: codex-other"},
      {"codex-full", "default harness configuration has no enabled permission profile: codex-full"},
      {"codex-none", "default harness configuration has no enabled permission profile: codex-none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tested = test_default_harness_configuration(client, *permissions, c.name);
    if (!c.error.empty()) {
      ASSERT_FALSE(tested);
      EXPECT_EQ(tested.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(tested) << tested.error().message();
    // Every configuration of the catalog, the unavailable one too.
    EXPECT_EQ(tested->size(), 4u);
  }
}

// ---- Staged conversation imports ---------------------------------------

class ImportSweep : public app_server_product_rows::ProductRowsTest {
 protected:
  void SetUp() override {
    ProductRowsTest::SetUp();
    ASSERT_NE(graph.server.port(), 0) << graph.server.standard_error();
  }

  // "ok", or the start-up error's text.
  std::string sweep(ImportSweepBounds bounds = {}) {
    auto done = run(sweep_staged_conversation_imports(*store, graph.client, bounds));
    return done ? "ok" : done.error().message();
  }

  void import(std::string_view id, std::string_view state, std::string_view created_at) {
    exec(
        "INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,"
        "created_at,published_at) VALUES ('" +
        std::string(id) + "','sha','3','{}','{}','" + std::string(state) + "','" + std::string(created_at) + "'," +
        (state == "published" ? "'9000'" : "NULL") + ")");
  }
  std::int64_t imported_thread(std::string_view import_id) {
    return thread("imported", "conversation_import_id", "'" + std::string(import_id) + "'");
  }

  // Begins a stage on the graph server; its status.
  int stage_on_graph(std::string_view import_id, std::int64_t thread_id) {
    const Json body{{"importId", import_id},
                    {"sourceSha256", "sha"},
                    {"threadId", thread_id},
                    {"createdAt", "2026-01-02T03:04:05Z"}};
    const auto answer = graph.server.control("POST", "/api/control/conversation-import-stages", body.dump());
    return answer ? answer->status : 0;
  }

  std::vector<std::string> removals() const {
    std::vector<std::string> out;
    for (const auto& r : graph.forwarder.requests(removal_route)) out.push_back(Json::parse(r.request.body).dump());
    return out;
  }

  Rows rows(std::string_view sql) { return vostrek::testing::rows(*connection, sql); }

  Graph graph;
};

TEST_F(ImportSweep, StagedImportsLeaveTheGraphServerThenTheProductDatabase) {
  import("import-late", "staging", "2000");
  import("import-early", "staging", "1000");
  import("import-done", "published", "500");
  const auto late = imported_thread("import-late");
  const auto early = imported_thread("import-early");
  const auto done = imported_thread("import-done");
  for (const auto id : {late, done}) {
    exec("INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status) VALUES (" +
         std::to_string(id) + ",1,'turn','1000','accepted')");
  }
  ASSERT_EQ(stage_on_graph("import-late", late), 200);
  ASSERT_EQ(stage_on_graph("import-early", early), 200);

  ASSERT_EQ(sweep(), "ok");
  // Oldest first, one removal per staging import.
  EXPECT_EQ(removals(), (std::vector<std::string>{R"({"importId":"import-early"})", R"({"importId":"import-late"})"}));
  for (const auto& r : graph.forwarder.requests(removal_route)) {
    EXPECT_EQ(r.request.bearer, std::string(testing::graph_control_token));
  }
  EXPECT_EQ(rows("SELECT id,state FROM conversation_imports"), Rows{"import-done|published"});
  EXPECT_EQ(rows("SELECT id FROM threads WHERE conversation_import_id IS NOT NULL"), Rows{std::to_string(done)});
  EXPECT_EQ(rows("SELECT count(*) FROM interactions WHERE thread_id=" + std::to_string(late)), Rows{"0"});
  // The graph server holds neither stage any more: both identities are free.
  EXPECT_EQ(stage_on_graph("import-late", late), 200);
  EXPECT_EQ(stage_on_graph("import-early", early), 200);

  // Nothing left staging: no graph request at all.
  const auto before = graph.forwarder.requests().size();
  ASSERT_EQ(sweep(), "ok");
  EXPECT_EQ(graph.forwarder.requests().size(), before);
}

TEST_F(ImportSweep, AFailedSweepKeepsTheImportStaging) {
  const std::string refusal = R"({"error":{"code":"not_found","message":"no such route"}})";
  struct Case {
    const char* name;
    std::optional<ScriptedAnswer> removal;  // none: the real graph server's
    bool thread_row;
    std::string error;
    bool keeps_thread;
  };
  const std::vector<Case> cases = {
      {"the graph server refuses the removal", ScriptedAnswer::json(404, refusal), true,
       "runtime request failed with HTTP 404: " + refusal, true},
      {"a 200 that is not JSON", ScriptedAnswer::text(200, "removed"), true,
       "runtime successful response body could not be decoded: the body is not JSON", true},
      {"the graph server never answers", ScriptedAnswer::hung(), true,
       "runtime control request timed out during conversation import removal", true},
      {"the thread row is missing", std::nullopt, false,
       "product database schema is incompatible: conversation import is not staged", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM threads WHERE conversation_import_id IS NOT NULL; DELETE FROM conversation_imports");
    import("import-a", "staging", "1000");
    if (c.thread_row) imported_thread("import-a");
    if (c.removal) graph.forwarder.on(removal_route, *c.removal, 1);
    const auto before = graph.forwarder.requests(removal_route).size();

    EXPECT_EQ(sweep({.removal_timeout = 300ms}), c.error);
    // The graph side was asked first, in every case.
    EXPECT_EQ(graph.forwarder.requests(removal_route).size(), before + 1);
    EXPECT_EQ(rows("SELECT id,state FROM conversation_imports"), Rows{"import-a|staging"});
    EXPECT_EQ(rows("SELECT count(*) FROM threads WHERE conversation_import_id='import-a'"),
              Rows{c.keeps_thread ? "1" : "0"});
    graph.forwarder.reset(removal_route);
  }
  exec("DELETE FROM threads WHERE conversation_import_id IS NOT NULL; DELETE FROM conversation_imports");
}

// ---- Project consolidation ---------------------------------------------

// The binary over a database whose grouping write fails: one line on
// standard error, then the ready line and a server that answers.
TEST(ProjectConsolidation, AFailedGroupingIsDeferredAndTheServerServes) {
  testing::AppFolder folder;
  std::filesystem::create_directories(folder.data());
  {
    auto opened = storage::sqlite::SqliteProductStore::open(folder.data() / "product.sqlite3");
    ASSERT_TRUE(opened) << opened.error().display();
    auto connection = opened->pool().acquire_sync();
    ASSERT_TRUE(connection) << connection.error().text();
    const auto project = folder.dir / "project";
    std::filesystem::create_directories(project);
    auto done = connection->execute_script(
        "INSERT INTO projects(id,name,path,created_at,updated_at) VALUES (1,'project','" + project.string() +
        "','1000','1000');"
        "INSERT INTO threads(id,title,project_id,created_at,updated_at) VALUES (5,'t',1,'1000','1000');"
        "INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status) "
        "VALUES (5,1,'turn','1000','accepted');"
        "CREATE TRIGGER refuse_working_directory BEFORE UPDATE OF working_directory ON threads "
        "BEGIN SELECT RAISE(ABORT,'working directories are frozen'); END;");
    ASSERT_TRUE(done) << done.error().text();
  }

  testing::Process server(testing::app_server_binary(), folder.required_args());
  server.write_stdin(testing::write_token + "\n");
  const auto ready = server.read_stdout_line(60s);
  ASSERT_TRUE(ready) << server.read_stderr_to_end(1s);
  const auto port = vostrek::testing::port_of_ready_line(*ready);
  const auto answer = vostrek::testing::send_request(port, vostrek::testing::request_text("GET", "/", {}, {}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);

  server.close_stdin();
  const auto status = server.wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(server.read_stderr_to_end(),
            "project consolidation deferred: database operation failed: working directories are frozen (SQLite code "
            "1811)\n");
}

}  // namespace housekeeping_test
}  // namespace vostrek::app_server::startup
