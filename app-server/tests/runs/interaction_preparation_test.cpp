// The preparation, claim and activation of a run against the real graph
// server, behind the forwarder that counts what is sent and injects what
// the graph server would not do, over a real product file.
#include "app_server/runs/interaction_preparation.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/api/error.h"
#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/service.h"
#include "app_server/records/permissions/permission_catalog.h"
#include "app_server/runs/prepared_claim.h"
#include "app_server/storage/sqlite/store.h"
#include "fixtures/app_server.h"
#include "graph/model/context.h"
#include "runs/capacity_fixture.h"
#include "runtime/graph/preparation_fixture.h"
#include "support/sqlite/connection.h"
#include "testing/coroutines.h"

namespace interaction_preparation_test {

namespace asio = boost::asio;
namespace runs = vostrek::app_server::runs;
namespace product = vostrek::app_server::product;
using run_capacity_fixture::StderrFile;
using vostrek::app_server::api::ApiError;
using vostrek::app_server::runtime_preparation_fixture::GraphSide;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;
using Json = nlohmann::json;

// Tests script this route to alter or withhold the answer to a creation, and activate_route does
// the same for an activation. Revocations use the path of activate_route with DELETE, so counts
// must name the method to tell the two apart.
const ScriptedRoute create_route{"POST", "/api/control/interactions"};
const ScriptedRoute activate_route{"POST", "/api/control/capabilities"};

// Each test gets a fresh product file, a graph server behind a forwarder, and one thread whose
// messages it prepares. Calls go through road, effects on the product are read back with row(),
// and effects on the graph server are read from the forwarder's counts.
class Preparation : public run_capacity_fixture::CapacityTest {
 protected:
  void SetUp() override {
    CapacityTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the lines below would go on to use a service that may not exist.
    if (HasFatalFailure()) return;
    ASSERT_NE(graph.forwarder, nullptr);
    auto parsed = vostrek::app_server::permissions::PermissionCatalog::parse_text(
        vostrek::app_server::testing::permission_catalog_json());
    ASSERT_TRUE(parsed);
    catalog.emplace(std::move(*parsed));
    road.product = std::make_shared<const product::ProductService>(*service);
    road.runtime = std::make_shared<const vostrek::app_server::runtime::RuntimeClient>(graph.client);
    // road holds a plain pointer into the optional member, so catalog has to be filled first and
    // must not be replaced while road is in use.
    road.permission_catalog = &*catalog;
    // The messages written here have no model selection. With the override they can still be
    // prepared; the last test switches it off and gets a 422 instead.
    road.allow_harness_override = true;
    road.workspaces_dir = dir / "workspaces";
    thread_id = thread("t", "harness_configuration_name,permission_profile_id", "'codex-main','ask'");
  }

  // A message of the thread; identified with an input identity and the
  // digest of its text.
  std::int64_t message(bool identified, std::int64_t sequence = 1) {
    if (!identified) return interaction(thread_id, sequence);
    const std::string text = "message " + std::to_string(sequence);
    // The sequence number feeds both the identity and the text, which keeps messages of one thread
    // distinct: sequence 2 gives the identity attempt-2 and the digest of "message 2".
    return interaction(
        thread_id, sequence, "not_started", "input_identity,input_digest",
        "'attempt-" + std::to_string(sequence) + "','" + vostrek::graph::interaction_input_digest(text, {}) + "'");
  }

  // Reads the thread from the store on each call, so a test that changes the row between
  // preparation and claim hands the changed thread to the claim.
  product::Thread thread_record() {
    auto found = await(store->get_thread(thread_id));
    EXPECT_TRUE(found && *found);
    return **found;
  }
  product::Interaction record(std::int64_t id) {
    auto found = await(product::get_interaction(*service, product::InteractionId{id}));
    EXPECT_TRUE(found) << found.error().display();
    return *found;
  }
  // Joins status, graph node and error with bars and replaces NULLs, so one comparison covers all
  // three. A submitted message with no node and no error reads "submitted|none|".
  std::string row(std::int64_t id) {
    return vostrek::testing::rows(*connection,
                                  "SELECT completion_status||'|'||COALESCE(graph_node_id,'none')||'|'||"
                                  "COALESCE(completion_error,'') FROM interactions WHERE id=" +
                                      std::to_string(id))[0];
  }

