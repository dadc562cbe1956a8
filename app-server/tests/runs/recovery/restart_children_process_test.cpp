// Agents' children through both real binaries when the app server is
// killed with SIGKILL: each child ends as its execution's phase and its
// graph current say once the app server starts again on the same folder and
// the same graph server; a kill during the reconciliation itself leaves the
// next start to finish it; a child whose current cannot be read at the
// restart is kept for the retry task while the server serves.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/child_world.h"
#include "fixtures/run_fixture.h"
#include "testing/eventually.h"

namespace restart_children_process_test {

using namespace std::chrono_literals;
using vostrek::app_server::child_fixture::ChildWorld;
using vostrek::app_server::child_fixture::StartedChild;
using vostrek::app_server::run_fixture::GraphAgent;
using vostrek::app_server::run_fixture::Handed;
using vostrek::app_server::run_fixture::Json;
using vostrek::app_server::run_fixture::RunServer;
using vostrek::testing::ForwardedRequest;
using vostrek::testing::Process;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;
using vostrek::testing::SeenRequest;
using Rows = std::vector<std::string>;
namespace harness_routes = vostrek::testing::harness_routes;

const std::string resume = "Vostrek restarted while this run was in progress. Resume runs it again.";
const std::string approval_aborted =
    "Approval request was aborted because its harness session ended when Vostrek stopped.";
const std::string reconciled_one = "reconciled 1 launched recursive completion(s) without provider replay";

// The lines a start wrote before its ready line.
Rows startup_lines(Process& process) {
  Rows out;
  while (auto line = process.read_stderr_line(300ms)) out.push_back(*line);
  return out;
}

// Those of the reconciliation's own lines that tell what it did to runs.
Rows reconciliation_lines(const Rows& lines) {
  Rows out;
  for (const auto& line : lines) {
    for (const char* prefix : {"reconciled ", "marked ", "keeping ", "quarantining ", "preserving "}) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
  }
  return out;
}

std::string status_sql(const std::string& id) {
  return "SELECT completion_status||'|'||COALESCE(completion_error,'-') FROM interactions WHERE id=" + id;
}
// "phase|safe reason|settlement": the settlement "output" when it is the
// child's output.
std::string execution_sql(const std::string& id) {
  return "SELECT e.phase||'|'||COALESCE(e.safe_reason,'-')||'|'||CASE WHEN e.settlement_json IS NULL THEN '-' "
         "WHEN e.settlement_json=i.completion_output_json THEN 'output' ELSE 'other' END FROM completion_executions e "
         "JOIN interactions i ON i.id=e.interaction_id WHERE e.interaction_id=" +
         id;
}
// "outcome|category|boundary|lease", the lease "released" or "owed".
std::string attempt_sql(const std::string& id) {
  return "SELECT outcome||'|'||COALESCE(failure_category,'-')||'|'||effect_boundary||'|'||CASE WHEN "
         "execution_lease_id IS NULL THEN 'none' WHEN execution_lease_reconciled_at IS NULL THEN 'owed' ELSE "
         "'released' END FROM interaction_attempts WHERE interaction_id=" +
         id + " ORDER BY id";
}
std::string resolutions_sql(const std::string& id) {
  return "SELECT r.outcome||'|'||r.actor||'|'||COALESCE(r.rationale,'-') FROM approval_resolutions r JOIN "
         "approval_requests q ON q.request_id=r.request_id WHERE q.interaction_id=" +
         id + " ORDER BY r.request_id";
}

// "lifecycle|safe reason" of the child's graph current.
std::string graph_current(ChildWorld& at, std::int64_t node) {
  const Json current =
      at.world.graph.control("GET", "/api/control/interactions/" + std::to_string(node) + "/current", nullptr);
  if (!current.is_object()) return "unreadable";
  const auto reason = current.find("safeReason");
  return current.value("lifecycle", "?") + "|" +
         (reason != current.end() && reason->is_string() ? reason->get<std::string>() : std::string("-"));
}

// Transitions of the child's graph completion sent under `key`.
std::size_t transitions_under(ChildWorld& at, std::int64_t node, const std::string& key) {
  std::size_t count = 0;
  for (const auto& transition :
       at.world.graph.forwarder->requests({"POST", "/api/control/interactions/" + std::to_string(node) +
                                                       "/current/"
                                                       "transitions"})) {
    count += transition.request.body.find("\"" + key + "\"") != std::string::npos;
  }
  return count;
}

std::size_t cancels_of(ChildWorld& at, std::int64_t node) {
  std::size_t count = 0;
  for (const auto& cancel : at.world.harness.requests(harness_routes::cancel)) {
    count += cancel.query == "completionId=" + std::to_string(node);
  }
  return count;
}

// A parent's agent that launches one child and then holds its completion
// until the world ends; the child's graph node.
void launch_and_hold(ChildWorld& at, std::atomic<std::int64_t>& child, int first_run, std::string_view key) {
  at.parent_work = [&at, &child, first_run, key](const Handed& agent, const std::string& broker) {
    if (at.runs < first_run) return;
    child = at.prepare_child(agent, std::string(key) + "-" + std::to_string(at.runs.load()));
    (void)at.launch(broker, child);
    at.parent_may_finish.wait(600s);
  };
}

// ---- The kill table -----------------------------------------------------

struct KillCase {
  std::string name;
  // Holds the child where the kill finds it.
  std::function<void(ChildWorld&)> hold;
  // A request of the harness that must have arrived before the kill.
  std::optional<ScriptedRoute> held;
  // "phase|status|attempt outcome" of the child when it is killed.
  std::string point;
  // What the harness does once the app server is back.
  std::function<void(ChildWorld&)> after_restart;

