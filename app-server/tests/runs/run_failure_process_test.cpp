// Every way a run's execution settles, driven through both binaries as the
// desktop host drives them: each row scripts the harness for one message of
// a fresh world, waits for the message's end, and then asks the app server
// for its health. The world's fixtures fail the row when either program did
// not end cleanly (a signal, a status other than 0, a sanitizer report).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "runs/control/control_world.h"
#include "support/sqlite/connection.h"

namespace run_failure_process_test {

using namespace std::chrono_literals;
using vostrek::app_server::control_world::ControlWorld;
using vostrek::app_server::control_world::Json;
using vostrek::app_server::control_world::Rows;
using vostrek::app_server::run_fixture::GraphAgent;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::SeenRequest;
namespace harness_routes = vostrek::testing::harness_routes;
namespace harness_answers = vostrek::testing::harness_answers;

// The message a row watches: its thread and id.
struct Message {
  // Zero stands for no id yet: the test fills in the thread first and the id only once the send
  // has answered.
  std::int64_t thread = 0;
  std::int64_t id = 0;
};

// One row of the table below. The rows use designated initializers, which C++ accepts only in
// declaration order, so a new field has to be placed with the rows in mind. An empty complete
// leaves the world's own completion script in place, and an empty before, line or after skips that
// step.
struct Branch {
  std::string name;
  bool stop_runs = false;
  // The harness's answer to the message's completion call, on the
  // responder's thread.
  std::function<ScriptedAnswer(ControlWorld&, const Message&, const SeenRequest&)> complete;
  // "status|error" the message ends with, and its attempt's
  // "outcome|category|boundary" ("" for none).
  std::string ends;
  // Compared whole with what attempt_of returns, where a missing category reads "-", as in
  // "accepted|-|graph_write".
  std::string attempt;
  // More scripts, before the message is sent; `sent` holds the message's
  // id once the send has answered.
  std::function<void(ControlWorld&, const std::atomic<std::int64_t>& sent)> before = nullptr;
  // A line the app server writes on this branch.
  std::string line = "";
  // More of what the branch leaves, once the message ended.
  std::function<void(ControlWorld&, const Message&)> after = nullptr;
};

// The agent's answer as the graph holds it, but naming another node: an
// output the settlement cannot verify.
ScriptedAnswer altered_output(ControlWorld& w, const SeenRequest& seen) {
  ScriptedAnswer answered = w.world.agent().answered(seen);
  Json body = Json::parse(answered.body, nullptr, false);
  // Parsing runs with exceptions off, so a body that is not JSON comes back discarded instead of
  // throwing on the responder's thread. Such a body, or one without an output, goes back
  // unchanged.
  if (body.is_discarded() || !body.contains("output")) return answered;
  // Only the node id moves, for example from 7 to 1007. The rest of the output stays as the agent
  // gave it, so the mismatch the row expects can only be about nodeId.
  body["output"]["nodeId"] = body["output"]["nodeId"].get<std::int64_t>() + 1000;
  answered.body = body.dump();
  return answered;
}

// The approval log of the message's session with one request left pending.
void pending_approval(ControlWorld& w, const std::atomic<std::int64_t>& sent) {
  w.world.harness.reset(harness_routes::approval_events);
  // The reference matters: this script is installed while sent is still 0, and later polls must
  // see the id stored after the send.
  w.world.harness.on(harness_routes::approval_events, [&sent](const SeenRequest& seen) {
    const auto thread = vostrek::app_server::control_world::session_thread(seen);
    const std::string session = "hs-" + std::to_string(thread);
    // The request has to name the interaction it belongs to, so until the id is known the log is
    // empty and stands at sequence 0.
    if (sent.load() == 0) return harness_answers::approval_snapshot(session, 0);
    const Json request =
        vostrek::app_server::run_fixture::command_approval_request("r1", thread, sent.load(), "call-1", session);
    Json events = Json::array();
    // The first poll gets event 1 and the pending request r1. A poll with after=1 gets no events,
    // but r1 is still listed as pending.
    if (seen.query.find("after=1") == std::string::npos) {
      events.push_back({{"type", "requested"}, {"sequence", 1}, {"request", request}});
    }
    // The sequence stays at 1 and no resolved event ever follows, which is what keeps the approval
    // open until the completion ends.
    return harness_answers::approval_snapshot(session, 1, events.dump(), Json::array({request}).dump());
  });
}

// The error of the message's stop request; empty while it has none.
std::string stop_error(ControlWorld& w, std::int64_t id) {
  // COALESCE makes a request whose error is NULL read the same as no request at all, so a caller
  // can wait for the text to become non-empty.
  const auto found =
      w.rows("SELECT COALESCE(error,'') FROM interaction_stop_requests WHERE interaction_id=" + std::to_string(id));
  return found.empty() ? "" : found[0];
}

// The scripts that call this ignore its result. After 30 s they answer anyway, and a status that
// never came shows only through the row's own expectations.
bool waits_for(ControlWorld& w, const Message& run, std::string_view status) {
  return vostrek::testing::eventually([&] { return w.world.status(run.id) == status; }, 30s);
}

std::string attempt_of(ControlWorld& w, std::int64_t id) {
  // In SQLite, || with a NULL operand gives NULL. Without COALESCE an attempt with no category
  // would lose its outcome and boundary as well.
  const auto found = w.rows(
      "SELECT outcome||'|'||COALESCE(failure_category,'-')||'|'||effect_boundary FROM interaction_attempts WHERE "
      "interaction_id=" +
      std::to_string(id));
  return found.empty() ? "" : found.back();
}

// Another writer of the product store: holds its write lock for a while
// from a thread of its own.
class StoreHolder {
 public:
  // The lock is taken on the caller's thread, so it is already held when this returns; only the
  // wait and the commit run on the other thread. The function returns void because ASSERT macros
  // need that, and a failed one leaves hold without starting the thread.
  void hold(const std::filesystem::path& file, std::chrono::milliseconds span) {
    auto opened = vostrek::sqlite::Connection::open({.path = file});
    ASSERT_TRUE(opened) << opened.error().text();
    // IMMEDIATE takes the write lock at once. A plain BEGIN would wait for the first write and so
    // hold nobody off.
    ASSERT_TRUE(opened->execute_script("BEGIN IMMEDIATE"));
    // The connection moves into the thread, which keeps the transaction open after hold has
    // returned.
    holding_ = std::jthread([connection = std::move(*opened), span]() mutable {
      std::this_thread::sleep_for(span);
      EXPECT_TRUE(connection.execute_script("COMMIT"));
    });
  }

