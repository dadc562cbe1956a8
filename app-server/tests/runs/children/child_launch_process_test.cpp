// Child completions through both real binaries: the graph server runs
// child completions, the scripted harness lets its agents author them. A
// parent's agent, during its held completion, prepares a child on the graph
// server with its graph token and launches it with its broker token on the
// app server; the harness starts the child, whose own agent answers with
// the child's graph token, and reports its provider's end. The parent reads
// the child's result and finishes.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/child_world.h"
#include "fixtures/run_fixture.h"
#include "runs/control/control_world.h"
#include "testing/eventually.h"

namespace child_launch_process_test {

using namespace std::chrono_literals;
using vostrek::app_server::child_fixture::Answers;
using vostrek::app_server::child_fixture::ChildWorld;
using vostrek::app_server::child_fixture::execution_row;
using vostrek::app_server::child_fixture::Gate;
using vostrek::app_server::child_fixture::StartedChild;
using vostrek::app_server::run_fixture::GraphAgent;
using vostrek::app_server::run_fixture::Handed;
using vostrek::app_server::run_fixture::Json;
using vostrek::app_server::run_fixture::RunServer;
using vostrek::app_server::testing::RawResponse;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::SeenRequest;
using Rows = std::vector<std::string>;
namespace harness_routes = vostrek::testing::harness_routes;
namespace harness_answers = vostrek::testing::harness_answers;

constexpr std::string_view unauthorized_body = R"({"error":"A valid Vostrek desktop session is required."})";

// The launch, its replays and every refusal a parent's agent can meet,
// then the child's settlement, its attempt, its lease and its tokens.
TEST(ChildLaunchProcess, AParentLaunchesItsChildReadsItsResultAndTheChildIsSettled) {
  Answers seen;
  const auto keep = [&seen](const std::string& name, const std::optional<RawResponse>& answer) {
    seen.keep(name, answer);
  };
  std::int64_t foreign = 0;  // prepared by the first run, never launched
  std::int64_t child = 0;
  Gate launched;
  Gate checked;
  ChildWorld at;
  ASSERT_TRUE(at.world.server && at.world.selection);
  at.parent_work = [&](const Handed& agent, const std::string& broker) {
    if (at.runs == 1) {
      foreign = at.prepare_child(agent, "first");
      return;
    }
    // Refusals before any launch.
    keep("node 0 without a token",
         at.broker_call("POST", "/api/completions", {"Content-Type: application/json"}, R"({"interactionNode":0})"));
    keep("another member", at.broker_call("POST", "/api/completions",
                                          {"Authorization: Bearer " + broker, "Content-Type: application/json"},
                                          R"({"interactionNode":3,"x":1})"));
    const auto before = at.rows(
        "SELECT (SELECT count(*) FROM action_invocations)||'|'||(SELECT count(*) FROM "
        "interactions)||'|'||(SELECT count(*) FROM completion_executions)");
    keep("another parent's node", at.launch(broker, foreign));
    keep("another parent's node wrote", {});
    if (at.rows("SELECT (SELECT count(*) FROM action_invocations)||'|'||(SELECT count(*) FROM "
                "interactions)||'|'||(SELECT count(*) FROM completion_executions)") != before) {
      keep("another parent's node wrote", RawResponse{.status = 1, .headers = {}, .body = "rows changed"});
    }
    keep("another interaction's child", at.read(broker, foreign, "current"));
    keep("completion 0", at.read(broker, 0, "current"));

    // Two launches at once, then a third.
    child = at.prepare_child(agent, "second");
    auto one = std::async(std::launch::async, [&] { return at.launch(broker, child); });
    auto two = std::async(std::launch::async, [&] { return at.launch(broker, child); });
    keep("launch one", one.get());
    keep("launch two", two.get());
    keep("launch again", at.launch(broker, child));
    keep("result while active", at.read(broker, child, "result"));
    for (const auto& [name, query] :
         std::vector<std::pair<std::string, std::string>>{{"afterRevision -1", "?afterRevision=-1"},
                                                          {"afterRevision twice", "?afterRevision=1&afterRevision=2"},
                                                          {"another query member", "?afterRevision=1&x=2"}}) {
      keep(name, at.read(broker, child, "result", query));
    }
    struct Header {
      std::string name;
      std::vector<std::string> lines;
    };
    for (const auto& header :
         std::vector<Header>{{"no header", {}},
                             {"lower-case scheme", {"Authorization: bearer " + broker}},
                             {"two spaces", {"Authorization: Bearer  " + broker}},
                             {"scheme alone", {"Authorization: Bearer "}},
                             {"a finished run's token", {"Authorization: Bearer " + at.broker_tokens.at(0)}}}) {
      keep(header.name, at.broker_call("GET", "/api/completions/" + std::to_string(child) + "/current", header.lines));
    }
    launched.open();
    checked.wait(30s);
    // The parent waits for its child's result, revision by revision.
    const auto first = at.read(broker, child, "result");
    std::uint64_t head = 0;
    if (first && first->status == 202) head = Json::parse(first->body)["current"]["headRevision"].get<std::uint64_t>();
    for (int i = 0; i < 100; ++i) {
      const auto waited = at.read(broker, child, "result", "?afterRevision=" + std::to_string(head));
      if (!waited || waited->status != 202) {
        keep("result", waited);
        break;
      }
      head = Json::parse(waited->body)["current"]["headRevision"].get<std::uint64_t>();
    }
  };

  const auto message = at.follow_up("and get help with one");
  ASSERT_NE(message, 0);
  ASSERT_NE(foreign, 0);
  ASSERT_TRUE(launched.wait(60s));
  ASSERT_NE(child, 0);

  const auto status_of = [&seen](const std::string& name) { return seen.get(name); };
  EXPECT_EQ(status_of("node 0 without a token").status, 422);
  EXPECT_EQ(status_of("node 0 without a token").body,
            R"({"code":"invalid_input","error":"interactionNode must be a positive integer"})");
  EXPECT_EQ(status_of("another member").status, 422);
  EXPECT_FALSE(status_of("another member").body.starts_with("{")) << status_of("another member").body;
  EXPECT_EQ(status_of("another parent's node").status, 422);
  EXPECT_EQ(status_of("another parent's node").body,
            R"({"code":"invalid_input","error":"prepared completion does not belong to this execution"})");
  EXPECT_EQ(status_of("another parent's node wrote").status, 0) << "the refused launch wrote rows";
  EXPECT_EQ(status_of("another interaction's child").status, 422);
  EXPECT_NE(status_of("another interaction's child").body.find("completion does not belong to this execution"),
            std::string::npos);
  EXPECT_EQ(status_of("completion 0").status, 422);
  EXPECT_NE(status_of("completion 0").body.find("completion ID must be positive"), std::string::npos);

  // One launch started the child, the other was its replay or lost at
  // activation; a later one is a replay.
  const std::string answer = R"({"completionId":)" + std::to_string(child) + "}";
  const auto one = status_of("launch one");
  const auto two = status_of("launch two");
  EXPECT_EQ((one.status == 201) + (two.status == 201), 1) << one.body << " " << two.body;
  for (const auto& launch : {one, two}) {
    if (launch.status == 409) {
      EXPECT_NE(launch.body.find("recursive_launch_superseded"), std::string::npos) << launch.body;
    } else {
      EXPECT_EQ(launch.body, answer);
    }
  }
  EXPECT_EQ(status_of("launch again").status, 200);
  EXPECT_EQ(status_of("launch again").body, answer);
  EXPECT_EQ(status_of("result while active").status, 202) << status_of("result while active").body;
  EXPECT_TRUE(Json::parse(status_of("result while active").body, nullptr, false).contains("current"));
  for (const auto* name : {"afterRevision -1", "afterRevision twice", "another query member"}) {
    EXPECT_EQ(status_of(name).status, 400) << name << " " << status_of(name).body;
  }
  for (const auto* name : {"no header", "lower-case scheme", "two spaces", "scheme alone", "a finished run's token"}) {
    EXPECT_EQ(status_of(name).status, 401) << name;
    EXPECT_EQ(status_of(name).body, unauthorized_body) << name;
  }

  // One child row, attached with the harness's attachment, one start.
  const std::string child_text = at.child_interaction(child);
  ASSERT_FALSE(child_text.empty());
  const std::int64_t child_id = std::stoll(child_text);
  EXPECT_EQ(at.rows("SELECT count(*) FROM completion_executions WHERE graph_completion_id=" + std::to_string(child)),
            Rows{"1"});
  EXPECT_EQ(execution_row(at, child_id), ::testing::PrintToString(Rows{"attached|" + at.attachment}));
  EXPECT_EQ(at.world.harness.requests(harness_routes::start_invoked).size(), 1U);
  EXPECT_EQ(at.archive_blocked(at.thread), std::optional<bool>(true));

  // The child answers; the parent reads its root layer and finishes.
  at.child_may_answer.open();
  checked.open();
  ASSERT_TRUE(at.world.settled(message, "accepted")) << at.why(message);
  EXPECT_EQ(status_of("result").status, 200) << status_of("result").body << at.why(child);
  const Json root = Json::parse(status_of("result").body, nullptr, false);
  EXPECT_TRUE(root.is_object() && root.contains("layer") && root["layer"]["id"] == at.child_layer.load())
      << status_of("result").body;

  // The child is settled with its output and accepted; once its provider
  // ended its attempt is accepted after its graph writes, its lease went
  // back and both its tokens are dead.
  EXPECT_TRUE(vostrek::testing::eventually(
      [&] {
        return at.rows("SELECT completion_status FROM interactions WHERE id=" + std::to_string(child_id)) ==
               Rows{"accepted"};
      },
      30s))
      << at.world.status(child_id);
  EXPECT_EQ(at.rows("SELECT phase FROM completion_executions WHERE interaction_id=" + std::to_string(child_id)),
            Rows{"settled"});
  EXPECT_EQ(at.rows("SELECT settlement_json=completion_output_json FROM completion_executions JOIN interactions ON "
                    "interactions.id=interaction_id WHERE interaction_id=" +
                    std::to_string(child_id)),
            Rows{"1"});
  const std::string attempt_row =
      "SELECT outcome||'|'||effect_boundary FROM interaction_attempts WHERE interaction_id=" + std::to_string(child_id);
  EXPECT_TRUE(vostrek::testing::eventually([&] { return at.rows(attempt_row) == Rows{"accepted|graph_write"}; }, 30s))
      << ::testing::PrintToString(at.rows(attempt_row));
  StartedChild started;
  {
    std::lock_guard lock(at.mutex);
    ASSERT_EQ(at.started.size(), 1U);
    started = at.started[0];
  }
  ASSERT_FALSE(started.lease.empty());
  EXPECT_TRUE(vostrek::testing::eventually(
      [&] {
        for (const auto& release : at.world.harness.requests(harness_routes::release)) {
          if (release.path.ends_with("/execution-leases/" + started.lease)) return true;
        }
        return false;
      },
      30s));
  EXPECT_TRUE(
      vostrek::testing::eventually([&] { return at.world.graph.graph_status(started.graph_token) == 401; }, 30s));
  ASSERT_FALSE(started.broker_token.empty());
  EXPECT_TRUE(vostrek::testing::eventually(
      [&] {
        const auto read = at.read(started.broker_token, child, "current");
        return read && read->status == 401;
      },
      30s));
  EXPECT_TRUE(
      vostrek::testing::eventually([&] { return at.archive_blocked(at.thread) == std::optional<bool>(false); }, 30s));
}

// An agent's stop of its child: the inputs refused first, then one graph
// transition and a harness cancel; a repeat finds the first stop's receipt.
TEST(ChildLaunchProcess, AStoppedChildStopsOnceAndIsSettledFromTheGraph) {
  Answers seen;
  const auto keep = [&seen](const std::string& name, const std::optional<RawResponse>& answer) {
    seen.keep(name, answer);
  };
  std::int64_t child = 0;
  ChildWorld at;
  ASSERT_TRUE(at.world.server && at.world.selection);
  at.parent_work = [&](const Handed& agent, const std::string& broker) {
    if (at.runs == 1) return;
    child = at.prepare_child(agent, "stopped");
    keep("launch", at.launch(broker, child));
    const std::string target = "/api/completions/" + std::to_string(child) + "/stop";
    const std::string bearer = "Authorization: Bearer " + broker;
    keep("text/plain", at.broker_call("POST", target, {bearer, "Content-Type: text/plain"}, "stop"));
    keep("201 bytes", at.broker_call("POST", target, {bearer, "Content-Type: application/json"},
                                     Json{{"reason", std::string(201, 'r')}}.dump()));
    keep("U+0085", at.broker_call("POST", target, {bearer, "Content-Type: application/json"},
                                  Json{{"reason", "a\u0085b"}}.dump()));
    keep("200 bytes", at.broker_call("POST", target, {bearer, "Content-Type: application/json"},
                                     Json{{"reason", std::string(200, 'r')}}.dump()));
    keep("stop again", at.broker_call("POST", target, {bearer}));
    keep("result", at.read(broker, child, "result"));
  };

  const auto message = at.follow_up("and stop the helper");
  ASSERT_NE(message, 0);
  ASSERT_TRUE(at.world.settled(message, "accepted")) << at.why(message);
  ASSERT_NE(child, 0);
  const auto get = [&seen](const std::string& name) { return seen.get(name); };
  EXPECT_EQ(get("launch").status, 201) << get("launch").body;
  EXPECT_EQ(get("text/plain").status, 415);
  for (const auto* name : {"201 bytes", "U+0085"}) {
    EXPECT_EQ(get(name).status, 422) << name;
    EXPECT_EQ(get(name).body,
              R"({"code":"invalid_input","error":"stop reason must be at most 200 non-control characters"})")
        << name;
  }
  // The first stop that got through: one receipts lookup that found
  // nothing, one transition, one harness cancel.
  ASSERT_EQ(get("200 bytes").status, 200) << get("200 bytes").body;
  const Json first = Json::parse(get("200 bytes").body);
  EXPECT_EQ(first["lifecycle"], "stopped");
  EXPECT_EQ(first["completionId"], child);
  EXPECT_EQ(first["reason"], std::string(200, 'r'));
  EXPECT_EQ(first["cancelled"], true);
  ASSERT_EQ(get("stop again").status, 200) << get("stop again").body;
  const Json again = Json::parse(get("stop again").body);
  EXPECT_EQ(again["lifecycle"], "stopped");
  EXPECT_EQ(again["revision"], first["revision"]);
  EXPECT_EQ(again["reason"], "");
  const std::string graph_path = "/api/control/interactions/" + std::to_string(child) + "/current";
  EXPECT_EQ(at.world.graph.forwarder->requests({"POST", graph_path + "/transitions"}).size(), 1U);
  const auto receipts = at.world.graph.forwarder->requests({"POST", graph_path + "/receipts"});
  ASSERT_EQ(receipts.size(), 2U);
  EXPECT_EQ(receipts[0].status, 404U);
  EXPECT_EQ(receipts[1].status, 200U);
  std::size_t cancels = 0;
  for (const auto& cancel : at.world.harness.requests(harness_routes::cancel)) {
    cancels += cancel.query == "completionId=" + std::to_string(child);
  }
  EXPECT_GE(cancels, 2U);

  // The result of a stopped child.
  ASSERT_EQ(get("result").status, 409) << get("result").body;
  const Json result = Json::parse(get("result").body);
  EXPECT_EQ(result["completionId"], child);
  EXPECT_EQ(result["lifecycle"], "stopped");
  EXPECT_TRUE(result.contains("current") && result.contains("reason")) << get("result").body;

  // The observers settle it from the graph: the row settled, the run over.
  const std::string id = at.child_interaction(child);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(vostrek::testing::eventually(
      [&] { return at.rows("SELECT phase FROM completion_executions WHERE interaction_id=" + id) == Rows{"settled"}; },
      30s))
      << execution_row(at, std::stoll(id));
  const auto status = at.rows("SELECT completion_status FROM interactions WHERE id=" + id);
  ASSERT_EQ(status.size(), 1U);
  EXPECT_TRUE(status[0] == "stopped" || status[0] == "failed") << status[0];
}

// A start the harness refuses: the launch answers the failure and the
// cleanup fails the child's graph completion, settles it, cancels it at the
// harness, ends its attempt and discards its preparation.
TEST(ChildLaunchProcess, AChildWhoseStartFailsIsFailedSettledCancelledAndDiscarded) {
  std::mutex seen_mutex;
  std::optional<RawResponse> launched;
  std::int64_t child = 0;
  ChildWorld at;
  ASSERT_TRUE(at.world.server && at.world.selection);
  at.start_fails = true;
  at.parent_work = [&](const Handed& agent, const std::string& broker) {
    if (at.runs == 1) return;
    child = at.prepare_child(agent, "unstarted");
    auto answer = at.launch(broker, child);
    std::lock_guard lock(seen_mutex);
    launched = std::move(answer);
  };
  const auto message = at.follow_up("and get help that never starts");
  ASSERT_NE(message, 0);
  ASSERT_TRUE(at.world.settled(message, "accepted")) << at.why(message);
  ASSERT_NE(child, 0);
  {
    std::lock_guard lock(seen_mutex);
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->status, 500) << launched->body;
  }
  const std::string id = at.child_interaction(child);
  ASSERT_FALSE(id.empty());

