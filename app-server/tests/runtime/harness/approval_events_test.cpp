/*
 * Runs runtime::approval_events against a scripted harness and checks what the poll makes of the
 * answer: a decoded snapshot, or an error of the right kind. The JSON constants nest, with the
 * correlation inside the request and the resolution, and snapshot() wrapping the request, so the
 * tests share one set of ids. A fresh Harness is built for each case, so the recorded requests
 * belong to a single poll and their count shows whether it was retried. The answer must be
 * scripted before the task runs, and the recorded requests are read after it.
 */
#include "app_server/runtime/harness/approval_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/harness/harness_test_client.h"

namespace runtime_approval_events_test {

namespace approval = vostrek::app_server::approval;
namespace runtime = vostrek::app_server::runtime;
using vostrek::app_server::runtime_harness_test::harness_client;
using vostrek::app_server::runtime_harness_test::harness_token;
using vostrek::app_server::runtime_harness_test::run_task;
using vostrek::testing::ScriptedAnswer;
namespace routes = vostrek::testing::harness_routes;
using Json = nlohmann::json;

// The fragment is spliced unquoted into the two texts below, so it has to stay a complete JSON
// object. It must also be defined before them: namespace-scope strings are built from top to
// bottom, and moving it down would make them read a string that is not yet constructed.
const std::string correlation =
    R"({"threadId":12,"interactionId":33,"completeCallId":"call-1","harnessSessionId":"hs-12"})";
const std::string request_json = R"({"requestId":"r1","correlation":)" + correlation +
                                 R"(,"title":"Run the tests","reason":"needs a shell",)"
                                 R"("action":{"kind":"command","command":"make test","workingDirectory":"/work"},)"
                                 R"("scopeKeys":["command:make"],"scopeDescription":"make","createdAt":"t1"})";
const std::string resolution_json = R"({"requestId":"r1","correlation":)" + correlation +
                                    R"(,"outcome":"approved","actor":"user","decision":"approve_once",)"
                                    R"("resolvedAt":"t2"})";

// Both arguments go into the text raw. `extra` lands between the events and the closing brace, so
// it has to bring its own leading comma, as in `,"cursor":"x"`.
std::string snapshot(const std::string& events, const std::string& extra = "") {
  return R"({"harnessSessionId":"hs-12","latestSequence":9,"pendingRequests":[)" + request_json + R"(],"events":)" +
         events + extra + "}";
}

struct Harness {
  // The harness has to be declared before the client, because members are initialised in
  // declaration order and the client's initializer takes the harness.
  vostrek::testing::ScriptedHarness harness;
  runtime::RuntimeClient client = harness_client(harness, "http://127.0.0.1:9/", "graph-control-token");
};

TEST(ApprovalEvents, ThePollAsksAfterTheSequenceAndReadsBothEventForms) {
  struct Case {
    std::uint64_t after;
    const char* query;
  };
  // The second cursor is the largest 64-bit value, 18446744073709551615. It fits neither a signed
  // 64-bit integer nor a double exactly, so a detour through either type would change the digits
  // in the query.
  const std::vector<Case> cases = {
      {0, "interactionId=33&after=0"},
      {std::numeric_limits<std::uint64_t>::max(), "interactionId=33&after=18446744073709551615"},
  };
  for (const auto& c : cases) {
    Harness h;
    // One event as an object, one as the array of its type and values.
    h.harness.on(routes::approval_events,
                 ScriptedAnswer::json(200, snapshot(R"([{"sequence":8,"type":"requested","request":)" + request_json +
                                                    R"(},["resolved",9,)" + resolution_json + "]]")));
    const auto read = run_task(runtime::approval_events(h.client, 12, 33, c.after));
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->harness_session_id, "hs-12");
    EXPECT_EQ(read->latest_sequence, 9U);
    ASSERT_EQ(read->pending_requests.size(), 1U);
    EXPECT_EQ(read->pending_requests[0].request_id, "r1");
    ASSERT_EQ(read->events.size(), 2U);
    const auto* requested = std::get_if<runtime::ApprovalRequestedEvent>(&read->events[0].value);
    ASSERT_NE(requested, nullptr);
    EXPECT_EQ(requested->sequence, 8U);
    // Equality holds because the pending request and the event were both written from
    // request_json, so a request must decode the same way in either place.
    EXPECT_EQ(requested->request, read->pending_requests[0]);
    const auto* resolved = std::get_if<runtime::ApprovalResolvedEvent>(&read->events[1].value);
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(resolved->sequence, 9U);
    EXPECT_EQ(resolved->resolution.outcome, approval::ApprovalOutcome::approved);

    const auto requests = h.harness.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].query, c.query);
    EXPECT_EQ(requests[0].bearer, std::string(harness_token));
  }
}