  std::string status;     // "status|error"
  std::string execution;  // execution_sql
  std::string attempt;    // attempt_sql, once the child's provider ended
  std::string graph;      // graph_current
  // Transitions under "completion-execution-restart:{child}:{completion}".
  std::size_t restart_transitions = 0;
  Rows resolutions;
  bool cancelled = false;  // the harness was asked to cancel the child after the restart
  Rows lines;              // reconciliation_lines of the restart
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

std::string point_sql(std::int64_t node) {
  return "SELECT COALESCE(e.phase,'-')||'|'||i.completion_status||'|'||COALESCE(a.outcome,'-') FROM interactions i "
         "LEFT JOIN completion_executions e ON e.interaction_id=i.id LEFT JOIN interaction_attempts a ON "
         "a.interaction_id=i.id WHERE i.graph_node_id=" +
         std::to_string(node);
}

const std::vector<KillCase>& kill_cases() {
  static const std::vector<KillCase> cases = {
      {.name = "launching",
       // The harness never answers the child's start.
       .hold =
           [](ChildWorld& at) {
             at.world.harness.reset(harness_routes::start_invoked);
             at.world.harness.on_held(harness_routes::start_invoked,
                                      [](const SeenRequest&) { return ScriptedAnswer::hung(); });
           },
       .held = harness_routes::start_invoked,
       .point = "launching|running|running",
       // The harness never started it: it knows no such child.
       .after_restart = [](ChildWorld&) {},
       .status = "failed|application_restart",
       .execution = "settled|application_restart|-",
       .attempt = "execution_failed|recursive_completion|unknown|released",
       .graph = "failed|application_restart",
       .restart_transitions = 1,
       .resolutions = {},
       .cancelled = false,
       .lines = {reconciled_one}},
      {.name = "attached",
       // Started; its agent never answers.
       .hold = [](ChildWorld&) {},
       .held = std::nullopt,
       .point = "attached|running|running",
       // Its provider runs on until the app server cancels it.
       .after_restart = [](ChildWorld&) {},
       .status = "failed|application_restart",
       .execution = "settled|application_restart|-",
       .attempt = "execution_failed|recursive_completion|unknown|released",
       .graph = "failed|application_restart",
       .restart_transitions = 1,
       .resolutions = {},
       .cancelled = true,
       .lines = {reconciled_one}},
      {.name = "unwinding",
       // Its agent answered and the child settled; its provider runs on.
       .hold =
           [](ChildWorld& at) {
             at.provider_lingers = true;
             at.child_may_answer.open();
           },
       .held = std::nullopt,
       .point = "settled|accepted|running",
       .after_restart = [](ChildWorld& at) { at.provider_lingers = false; },
       .status = "accepted|-",
       .execution = "settled|-|output",
       .attempt = "accepted|-|graph_write|released",
       .graph = "succeeded|-",
       .restart_transitions = 0,
       .resolutions = {},
       .cancelled = false,
       .lines = {}},
      {.name = "approval_blocked",
       // Its agent asks for an approval nobody grants.
       .hold = [](ChildWorld& at) { at.children_ask_approval = true; },
       .held = std::nullopt,
       .point = "attached|waiting_for_approval|running",
       .after_restart = [](ChildWorld&) {},
       .status = "failed|application_restart",
       .execution = "settled|application_restart|-",
       .attempt = "execution_failed|recursive_completion|unknown|released",
       .graph = "failed|application_restart",
       .restart_transitions = 1,
       .resolutions = {"aborted|host|" + approval_aborted},
       .cancelled = true,
       .lines = {reconciled_one, "marked 1 interrupted approval request(s) aborted during backend startup"}},
  };
  return cases;
}

class KilledChild : public ::testing::TestWithParam<KillCase> {};

TEST_P(KilledChild, EndsAsItsPhaseAndItsGraphCurrentSay) {
  const KillCase& c = GetParam();
  std::atomic<std::int64_t> child{0};
  ChildWorld at;
  ASSERT_TRUE(at.world.server && at.world.selection);
  c.hold(at);
  launch_and_hold(at, child, 2, "held");

  const auto project = at.world.project();
  ASSERT_NE(project, 0);
  const auto thread = at.world.thread(project, "draw the parts");
  ASSERT_NE(thread, 0);
  ASSERT_TRUE(at.world.settled(at.world.first_message(thread), "accepted")) << at.why(at.world.first_message(thread));
  const auto parent = at.world.send(thread, "and get help");
  ASSERT_NE(parent, 0);
  ASSERT_TRUE(
      vostrek::testing::eventually([&] { return child != 0 && at.rows(point_sql(child)) == Rows{c.point}; }, 60s))
      << (child != 0 ? ::testing::PrintToString(at.rows(point_sql(child))) : "no child") << at.why(parent);
  if (c.held) {
    ASSERT_EQ(at.world.harness.wait_for(*c.held, 1, 30s).size(), 1U);
  }
  const std::int64_t node = child;
  const auto found = at.rows("SELECT id FROM interactions WHERE graph_node_id=" + std::to_string(node));
  ASSERT_EQ(found.size(), 1U);
  const std::string id = found[0];
  const Rows interactions = at.rows("SELECT count(*) FROM interactions");
  EXPECT_EQ(cancels_of(at, node), 0U);

  at.world.server->restart(SIGKILL);
  at.world.file.emplace(at.world.server->folder().data());
  const Rows lines = startup_lines(at.world.server->process());
  c.after_restart(at);

  EXPECT_EQ(at.rows(status_sql(id)), Rows{c.status}) << ::testing::PrintToString(lines);
  EXPECT_EQ(at.rows(execution_sql(id)), Rows{c.execution});
  // The attempt ends once the child's provider did.
  EXPECT_TRUE(vostrek::testing::eventually([&] { return at.rows(attempt_sql(id)) == Rows{c.attempt}; }, 30s))
      << ::testing::PrintToString(at.rows(attempt_sql(id)));
  EXPECT_EQ(graph_current(at, node), c.graph);
  EXPECT_EQ(transitions_under(at, node, "completion-execution-restart:" + id + ":" + std::to_string(node)),
            c.restart_transitions);
  EXPECT_EQ(at.rows(resolutions_sql(id)), c.resolutions);
  if (c.cancelled) {
    EXPECT_TRUE(vostrek::testing::eventually([&] { return cancels_of(at, node) > 0; }, 30s));
  } else {
    EXPECT_EQ(cancels_of(at, node), 0U);
  }
  EXPECT_EQ(reconciliation_lines(lines), c.lines) << ::testing::PrintToString(lines);
  // The parent the kill cut off waits for the user's Resume; no graph node
  // was made again.
  EXPECT_EQ(at.rows(status_sql(std::to_string(parent))), Rows{"interrupted|" + resume});
  EXPECT_EQ(at.rows("SELECT count(*) FROM interactions"), interactions);

  // A further start finds nothing more to move.
  const auto snapshot = [&] {
    Rows all;
    for (const auto& sql : {status_sql(id), execution_sql(id), attempt_sql(id), resolutions_sql(id),
                            status_sql(std::to_string(parent)), std::string("SELECT count(*) FROM interactions")}) {
      for (auto& row : at.rows(sql)) all.push_back(std::move(row));
    }
    return all;
  };
  const Rows settled = snapshot();
  at.world.server->restart(SIGKILL);
  at.world.file.emplace(at.world.server->folder().data());
  const Rows again = startup_lines(at.world.server->process());
  EXPECT_EQ(snapshot(), settled);
  EXPECT_EQ(reconciliation_lines(again), Rows{}) << ::testing::PrintToString(again);
  EXPECT_EQ(graph_current(at, node), c.graph);
}

INSTANTIATE_TEST_SUITE_P(RestartChildrenProcess, KilledChild, ::testing::ValuesIn(kill_cases()),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return info.param.name; });

// ---- A kill during the reconciliation ---------------------------------

// Three runs cut off by a kill, the second answered on the graph; the next
// start is killed in its turn while the graph server holds its third
// metadata read. The start after it ends with the rows of one that was
// never cut.
TEST(RestartChildrenProcess, AKillDuringTheReconciliationLeavesTheNextStartToFinishIt) {
  RunServer world;
  ASSERT_TRUE(world.server && world.selection);
  std::atomic<bool> holding = false;
  std::atomic<std::int64_t> answering_thread = 0;
  world.harness.reset(harness_routes::complete);
  world.harness.on_held(harness_routes::complete, [&](const SeenRequest& seen) {
    if (!holding) return world.agent().answered(seen);
    // The graph takes this one's answer; the harness never says so.
    if (seen.path.starts_with("/sessions/" + std::to_string(answering_thread.load()) + "/")) {
      if (auto agent = GraphAgent::handed(seen)) {
        world.agent().author_answer(*agent);
        world.agent().submit(*agent);
      }
    }
    return ScriptedAnswer::hung();
  });

  const auto project = world.project();
  ASSERT_NE(project, 0);
  std::vector<std::int64_t> threads;
  for (const auto* name : {"first", "second", "third"}) {
    threads.push_back(world.thread(project, name));
    ASSERT_NE(threads.back(), 0);
    ASSERT_TRUE(world.settled(world.first_message(threads.back()), "accepted"));
  }
  holding = true;
  answering_thread = threads[1];
  std::vector<std::int64_t> runs;
  for (const auto thread : threads) {
    runs.push_back(world.send(thread, "held"));
    ASSERT_NE(runs.back(), 0);
  }
  const auto completes = world.harness.wait_for(harness_routes::complete, 6, 30s);
  ASSERT_EQ(completes.size(), 6U);
  std::vector<std::int64_t> nodes;
  for (const auto run : runs) {
    ASSERT_TRUE(world.settled(run, "running"));
    nodes.push_back(
        std::stoll(world.file->rows("SELECT graph_node_id FROM interactions WHERE id=" + std::to_string(run)).at(0)));
  }
  ASSERT_TRUE(vostrek::testing::eventually([&] { return !world.agent().graph_output(nodes[1]).is_null(); }, 30s));

  const std::string ids = std::to_string(runs[0]) + "," + std::to_string(runs[1]) + "," + std::to_string(runs[2]);
  const std::string state =
      "SELECT completion_status||'|'||COALESCE(completion_error,'-') FROM interactions WHERE id IN (" + ids +
      ") ORDER BY id";
  const std::string attempts =
      "SELECT outcome||'|'||COALESCE(failure_category,'-')||'|'||effect_boundary FROM interaction_attempts WHERE "
      "interaction_id IN (" +
      ids + ") ORDER BY interaction_id";
  const std::string bound = "SELECT graph_node_id FROM interactions WHERE id IN (" + ids + ") ORDER BY id";
  const Rows bound_nodes = world.file->rows(bound);
  const Rows interactions = world.file->rows("SELECT count(*) FROM interactions");

  // Killed; the next start's third metadata read never comes back.
  world.server->process().send_signal(SIGKILL);
  ASSERT_TRUE(world.server->process().wait());
  const ScriptedRoute metadata{"GET", "/api/control/interactions/{node}"};
  const std::size_t read_before = world.graph.forwarder->requests(metadata).size();
  world.graph.forwarder->rewrite(
      metadata, [](const SeenRequest&, ScriptedAnswer real) { return real; }, 2);
  world.graph.forwarder->on(metadata, ScriptedAnswer::hung(), 1);
  world.server->relaunch(SIGKILL);
  const auto reads = world.graph.forwarder->wait_for(metadata, read_before + 3, 60s);
  ASSERT_EQ(reads.size(), read_before + 3);
  EXPECT_EQ(reads.back().request.path, "/api/control/interactions/" + std::to_string(nodes[2]));
  // Cut there: the first two settled, the third as the kill left it.
  world.file.emplace(world.server->folder().data());
  EXPECT_EQ(world.file->rows(state), (Rows{"interrupted|" + resume, "accepted|-", "running|-"}));

  world.server->restart(SIGKILL);
  world.file.emplace(world.server->folder().data());
  EXPECT_EQ(world.file->rows(state), (Rows{"interrupted|" + resume, "accepted|-", "interrupted|" + resume}));
  EXPECT_EQ(world.file->rows(attempts), (Rows{"execution_failed|application_restart|unknown", "accepted|-|graph_write",
                                              "execution_failed|application_restart|unknown"}));
  EXPECT_EQ(Json::parse(
                world.file->rows("SELECT completion_output_json FROM interactions WHERE id=" + std::to_string(runs[1]))
                    .at(0)),
            world.agent().graph_output(nodes[1]));
  EXPECT_EQ(world.file->rows(bound), bound_nodes);
  EXPECT_EQ(world.file->rows("SELECT count(*) FROM interactions"), interactions);
}

// ---- A current the restart cannot read ---------------------------------

struct UnreadableCase {
  std::string name;
  // Replaces the graph server's answer to a current-projections request
  // that names `node`; none leaves it as it was.
  std::function<std::optional<ScriptedAnswer>(ScriptedAnswer real, std::int64_t node, std::int64_t first,
                                              std::int64_t second)>
      fault;
  // Which children the restart keeps for the retry: "first" or "both".
  std::string kept;
  // A kept child's line names its missing current.
  bool missing_state = false;
};

// The page as the graph server answered it, with no state.
std::optional<ScriptedAnswer> without_states(ScriptedAnswer real) {
  Json page = Json::parse(real.body, nullptr, false);
  if (!page.is_object()) return real;
  page["states"] = Json::array();
  real.body = page.dump();
  return real;
}

const std::vector<UnreadableCase>& unreadable_cases() {
  static const std::vector<UnreadableCase> cases = {
      {.name = "no_state_for_one_child",
       .fault = [](ScriptedAnswer real, std::int64_t node, std::int64_t first,
                   std::int64_t) -> std::optional<ScriptedAnswer> {
         if (node != first) return std::nullopt;
         return without_states(std::move(real));
       },
       .kept = "first",
       .missing_state = true},
      {.name = "every_read_unavailable",
       .fault = [](ScriptedAnswer, std::int64_t, std::int64_t, std::int64_t) -> std::optional<ScriptedAnswer> {
         return ScriptedAnswer::json(503, R"({"error":{"code":"unavailable","message":"try later"}})");
       },
       .kept = "both",
       .missing_state = false},
  };
  return cases;
}

void PrintTo(const UnreadableCase& c, std::ostream* out) { *out << c.name; }

class UnreadableCurrent : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableCurrent, KeepsTheChildForTheRetryWhichSettlesItOnceTheGraphAnswers) {
  const UnreadableCase& c = GetParam();
  std::atomic<std::int64_t> child{0};
  ChildWorld at;
  ASSERT_TRUE(at.world.server && at.world.selection);
  launch_and_hold(at, child, 3, "kept");