  // Stops after the preparation, so a prepared message stays submitted and nothing is claimed or
  // activated.
  runs::RunResult<runs::PreparationOutcome> prepare(std::int64_t id) {
    return await(runs::prepare_interaction(road, thread_record(), record(id), false));
  }
  // With prepare_only the run ends up submitted with a token that is not yet active; without it
  // the same call goes on to claim and activate. An empty optional in a successful result means
  // that this caller got no run to execute.
  runs::RunResult<std::optional<vostrek::app_server::runtime::PreparedInteraction>> start(std::int64_t id,
                                                                                          bool prepare_only) {
    return await(runs::prepare_and_claim_interaction(road, thread_record(), record(id), false, prepare_only));
  }

  // Every bind of a graph node fails while the gate holds a row.
  void close_binding_gate() {
    // The gate is a row and not the trigger itself, so another connection can open it in the
    // middle of a test with a plain DELETE. The WHEN clause lets updates that set the node to NULL
    // through, and RAISE(ABORT) undoes the failing statement, so the node stays NULL.
    exec(
        "CREATE TABLE bind_gate(closed INTEGER); INSERT INTO bind_gate VALUES (1);"
        "CREATE TRIGGER inject_bind_failure BEFORE UPDATE OF graph_node_id ON interactions "
        "WHEN NEW.graph_node_id IS NOT NULL AND EXISTS(SELECT 1 FROM bind_gate) "
        "BEGIN SELECT RAISE(ABORT,'injected binding failure'); END");
  }
  // The trigger goes before the table it reads; a trigger left behind without bind_gate would make
  // later binds fail for a different reason.
  void drop_binding_gate() { exec("DROP TRIGGER inject_bind_failure; DROP TABLE bind_gate"); }

