// The product service's invocation reads over a real product store: which
// invocation an interaction is the result of, where its source sits on the
// graph, the user's reservations and refused preparations.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app_server/records/interaction_input.h"
#include "app_server/product/interactions/invocation_reads.h"
#include "app_server/product/service.h"
#include "app_server/storage/sqlite/runs/completion_executions.h"
#include "storage/sqlite/product_rows.h"
#include "testing/coroutines.h"

namespace invocation_reads_test {

namespace product = vostrek::app_server::product;
using product::InteractionId;
using product::InvocationGraphSource;

// Drives one coroutine to its end on a private io_context and returns its value. The lambda
// captures locals by reference, which holds because `io.run()` comes back before they go out of
// scope. The optional lets T lack a default constructor, and it must be filled by the time it is
// dereferenced.
template <class T>
T run_async(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  std::optional<T> result;
  vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(operation)); });
  io.run();
  return std::move(*result);
}

std::string id(std::int64_t value) { return std::to_string(value); }
// An absent value becomes the bare SQL word NULL, so the column is null and not a string.
std::string or_null(std::optional<std::int64_t> value) { return value ? id(*value) : std::string("NULL"); }

// One invocation row and its result, as the store keeps them.
struct Invocation {
  std::int64_t source = 0;
  std::int64_t action = 1;
  // The key "legacy" marks an invocation without a key of its own. `invoke` compares against this
  // exact text to decide whether a receipt is written.
  std::string_view key = "legacy";
  bool authoritative = true;
  bool agent_invoked = false;
  std::optional<std::int64_t> prepared_node;
  std::optional<std::int64_t> presenting_layer;
  std::string_view created_at = "1000";
  std::string_view result_status = "not_started";
  std::optional<std::int64_t> result_graph_node;
};

// Rows are written straight into the store with SQL, while the tests read them back through the
// product service, so a test can set up states without running the steps that would lead to them.
// The helpers share one thread and one sequence counter.
class InvocationReadsTest : public app_server_product_rows::ProductRowsTest {
 protected:
  void SetUp() override {
    ProductRowsTest::SetUp();
    // The base class has to set up first, since the service is built over its `store`.
    service.emplace(*store, false);
    thread_id = thread();
  }
  void TearDown() override {
    // The service goes before the base tears down, in the reverse order of SetUp, so it never
    // outlives the store it was built over.
    service.reset();
    ProductRowsTest::TearDown();
  }

  // Adds an interaction to the fixture's thread and returns its id. The counter is raised before
  // use, so the first one gets sequence 1 and no two in a test share a number.
  std::int64_t message(std::string_view status = "not_started", std::optional<std::int64_t> graph_node = std::nullopt) {
    return interaction(thread_id, ++sequence, status, "graph_node_id", or_null(graph_node));
  }