  // The graph completion failed under the start's key.
  EXPECT_TRUE(vostrek::testing::eventually([&] { return at.graph_state(child).starts_with("failed|"); }, 30s));
  EXPECT_TRUE(at.transition_with(child, {"\"recursive-provider-start:" + id + "\"", "provider_start_failed"}));
  // Settled and failed in the product database, cancelled at the harness,
  // its attempt over and its graph token dead.
  EXPECT_TRUE(vostrek::testing::eventually(
      [&] { return at.rows("SELECT phase FROM completion_executions WHERE interaction_id=" + id) == Rows{"settled"}; },
      30s))
      << execution_row(at, std::stoll(id));
  EXPECT_EQ(at.rows("SELECT completion_status FROM interactions WHERE id=" + id), Rows{"failed"});
  EXPECT_TRUE(vostrek::testing::eventually([&] { return at.cancel_sent(child); }, 30s));
  EXPECT_TRUE(vostrek::testing::eventually(
      [&] {
        return at.rows("SELECT count(*) FROM interaction_attempts WHERE outcome='running' AND interaction_id=" + id) ==
               Rows{"0"};
      },
      30s));
  StartedChild refused;
  {
    std::lock_guard lock(at.mutex);
    ASSERT_EQ(at.refused_starts.size(), 1U);
    refused = at.refused_starts[0];
  }
  EXPECT_TRUE(
      vostrek::testing::eventually([&] { return at.world.graph.graph_status(refused.graph_token) == 401; }, 30s));
}

