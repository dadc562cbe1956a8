// The program started with the runtime options: what it refuses before it
// asks any peer, what it asks the graph server (the real one, or through a
// forwarder that answers for it), and what the started server tells about
// its runtime and its harness catalog.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixtures/app_server.h"
#include "fixtures/runtime_options.h"
#include "graph_records/graph_server_process.h"
#include "support/sqlite/connection.h"
#include "testing/failure_forwarder.h"
#include "testing/sql_rows.h"
#include "testing/stand_in_server.h"

namespace vostrek::app_server::testing {
namespace startup_runtime_startup_test {

using nlohmann::json;
using vostrek::testing::FailureForwarder;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedReply;
using vostrek::testing::StandInServer;
using Rows = std::vector<std::string>;

// A std::string copy, so the cases can pass it as either token; passing it as both the graph and
// the harness token is how the equal-tokens case is made.
const std::string harness_token = harness_control_token;
// Exactly 32 bytes, the shortest desktop control token the program accepts, so a refusal seen
// through start() comes from the runtime options and not from the token.
const std::string desktop_token(32, 't');
// Fits the servers started through RunningAppServer, which take write_token; start() sends
// desktop_token instead, so this header does not belong to its processes.
const std::string cookie = "Cookie: vostrek_control=" + write_token;

// A case passes in changes just the fields it is about, such as {"revision": 0}. Without changes
// the entry is one the server starts with, so a refusal can be put down to the changed field.
json entry(std::string_view name, const json& changes = json::object()) { return catalog_entry(name, changes); }
json unavailable(std::string_view name) { return unavailable_entry(name); }
std::string catalog(const std::vector<json>& entries, const std::vector<json>& unavailable_entries = {}) {
  return catalog_text(entries, unavailable_entries);
}

// Runs the program to its end in a fresh folder and returns its status and both outputs. Without
// catalog_json the catalog path names no file. The folder and the catalog file are locals, so they
// exist until the process has ended.
Ended start(const RuntimeOptions& options, const std::optional<std::string>& catalog_json) {
  AppFolder folder;
  CatalogFile file(catalog_json);
  auto args = folder.required_args();
  const auto runtime = runtime_args(options, file.path);
  args.insert(args.end(), runtime.begin(), runtime.end());
  // The line needs its newline, or the token itself is refused. Standard input ends right after
  // it, and the end of input stops a running server, so this helper also returns, with status 0,
  // when the start succeeds.
  return run_to_end(args, desktop_token + "\n");
}

// Gives the whole standard error text, not a fragment: "Error: open Vostrek app server", an empty
// line, "Caused by:", then the indented message behind "runtime configuration error: ". Failures
// without that prefix, such as broken JSON, use opening_error directly.
std::string configuration_error(std::string_view message) {
  return opening_error("runtime configuration error: " + std::string(message));
}

// Answers every request with 404; it must see none of them.
StandInServer untouched_peer() {
  // A stray request is recorded and answered, so it shows up in requests() afterwards and does not
  // leave the program waiting for its peer.
  return StandInServer([](const vostrek::testing::RecordedRequest&) {
    return ScriptedReply::answer(404, "Not Found", "{}", {{"Content-Type", "application/json"}});
  });
}

// Every case runs a process of its own but shares this one peer, which stands for the graph server
// and the harness alike. A single check after the loop therefore covers both roles in all cases.
TEST(RuntimeStartup, RefusalsComeBeforeAnyPeerIsAsked) {
  const StandInServer peer = untouched_peer();
  // Several refused URLs below carry this same port, so a localhost URL that slipped through the
  // check could reach the peer and be counted.
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port());
  // The catalog is judged before the URLs, so the URL cases need one that passes; with a bad one
  // they would report the catalog instead.
  const std::string good = catalog({entry("codex-basic")});
  // The shared tail of two messages: the cases put "graph " or "harness " in front, which also
  // pins down which of the two URLs was refused.
  const std::string invalid_url = "runtime URL must use authenticated 127.0.0.1 HTTP";
  // Model rules are refused when an entry has no contracts, so the regex case supplies one to be
  // refused for its regex.
  const json contracts = json::array({"vostrek.graph@1"});
  struct Case {
    const char* name;
    RuntimeOptions options;
    std::optional<std::string> catalog;
    std::string error;  // standard error, exactly
  };
  const std::vector<Case> cases = {
      {"equal tokens before the catalog is read",
       {url, url, harness_token, harness_token},
       std::nullopt,
       configuration_error("graph and harness control tokens must be distinct")},
      {"graph URL on localhost",
       {"http://localhost:" + std::to_string(peer.port()), url},
       good,
       configuration_error("graph " + invalid_url)},
      {"graph URL with the default port",
       {"http://127.0.0.1:80", url},
       good,
       configuration_error("graph " + invalid_url)},
      {"graph URL on another loopback host",
       {"http://127.0.0.2:" + std::to_string(peer.port()), url},
       good,
       configuration_error("graph " + invalid_url)},
      {"harness URL over https",
       {url, "https://127.0.0.1:" + std::to_string(peer.port())},
       good,
       configuration_error("harness " + invalid_url)},
      {"harness URL without a port", {url, "http://127.0.0.1/"}, good, configuration_error("harness " + invalid_url)},
      {"schema 2",
       {url, url},
       json{{"schemaVersion", 2}, {"configurations", json::array()}}.dump(),
       configuration_error("unsupported harness configuration catalog schema 2")},
      {"unavailable name -x",
       {url, url},
       catalog({entry("codex-basic")}, {unavailable("-x")}),
       configuration_error("invalid unavailable harness configuration name")},
      {"an empty unavailable name",
       {url, url},
       catalog({entry("codex-basic")}, {unavailable("")}),
       configuration_error("invalid unavailable harness configuration name")},
      {"an unavailable name with a space",
       {url, url},
       catalog({entry("codex-basic")}, {unavailable("a b")}),
       configuration_error("invalid unavailable harness configuration name")},
      {"two unavailable configurations of one name",
       {url, url},
       catalog({entry("codex-basic")}, {unavailable("later"), unavailable("later")}),
       configuration_error("duplicate harness configuration later")},
      {"harness URL on another host",
       {url, "http://10.0.0.1:" + std::to_string(peer.port())},
       good,
       configuration_error("harness " + invalid_url)},
      {"revision 0",
       {url, url},
       catalog({entry("codex-basic", {{"revision", 0}})}),
       configuration_error("invalid harness configuration catalog entry")},
      {"contract version 0",
       {url, url},
       catalog({entry("codex-basic", {{"executionAccessContracts", {"a@0"}}})}),
       configuration_error("invalid harness execution access contracts")},
      {"rules without contracts",
       {url, url},
       catalog({entry("codex-basic", {{"modelRules", json::object()}})}),
       configuration_error("model-selecting harness configurations require execution access contracts")},
      {"an inline flag group",
       {url, url},
       catalog({entry("codex-basic",
                      {{"executionAccessContracts", contracts},
                       {"modelRules", {{"allow", {{{"adapterId", "codex"}, {"modelIdRegex", "(?i)x"}}}}}}})}),
       configuration_error("harness model regex uses syntax outside the supported cross-runtime subset")},
      {"two configurations of one name",
       {url, url},
       catalog({entry("codex-basic"), entry("codex-basic")}),
       configuration_error("duplicate harness configuration codex-basic")},
      {"an unavailable name that is available",
       {url, url},
       catalog({entry("codex-basic")}, {unavailable("codex-basic")}),
       configuration_error("duplicate harness configuration codex-basic")},
      {"the catalog before a bad URL",
       {"http://localhost:1", "https://127.0.0.1:2"},
       catalog({entry("codex-basic", {{"revision", 0}})}),
       configuration_error("invalid harness configuration catalog entry")},
      {"a catalog that is not JSON", {url, url}, "{", opening_error("EOF while parsing an object at line 1 column 1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ended ended = start(c.options, c.catalog);
    EXPECT_EQ(ended.status.code, 1);
    // Compared whole, so an additional log line or a second error would fail the case too.
    EXPECT_EQ(ended.err, c.error);
    // The ready line goes to standard output, so an empty output shows that the server did not
    // announce itself before it gave up.
    EXPECT_EQ(ended.out, "");
  }
  // GoogleTest evaluates the streamed message only when the check fails, so front() is not called
  // on an empty list.
  EXPECT_TRUE(peer.requests().empty()) << peer.requests().front().target;
}

// Here the two tokens are left at their defaults, which differ, so the start gets past the token
// comparison and really tries to open the file. In the table above a missing file goes unnoticed
// because the equal tokens are refused first.
TEST(RuntimeStartup, AMissingCatalogFileIsTheSystemsError) {
  const StandInServer peer = untouched_peer();
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port());
  const Ended ended = start({url, url}, std::nullopt);
  EXPECT_EQ(ended.status.code, 1);
  // Just the fixed opening and the system's phrase are checked, which leaves room for whatever
  // else the system's message holds.
  EXPECT_TRUE(ended.err.starts_with("Error: open Vostrek app server\n\nCaused by:\n    ")) << ended.err;
  EXPECT_NE(ended.err.find("No such file or directory"), std::string::npos) << ended.err;
  // The prefix marks content the program read and rejected; a file it could not open must not be
  // reported that way.
  EXPECT_EQ(ended.err.find("runtime configuration error"), std::string::npos) << ended.err;
  EXPECT_TRUE(peer.requests().empty());
}

// The graph server of these tests, and a harness that must not be called
// while the server starts.
class WithGraphServer : public ::testing::Test {
 protected:
  // One process serves the whole suite, because a graph server does not have to be started anew
  // for each test. What a test leaves in it is there for the next one, and a test that needs other
  // flags must start its own GraphServerProcess, as the stopRuns test does.
  static void SetUpTestSuite() { graph_ = new GraphServerProcess({}); }
  static void TearDownTestSuite() {
    delete graph_;
    graph_ = nullptr;
  }

