// Sequential sends through the app server binary, each run carried to its
// end: the graph server binary behind a forwarder that records what the
// app server asks of it, and the scripted harness whose agent authors one
// node with the handed token, submits it and answers at once. A run is
// timed from its POST /api/threads/{id}/interactions to its lease given
// back (after its settlement).
//
// The floor, in the same run: the graph and harness requests of one run
// (from the forwarder's and the harness's logs) replayed by support's bare
// HTTP client on kept connections, its node and token made anew, plus as
// many bare write transactions on the same product.sqlite3 as the run
// committed (counted in the file's write-ahead log). Road and floor take
// turns in rounds; p50 and p99 of each are printed with their ratio (goal:
// p50 within 1.5x), then where the road's time goes. Every send must end
// "accepted"; any other end stops the bench.
//
//   taskset -c 0-3 build/release/bench/run_send_bench
//       --graph-server build/release/graph-server/vostrek-graph-server
//       --app-server build/release/app-server/vostrek-app-server
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_world.h"

namespace {

using run_world::Clock;
using run_world::fail;
using run_world::Json;

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Sequential sends carried to their end beside the floor of their requests and writes"};
  std::string graph_binary = "build/release/graph-server/vostrek-graph-server";
  std::string app_binary = "build/release/app-server/vostrek-app-server";
  int rounds = 5;
  int per_round = 200;
  int threads = 20;
  app.add_option("--graph-server", graph_binary, "the graph server binary");
  app.add_option("--app-server", app_binary, "the app server binary");
  app.add_option("--rounds", rounds, "rounds of each kind, taking turns");
  app.add_option("--sends", per_round, "sends (and floor replays) per round");
  app.add_option("--threads", threads, "threads the sends take turns on");
  CLI11_PARSE(app, argc, argv);

  run_world::RunWorld world("run-send-bench", graph_binary, app_binary,
                            {"--temporal-schema-read", "--interaction-permissions"});
  std::vector<std::int64_t> thread_ids;
  for (int t = 0; t < threads; ++t) thread_ids.push_back(world.thread(fmt::format("Thread {} draws the modules.", t)));
  std::size_t sent = 0;
  const auto send = [&] {
    const auto thread = thread_ids[sent++ % thread_ids.size()];
    world.send(thread, fmt::format("Message {} asks for a change to the layout.", sent));
  };
  for (int i = 0; i < 10; ++i) send();

  // One run's requests, and its commits.
  run_world::Floor floor{.graph_port = world.graph.port, .harness_port = world.stand_in.port()};
  world.record(floor, "a run", send);
  if (floor.complete.method.empty()) fail("record", "no harness completion");
  floor.commits = run_world::usual_commits(world, 30, send);
  fmt::print("write transactions of a run: {}\n", floor.commits);
  floor.open_writes(world.database());
  // The floor gives leases back too.
  const std::size_t floor_releases = floor.releases();
  const auto replay = [&] {
    floor.once();
    world.runs += floor_releases;
  };
  for (int i = 0; i < 10; ++i) replay();

  const auto samples = run_world::alternate(rounds, per_round, floor, replay, send);
  const std::size_t graph_requests = floor.graph_before.size() + floor.graph_after.size();
  const std::size_t harness_requests = floor.harness_before.size() + floor.harness_after.size() + 1;
  app_bench::print_pair("send carried to its end", samples.road, samples.floor,
                        fmt::format(", {} graph and {} harness requests, {} write transactions", graph_requests,
                                    harness_requests, floor.commits));
  const auto requests_only = app_bench::percentiles(samples.requests);
  fmt::print("{:<28} p50 {:9.1f} us  p99 {:9.1f} us  (the floor's requests without its writes)\n", "  requests",
             requests_only.p50_us, requests_only.p99_us);
  return 0;
}