// A provider that ends while the child's graph completion is still active:
// the graph completion is failed as exited without return and the child is
// settled from it.
TEST(ChildLaunchProcess, AProviderThatEndsWithoutReturningFailsItsChild) {
  std::int64_t child = 0;
  std::atomic<int> launch_status{0};
  ChildWorld at;
  ASSERT_TRUE(at.world.server && at.world.selection);
  at.provider_exits = true;
  at.parent_work = [&](const Handed& agent, const std::string& broker) {
    if (at.runs == 1) return;
    child = at.prepare_child(agent, "exiting");
    const auto answer = at.launch(broker, child);
    launch_status = answer ? answer->status : -1;
  };
  const auto message = at.follow_up("and get help that gives up");
  ASSERT_NE(message, 0);
  ASSERT_TRUE(at.world.settled(message, "accepted")) << at.why(message);
  ASSERT_NE(child, 0);
  EXPECT_EQ(launch_status.load(), 201);
  const std::string id = at.child_interaction(child);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(vostrek::testing::eventually(
      [&] { return at.graph_state(child) == "failed|provider_exited_without_return"; }, 30s));
  EXPECT_TRUE(at.transition_with(child, {"\"recursive-provider-exit:" + id + "\""}));
  EXPECT_TRUE(vostrek::testing::eventually(
      [&] {
        return at.rows(
                   "SELECT phase||'|'||COALESCE(safe_reason,'-') FROM completion_executions WHERE "
                   "interaction_id=" +
                   id) == Rows{"settled|provider_exited_without_return"};
      },
      30s))
      << execution_row(at, std::stoll(id));
  EXPECT_EQ(at.rows("SELECT completion_status FROM interactions WHERE id=" + id), Rows{"failed"});
  EXPECT_TRUE(vostrek::testing::eventually(
      [&] {
        return at.rows("SELECT count(*) FROM interaction_attempts WHERE outcome='running' AND interaction_id=" + id) ==
               Rows{"0"};
      },
      30s));
}

