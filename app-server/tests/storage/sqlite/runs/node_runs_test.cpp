/*
 * Checks two lookups on stored runs against a product database: which thread and node a run is
 * keyed by, and whether the preparation of a user's invocation can still be recovered. Each case
 * writes its rows with plain SQL, then asks the same question twice, once directly on the
 * connection and once through the store's coroutine, and both answers must match the expected one.
 * The fixtures share one thread and a growing sequence number, so rows of earlier cases stay
 * beside those of later ones and an answer must rest on the interaction asked about.
 */
#include "app_server/storage/sqlite/runs/node_runs.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app_server/storage/sqlite/store.h"
#include "storage/sqlite/product_rows.h"
#include "testing/coroutines.h"

namespace node_runs_test {

using vostrek::app_server::product::InteractionId;
namespace node_runs = vostrek::app_server::storage::sqlite::node_runs;

// Drives one store coroutine to its end on an io_context of its own. The lambda captures by
// reference, which holds because `io.run()` returns only when the context has no work left, before
// the locals go. The optional lets T lack a default constructor and is read only after the run.
template <class T>
T run_async(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  std::optional<T> result;
  vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(operation)); });
  io.run();
  return std::move(*result);
}

std::string id(std::int64_t value) { return std::to_string(value); }

class NodeRunsTest : public app_server_product_rows::ProductRowsTest {
 protected:
  // Creates the thread on first use. The sequence is raised before it is used, so the first
  // interaction gets 1 and no number comes twice in the thread.
  std::int64_t next_interaction(std::string_view status = "not_started", std::string_view columns = "",
                                std::string_view values = "") {
    if (thread_id_ == 0) thread_id_ = thread();
    return interaction(thread_id_, ++sequence_, status, columns, values);
  }

  std::int64_t thread_id_ = 0;
  std::int64_t sequence_ = 0;
};

TEST_F(NodeRunsTest, TheKeyOfARunIsItsThreadAndNode) {
  const auto run = next_interaction();
  const auto plain = next_interaction();
  exec("INSERT INTO node_runs(result_interaction_id,thread_id,node_id) VALUES (" + id(run) + "," + id(thread_id_) +
       ",31)");
  // An id without a `node_runs` row and an id this test never stored, `run + 1000`, both answer
  // with an empty optional and not with an error.
  const std::vector<std::pair<std::int64_t, std::optional<node_runs::NodeRunKey>>> cases = {
      {run, node_runs::NodeRunKey{.thread_id = thread_id_, .node_id = 31}},
      {plain, std::nullopt},
      {run + 1000, std::nullopt},
  };
  for (const auto& [interaction_id, expected] : cases) {
    SCOPED_TRACE(interaction_id);
    auto on_session = node_runs::node_run_key_on(*connection, InteractionId{interaction_id});
    ASSERT_TRUE(on_session) << on_session.error().display();
    EXPECT_EQ(*on_session, expected);
    auto through_store = run_async(node_runs::node_run_key(*store, InteractionId{interaction_id}));
    ASSERT_TRUE(through_store) << through_store.error().display();
    EXPECT_EQ(*through_store, expected);
  }
  // The list read: an entry for each id with a key, in one statement.
  std::vector<InteractionId> ids;
  // Three ids are asked for and one entry is expected: an id without a key is missing from the
  // map, not present with an empty value.
  std::map<InteractionId, node_runs::NodeRunKey> keyed;
  for (const auto& [interaction_id, expected] : cases) {
    ids.push_back(InteractionId{interaction_id});
    if (expected) keyed.emplace(InteractionId{interaction_id}, *expected);
  }
  auto listed = node_runs::node_run_keys_on(*connection, ids);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(*listed, keyed);
}

// The result of a user invocation and what happened to it since.
struct UserInvocation {
  // The defaults describe a recoverable invocation, so a case names only what it changes.
  std::string_view status = "not_started";
  std::string_view key = "key-1";
  bool agent_invoked = false;
  bool receipt = true;
  // The prepared node is stored on the invocation, the graph node on the resulting interaction;
  // unset, either is written as NULL.
  std::optional<std::int64_t> prepared_node;
  std::optional<std::int64_t> graph_node;
  bool stop_request = false;
  bool execution = false;
  // Outcome and effect boundary of each attempt, in order.
  std::vector<std::pair<std::string_view, std::string_view>> attempts;
};

