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
// With --history, one thread is grown through the same road to each of the
// sizes given, and at each the send is timed against its floor recorded
// anew at that size (goal: at 3,000 messages within 1.5x of its floor and
// 1.2x of its own figure at 10), with the app server's resident size after
// that many sends (goal: after 3,000 within 1.5x of after 100).
//
//   taskset -c 0-3 build/release/bench/run_send_bench
//       --graph-server build/release/graph-server/vostrek-graph-server
//       --app-server build/release/app-server/vostrek-app-server [--history 10,100,1000,3000]
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_world.h"

namespace {

using run_world::Clock;
using run_world::fail;
using run_world::Json;

// The resident size of a process and its anonymous and file-backed parts,
// in MiB, from /proc/<pid>/status.
struct Resident {
  double total = 0;
  double anonymous = 0;
  double file = 0;
};
Resident resident(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  Resident out;
  std::string line;
  const auto mib = [&line](std::string_view name, double& into) {
    if (line.starts_with(name)) into = std::stod(line.substr(name.size())) / 1024.0;
  };
  while (std::getline(status, line)) {
    mib("VmRSS:", out.total);
    mib("RssAnon:", out.anonymous);
    mib("RssFile:", out.file);
  }
  return out;
}

// The history mode: one thread grown to each size, the send timed there.
int history(run_world::RunWorld& world, const std::vector<int>& sizes, int rounds, int per_round) {
  const std::int64_t thread = world.thread("The thread that grows draws the modules.");
  int messages = 1;
  const auto send = [&] {
    world.send(thread, fmt::format("Message {} asks for a change to the layout.", messages));
    ++messages;
  };
  const pid_t app = world.server->process->pid();
  std::vector<std::pair<int, Resident>> sizes_seen;
  std::vector<std::pair<int, app_bench::Percentiles>> sends_seen;
  for (const int size : sizes) {
    while (messages < size) send();
    const Resident at_size = resident(app);
    fmt::print("app server resident after {} sends: {:.1f} MiB ({:.1f} anonymous, {:.1f} file)\n", messages,
               at_size.total, at_size.anonymous, at_size.file);
    sizes_seen.emplace_back(messages, at_size);
    const int first = messages;
    run_world::Floor floor{.graph_port = world.graph.port, .harness_port = world.stand_in.port()};
    world.record(floor, fmt::format("a send at {}", messages), send);
    if (floor.complete.method.empty()) fail("record", "no harness completion");
    floor.commits = run_world::usual_commits(world, 10, send);
    floor.open_writes(world.database());
    const std::size_t floor_releases = floor.releases();
    const auto replay = [&] {
      floor.once();
      world.runs += floor_releases;
    };
    for (int i = 0; i < 3; ++i) replay();
    const auto samples = run_world::alternate(rounds, per_round, floor, replay, send);
    app_bench::print_pair(fmt::format("send at {}-{} messages", first, messages), samples.road, samples.floor,
                          fmt::format(", {} graph requests, {} write transactions",
                                      floor.graph_before.size() + floor.graph_after.size(), floor.commits));
    sends_seen.emplace_back(first, app_bench::percentiles(samples.road));
  }
  // Once the work is done.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Resident idle = resident(app);
  fmt::print("app server resident after {} sends, idle: {:.1f} MiB ({:.1f} anonymous, {:.1f} file)\n", messages,
             idle.total, idle.anonymous, idle.file);
  if (!sends_seen.empty()) {
    const auto& smallest = sends_seen.front();
    for (const auto& [size, figures] : sends_seen) {
      fmt::print("send at {} against at {}: p50 {:.2f}  p99 {:.2f}\n", size, smallest.first,
                 figures.p50_us / smallest.second.p50_us, figures.p99_us / smallest.second.p99_us);
    }
  }
  for (const auto& [sent, figures] : sizes_seen) {
    fmt::print("resident after {} sends against after {}: {:.2f}\n", sent, sizes_seen.front().first,
               figures.total / sizes_seen.front().second.total);
  }
  return 0;
}

std::vector<int> sizes_of(const std::string& text) {
  std::vector<int> sizes;
  std::stringstream in(text);
  std::string size;
  while (std::getline(in, size, ',')) {
    const int value = std::stoi(size);
    if (value < 1 || (!sizes.empty() && value <= sizes.back())) fail("--history", "sizes must rise from 1");
    sizes.push_back(value);
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Sequential sends carried to their end beside the floor of their requests and writes"};
  std::string graph_binary = "build/release/graph-server/vostrek-graph-server";
  std::string app_binary = "build/release/app-server/vostrek-app-server";
  int rounds = 5;
  int per_round = 200;
  int threads = 20;
  std::string history_sizes;
  app.add_option("--graph-server", graph_binary, "the graph server binary");
  app.add_option("--app-server", app_binary, "the app server binary");
  app.add_option("--rounds", rounds, "rounds of each kind, taking turns");
  app.add_option("--sends", per_round, "sends (and floor replays) per round");
  app.add_option("--threads", threads, "threads the sends take turns on");
  app.add_option("--history", history_sizes,
                 "grow one thread to these sizes (say 10,100,1000,3000) and time the send at each; "
                 "--sends is then per round and size");
  CLI11_PARSE(app, argc, argv);

  run_world::RunWorld world("run-send-bench", graph_binary, app_binary,
                            {"--temporal-schema-read", "--interaction-permissions"});
  if (!history_sizes.empty()) {
    // Each timed send grows the thread too: fewer of them by default.
    if (app.count("--sends") == 0) per_round = 20;
    if (app.count("--rounds") == 0) rounds = 3;
    return history(world, sizes_of(history_sizes), rounds, per_round);
  }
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