// The app server killed after a child settled while its provider still
// ran: the next start takes the unwinding child up, waits for its
// provider's end, ends its attempt and gives its lease back.
TEST(ChildLaunchProcess, AKillAfterTheSettlementLeavesTheAttemptToTheNextStart) {
  std::int64_t child = 0;
  std::atomic<int> launch_status{0};
  ChildWorld at;
  ASSERT_TRUE(at.world.server && at.world.selection);
  at.provider_lingers = true;
  at.child_may_answer.open();
  at.parent_work = [&](const Handed& agent, const std::string& broker) {
    if (at.runs == 1) return;
    child = at.prepare_child(agent, "unwinding");
    const auto answer = at.launch(broker, child);
    launch_status = answer ? answer->status : -1;
  };
  const auto message = at.follow_up("and get help");
  ASSERT_NE(message, 0);
  ASSERT_TRUE(at.world.settled(message, "accepted")) << at.why(message);
  ASSERT_EQ(launch_status.load(), 201);
  const std::string id = at.child_interaction(child);
  ASSERT_FALSE(id.empty());
  const std::string unwinding =
      "SELECT e.phase||'|'||i.completion_status||'|'||a.outcome FROM completion_executions e JOIN interactions i ON "
      "i.id=e.interaction_id JOIN interaction_attempts a ON a.interaction_id=i.id WHERE i.id=" +
      id;
  ASSERT_TRUE(vostrek::testing::eventually([&] { return at.rows(unwinding) == Rows{"settled|accepted|running"}; }, 30s))
      << ::testing::PrintToString(at.rows(unwinding));
  StartedChild started;
  {
    std::lock_guard lock(at.mutex);
    ASSERT_EQ(at.started.size(), 1U);
    started = at.started[0];
  }

  at.world.server->restart(SIGKILL);
  at.world.file.emplace(at.world.server->folder().data());
  at.provider_lingers = false;
  EXPECT_TRUE(
      vostrek::testing::eventually([&] { return at.rows(unwinding) == Rows{"settled|accepted|accepted"}; }, 30s))
      << ::testing::PrintToString(at.rows(unwinding));
  ASSERT_FALSE(started.lease.empty());
  EXPECT_TRUE(vostrek::testing::eventually(
      [&] {
        for (const auto& release : at.world.harness.requests(harness_routes::release)) {
          if (release.path.ends_with("/execution-leases/" + started.lease)) return true;
        }
        return false;
      },
      30s));
}

