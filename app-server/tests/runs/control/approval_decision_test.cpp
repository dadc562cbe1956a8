// The user's approval decisions through both binaries: relayed to the
// harness stand-in (the request id one encoded segment) and stored with
// the run's move, after which a real run goes on to end as the harness
// says; the in-flight refusal of a second decision; a silent
// harness bounded, its decision retained against a contrary one; the
// harness's own refusal passed on; a resolution that is not the one asked
// for refused with nothing written.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app_server/runs/control/approval_decision.h"
#include "app_server/runs/execution_service.h"
#include "runs/control/control_world.h"

namespace approval_decision_test {

using namespace vostrek::app_server::control_world;

// One route serves two ends: it scripts the harness's answer, and it picks out the recorded
// requests, so a test can count the decisions that really reached the harness.
const vostrek::testing::ScriptedRoute decision_route{"POST", "/sessions/{thread}/approvals/{id}/decision"};

// Percent-encodes every byte outside the unreserved set.
std::string encoded(std::string_view text) {
  std::string out;
  // The byte is taken as unsigned because std::isalnum is undefined for negative values, and
  // because a signed byte of 0x80 or more would shift to a negative index into the hex table.
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      static const char* hex = "0123456789ABCDEF";
      // The high four bits give the first digit and the low four the second: '/' is 0x2F and
      // becomes "%2F", a space is 0x20 and becomes "%20".
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A ControlWorld whose app server waits only 400 ms for the harness's answer to a decision, so the
// silent harness test ends quickly. Options given here replace the base class's default
// altogether, which is why stop_runs is set again. The setting is added to a copy of this
// process's environment, since the server still needs the rest.
class ApprovalWorld : public ControlWorld {
 public:
  ApprovalWorld()
      : ControlWorld(
            {.stop_runs = true, .environment = environment_with({"VOSTREK_APPROVAL_DECISION_TIMEOUT_MS=400"})}) {}

  // A run waiting on the request, written beside the server's.
  std::int64_t waiting(std::int64_t thread, const std::string& request_id,
                       std::string_view status = "waiting_for_approval") {
    // The interaction is written first because the request row carries its id. Its status is the
    // caller's choice, so a test can also attach a request to a run that is not waiting.
    const auto id = row(thread, status);
    // The row goes straight into the product database, so no harness log has to raise the request.
    // The call id 'call-1' and session 'hs-1' must stay equal to those in resolution() below,
    // which answers for these rows. The request id is pasted into the SQL as it is and must hold
    // no single quote.
    exec(
        "INSERT INTO approval_requests(request_id,interaction_id,complete_call_id,harness_session_id,title,reason,"
        "action_json,scope_keys_json,scope_description,created_at,expires_at) VALUES ('" +
        request_id + "'," + std::to_string(id) +
        ",'call-1','hs-1','Run the tests','needs a shell',"
        "'{\"kind\":\"command\",\"command\":\"make test\",\"workingDirectory\":\"/work\"}','[\"command:make\"]',"
        "'make','t1',NULL)");
    return id;
  }
  std::optional<vostrek::testing::RawResponse> decide(std::int64_t thread, std::int64_t id,
                                                      const std::string& request_id, const Json& body) {
    // The request id is encoded because it may itself hold a slash: left raw, "call-1/approval 1"
    // would split into two path segments before "/decision".
    return post("/api/threads/" + std::to_string(thread) + "/interactions/" + std::to_string(id) + "/approvals/" +
                    encoded(request_id) + "/decision",
                body.dump());
  }
};

// The resolution the user's decision makes, as the harness answers it.
Json resolution(std::int64_t thread, std::int64_t id, const std::string& request_id, const std::string& decision,
                const std::string& outcome) {
  // The correlation repeats what waiting() stored. Decision and outcome are separate arguments,
  // not derived from each other, so that a test can also build an answer that contradicts itself,
  // such as "deny" with "approved".
  return {{"requestId", request_id},
          {"correlation",
           {{"threadId", thread}, {"interactionId", id}, {"completeCallId", "call-1"}, {"harnessSessionId", "hs-1"}}},
          {"outcome", outcome},
          {"actor", "user"},
          {"decision", decision},
          {"resolvedAt", "t2"}};
}

std::string resolutions(ApprovalWorld& world, const std::string& request_id) {
  // Gives the stored resolution as "outcome|actor|decision", with "-" for a null decision, and
  // "none" when the request has no resolution row. The tests use "none" to show that a failed
  // decision wrote nothing.
  const auto found = world.rows(
      "SELECT outcome||'|'||actor||'|'||COALESCE(decision,'-') FROM approval_resolutions "
      "WHERE request_id='" +
      request_id + "'");
  return found.empty() ? "none" : found[0];
}

TEST(ApprovalDecision, ADecisionIsRelayedAsOneSegmentStoredAndTheRunMovesOn) {
  ApprovalWorld world;
  ASSERT_TRUE(world.ready());
  const auto thread = world.accepted_thread();
  // The slash and the space both need encoding, so this id shows whether it survives the way in
  // from the client and the way out to the harness.
  const std::string request_id = "call-1/approval 1";
  const auto id = world.waiting(thread, request_id);
  // The answer is scripted only now because it must name the interaction id that waiting() has
  // just returned.
  world.world.harness.on(decision_route, [&](const SeenRequest&) {
    return ScriptedAnswer::json(200, resolution(thread, id, request_id, "approve_once", "approved").dump());
  });
  const auto answer = world.decide(thread, id, request_id, {{"decision", "approve_once"}, {"rationale", "fine"}});
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  const Json body = Json::parse(answer->body);
  EXPECT_EQ(body.at("approval").at("request").at("requestId"), request_id);
  EXPECT_EQ(body.at("approval").at("resolution"), resolution(thread, id, request_id, "approve_once", "approved"));
  const auto relayed = world.world.harness.requests(decision_route);
  // This assertion stops the test when nothing was relayed, since the lines below index the first
  // request.
  ASSERT_EQ(relayed.size(), 1U);
  // The path is compared in its encoded form: a decoded slash here would mean that the harness was
  // sent an extra segment.
  EXPECT_EQ(relayed[0].path, "/sessions/" + std::to_string(thread) + "/approvals/call-1%2Fapproval%201/decision");
  EXPECT_EQ(Json::parse(relayed[0].body), Json({{"decision", "approve_once"}, {"rationale", "fine"}}));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. A
  // missing header becomes an empty string, gives npos and fails.
  EXPECT_EQ(relayed[0].header("Authorization").value_or("").rfind("Bearer ", 0), 0U);
  EXPECT_EQ(resolutions(world, request_id), "approved|user|approve_once");
  // The row was written as waiting_for_approval, so "running" shows that the status moved along
  // with the stored resolution; "-" means no error was recorded.
  EXPECT_EQ(world.status_row(id), "running|-");

  // The request is resolved now: a repeat is refused even when it agrees.
  const auto again = world.decide(thread, id, request_id, {{"decision", "approve_once"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(Json::parse(again->body), Json({{"code", "approval_already_resolved"},
                                            {"error", "approval request already has a terminal resolution"}}));
}

// The harness of runs that ask for an approval: its log raises one request
// per run, the user's decision resolves it (and the log shows it
// resolved), and the held completion then ends as the decision says.
struct ApprovingHarness {
  // Guards both containers below: the test thread adds threads while the harness's handlers read
  // them and record decisions.
  std::mutex mutex;
  // Only runs of these threads ask for an approval. Others get an empty log and an immediate
  // completion, which lets a conversation's first message be accepted without a decision.
  std::set<std::int64_t> threads;
  std::map<std::int64_t, Json> decided;  // thread → the resolution relayed

  // The request is built from the two ids alone, so log() and decide() arrive at the same one
  // without storing it. Thread 3 and interaction 7 give request "r-7", call "call-7" and session
  // "hs-3".
  static Json request(std::int64_t thread, std::int64_t id) {
    return {{"requestId", "r-" + std::to_string(id)},
            {"correlation",
             {{"threadId", thread},
              {"interactionId", id},
              {"completeCallId", "call-" + std::to_string(id)},
              {"harnessSessionId", "hs-" + std::to_string(thread)}}},
            {"title", "Run the tests"},
            {"reason", "needs a shell"},
            {"action", {{"kind", "command"}, {"command", "make test"}, {"workingDirectory", "/work"}}},
            {"scopeKeys", {"command:make"}},
            {"scopeDescription", "make"},
            {"createdAt", "t1"}};
  }
  ScriptedAnswer log(const SeenRequest& seen) {
    const std::int64_t thread = session_thread(seen);
    const std::string session = "hs-" + std::to_string(thread);
    const auto at = seen.query.find("interactionId=");
    const auto after_at = seen.query.find("after=");
    // The number starts 6 characters on, past "after=", and std::stoull stops at the first
    // character that is not a digit, so a following parameter does no harm. Without the parameter
    // the log is read from its start.
    const std::uint64_t after = after_at == std::string::npos ? 0 : std::stoull(seen.query.substr(after_at + 6));
    std::lock_guard lock(mutex);
    if (!threads.contains(thread) || at == std::string::npos) return harness_answers::approval_snapshot(session, 0);
    // 14 is the length of "interactionId=". The check above has already ruled out a query without
    // it, which would make this offset meaningless.
    const Json raised = request(thread, std::stoll(seen.query.substr(at + 14)));
    const auto resolved = decided.find(thread);
    // Until the user decides, the log stands at sequence 1 and the request is also listed as
    // pending. A reader that has already seen event 1 gets no event again, but still gets the
    // pending request.
    if (resolved == decided.end()) {
      Json events = Json::array();
      if (after < 1) events.push_back({{"type", "requested"}, {"sequence", 1}, {"request", raised}});
      return harness_answers::approval_snapshot(session, 1, events.dump(), Json::array({raised}).dump());
    }
    Json events = Json::array();
    // Once decided, the log stands at 2 and nothing is pending. after=0 gives both events, after=1
    // only the resolution, and after=2 none.
    if (after < 1) events.push_back({{"type", "requested"}, {"sequence", 1}, {"request", raised}});
    if (after < 2) events.push_back({{"type", "resolved"}, {"sequence", 2}, {"resolution", resolved->second}});
    return harness_answers::approval_snapshot(session, 2, events.dump());
  }
  ScriptedAnswer decide(const SeenRequest& seen) {
    const std::int64_t thread = session_thread(seen);
    const std::string decision = Json::parse(seen.body).at("decision").get<std::string>();
    // 13 is the length of "/approvals/r-", so "/sessions/3/approvals/r-7/decision" leaves
    // "7/decision", and the cut at the slash leaves 7. This relies on the "r-" ids made by
    // request(), which need no encoding.
    const auto path_id = seen.path.substr(seen.path.find("/approvals/r-") + 13);
    const std::int64_t id = std::stoll(path_id.substr(0, path_id.find('/')));
    const Json raised = request(thread, id);
    const Json resolution = {{"requestId", raised.at("requestId")},
                             {"correlation", raised.at("correlation")},
                             {"outcome", decision == "deny" ? "denied" : "approved"},
                             {"actor", "user"},
                             {"decision", decision},
                             {"resolvedAt", "t2"}};
    std::lock_guard lock(mutex);
    // Recording the resolution switches log() to its resolved form and ends the wait in awaited().
    // It happens before the answer is sent, so the held completion may go on before the app server
    // has read the reply.
    decided[thread] = resolution;
    return ScriptedAnswer::json(200, resolution.dump());
  }
  // The resolution of the thread's request once the user decided; null
  // after `limit` without one.
  Json awaited(std::int64_t thread, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        // The lock is held only for the look and released before the sleep; kept through the wait,
        // it would block decide() from recording the very decision awaited here.
        std::lock_guard lock(mutex);
        // An empty object, unlike null, tells the caller that this thread needs no decision and
        // may complete at once.
        if (!threads.contains(thread)) return Json::object();
        const auto found = decided.find(thread);
        if (found != decided.end()) return found->second;
      }
      std::this_thread::sleep_for(5ms);
    }
    return nullptr;
  }
};

TEST(ApprovalDecision, AfterTheDecisionTheRunGoesOnAndEndsAsTheHarnessSays) {
  // Before the world: the harness's threads answer from it until the
  // world has stopped them.
  const auto harness = std::make_shared<ApprovingHarness>();
  ApprovalWorld world;
  ASSERT_TRUE(world.ready());
  // ControlWorld's constructor has already set up an empty log and its own held completion. Each
  // is reset before the approving harness takes over the route.
  world.world.harness.reset(harness_routes::approval_events);
  world.world.harness.on(harness_routes::approval_events,
                         [harness](const SeenRequest& seen) { return harness->log(seen); });
  world.world.harness.on(decision_route, [harness](const SeenRequest& seen) { return harness->decide(seen); });
  world.world.harness.reset(harness_routes::complete);
  world.world.harness.on_held(harness_routes::complete, [harness, &world](const SeenRequest& seen) {
    // The completion is held here until the decision arrives. Null means that none came within the
    // limit and ends the run with an error; "denied" ends it with an execution failure; an
    // approval, or the empty object of an unregistered thread, gets the agent's real answer.
    const Json resolution = harness->awaited(session_thread(seen), 60s);
    if (resolution.is_null()) return ScriptedAnswer::json(500, R"({"error":"no decision"})");
    if (resolution.value("outcome", "") == "denied") return harness_answers::failure(500, "execution", "none");
    return world.world.agent().answered(seen);
  });
  struct Case {
    std::string decision;
    std::string resolution;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"approve_once", "approved|user|approve_once", "accepted|-"},
      {"deny", "denied|user|deny", "failed|The harness could not complete this attempt."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decision);
    // Each case takes a fresh thread because decisions are kept by thread: on a shared one, the
    // second run would find the first one's resolution already there.
    const auto thread = world.accepted_thread();
    {
      std::lock_guard lock(harness->mutex);
      // The thread is registered only after its first message was accepted. Any earlier, that
      // message would itself raise a request that nobody answers, and accepted_thread() would not
      // see it settle.
      harness->threads.insert(thread);
    }
    const auto id = world.world.send(thread, "run the tests");
    ASSERT_NE(id, 0);
    const std::string request_id = "r-" + std::to_string(id);
    // The decision may be sent only once the server has read the request from the harness's log
    // and stored it; before that there is nothing to decide on.
    ASSERT_TRUE(world.world.settled(id, "waiting_for_approval")) << world.status_row(id);
    EXPECT_EQ(world.rows("SELECT interaction_id FROM approval_requests WHERE request_id='" + request_id + "'"),
              Rows{std::to_string(id)});

    const auto answer = world.decide(thread, id, request_id, {{"decision", c.decision}});
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    // The approved run ends as accepted and the denied one as failed. The end comes from the
    // harness's completion, after the decision was answered, so it is waited for.
    EXPECT_TRUE(world.becomes(id, c.after, 60s)) << world.status_row(id);
    EXPECT_EQ(resolutions(world, request_id), c.resolution);
  }
}

TEST(ApprovalDecision, TheChecksBeforeTheHarnessRefuseWithTheirTexts) {
  ApprovalWorld world;
  ASSERT_TRUE(world.ready());
  const auto thread = world.accepted_thread();
  const auto other = world.accepted_thread("another conversation");
  const auto waiting = world.waiting(thread, "r-waiting");
  // A second request on the same thread, whose run is not waiting, lets the cases below tell a
  // wrong owner from a wrong status.
  const auto running = world.waiting(thread, "r-running", "running");
  struct Case {
    std::string name;
    std::int64_t thread;
    std::int64_t id;
    std::string request_id;
    int status;
    Json body;
  };
  // The order of the checks shows here as well: the running interaction paired with "r-waiting" is
  // also not waiting for approval, yet it gets the 404 about ownership, so ownership is checked
  // before status.
  const std::vector<Case> cases = {
      {"another thread",
       other,
       waiting,
       "r-waiting",
       422,
       {{"code", "invalid_input"}, {"error", "interaction does not belong to this thread"}}},
      {"no such request", thread, waiting, "nope", 404, {{"error", "Not found: approval request nope"}}},
      {"another interaction's request",
       thread,
       running,
       "r-waiting",
       404,
       {{"code", "not_found"}, {"error", "approval request does not belong to this interaction"}}},
      {"not waiting",
       thread,
       running,
       "r-running",
       409,
       {{"code", "approval_not_actionable"}, {"error", "interaction is not waiting for approval"}}},
      {"thread id 0",
       0,
       waiting,
       "r-waiting",
       422,
       {{"code", "invalid_input"}, {"error", "thread id must be a positive integer"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = world.decide(c.thread, c.id, c.request_id, {{"decision", "deny"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which fails
    // the comparison for this case and lets the loop go on to the next.
    EXPECT_EQ(Json::parse(answer->body, nullptr, false), c.body);
  }
  // None of the refused decisions was relayed, so each refusal above is the app server's own.
  EXPECT_TRUE(world.world.harness.requests(decision_route).empty());
}

TEST(ApprovalDecision, ASecondDecisionWhileOneIsWithTheHarnessIsRefusedAtOnce) {
  ApprovalWorld world;
  ASSERT_TRUE(world.ready());
  const auto thread = world.accepted_thread();
  const auto id = world.waiting(thread, "r-1");
  std::atomic<bool> held{true};
  world.world.harness.on_held(decision_route, [&](const SeenRequest&) {
    while (held.load()) std::this_thread::sleep_for(5ms);
    return ScriptedAnswer::json(200, resolution(thread, id, "r-1", "deny", "denied").dump());
  });
  // The first decision blocks until the harness answers, so it runs on its own thread while this
  // one sends the second.
  auto first = std::async(std::launch::async, [&] { return world.decide(thread, id, "r-1", {{"decision", "deny"}}); });
  // Waiting until the harness has the first request fixes the order. Without it the second
  // decision could arrive first and be the one relayed.
  ASSERT_EQ(world.world.harness.wait_for(decision_route, 1, 30s).size(), 1U);
  const auto second = world.decide(thread, id, "r-1", {{"decision", "deny"}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(Json::parse(second->body), Json({{"code", "approval_decision_in_flight"},
                                             {"error", "approval request already has a decision in flight"}}));
  // The harness is let go only after the second answer was checked, which proves that the refusal
  // did not wait for the first decision to end.
  held.store(false);
  const auto answered = first.get();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200) << answered->body;
  // Still one request: the second decision was turned away without reaching the harness, even
  // though it agreed with the first.
  EXPECT_EQ(world.world.harness.requests(decision_route).size(), 1U);
  EXPECT_EQ(resolutions(world, "r-1"), "denied|user|deny");
}

TEST(ApprovalDecision, ASilentHarnessIsBoundedAndItsDecisionStaysRetained) {
  ApprovalWorld world;
  ASSERT_TRUE(world.ready());
  const auto thread = world.accepted_thread();
  const auto id = world.waiting(thread, "r-silent");
  // The hung answer is scripted for a single request, so the call ends by the 400 ms limit and a
  // later decision can be given a real answer.
  world.world.harness.on(decision_route, ScriptedAnswer::hung(), 1);
  const auto silent = world.decide(thread, id, "r-silent", {{"decision", "approve_always"}});
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->status, 500) << silent->body;
  const Json failure = Json::parse(silent->body);
  // A timeout is reported as a plain failure without a code, unlike the refusals, and its text
  // names the step that failed.
  EXPECT_FALSE(failure.contains("code")) << silent->body;
  EXPECT_NE(failure.value("error", "").find("harness approval decision"), std::string::npos) << silent->body;
  EXPECT_EQ(resolutions(world, "r-silent"), "none");

  // The harness may have applied it: a contrary decision is refused...
  const auto contrary = world.decide(thread, id, "r-silent", {{"decision", "deny"}});
  ASSERT_TRUE(contrary);
  EXPECT_EQ(contrary->status, 409);
  EXPECT_EQ(Json::parse(contrary->body),
            Json({{"code", "approval_decision_retained"},
                  {"error", "an earlier decision on this approval request may already have resolved it"}}));
  // The count has not moved, so the contrary decision was refused from what the app server
  // retained, without asking the harness.
  EXPECT_EQ(world.world.harness.requests(decision_route).size(), 1U);
  // ... and the same one is relayed again.
  world.world.harness.on(
      decision_route,
      ScriptedAnswer::json(200, resolution(thread, id, "r-silent", "approve_always", "approved").dump()));
  const auto same = world.decide(thread, id, "r-silent", {{"decision", "approve_always"}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 200) << same->body;
  // The repeat was sent on rather than answered from memory, and this time its resolution is
  // stored.
  EXPECT_EQ(world.world.harness.requests(decision_route).size(), 2U);
  EXPECT_EQ(resolutions(world, "r-silent"), "approved|user|approve_always");
}

TEST(ApprovalDecision, TheHarnessesRefusalPassesOnAndAMismatchedResolutionWritesNothing) {
  ApprovalWorld world;
  ASSERT_TRUE(world.ready());
  const auto thread = world.accepted_thread();
  const auto refused = world.waiting(thread, "r-refused");
  const auto mismatched = world.waiting(thread, "r-mismatched");
  // The harness's status and body must both come through unchanged, including its own code.
  const std::string busy = R"({"code":"session_busy","error":"the session is busy"})";
  world.world.harness.on(decision_route, ScriptedAnswer::json(409, busy), 1);
  const auto passed = world.decide(thread, refused, "r-refused", {{"decision", "approve_once"}});
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->status, 409);
  EXPECT_EQ(Json::parse(passed->body), Json::parse(busy));
  // Nothing was retained: another decision goes to the harness.
  world.world.harness.on(
      decision_route, ScriptedAnswer::json(200, resolution(thread, refused, "r-refused", "deny", "denied").dump()), 1);
  const auto other = world.decide(thread, refused, "r-refused", {{"decision", "deny"}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200) << other->body;
  EXPECT_EQ(resolutions(world, "r-refused"), "denied|user|deny");

  // The ids, the correlation and the decision all match; only the outcome "approved" contradicts
  // "deny". That alone must make the app server reject the answer.
  world.world.harness.on(
      decision_route,
      ScriptedAnswer::json(200, resolution(thread, mismatched, "r-mismatched", "deny", "approved").dump()), 1);
  const auto wrong = world.decide(thread, mismatched, "r-mismatched", {{"decision", "deny"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 500);
  EXPECT_EQ(Json::parse(wrong->body),
            Json({{"error", "harness approval resolution did not match the user's decision"}}));
  EXPECT_EQ(resolutions(world, "r-mismatched"), "none");
  // The run still waits: neither the resolution nor the status change was kept from the mismatched
  // answer.
  EXPECT_EQ(world.status_row(mismatched), "waiting_for_approval|-");
}

// However the decision's coroutine ends (an answer, a failure, its
// destruction when the client goes away) the reservation lets the request
// id go, and keeps the retained decision only while its flag says so.
TEST(ApprovalDecisionReservation, ItsEndFreesTheRequestAndKeepsOnlyWhatItRetains) {
  using vostrek::app_server::approval::ApprovalDecision;
  using vostrek::app_server::runs::ApprovalDecisionsInFlight;
  using vostrek::app_server::runs::control::ApprovalDecisionReservation;
  auto decisions = std::make_shared<ApprovalDecisionsInFlight>();
  for (const std::string id : {"kept", "settled"}) {
    // Both ids start out in both maps, as they stand while a decision is with the harness, so any
    // difference at the end comes from the reservations alone.
    decisions->decisions.emplace(id, ApprovalDecision::deny);
    decisions->retained.emplace(id, ApprovalDecision::deny);
  }
  { ApprovalDecisionReservation kept("kept", decisions); }
  {
    ApprovalDecisionReservation settled("settled", decisions);
    // The flag is read when the reservation ends, so it must be cleared inside the scope. The
    // "kept" reservation above leaves it untouched, which shows that retaining is the default.
    settled.retain = false;
  }
  // Both ids are free for a new decision whatever the flag said; only the retained map tells them
  // apart.
  EXPECT_TRUE(decisions->decisions.empty());
  ASSERT_EQ(decisions->retained.size(), 1U);
  EXPECT_EQ(decisions->retained.begin()->first, "kept");
}

}  // namespace approval_decision_test
