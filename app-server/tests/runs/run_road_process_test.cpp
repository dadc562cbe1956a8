// The run road as the desktop host drives it: both real binaries (the
// graph server with the runtime options, the app server on an ephemeral
// port), the scripted harness whose agent authors its answer with the
// handed graph token, then POST /api/threads/{id}/interactions; and the
// app server killed with SIGKILL while the harness answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/storage/sqlite/schema.h"
#include "fixtures/run_fixture.h"
#include "support/sqlite/connection.h"
#include "testing/eventually.h"
#include "testing/sql_rows.h"

namespace run_road_process_test {

using namespace std::chrono_literals;
using vostrek::app_server::run_fixture::GraphAgent;
using vostrek::app_server::run_fixture::Json;
using vostrek::app_server::run_fixture::RunServer;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::SeenRequest;
using Rows = std::vector<std::string>;
namespace harness_routes = vostrek::testing::harness_routes;
namespace harness_answers = vostrek::testing::harness_answers;

// A broker token as the app server mints them: a UUID v4 in lower case.
bool uuid_v4(const std::string& text) {
  if (text.size() != 36 || text[14] != '4' || std::string("89ab").find(text[19]) == std::string::npos) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return false;
    if (!dash && std::string("0123456789abcdef").find(text[i]) == std::string::npos) return false;
  }
  return true;
}

TEST(RunRoadProcess, ASentMessageRunsThroughBothBinariesToTheGraphsAcceptedAnswer) {
  for (const bool broker : {false, true}) {
    SCOPED_TRACE(broker ? "with the broker" : "without the broker");
    RunServer world({.broker = broker});
    ASSERT_TRUE(world.server && world.selection);
    const auto project = world.project();
    ASSERT_NE(project, 0);
    const auto thread = world.thread(project, "draw the modules");
    ASSERT_NE(thread, 0);
    const auto first = world.first_message(thread);
    ASSERT_TRUE(world.settled(first, "accepted")) << world.status(first);

    const auto id = world.send(thread, "and their tests");
    ASSERT_NE(id, 0);
    ASSERT_TRUE(world.settled(id, "accepted")) << world.status(id);
    const auto completes = world.harness.requests(harness_routes::complete);
    ASSERT_EQ(completes.size(), 2U);
    const Json call = Json::parse(completes[1].body);
    const auto node = call.at("graph").at("nodeId").get<std::int64_t>();

    // The graph's output is the stored answer, the attempt is accepted
    // after its graph writes, and its lease went back and was recorded.
    EXPECT_EQ(world.file->rows("SELECT completion_status||'|'||COALESCE(completion_error,'-')||'|'||graph_node_id "
                               "FROM interactions WHERE id=" +
                               std::to_string(id)),
              Rows{"accepted|-|" + std::to_string(node)});
    EXPECT_EQ(
        Json::parse(
            world.file->rows("SELECT completion_output_json FROM interactions WHERE id=" + std::to_string(id)).at(0)),
        world.agent().graph_output(node));
    EXPECT_EQ(world.harness.wait_for(harness_routes::release, 2, 10s).size(), 2U);
    const std::string attempt_row =
        "SELECT outcome||'|'||effect_boundary||'|'||(execution_lease_reconciled_at IS NOT NULL) "
        "FROM interaction_attempts WHERE interaction_id=" +
        std::to_string(id);
    EXPECT_TRUE(vostrek::testing::eventually(
        [&] { return world.file->rows(attempt_row) == Rows{"accepted|graph_write|1"}; }, 10s))
        << ::testing::PrintToString(world.file->rows(attempt_row));
    const auto lease = call.at("executionLeaseId").get<std::string>();
    bool released = false;
    for (const auto& seen : world.harness.requests(harness_routes::release)) {
      released = released || seen.path.ends_with("/execution-leases/" + lease);
    }
    EXPECT_TRUE(released) << lease;
    // The run's graph token ended with it.
    EXPECT_EQ(world.graph.graph_status(call.at("graph").at("token").get<std::string>()), 401);

    // The broker is handed over only when the graph server runs child
    // completions and the harness lets its agent author them: a token of
    // each run, at the app server's own origin.
    std::set<std::string> tokens;
    for (const auto& seen : completes) {
      const Json body = Json::parse(seen.body);
      ASSERT_EQ(body.contains("completionBroker"), broker) << seen.body;
      if (!broker) continue;
      EXPECT_EQ(body.at("completionBroker").at("url"),
                "http://127.0.0.1:" + std::to_string(world.server->port()) + "/api/completions");
      const auto token = body.at("completionBroker").at("token").get<std::string>();
      EXPECT_TRUE(uuid_v4(token)) << token;
      tokens.insert(token);
    }
    if (broker) {
      EXPECT_EQ(tokens.size(), 2U);
    }
    // Nothing the broker hands out is written to standard error.
    const std::string err = world.server->process().read_stderr_to_end(500ms);
    for (const auto& token : tokens) EXPECT_EQ(err.find(token), std::string::npos);
  }
}