  // The result interaction's id. A keyed invocation without a prepared node
  // gets the submission receipt the store requires of it.
  std::int64_t invoke(const Invocation& row) {
    // The result interaction is inserted first because the invocation row needs its id. Every call
    // therefore creates a new result, even for a source and action used before.
    const auto result = message(row.result_status, row.result_graph_node);
    exec(
        "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
        "graph_lease_required,authoritative,agent_invoked,invocation_key,prepared_graph_node_id,presenting_layer_id) "
        "VALUES (" +
        id(row.source) + "," + id(row.action) + "," + id(result) + ",'" + std::string(row.created_at) + "',1," +
        (row.authoritative ? "1" : "0") + "," + (row.agent_invoked ? "1" : "0") + ",'" + std::string(row.key) + "'," +
        or_null(row.prepared_node) + "," + or_null(row.presenting_layer) + ")");
    if (row.key != "legacy" && !row.prepared_node) receipt(result);
    return result;
  }
  void receipt(std::int64_t result) {
    exec(
        "INSERT INTO invocation_input_submission_receipts(result_interaction_id,input_draft_revision,"
        "attachments_json) VALUES (" +
        id(result) + ",NULL,'[]')");
  }
  void stop_request(std::int64_t interaction_id) {
    exec("INSERT INTO interaction_stop_requests(interaction_id,error) VALUES (" + id(interaction_id) + ",NULL)");
  }
  // Writes a finished attempt that ended in `model_failed`. The attempt number is fixed at 1.
  void attempt(std::int64_t interaction_id) {
    exec(
        "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,finished_at,family_id,"
        "family_revision,harness_configuration_name,harness_configuration_revision,harness_configuration_digest,"
        "provider_id,adapter_id,adapter_implementation_version,model_id,access_contract,outcome,effect_boundary) "
        "VALUES (" +
        id(interaction_id) +
        ",1,'1000','1001',1,1,'codex-basic',1,'digest','codex','codex-app',0,'m1','contract','model_failed','none')");
  }
  // The graph completion id is derived from the interaction id, so a test can predict it:
  // interaction 5 gets completion 4005.
  void execution(std::int64_t interaction_id) {
    exec(
        "INSERT INTO completion_executions(interaction_id,graph_completion_id,harness_configuration_name,"
        "harness_configuration_digest,model_execution_digest,permission_origin_digest,phase,created_at,updated_at)"
        " VALUES (" +
        id(interaction_id) + "," + id(interaction_id + 4000) +
        ",'pellinor','sha256:h','sha256:m','sha256:o','reserved','1000','1000')");
  }
  void refusal(std::int64_t interaction_id) {
    exec("INSERT INTO invocation_preparation_refusals(result_interaction_id,native_status) VALUES (" +
         id(interaction_id) + ",409)");
  }

  // Optional because the service can't be built until SetUp has a store to give it.
  std::optional<product::ProductService> service;
  std::int64_t thread_id = 0;
  std::int64_t sequence = 0;
};