  // Two parents in two threads, each with one attached child.
  const auto project = at.world.project();
  ASSERT_NE(project, 0);
  std::vector<std::int64_t> threads;
  for (const auto* name : {"draw the parts", "draw the modules"}) {
    threads.push_back(at.world.thread(project, name));
    ASSERT_NE(threads.back(), 0);
    ASSERT_TRUE(at.world.settled(at.world.first_message(threads.back()), "accepted"))
        << at.why(at.world.first_message(threads.back()));
  }
  std::vector<std::int64_t> children;
  for (const auto thread : threads) {
    const std::int64_t before = child;
    const auto parent = at.world.send(thread, "and get help");
    ASSERT_NE(parent, 0);
    ASSERT_TRUE(vostrek::testing::eventually(
        [&] { return child != before && at.rows(point_sql(child)) == Rows{"attached|running|running"}; }, 60s))
        << at.why(parent);
    children.push_back(child);
  }
  std::vector<std::string> ids;
  for (const auto node : children) {
    const auto found = at.rows("SELECT id FROM interactions WHERE graph_node_id=" + std::to_string(node));
    ASSERT_EQ(found.size(), 1U);
    ids.push_back(found[0]);
  }

  // Killed; the providers are gone with it.
  at.world.server->process().send_signal(SIGKILL);
  ASSERT_TRUE(at.world.server->process().wait());
  at.provider_exits = true;
  const ScriptedRoute projections{"POST", "/api/control/current-projections"};
  const std::int64_t first = children[0];
  const std::int64_t second = children[1];
  at.world.graph.forwarder->rewrite(projections, [&c, first, second](const SeenRequest& seen, ScriptedAnswer real) {
    const Json body = Json::parse(seen.body, nullptr, false);
    std::int64_t node = 0;
    if (body.is_object() && body.contains("completionIds") && body["completionIds"].size() == 1) {
      node = body["completionIds"][0].get<std::int64_t>();
    }
    auto replaced = c.fault(real, node, first, second);
    return replaced ? std::move(*replaced) : std::move(real);
  });
  at.world.server->relaunch(SIGKILL);
  ASSERT_TRUE(at.world.server->await_ready()) << at.world.server->process().read_stderr_to_end(1s);
  at.world.graph.forwarder->reset(projections);
  at.world.file.emplace(at.world.server->folder().data());
  const Rows lines = startup_lines(at.world.server->process());