// Two threads whose runs answer at once and two whose runs first ask for an
// approval that the harness grants: the app server is killed while the
// sends go on. The file validates, every run's status agrees with its
// attempt, and no approval request stands without the run waiting on it.
TEST(RunRoadProcess, AKillWhileTheHarnessAnswersLeavesEveryRunAgreeingWithItsAttempt) {
  // Declared before the world: the harness's threads answer from them until
  // the world has stopped it.
  std::mutex approvals_mutex;
  std::set<std::int64_t> approving_threads;
  std::map<std::int64_t, int> granted;  // interaction → polls answered after its grant
  const auto correlation = [](std::int64_t thread, std::int64_t id) {
    return Json{{"threadId", thread},
                {"interactionId", id},
                {"completeCallId", "call-" + std::to_string(id)},
                {"harnessSessionId", "hs-" + std::to_string(thread)}};
  };
  const auto path_thread = [](const SeenRequest& seen) {
    // "/sessions/{thread}/..."
    return std::stoll(seen.path.substr(10, seen.path.find('/', 10) - 10));
  };
  RunServer world;
  ASSERT_TRUE(world.server && world.selection);
  world.harness.on(harness_routes::approval_events, [&](const SeenRequest& seen) {
    const std::int64_t thread = path_thread(seen);
    const auto at = seen.query.find("interactionId=");
    const std::int64_t id = std::stoll(seen.query.substr(at + 14));
    const auto after_at = seen.query.find("after=");
    const std::uint64_t after = after_at == std::string::npos ? 0 : std::stoull(seen.query.substr(after_at + 6));
    const std::string session = "hs-" + std::to_string(thread);
    std::lock_guard lock(approvals_mutex);
    if (!approving_threads.contains(thread)) return harness_answers::approval_snapshot(session, 0);
    const Json request = {{"requestId", "r-" + std::to_string(id)},
                          {"correlation", correlation(thread, id)},
                          {"title", "Run the tests"},
                          {"reason", "needs a shell"},
                          {"action", {{"kind", "command"}, {"command", "make test"}, {"workingDirectory", "/work"}}},
                          {"scopeKeys", {"command:make"}},
                          {"scopeDescription", "make"},
                          {"createdAt", "t1"}};
    // The first poll raises the request, the next ones grant it.
    if (after < 1) {
      const Json events = Json::array({{{"type", "requested"}, {"sequence", 1}, {"request", request}}});
      return harness_answers::approval_snapshot(session, 1, events.dump(), Json::array({request}).dump());
    }
    ++granted[id];
    Json events = Json::array();
    if (after < 2) {
      events.push_back({{"type", "resolved"},
                        {"sequence", 2},
                        {"resolution",
                         {{"requestId", request["requestId"]},
                          {"correlation", request["correlation"]},
                          {"outcome", "approved"},
                          {"actor", "session_grant"},
                          {"decision", "approve_once"},
                          {"sourceRequestId", "grant-0"},
                          {"resolvedAt", "t2"}}}});
    }
    return harness_answers::approval_snapshot(session, 2, events.dump());
  });
  world.harness.reset(harness_routes::complete);
  world.harness.on_held(harness_routes::complete, [&](const SeenRequest& seen) {
    const Json body = Json::parse(seen.body, nullptr, false);
    const std::int64_t thread = path_thread(seen);
    const auto id = body.at("traceContext").at("productInteractionId").get<std::int64_t>();
    bool approving = false;
    {
      std::lock_guard lock(approvals_mutex);
      approving = approving_threads.contains(thread);
    }
    // An approving run answers once its grant was polled past.
    for (int i = 0; approving && i < 1000; ++i) {
      {
        std::lock_guard lock(approvals_mutex);
        if (granted[id] >= 2) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    return world.agent().answered(seen);
  });

  const auto project = world.project();
  ASSERT_NE(project, 0);
  std::vector<std::int64_t> threads;
  for (int i = 0; i < 4; ++i) {
    const auto thread = world.thread(project, "thread " + std::to_string(i));
    ASSERT_NE(thread, 0);
    ASSERT_TRUE(world.settled(world.first_message(thread), "accepted"));
    threads.push_back(thread);
  }
  {
    std::lock_guard lock(approvals_mutex);
    approving_threads.insert(threads[2]);
    approving_threads.insert(threads[3]);
  }

  // Each thread sends its next message once the last one was accepted.
  std::atomic<bool> killed = false;
  std::atomic<int> accepted = 0;
  std::vector<std::thread> senders;
  for (const auto thread : threads) {
    senders.emplace_back([&, thread] {
      for (int k = 0; !killed; ++k) {
        const auto sent = world.send_request(thread, "message " + std::to_string(k));
        if (!sent || sent->status != 201) return;
        const auto id = Json::parse(sent->body).at("id").get<std::int64_t>();
        auto connection =
            vostrek::sqlite::Connection::open({.path = world.server->folder().data() / "product.sqlite3"});
        if (!connection) return;
        for (int i = 0; i < 2000 && !killed; ++i) {
          const auto found = vostrek::testing::rows(
              *connection, "SELECT completion_status FROM interactions WHERE id=" + std::to_string(id));
          if (!found.empty() && found[0] == "accepted") {
            ++accepted;
            break;
          }
          std::this_thread::sleep_for(2ms);
        }
      }
    });
  }
  for (int i = 0; i < 3000 && accepted < 24; ++i) std::this_thread::sleep_for(10ms);
  world.server->process().send_signal(SIGKILL);
  killed = true;
  const auto ended = world.server->process().wait(20s);
  for (auto& sender : senders) sender.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_GE(accepted.load(), 8);

  auto opened = vostrek::sqlite::Connection::open({.path = world.server->folder().data() / "product.sqlite3"});
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(vostrek::testing::rows(*opened, "PRAGMA integrity_check"), Rows{"ok"});
  auto checked = vostrek::app_server::storage::sqlite::schema::validate(*opened);
  EXPECT_TRUE(checked) << checked.error().display();

  std::string ours = "(";
  for (const auto thread : threads) ours += (ours.size() > 1 ? "," : "") + std::to_string(thread);
  ours += ")";
  // A run and its attempt never disagree.
  const Rows pairs = vostrek::testing::rows(
      *opened,
      "SELECT DISTINCT completion_status||'/'||outcome FROM interactions JOIN interaction_attempts "
      "ON interaction_attempts.interaction_id=interactions.id WHERE thread_id IN " +
          ours + " ORDER BY 1");
  const std::set<std::string> agreeing = {"accepted/accepted", "running/running", "waiting_for_approval/running"};
  for (const auto& pair : pairs) EXPECT_TRUE(agreeing.contains(pair)) << pair;
  EXPECT_NE(std::find(pairs.begin(), pairs.end(), "accepted/accepted"), pairs.end());
  // A run without an attempt never finished.
  EXPECT_EQ(
      vostrek::testing::rows(*opened, "SELECT count(*) FROM interactions WHERE thread_id IN " + ours +
                                          " AND completion_status IN ('accepted','failed','stopped') AND NOT EXISTS "
                                          "(SELECT 1 FROM interaction_attempts WHERE interaction_id=interactions.id)"),
      Rows{"0"});
  // An approval request stands only with its run waiting or resolved.
  EXPECT_NE(vostrek::testing::rows(*opened, "SELECT count(*) FROM approval_requests"), Rows{"0"});
  EXPECT_EQ(vostrek::testing::rows(
                *opened,
                "SELECT count(*) FROM approval_requests JOIN interactions ON interactions.id=interaction_id "
                "WHERE completion_status<>'waiting_for_approval' AND NOT EXISTS (SELECT 1 FROM approval_resolutions "
                "WHERE approval_resolutions.request_id=approval_requests.request_id)"),
            Rows{"0"});
}

// Seventeen sends at once, one per thread, while the harness holds every
// completion: sixteen run, one waits for capacity and runs unasked once a
// slot frees.
TEST(RunRoadProcess, TheSeventeenthConcurrentSendWaitsForCapacityAndRunsUnaskedWhenASlotFrees) {
  RunServer world;
  ASSERT_TRUE(world.server && world.selection);
  const auto project = world.project();
  ASSERT_NE(project, 0);
  std::vector<std::int64_t> threads;
  for (int i = 0; i < 17; ++i) {
    const auto thread = world.thread(project, "thread " + std::to_string(i));
    ASSERT_NE(thread, 0);
    ASSERT_TRUE(world.settled(world.first_message(thread), "accepted"));
    threads.push_back(thread);
  }
  std::atomic<bool> let_go = false;
  world.harness.reset(harness_routes::complete);
  world.harness.on_held(harness_routes::complete, [&](const SeenRequest& seen) {
    for (int i = 0; i < 6000 && !let_go; ++i) std::this_thread::sleep_for(10ms);
    return world.agent().answered(seen);
  });
  const auto completes = world.harness.requests(harness_routes::complete).size();

  std::vector<std::future<std::optional<vostrek::app_server::testing::RawResponse>>> sending;
  for (const auto thread : threads) {
    sending.push_back(std::async(std::launch::async, [&world, thread] { return world.send_request(thread, "go"); }));
  }
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> queued;
  for (auto& sent : sending) {
    const auto answer = sent.get();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 201) << answer->body;
    const Json body = Json::parse(answer->body);
    ids.push_back(body.at("id").get<std::int64_t>());
    if (body.at("completionStatus") == "queued") {
      EXPECT_EQ(body.at("queueReason"), "capacity") << answer->body;
      queued.push_back(ids.back());
    }
  }
  ASSERT_EQ(queued.size(), 1U);
  // Sixteen held in the harness, one waiting.
  EXPECT_EQ(world.harness.wait_for(harness_routes::complete, completes + 16, 30s).size(), completes + 16);
  std::string listed = "(";
  for (const auto id : ids) listed += (listed.size() > 1 ? "," : "") + std::to_string(id);
  listed += ")";
  EXPECT_TRUE(vostrek::testing::eventually(
      [&] {
        return world.file->rows("SELECT completion_status||' '||count(*) FROM interactions WHERE id IN " + listed +
                                " GROUP BY completion_status ORDER BY 1") == Rows{"queued 1", "running 16"};
      },
      30s))
      << ::testing::PrintToString(
             world.file->rows("SELECT completion_status||' '||count(*) FROM interactions WHERE id IN " + listed +
                              " GROUP BY completion_status ORDER BY 1"));
  EXPECT_EQ(
      world.file->rows("SELECT count(*) FROM run_capacity_waits WHERE interaction_id=" + std::to_string(queued[0])),
      Rows{"1"});

  let_go = true;
  for (const auto id : ids) EXPECT_TRUE(world.settled(id, "accepted")) << id << " " << world.status(id);
  EXPECT_EQ(world.harness.requests(harness_routes::complete).size(), completes + 17);
  EXPECT_EQ(world.file->rows("SELECT count(*) FROM run_capacity_waits"), Rows{"0"});
}

}  // namespace run_road_process_test
