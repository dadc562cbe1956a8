// The invoked completion start's body and the provider wait's bounds, as
// they follow from the runtime client.
#include "app_server/runtime/harness/invoked_completions.h"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "app_server/runtime/runtime_client.h"

namespace vostrek::app_server::runtime {
namespace invoked_completions_test {

// The wait is the window times 4/5, cut to whole milliseconds and raised to at least one.
TEST(InvokedCompletionWait, HoldsFourFifthsOfTheWindowAndAtLeastOneMillisecond) {
  RuntimeClient client;
  struct Case {
    std::chrono::nanoseconds window;
    std::int64_t wait_ms;
  };
  // 2 ms gives 1.6, cut to 1. 1 ms gives 0.8, which would be cut to 0 and is lifted to 1. 1999.999
  // ms gives 1599.9992, cut and not rounded to 1599.
  for (const auto& c : {Case{std::chrono::milliseconds(2), 1}, Case{std::chrono::milliseconds(1), 1},
                        Case{std::chrono::seconds(1), 800}, Case{std::chrono::seconds(30), 24'000},
                        Case{std::chrono::microseconds(1'999'999), 1'599}}) {
    client.harness_observation_window = c.window;
    EXPECT_EQ(invoked_completion_wait_ms(client), c.wait_ms) << c.window.count();
  }
}

// The body is compared as exact text first, so member order and spacing count, and then as parsed
// JSON once the optional members are set.
TEST(InvokedCompletionStart, TheBodyCarriesTheCapabilityOriginAndTraceAndOnlyTheMembersGiven) {
  RuntimeClient client;
  // Two trailing slashes, both of which must be gone from the capability's url in the expected
  // body.
  client.graph_url.text = "http://127.0.0.1:4100//";
  InvokedCompletionStart start{.thread_id = 3,
                               .product_interaction_id = 9,
                               .action_id = 7,
                               .source_completion_id = 11,
                               .graph_node_id = 12,
                               .graph_token = "token"};
  auto body = invoked_completion_start_body(client, start);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"capability":{"node":12,"token":"token","url":"http://127.0.0.1:4100"},)"
                   R"("origin":{"actionId":7,"kind":"invoke","sourceCompletionId":11},)"
                   R"("traceContext":{"productInteractionId":9}})");
  // The same start is reused with two optional members filled in. Until here they were unset, and
  // the exact text above shows that unset members are left out rather than written as null.
  start.completion_broker = nlohmann::json{{"url", "http://127.0.0.1:1/api/completions"}, {"token", "b"}};
  start.execution_lease_id = "lease";
  auto with = invoked_completion_start_body(client, start);
  ASSERT_TRUE(with);
  const auto value = nlohmann::json::parse(*with);
  EXPECT_EQ(value.at("completionBroker").at("token"), "b");
  EXPECT_EQ(value.at("executionLeaseId"), "lease");
  // The model plan was not set in either call, so its key must be absent, not present with a null
  // value.
  EXPECT_FALSE(value.contains("modelPlan"));
}

}  // namespace invoked_completions_test
}  // namespace vostrek::app_server::runtime
