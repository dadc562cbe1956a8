// Invocations of one reusable invoke action through the app server binary:
// a source interaction whose shown node carries the action, its completion
// contract sealed, on the graph server binary behind a forwarder that
// records what the app server asks of it, and the scripted harness whose
// agent answers every run at once.
//
// 1. The reservation road, timed from its POST .../actions/{id}/invoke
//    (a fresh idempotency key each) to its 201; the run it starts is
//    carried to its end outside the time. The floor, in the same run: the
//    graph requests the invocation made before its answer (the forwarder's
//    log) replayed by support's bare HTTP client, its key and node made
//    anew, plus as many bare write transactions as the invocation committed
//    before its answer (counted in the write-ahead log). p50 and p99, goal
//    p50 within 1.5x.
// 2. Runs of that one node, each invoked and carried to its end (its lease
//    given back) before the next, against plain sends on another thread
//    carried to their end the same way; rounds take turns. Time per run,
//    goal within 1.5x.
// Every run, invoked or sent, must end "accepted" (the agent answers an
// invocation with the navigation its attached node requires); any other
// end stops the bench.
//
//   taskset -c 0-3 build/release/bench/action_invocation_bench
//       --graph-server build/release/graph-server/vostrek-graph-server
//       --app-server build/release/app-server/vostrek-app-server
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_world.h"

namespace {

using run_world::Clock;
using run_world::fail;
using run_world::Json;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Invocations of one action beside the floor of their requests and writes, and runs of one node"};
  std::string graph_binary = "build/release/graph-server/vostrek-graph-server";
  std::string app_binary = "build/release/app-server/vostrek-app-server";
  int rounds = 5;
  int per_round = 100;
  int node_runs = 1000;
  app.add_option("--graph-server", graph_binary, "the graph server binary");
  app.add_option("--app-server", app_binary, "the app server binary");
  app.add_option("--rounds", rounds, "rounds of each kind, taking turns");
  app.add_option("--invocations", per_round, "invocations (and floor replays) per round");
  app.add_option("--node-runs", node_runs, "runs of the one node (and plain sends)");
  CLI11_PARSE(app, argc, argv);

  run_world::RunWorld world("action-invocation-bench", graph_binary, app_binary,
                            {"--temporal-schema-read", "--temporal-root-current-write", "--interaction-permissions"});
  world.agent.source_next = true;
  const auto source_thread = world.thread("The report's source.");
  const std::int64_t action = world.agent.source_action;
  if (action == 0) fail("source", "no invoke action was authored");
  const auto source_row = std::stoll(run_world::first_text(
      *world.file,
      fmt::format("SELECT id FROM interactions WHERE thread_id={} ORDER BY sequence LIMIT 1", source_thread)));
  const auto plain_thread = world.thread("The plain sends' thread.");

  const std::string invoke_target =
      fmt::format("/api/threads/{}/interactions/{}/actions/{}/invoke", source_thread, source_row, action);
  std::size_t keys = 0;
  std::string last_key;
  // The invocation's request to its answer; its run goes on.
  const auto request = [&] {
    last_key = fmt::format("bench-key-{}", ++keys);
    const auto answer = world.post(invoke_target, nullptr, {{"idempotency-key", last_key}});
    run_world::RunWorld::expect(answer, 201, "invoke");
  };
  // The invocation's run ended, accepted.
  const auto invoked = [&] {
    world.ended();
    world.expect_end(std::stoll(run_world::first_text(
        *world.file,
        fmt::format("SELECT result_interaction_id FROM action_invocations WHERE invocation_key='{}'", last_key))));
  };
  const auto invoke = [&] {
    request();
    invoked();
  };
  std::size_t sent = 0;
  const auto send = [&] { world.send(plain_thread, fmt::format("Message {} asks for a change.", ++sent)); };
  for (int i = 0; i < 10; ++i) {
    invoke();
    send();
  }

  // One invocation's requests before its answer, and its commits.
  run_world::Floor floor{.graph_port = world.graph.port, .harness_port = world.stand_in.port()};
  Clock::time_point answered;
  world.record(floor, "an invocation", [&] {
    request();
    answered = Clock::now();
  });
  invoked();
  // The handoff sends the run's completion before the answer; the agent's
  // work is the run's, not the invocation's.
  if (!floor.complete.method.empty()) {
    const Clock::time_point agent_done{Clock::duration{world.completion_answered.load()}};
    fmt::print(
        "the harness's completion was sent before the answer, which came {:.1f} us {} the agent's answer\n",
        std::chrono::duration<double, std::micro>(answered > agent_done ? answered - agent_done : agent_done - answered)
            .count(),
        answered > agent_done ? "after" : "before");
    floor.complete = {};
  }
  floor.recorded_key = last_key;
  floor.recorded_node = std::stoll(run_world::first_text(
      *world.file,
      fmt::format("SELECT prepared_graph_node_id FROM action_invocations WHERE invocation_key='{}'", last_key)));
  floor.commits = run_world::usual_commits(world, 30, request, invoked);
  fmt::print("write transactions of an invocation: {}\n", floor.commits);
  floor.open_writes(world.database());
  // The floor gives back the leases it takes.
  const auto replay = [&] {
    floor.once();
    world.runs += floor.releases();
  };
  for (int i = 0; i < 10; ++i) replay();

  const auto samples = run_world::alternate(rounds, per_round, floor, replay, request, invoked);
  app_bench::print_pair(
      "invocation to its answer", samples.road, samples.floor,
      fmt::format(", {} graph and {} harness requests, {} write transactions", floor.graph_before.size(),
                  floor.harness_before.size() + floor.harness_after.size(), floor.commits));
  const auto requests_only = app_bench::percentiles(samples.requests);
  fmt::print("{:<28} p50 {:9.1f} us  p99 {:9.1f} us  (the floor's requests without its writes)\n", "  requests",
             requests_only.p50_us, requests_only.p99_us);

  // Runs of one node against plain sends, a quarter of each per round.
  double node_seconds = 0;
  double send_seconds = 0;
  const int quarter = node_runs / 4;
  for (int round = 0; round < 4; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < quarter; ++i) send();
    send_seconds += seconds_since(start);
    start = Clock::now();
    for (int i = 0; i < quarter; ++i) invoke();
    node_seconds += seconds_since(start);
  }
  const double runs = 4.0 * quarter;
  fmt::print("{:<28} {:9.1f} us per run  ({} runs, each carried to its end)\n", "runs of one node",
             1e6 * node_seconds / runs, 4 * quarter);
  fmt::print("{:<28} {:9.1f} us per run  ({} sends)\n", "  plain sends", 1e6 * send_seconds / runs, 4 * quarter);
  fmt::print("{:<28} {:9.2f}\n", "  ratio", node_seconds / send_seconds);
  return 0;
}