// The user presses the invoke action whose child an agent launched, while
// the child's provider runs: the answer is the agent's invocation, which
// the press does not start, and it shows the provider running.
TEST(ChildLaunchProcess, AnInvocationOfAnAgentsChildShowsItsProviderRunning) {
  ChildWorld at;
  ASSERT_TRUE(at.world.server && at.world.selection);
  const auto message = at.follow_up_launching("and get help while I watch", "watched");
  ASSERT_NE(message, 0);
  ASSERT_EQ(at.launch_status.load(), 201) << at.launch_body;
  const std::int64_t child = at.launched_child;
  const std::string id = at.child_interaction(child);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(
      vostrek::testing::eventually([&] { return at.archive_blocked(at.thread) == std::optional<bool>(true); }, 30s));

  // Pressed as the single-use action of a source without a contract, which
  // answers the invocation already made of it: the agent's, kept as such a
  // call, as start-up keeps older agents' calls.
  at.world.file->exec("UPDATE action_invocations SET invocation_key='legacy' WHERE result_interaction_id=" + id);
  const std::string parent_node =
      at.rows("SELECT graph_node_id FROM interactions WHERE id=" + std::to_string(message)).at(0);
  const vostrek::testing::ScriptedRoute metadata{"GET", "/api/control/interactions/" + parent_node};
  at.world.graph.forwarder->rewrite(metadata, [](const SeenRequest&, ScriptedAnswer upstream) {
    Json body = Json::parse(upstream.body, nullptr, false);
    if (body.is_object()) body["hasCompletionContract"] = false;
    upstream.body = body.dump();
    return upstream;
  });
  const auto invoked = at.world.server->request("POST",
                                                "/api/threads/" + std::to_string(at.thread) + "/interactions/" +
                                                    std::to_string(message) + "/actions/" +
                                                    std::to_string(at.invoke_action.load()) + "/invoke",
                                                {vostrek::app_server::testing::write_cookie});
  at.world.graph.forwarder->reset(metadata);
  ASSERT_TRUE(invoked);
  EXPECT_EQ(invoked->status, 200) << invoked->body;
  const Json answer = Json::parse(invoked->body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << invoked->body;
  EXPECT_EQ(answer["created"], false);
  const Json& invocation = answer["invocation"];
  EXPECT_EQ(invocation.value("resultInteractionId", std::int64_t{0}), std::stoll(id)) << invoked->body;
  EXPECT_EQ(invocation.value("agentInvoked", false), true) << invoked->body;
  EXPECT_EQ(invocation.value("providerRunning", false), true) << invoked->body;
  EXPECT_EQ(at.world.harness.requests(harness_routes::start_invoked).size(), 1U);

  // The child answers and ends; the server ends as the host ends it.
  at.child_may_answer.open();
  EXPECT_TRUE(vostrek::testing::eventually(
      [&] { return at.rows("SELECT completion_status FROM interactions WHERE id=" + id) == Rows{"accepted"}; }, 60s))
      << at.why(std::stoll(id));
  EXPECT_TRUE(
      vostrek::testing::eventually([&] { return at.archive_blocked(at.thread) == std::optional<bool>(false); }, 30s));
  EXPECT_EQ(at.world.server->process().end_fault(), "");
}

// The read of a child right after the launch claimed it fails: the launch
// is refused and leaves the claimed child to the refused-launch cleanup,
// whose retries name each error by its answer's "error" text, and which
// fails the child on both sides once the store and the graph answer.
TEST(ChildLaunchProcess, AChildUnreadableAfterItsClaimIsLeftToTheRefusedLaunchCleanup) {
  std::atomic<std::int64_t> child{0};
  Answers seen;
  Gate launched;
  Gate repaired;
  ChildWorld at;
  ASSERT_TRUE(at.world.server && at.world.selection);
  at.parent_work = [&](const Handed& agent, const std::string& broker) {
    if (at.runs == 1) return;
    child = at.prepare_child(agent, "unread");
    // The claim of an agent's unbound child leaves its row unreadable: a
    // model family below 1.
    at.world.file->exec(
        "CREATE TRIGGER unreadable_child AFTER UPDATE OF completion_status ON interactions "
        "WHEN NEW.completion_status='submitted' AND NEW.graph_node_id IS NULL AND NEW.model_family_id>0 "
        "AND NEW.id IN (SELECT result_interaction_id FROM action_invocations WHERE agent_invoked=1) "
        "BEGIN UPDATE interactions SET model_family_id=-model_family_id WHERE id=NEW.id; END");
    // The cleanup's first read of the child's graph current is refused.
    at.world.graph.forwarder->on({"GET", "/api/control/interactions/" + std::to_string(child.load()) + "/current"},
                                 ScriptedAnswer::json(409, R"({"error":"the graph is busy"})"), 1);
    seen.keep("launch", at.launch(broker, child));
    launched.open();
    // The parent ends only once its thread reads again.
    repaired.wait(60s);
  };
  const auto message = at.follow_up("and get help that cannot be read");
  ASSERT_NE(message, 0);
  ASSERT_TRUE(launched.wait(60s));
  EXPECT_EQ(seen.get("launch").status, 500) << seen.get("launch").body;
  // Unbound: found by its invocation.
  const auto found = at.rows(
      "SELECT result_interaction_id FROM action_invocations WHERE agent_invoked=1 AND "
      "prepared_graph_node_id=" +
      std::to_string(child.load()));
  ASSERT_EQ(found.size(), 1U);
  const std::string id = found[0];
  const std::string retry = "recursive completion " + std::to_string(child.load()) + " refused-launch cleanup retry: ";
  EXPECT_TRUE(at.logged(retry)) << at.why(std::stoll(id));

  at.world.file->exec(
      "DROP TRIGGER unreadable_child;UPDATE interactions SET model_family_id=-model_family_id WHERE id=" + id +
      " AND model_family_id<0");
  EXPECT_TRUE(at.logged(retry + "the graph is busy")) << ::testing::PrintToString(at.lines);
  repaired.open();
  EXPECT_TRUE(vostrek::testing::eventually(
      [&] {
        return at.rows("SELECT completion_status||'|'||COALESCE(completion_error,'-') FROM interactions WHERE id=" +
                       id) == Rows{"failed|preparation_failed"};
      },
      30s))
      << at.why(std::stoll(id));
  EXPECT_TRUE(vostrek::testing::eventually([&] { return at.graph_state(child) == "failed|preparation_failed"; }, 30s))
      << at.graph_state(child);
  EXPECT_TRUE(at.transition_with(child, {"\"recursive-launch-refused:" + id + "\""}));
  EXPECT_TRUE(at.world.settled(message, "accepted")) << at.why(message);
  EXPECT_EQ(at.world.server->process().end_fault(), "");
}

// The value of `name` in a query ("a=1&b=2"), 0 when absent.
std::int64_t query_number(const std::string& query, std::string_view name) {
  const std::string key = std::string(name) + "=";
  for (std::size_t at = 0; at < query.size();) {
    const std::size_t end = std::min(query.find('&', at), query.size());
    if (query.compare(at, key.size(), key) == 0)
      return std::stoll(query.substr(at + key.size(), end - at - key.size()));
    at = end + 1;
  }
  return 0;
}

// A child whose projections cannot be read, cycle after cycle: after the
// twentieth failed read its graph completion is failed under the
// observation's own key and the child is cancelled; once reads come back it
// is settled from the failed graph.
TEST(ChildLaunchProcess, AChildWhoseProjectionsCannotBeReadIsFailedAndCancelled) {
  const vostrek::testing::ScriptedRoute projections{"POST", "/api/control/current-projections"};
  std::atomic<std::int64_t> child{0};
  std::atomic<int> launch_status{0};
  ChildWorld at;
  ASSERT_TRUE(at.world.server && at.world.selection);
  const auto asked = [](std::int64_t node) { return "\"completionIds\":[" + std::to_string(node) + "]"; };
  at.parent_work = [&](const Handed& agent, const std::string& broker) {
    if (at.runs == 1) return;
    const std::int64_t node = at.prepare_child(agent, "unobserved");
    child = node;
    at.world.graph.forwarder->rewrite(projections, [text = asked(node)](const SeenRequest& seen, ScriptedAnswer real) {
      if (seen.body.find(text) == std::string::npos) return real;
      return ScriptedAnswer::json(500, R"({"error":"projections unavailable"})");
    });
    const auto answer = at.launch(broker, node);
    launch_status = answer ? answer->status : -1;
  };
  const auto message = at.follow_up("and get help nobody can watch");
  ASSERT_NE(message, 0);
  ASSERT_TRUE(at.world.settled(message, "accepted")) << at.why(message);
  ASSERT_EQ(launch_status.load(), 201);
  const std::string id = at.child_interaction(child);
  ASSERT_FALSE(id.empty());

  EXPECT_TRUE(at.logged("recursive completion " + std::to_string(child) + " could not be observed: "))
      << at.why(std::stoll(id));
  EXPECT_TRUE(
      vostrek::testing::eventually([&] { return at.graph_state(child) == "failed|graph_observation_failed"; }, 30s))
      << at.graph_state(child);
  EXPECT_TRUE(at.transition_with(child, {"\"recursive-observation-failed:" + id + "\"", "graph_observation_failed"}));
  EXPECT_TRUE(vostrek::testing::eventually([&] { return at.cancel_sent(child); }, 30s));
  std::size_t failed_reads = 0;
  for (const auto& read : at.world.graph.forwarder->requests(projections)) {
    failed_reads += read.status == 500 && read.request.body.find(asked(child)) != std::string::npos;
  }
  EXPECT_GE(failed_reads, 20U);

  at.world.graph.forwarder->reset(projections);
  EXPECT_TRUE(vostrek::testing::eventually(
      [&] {
        return at.rows(
                   "SELECT e.phase||'|'||i.completion_status FROM completion_executions e JOIN interactions i ON "
                   "i.id=e.interaction_id WHERE i.id=" +
                   id) == Rows{"settled|failed"};
      },
      30s))
      << execution_row(at, std::stoll(id));
}

// A child whose approval log cannot be read twenty times in a row while its
// provider runs: its graph completion is failed as unobservable approvals
// and the child is cancelled.
TEST(ChildLaunchProcess, AChildWhoseApprovalsCannotBeReadIsFailedAndCancelled) {
  std::atomic<std::int64_t> child{0};
  std::atomic<int> launch_status{0};
  Gate launched;
  ChildWorld at;
  ASSERT_TRUE(at.world.server && at.world.selection);
  at.child_approvals = [](const SeenRequest&) {
    return ScriptedAnswer::json(500, R"({"error":"approvals unavailable"})");
  };
  at.parent_work = [&](const Handed& agent, const std::string& broker) {
    if (at.runs == 1) return;
    child = at.prepare_child(agent, "unapproved");
    const auto answer = at.launch(broker, child);
    launch_status = answer ? answer->status : -1;
    launched.open();
  };
  const auto message = at.follow_up("and get help whose approvals are lost");
  ASSERT_NE(message, 0);
  ASSERT_TRUE(launched.wait(60s));
  ASSERT_EQ(launch_status.load(), 201);
  const std::string id = at.child_interaction(child);
  ASSERT_FALSE(id.empty());
  at.approving_child = std::stoll(id);

  EXPECT_TRUE(at.logged("recursive completion " + std::to_string(child) + " approvals could not be read: "))
      << at.why(std::stoll(id));
  EXPECT_TRUE(
      vostrek::testing::eventually([&] { return at.graph_state(child) == "failed|approval_observation_failed"; }, 30s))
      << at.graph_state(child);
  EXPECT_TRUE(at.transition_with(child, {"\"recursive-approval-failed:" + id + "\"", "approval_observation_failed"}));
  EXPECT_TRUE(vostrek::testing::eventually([&] { return at.cancel_sent(child); }, 30s));
  EXPECT_TRUE(at.world.settled(message, "accepted")) << at.why(message);
}

// A launch refused after it claimed the child, whose graph failure the
// graph server does not take at first: the product side is failed at once
// and marked as owing the graph its failure; the cleanup retries the graph
// until the transition is forwarded, then the debt is cleared.
TEST(ChildLaunchProcess, ARefusedLaunchFailsItsChildAndRetriesTheGraphUntilItIsForwarded) {
  const vostrek::testing::ScriptedRoute creation{"POST", "/api/control/interactions"};
  std::atomic<std::int64_t> child{0};
  std::atomic<int> launch_status{0};
  ChildWorld at;
  ASSERT_TRUE(at.world.server && at.world.selection);
  at.parent_work = [&](const Handed& agent, const std::string& broker) {
    if (at.runs == 1) return;
    const std::int64_t node = at.prepare_child(agent, "refused");
    child = node;
    at.world.graph.forwarder->on(ChildWorld::transitions_of(node),
                                 ScriptedAnswer::json(500, R"({"error":"transitions unavailable"})"));
    at.world.graph.forwarder->on(creation, ScriptedAnswer::json(409, R"({"error":"interaction refused"})"), 1);
    const auto answer = at.launch(broker, node);
    launch_status = answer ? answer->status : -1;
  };
  const auto message = at.follow_up("and get help that is refused");
  ASSERT_NE(message, 0);
  ASSERT_TRUE(at.world.settled(message, "accepted")) << at.why(message);
  EXPECT_GE(launch_status.load(), 400);
  const std::string id = at.child_interaction(child);
  ASSERT_FALSE(id.empty());
  const std::string product_side =
      "SELECT i.completion_status||'|'||COALESCE(i.completion_error,'-')||'|'||ai.graph_failure_pending FROM "
      "interactions i JOIN action_invocations ai ON ai.result_interaction_id=i.id WHERE i.id=" +
      id;

  EXPECT_TRUE(
      vostrek::testing::eventually([&] { return at.rows(product_side) == Rows{"failed|preparation_failed|1"}; }, 30s))
      << ::testing::PrintToString(at.rows(product_side));
  EXPECT_TRUE(at.logged("recursive completion " + std::to_string(child) + " refused-launch graph retry: "))
      << at.why(std::stoll(id));
  EXPECT_EQ(at.rows(product_side), Rows{"failed|preparation_failed|1"});
  EXPECT_TRUE(at.graph_state(child).starts_with("active|")) << at.graph_state(child);

  at.world.graph.forwarder->reset(ChildWorld::transitions_of(child));
  EXPECT_TRUE(
      vostrek::testing::eventually([&] { return at.rows(product_side) == Rows{"failed|preparation_failed|0"}; }, 30s))
      << ::testing::PrintToString(at.rows(product_side));
  EXPECT_EQ(at.graph_state(child), "failed|preparation_failed");
  EXPECT_TRUE(at.transition_with(child, {"\"recursive-launch-refused:" + id + "\"", "preparation_failed"}));
  EXPECT_TRUE(at.world.harness.requests(harness_routes::start_invoked).empty());
}

// An action the user invoked before its agent launched it as a child: the
// launch is refused as the user's and writes nothing.
TEST(ChildLaunchProcess, AnActionTheUserInvokedFirstIsNotLaunchedAsAChild) {
  std::atomic<std::int64_t> child{0};
  Gate prepared;
  Gate invoked;
  Gate launched;
  Gate restored;
  std::mutex seen_mutex;
  std::optional<RawResponse> launch;
  ChildWorld at;
  ASSERT_TRUE(at.world.server && at.world.selection);
  at.parent_work = [&](const Handed& agent, const std::string& broker) {
    if (at.runs == 1) return;
    child = at.prepare_child(agent, "owned");
    prepared.open();
    invoked.wait(30s);
    auto answer = at.launch(broker, child);
    {
      std::lock_guard lock(seen_mutex);
      launch = std::move(answer);
    }
    launched.open();
    restored.wait(30s);
  };
  const auto message = at.follow_up("and get help the user asked for already");
  ASSERT_NE(message, 0);
  ASSERT_TRUE(prepared.wait(60s));
  ASSERT_NE(child, 0);
  // The user's reservation of the same call, as the invoke route records
  // it from an accepted source: a result interaction and an invocation
  // that is not the agent's. The parent reads as accepted while the launch
  // runs (a reservation of a source still running would be the agent's).
  const std::string thread = std::to_string(at.thread);
  const std::string parent = std::to_string(message);
  at.world.file->exec(
      "INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status) VALUES (" + thread +
      ",(SELECT max(sequence)+1 FROM interactions WHERE thread_id=" + thread +
      "),'Help with this part','1000','not_started');"
      "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
      "graph_lease_required,authoritative,agent_invoked,invocation_key,prepared_graph_node_id) VALUES (" +
      parent + "," + std::to_string(at.invoke_action.load()) + ",last_insert_rowid(),'1000',1,1,0,'owned'," +
      std::to_string(child.load()) + ");UPDATE interactions SET completion_status='accepted' WHERE id=" + parent);
  const std::string written =
      "SELECT (SELECT count(*) FROM action_invocations)||'|'||(SELECT count(*) FROM interactions)||'|'||(SELECT "
      "count(*) FROM completion_executions)||'|'||(SELECT group_concat(agent_invoked||'/'||"
      "COALESCE(prepared_graph_node_id,'-')) FROM action_invocations)";
  const auto before = at.rows(written);
  invoked.open();
  ASSERT_TRUE(launched.wait(60s));
  const auto after = at.rows(written);
  at.world.file->exec("UPDATE interactions SET completion_status='running' WHERE id=" + parent);
  restored.open();
  {
    std::lock_guard lock(seen_mutex);
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->status, 409) << launch->body;
    EXPECT_EQ(Json::parse(launch->body, nullptr, false).value("code", ""), "invocation_owned_by_user") << launch->body;
  }
  EXPECT_EQ(after, before);
  EXPECT_TRUE(at.world.harness.requests(harness_routes::start_invoked).empty());
  EXPECT_TRUE(at.world.settled(message, "accepted")) << at.why(message);
}