  std::string graph_url() const { return "http://127.0.0.1:" + std::to_string(graph_->port()); }
  std::string harness_url() const { return "http://127.0.0.1:" + std::to_string(harness_.port()); }

  // Runs after the test body, when the servers declared in it are already destroyed, so a harness
  // call made while a server stops counts as well.
  void TearDown() override { EXPECT_TRUE(harness_.requests().empty()); }

  static GraphServerProcess* graph_;
  // GoogleTest makes a new fixture object for each test, so this harness starts with an empty
  // request list every time, unlike the shared graph_.
  StandInServer harness_ = untouched_peer();
};

GraphServerProcess* WithGraphServer::graph_ = nullptr;

TEST_F(WithGraphServer, TheDefaultConfigurationMustBeAvailableWithAnEnabledProfile) {
  // Without a reachable graph server the cases below would fail for want of a peer and say nothing
  // about their catalogs.
  ASSERT_NE(graph_->port(), 0);
  struct Case {
    const char* name;
    std::string catalog;
    std::vector<std::string> more;
    std::string error;
  };
  // Without the option the default is called codex-basic. It has to be among the available entries
  // under exactly that spelling: "Codex-basic" does not stand in for it, nor does an unavailable
  // entry. The last case gets past the name check and fails one step later, since "review" matches
  // no enabled profile and leaves the configuration with nothing to offer.
  const std::vector<Case> cases = {
      {"listed only as unavailable",
       catalog({entry("other")}, {unavailable("codex-basic")}),
       {},
       opening_error("default harness configuration is unavailable: codex-basic")},
      {"a name of another letter case",
       catalog({entry("Codex-basic")}),
       {},
       opening_error("default harness configuration is unavailable: codex-basic")},
      {"the named default missing",
       catalog({entry("codex-basic")}),
       {"--default-harness-configuration", "mine"},
       opening_error("default harness configuration is unavailable: mine")},
      {"bindings of no known profile",
       catalog({entry("codex-basic", {{"permissionBindings", {{"review", json::object()}}}})}),
       {},
       opening_error("default harness configuration has no enabled permission profile: codex-basic")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The options are filled by position, so both tokens have to be written out to reach the
    // additional arguments behind them.
    const Ended ended =
        start({graph_url(), harness_url(), std::string(graph_control_token), harness_token, c.more}, c.catalog);
    EXPECT_EQ(ended.status.code, 1);
    EXPECT_EQ(ended.err, c.error);
  }
}

TEST_F(WithGraphServer, AStartedServerAnswersForItsRuntimeAndCatalog) {
  ASSERT_NE(graph_->port(), 0);
  // Three kinds of entry, each needed below: codex-basic as the default, second with a binding for
  // auto alone, and later, which is listed as unavailable.
  CatalogFile file(
      catalog({entry("codex-basic"), entry("second", {{"permissionBindings", {{"auto", json::object()}}}})},
              {unavailable("later")}));
  RunningAppServer server(runtime_args({graph_url(), harness_url()}, file.path));

  const auto capabilities = server.request("GET", "/api/capabilities", {cookie});
  ASSERT_TRUE(capabilities);
  EXPECT_EQ(capabilities->status, 200);
  // Compared as text, so the order of the fields is fixed too. stopRuns is false because the
  // shared graph server runs without the temporal flags; the next test turns them on and gets
  // true.
  EXPECT_EQ(capabilities->body, R"({"projects":true,"threads":true,"interactions":true,"graph":true,"harness":true,)"
                                R"("credentials":false,"annotations":false,"stopRuns":false})");

  struct Case {
    const char* target;
    int status;
    std::string body;
  };
  // The default entry serves ask and full but not auto. That makes auto enabled and still
  // unavailable: the enabled flag does not follow the harness, while available and its reason do.
  const std::string ask_full =
      R"({"defaultProfile":"ask","profiles":[)"
      R"({"id":"ask","label":"Ask","authority":"bounded","reviewer":"user","enabled":true,"available":true,)"
      R"("unavailableReason":null},)"
      R"({"id":"auto","label":"Auto","authority":"bounded","reviewer":"automatic","enabled":true,)"
      R"("available":false,"unavailableReason":"unsupported_by_harness"},)"
      R"({"id":"full","label":"Full access","authority":"unrestricted","reviewer":"none","enabled":true,)"
      R"("available":true,"unavailableReason":null}]})";
  // Leaving harnessId out gives the same answer as naming the default. An empty harnessId is not
  // the same as none: it is looked up as a name, and the message ends with a space where the name
  // would stand. An unavailable configuration is answered just like one that does not exist.
  const std::vector<Case> cases = {
      {"/api/permission-profiles", 200, ask_full},
      {"/api/permission-profiles?harnessId=codex-basic", 200, ask_full},
      {"/api/permission-profiles?harnessId=nope", 500,
       R"({"error":"runtime configuration error: unknown harness configuration nope"})"},
      {"/api/permission-profiles?harnessId=later", 500,
       R"({"error":"runtime configuration error: unknown harness configuration later"})"},
      {"/api/permission-profiles?harnessId=", 500,
       R"({"error":"runtime configuration error: unknown harness configuration "})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto answer = server.request("GET", c.target, {cookie});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
  }
  const auto second = server.request("GET", "/api/permission-profiles?harnessId=second", {cookie});
  ASSERT_TRUE(second);
  // The mirror image of the default's answer: index 1 is auto, now available, and index 0 is ask,
  // now without a binding.
  EXPECT_EQ(json::parse(second->body)["profiles"][1]["available"], true);
  EXPECT_EQ(json::parse(second->body)["profiles"][0]["unavailableReason"], "unsupported_by_harness");

  // The model catalog took every configuration of the catalog.
  auto connection = sqlite::Connection::open({.path = server.folder().data() / "product.sqlite3"});
  ASSERT_TRUE(connection) << connection.error().text();
  // Each row comes back as one string with its columns joined by "|", so
  // "later|0|sha256:unavailable" is a name, available 0 and a digest. The unavailable
  // configuration is stored although the permission route calls it unknown.
  EXPECT_EQ(vostrek::testing::rows(*connection,
                                   "SELECT configuration_name,available,runtime_configuration_digest "
                                   "FROM product_harnesses ORDER BY configuration_name"),
            (Rows{"codex-basic|1|sha256:codex-basic", "later|0|sha256:unavailable", "second|1|sha256:second"}));
}

TEST(RuntimeStartup, StoppingRunsFollowsTheGraphServersCurrentFeatures) {
  // The flags are given when the process starts, so the suite's shared graph server cannot be used
  // here.
  GraphServerProcess graph({"--temporal-schema-read", "--temporal-root-current-write"});
  ASSERT_NE(graph.port(), 0);
  const StandInServer harness = untouched_peer();
  CatalogFile file(catalog({entry("codex-basic")}));
  RunningAppServer server(runtime_args(
      {"http://127.0.0.1:" + std::to_string(graph.port()), "http://127.0.0.1:" + std::to_string(harness.port())},
      file.path));
  const auto capabilities = server.request("GET", "/api/capabilities", {cookie});
  ASSERT_TRUE(capabilities);
  EXPECT_EQ(json::parse(capabilities->body)["stopRuns"], true) << capabilities->body;
}

// In each case one start-up route gets a scripted answer through the forwarder. The table shows
// how strict the program is with each: personal presentation must succeed, temporal features may
// be missing but not broken, and interaction features may fail in any of the tried ways.
TEST_F(WithGraphServer, TheGraphServersStartUpAnswersDecideWhetherItStarts) {
  ASSERT_NE(graph_->port(), 0);
  // Schema 0 is accepted when every available entry has the implementation "test". One other
  // available entry is enough to lose that, while unavailable entries do not count.
  const std::string test_catalog = catalog({entry("codex-basic", {{"implementation", "test"}})});
  const std::string codex_catalog = catalog({entry("codex-basic")});
  const std::string not_found = R"({"error":{"code":"not_found","message":"No such route."}})";
  // Shared by every unaccepted version: 0 without a pure test catalog, 2, and the text "1", which
  // is not taken for the number 1.
  const std::string wrong_schema =
      opening_error("runtime protocol error: graph personal presentation contract must use schema version 1");
  const vostrek::testing::ScriptedRoute detection{"GET", "/api/control/personal-presentation"};
  const vostrek::testing::ScriptedRoute temporal{"GET", "/api/control/temporal-features"};
  const vostrek::testing::ScriptedRoute interaction{"GET", "/api/control/interaction-features"};
  struct Case {
    const char* name;
    vostrek::testing::ScriptedRoute route;
    ScriptedAnswer answer;
    std::string catalog;
    std::string error;  // empty: the server starts
  };
  const std::vector<Case> cases = {
      {"no personal presentation route", detection, ScriptedAnswer::json(404, not_found), test_catalog,
       opening_error("runtime request failed with HTTP 404: " + not_found)},
      {"schema 0 under a test catalog", detection, ScriptedAnswer::json(200, R"({"schemaVersion":0})"), test_catalog,
       ""},
      {"schema 0 under another catalog", detection, ScriptedAnswer::json(200, R"({"schemaVersion":0})"), codex_catalog,
       wrong_schema},
      {"schema 2", detection, ScriptedAnswer::json(200, R"({"schemaVersion":2})"), test_catalog, wrong_schema},
      {"a failing temporal features route", temporal, ScriptedAnswer::json(500, R"({"error":"down"})"), test_catalog,
       opening_error(R"(runtime request failed with HTTP 500: {"error":"down"})")},
      {"no temporal features route", temporal, ScriptedAnswer::json(404, not_found), test_catalog, ""},
      {"temporal features that are not JSON", temporal, ScriptedAnswer::text(200, "on"), test_catalog,
       opening_error("runtime successful response body could not be decoded: the body is not JSON")},
      {"no interaction features route", interaction, ScriptedAnswer::json(404, not_found), test_catalog, ""},
      {"a failing interaction features route", interaction, ScriptedAnswer::json(500, R"({"error":"down"})"),
       test_catalog, ""},
      {"interaction features that are not JSON", interaction, ScriptedAnswer::text(200, "yes"), test_catalog, ""},
      {"schema 0 under a catalog that is only partly test", detection,
       ScriptedAnswer::json(200, R"({"schemaVersion":0})"),
       catalog({entry("codex-basic", {{"implementation", "test"}}), entry("other")}), wrong_schema},
      {"schema 0 with a machine name among the unavailable", detection,
       ScriptedAnswer::json(200, R"({"schemaVersion":0})"),
       catalog({entry("codex-basic", {{"implementation", "test"}})}, {unavailable("a.b_c-1")}), ""},
      {"a silent personal presentation route", detection, ScriptedAnswer::hung(), test_catalog,
       opening_error("the answer did not arrive in time")},
      {"schema 1 as a text", detection, ScriptedAnswer::json(200, R"({"schemaVersion":"1"})"), test_catalog,
       wrong_schema},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new forwarder for each case, so its request count starts at zero and no scripted answer is
    // carried over.
    FailureForwarder forwarder(graph_->port());
    forwarder.on(c.route, c.answer);
    const Ended ended = start({forwarder.url(), harness_url()}, c.catalog);
    if (c.error.empty()) {
      EXPECT_EQ(ended.status.code, 0) << ended.err;
      // A started server ends with status 0 when its input ends, but the status alone would not
      // show that it got as far as serving; the ready line does.
      EXPECT_NE(ended.out.find(R"("ready":true)"), std::string::npos) << ended.out;
    } else {
      EXPECT_EQ(ended.status.code, 1);
      EXPECT_EQ(ended.err, c.error);
    }
    // Exactly one request proves two things: the route was really asked, so a case that expects a
    // start did not pass by skipping it, and a failing answer was not tried again.
    EXPECT_EQ(forwarder.requests(c.route).size(), 1U);
  }
}

// A graph server with its temporal features on, behind a forwarder that
// hides them: a missing route or one that stays silent past 5 s gives the
// defaults (every feature off, so runs cannot be stopped), and the start
// goes on to serve.
TEST(RuntimeStartup, FeatureRoutesThatAreMissingOrSilentGiveTheDefaults) {
  // With the features really on, a direct connection would give stopRuns true, so false below can
  // come only from the defaults.
  GraphServerProcess graph({"--temporal-schema-read", "--temporal-root-current-write"});
  ASSERT_NE(graph.port(), 0);
  const StandInServer harness = untouched_peer();
  // Both starts read the same catalog file, so it is made outside the loop and outlives the two
  // servers.
  CatalogFile file(catalog({entry("codex-basic")}));
  const vostrek::testing::ScriptedRoute temporal{"GET", "/api/control/temporal-features"};
  const vostrek::testing::ScriptedRoute interaction{"GET", "/api/control/interaction-features"};
  struct Case {
    const char* name;
    ScriptedAnswer answer;
  };
  const std::vector<Case> cases = {
      {"answered 404", ScriptedAnswer::json(404, R"({"error":{"code":"not_found","message":"No such route."}})")},
      {"silent", ScriptedAnswer::hung()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailureForwarder forwarder(graph.port());
    forwarder.on(temporal, c.answer);
    // Both feature routes get the same answer, so the silent case has to get past two routes that
    // do not reply before the server is ready.
    forwarder.on(interaction, c.answer);
    RunningAppServer server(
        runtime_args({forwarder.url(), "http://127.0.0.1:" + std::to_string(harness.port())}, file.path));
    const auto capabilities = server.request("GET", "/api/capabilities", {cookie});
    ASSERT_TRUE(capabilities);
    EXPECT_EQ(json::parse(capabilities->body)["stopRuns"], false) << capabilities->body;
    // Each route is asked once even when it stays silent, so a missing answer is not followed by a
    // second attempt.
    EXPECT_EQ(forwarder.requests(temporal).size(), 1U);
    EXPECT_EQ(forwarder.requests(interaction).size(), 1U);
  }
  // The harness lives outside the loop, so this one check covers both starts.
  EXPECT_TRUE(harness.requests().empty());
}

}  // namespace startup_runtime_startup_test
}  // namespace vostrek::app_server::testing