 private:
  // A jthread joins when destroyed, so the holder cannot go away before its COMMIT has run.
  std::jthread holding_;
};

TEST(RunFailureProcess, EachSettlementBranchEndsItsRunAndTheServerAnswersOn) {
  // Shared because std::function needs copyable callables and a StoreHolder, with its jthread,
  // cannot be copied.
  const auto holder = std::make_shared<StoreHolder>();
  const auto answered = [](ControlWorld& w, const Message&, const SeenRequest& seen) {
    return w.world.agent().answered(seen);
  };
  const std::vector<Branch> branches = {
      {.name = "a model failure before execution: the harness refuses the admission",
       .ends = "not_started|-",
       .attempt = "model_failed|provider_disconnected|none",
       .before =
           [](ControlWorld& w, const std::atomic<std::int64_t>&) {
             w.world.harness.reset(harness_routes::admit);
             w.world.harness.on(harness_routes::admit,
                                ScriptedAnswer::json(503, R"({"failureCategory":"provider_disconnected"})"));
           },
       .line = "failed before model execution"},
      {.name = "a model failure before execution: the admitted plan is for another policy",
       .ends = "not_started|-",
       .attempt = "model_failed|execution|none",
       .before =
           [](ControlWorld& w, const std::atomic<std::int64_t>&) {
             w.world.harness.reset(harness_routes::admit);
             // The harness grants this admission and only the policy digest differs, so the
             // refusal comes from the app server. Hence the category is execution and not one
             // named by the harness.
             w.world.harness.on(harness_routes::admit, [](const SeenRequest& seen) {
               ScriptedAnswer granted = vostrek::app_server::run_fixture::admission(seen);
               Json body = Json::parse(granted.body);
               body["admittedPlan"]["harnessPolicyDigest"] = "sha256:" + std::string(64, '0');
               granted.body = body.dump();
               return granted;
             });
           },
       .line = "failed before model execution"},
      {.name = "a harness failure after graph writes",
       .complete =
           [](ControlWorld& w, const Message&, const SeenRequest& seen) {
             // The dereference relies on the completion script in the loop below, which answers
             // 400 before calling a row when no graph was handed over. The writes come first, so
             // that the graph_write boundary reported next is true.
             w.world.agent().author_answer(*GraphAgent::handed(seen));
             return harness_answers::failure(500, "execution", "graph_write");
           },
       .ends = "failed|The harness could not complete this attempt.",
       .attempt = "execution_failed|execution|graph_write"},
      {.name = "an output the graph does not hold",
       .complete = [](ControlWorld& w, const Message&, const SeenRequest& seen) { return altered_output(w, seen); },
       .ends = "failed|Canonical reconciliation pending: completion output nodeId does not match the prepared graph "
               "interaction",
       .attempt = "running|-|unknown"},
      {.name = "an acceptance refused: the answer comes while an approval is left open",
       .complete =
           [answered](ControlWorld& w, const Message& run, const SeenRequest& seen) {
             // Answering sooner could end the completion before the request was ever recorded,
             // with no open approval left to abort.
             waits_for(w, run, "waiting_for_approval");
             return answered(w, run, seen);
           },
       .ends = "failed|Approval request was aborted because the harness completion ended without a terminal "
               "approval event.",
       .attempt = "execution_failed|approval_aborted|unknown",
       .before = pending_approval},
      {.name = "an acceptance refused: another road closed the run while the harness answered",
       .complete =
           [answered](ControlWorld& w, const Message& run, const SeenRequest& seen) {
             // The run is closed directly in the store before a good answer goes back. The
             // expected end keeps "closed elsewhere", so the late answer must neither accept the
             // run nor replace its error.
             w.exec("UPDATE interactions SET completion_status='failed',completion_error='closed elsewhere' WHERE id=" +
                    std::to_string(run.id));
             return answered(w, run, seen);
           },
       .ends = "failed|closed elsewhere",
       .attempt = "execution_failed|execution_failed|unknown"},
      {.name = "a stop confirmed by the harness",
       .stop_runs = true,
       .complete =
           [](ControlWorld& w, const Message& run, const SeenRequest&) {
             // Counted before the stop, so that the wait below is for the cancel this stop causes:
             // with none seen so far, it waits for the first.
             const auto cancels = w.world.harness.requests(harness_routes::cancel).size();
             const auto stopped = w.stop(run.thread, run.id);
             // EXPECT and not ASSERT, since this lambda has to return an answer.
             EXPECT_TRUE(stopped && stopped->status == 200)
                 << (stopped ? std::to_string(stopped->status) + " " + stopped->body : "no answer");
             w.world.harness.wait_for(harness_routes::cancel, cancels + 1, 10s);
             return harness_answers::cancellation_settled();
           },
       .ends = "stopped|Stopped. Send a follow-up to continue.",
       .attempt = "cancelled|cancelled_by_user|unknown",
       .before =
           [](ControlWorld& w, const std::atomic<std::int64_t>&) {
             w.world.harness.on(harness_routes::cancel, harness_answers::cancelled(true));
           }},
      {.name = "a stop the graph server cannot carry out",
       .complete =
           [answered](ControlWorld& w, const Message& run, const SeenRequest& seen) {
             // Without root currents the graph cannot stop a completion: the
             // stop is marked unconfirmed and the run goes on.
             w.exec("INSERT INTO interaction_stop_requests(interaction_id) VALUES (" + std::to_string(run.id) + ")");
             // The answer is held until the stop has been marked. Otherwise the run could be
             // accepted before the stop was tried.
             vostrek::testing::eventually([&] { return !stop_error(w, run.id).empty(); }, 20s);
             return answered(w, run, seen);
           },
       .ends = "accepted|-",
       .attempt = "accepted|-|graph_write",
       .after =
           [](ControlWorld& w, const Message& run) {
             EXPECT_EQ(stop_error(w, run.id), "Stop could not be confirmed. Try Stop again.");
           }},
      {.name = "an approval left open when the harness fails",
       .complete =
           [](ControlWorld& w, const Message& run, const SeenRequest&) {
             // The harness reports category execution here, yet the attempt must end as
             // approval_aborted: the open approval decides the category.
             waits_for(w, run, "waiting_for_approval");
             return harness_answers::failure(500, "execution", "unknown");
           },
       .ends = "failed|Approval request was aborted because the harness completion ended without a terminal "
               "approval event.",
       .attempt = "execution_failed|approval_aborted|unknown",
       .before = pending_approval},
      {.name = "a settlement write that meets another writer",
       .complete =
           [answered, holder](ControlWorld& w, const Message& run, const SeenRequest& seen) {
             ScriptedAnswer answer = answered(w, run, seen);
             // Taken after the answer is made, so the whole span falls on the settlement. The 6 s
             // must outlast its wait for the lock, or the answer would simply be accepted. The
             // failed status is itself a write, so it can land only after the commit.
             holder->hold(w.world.server->folder().data() / "product.sqlite3", 6s);
             return answer;
           },
       .ends = "failed|database operation failed: database is locked (SQLite code 5)",
       .attempt = "execution_failed|execution_failed|unknown",
       .line = "completion failed in the backend: database operation failed: database is locked"},
  };
  for (const Branch& branch : branches) {
    SCOPED_TRACE(branch.name);
    ControlWorld w({.stop_runs = branch.stop_runs});
    ASSERT_TRUE(w.ready());
    const auto thread = w.accepted_thread();
    Message run{.thread = thread, .id = 0};
    std::atomic<std::int64_t> sent = 0;
    // Runs after the thread's earlier message was accepted and before the new one is sent, so the
    // scripts meet only the message under test.
    if (branch.before) branch.before(w, sent);
    if (branch.complete) {
      w.world.harness.reset(harness_routes::complete);
      w.world.harness.on_held(harness_routes::complete, [&](const SeenRequest& seen) {
        if (!GraphAgent::handed(seen)) return ScriptedAnswer::json(400, "{}");
        while (sent.load() == 0) std::this_thread::sleep_for(5ms);
        // The completion call can arrive before the send has returned, hence the wait for sent.
        // The id is read from the atomic because run.id is written by the test's own thread.
        return branch.complete(w, Message{.thread = thread, .id = sent.load()}, seen);
      });
    }
    run.id = w.world.send(thread, "and then");
    ASSERT_NE(run.id, 0);
    // Lets the waiting completion script go on and the pending approval log show its request.
    sent = run.id;
    if (!branch.line.empty()) {
      EXPECT_TRUE(w.stderr_line(branch.line)) << "no line with: " << branch.line << " in\n"
                                              << ::testing::PrintToString(w.lines);
    }
    if (!w.becomes(run.id, branch.ends)) {
      // No log line is expected to hold this byte; the call gives late output 2 s to arrive before
      // the lines are printed.
      w.stderr_line("\x01", 2s);
      ADD_FAILURE() << w.status_row(run.id) << "\n" << ::testing::PrintToString(w.lines);
    }
    // Polled apart from the run's status, so the row does not depend on both changing at the same
    // moment.
    EXPECT_TRUE(vostrek::testing::eventually([&] { return attempt_of(w, run.id) == branch.attempt; }, 30s))
        << attempt_of(w, run.id);
    if (branch.after) branch.after(w, run);
    // A settlement that fails may cost its own run, but the server must still answer and its
    // process must still be up.
    const auto health = w.world.server->request("GET", "/health");
    EXPECT_TRUE(health && health->status == 200) << "the app server no longer answers";
    EXPECT_TRUE(w.world.server->process().running());
  }
}

}  // namespace run_failure_process_test
