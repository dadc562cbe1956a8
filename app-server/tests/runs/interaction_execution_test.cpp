// The execution task of a really prepared, claimed and activated message
// against the real graph server and the scripted harness: what the agent
// inside the harness does with its graph token, how the harness answers,
// and the final rows each behaviour leaves.
#include "app_server/runs/interaction_execution.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/runs/children/completion_broker.h"
#include "app_server/runs/lease_reconciler.h"
#include "fixtures/run_fixture.h"
#include "testing/scripted_harness.h"
#include "testing/sql_rows.h"

namespace interaction_execution_test {

using namespace std::chrono_literals;
using vostrek::app_server::run_fixture::Json;
using vostrek::app_server::run_fixture::harness_answers::approval_snapshot;
using vostrek::app_server::run_fixture::harness_answers::cancellation_settled;
using vostrek::app_server::run_fixture::harness_answers::cancelled;
using vostrek::app_server::run_fixture::harness_answers::failure;
using vostrek::app_server::run_fixture::harness_answers::output;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::SeenRequest;
namespace harness_routes = vostrek::testing::harness_routes;

// Runs real messages through their execution task while the scripted harness plays the other side.
// A test gets a message from `message` or `model_message`, prepares it with `started`, scripts the
// harness routes, and hands the run to `execute`. The test's lambdas on the `complete` route act
// as the agent while that call is held, and the rows are compared after `execute` returns. Helpers
// meant for the responder's thread share the database connection with the test body through
// `rows_mutex`.
class Execution : public vostrek::app_server::run_fixture::RunTest {
 protected:
  explicit Execution(const std::vector<std::string>& graph_options = vostrek::app_server::run_fixture::plain_graph)
      : RunTest(graph_options) {}

  // The agent writes its answer and submits it; the harness answers the
  // graph server's output.
  ScriptedAnswer answered(const Handed& agent) const {
    // The order matters: `submit` runs once the answer has been written. A failure of either step
    // becomes a 500, so a test expecting an accepted row fails on that row.
    if (!author_answer(agent) || !submit(agent)) return ScriptedAnswer::json(500, R"({"error":"authoring"})");
    // Read after the submission, so the harness hands back what the graph server itself holds for
    // the node.
    return output(graph_output(agent.node).dump());
  }