  GraphSide graph;
  std::optional<vostrek::app_server::permissions::PermissionCatalog> catalog;
  runs::RunRoad road;
  std::int64_t thread_id = 0;
};

// Names the alternative the outcome holds, so that a failed comparison prints a readable word.
std::string kind(const runs::PreparationOutcome& outcome) {
  if (std::holds_alternative<runs::PreparationOutcome::Prepared>(outcome.outcome)) return "prepared";
  if (std::holds_alternative<runs::PreparationOutcome::Preserved>(outcome.outcome)) return "preserved";
  return "not_preparable";
}

TEST_F(Preparation, TheTokenIsRefusedBeforeActivationAndAcceptedAfter) {
  const auto id = message(false);
  auto prepared = start(id, true);
  ASSERT_TRUE(prepared) << prepared.error().display();
  ASSERT_TRUE(*prepared);
  // The node is already bound to the message, yet its token is refused: preparing creates the
  // capability without making it usable.
  EXPECT_EQ(graph.graph_status((*prepared)->graph_token), 401);
  EXPECT_EQ(row(id), "submitted|" + std::to_string((*prepared)->graph_node_id.value()) + "|");

  // The token is copied out first because the claim below takes the prepared interaction by move.
  const std::string token = (*prepared)->graph_token;
  auto activated = await(runs::claim_and_activate_prepared_interaction(road, thread_record(), std::move(**prepared),
                                                                       record(id), false, false));
  ASSERT_TRUE(activated) << activated.error().display();
  ASSERT_TRUE(*activated);
  EXPECT_EQ(graph.graph_status(token), 200);
  EXPECT_TRUE(row(id).starts_with("running|"));
  // The claim and activation continue with the node made during preparation; a second creation
  // would raise this count to 2.
  EXPECT_EQ(graph.count("POST", "/api/control/interactions"), 1U);
}

TEST_F(Preparation, AnImportedConversationsMessageIsRefusedAtTheClaimAndItsCapabilityRevoked) {
  const auto id = message(false);
  auto prepared = start(id, true);
  ASSERT_TRUE(prepared) << prepared.error().display();
  ASSERT_TRUE(*prepared);
  // The thread becomes an imported one after the preparation has succeeded, so the claim itself
  // has to notice it. The thread_record() call below reads the row again and carries the import
  // id.
  exec(
      "INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,"
      "created_at,published_at) VALUES ('import-a','sha','3','{}','{}','published','1000','9000');"
      "UPDATE threads SET conversation_import_id='import-a' WHERE id=" +
      std::to_string(thread_id));
  auto refused = await(runs::claim_and_activate_prepared_interaction(road, thread_record(), std::move(**prepared),
                                                                     record(id), false, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid input: imported conversations are immutable");
  // The refusal comes before any activation is sent, and the capability left over from the
  // preparation is revoked with one DELETE. The message stays submitted and does not become
  // running.
  EXPECT_EQ(graph.count("POST", "/api/control/capabilities"), 0U);
  EXPECT_EQ(graph.count("DELETE", "/api/control/capabilities"), 1U);
  EXPECT_TRUE(row(id).starts_with("submitted|")) << row(id);
}

TEST_F(Preparation, TwoConcurrentStartsOfOneIdentifiedMessageRunItOnce) {
  const auto id = message(true);
  // Both starts receive the same snapshot, taken before either has run. Neither can tell from its
  // arguments that the other exists, so the decision has to fall on the stored row.
  const product::Thread thread = thread_record();
  const product::Interaction interaction = record(id);
  std::vector<runs::RunResult<std::optional<vostrek::app_server::runtime::PreparedInteraction>>> results;
  for (int i = 0; i < 2; ++i) {
    auto task = [&]() -> asio::awaitable<void> {
      results.push_back(co_await runs::prepare_and_claim_interaction(road, thread, interaction, false, false));
    };
    // Both coroutines share one io_context and interleave at their suspension points. They hold
    // references to the locals above, which is sound because io.run() finishes them before the
    // test returns.
    vostrek::testing::spawn(io, std::move(task));
  }
  // An io_context that has run out of work stays stopped, and run() would then return at once
  // without running the two coroutines.
  io.restart();
  io.run();
  ASSERT_EQ(results.size(), 2U);
  int running = 0;
  std::optional<std::int64_t> node;
  for (auto& result : results) {
    ASSERT_TRUE(result) << result.error().display();
    // Losing the race is a success with an empty optional and not an error, so the loser has
    // nothing to report or clean up.
    if (*result) {
      ++running;
      node = (*result)->graph_node_id.value();
    }
  }
  EXPECT_EQ(running, 1);
  ASSERT_TRUE(node);
  // The stored node must be the winner's. With the single activation counted below, this shows
  // that the loser neither rebound the message nor activated anything.
  EXPECT_EQ(row(id), "running|" + std::to_string(*node) + "|");
  EXPECT_EQ(graph.count("POST", "/api/control/capabilities"), 1U);
}

TEST_F(Preparation, AnAmbiguousCreationPreservesAnIdentifiedMessageAndFailsAPlainOne) {
  // Preserving takes both an input identity and an ambiguous ending. The hung creation may or may
  // not have taken effect, so it is kept for a later try; a 422 is a definite answer and fails
  // even an identified message, and a plain message fails on an undecodable one.
  struct Case {
    std::string_view name;
    bool identified;
    ScriptedAnswer answer;
    std::string_view outcome;  // or the error's text
    bool line;
  };
  const Case cases[] = {
      {"identified, the creation never answers", true, ScriptedAnswer::hung(), "preserved", true},
      {"identified, refused with 422", true,
       ScriptedAnswer::json(422, R"({"error":{"code":"invalid_request","message":"x"}})"),
       R"(runtime request failed with HTTP 422: {"error":{"code":"invalid_request","message":"x"}})", false},
      {"plain, an undecodable answer", false, ScriptedAnswer::text(200, "<html>"),
       "runtime successful response body could not be decoded: the body is not JSON", false},
  };
  std::int64_t sequence = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture is opened anew for each case, so the line count below belongs to that case.
    StderrFile err(dir / "stderr.txt");
    graph.forwarder->on(create_route, c.answer);
    // The cases share one thread, so each message takes the next sequence number.
    const auto id = message(c.identified, ++sequence);
    auto outcome = prepare(id);
    // The scripted answer is removed at once, so it cannot reach beyond this one preparation.
    graph.forwarder->reset(create_route);
    if (c.outcome == "preserved") {
      ASSERT_TRUE(outcome) << outcome.error().display();
      EXPECT_EQ(kind(*outcome), "preserved");
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().display(), c.outcome);
    }
    // The stored row is the same in all three cases: the message was marked submitted, no node was
    // bound and no error was written. The difference lies in the returned result and the line on
    // stderr.
    EXPECT_EQ(row(id), "submitted|none|");
    const auto lines = err.lines();
    if (c.line) {
      ASSERT_EQ(lines.size(), 1U);
      EXPECT_EQ(lines[0], "preserving submitted invoke interaction " + std::to_string(id) +
                              " after graph preparation ended ambiguously: runtime control request timed out during "
                              "graph interaction creation");
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(Preparation, ABindingThatFailsTwiceIsPreparedAgainAfterPausesOfTwentyFiveAndFiftyMilliseconds) {
  const auto id = message(true);
  close_binding_gate();
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> creates;
  const auto database = dir / "product.sqlite3";
  // Each creation reaches the graph server and its answer passes back unchanged; the callback
  // notes the time and opens the gate on the third one. Attempts one and two therefore fail at the
  // bind, and the third finds the gate open because the row is gone before its answer is
  // delivered.
  graph.forwarder->rewrite(create_route, [&](const auto&, ScriptedAnswer upstream) {
    std::lock_guard lock(mutex);
    creates.push_back(std::chrono::steady_clock::now());
    if (creates.size() == 3) {
      // The callback opens its own connection to the same file and leaves the fixture's connection
      // to the test.
      auto opened = vostrek::sqlite::Connection::open({.path = database});
      EXPECT_TRUE(opened && opened->execute("DELETE FROM bind_gate"));
    }
    return upstream;
  });
  auto outcome = prepare(id);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(kind(*outcome), "prepared");
  ASSERT_EQ(creates.size(), 3U);
  // The times are taken as answers pass the forwarder, so each gap holds the pause plus the work
  // around it. Only lower bounds can be checked: at least 25 ms before the second creation and 50
  // ms before the third.
  EXPECT_GE(creates[1] - creates[0], std::chrono::milliseconds(25));
  EXPECT_GE(creates[2] - creates[1], std::chrono::milliseconds(50));
  // Each failed bind leaves a capability that no message refers to, and it is revoked before the
  // next try. Two failures give two DELETEs, and the capability of the third try is kept.
  EXPECT_EQ(graph.count("DELETE", "/api/control/capabilities"), 2U);
  EXPECT_TRUE(row(id).starts_with("submitted|")) << row(id);
  EXPECT_NE(row(id), "submitted|none|");
  drop_binding_gate();
}

TEST_F(Preparation, ABindingThatKeepsFailingPreservesAnIdentifiedMessageAndFailsAPlainOne) {
  close_binding_gate();
  StderrFile err(dir / "stderr.txt");
  const auto identified = message(true, 1);
  // The gate stays closed, so all three tries fail. The message is then preserved: the call
  // succeeds, the row stays submitted without a node, and one line on stderr carries the cause.
  auto kept = prepare(identified);
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(kind(*kept), "preserved");
  EXPECT_EQ(graph.count("POST", "/api/control/interactions"), 3U);
  EXPECT_EQ(row(identified), "submitted|none|");
  auto lines = err.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].starts_with("preserving submitted invoke interaction " + std::to_string(identified) +
                                   " for idempotent source-pair recovery after product binding failed: "))
      << lines[0];
  EXPECT_NE(lines[0].find("injected binding failure"), std::string::npos);

  const auto plain = message(false, 2);
  auto failed = prepare(plain);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("injected binding failure"), std::string::npos);
  EXPECT_EQ(ApiError::from(failed.error()).status, 500);
  // The counts run over the whole test: three creations for the identified message plus a single
  // one for the plain message, which is not retried. Each of the four failed binds had its
  // capability revoked, hence four DELETEs as well.
  EXPECT_EQ(graph.count("POST", "/api/control/interactions"), 4U);
  EXPECT_EQ(graph.count("DELETE", "/api/control/capabilities"), 4U);
  EXPECT_EQ(row(plain), "submitted|none|");
  // Still the one line from the identified message; the plain failure is returned to the caller
  // and not written to stderr.
  EXPECT_EQ(err.lines().size(), 1U);
  drop_binding_gate();
}

TEST_F(Preparation, AnActivationAnsweredWithAnotherTokenFailsAfterFourTries) {
  const auto id = message(false);
  // The request goes through as usual and the token in the answer alone is swapped. The caller
  // must compare it with the prepared token, since a status of success says nothing about which
  // capability was activated.
  graph.forwarder->rewrite(activate_route, [](const auto&, ScriptedAnswer upstream) {
    Json body = Json::parse(upstream.body);
    body["graphToken"] = "00000000-0000-4000-8000-000000000000";
    upstream.body = body.dump();
    return upstream;
  });
  auto started = start(id, false);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "runtime protocol error: graph server returned a different prepared capability");
  // The mismatch is retried until four activations have been sent, and the prepared capability is
  // then revoked once, not once per try.
  EXPECT_EQ(graph.count("POST", "/api/control/capabilities"), 4U);
  EXPECT_EQ(graph.count("DELETE", "/api/control/capabilities"), 1U);
  // A plain message is not preserved: the caller records the failure.
  EXPECT_TRUE(row(id).starts_with("running|")) << row(id);
}

