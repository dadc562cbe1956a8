// The accepted-graph snapshot with its invocation inventory: the graph
// server's real answer for a conversation, read as it came and with the
// faults a graph server could make written into it (closures that answer
// other roots, a missing inventory, nulls, inconsistent single-call
// occupancy), and the read through the client with its request and limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/runtime/graph/invocation_inventory.h"
#include "runtime/graph/control_conversation.h"
#include "testing/failure_forwarder.h"

namespace vostrek::app_server {
namespace runtime_invocation_inventory_test {

using namespace std::chrono_literals;
using runtime::RuntimeClient;
using runtime_control_conversation::Conversation;
using runtime_control_conversation::Json;
using runtime_control_conversation::run;
using vostrek::testing::FailureForwarder;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;

// The forwarder tests use this route to pick out the closures request, whether to rewrite it, hang
// it or count it. The fixture posts to the same path directly.
const ScriptedRoute closures_route{"POST", "/api/control/accepted-closures"};

graph::NodeId node_of(std::int64_t id) { return graph::NodeId::unchecked(id); }

// A snapshot in one line: each closure's node (or "-"), then the counts and
// the exhausted ids ("none" when absent).
std::string summary(const graph::ConversationGraphSnapshot& snapshot) {
  // For closures 4, null and 6, one invocation and one exhausted action 9 with its source, this
  // gives "closures 4 - 6; invocations 1; bound 0; exhausted 9; sources 1". An empty exhausted
  // list leaves the bare word "exhausted", while an absent one gives "exhausted none", so the two
  // stay distinguishable.
  std::string out = "closures";
  for (const auto& closure : snapshot.closures) out += " " + (closure ? closure->node_id.to_string() : "-");
  out += "; invocations " + std::to_string(snapshot.invocations.size());
  out += "; bound " + std::to_string(snapshot.bound_inputs.size());
  out += "; exhausted";
  if (!snapshot.exhausted_action_ids) {
    out += " none";
  } else {
    for (const auto id : *snapshot.exhausted_action_ids) out += " " + id.to_string();
  }
  out += "; sources ";
  // Only the number of sources is shown, so a present but empty list reads "0" and an absent one
  // "none".
  out += snapshot.exhausted_action_sources ? std::to_string(snapshot.exhausted_action_sources->size()) : "none";
  return out;
}

// Folds a value or an error into one string, so that a table row can hold either outcome in a
// single expected column.
std::string shown(const runtime::RuntimeResult<graph::ConversationGraphSnapshot>& result) {
  return result ? summary(*result) : result.error().to_string();
}

// Runs the tests against one authored conversation and one parsed answer, both made once for the
// suite. Tests must leave them unchanged and work on copies, or a later test would see the edits.
class RuntimeInvocationInventory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    conversation_ = new Conversation();
    // On this early return three_roots_ stays null, so a test body may run only when failure is
    // empty, which SetUp checks.
    if (!conversation_->author()) return;
    // The graph server's answer for [first, pending, runner], as it came.
    const std::string body =
        Json{{"interactionNodeIds", {conversation_->first, conversation_->pending, conversation_->runner}}}.dump();
    // The order of the roots in the body fixes the order of the closures in the answer. The edits
    // below rely on it: index 0 is first, index 1 is pending, which comes back null, and index 2
    // is the runner.
    const auto answer = conversation_->server.control("POST", "/api/control/accepted-closures", body);
    // No answer at all and an answer with another status end up in the same failure text. Nothing
    // is asserted here; SetUp reports it for each test.
    if (!answer || answer->status != 200) {
      conversation_->failure = "the accepted closures: " + (answer ? answer->body : std::string("no answer"));
      return;
    }
    three_roots_ = new Json(Json::parse(answer->body));
  }
  static void TearDownTestSuite() {
    // Either pointer may still be null if the setup stopped early; delete accepts that.
    delete three_roots_;
    three_roots_ = nullptr;
    delete conversation_;
    conversation_ = nullptr;
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, which is what lets the bodies
  // dereference the shared pointers without checking them.
  void SetUp() override { ASSERT_TRUE(conversation_->failure.empty()) << conversation_->failure; }

  const Conversation& c() const { return *conversation_; }
  // Same order as the roots in the request of SetUpTestSuite. The reader compares closures with
  // roots by position, so the two must change together.
  std::vector<graph::NodeId> roots() const { return {node_of(c().first), node_of(c().pending), node_of(c().runner)}; }
  // The summary expected of the unedited answer: a dash for pending, which has no accepted
  // closure, and the invoke action as the one exhausted id, with one source.
  std::string as_read() const {
    return "closures " + std::to_string(c().first) + " - " + std::to_string(c().runner) +
           "; invocations 1; bound 0; exhausted " + std::to_string(c().invoke) + "; sources 1";
  }

  // Static because GoogleTest builds a new fixture object for each test, while these have to
  // outlive them all.
  static Conversation* conversation_;
  static Json* three_roots_;
};

Conversation* RuntimeInvocationInventory::conversation_ = nullptr;
Json* RuntimeInvocationInventory::three_roots_ = nullptr;

// Each row edits a copy of the real answer and reads it against a list of roots, with the
// inventory demanded or not. The expected text is either a summary or the exact error.
TEST_F(RuntimeInvocationInventory, AnswerReadAgainstItsRoots) {
  const std::string mismatch = "runtime configuration error: Accepted closure snapshot does not match requested roots";
  const std::string omitted =
      "runtime configuration error: Runtime omitted authoritative Invocation inventory for a reusable-call snapshot";
  using Edit = std::function<void(Json&)>;
  const Edit as_it_came = [](Json&) {};
  // Removing a member and setting it to null are separate faults: without boundInputs the answer
  // reads as having none, but a null there is an error. Closures get no such leniency, and their
  // absence is reported like a null.
  const auto without = [](const char* member) { return Edit([member](Json& a) { a.erase(member); }); };
  const auto null_at = [](const char* member) { return Edit([member](Json& a) { a[member] = nullptr; }); };
  // The runner's closure declares reusable calls: its invoke action has an
  // invocation.
  const auto without_reusable_calls = [](Json& a) {
    // Both edits are needed. If the runner's closure still declared reusable calls, the missing
    // inventory would be refused even when it is not demanded.
    a.erase("invocations");
    a["closures"][2]["hasReusableInvocations"] = false;
  };
  struct Row {
    const char* name;
    Edit edit;
    std::vector<graph::NodeId> roots;  // empty: the three roots asked for
    // When true, a missing inventory is an error whatever the closures say. When false, it is an
    // error only if a closure has reusable calls.
    bool required;
    std::string expected;
  };
  const auto three = roots();
  // The same three ids, so the count agrees and only the comparison by position can find the
  // mismatch.
  const std::vector<graph::NodeId> reversed = {three[2], three[1], three[0]};
  // Here both roots match their closures by position, and only the count differs: three closures
  // for two roots.
  const std::vector<graph::NodeId> first_two = {three[0], three[1]};
  // Used with closure 0 set to null, so the closures are null, null, runner. A null carries no
  // node id to compare, hence position 0 passes although pending was asked for there, and the
  // repeated root is accepted too.
  const std::vector<graph::NodeId> pending_twice = {three[1], three[1], three[2]};
  const std::vector<Row> rows = {
      {"as it came", as_it_came, {}, true, as_read()},
      {"as it came, inventory not demanded", as_it_came, {}, false, as_read()},
      {"roots in another order", as_it_came, reversed, false, mismatch},
      {"one root fewer", as_it_came, first_two, false, mismatch},
      {"a closure fewer", [](Json& a) { a["closures"].erase(2); }, {}, false, mismatch},
      {"a null closure matches any root", [](Json& a) { a["closures"][0] = nullptr; }, pending_twice, true,
       "closures - - " + std::to_string(c().runner) + "; invocations 1; bound 0; exhausted " +
           std::to_string(c().invoke) + "; sources 1"},
      {"without closures", without("closures"), {}, false, "invalid type: null, expected a sequence"},
      {"closures as an object",
       [](Json& a) { a["closures"] = Json::object(); },
       {},
       false,
       "invalid type: map, expected a sequence"},
      {"without invocations, no closure with reusable calls",
       without_reusable_calls,
       {},
       false,
       "closures " + std::to_string(c().first) + " - " + std::to_string(c().runner) +
           "; invocations 0; bound 0; exhausted " + std::to_string(c().invoke) + "; sources 1"},
      {"without invocations, demanded", without("invocations"), {}, true, omitted},
      {"without invocations, a closure with reusable calls", without("invocations"), {}, false, omitted},
      {"null invocations", null_at("invocations"), {}, false, "invalid type: null, expected a sequence"},
      {"without bound inputs", without("boundInputs"), {}, true, as_read()},
      {"null bound inputs", null_at("boundInputs"), {}, true, "invalid type: null, expected a sequence"},
      {"without exhausted ids",
       without("exhaustedActionIds"),
       {},
       true,
       "closures " + std::to_string(c().first) + " - " + std::to_string(c().runner) +
           "; invocations 1; bound 0; exhausted none; sources 1"},
      {"null exhausted ids", null_at("exhaustedActionIds"), {}, true, "invalid type: null, expected a sequence"},
      {"null exhausted sources",
       null_at("exhaustedActionSources"),
       {},
       true,
       "invalid type: null, expected a sequence"},
      {"an exhausted id of zero",
       [](Json& a) { a["exhaustedActionIds"] = Json::array({0}); },
       {},
       true,
       "ActionId must be a positive integer"},
      {"a list instead of the object",
       [](Json& a) { a = Json::array({a}); },
       {},
       true,
       "invalid type: sequence, expected a map"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh copy for each row, so that one row's fault does not carry over into the next.
    Json answer = *three_roots_;
    row.edit(answer);
    // An empty list stands for the three roots, so a row in this table cannot ask for no roots at
    // all.
    const auto asked = row.roots.empty() ? three : row.roots;
    EXPECT_EQ(shown(runtime::read_conversation_graph_snapshot(answer, asked, row.required)), row.expected);
  }
}

// Occupancy is consistent when both lists are present, no action repeats, and both name the same
// actions in whatever order. Two empty lists meet this; an absent list does not.
TEST_F(RuntimeInvocationInventory, SingleCallOccupancyMustBeConsistent) {
  using Ids = std::optional<std::vector<std::int64_t>>;
  struct Row {
    const char* name;
    Ids ids;
    Ids sources;
    bool passes;
  };
  // Comparing lengths is not enough: ids 3, 5 against sources 3, 3 have equal lengths, yet 5 has
  // no source. Nor is equality enough: 3, 3 against 3, 3 is refused for the repeat.
  const std::vector<Row> rows = {
      {"both empty", std::vector<std::int64_t>{}, std::vector<std::int64_t>{}, true},
      {"the same ids in another order", std::vector<std::int64_t>{3, 5}, std::vector<std::int64_t>{5, 3}, true},
      {"ids absent", std::nullopt, std::vector<std::int64_t>{}, false},
      {"sources absent", std::vector<std::int64_t>{}, std::nullopt, false},
      {"both absent", std::nullopt, std::nullopt, false},
      {"ids repeated", std::vector<std::int64_t>{3, 3}, std::vector<std::int64_t>{3, 3}, false},
      {"a source fewer", std::vector<std::int64_t>{3, 5}, std::vector<std::int64_t>{3}, false},
      {"a source more", std::vector<std::int64_t>{3}, std::vector<std::int64_t>{3, 3}, false},
      {"other actions", std::vector<std::int64_t>{3}, std::vector<std::int64_t>{5}, false},
      {"same length, one id missing", std::vector<std::int64_t>{3, 5}, std::vector<std::int64_t>{3, 3}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    graph::ConversationGraphSnapshot snapshot;
    // A new snapshot has both optionals unset. The emplace makes a list present even when the row
    // has no ids to put in it, which keeps "empty" apart from "absent".
    if (row.ids) {
      snapshot.exhausted_action_ids.emplace();
      for (const auto id : *row.ids) snapshot.exhausted_action_ids->push_back(graph::ActionId::unchecked(id));
    }
    if (row.sources) {
      snapshot.exhausted_action_sources.emplace();
      for (const auto id : *row.sources) {
        // The node is derived from the action, 3 giving node 103, because the rows vary only the
        // actions.
        snapshot.exhausted_action_sources->push_back({graph::ActionId::unchecked(id), node_of(id + 100)});
      }
    }
    const auto checked = runtime::check_single_call_occupancy(snapshot);
    if (row.passes) {
      EXPECT_TRUE(checked) << checked.error().to_string();
    } else {
      // Fatal, because the next line reads the error, which exists only if the check failed.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().to_string(),
                "runtime configuration error: Runtime omitted authoritative single-call occupancy");
    }
  }
}

TEST_F(RuntimeInvocationInventory, LimitGrowsWithTheRoots) {
  struct Row {
    std::size_t roots;
    std::chrono::seconds limit;
  };
  // The limit is the base times the number of roots: 3 roots at 5s give 15s. No roots still get
  // one base limit, and 20000 roots get no more than 10000 do.
  const std::vector<Row> rows = {{0, 5s}, {1, 5s}, {3, 15s}, {10000, 50000s}, {20000, 50000s}};
  for (const Row& row : rows) {
    EXPECT_EQ(runtime::accepted_closures_timeout(5s, row.roots), row.limit) << row.roots << " roots";
  }
  // A base below one second is multiplied without being rounded to whole seconds.
  EXPECT_EQ(runtime::accepted_closures_timeout(100ms, 3), 300ms);
}

// Asks whether a source has no call recorded under a key, optionally narrowed to one action. False
// does not prove that a call exists: a source without an accepted closure also gives false, since
// absence cannot be established there.
TEST_F(RuntimeInvocationInventory, NativeInvocationAbsence) {
  const RuntimeClient client = runtime_control_conversation::client_on(c().server.port());
  const auto runner = node_of(c().runner);
  const auto invoke = graph::ActionId::unchecked(c().invoke);
  struct Row {
    const char* name;
    graph::NodeId source;
    std::optional<graph::ActionId> action;
    std::string key;
    bool absent;
  };
  // Keys are compared with case, so "K" is absent although "k" is recorded. The pending and first
  // rows differ only in the source, and show an unaccepted source against an accepted one without
  // calls.
  const std::vector<Row> rows = {
      {"the recorded call", runner, invoke, "k", false},
      {"any action under the key", runner, std::nullopt, "k", false},
      {"another key", runner, invoke, "K", true},
      {"another action", runner, graph::ActionId::unchecked(c().invoke + 1000), "k", true},
      {"a source without an accepted closure", node_of(c().pending), std::nullopt, "k", false},
      {"an accepted source with no calls", node_of(c().first), std::nullopt, "k", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto absent = run(runtime::native_invocation_absent(client, row.source, row.action, row.key));
    ASSERT_TRUE(absent) << absent.error().to_string();
    EXPECT_EQ(*absent, row.absent);
  }
}

TEST_F(RuntimeInvocationInventory, InventoryReadThroughTheClient) {
  // Stands between the client and the real graph server and records what passes. The client must
  // be built on the forwarder's port, or no request would be seen.
  FailureForwarder forwarder(c().server.port());
  const RuntimeClient client = runtime_control_conversation::client_on(forwarder.port());

  EXPECT_EQ(shown(run(runtime::local_invocation_inventory(client, roots()))), as_read());
  // With no roots the server still sends both occupancy lists, present and empty, so the read
  // succeeds with "sources 0" rather than "none".
  EXPECT_EQ(shown(run(runtime::local_invocation_inventory(client, {}))),
            "closures; invocations 0; bound 0; exhausted; sources 0");
  // The outer value is empty if the deadline passed, and otherwise holds the result of the read,
  // itself a value or an error. It must be tested before it is dereferenced.
  auto timed = run(runtime::local_invocation_inventory_within(client, roots(), std::chrono::steady_clock::now() + 30s));
  ASSERT_TRUE(timed) << "elapsed";
  EXPECT_EQ(shown(*timed), as_read());

  const auto seen = forwarder.requests(closures_route);
  // Three reads make three requests, so the read with no roots goes to the server as well. The
  // assertion is fatal because the lines below index into the list.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& request : seen) EXPECT_EQ(request.request.bearer, app_server::testing::graph_control_token);
  const Json asked = {{"interactionNodeIds", {c().first, c().pending, c().runner}}};
  EXPECT_EQ(seen[0].request.body, asked.dump());
  EXPECT_EQ(seen[1].request.body, R"({"interactionNodeIds":[]})");
}

// Occupancy is demanded by the inventory read only; the plain snapshot
// takes the same answer.
TEST_F(RuntimeInvocationInventory, OccupancyDemandedOnlyByTheInventory) {
  FailureForwarder forwarder(c().server.port());
  // Lets the real answer come through and drops one member, so that nothing else can account for
  // the error.
  forwarder.rewrite(closures_route, [](const auto&, ScriptedAnswer upstream) {
    Json answer = Json::parse(upstream.body);
    answer.erase("exhaustedActionSources");
    upstream.body = answer.dump();
    return upstream;
  });
  const RuntimeClient client = runtime_control_conversation::client_on(forwarder.port());
  EXPECT_EQ(shown(run(runtime::local_invocation_inventory(client, roots()))),
            "runtime configuration error: Runtime omitted authoritative single-call occupancy");
  // The same rewritten answer is accepted here, and the missing list shows up as "sources none".
  EXPECT_EQ(shown(run(runtime::conversation_graph_snapshot_with_inventory(client, roots(), false))),
            "closures " + std::to_string(c().first) + " - " + std::to_string(c().runner) +
                "; invocations 1; bound 0; "
                "exhausted " +
                std::to_string(c().invoke) + "; sources none");
}

TEST_F(RuntimeInvocationInventory, TimedInventoryElapses) {
  FailureForwarder forwarder(c().server.port());
  // The route never answers, so only the 100ms deadline can end the read.
  forwarder.on(closures_route, ScriptedAnswer::hung());
  const RuntimeClient client = runtime_control_conversation::client_on(forwarder.port());
  auto timed =
      run(runtime::local_invocation_inventory_within(client, roots(), std::chrono::steady_clock::now() + 100ms));
  // The message is built only when the expectation fails, that is, when timed holds a result, so
  // the dereferences in it have something to read.
  EXPECT_FALSE(timed) << "a result: " << (*timed ? summary(**timed) : (*timed).error().to_string());
}

}  // namespace runtime_invocation_inventory_test
}  // namespace vostrek::app_server