  // Polls the message's status from the responder's thread until it is
  // `status`; false after 10 s.
  bool wait_status(std::int64_t id, std::string_view status) {
    // 1000 rounds with a 10 ms sleep make up the 10 s, plus the time the queries take.
    for (int i = 0; i < 1000; ++i) {
      {
        // Held for the query alone and released before the sleep, so other users of the mutex can
        // get at the connection between two polls.
        std::lock_guard lock(rows_mutex);
        if (vostrek::testing::rows(*connection,
                                   "SELECT completion_status FROM interactions WHERE id=" + std::to_string(id))
                .at(0) == status) {
          return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Writes the stop straight into the table, under the lock because behaviours call it from the
  // responder's thread while the run is going. A refused insert is recorded as a test failure but
  // does not end the responder.
  void insert_stop(std::int64_t id) {
    std::lock_guard lock(rows_mutex);
    auto done = connection->execute_script("INSERT INTO interaction_stop_requests(interaction_id) VALUES (" +
                                           std::to_string(id) + ")");
    EXPECT_TRUE(done) << done.error().text();
  }

  // The approval request the harness raises for the message.
  Json approval_request(std::int64_t id, std::string request_id = "r1") const {
    // The "hs-1" here is the same id the tests pass to `approval_snapshot`; the two have to agree
    // for events and request to belong together. `thread_id` is read at the call, so a test that
    // changes threads gets the new one.
    return vostrek::app_server::run_fixture::command_approval_request(request_id, thread_id, id, "call-1", "hs-1");
  }
  // The sequence number the caller has already seen, taken from the query. "after=2&x=1" gives 2,
  // because the number ends at the first character that is not a digit; a query without "after="
  // gives 0, which the tests treat as nothing seen yet.
  static std::uint64_t after_of(const SeenRequest& seen) {
    const auto at = seen.query.find("after=");
    if (at == std::string::npos) return 0;
    return std::stoull(seen.query.substr(at + 6));
  }

  // Taken by `wait_status`, `insert_stop` and `stop_error` around their use of the connection.
  // None of them calls another while holding it, which this non-recursive mutex would not allow.
  std::mutex rows_mutex;

  // Gives "-" both when the message has no stop request and when its request has no error yet, so
  // a poll can wait for the text to change from "-" without telling the two apart.
  std::string stop_error(std::int64_t id) {
    std::lock_guard lock(rows_mutex);
    const auto found = vostrek::testing::rows(
        *connection,
        "SELECT COALESCE(error,'-') FROM interaction_stop_requests WHERE interaction_id=" + std::to_string(id));
    return found.empty() ? "-" : found[0];
  }
  // Translates the message's id into the id the graph server knows it by. It takes no lock; the
  // tests reach it after `execute` has returned. A message without a row makes `at(0)` throw.
  std::int64_t graph_node(std::int64_t id) {
    return std::stoll(
        vostrek::testing::rows(*connection, "SELECT graph_node_id FROM interactions WHERE id=" + std::to_string(id))
            .at(0));
  }
  // The graph server's current of the message's completion, as its text.
  std::string graph_current(std::int64_t id) {
    const auto answer =
        graph.server.control("GET", "/api/control/interactions/" + std::to_string(graph_node(id)) + "/current", "");
    // A request that fails gives an empty text, which `graph_lifecycle` turns into an empty
    // lifecycle.
    return answer ? answer->body : "";
  }
  std::string graph_lifecycle(std::int64_t id) {
    // Parsed with exceptions off: an empty or malformed body becomes a discarded value, which is
    // not an object, so the caller compares against "" and the test fails with a readable
    // difference.
    const Json state = Json::parse(graph_current(id), nullptr, false);
    return state.is_object() ? state.value("lifecycle", "") : "";
  }

  // One behaviour of the agent and the harness, and what it leaves.
  struct Behaviour {
    // Put into the trace of every check in the round, so a failure tells which behaviour it
    // belongs to.
    std::string name;
    // On the responder's thread, with the message's id and the agent.
    std::function<ScriptedAnswer(std::int64_t, const Handed&)> agent;
    // The expected text of `row(id)`: the status, a bar, then the error, or "-" when there is
    // none, as in "accepted|-".
    std::string after;
    std::string attempt;                                 // "" without a model
    std::function<void(std::int64_t)> before = nullptr;  // once started, before the run
  };

  // Each behaviour on a message of its own, with the model when there is
  // one: its final row, its attempt, and its lease given back.
  void run_behaviours(const std::vector<Behaviour>& cases,
                      const std::optional<vostrek::app_server::product::InteractionModelSelection>& selection) {
    // Set once for the whole list, since the rounds below reset the `complete` and `cancel` routes
    // but not this one.
    if (selection) harness.on(harness_routes::admit, &RunTest::admission);
    for (const Behaviour& c : cases) {
      SCOPED_TRACE(c.name);
      // The responder of the previous round captured that round's message id, so it has to go
      // before a new message runs.
      harness.reset(harness_routes::complete);
      harness.reset(harness_routes::cancel);
      harness.on(harness_routes::cancel, cancelled(true));
      // All rounds share one thread, and `profile_mismatch` switches it to 'auto'. Without this
      // the behaviour after it would start under the wrong profile.
      exec("UPDATE threads SET permission_profile_id='ask' WHERE id=" + std::to_string(thread_id));
      // The sequence is raised before use, so the first message of a thread is number 1 and a
      // later call on the same thread carries on from the last number.
      const auto id = selection ? model_message(*selection, ++sequence) : message(++sequence);
      last_id = id;
      auto run = started(id);
      ASSERT_TRUE(run);
      // Runs between preparation and execution, so a change made here meets a run that was
      // prepared under the old state.
      if (c.before) c.before(id);
      // `c` is captured by reference and stays valid because `cases` outlives the `execute` call
      // below. The id is copied, as it belongs to this round.
      harness.on_held(harness_routes::complete, [this, &c, id](const SeenRequest& seen) {
        auto agent = handed(seen);
        return agent ? c.agent(id, *agent) : ScriptedAnswer::json(400, "{}");
      });
      // Counted beforehand, so the check after the run measures what this behaviour added and not
      // what earlier ones left.
      const auto releases = harness.requests(harness_routes::release).size();
      // The prepared run is moved away here; anything needed from it has to be read earlier.
      execute(run->first, std::move(run->second));
      EXPECT_EQ(row(id), c.after);
      if (!selection) {
        EXPECT_TRUE(attempts(id).empty());
      } else {
        // Comparing the whole vector also proves that the message made one attempt and no second
        // one.
        EXPECT_EQ(attempts(id), (std::vector<std::string>{c.attempt}));
        EXPECT_EQ(harness.requests(harness_routes::release).size(), releases + 1);
        // The request to the harness alone is not enough: the attempt's row must also record that
        // the lease was reconciled.
        EXPECT_EQ(vostrek::testing::rows(*connection,
                                         "SELECT count(*) FROM interaction_attempts WHERE interaction_id=" +
                                             std::to_string(id) + " AND execution_lease_reconciled_at IS NOT NULL"),
                  (std::vector<std::string>{"1"}));
      }
      // A message returned to unsent would hold back the next one.
      exec("UPDATE interactions SET completion_status='failed' WHERE id=" + std::to_string(id) +
           " AND completion_status='not_started'");
    }
  }

  // The behaviours both graph servers meet alike.
  Behaviour execution_failure() {
    // The agent writes but does not submit, so the graph has no submitted answer to accept when
    // the harness reports its failure. The last two arguments of `failure` come back in the
    // attempt: "execution" and "graph_write" follow "execution_failed".
    return {"an execution failure after graph writes",
            [this](std::int64_t, const Handed& agent) {
              author_answer(agent);
              return failure(500, "execution", "graph_write");
            },
            "failed|The harness could not complete this attempt.", "execution_failed|execution|graph_write"};
  }
  // The agent does everything right and submits, yet the run fails, because the profile the
  // harness reports is compared with the thread's.
  Behaviour profile_mismatch() {
    return {"another permission profile than the thread's",
            [this](std::int64_t, const Handed& agent) { return answered(agent); },
            "failed|runtime returned permission profile ask for thread pinned to auto",
            "execution_failed|permission_receipt_mismatch|unknown",
            [this](std::int64_t) {
              // The message was started under 'ask'; switching the thread now leaves the harness
              // reporting 'ask' for a thread that says 'auto'.
              exec("UPDATE threads SET permission_profile_id='auto' WHERE id=" + std::to_string(thread_id));
            }};
  }
  // Shows that a stop inserted during the held call reaches the harness as a cancel request, and
  // that the settled answer then leaves the message stopped. It needs a graph server that can
  // carry out stops, so the `RootCurrentExecution` tests use it.
  Behaviour stop_while_holding() {
    return {"a stop while the harness holds the call",
            [this](std::int64_t id, const Handed&) {
              // Counted before the stop is inserted; with 2 earlier cancels the wait is for the
              // third, so an old request cannot end it early.
              const auto cancels = harness.requests(harness_routes::cancel).size();
              insert_stop(id);
              harness.wait_for(harness_routes::cancel, cancels + 1, 10s);
              return cancellation_settled();
            },
            "stopped|Stopped. Send a follow-up to continue.", "cancelled|cancelled_by_user|unknown"};
  }

  // A message that runs with the seeded model, the harness admitting it;
  // 0 with a failure.
  std::int64_t admitted_model_message() {
    const auto selection = seed_model();
    if (!selection) return 0;
    harness.on(harness_routes::admit, &RunTest::admission);
    return model_message(*selection);
  }

  // The number of the last message on the current thread. A test that moves to another thread has
  // to set it back to 0.
  std::int64_t sequence = 0;
  std::int64_t last_id = 0;  // the message of the last behaviour
};

// The same helpers against a graph server started with the root current options, where a stop can
// be carried out and a completion's lifecycle can be read back.
class RootCurrentExecution : public Execution {
 protected:
  RootCurrentExecution() : Execution(vostrek::app_server::run_fixture::root_current_graph) {}
  bool root_current_write() const override { return true; }
};

// Covers the plain path without a model, including that the stored output equals the graph's own
// and that the agent's token stops working once the run is over.
TEST_F(Execution, AnAgentsSubmittedAnswerIsAcceptedWithTheGraphsOutputAndItsTokenThenRefused) {
  const auto id = message();
  auto run = started(id);
  ASSERT_TRUE(run);
  // Token and node are copied now because `execute` takes the prepared run by move.
  const std::string token = run->second.graph_token;
  const std::int64_t node = run->second.graph_node_id.value();
  harness.on_held(harness_routes::complete, [this](const SeenRequest& seen) {
    auto agent = handed(seen);
    return agent ? answered(*agent) : ScriptedAnswer::json(400, "{}");
  });
  execute(run->first, std::move(run->second));

  EXPECT_EQ(row(id), "accepted|-");
  const Json stored =
      Json::parse(vostrek::testing::rows(
                      *connection, "SELECT completion_output_json FROM interactions WHERE id=" + std::to_string(id))
                      .at(0));
  EXPECT_EQ(stored, graph_output(node));
  // The same token served the agent during the run, so the 401 shows that it was withdrawn and not
  // that it was wrong from the start.
  EXPECT_EQ(graph.graph_status(token), 401);
  EXPECT_TRUE(attempts(id).empty());
  // No broker without the recursion switch.
  const auto completes = harness.requests(harness_routes::complete);
  // An assertion and not an expectation, because the next line indexes the first request.
  ASSERT_EQ(completes.size(), 1U);
  EXPECT_FALSE(Json::parse(completes[0].body).contains("completionBroker"));
}

// Resolves the same token twice, once inside the held call and once after `execute`. The first
// must name the thread, message and graph node; the second must find nothing.
TEST_F(Execution, TheAgentGetsABrokerTokenOnlyWhenAllowedAndOnlyWhileItsRunLasts) {
  allow_agent_authored_completion();
  const auto id = message();
  auto run = started(id);
  ASSERT_TRUE(run);
  const std::int64_t node = run->second.graph_node_id.value();
  std::optional<vostrek::app_server::runs::CompletionBrokerGrant> during;
  std::string token;
  harness.on_held(harness_routes::complete, [&](const SeenRequest& seen) {
    const Json body = Json::parse(seen.body);
    if (body.contains("completionBroker")) {
      EXPECT_EQ(body.at("completionBroker").at("url"), "http://127.0.0.1:9/api/completions");
      token = body.at("completionBroker").at("token").get<std::string>();
      // Kept in a local and compared after the run, since the grant can be seen here but is gone
      // by the time the test body continues.
      during = broker.resolve(token);
    }
    auto agent = handed(seen);
    return agent ? answered(*agent) : ScriptedAnswer::json(400, "{}");
  });
  execute(run->first, std::move(run->second));
  EXPECT_EQ(row(id), "accepted|-");
  // Without a token from the harness request, the last check would say nothing about a grant being
  // withdrawn.
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(during, (vostrek::app_server::runs::CompletionBrokerGrant{
                        .thread_id = thread_id, .interaction_id = id, .interaction_node_id = node}));
  EXPECT_EQ(broker.resolve(token), std::nullopt);
}

// Runs without a model on the plain graph, so `attempt` stays empty in the cases written here and
// is ignored for the shared ones.
TEST_F(Execution, EachHarnessBehaviourLeavesItsFinalRow) {
  run_behaviours(
      {
          execution_failure(),
          {"the connection dropped after the submission",
           [this](std::int64_t, const Handed& agent) {
             // Both steps finish before the connection drops, so the accepted row rests on what
             // the graph holds, the harness having returned no output.
             author_answer(agent);
             submit(agent);
             return ScriptedAnswer::dropped();
           },
           "accepted|-"},
          {"a rate-limited provider", [](std::int64_t, const Handed&) { return failure(503, "rate_limit", "none"); },
           "not_started|-"},
          profile_mismatch(),
          // The graph server cannot stop a completion without the root
          // current: the stop is marked unconfirmed, the run goes on.
          {"a stop the graph server cannot carry out",
           [this](std::int64_t id, const Handed& agent) {
             insert_stop(id);
             // Up to 500 rounds of 10 ms, about 5 s, until the stop carries an error. Answering
             // earlier could end the run before the stop was dealt with.
             for (int i = 0; i < 500 && stop_error(id) == "-"; ++i) std::this_thread::sleep_for(10ms);
             return answered(agent);
           },
           "accepted|-"},
      },
      std::nullopt);
  // `last_id` names the stop's message because that behaviour stands last in the list; adding one
  // after it would make this look at the wrong row.
  EXPECT_EQ(stop_error(last_id), "Stop could not be confirmed. Try Stop again.");
  // The `cancel` route had an answer ready, yet the unconfirmed stop was not passed on to the
  // harness.
  EXPECT_TRUE(harness.requests(harness_routes::cancel).empty());
}

// The rows of the messages match those without a model; what is added is the attempt. A rate limit
// shows the difference between the two: the message returns to "not_started" while its attempt is
// closed as "model_failed".
TEST_F(Execution, WithAModelEachBehaviourSettlesItsAttemptAndGivesItsLeaseBack) {
  const auto selection = seed_model();
  ASSERT_TRUE(selection);
  run_behaviours(
      {{"the agent's submitted answer", [this](std::int64_t, const Handed& agent) { return answered(agent); },
        "accepted|-", "accepted|-|graph_write"},
       {"a rate-limited provider", [](std::int64_t, const Handed&) { return failure(503, "rate_limit", "none"); },
        "not_started|-", "model_failed|rate_limit|none"},
       execution_failure(),
       profile_mismatch()},
      selection);
}

// The attempt cannot be recorded, its lease is not given back and the run's
// capability cannot be revoked: the run is quarantined, and a failed
// admission receipt keeps the lease owed until it is given back.
TEST_F(Execution, AnUnrecordedAttemptWhoseLeaseAndCapabilityStayOutIsQuarantinedOwingItsLease) {
  const auto id = admitted_model_message();
  ASSERT_NE(id, 0);
  auto run = started(id);
  ASSERT_TRUE(run);
  // Refuses just the rows inserted as 'running'. An attempt inserted with a final outcome still
  // gets through, which is how the "model_failed" row checked below can exist.
  exec(
      "CREATE TRIGGER refuse_attempts BEFORE INSERT ON interaction_attempts WHEN NEW.outcome='running'"
      " BEGIN SELECT RAISE(ABORT, 'attempts are refused'); END");
  // A refused release keeps the lease out; it stays so until the route is reset further down.
  harness.on(harness_routes::release, ScriptedAnswer::json(503, R"({"error":"busy"})"));
  const vostrek::testing::ScriptedRoute revocations{"DELETE", "/api/control/capabilities"};
  // Scripts the one route that revokes capabilities, so this step fails independently of the
  // refused release.
  graph.forwarder->on(revocations, ScriptedAnswer::json(503, R"({"error":"busy"})"));
  execute(run->first, std::move(run->second));
  exec("DROP TRIGGER refuse_attempts");
  graph.forwarder->reset(revocations);

  const std::string quarantined = row(id);
  // Compared by its beginning, as the text in the parenthesis depends on the details of the
  // cleanup failure.
  EXPECT_TRUE(quarantined.starts_with("failed|Canonical reconciliation pending: model preparation cleanup failed ("))
      << quarantined;
  EXPECT_EQ(attempts(id), (std::vector<std::string>{"model_failed|model_unavailable|none"}));
  // Reads the lease and its state afresh at each call, with "owed" standing for a missing
  // reconciliation time. It is called before and after the settlement to compare the two.
  const auto lease = [&] {
    return vostrek::testing::rows(*connection,
                                  "SELECT execution_lease_id||'|'||COALESCE(execution_lease_reconciled_at,'owed') FROM "
                                  "interaction_attempts WHERE interaction_id=" +
                                      std::to_string(id));
  };
  const auto releases = harness.requests(harness_routes::release);
  // More than one release went out, so a refusal was followed by another try. The assertion also
  // guards the `front()` below.
  ASSERT_GE(releases.size(), 2U);
  // The lease id is the last segment of the request's path: a path ending in "/leases/abc" would
  // give "abc". This ties the stored debt to the lease the harness was asked to release.
  const std::string lease_id = releases.front().path.substr(releases.front().path.rfind('/') + 1);
  EXPECT_EQ(lease(), (std::vector<std::string>{lease_id + "|owed"}));

  // Once the harness answers, the debt is settled like any other.
  harness.reset(harness_routes::release);
  const auto attempt =
      std::stoll(vostrek::testing::rows(
                     *connection, "SELECT id FROM interaction_attempts WHERE interaction_id=" + std::to_string(id))
                     .at(0));
  // Called directly for this attempt, so the test does not depend on when anything else would
  // settle the debt.
  EXPECT_TRUE(await(vostrek::app_server::runs::reconcile_terminal_execution_lease(*service, *road.runtime, attempt)));
  const auto settled = lease();
  ASSERT_EQ(settled.size(), 1U);
  EXPECT_FALSE(settled[0].ends_with("|owed")) << settled[0];
}

// The stop is already in the table when `execute` begins, so the run must end before any
// `complete` request, with both the message and the graph's completion stopped.
TEST_F(RootCurrentExecution, AStopRequestedBeforeTheRunStartsStopsItWithoutTheHarness) {
  const auto id = message();
  auto run = started(id);
  ASSERT_TRUE(run);
  stop_request(id);
  execute(run->first, std::move(run->second));
  EXPECT_EQ(row(id), "stopped|Stopped. Send a follow-up to continue.");
  EXPECT_EQ(graph_lifecycle(id), "stopped");
  EXPECT_TRUE(harness.requests(harness_routes::complete).empty());
}

// Goes through stops and a rate limit twice, first without a model and then with one on a new
// thread, and checks after each pass that the graph's completion failed along with the message.
TEST_F(RootCurrentExecution, StopsAreCarriedOutAndAModelFailureFailsTheRunAndItsGraphCompletion) {
  // The same 503 sends a message back to "not_started" on the plain graph; here it ends as failed,
  // with a text for the user.
  const Behaviour rate_limited{"a rate-limited provider",
                               [](std::int64_t, const Handed&) { return failure(503, "rate_limit", "none"); },
                               "failed|The selected provider is rate limited. Choose another model or try again later.",
                               "model_failed|rate_limit|none"};
  run_behaviours({stop_while_holding(),
                  {"silence after a confirmed stop",
                   [this](std::int64_t id, const Handed&) {
                     const auto cancels = harness.requests(harness_routes::cancel).size();
                     insert_stop(id);
                     harness.wait_for(harness_routes::cancel, cancels + 1, 10s);
                     // The `complete` call gets no answer, so the run has to end on the strength
                     // of the confirmed cancel.
                     return ScriptedAnswer::hung();
                   },
                   "stopped|Stopped. Send a follow-up to continue."},
                  rate_limited},
                 std::nullopt);
  // The rate limit stands last in the list, so `last_id` is its message. The same holds for the
  // check after the second pass.
  EXPECT_EQ(graph_lifecycle(last_id), "failed");
  // A thread that ran without a model cannot go on with one.
  thread_id = thread("with a model", "harness_configuration_name,permission_profile_id", "'codex-main','ask'");
  // The new thread has no messages yet, so numbering starts over and its first message is 1 again.
  sequence = 0;
  const auto selection = seed_model();
  ASSERT_TRUE(selection);
  // An accepted run first: the conversation's route is then established.
  run_behaviours(
      {{"the agent's submitted answer", [this](std::int64_t, const Handed& agent) { return answered(agent); },
        "accepted|-", "accepted|-|graph_write"},
       stop_while_holding(),
       rate_limited},
      selection);
  EXPECT_EQ(graph_lifecycle(last_id), "failed");
  // The highest id belongs to the rate-limited behaviour, which ran last.
  const auto attempt = vostrek::testing::rows(*connection, "SELECT max(id) FROM interaction_attempts").at(0);
  const auto landed = graph.forwarder->requests(
      {"POST", "/api/control/interactions/" + std::to_string(graph_node(last_id)) + "/current/transitions"});
  ASSERT_FALSE(landed.empty());
  // The failure's transition carries the attempt's id: attempt 7 has to appear as
  // "root-provider-failure:7". The closing quote is part of the search, so 71 would not match.
  EXPECT_NE(landed.back().request.body.find("\"root-provider-failure:" + attempt + "\""), std::string::npos)
      << landed.back().request.body;
}

// Two responders work together: the `complete` call is held while the approval events move the
// message from running to waiting and back.
TEST_F(Execution, AnApprovalRequestedThenGrantedWaitsAndRunsOn) {
  const auto id = message();
  auto run = started(id);
  ASSERT_TRUE(run);
  // Set by the `complete` responder and read by the one for approval events, which may answer on
  // different threads.
  std::atomic<bool> granted = false;
  std::vector<std::string> seen_statuses;
  harness.on(harness_routes::approval_events, [this, id, &granted](const SeenRequest& seen) {
    const std::uint64_t after = after_of(seen);
    Json grant = {{"requestId", "r1"},          {"correlation", approval_request(id).at("correlation")},
                  {"outcome", "approved"},      {"actor", "session_grant"},
                  {"decision", "approve_once"}, {"sourceRequestId", "grant-0"},
                  {"resolvedAt", "t2"}};
    Json events = Json::array();
    // Each event is sent to a caller that has not seen it. With after=0 and no grant the answer
    // holds event 1; once granted, after=1 yields event 2 alone, and after=2 yields none.
    if (after < 1) events.push_back({{"type", "requested"}, {"sequence", 1}, {"request", approval_request(id)}});
    if (granted && after < 2) events.push_back({{"type", "resolved"}, {"sequence", 2}, {"resolution", grant}});
    // The second argument is the latest sequence reached, 2 after the grant and 1 before, whatever
    // the caller has seen.
    return approval_snapshot("hs-1", granted ? 2 : 1, events.dump());
  });
  harness.on_held(harness_routes::complete, [&, id](const SeenRequest& request) {
    auto agent = handed(request);
    if (!agent) return ScriptedAnswer::json(400, "{}");
    // The grant waits until the message is seen waiting; given earlier, the request and its
    // resolution could arrive together and the waiting status be missed.
    if (wait_status(id, "waiting_for_approval")) seen_statuses.emplace_back("waiting_for_approval");
    granted = true;
    if (wait_status(id, "running")) seen_statuses.emplace_back("running");
    return answered(*agent);
  });
  execute(run->first, std::move(run->second));
  EXPECT_EQ(seen_statuses, (std::vector<std::string>{"waiting_for_approval", "running"}));
  EXPECT_EQ(row(id), "accepted|-");
  EXPECT_EQ(vostrek::testing::rows(*connection, "SELECT outcome||'/'||actor FROM approval_resolutions"),
            (std::vector<std::string>{"approved/session_grant"}));
}

// The harness gives up while its request is still pending. The host then has to write the
// resolution itself, and the message's error tells of the aborted approval and not of the
// execution failure.
TEST_F(Execution, AnApprovalLeftOpenIsAbortedByTheHostAndFailsTheRun) {
  const auto id = message();
  auto run = started(id);
  ASSERT_TRUE(run);
  harness.on(harness_routes::approval_events, [this, id](const SeenRequest& seen) {
    Json events = Json::array();
    if (after_of(seen) < 1)
      events.push_back({{"type", "requested"}, {"sequence", 1}, {"request", approval_request(id)}});
    // The event is sent once, but the fourth argument lists the request as pending in every
    // snapshot, so it stays open to the end.
    return approval_snapshot("hs-1", 1, events.dump(), Json::array({approval_request(id)}).dump());
  });
  harness.on_held(harness_routes::complete, [this, id](const SeenRequest&) {
    // Holds the failure back until the request has taken effect; otherwise the run could fail with
    // no approval to abort.
    wait_status(id, "waiting_for_approval");
    return failure(500, "execution", "unknown");
  });
  execute(run->first, std::move(run->second));
  EXPECT_EQ(row(id),
            "failed|Approval request was aborted because the harness completion ended without a terminal approval "
            "event.");
  EXPECT_EQ(vostrek::testing::rows(*connection, "SELECT outcome||'/'||actor||'/'||rationale FROM approval_resolutions"),
            (std::vector<std::string>{
                "aborted/host/Approval request was aborted because the harness completion ended without a terminal "
                "approval event."}));
}

// The same course with a model: the attempt names "approval_aborted" as its reason in place of the
// "execution" the harness reported.
TEST_F(Execution, WithAModelAnApprovalLeftOpenEndsTheAttemptAsAbortedAndGivesItsLeaseBack) {
  const auto id = admitted_model_message();
  ASSERT_NE(id, 0);
  auto run = started(id);
  ASSERT_TRUE(run);
  harness.on(harness_routes::approval_events, [this, id](const SeenRequest& seen) {
    Json events = Json::array();
    if (after_of(seen) < 1)
      events.push_back({{"type", "requested"}, {"sequence", 1}, {"request", approval_request(id)}});
    return approval_snapshot("hs-1", 1, events.dump(), Json::array({approval_request(id)}).dump());
  });
  harness.on_held(harness_routes::complete, [this, id](const SeenRequest&) {
    wait_status(id, "waiting_for_approval");
    return failure(500, "execution", "unknown");
  });
  execute(run->first, std::move(run->second));
  EXPECT_EQ(row(id),
            "failed|Approval request was aborted because the harness completion ended without a terminal approval "
            "event.");
  EXPECT_EQ(attempts(id), (std::vector<std::string>{"execution_failed|approval_aborted|unknown"}));
  EXPECT_EQ(vostrek::testing::rows(*connection, "SELECT outcome||'/'||actor FROM approval_resolutions"),
            (std::vector<std::string>{"aborted/host"}));
  // Waits up to 5 s for the release instead of counting at once, then expects exactly one.
  EXPECT_EQ(harness.wait_for(harness_routes::release, 1, 5s).size(), 1U);
}

// The first event carries sequence 3 where nothing has been seen before, so 1 and 2 are missing
// and the events cannot be relied on.
TEST_F(Execution, AJumpedApprovalSequenceCancelsTheHarnessAndFailsTheRunAfterTheBoundedWait) {
  const auto id = message();
  auto run = started(id);
  ASSERT_TRUE(run);
  harness.on(harness_routes::approval_events, [this, id](const SeenRequest&) {
    const Json events = Json::array({{{"type", "requested"}, {"sequence", 3}, {"request", approval_request(id)}}});
    return approval_snapshot("hs-1", 3, events.dump());
  });
  harness.on(harness_routes::cancel, cancelled(true));
  // No answer comes even though the cancel is confirmed, so the run has to end by its own time
  // limit.
  harness.on(harness_routes::complete, ScriptedAnswer::hung());
  execute(run->first, std::move(run->second));
  EXPECT_EQ(row(id), "failed|The harness could not complete this attempt.");
  EXPECT_EQ(harness.requests(harness_routes::cancel).size(), 1U);
  // The request inside the jumped event must not be stored, even though it is well formed.
  EXPECT_EQ(vostrek::testing::rows(*connection, "SELECT count(*) FROM approval_requests"),
            (std::vector<std::string>{"0"}));
}

}  // namespace interaction_execution_test
