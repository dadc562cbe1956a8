// The opening's fixed order seen from outside: a failure at one step leaves
// no trace of the steps after it (no rows in the product database, no
// request in the graph server's log); without the runtime options the
// server still opens, with no runtime; and a stop asked for during a slow
// step waits for the ready line.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/app_server.h"
#include "fixtures/runtime_options.h"
#include "graph_records/graph_server_process.h"
#include "support/sqlite/connection.h"
#include "testing/failure_forwarder.h"
#include "testing/sql_rows.h"
#include "testing/stand_in_server.h"

namespace vostrek::app_server::testing {
namespace startup_opening_test {

using nlohmann::json;
using vostrek::testing::FailureForwarder;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedReply;
using vostrek::testing::ScriptedRoute;
using vostrek::testing::StandInServer;
using Rows = std::vector<std::string>;

const std::string desktop_token(32, 't');
const std::string cookie = "Cookie: vostrek_control=" + write_token;
const ScriptedRoute temporal{"GET", "/api/control/temporal-features"};
const ScriptedRoute detection{"GET", "/api/control/personal-presentation"};

// Answers every request with 404; the harness service must never be asked
// while the server opens.
StandInServer untouched_peer() {
  return StandInServer([](const vostrek::testing::RecordedRequest&) {
    return ScriptedReply::answer(404, "Not Found", "{}", {{"Content-Type", "application/json"}});
  });
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// What the steps after the product store leave in it: "no database", "no
// migrations", or the model catalog's harnesses as name:available:runtime
// digest. Migrations alone leave "codex-basic:0:none"; only the model
// catalog's initialisation writes a runtime digest.
std::string product_trace(const AppFolder& folder) {
  const auto path = folder.data() / "product.sqlite3";
  if (!std::filesystem::exists(path)) return "no database";
  auto connection = sqlite::Connection::open({.path = path});
  if (!connection) return "unreadable: " + connection.error().text();
  const Rows tables = vostrek::testing::rows(
      *connection, "SELECT COUNT(*) FROM sqlite_schema WHERE type='table' AND name='product_harnesses'");
  if (tables != Rows{"1"}) return "no migrations";
  const Rows harnesses =
      vostrek::testing::rows(*connection,
                             "SELECT COALESCE(group_concat(configuration_name || ':' || available || ':' || "
                             "COALESCE(NULLIF(runtime_configuration_digest, ''), 'none'), ','), '') FROM "
                             "(SELECT * FROM product_harnesses ORDER BY configuration_name)");
  return harnesses.at(0);
}

std::vector<std::string> graph_log(const FailureForwarder& forwarder) {
  std::vector<std::string> seen;
  for (const auto& forwarded : forwarder.requests()) {
    seen.push_back(forwarded.request.method + " " + forwarded.request.path);
  }
  return seen;
}

class OpeningOrder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { graph_ = new GraphServerProcess({}); }
  static void TearDownTestSuite() {
    delete graph_;
    graph_ = nullptr;
  }
  static GraphServerProcess* graph_;
};

GraphServerProcess* OpeningOrder::graph_ = nullptr;

// One failure per step, in the order of the steps; each shows what the
// steps after it never did.
TEST_F(OpeningOrder, AFailedStepLeavesNoTraceOfTheStepsAfterIt) {
  ASSERT_NE(graph_->port(), 0);
  const std::string test_catalog = catalog_text({catalog_entry("codex-basic", {{"implementation", "test"}})});
  const std::string schema_zero = R"({"schemaVersion":0})";
  const std::vector<std::string> feature_reads = {"GET /api/control/temporal-features",
                                                  "GET /api/control/interaction-features",
                                                  "GET /api/control/personal-presentation"};
  struct Case {
    const char* name;
    std::function<void(const AppFolder&)> prepare;
    bool runtime = true;
    std::optional<std::string> harness_catalog;
    bool equal_runtime_tokens = false;
    std::vector<std::string> more;
    std::vector<std::pair<ScriptedRoute, ScriptedAnswer>> script;
    std::string error;  // the cause under "open Vostrek app server"
    std::string trace;
    std::vector<std::string> graph_requests;
  };
  const std::vector<Case> cases = {
      {.name = "permission catalog refused: no product database, no runtime",
       .prepare = [](const AppFolder& folder) { write_file(folder.catalog(), R"({"schemaVersion":1})"); },
       .harness_catalog = test_catalog,
       .error = "missing field `profiles` at line 1 column 19",
       .trace = "no database"},
      {.name = "product tables without migration history: no runtime",
       .prepare =
           [](const AppFolder& folder) {
             std::filesystem::create_directories(folder.data());
             auto connection = sqlite::Connection::open({.path = folder.data() / "product.sqlite3"});
             ASSERT_TRUE(connection) << connection.error().text();
             ASSERT_TRUE(connection->execute_script("CREATE TABLE threads(id INTEGER PRIMARY KEY)"));
           },
       .harness_catalog = test_catalog,
       .error = "product database schema is incompatible: product tables exist without Vostrek migration history",
       .trace = "no migrations"},
      {.name = "equal runtime tokens: before the harness catalog is read, no graph request, no model catalog",
       .harness_catalog = std::nullopt,
       .equal_runtime_tokens = true,
       .error = "runtime configuration error: graph and harness control tokens must be distinct",
       .trace = "codex-basic:0:none"},
      {.name = "personal presentation detection refused: no model catalog",
       .harness_catalog = test_catalog,
       .script = {{detection, ScriptedAnswer::json(503, R"({"error":"starting"})")}},
       .error = R"(runtime request failed with HTTP 503: {"error":"starting"})",
       .trace = "codex-basic:0:none",
       .graph_requests = feature_reads},
      {.name = "personal presentation profile failed: no model catalog",
       .harness_catalog = test_catalog,
       .script = {{ScriptedRoute{"POST", "/api/control/interactions"},
                   ScriptedAnswer::json(500, R"({"error":"no profile"})")}},
       .error = R"(runtime request failed with HTTP 500: {"error":"no profile"})",
       .trace = "codex-basic:0:none",
       .graph_requests = {"GET /api/control/temporal-features", "GET /api/control/interaction-features",
                          "GET /api/control/personal-presentation", "POST /api/control/interactions"}},
      {.name = "default harness unavailable: no model catalog",
       .harness_catalog = test_catalog,
       .more = {"--default-harness-configuration", "mine", "--allow-conversation-import"},
       .script = {{detection, ScriptedAnswer::json(200, schema_zero)}},
       .error = "default harness configuration is unavailable: mine",
       .trace = "codex-basic:0:none",
       .graph_requests = feature_reads},
      {.name = "conversation import without the runtime: after the model catalog",
       .runtime = false,
       .more = {"--allow-conversation-import"},
       .error = "conversation import requires the Pellinorvaste runtime",
       .trace = "codex-basic:0:sha256:unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppFolder folder;
    if (c.prepare) c.prepare(folder);
    FailureForwarder forwarder(graph_->port());
    for (const auto& [route, answer] : c.script) forwarder.on(route, answer);
    const StandInServer harness = untouched_peer();
    CatalogFile file(c.harness_catalog);
    auto args = with(folder.required_args(), c.more);
    if (c.runtime) {
      RuntimeOptions options{forwarder.url(), "http://127.0.0.1:" + std::to_string(harness.port())};
      if (c.equal_runtime_tokens) options.harness_token = options.graph_token;
      args = with(args, runtime_args(options, file.path));
    }
    const Ended ended = run_to_end(args, desktop_token + "\n");
    EXPECT_EQ(ended.status.code, 1);
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(ended.err, opening_error(c.error));
    EXPECT_EQ(product_trace(folder), c.trace);
    EXPECT_EQ(graph_log(forwarder), c.graph_requests);
    for (const auto& forwarded : forwarder.requests()) {
      EXPECT_EQ(forwarded.request.bearer, std::string(graph_control_token)) << forwarded.request.path;
    }
    EXPECT_TRUE(harness.requests().empty());
  }
}

// The same server opened twice over one database: the second opening runs
// every step again and finds nothing to do, so it starts as the first did
// and leaves the schema unchanged.
TEST_F(OpeningOrder, ASecondOpeningOverTheSameDatabaseStartsAlike) {
  ASSERT_NE(graph_->port(), 0);
  const StandInServer harness = untouched_peer();
  CatalogFile file(catalog_text({catalog_entry("codex-basic")}));
  AppFolder folder;
  const auto args = with(folder.required_args(), runtime_args({"http://127.0.0.1:" + std::to_string(graph_->port()),
                                                               "http://127.0.0.1:" + std::to_string(harness.port())},
                                                              file.path));
  const auto schema = [&folder] {
    auto connection = sqlite::Connection::open({.path = folder.data() / "product.sqlite3"});
    if (!connection) return Rows{connection.error().text()};
    return vostrek::testing::rows(*connection, "SELECT type, name, COALESCE(sql, '') FROM sqlite_schema ORDER BY name");
  };
  Rows first_schema;
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    const Ended ended = run_to_end(args, desktop_token + "\n");
    EXPECT_EQ(ended.status.code, 0) << ended.err;
    EXPECT_EQ(ended.err, "");
    EXPECT_TRUE(ended.out.ends_with(R"("ready":true})"
                                    "\n"))
        << ended.out;
    EXPECT_EQ(product_trace(folder), "codex-basic:1:sha256:codex-basic");
    if (start == 1) first_schema = schema();
  }
  // No migration applied the second time: the schema is as the first left it.
  EXPECT_GT(first_schema.size(), 50U);
  EXPECT_EQ(schema(), first_schema);
  EXPECT_TRUE(harness.requests().empty());
}

// Without the runtime options nothing is asked of a graph server or a
// harness: the capabilities say there is neither, and no profile is
// available to a harness.
TEST(Opening, WithoutTheRuntimeTheServerHasNoRuntimeClient) {
  RunningAppServer server;
  const auto capabilities = server.request("GET", "/api/capabilities", {cookie});
  ASSERT_TRUE(capabilities);
  EXPECT_EQ(capabilities->status, 200);
  const json body = json::parse(capabilities->body);
  EXPECT_EQ(body["graph"], false) << capabilities->body;
  EXPECT_EQ(body["harness"], false) << capabilities->body;
  EXPECT_EQ(body["stopRuns"], false) << capabilities->body;
  EXPECT_EQ(body["projects"], true) << capabilities->body;
  const auto profiles = server.request("GET", "/api/permission-profiles", {cookie});
  ASSERT_TRUE(profiles);
  EXPECT_EQ(profiles->status, 200);
  const json listed = json::parse(profiles->body);
  ASSERT_FALSE(listed["profiles"].empty()) << profiles->body;
  for (const auto& profile : listed["profiles"]) EXPECT_EQ(profile["available"], false) << profiles->body;
  EXPECT_EQ(product_trace(server.folder()), "codex-basic:0:sha256:unavailable");
}

// A slow step of the opening: the graph server's feature read waits. The
// end of standard input during it is a stop that waits for the ready line;
// SIGTERM during it has its default effect, since no handler exists before
// serving.
TEST(Opening, AStopDuringASlowStepWaitsForTheReadyLineButASignalDoesNot) {
  GraphServerProcess graph({});
  ASSERT_NE(graph.port(), 0);
  const StandInServer harness = untouched_peer();
  CatalogFile file(catalog_text({catalog_entry("codex-basic")}));
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "standard input closed");
    FailureForwarder forwarder(graph.port());
    forwarder.on(temporal, ScriptedAnswer::json(404, "{}").after(std::chrono::milliseconds(2500)));
    AppFolder folder;
    Process process(
        app_server_binary(),
        with(folder.required_args(),
             runtime_args({forwarder.url(), "http://127.0.0.1:" + std::to_string(harness.port())}, file.path)));
    process.write_stdin(write_token + "\n");
    ASSERT_EQ(forwarder.wait_for(temporal, 1, std::chrono::seconds(30)).size(), 1U);
    if (by_signal) {
      process.send_signal(SIGTERM);
      EXPECT_EQ(process.wait(30s), (ExitStatus{std::nullopt, SIGTERM}));
      EXPECT_EQ(process.read_stdout_to_end(), "");
      EXPECT_EQ(forwarder.requests(detection).size(), 0U);
    } else {
      process.close_stdin();
      const auto ready = process.read_stdout_line(60s);
      ASSERT_TRUE(ready.has_value()) << process.read_stderr_to_end(1s);
      EXPECT_TRUE(ready->ends_with(R"("ready":true})")) << *ready;
      EXPECT_EQ(process.wait(30s), (ExitStatus{0, std::nullopt}));
      EXPECT_EQ(process.read_stderr_to_end(), "");
      EXPECT_EQ(forwarder.requests(detection).size(), 1U);
    }
  }
  EXPECT_TRUE(harness.requests().empty());
}