// Runs four reads over the same set of results, so each row shows which facts one read depends on
// and the others ignore.
TEST_F(InvocationReadsTest, ResultLookupsCountOnlyAuthoritativeInvocations) {
  // The sources differ in status and graph node. `failed` has node 13 and `unbound` has none,
  // which separates a source ruled out by its status from one that has no place on the graph.
  const auto accepted = message("accepted", 11);
  const auto running = message("running", 12);
  const auto failed = message("failed", 13);
  const auto unbound = message("accepted");
  const auto legacy = invoke({.source = accepted, .action = 1});
  const auto from_running = invoke({.source = running, .action = 2});
  const auto from_failed = invoke({.source = failed, .action = 3});
  const auto from_unbound = invoke({.source = unbound, .action = 4});
  const auto prepared = invoke({.source = accepted,
                                .action = 5,
                                .key = "k",
                                .agent_invoked = true,
                                .prepared_node = 501,
                                .presenting_layer = 21});
  const auto keyed_without_layer = invoke({.source = accepted, .action = 6, .key = "k"});
  // A legacy duplicate of action 1 that lost to `legacy`.
  const auto duplicate = invoke({.source = running, .action = 1, .authoritative = false, .presenting_layer = 22});
  const auto plain = message();

  struct Case {
    std::string_view name;
    std::int64_t result;
    std::optional<InvocationGraphSource> source;
    std::optional<std::int64_t> presentation;
    std::optional<std::int64_t> prepared;
    bool agent_child;
  };
  // An expected source pairs the source interaction's graph node with the action id. The `legacy`
  // result comes from `accepted` on node 11 through action 1, hence {11, 1}.
  const std::vector<Case> cases = {
      {"from an accepted source", legacy, InvocationGraphSource{11, 1}, std::nullopt, std::nullopt, false},
      {"from a running source", from_running, InvocationGraphSource{12, 2}, std::nullopt, std::nullopt, false},
      {"from a failed source", from_failed, std::nullopt, std::nullopt, std::nullopt, false},
      {"from a source without a graph node", from_unbound, std::nullopt, std::nullopt, std::nullopt, false},
      {"prepared by an agent", prepared, InvocationGraphSource{11, 5}, 21, 501, true},
      {"keyed, neither presented nor prepared", keyed_without_layer, InvocationGraphSource{11, 6}, std::nullopt,
       std::nullopt, false},
      {"not authoritative", duplicate, std::nullopt, std::nullopt, std::nullopt, false},
      {"no invocation's result", plain, std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const InteractionId result{c.result};
    auto source = run_async(product::invocation_graph_source(*service, result));
    // Two layers are checked: the outer result says that the read succeeded, the inner optional
    // whether there is a value. Finding nothing is a success with an empty optional.
    ASSERT_TRUE(source) << source.error().display();
    EXPECT_EQ(*source, c.source);
    auto presentation = run_async(product::invocation_presentation(*service, result));
    ASSERT_TRUE(presentation) << presentation.error().display();
    EXPECT_EQ(*presentation, c.presentation);
    auto prepared_node = run_async(product::prepared_invocation_node(*service, result));
    ASSERT_TRUE(prepared_node) << prepared_node.error().display();
    EXPECT_EQ(*prepared_node, c.prepared);
    auto agent = run_async(product::is_agent_invoked_child(*service, result));
    ASSERT_TRUE(agent) << agent.error().display();
    EXPECT_EQ(*agent, c.agent_child);
  }

  // The legacy invocation of the action in the source's scope, from any
  // source of the thread.
  auto found = run_async(product::get_action_invocation(*service, InteractionId{running}, 1));
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_TRUE(*found);
  // The lookup names `running` as the source, yet the answer is the invocation made from
  // `accepted`. The one made from `running` itself is the non-authoritative duplicate and must not
  // win.
  EXPECT_EQ((*found)->first.result_interaction_id, legacy);
  EXPECT_EQ((*found)->second.id.value, legacy);
  // Action 6 was invoked from this very source, but with the key "k", so the lookup for legacy
  // invocations finds nothing.
  auto keyed_only = run_async(product::get_action_invocation(*service, InteractionId{accepted}, 6));
  ASSERT_TRUE(keyed_only) << keyed_only.error().display();
  EXPECT_FALSE(*keyed_only);
}

TEST_F(InvocationReadsTest, ReservationsAreTheUsersKeyedOnesWithARecoverablePreparation) {
  const auto source = message("accepted", 11);
  // By ascending result id: a stopped reservation, then two recoverable ones.
  const auto stopped = invoke({.source = source, .action = 7, .key = "a"});
  // The stop request makes the lowest result id unrecoverable, so a lookup without a key has to
  // pass over it and settle on `recoverable`.
  stop_request(stopped);
  const auto recoverable = invoke({.source = source, .action = 7, .key = "b"});
  const auto later = invoke({.source = source, .action = 7, .key = "c"});
  invoke({.source = source, .action = 7});
  invoke({.source = source, .action = 7, .key = "d", .agent_invoked = true, .prepared_node = 502});
  // This reuses key "a" under another action, so a lookup by key must match the action too. As the
  // sole reservation of action 8 it is also stopped, which leaves nothing for a lookup without a
  // key.
  const auto other_action = invoke({.source = source, .action = 8, .key = "a"});
  stop_request(other_action);
  const auto other_source = message("accepted", 14);
  invoke({.source = other_source, .action = 7, .key = "e"});

  struct Case {
    std::string_view name;
    std::int64_t action;
    std::optional<std::string> key;
    std::optional<std::int64_t> result;
  };
  const std::vector<Case> cases = {
      {"a key answers its own reservation, recoverable or not", 7, "a", stopped},
      {"another key", 7, "c", later},
      {"without a key, the lowest recoverable one", 7, std::nullopt, recoverable},
      {"the legacy key is no reservation", 7, "legacy", std::nullopt},
      {"an agent's invocation is no reservation", 7, "d", std::nullopt},
      {"an unknown key", 7, "z", std::nullopt},
      {"without a key, nothing recoverable", 8, std::nullopt, std::nullopt},
      {"no invocation of the action", 9, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto found = run_async(product::user_invocation_reservation(*service, InteractionId{source}, c.action, c.key));
    ASSERT_TRUE(found) << found.error().display();
    // Presence is compared before the values, so the dereferences below are reached only when both
    // sides hold one.
    ASSERT_EQ(found->has_value(), c.result.has_value());
    if (!c.result) continue;
    EXPECT_EQ((*found)->first.result_interaction_id, *c.result);
    EXPECT_EQ((*found)->second.id.value, *c.result);
  }
}

// One case meets every condition for a rejected preparation; the others each break something and
// must be answered with false.
TEST_F(InvocationReadsTest, APreparationRefusalCountsOnlyForAnUntouchedKeyedUserResult) {
  const auto source = message("accepted", 11);
  std::int64_t action = 100;
  // The refused result of a keyed user invocation, then what `change` adds.
  const auto refused = [&](auto change) {
    const auto result = invoke({.source = source, .action = ++action, .key = "k", .result_status = "failed"});
    refusal(result);
    change(result);
    return result;
  };
  const auto nothing = [](std::int64_t) {};
  struct Case {
    std::string_view name;
    std::int64_t result;
    bool rejected;
  };
  // A braced list is evaluated from left to right, so all rows are in the store before the loop
  // makes its first read. Each answer must therefore hold with the other cases' rows present.
  const std::vector<Case> cases = {
      {"refused before anything ran", refused(nothing), true},
      {"with an attempt", refused([&](std::int64_t r) { attempt(r); }), false},
      {"with a completion execution", refused([&](std::int64_t r) { execution(r); }), false},
      {"with a stop request", refused([&](std::int64_t r) { stop_request(r); }), false},
      {"with a graph node",
       refused([&](std::int64_t r) { exec("UPDATE interactions SET graph_node_id=77 WHERE id=" + id(r)); }), false},
      {"not failed", refused([&](std::int64_t r) {
         // The refusal row stays in place, which shows that the record alone is not enough without
         // the failed status.
         exec("UPDATE interactions SET completion_status='not_started' WHERE id=" + id(r));
       }),
       false},
      {"without a recorded refusal",
       invoke({.source = source, .action = ++action, .key = "k", .result_status = "failed"}), false},
      {"legacy",
       [&] {
         const auto r = invoke({.source = source, .action = ++action, .result_status = "failed"});
         refusal(r);
         // `invoke` writes no receipt for a legacy key, so it is added here. The case then has the
         // same rows as the refused one and differs by its key.
         receipt(r);
         return r;
       }(),
       false},
      {"agent-invoked",
       [&] {
         const auto r = invoke({.source = source,
                                .action = ++action,
                                .key = "k",
                                .agent_invoked = true,
                                .prepared_node = 601,
                                .result_status = "failed"});
         refusal(r);
         // The prepared node keeps `invoke` from writing the receipt, so it is added by hand and
         // its absence can't be what makes the answer false.
         receipt(r);
         return r;
       }(),
       false},
      {"prepared by the graph server",
       [&] {
         // The user's counterpart of the case above: a prepared node without the agent flag,
         // showing that the node by itself rules out a rejection.
         const auto r = invoke(
             {.source = source, .action = ++action, .key = "k", .prepared_node = 602, .result_status = "failed"});
         refusal(r);
         receipt(r);
         return r;
       }(),
       false},
      {"no invocation's result", message("failed"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto rejected = run_async(product::user_invocation_preparation_rejected(*service, InteractionId{c.result}));
    ASSERT_TRUE(rejected) << rejected.error().display();
    EXPECT_EQ(*rejected, c.rejected);
  }
}

TEST_F(InvocationReadsTest, ASendWithoutInputsHasNoEvidenceAndAnUnlaunchedOneNoExecution) {
  const auto sent = message("accepted", 11);
  auto evidence = run_async(product::submitted_input_evidence(*service, InteractionId{sent}));
  ASSERT_TRUE(evidence) << evidence.error().display();
  // No submitted inputs is an ordinary answer, given as an empty list and not as an error.
  EXPECT_TRUE(evidence->empty());
  auto none = run_async(product::completion_execution(*service, InteractionId{sent}));
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);
  // The row is added between two reads of the same interaction, so the execution is the one thing
  // that changes the answer from empty to present.
  execution(sent);
  auto launched = run_async(product::completion_execution(*service, InteractionId{sent}));
  ASSERT_TRUE(launched) << launched.error().display();
  ASSERT_TRUE(*launched);
  EXPECT_EQ((*launched)->interaction_id, sent);
  EXPECT_EQ((*launched)->graph_completion_id, sent + 4000);
}

}  // namespace invocation_reads_test