  Rows kept;
  for (const auto& line : lines) {
    if (line.starts_with("keeping launched recursive completion ")) kept.push_back(line);
  }
  const std::vector<std::int64_t> kept_children = c.kept == "both" ? children : std::vector<std::int64_t>{children[0]};
  ASSERT_EQ(kept.size(), kept_children.size()) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::string node = std::to_string(kept_children[i]);
    const std::string start = "keeping launched recursive completion " + node + " for a retry: ";
    EXPECT_TRUE(kept[i].starts_with(start)) << kept[i];
    if (c.missing_state) {
      EXPECT_EQ(kept[i], start + "canonical current is missing for launched recursive completion " + node);
    }
  }
  if (c.kept == "first") {
    EXPECT_EQ(at.rows(execution_sql(ids[1])), Rows{"settled|application_restart|-"});
    EXPECT_EQ(at.rows(status_sql(ids[1])), Rows{"failed|application_restart"});
    EXPECT_NE(std::find(lines.begin(), lines.end(), reconciled_one), lines.end()) << ::testing::PrintToString(lines);
  }

  // The retry settles what the restart kept, now that the graph answers:
  // its pauses make that well under 2 s; the wait leaves room for a loaded
  // machine.
  for (std::size_t i = 0; i < kept_children.size(); ++i) {
    EXPECT_TRUE(vostrek::testing::eventually(
        [&] { return at.rows(execution_sql(ids[i])) == Rows{"settled|application_restart|-"}; }, 20s))
        << ::testing::PrintToString(at.rows(execution_sql(ids[i])));
    EXPECT_EQ(at.rows(status_sql(ids[i])), Rows{"failed|application_restart"});
    const std::string node = std::to_string(kept_children[i]);
    EXPECT_EQ(transitions_under(at, kept_children[i], "completion-execution-restart:" + ids[i] + ":" + node), 1U);
    EXPECT_EQ(graph_current(at, kept_children[i]), "failed|application_restart");
    // Left to the retry alone: the start's settlement of interrupted runs
    // neither failed nor quarantined it.
    EXPECT_EQ(transitions_under(at, kept_children[i], "interrupted-recursive-child:" + ids[i]), 0U);
  }
  // The rest of the start went on as written: a kept child's invocation
  // result is reclassified with the others.
  Rows others;
  for (const auto& line : reconciliation_lines(lines)) {
    if (!line.starts_with("keeping launched recursive completion ")) others.push_back(line);
  }
  Rows expected;
  if (c.kept == "first") expected.push_back(reconciled_one);
  expected.push_back("reconciled " + std::to_string(kept_children.size()) +
                     " interrupted action invocation result(s), preserving leased results for source-pair recovery");
  EXPECT_EQ(others, expected) << ::testing::PrintToString(lines);
  // Kept out of this start's settlement, a kept child's attempt ended with
  // the start's other runs.
  EXPECT_EQ(at.rows("SELECT outcome||'|'||COALESCE(failure_category,'-') FROM interaction_attempts WHERE "
                    "interaction_id=" +
                    ids[0]),
            Rows{"execution_failed|application_restart"});
}

INSTANTIATE_TEST_SUITE_P(RestartChildrenProcess, UnreadableCurrent, ::testing::ValuesIn(unreadable_cases()),
                         [](const ::testing::TestParamInfo<UnreadableCase>& info) { return info.param.name; });

}  // namespace restart_children_process_test