std::string capability_line(const StandInServer& receiver, char token_byte) {
  return R"({"schema":"vostrek.authenticated-error-capability/v1","capability":{"endpoint":")" +
         receiver.url("/v1/authenticated-errors/report") + R"(","authorization":"Bearer )" +
         std::string(43, token_byte) + "\"}}\n";
}

// The host rotates the telemetry capability while the server opens (its
// feature read held up by the graph server), then the server task ends in
// a fatal fault (its standard output is a full device, so the ready line cannot be
// written): the one report goes to the capability in force, the second.
TEST(Opening, ACapabilityRotatedDuringOpeningReceivesTheFatalFaultsReport) {
  GraphServerProcess graph({});
  ASSERT_NE(graph.port(), 0);
  const StandInServer harness = untouched_peer();
  const auto accepted = [](const vostrek::testing::RecordedRequest&) {
    return ScriptedReply::answer(202, "Accepted", "{}", {{"Content-Type", "application/json"}});
  };
  const StandInServer first(accepted);
  const StandInServer second(accepted);
  CatalogFile file(catalog_text({catalog_entry("codex-basic")}));
  FailureForwarder forwarder(graph.port());
  forwarder.on(temporal, ScriptedAnswer::json(404, "{}").after(std::chrono::milliseconds(2500)));
  AppFolder folder;
  std::vector<std::string> args = {"-c", R"(exec "$0" "$@" >/dev/full)", app_server_binary()};
  args = with(args, with(folder.required_args(), {"--authenticated-error-capability-stdin"}));
  args = with(args, runtime_args({forwarder.url(), "http://127.0.0.1:" + std::to_string(harness.port())}, file.path));
  Process process("/bin/sh", args);
  process.write_stdin(write_token + "\n" + capability_line(first, 'A') + capability_line(second, 'B'));
  // Standard input stays open: its end would clear the capability.
  EXPECT_EQ(process.wait(60s), (ExitStatus{101, std::nullopt}));
  EXPECT_NE(process.read_stderr_to_end().find("write the ready line"), std::string::npos);
  EXPECT_TRUE(first.requests().empty());
  const auto reports = second.wait_for(1, 10s);
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0].method, "POST");
  EXPECT_EQ(reports[0].header("Authorization"), "Bearer " + std::string(43, 'B'));
  EXPECT_NE(reports[0].body.find("vostrek_app_server.unexpected_exit"), std::string::npos) << reports[0].body;
  EXPECT_TRUE(harness.requests().empty());
}

}  // namespace startup_opening_test
}  // namespace vostrek::app_server::testing