TEST_F(Preparation, AnActivationRefusedWith409IsTriedOnceAndPassedOn) {
  const auto id = message(true);
  const std::string refusal = R"({"error":{"code":"capability_conflict","message":"taken"}})";
  graph.forwarder->on(activate_route, ScriptedAnswer::json(409, refusal));
  StderrFile err(dir / "stderr.txt");
  auto started = start(id, false);
  ASSERT_FALSE(started);
  // The graph server's answer has to survive the conversion to an API error: the status stays 409
  // and the body is relayed. The bodies are compared as parsed JSON, so formatting plays no part.
  const ApiError answer = ApiError::from(started.error());
  EXPECT_EQ(answer.status, 409);
  ASSERT_TRUE(answer.relayed_body);
  EXPECT_EQ(Json::parse(*answer.relayed_body), Json::parse(refusal));
  // A 409 is a definite refusal, so unlike the mismatched token in the test above it is not tried
  // again.
  EXPECT_EQ(graph.count("POST", "/api/control/capabilities"), 1U);
  const auto node =
      vostrek::testing::rows(*connection, "SELECT graph_node_id FROM interactions WHERE id=" + std::to_string(id))[0];
  // The identified message goes back to submitted, keeps its node and records why the activation
  // failed. The plain message above stays running after its failure instead.
  EXPECT_EQ(
      row(id),
      "submitted|" + node +
          "|Graph capability activation failed before execution: runtime request failed with HTTP 409: " + refusal);
  // Not transient: no preservation line.
  EXPECT_TRUE(err.lines().empty());
}