class UserPreparationTest : public NodeRunsTest {
 protected:
  // Writes the source, the result and the rows that hang on the result, and returns the result's
  // id. The result has to exist first, as the invocation, receipt, stop request, execution and
  // attempts all refer to its id.
  std::int64_t result_of(const UserInvocation& rows) {
    const auto source = next_interaction("accepted");
    const auto result =
        next_interaction(rows.status, "graph_node_id", rows.graph_node ? id(*rows.graph_node) : std::string("NULL"));
    exec(
        "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
        "graph_lease_required,authoritative,agent_invoked,invocation_key,prepared_graph_node_id) VALUES (" +
        id(source) + "," + id(++action_) + "," + id(result) + ",'1000',1,1," + (rows.agent_invoked ? "1" : "0") + ",'" +
        std::string(rows.key) + "'," + (rows.prepared_node ? id(*rows.prepared_node) : std::string("NULL")) + ")");
    if (rows.receipt) {
      exec(
          "INSERT INTO invocation_input_submission_receipts(result_interaction_id,input_draft_revision,"
          "attachments_json) VALUES (" +
          id(result) + ",NULL,'[]')");
    }
    if (rows.stop_request)
      exec("INSERT INTO interaction_stop_requests(interaction_id,error) VALUES (" + id(result) + ",NULL)");
    if (rows.execution) {
      exec(
          "INSERT INTO completion_executions(interaction_id,graph_completion_id,harness_configuration_name,"
          "harness_configuration_digest,model_execution_digest,permission_origin_digest,phase,created_at,updated_at)"
          " VALUES (" +
          id(result) + "," + id(++graph_completion_) +
          ",'pellinor','sha256:h','sha256:m','sha256:o','reserved',"
          "'1000','1000')");
    }
    // Attempts are numbered from 1 in the order of the list. Only a running attempt gets no finish
    // time.
    int number = 0;
    for (const auto& [outcome, boundary] : rows.attempts) {
      exec(
          "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,finished_at,family_id,"
          "family_revision,harness_configuration_name,harness_configuration_revision,harness_configuration_digest,"
          "provider_id,adapter_id,adapter_implementation_version,model_id,access_contract,outcome,effect_boundary) "
          "VALUES (" +
          id(result) + "," + std::to_string(++number) + ",'1000'," + (outcome == "running" ? "NULL" : "'1001'") +
          ",1,1,'codex-basic',1,'digest','codex','codex-app',0,'m1','contract','" + std::string(outcome) + "','" +
          std::string(boundary) + "')");
    }
    return result;
  }

  std::int64_t action_ = 700;
  std::int64_t graph_completion_ = 40;
};

TEST_F(UserPreparationTest, OnlyAnUntouchedKeyedUserInvocationIsRecoverable) {
  const std::pair<std::string_view, std::string_view> clean_failure{"model_failed", "none"};
  struct Case {
    std::string_view name;
    UserInvocation rows;
    bool recoverable;
  };
  // A failed result needs both a prepared node and attempts that all ended as `model_failed` with
  // boundary `none`: 501 and 502 pass, while 505 has no attempt and the case after it no node. A
  // result not started needs neither. One attempt with another outcome or boundary is enough to
  // refuse, as 506 shows, whose first attempt alone would pass.
  const std::vector<Case> cases = {
      {"not started", {}, true},
      {"submitted", {.status = "submitted"}, true},
      {"not started after a failure without effects", {.attempts = {clean_failure}}, true},
      {"failed without effects, node prepared",
       {.status = "failed", .prepared_node = 501, .attempts = {clean_failure}},
       true},
      {"failed twice without effects",
       {.status = "failed", .prepared_node = 502, .attempts = {clean_failure, clean_failure}},
       true},
      {"legacy", {.key = "legacy"}, false},
      {"agent-invoked", {.agent_invoked = true, .prepared_node = 503}, false},
      {"without receipt", {.receipt = false, .prepared_node = 504}, false},
      {"with a graph node", {.graph_node = 61}, false},
      {"with a stop request", {.stop_request = true}, false},
      {"with a completion execution", {.execution = true}, false},
      {"failed without any attempt", {.status = "failed", .prepared_node = 505}, false},
      {"failed, node not prepared", {.status = "failed", .attempts = {clean_failure}}, false},
      {"an execution failure", {.attempts = {{"execution_failed", "none"}}}, false},
      {"a model failure with output", {.attempts = {{"model_failed", "partial_output"}}}, false},
      {"a clean failure, then one with effects",
       {.status = "failed", .prepared_node = 506, .attempts = {clean_failure, {"model_failed", "tool_effect"}}},
       false},
      {"running", {.status = "running"}, false},
      {"accepted", {.status = "accepted"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto result = result_of(c.rows);
    auto on_session = node_runs::user_preparation_recoverable_on(*connection, InteractionId{result});
    ASSERT_TRUE(on_session) << on_session.error().display();
    EXPECT_EQ(*on_session, c.recoverable);
    auto through_store = run_async(node_runs::user_invocation_preparation_recoverable(*store, InteractionId{result}));
    ASSERT_TRUE(through_store) << through_store.error().display();
    EXPECT_EQ(*through_store, c.recoverable);
  }
  // An interaction that is no invocation's result.
  auto plain = node_runs::user_preparation_recoverable_on(*connection, InteractionId{next_interaction()});
  ASSERT_TRUE(plain) << plain.error().display();
  // A missing invocation is answered with false, not with an error.
  EXPECT_FALSE(*plain);
}

}  // namespace node_runs_test
