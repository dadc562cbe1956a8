// Both real binaries, the app server killed with SIGKILL while the harness
// stand-in or the graph's forwarder holds one request of each run, then
// started again on the same folder and the same graph server: each run ends
// as far as its graph got, no graph node is made twice, and a further start
// changes nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/run_fixture.h"
#include "testing/eventually.h"

namespace restart_recovery_process_test {

using namespace std::chrono_literals;
using vostrek::app_server::run_fixture::Json;
using vostrek::app_server::run_fixture::RunServer;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;
using vostrek::testing::SeenRequest;
using Rows = std::vector<std::string>;
namespace harness_routes = vostrek::testing::harness_routes;
namespace harness_answers = vostrek::testing::harness_answers;

// The tests compare these texts in full with the stored error and rationale columns, so a change
// of wording in the app server has to be made here too.
const std::string resume = "Vostrek restarted while this run was in progress. Resume runs it again.";
const std::string paused = "Vostrek restarted before this run started. Resume starts it.";
const std::string aborted_approval =
    "Approval request was aborted because its harness session ended when Vostrek stopped.";

// Method and path pairs under which the forwarder is scripted and its requests are counted; the
// second test holds the first two and uses the third as its sign that a new process has begun to
// talk to the graph.
const ScriptedRoute creation{"POST", "/api/control/interactions"};
const ScriptedRoute activation{"POST", "/api/control/capabilities"};
const ScriptedRoute features{"GET", "/api/control/temporal-features"};

// The lines of standard error a start wrote before its ready line.
Rows start_lines(vostrek::testing::Process& process) {
  // Reading ends at the first 500 ms without a line, so the result is whatever came before that
  // pause, and each call costs at least that wait.
  Rows out;
  while (auto line = process.read_stderr_line(500ms)) out.push_back(*line);
  return out;
}

// The reconciliation's own lines among them: its counts and what it kept
// or quarantined.
Rows reconciliation_lines(const Rows& lines) {
  // The trailing space is part of each entry because the lookup keeps it: "paused 1 queued run(s)"
  // is cut to "paused ". A line with no space gives npos, which wraps to 0 when 1 is added, so the
  // cut is empty and the line is dropped.
  static const std::set<std::string, std::less<>> opening = {"paused ",  "marked ",     "reconciled ",  "recovered ",
                                                             "keeping ", "preserving ", "quarantining "};
  Rows out;
  for (const auto& line : lines) {
    if (opening.contains(line.substr(0, line.find(' ') + 1))) out.push_back(line);
  }
  return out;
}

// Both runs get no answer from the harness, so the app server sees them alike when it is killed.
// The one difference is that the graph already holds the second run's output, and that alone must
// turn its end from interrupted to accepted.
TEST(RestartRecoveryProcess, RunsCutOffBySigkillEndAsTheirGraphLeftThem) {
  RunServer world;
  ASSERT_TRUE(world.server && world.selection);
  // The harness handler reads these two while the test thread sets them, hence atomics.
  std::atomic<bool> holding = false;
  std::atomic<std::int64_t> answering_thread = 0;
  // This test's scripts in place of the world's own.
  world.harness.reset(harness_routes::complete);
  world.harness.on_held(harness_routes::complete, [&](const SeenRequest& seen) {
    // Until holding is set, runs are answered normally, which lets each thread's first message
    // finish as setup.
    if (!holding) return world.agent().answered(seen);
    // The graph takes this one's answer; the harness never says so.
    if (seen.path.starts_with("/sessions/" + std::to_string(answering_thread.load()) + "/")) {
      auto agent = vostrek::app_server::run_fixture::GraphAgent::handed(seen);
      if (agent) {
        world.agent().author_answer(*agent);
        world.agent().submit(*agent);
      }
    }
    // Both runs end up here, including the one just submitted to the graph, so the app server goes
    // on waiting and leaves its row at running.
    return ScriptedAnswer::hung();
  });

  const auto project = world.project();
  ASSERT_NE(project, 0);
  const auto first_thread = world.thread(project, "first");
  const auto second_thread = world.thread(project, "second");
  ASSERT_TRUE(world.settled(world.first_message(first_thread), "accepted"));
  ASSERT_TRUE(world.settled(world.first_message(second_thread), "accepted"));
  // Set after both first messages are accepted; any earlier and the setup itself would hang.
  holding = true;
  answering_thread = second_thread;

  const auto running = world.send(first_thread, "held while running");
  ASSERT_NE(running, 0);
  // Three requests are the two first messages and this run. Waiting for the third before sending
  // the next run fixes the order, so index 3 below is surely the second thread's request.
  ASSERT_EQ(world.harness.wait_for(harness_routes::complete, 3, 30s).size(), 3U);
  ASSERT_TRUE(world.settled(running, "running"));

  const auto answered = world.send(second_thread, "answered on the graph");
  ASSERT_NE(answered, 0);
  const auto completes = world.harness.wait_for(harness_routes::complete, 4, 30s);
  ASSERT_EQ(completes.size(), 4U);
  const auto node = Json::parse(completes[3].body).at("graph").at("nodeId").get<std::int64_t>();
  // The output must be on the graph before the kill, or the restart would find nothing to recover
  // for this run.
  ASSERT_TRUE(vostrek::testing::eventually([&] { return !world.agent().graph_output(node).is_null(); }, 30s));
  // Still running here shows that the app server had not taken the answer itself, so the accepted
  // status read later comes from the restart.
  ASSERT_TRUE(world.settled(answered, "running"));

  const std::string nodes = "SELECT graph_node_id FROM interactions WHERE id IN (" + std::to_string(running) + "," +
                            std::to_string(answered) + ") ORDER BY id";
  // Read before the kill as the baseline: after both starts each run must still point at the node
  // it was bound to.
  const Rows bound_nodes = world.file->rows(nodes);
  world.server->restart(SIGKILL);
  ASSERT_NE(world.server->port(), 0);
  // The database reader is opened again after each start, so the checks read the file as the new
  // process left it.
  world.file.emplace(world.server->folder().data());

  const std::string state =
      "SELECT completion_status||'|'||COALESCE(completion_error,'-') FROM interactions WHERE id IN (" +
      std::to_string(running) + "," + std::to_string(answered) + ") ORDER BY id";
  // In SQL, joining text with a NULL gives NULL for the whole row, so the nullable category is
  // replaced by "-" to keep the other columns readable.
  const std::string attempts =
      "SELECT interaction_id||'|'||outcome||'|'||COALESCE(failure_category,'-')||'|'||effect_boundary FROM "
      "interaction_attempts WHERE interaction_id IN (" +
      std::to_string(running) + "," + std::to_string(answered) + ") ORDER BY interaction_id";
  const Rows settled = world.file->rows(state);
  // Rows come by ascending id, and the held run was sent first, so it is the first of the two.
  EXPECT_EQ(settled, (Rows{"interrupted|" + resume, "accepted|-"}));
  // The recovered run keeps one accepted attempt with the boundary graph_write, while the cut-off
  // one has the boundary unknown, since nothing shows how far its work got.
  EXPECT_EQ(world.file->rows(attempts), (Rows{std::to_string(running) + "|execution_failed|application_restart|unknown",
                                              std::to_string(answered) + "|accepted|-|graph_write"}));
  // Both sides are compared as parsed JSON, so a difference in spacing between the stored text and
  // the graph's copy does not matter.
  EXPECT_EQ(Json::parse(
                world.file->rows("SELECT completion_output_json FROM interactions WHERE id=" + std::to_string(answered))
                    .at(0)),
            world.agent().graph_output(node));
  EXPECT_EQ(world.file->rows(nodes), bound_nodes);

  // A second start finds nothing more to move.
  const Rows recorded_attempts = world.file->rows(attempts);
  // Killed again with no new work in between, so any changed row would come from reconciliation
  // acting twice on the same run.
  world.server->restart(SIGKILL);
  ASSERT_NE(world.server->port(), 0);
  world.file.emplace(world.server->folder().data());
  EXPECT_EQ(world.file->rows(state), settled);
  EXPECT_EQ(world.file->rows(attempts), recorded_attempts);
  EXPECT_EQ(world.file->rows(nodes), bound_nodes);
}

// Where a run stood when the app server was killed, and the request held
// there to keep it standing.
enum class Point {
  queued,             // behind sixteen running ones
  before_node,        // the graph's creation request held unsent
  node_unbound,       // the graph made the node; its answer held
  bound_unactivated,  // the node bound; the capability's activation held unsent
  approval,           // the harness asks for an approval nobody gives
};
// The run's graph node after the restart.
enum class Node { none, kept, made_while_held, made_at_restart };

// One row drives both halves of the test: hold and identified choose how the run is brought to its
// point, and the rest is what the database must show after the restart.
struct Case {
  std::string point;
  Point hold;
  bool identified = false;  // sent with an input id
  std::string row;          // status|error after the restart
  // An empty list means that no attempt row may exist, as for runs killed before they reached the
  // harness.
  Rows attempts;            // outcome|category|boundary
  Node node;
};

// Seven threads are each stopped at one point and ten more are held in the harness. All routes are
// then released by the new process's first graph request, and the tables are checked. Positions
// matter: cases[i], threads[i], ids[i] and made[i] belong together, and the fillers' threads
// follow the cases'.
TEST(RestartRecoveryProcess, EachPointARunIsCutOffAtEndsAsTheTableSaysAndASecondStartMovesNothing) {
  const Rows failed_attempt = {"execution_failed|application_restart|unknown"};
  // In the order they are reached: the activation's retries give up after
  // a while, so it is held late; from the first identified run on, every
  // further creation request is held unsent (an identified run repeats
  // its own after a time-out); the queued run needs the sixteen slots
  // taken.
  const std::vector<Case> cases = {
      {"waiting for approval", Point::approval, false, "interrupted|" + resume, failed_attempt, Node::kept},
      {"submitted before its graph node", Point::before_node, false, "interrupted|" + resume, {}, Node::none},
      {"node created but not bound", Point::node_unbound, false, "interrupted|" + resume, {}, Node::none},
      {"bound, not activated", Point::bound_unactivated, false, "interrupted|" + resume, {}, Node::kept},
      {"identified, node created but not bound",
       Point::node_unbound,
       true,
       "interrupted|" + resume,
       {},
       Node::made_while_held},
      {"identified, submitted before its graph node",
       Point::before_node,
       true,
       "interrupted|" + resume,
       {},
       Node::made_at_restart},
      {"queued behind 16 runs", Point::queued, false, "paused|" + paused, {}, Node::none},
  };
  // Runs held in the harness fill the sixteen slots the others leave.
  const std::size_t fillers = 16 - (cases.size() - 1);

  RunServer world;
  ASSERT_TRUE(world.server && world.selection);
  // The forwarder stands between the app server and the graph server, so a request can be held
  // before the graph sees it, or its answer held after the graph has acted.
  auto& forwarder = *world.graph.forwarder;
  std::atomic<bool> holding = false;
  std::atomic<std::int64_t> approving_thread = 0;
  world.harness.reset(harness_routes::complete);
  world.harness.on_held(harness_routes::complete, [&](const SeenRequest& seen) {
    if (!holding) return world.agent().answered(seen);
    return ScriptedAnswer::hung();
  });
  // "/sessions/" is 10 characters long, so the thread is the text from there to the next slash:
  // "/sessions/42/approval-events" gives "42". Threads other than the approving one get an empty
  // snapshot and carry on.
  world.harness.on(harness_routes::approval_events, [&](const SeenRequest& seen) {
    // "/sessions/{thread}/approval-events"
    const std::string thread = seen.path.substr(10, seen.path.find('/', 10) - 10);
    const std::string session = "hs-" + thread;
    if (thread != std::to_string(approving_thread.load())) return harness_answers::approval_snapshot(session, 0);
    const auto at = seen.query.find("interactionId=");
    // "interactionId=" is 14 characters long, and stoll stops at the first character that is not a
    // digit, so a following "&" does no harm.
    const std::int64_t id = std::stoll(seen.query.substr(at + 14));
    const Json request = vostrek::app_server::run_fixture::command_approval_request(
        "r-" + std::to_string(id), approving_thread.load(), id, "call-" + std::to_string(id), session);
    const std::string pending = Json::array({request}).dump();
    const auto after_at = seen.query.find("after=");
    // A poll with after=1 or more has already been given event 1, so it gets no events but still
    // sees the request as pending. A poll with after=0, or without it, gets the event.
    if (after_at != std::string::npos && std::stoull(seen.query.substr(after_at + 6)) >= 1)
      return harness_answers::approval_snapshot(session, 1, "[]", pending);
    const Json events = Json::array({{{"type", "requested"}, {"sequence", 1}, {"request", request}}});
    return harness_answers::approval_snapshot(session, 1, events.dump(), pending);
  });
  // The graph's answers held for the node-unbound runs: the node each made.
  std::vector<std::atomic<std::int64_t>> made(cases.size());
  // Returns a handler for one case. The index is captured by copy because the handler runs after
  // this call has returned; made is reached by reference and outlives it.
  const auto hold_answer = [&](std::size_t index) {
    return [&, index](const SeenRequest&, ScriptedAnswer upstream) {
      // Parsing without exceptions yields a discarded value for a malformed body, which then
      // records nothing. The id is stored because the app server will not see this answer, leaving
      // the test as the one that knows the node.
      const Json body = Json::parse(upstream.body, nullptr, false);
      if (!body.is_discarded() && body.contains("node")) made[index] = body.at("node").at("id").get<std::int64_t>();
      return ScriptedAnswer::hung();
    };
  };

  const auto project = world.project();
  ASSERT_NE(project, 0);
  std::vector<std::int64_t> threads;
  // 7 cases and 10 fillers make 17 threads, one more than the sixteen slots, so the last run has
  // to queue.
  for (std::size_t i = 0; i < cases.size() + fillers; ++i) {
    const auto thread = world.thread(project, "thread " + std::to_string(i));
    ASSERT_NE(thread, 0);
    ASSERT_TRUE(world.settled(world.first_message(thread), "accepted"));
    threads.push_back(thread);
  }
  holding = true;
  // The sequence filter skips the thread's setup message. The result is 0 until the run's row has
  // been written, which lets callers poll it.
  const auto latest = [&](std::int64_t thread) -> std::int64_t {
    const auto found = world.file->rows("SELECT id FROM interactions WHERE thread_id=" + std::to_string(thread) +
                                        " AND sequence>1 ORDER BY sequence DESC LIMIT 1");
    return found.empty() ? 0 : std::stoll(found[0]);
  };

  // The setup messages have already made requests on this route, so the fillers are counted from
  // here.
  const std::size_t completes = world.harness.requests(harness_routes::complete).size();
  std::vector<std::int64_t> running;
  for (std::size_t i = 0; i < fillers; ++i) {
    running.push_back(world.send(threads[cases.size() + i], "held in the harness"));
    ASSERT_NE(running.back(), 0);
  }
  // Each in the harness, its attempt written.
  ASSERT_EQ(world.harness.wait_for(harness_routes::complete, completes + fillers, 30s).size(), completes + fillers);

  // Each held point in the table's order; the queued run comes last, once
  // the sixteen slots are taken. The sends held on the graph answer when
  // their process dies.
  std::vector<std::int64_t> ids(cases.size(), 0);
  // These sends get no answer while their route is held, so each runs on its own thread; sent from
  // the test's thread, the first would block the loop.
  std::vector<std::future<std::optional<vostrek::app_server::testing::RawResponse>>> sends;
  std::map<std::size_t, std::int64_t> bound_before;
  bool creations_held = false;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].point);
    const auto thread = threads[i];
    const auto send_held = [&, thread](bool identified) {
      Json body = {{"text", "cut off"}, {"modelSelection", world.selection_json()}};
      // The thread id makes the input id distinct for each run: thread 5 sends "input-5".
      if (identified) body["inputId"] = "input-" + std::to_string(thread);
      // The body is local to the call that starts this task, so it is copied in; the world is
      // shared by reference and outlives the future.
      sends.push_back(std::async(std::launch::async, [&world, thread, body] {
        return world.write("POST", "/api/threads/" + std::to_string(thread) + "/interactions", body);
      }));
    };
    // Counted before the send, so that a wait for one more request can be met by this case's own.
    const std::size_t created = forwarder.requests(creation).size();
    switch (cases[i].hold) {
      case Point::queued: {
        // A queued run is answered at once with its id, so this send needs no thread of its own.
        // It depends on the six earlier cases and ten fillers holding 6 + 10 = 16 slots.
        const auto sent = world.send_request(thread, "waits for a slot");
        ASSERT_TRUE(sent && sent->status == 201) << (sent ? sent->body : "no answer");
        ASSERT_EQ(Json::parse(sent->body).at("completionStatus"), "queued") << sent->body;
        ids[i] = Json::parse(sent->body).at("id").get<std::int64_t>();
        break;
      }
      case Point::before_node:
        // In the table's order the identified unbound case comes first and already holds all
        // further creations, so the identified case here adds no script. The one without an input
        // id holds a single request, which lets the creations of later cases through.
        if (!creations_held) {
          forwarder.on(creation, ScriptedAnswer::hung(),
                       cases[i].identified ? vostrek::testing::every_request : std::optional<std::size_t>(1));
        }
        creations_held = creations_held || cases[i].identified;
        send_held(cases[i].identified);
        ASSERT_EQ(forwarder.wait_for(creation, created + 1, 30s).size(), created + 1);
        break;
      case Point::node_unbound:
        // The rewrite applies to one creation: it reaches the graph, which makes the node, and the
        // answer is held on the way back. For an identified run the script below then holds its
        // repeats, which could otherwise fetch the same node and bind it before the kill.
        forwarder.rewrite(creation, hold_answer(i), 1);
        if (cases[i].identified) {
          forwarder.on(creation, ScriptedAnswer::hung());
          creations_held = true;
        }
        send_held(cases[i].identified);
        ASSERT_TRUE(vostrek::testing::eventually([&] { return made[i] != 0; }, 30s));
        break;
      case Point::bound_unactivated: {
        // One more activation request shows that the run has passed node creation and binding, and
        // is now held at the step after them.
        const std::size_t activations = forwarder.requests(activation).size();
        forwarder.on(activation, ScriptedAnswer::hung());
        send_held(false);
        ASSERT_EQ(forwarder.wait_for(activation, activations + 1, 30s).size(), activations + 1);
        break;
      }
      case Point::approval:
        // Set before the send, so that the first approval poll for this run already finds its
        // request.
        approving_thread = thread;
        ids[i] = world.send(thread, "asks for an approval");
        ASSERT_NE(ids[i], 0);
        ASSERT_TRUE(world.settled(ids[i], "waiting_for_approval")) << world.status(ids[i]);
        break;
    }
    // Held sends have not returned an id, so it is read from the row the app server wrote before
    // it called the graph.
    if (ids[i] == 0) {
      ASSERT_TRUE(vostrek::testing::eventually([&] { return latest(thread) != 0; }, 30s));
      ids[i] = latest(thread);
    }
    const auto node =
        world.file->rows("SELECT COALESCE(graph_node_id,0) FROM interactions WHERE id=" + std::to_string(ids[i]));
    // The binding at the time of the kill, 0 where there was none; the cases marked kept are
    // compared with it.
    bound_before[i] = std::stoll(node.at(0));
  }

  // The new process's first graph request lets every held route go.
  forwarder.rewrite(
      features,
      [&](const SeenRequest&, ScriptedAnswer upstream) {
        // Released from inside the new process's request and not before the restart: otherwise the
        // old process could still get a repeated creation through before it died. The answer
        // itself is passed on unchanged.
        forwarder.reset(creation);
        forwarder.reset(activation);
        return upstream;
      },
      1);
  // Creation requests for our threads (each start also asks for its
  // personal presentation's).
  const auto ours_created = [&] {
    std::size_t n = 0;
    for (const auto& seen : forwarder.requests(creation)) {
      // The body is checked step by step before the id is read, so a creation without a numeric
      // threadId is left out of the count instead of throwing.
      const Json body = Json::parse(seen.request.body, nullptr, false);
      const bool ours =
          !body.is_discarded() && body.contains("threadId") && body.at("threadId").is_number_integer() &&
          std::find(threads.begin(), threads.end(), body.at("threadId").get<std::int64_t>()) != threads.end();
      n += ours ? 1 : 0;
    }
    return n;
  };
  const std::size_t created_before = ours_created();
  world.server->restart(SIGKILL);
  ASSERT_NE(world.server->port(), 0);
  // The kill ends the connections these sends wait on. Their results are not looked at; waiting
  // makes sure that no send is still in flight during the checks.
  for (auto& send : sends) send.wait();
  world.file.emplace(world.server->folder().data());
  const Rows first_lines = start_lines(world.server->process());

  std::string listed = "(";
  // The comma is left out while the text is still just "(", so ids 4 and 7 give "(4,7". The
  // running ids follow at least one entry and need no such test.
  for (const auto id : ids) listed += (listed.size() > 1 ? "," : "") + std::to_string(id);
  for (const auto id : running) listed += "," + std::to_string(id);
  listed += ")";
  // Joins the runs, their attempts and the approval resolutions into one ordered list, so a single
  // comparison before and after the second start covers status, error, node, attempts and
  // approvals.
  const auto snapshot = [&] {
    Rows out = world.file->rows(
        "SELECT id||'|'||completion_status||'|'||COALESCE(completion_error,'-')||'|'||COALESCE(graph_node_id,0) "
        "FROM interactions WHERE id IN " +
        listed + " ORDER BY id");
    for (const auto& row :
         world.file->rows("SELECT interaction_id||'|'||outcome||'|'||COALESCE(failure_category,'-')"
                          "||'|'||effect_boundary FROM interaction_attempts WHERE interaction_id IN " +
                          listed + " ORDER BY id")) {
      out.push_back(row);
    }
    for (const auto& row : world.file->rows(
             "SELECT request_id||'|'||outcome||'|'||actor||'|'||COALESCE(decision,'-')||'|'||rationale FROM "
             "approval_resolutions ORDER BY request_id")) {
      out.push_back(row);
    }
    return out;
  };

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].point);
    const std::string id = std::to_string(ids[i]);
    EXPECT_EQ(world.file->rows("SELECT completion_status||'|'||COALESCE(completion_error,'-') FROM interactions "
                               "WHERE id=" +
                               id),
              Rows{cases[i].row});
    EXPECT_EQ(world.file->rows("SELECT outcome||'|'||COALESCE(failure_category,'-')||'|'||effect_boundary FROM "
                               "interaction_attempts WHERE interaction_id=" +
                               id + " ORDER BY id"),
              cases[i].attempts);
    const auto node = world.file->rows("SELECT COALESCE(graph_node_id,0) FROM interactions WHERE id=" + id);
    // This run's creation was held before the graph saw it, so the test cannot know the new node's
    // id and checks just that one is bound.
    if (cases[i].node == Node::made_at_restart) {
      EXPECT_NE(node, Rows{"0"});
    } else {
      // A run without an input id expects 0 even where made[i] holds a node: the graph made one,
      // but the run stays unbound. The identified run expects exactly that recorded node.
      const std::int64_t wanted = cases[i].node == Node::none   ? 0
                                  : cases[i].node == Node::kept ? bound_before[i]
                                                                : made[i].load();
      // Without this check a case whose node was not captured would compare 0 with 0 and pass.
      if (cases[i].node != Node::none) {
        EXPECT_NE(wanted, 0);
      }
      EXPECT_EQ(node, Rows{std::to_string(wanted)});
    }
    // Being cut off by a restart must not be recorded as a stop request, nor lead to a cancel call
    // to the harness, which is checked after the loop.
    EXPECT_EQ(world.file->rows("SELECT count(*) FROM interaction_stop_requests WHERE interaction_id=" + id), Rows{"0"});
  }
  EXPECT_EQ(world.harness.requests(harness_routes::cancel).size(), 0U);
  // The fillers had reached the harness, so they end like the approval case: interrupted, with one
  // failed attempt.
  for (const auto id : running) {
    EXPECT_EQ(world.file->rows("SELECT completion_status||'|'||COALESCE(completion_error,'-') FROM interactions "
                               "WHERE id=" +
                               std::to_string(id)),
              Rows{"interrupted|" + resume});
    EXPECT_EQ(world.file->rows("SELECT outcome||'|'||COALESCE(failure_category,'-')||'|'||effect_boundary FROM "
                               "interaction_attempts WHERE interaction_id=" +
                               std::to_string(id)),
              failed_attempt);
  }
  // None of them was an agent's child with an execution of its own.
  EXPECT_EQ(world.file->rows("SELECT count(*) FROM completion_executions WHERE interaction_id IN " + listed),
            Rows{"0"});
  // Relies on the approval case being first in the table. The request id is the "r-" plus run id
  // that the approval handler above made up.
  const std::string approval_id = std::to_string(ids[0]);
  EXPECT_EQ(world.file->rows("SELECT outcome||'|'||actor||'|'||COALESCE(decision,'-')||'|'||rationale FROM "
                             "approval_resolutions WHERE request_id='r-" +
                             approval_id + "'"),
            Rows{"aborted|host|-|" + aborted_approval});
  // The paused run must also give up its place in the wait for a slot.
  EXPECT_EQ(world.file->rows("SELECT count(*) FROM run_capacity_waits"), Rows{"0"});
  // The graph is asked for a node again only for the identified runs; the
  // one it had made answers the same node.
  EXPECT_EQ(ours_created(), created_before + 2);
  // The match is exact, so the start may report just the one queued run and the one approval; the
  // full output is printed on failure.
  EXPECT_EQ(reconciliation_lines(first_lines),
            (Rows{"paused 1 queued run(s) until the user resumes them",
                  "marked 1 interrupted approval request(s) aborted during backend startup"}))
      << ::testing::PrintToString(first_lines);

  // A second start finds nothing more to move and says nothing of it.
  const Rows settled = snapshot();
  // Taken after the first restart's two repeated creations, so an unchanged count shows that the
  // next start asks for no node for these threads.
  const std::size_t created_after = ours_created();
  world.server->restart(SIGKILL);
  ASSERT_NE(world.server->port(), 0);
  world.file.emplace(world.server->folder().data());
  const Rows second_lines = start_lines(world.server->process());
  EXPECT_EQ(snapshot(), settled);
  EXPECT_EQ(ours_created(), created_after);
  // An empty list is expected here, since the paused run and the aborted approval were dealt with
  // by the first start and must not be reported again.
  EXPECT_EQ(reconciliation_lines(second_lines), Rows{}) << ::testing::PrintToString(second_lines);
}

}  // namespace restart_recovery_process_test