TEST_F(Preparation, WithoutAModelSelectionOnlyTheOverrideOrAModelFreeInvocationPrepares) {
  road.allow_harness_override = false;
  const auto id = message(false);
  auto refused = prepare(id);
  ASSERT_FALSE(refused);
  const ApiError answer = ApiError::from(refused.error());
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(answer.message(), "The interaction has no model selection.");
  // The member holds JSON text, which is why the quotes are part of the expected value.
  EXPECT_EQ(answer.members.at("code"), "\"invalid_input\"");
  // The message was marked submitted before the model selection was checked, but the check came
  // before any creation was sent.
  EXPECT_EQ(row(id), "submitted|none|");
  EXPECT_EQ(graph.count("POST", "/api/control/interactions"), 0U);

  // Without the runtime nothing is prepared and nothing changes.
  road.runtime = nullptr;
  const auto other = message(false, 2);
  auto nothing = prepare(other);
  ASSERT_TRUE(nothing);
  // The override is still off here, yet no 422 comes back and the row stays not_started. The
  // missing runtime is therefore noticed before the message is submitted and before its model
  // selection is looked at.
  EXPECT_EQ(kind(*nothing), "not_preparable");
  EXPECT_EQ(row(other), "not_started|none|");
}

}  // namespace interaction_preparation_test
