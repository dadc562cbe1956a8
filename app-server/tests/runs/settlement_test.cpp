// The settlement steps of a run, one table of step × injected fault: the
// graph server (real, behind the failure-injecting forwarder), the harness
// stand-in and the product store (a failing trigger). Each case shows the
// step's answer, the message it leaves, its exact lines on standard error,
// and whether the lease reconciler was woken (it then sends a second
// release, which the harness grants).
#include "app_server/runs/settlement.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app_server/runs/lease_reconciler.h"
#include "graph_records/graph_server_process.h"
#include "runtime/harness/harness_test_client.h"
#include "storage/sqlite/product_rows.h"
#include "testing/coroutines.h"
#include "testing/failure_forwarder.h"
#include "testing/scripted_harness.h"
#include "testing/sql_rows.h"

namespace settlement_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace product = vostrek::app_server::product;
namespace runs = vostrek::app_server::runs;
namespace runtime = vostrek::app_server::runtime;
namespace harness_routes = vostrek::testing::harness_routes;
using vostrek::testing::FailureForwarder;
using vostrek::testing::rows;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedHarness;
using vostrek::testing::ScriptedRoute;

// The two cleanup calls, revoking a token and invalidating a whole node, both arrive as DELETE on
// this one route. A script can therefore tell them apart only by order, by giving an answer that
// counts for a single request.
const ScriptedRoute revoke{"DELETE", "/api/control/capabilities"};
// Reading the current state is the graph half of an early Stop. A 500 here is what leaves the Stop
// unconfirmed, while a stopped lifecycle leads on to the receipts route.
const ScriptedRoute current{"GET", "/api/control/interactions/{node}/current"};
const ScriptedRoute output_route{"GET", "/api/control/interactions/{node}/output"};
const ScriptedRoute metadata_route{"GET", "/api/control/interactions/{node}"};
const ScriptedRoute receipts{"POST", "/api/control/interactions/{node}/current/receipts"};
// The trailing braces are the scripted response body, not a mark to fill in: `fill` replaces only
// "{id}" and "{attempt}", so this text passes through it unchanged.
const std::string remote_500 = "runtime request failed with HTTP 500: {}";
// Prefix of the stored error when a message is quarantined. It separates "failed, but the graph
// side is unconfirmed" from a plain failure: "failed|No slot." against "failed|Canonical
// reconciliation pending: No slot.; ...".
const std::string pending = "Canonical reconciliation pending: ";

// The message under test and its attempt (0 when none).
struct Subject {
  product::Thread thread;
  product::Interaction interaction;
  std::int64_t attempt = 0;
};

// Declared ahead because the two types need each other: a `Case` script takes the fixture by
// reference, and the fixture's `given` takes a `Case`.
class SettlementTable;

// One case: its rows, its scripts, the step and what it leaves.
struct Case {
  // Shown through SCOPED_TRACE when an expectation fails, which is the only way to tell which row
  // of the table broke, since all the rows run inside one test.
  std::string name;
  std::string status;  // the message's status before the step
  // Whether `given` also writes an attempt row. Without one the subject's attempt stays 0, and the
  // steps that take an optional attempt are handed nullopt.
  bool attempt = false;
  // Runs after the rows are written and before the step starts, so it can install faults without
  // disturbing the setup of its own case.
  std::function<void(SettlementTable&)> script;
  // Turns the step's result into text so that one comparison serves every kind of step. The
  // service and the subject are taken by reference and must outlive the coroutine; the test keeps
  // both on its stack while it drives the io_context.
  std::function<asio::awaitable<std::string>(const runs::InteractionExecutionService&, const Subject&)> step;
  // Compared after `fill`, so it may hold the marks too. Steps that return nothing answer "ok",
  // and for those `after` and `lines` carry the real verdict.
  std::string answer;
  std::string after;               // "status|error", "{id}" the message's id
  // The whole of standard error, in order. An empty list asserts silence, so any additional log
  // line in a step breaks its case.
  std::vector<std::string> lines;  // "{id}" and "{attempt}" filled in
  // True when at least two releases reach the harness during the case. It is the last field so
  // that a row may leave it out and get false.
  bool woken = false;
};