// The named answer lists its members in another order than snapshot() does, so reading must go by
// name. The positional answer has no names at all and must give the same value.
TEST(ApprovalEvents, EmptyListsAndThePositionalSnapshotAreValid) {
  const std::vector<std::string> answers = {
      R"({"events":[],"pendingRequests":[],"latestSequence":0,"harnessSessionId":"hs-12"})",
      R"(["hs-12",0,[],[]])",
  };
  for (const auto& answer : answers) {
    Harness h;
    h.harness.on(routes::approval_events, ScriptedAnswer::json(200, answer));
    const auto read = run_task(runtime::approval_events(h.client, 12, 33, 0));
    ASSERT_TRUE(read) << answer << ": " << read.error().to_string();
    EXPECT_EQ(*read, (runtime::ApprovalEventSnapshot{.harness_session_id = "hs-12"})) << answer;
  }
}

// These answers all come with status 200, so the refusal rests on the body alone. An extra,
// missing or mistyped part anywhere fails the whole read; the caller gets a Json error and no
// partial snapshot.
TEST(ApprovalEvents, AnAnswerBreakingTheClosedShapesIsRefusedWhole) {
  struct Case {
    const char* name;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"requested event carrying a resolution", snapshot(R"([{"type":"requested","sequence":8,"request":)" +
                                                         request_json + R"(,"resolution":)" + resolution_json + "}]")},
      {"snapshot with a fifth member", snapshot("[]", R"(,"cursor":"x")")},
      {"snapshot without events", R"({"harnessSessionId":"hs-12","latestSequence":9,"pendingRequests":[]})"},
      {"event of another type", snapshot(R"([{"type":"expired","sequence":8}])")},
      {"event without a type", snapshot(R"([{"sequence":8,"request":)" + request_json + "}]")},
      {"array event missing its payload", snapshot(R"([["requested",8]])")},
      {"array event with an extra element", snapshot(R"([["resolved",9,)" + resolution_json + ",1]]")},
      {"negative sequence", snapshot(R"([{"type":"resolved","sequence":-1,"resolution":)" + resolution_json + "}]")},
      {"pending request its reader refuses", R"({"harnessSessionId":"hs-12","latestSequence":9,)"
                                             R"("pendingRequests":[{"requestId":"r1"}],"events":[]})"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.harness.on(routes::approval_events, ScriptedAnswer::json(200, c.answer));
    const auto read = run_task(runtime::approval_events(h.client, 12, 33, 0));
    ASSERT_FALSE(read) << c.name;
    EXPECT_NE(read.error().get_if<runtime::RuntimeError::Json>(), nullptr)
        << c.name << ": " << read.error().to_string();
  }
}

TEST(ApprovalEvents, AnotherStatusIsRemoteWithItsBodyOrNull) {
  struct Case {
    const char* body;
    Json expected;
  };
  const std::vector<Case> cases = {
      {R"({"error":{"code":"session_not_found"}})", Json::parse(R"({"error":{"code":"session_not_found"}})")},
      {"<html>gone</html>", nullptr},
  };
  for (const auto& c : cases) {
    Harness h;
    // The first character picks the content type: a body starting with a brace is sent as JSON,
    // the other as HTML.
    h.harness.on(routes::approval_events, std::string_view(c.body).starts_with("{")
                                              ? ScriptedAnswer::json(404, c.body)
                                              : ScriptedAnswer::text(404, c.body, "text/html"));
    const auto read = run_task(runtime::approval_events(h.client, 12, 33, 0));
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error().remote_status(), 404) << c.body;
    // The body pointer is set even for the HTML answer. A body that is not JSON shows as a JSON
    // null value behind the pointer, which is what the nullptr in the case table turns into.
    ASSERT_NE(read.error().remote_body(), nullptr) << c.body;
    EXPECT_EQ(*read.error().remote_body(), c.expected) << c.body;
    EXPECT_EQ(h.harness.requests().size(), 1U);
  }
}

TEST(ApprovalEvents, AHungPollEndsAtItsBoundWithoutRetry) {
  Harness h;
  h.harness.on(routes::approval_events, ScriptedAnswer::hung());
  // The explicit 100 ms bound is what ends this poll, since the scripted answer never completes.
  // The other tests leave the argument out and take the default.
  const auto read = run_task(runtime::approval_events(h.client, 12, 33, 0, std::chrono::milliseconds(100)));
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().get_if<runtime::RuntimeError::Http>(), nullptr) << read.error().to_string();
  EXPECT_EQ(h.harness.requests().size(), 1U);
}

}  // namespace runtime_approval_events_test
