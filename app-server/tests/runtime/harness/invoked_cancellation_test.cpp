/*
 * Checks how cancelling an invoked completion turns two ids and the harness's answer into either a
 * flag or an error. Every table row gets a fresh scripted harness with a client bound to it, runs
 * the cancellation to its end and compares the result with the row. Ids below one must fail
 * locally, so the harness may record no request. With good ids the scripted status and body alone
 * decide the result, and the single recorded request is checked as well.
 */
#include "app_server/runtime/harness/invoked_cancellation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/harness/harness_test_client.h"

namespace runtime_invoked_cancellation_test {

namespace runtime = vostrek::app_server::runtime;
using vostrek::app_server::runtime_harness_test::harness_client;
using vostrek::app_server::runtime_harness_test::harness_token;
using vostrek::app_server::runtime_harness_test::run_task;
using vostrek::testing::ScriptedAnswer;
namespace routes = vostrek::testing::harness_routes;
using Json = nlohmann::json;

// The client's initializer reads the harness, so the harness must stay declared first: members are
// built in this order and destroyed in reverse.
struct Harness {
  vostrek::testing::ScriptedHarness harness;
  runtime::RuntimeClient client = harness_client(harness, "http://127.0.0.1:9/", "graph-control-token");
};

TEST(InvokedCancellation, IdsBelowOneAreRefusedWithoutARequest) {
  struct Case {
    std::int64_t thread;
    std::int64_t completion;
    const char* expected;
  };
  // The row with both ids at zero expects the completion message, which pins the order: the
  // completion id is tested before the thread id.
  const std::vector<Case> cases = {
      {0, 5, "completion thread id must be positive"},   {-3, 5, "completion thread id must be positive"},
      {5, 0, "invoked completion id must be positive"},  {0, 0, "invoked completion id must be positive"},
      {5, -1, "invoked completion id must be positive"},
  };
  for (const auto& c : cases) {
    Harness h;
    const auto cancelled = run_task(runtime::cancel_invoked_completion(h.client, c.thread, c.completion));
    ASSERT_FALSE(cancelled) << c.thread << "/" << c.completion;
    EXPECT_EQ(cancelled.error().to_string(), std::string("runtime configuration error: ") + c.expected);
    EXPECT_TRUE(h.harness.requests().empty());
  }
}

TEST(InvokedCancellation, TheHarnessAnswerDecides) {
  struct Case {
    const char* name;
    unsigned status;
    const char* body;
    std::optional<bool> expected;  // none: refused
    const char* error;             // the refusal's text starts so
  };
  // An answered false is a proper result, not a refusal. Only the boolean itself counts: the text
  // "true" is refused, while extra members beside the flag are ignored.
  const std::vector<Case> cases = {
      {"cancelled", 200, R"({"cancelled":true})", true, ""},
      {"not cancelled, more members", 200, R"({"state":"finished","cancelled":false,"at":3})", false, ""},
      {"no cancelled member", 200, "{}", std::nullopt, "missing field `cancelled`"},
      {"cancelled as text", 200, R"({"cancelled":"true"})", std::nullopt, "invalid type"},
      {"not JSON", 200, "cancelled", std::nullopt, "runtime successful response body could not be decoded: "},
      {"unknown completion", 404, R"({"error":{"code":"completion_not_found"}})", std::nullopt,
       R"(runtime request failed with HTTP 404: {"error":{"code":"completion_not_found"}})"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.harness.on(routes::cancel, ScriptedAnswer::json(c.status, c.body));
    const auto cancelled = run_task(runtime::cancel_invoked_completion(h.client, 12, 7));
    const auto requests = h.harness.requests();
    ASSERT_EQ(requests.size(), 1U) << c.name;
    EXPECT_EQ(requests[0].query, "completionId=7") << c.name;
    EXPECT_EQ(requests[0].body, "{}") << c.name;
    EXPECT_EQ(requests[0].bearer, std::string(harness_token)) << c.name;
    // This asks whether the row expects a value at all, not whether that value is true. The row
    // expecting false therefore takes this branch too.
    if (c.expected) {
      ASSERT_TRUE(cancelled) << c.name << ": " << cancelled.error().to_string();
      EXPECT_EQ(*cancelled, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(cancelled) << c.name;
      EXPECT_TRUE(cancelled.error().to_string().starts_with(c.error))
          << c.name << ": " << cancelled.error().to_string();
    }
  }
}

}  // namespace runtime_invoked_cancellation_test