class SettlementTable : public app_server_product_rows::ProductRowsTest {
 public:
  // The server has to exist before the fixture is constructed, because the `forwarder` member
  // reads its port in its initializer. GoogleTest runs this function ahead of the first test
  // object, which gives that order.
  static void SetUpTestSuite() { graph_ = new vostrek::app_server::testing::GraphServerProcess({}); }
  static void TearDownTestSuite() {
    delete graph_;
    graph_ = nullptr;
  }

  using ProductRowsTest::exec;

  // Writes the rows a case starts from and returns the matching subject. The thread and the
  // message both name harness configuration "h", and the message is bound to node 7001, the node
  // that `prepared` names. Only the ids and the configuration name are set in the subject; its
  // other fields keep their defaults.
  Subject given(const Case& c) {
    const auto thread_id = thread("thread", "harness_configuration_name", "'h'");
    const auto id = interaction(thread_id, 1, c.status, "graph_node_id,harness_configuration_name", "7001,'h'");
    Subject subject;
    subject.thread.id = thread_id;
    subject.thread.harness_configuration_name = "h";
    subject.interaction.id = product::InteractionId{id};
    subject.interaction.thread_id = thread_id;
    if (c.attempt) {
      // A settled message's attempt is finished; any other's runs.
      const bool finished = c.status == "accepted";
      // The lease id is built from the message id, for example 'lease-3' for message 3, so
      // attempts of different cases never share a lease in the common database.
      exec(
          "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,finished_at,family_id,"
          "family_revision,harness_configuration_name,harness_configuration_revision,harness_configuration_digest,"
          "provider_id,adapter_id,adapter_implementation_version,model_id,access_contract,outcome,effect_boundary,"
          "execution_lease_id) VALUES (" +
          std::to_string(id) + ",1,'1000'," + (finished ? "'1001'" : "NULL") +
          ",1,1,'h',1,'sha256:h','p','openai-api',0,'lead','secret@1','" + (finished ? "accepted" : "running") +
          "','unknown','lease-" + std::to_string(id) + "')");
      // Must follow the insert directly and use the same connection: SQLite reports the rowid of
      // that connection's latest insert, and another insert in between would hand back a different
      // row's id.
      subject.attempt = connection->last_insert_rowid();
    }
    return subject;
  }

  // Reads the stored status and error as one string. COALESCE writes "-" for a NULL error, which
  // keeps "no error" apart from an empty one; joining with a bare NULL would make the whole SQL
  // expression NULL.
  std::string after(const Subject& subject) {
    return rows(*connection,
                "SELECT completion_status||'|'||COALESCE(completion_error,'-') FROM interactions "
                "WHERE id=" +
                    subject.interaction.id.to_string())
        .at(0);
  }

  // Makes the store refuse status changes. The trigger fires only for updates that name
  // completion_status, so inserts and reads still work. ABORT undoes the statement, and SQLite
  // reports it as extended code 1811, a trigger constraint, which the expected log line spells
  // out.
  void store_fault() {
    exec(
        "CREATE TRIGGER settlement_fault BEFORE UPDATE OF completion_status ON interactions "
        "BEGIN SELECT RAISE(ABORT,'injected fault'); END;");
  }

  static vostrek::app_server::testing::GraphServerProcess* graph_;
  // Passes requests on to the real graph server except on routes a case has scripted. It is built
  // from the shared server's port, so it depends on the suite setup having run.
  FailureForwarder forwarder{graph_->port()};
  ScriptedHarness harness;
};

vostrek::app_server::testing::GraphServerProcess* SettlementTable::graph_ = nullptr;

// The prepared interaction that the cleanup and Stop steps work on. Its node id must stay 7001,
// because the message row, the scripted JSON bodies and the expected log lines all use that
// number.
runtime::PreparedInteraction prepared() {
  runtime::PreparedInteraction out;
  out.graph_node_id = vostrek::graph::NodeId::unchecked(7001);
  out.graph_token = "00000000-0000-4000-8000-000000000001";
  return out;
}