// Two approval requests of a child still open when its provider ends (its
// graph completion held active): while the harness still reports them the
// approval observer waits out its drain, then closes both for the host and
// the child runs again; a harness that no longer knows them (404) closes
// them at once, long before the drain.
TEST(ChildLaunchProcess, ApprovalsOpenAtTheProvidersEndAreClosedForTheHost) {
  struct Case {
    std::string name;
    std::string drain_ms;
    bool forgotten;  // the harness answers 404 once the provider ended
  };
  for (const Case& c :
       {Case{"still reported, a short drain", "1500", false}, Case{"a 404, a drain never reached", "600000", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<std::int64_t> child{0};
    std::atomic<int> launch_status{0};
    Gate launched;
    ChildWorld at({"VOSTREK_CHILD_APPROVAL_DRAIN_MS=" + c.drain_ms});
    ASSERT_TRUE(at.world.server && at.world.selection);
    at.child_approvals = [&at, forgotten = c.forgotten](const SeenRequest& seen) {
      const std::string session = "hs-" + ChildWorld::thread_of(seen);
      if (forgotten && at.provider_exits) return ScriptedAnswer::json(404, R"({"error":"unknown completion"})");
      const auto request = [&](std::string_view request_id) {
        return vostrek::app_server::run_fixture::command_approval_request(
            request_id, std::stoll(ChildWorld::thread_of(seen)), query_number(seen.query, "interactionId"),
            "call-child", session);
      };
      const std::int64_t after = query_number(seen.query, "after");
      Json events = Json::array();
      if (after < 1) events.push_back({{"type", "requested"}, {"sequence", 1}, {"request", request("r1")}});
      if (after < 2) events.push_back({{"type", "requested"}, {"sequence", 2}, {"request", request("r2")}});
      return harness_answers::approval_snapshot(session, 2, events.dump(),
                                                Json::array({request("r1"), request("r2")}).dump());
    };
    at.parent_work = [&](const Handed& agent, const std::string& broker) {
      if (at.runs == 1) return;
      child = at.prepare_child(agent, "approving");
      // The graph completion stays active: nothing settles the child
      // before its approvals are closed.
      at.world.graph.forwarder->on(ChildWorld::transitions_of(child),
                                   ScriptedAnswer::json(500, R"({"error":"transitions unavailable"})"));
      const auto answer = at.launch(broker, child);
      launch_status = answer ? answer->status : -1;
      launched.open();
    };
    const auto message = at.follow_up("and get help that asks first");
    ASSERT_NE(message, 0);
    ASSERT_TRUE(launched.wait(60s));
    ASSERT_EQ(launch_status.load(), 201);
    const std::string id = at.child_interaction(child);
    ASSERT_FALSE(id.empty());
    at.approving_child = std::stoll(id);
    const std::string waiting = "SELECT (SELECT count(*) FROM approval_requests WHERE interaction_id=" + id +
                                ")||'|'||(SELECT completion_status FROM interactions WHERE id=" + id + ")";
    ASSERT_TRUE(vostrek::testing::eventually([&] { return at.rows(waiting) == Rows{"2|waiting_for_approval"}; }, 30s))
        << ::testing::PrintToString(at.rows(waiting));

    at.provider_exits = true;
    const std::string closed =
        "SELECT r.request_id||'|'||r.outcome||'|'||r.actor||'|'||r.rationale FROM approval_resolutions r JOIN "
        "approval_requests q ON q.request_id=r.request_id WHERE q.interaction_id=" +
        id + " ORDER BY r.request_id";
    const std::string rationale = "The child's provider ended before this approval was resolved.";
    EXPECT_TRUE(vostrek::testing::eventually(
        [&] {
          return at.rows(closed) == Rows{"r1|aborted|host|" + rationale, "r2|aborted|host|" + rationale};
        },
        60s))
        << ::testing::PrintToString(at.rows(closed));
    EXPECT_EQ(at.rows("SELECT completion_status FROM interactions WHERE id=" + id), Rows{"running"});
    EXPECT_TRUE(at.graph_state(child).starts_with("active|")) << at.graph_state(child);
    at.world.graph.forwarder->reset(ChildWorld::transitions_of(child));
  }
}

}  // namespace child_launch_process_test