// Puts the subject's ids into an expected text, replacing every occurrence: for message 3,
// "interaction {id} ... interaction {id}" becomes "interaction 3 ... interaction 3".
std::string fill(std::string text, const Subject& subject) {
  const std::vector<std::pair<std::string, std::string>> marks = {{"{id}", subject.interaction.id.to_string()},
                                                                  {"{attempt}", std::to_string(subject.attempt)}};
  for (const auto& [mark, value] : marks) {
    // The search resumes at the replaced position, not behind it. It still ends because the values
    // are plain numbers and cannot contain a mark.
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
      text.replace(at, mark.size(), value);
  }
  return text;
}

// Builds the table. The steps and the common scripts are named first because several rows reuse
// them, and so are expected texts that appear more than once or are put together from parts.
std::vector<Case> cases() {
  using Service = runs::InteractionExecutionService;
  // Here the error is already a string and is returned as it stands, unlike the output read below,
  // whose error has to be converted with `to_string`.
  const auto discard = [](const Service& service, const Subject&) -> asio::awaitable<std::string> {
    auto discarded = co_await runs::discard_model_preparation(service.runtime, prepared());
    co_return discarded ? std::string("ok") : discarded.error();
  };
  // The step returns nothing, so it always answers "ok" once it ends. Whether the failure was
  // stored plainly or as a quarantine shows only in the row and in the log.
  const auto fail_before_launch = [](const Service& service, const Subject& s) -> asio::awaitable<std::string> {
    co_await runs::fail_prepared_before_launch(service, s.thread, s.interaction, prepared(), "No slot.");
    co_return "ok";
  };
  // Receives the product service alone, with no graph or harness client, so the cases using it
  // need no scripted routes and differ only in the message's status and the store fault.
  const auto background = [](const Service& service, const Subject& s) -> asio::awaitable<std::string> {
    co_await runs::record_background_failure(service.product, s.thread, s.interaction, "It broke.");
    co_return "ok";
  };
  const auto quarantine = [](const Service& service, const Subject& s) -> asio::awaitable<std::string> {
    co_await runs::record_reconciliation_pending(service, s.thread, s.interaction, "Unconfirmed.");
    co_return "ok";
  };
  // Maps the subject's 0 to an absent attempt. Passing 0 itself would name an attempt id, and the
  // cases without an attempt would no longer test that path.
  const auto early_stop = [](const Service& service, const Subject& s) -> asio::awaitable<std::string> {
    std::optional<std::int64_t> attempt;
    if (s.attempt != 0) attempt = s.attempt;
    co_await runs::stop_before_native_execution(service, s.thread, s.interaction, prepared(), attempt);
    co_return "ok";
  };
  // Only the attempt is handed over, not the message. In the refused case the log line accordingly
  // names the attempt's id and not the message's.
  const auto release = [](const Service& service, const Subject& s) -> asio::awaitable<std::string> {
    std::optional<std::int64_t> attempt;
    if (s.attempt != 0) attempt = s.attempt;
    co_await runs::release_terminal_admission(service, attempt);
    co_return "ok";
  };
  // Keeps three outcomes apart in one string: an error gives its text, a successful read without
  // an output gives "none", and an output gives its JSON dump, such as {"nodeId":7001}.
  const auto output = [](const Service& service, const Subject& s) -> asio::awaitable<std::string> {
    auto read = co_await runs::wait_for_completion_output(service.runtime, vostrek::graph::NodeId::unchecked(7001),
                                                          s.interaction.id);
    if (!read) co_return read.error().to_string();
    co_return *read ? (*read)->dump() : std::string("none");
  };
  // Makes a verification step for one completion body. The expected node is 7001 and the first
  // argument is absent, so metadata without an invocation passes and metadata that names one is
  // refused. The row with "7001" as a string must stop before the metadata read: its route is
  // scripted to fail, so a read would show up as retry lines.
  const auto verify = [](nlohmann::json completion) {
    // The coroutine reads `completion` through this lambda object, not from its own frame. The
    // object has to live until the step ends, which holds because it sits in the `Case` inside the
    // vector that the test's loop keeps alive.
    return [completion](const Service& service, const Subject&) -> asio::awaitable<std::string> {
      auto verified = co_await runs::verify_canonical_interaction(std::nullopt, service.runtime, completion,
                                                                  vostrek::graph::NodeId::unchecked(7001));
      co_return verified ? std::string("ok") : verified.error();
    };
  };
  const auto unsent = [](const Service& service, const Subject& s) -> asio::awaitable<std::string> {
    co_await runs::return_model_failure_to_unsent(service, s.thread, s.interaction, "Model failed.");
    co_return "ok";
  };
  // Describes a failure where a model was chosen but nothing had started: the model selection is
  // filled in, while the execution selection, adapter version and harness policy are absent. The
  // row using it expects the receipt to be refused and then the plain failure to be refused as
  // well, because the message is still "queued".
  const auto pre_execution = [](const Service& service, const Subject& s) -> asio::awaitable<std::string> {
    runs::PreExecutionModelFailureDetails details{.failure_category = "model_unavailable",
                                                  .model_selection = {.family_id = product::ModelFamilyId::unchecked(1),
                                                                      .provider_id = product::ProviderId("p"),
                                                                      .model_id = "lead"},
                                                  .execution_selection = std::nullopt,
                                                  .adapter_implementation_version = std::nullopt,
                                                  .harness_policy = std::nullopt};
    co_await runs::record_pre_execution_model_failure_to_unsent(service, s.thread, s.interaction, "No model.",
                                                                std::move(details));
    co_return "ok";
  };
  // Without a count the answer holds for every request until the route is reset, so the token's
  // revocation and the node's invalidation both fail.
  const auto revoke_always_fails = [](SettlementTable& t) { t.forwarder.on(revoke, ScriptedAnswer::json(500, "{}")); };
  const auto revoke_ok = [](SettlementTable& t) { t.forwarder.on(revoke, ScriptedAnswer::json(200, "{}")); };
  const auto none = [](SettlementTable&) {};
  // The same error text appears twice because both cleanups use the one scripted route. A
  // quarantine stores this whole string after its own reason, joined by "; ".
  const std::string both_failed =
      "model preparation cleanup failed (" + remote_500 + "); node capability invalidation also failed: " + remote_500;
  // The early Stop writes its graph and cleanup errors in this form instead of the `remote_500`
  // wording, and writes None for a part that succeeded. The expected texts are compared exactly,
  // so the two forms cannot be swapped.
  const std::string remote_stop = "Some(Remote { status: 500, body: {} })";
  // Logged for a failed read that will be tried again. The fourth failure is returned as the
  // answer and not logged, so four failures leave three of these lines.
  const std::string stale_read =
      "canonical output read failed for product interaction {id}: " + remote_500 + "; retrying";
  const std::string stale_metadata =
      "canonical metadata read failed for graph interaction 7001: " + remote_500 + "; retrying";
  // Common start of the quarantine log lines. The first three tries append "; retrying"; the
  // fourth uses a different line that also carries the original failure, so that reason is not
  // lost when the store keeps refusing.
  const std::string stopped_quarantine =
      "could not quarantine interaction {id}: product database schema is incompatible: "
      "interaction {id} has unexpected failure-transition state stopped";

  // Rows are filled by position in the field order of `Case`, so a new field in the middle would
  // shift them. Expected texts are literal: a changed log wording or stored message has to be
  // changed here as well.
  return {
      {"discard: revocation fails, the node's invalidation succeeds",
       "submitted",
       false,
       [](SettlementTable& t) {
         // The 500 counts for one request only, so the first DELETE fails and later ones get the
         // 200 from the next line. This shows that a failed revocation is made good by the node's
         // invalidation and the discard still answers "ok".
         t.forwarder.on(revoke, ScriptedAnswer::json(500, "{}"), 1);
         t.forwarder.on(revoke, ScriptedAnswer::json(200, "{}"));
       },
       discard,
       "ok",
       "submitted|-",
       {}},
      {"discard: both cleanups fail", "submitted", false, revoke_always_fails, discard, both_failed, "submitted|-", {}},
      {"failed before launch, cleanup given back",
       "submitted",
       false,
       revoke_ok,
       fail_before_launch,
       "ok",
       "failed|No slot.",
       {"interaction {id} completion failed in the backend: No slot."}},
      {"failed before launch, both cleanups fail: quarantined",
       "submitted",
       false,
       revoke_always_fails,
       fail_before_launch,
       "ok",
       "failed|" + pending + "No slot.; " + both_failed,
       {}},
      {"a background failure of an accepted message",
       "accepted",
       false,
       none,
       background,
       "ok",
       "accepted|-",
       {"interaction {id} completion failed in the backend: It broke.",
        "interaction {id} became terminal before its failure could be recorded"}},
      {"a background failure the store refuses",
       "running",
       false,
       [](SettlementTable& t) { t.store_fault(); },
       background,
       "ok",
       "running|-",
       {"interaction {id} completion failed in the backend: It broke.",
        "could not persist failed interaction {id}: database operation failed: injected fault (SQLite code 1811); "
        "original "
        "failure: It "
        "broke."}},
      {"a quarantine of an accepted message is quiet", "accepted", false, none, quarantine, "ok", "accepted|-", {}},
      {"a quarantine of a stopped message gives up after four tries",
       "stopped",
       false,
       none,
       quarantine,
       "ok",
       "stopped|-",
       {stopped_quarantine + "; retrying", stopped_quarantine + "; retrying", stopped_quarantine + "; retrying",
        "could not quarantine interaction {id} after bounded retries: product database schema is incompatible: "
        "interaction {id} has unexpected failure-transition state stopped; original failure: " +
            pending + "Unconfirmed."}},
      {"an early Stop whose graph stop fails is quarantined on its attempt; the lease is given back",
       "running",
       true,
       [](SettlementTable& t) {
         // The failed read of the current state leaves the Stop unconfirmed while the revocation
         // succeeds, hence a Remote error after "graph=" and None after "cleanup=" in the stored
         // text.
         t.forwarder.on(current, ScriptedAnswer::json(500, "{}"));
         t.forwarder.on(revoke, ScriptedAnswer::json(200, "{}"));
       },
       early_stop,
       "ok",
       "failed|" + pending + "Could not confirm Stop before execution: graph=" + remote_stop + "; cleanup=None",
       {}},
      {"an early Stop the graph confirms stops the message, cancels its attempt and gives its lease back",
       "running",
       true,
       [](SettlementTable& t) {
         // The completion already ended with this Stop: its receipt is found.
         t.forwarder.on(current, ScriptedAnswer::json(200, R"({"completionId":7001,"lifecycle":"stopped",)"
                                                           R"("headRevision":2,"safeReason":"cancelled_by_user",)"
                                                           R"("temporalFeatures":{"configVersion":1,)"
                                                           R"("schemaRead":false,"rootCurrentWrite":false,)"
                                                           R"("projectionUi":false,"invokeResolution":false,)"
                                                           R"("providerRecursion":false}})"));
         // The second half of the confirmation. The receipt names the same completion and the same
         // stopped lifecycle as the current state above, and the message then ends as "stopped"
         // instead of being quarantined.
         t.forwarder.on(receipts, ScriptedAnswer::json(200, R"({"completionId":7001,"revision":1,)"
                                                            R"("lifecycle":"stopped","operationKey":"stop",)"
                                                            R"("requestDigest":"sha256:r","snapshotDigest":"sha256:s",)"
                                                            R"("projectionSequence":1})"));
         t.forwarder.on(revoke, ScriptedAnswer::json(200, "{}"));
       },
       early_stop,
       "ok",
       "stopped|Stopped. Send a follow-up to continue.",
       {}},
      {"an early Stop without attempt whose graph steps both fail",
       "submitted",
       false,
       [](SettlementTable& t) {
         // With both routes failing, the stored text must carry both errors; one must not hide the
         // other.
         t.forwarder.on(current, ScriptedAnswer::json(500, "{}"));
         t.forwarder.on(revoke, ScriptedAnswer::json(500, "{}"));
       },
       early_stop,
       "ok",
       "failed|" + pending + "Could not confirm Stop before execution: graph=" + remote_stop +
           "; cleanup=" + remote_stop,
       {}},
      {"an early Stop of a queued message the store refuses to quarantine on its attempt",
       "queued",
       true,
       [](SettlementTable& t) {
         // The graph answers match those of the running case above, so the different result comes
         // from the message's status alone: the attempt cannot be finalized under a queued
         // message, the row stays as it was, and the refusal is logged with the attempt's id.
         t.forwarder.on(current, ScriptedAnswer::json(500, "{}"));
         t.forwarder.on(revoke, ScriptedAnswer::json(200, "{}"));
       },
       early_stop,
       "ok",
       "queued|-",
       {"could not finalize early Stop attempt {attempt}: product database schema is incompatible: interaction was "
        "not running while finalizing its attempt"}},
      {"a release without an attempt wakes nobody", "running", false, none, release, "ok", "running|-", {}},
      {"a release the harness refuses wakes the reconciler",
       "accepted",
       true,
       [](SettlementTable& t) { t.harness.on(harness_routes::release, ScriptedAnswer::json(503, "{}"), 1); },
       release,
       "ok",
       "accepted|-",
       {"could not release terminal execution lease for attempt {attempt}: runtime request failed with HTTP 503: {}"},
       true},
      {"a release of a running attempt owes nothing yet", "running", true, none, release, "ok", "running|-", {}},
      {"the output read: not found is none at once",
       "running",
       false,
       [](SettlementTable& t) {
         // A 404 with code completion_not_found means there is no output, not a failed read. It
         // answers "none" without a retry, so no log line is expected.
         t.forwarder.on(output_route,
                        ScriptedAnswer::json(404, R"({"error":{"code":"completion_not_found","message":"none"}})"));
       },
       output,
       "none",
       "running|-",
       {}},
      {"the output read: the fourth failure is the answer",
       "running",
       false,
       [](SettlementTable& t) { t.forwarder.on(output_route, ScriptedAnswer::json(500, "{}")); },
       output,
       remote_500,
       "running|-",
       {stale_read, stale_read, stale_read}},
      {"the output read: an output after one failure",
       "running",
       false,
       [](SettlementTable& t) {
         // One failure followed by a success must leave exactly one retry line and still give the
         // output, which shows that the earlier error is dropped once a read succeeds.
         t.forwarder.on(output_route, ScriptedAnswer::json(500, "{}"), 1);
         t.forwarder.on(output_route, ScriptedAnswer::json(200, R"({"nodeId":7001})"));
       },
       output,
       R"({"nodeId":7001})",
       "running|-",
       {stale_read}},
      {"verification: a nodeId that is a string asks nothing",
       "running",
       false,
       [](SettlementTable& t) { t.forwarder.on(metadata_route, ScriptedAnswer::json(500, "{}")); },
       verify(nlohmann::json{{"nodeId", "7001"}}),
       "completion output nodeId does not match the prepared graph interaction",
       "running|-",
       {}},
      {"verification: the metadata names an invocation the product did not make",
       "running",
       false,
       [](SettlementTable& t) {
         // The metadata carries an invocation while the step passed none from the product's side.
         // The node id itself matches, so the refusal can only come from the provenance check.
         t.forwarder.on(metadata_route,
                        ScriptedAnswer::json(
                            200, R"({"nodeId":7001,"invocation":{"sourceInteractionNodeId":5,"sourceActionId":6}})"));
       },
       verify(nlohmann::json{{"nodeId", 7001}}),
       "graph interaction lease provenance does not match product history",
       "running|-",
       {}},
      {"verification: the metadata matches",
       "running",
       false,
       [](SettlementTable& t) { t.forwarder.on(metadata_route, ScriptedAnswer::json(200, R"({"nodeId":7001})")); },
       verify(nlohmann::json{{"nodeId", 7001}}),
       "ok",
       "running|-",
       {}},
      {"verification: the metadata read fails four times",
       "running",
       false,
       [](SettlementTable& t) { t.forwarder.on(metadata_route, ScriptedAnswer::json(500, "{}")); },
       verify(nlohmann::json{{"nodeId", 7001}}),
       remote_500,
       "running|-",
       {stale_metadata, stale_metadata, stale_metadata}},
      {"a model failure returns a running message to unsent",
       "running",
       false,
       none,
       unsent,
       "ok",
       "not_started|-",
       {"interaction {id} model execution failed; returning it to unsent while preserving any durable effects: Model "
        "failed."}},
      {"a model failure of a message that no longer runs changes nothing",
       "stopped",
       false,
       none,
       unsent,
       "ok",
       "stopped|-",
       {"interaction {id} model execution failed; returning it to unsent while preserving any durable effects: Model "
        "failed.",
        "could not return interaction {id} to unsent: product database schema is incompatible: interaction was not "
        "running while returning its draft to unsent; original failure: Model failed."}},
      {"a pre-execution failure whose receipt is refused falls back to a plain failure",
       "queued",
       false,
       none,
       pre_execution,
       "ok",
       "queued|-",
       {"interaction {id} failed before model execution; preserving its immutable attempt receipt and returning it "
        "to unsent: No model.",
        "interaction {id} completion failed in the backend: pre-execution model failure (No model.); attempt receipt "
        "persistence failed: database operation failed: no rows returned by a query that expected to return at least "
        "one row",
        "could not persist failed interaction {id}: product database schema is incompatible: interaction {id} has "
        "unexpected failure-transition state queued; original failure: pre-execution model failure (No model.); "
        "attempt receipt persistence failed: database operation failed: no rows returned by a query that expected to "
        "return at least one row"}},
  };
}

// Runs each case in the same order: clear what the last one left, write the rows, install the
// script, run the step on its own io_context, then compare answer, row, log and release count. An
// ASSERT ends the whole table, while an EXPECT lets the remaining cases run.
TEST_F(SettlementTable, EachStepRecordsCleansUpLogsAndWakesAsItsCaseSays) {
  // Port 0 means that the graph server did not start; without this check every case would fail for
  // that one reason.
  ASSERT_NE(graph_->port(), 0);
  const auto client = vostrek::app_server::runtime_harness_test::harness_client(
      harness, forwarder.url(), std::string(vostrek::app_server::testing::graph_control_token));
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Answers given without a count stay in force until reset, so a 500 from one case would
    // otherwise still apply in the next.
    forwarder.reset(revoke);
    forwarder.reset(current);
    forwarder.reset(output_route);
    forwarder.reset(metadata_route);
    forwarder.reset(receipts);
    harness.reset(harness_routes::release);
    exec("DROP TRIGGER IF EXISTS settlement_fault");
    // Each case's message is the one on node 7001.
    exec("UPDATE interactions SET graph_node_id=NULL WHERE graph_node_id=7001");
    const Subject subject = given(c);
    c.script(*this);
    // Taken after the script is installed and before the step runs, so that only this case's
    // releases are counted, however many came before.
    const auto releases_before = harness.requests(harness_routes::release).size();

    // A new context for each case, so work left over from an earlier reconciler or step cannot run
    // here. It is declared before the service, so it outlives the reconciler that was started on
    // its executor.
    asio::io_context io;
    const product::ProductService product(*store, true);
    const runs::InteractionExecutionService service{
        .runtime = client,
        .product = product,
        .reconciler = runs::ExecutionLeaseReconciler::start(io.get_executor(), product, client)};
    // Stays empty until the coroutine ends, which makes it both the result and the signal that
    // stops the loop below.
    std::optional<std::string> answer;
    ::testing::internal::CaptureStderr();
    vostrek::testing::spawn(io, [&]() -> asio::awaitable<void> { answer = co_await c.step(service, subject); });
    // Runs one handler at a time so that it can stop as soon as the answer is there, without
    // waiting for the context to run out of work. If no handler runs within 10 seconds, or no work
    // is left, the call returns 0 and the loop ends with `answer` still empty.
    while (!answer && io.run_one_for(10s) > 0) {
    }
    // Time for a woken reconciler's pass.
    io.run_for(300ms);
    // Read after the reconciler's 300 ms, so its log lines count too, and before the ASSERT, which
    // could otherwise leave the test with the capture still open.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer);
    exec("DROP TRIGGER IF EXISTS settlement_fault");
    EXPECT_EQ(*answer, fill(c.answer, subject));
    EXPECT_EQ(after(subject), fill(c.after, subject));
    // Joined into one text with a newline after each line, so a missing line, an extra one or a
    // changed order all fail the comparison.
    std::string lines;
    for (const auto& line : c.lines) lines += fill(line, subject) + "\n";
    EXPECT_EQ(err, lines);
    const auto releases = harness.requests(harness_routes::release).size() - releases_before;
    // A step's own release accounts for one request, so a second one reveals the woken reconciler.
    // In the refused case the first gets 503 and the second is granted: 2 releases, woken. One
    // release or none counts as not woken.
    EXPECT_EQ(releases >= 2, c.woken) << releases << " releases";
  }
}

}  // namespace settlement_test
