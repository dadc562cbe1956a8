// GET /api/threads/{id}/interactions of the app server binary over a
// thread whose 50 accepted runs are put back to their quarantine before
// every sample (failed with the pending text, attempt open, output gone),
// the graph server binary holding their outputs: the read promotes all 50.
//
// The floor, alternating with it in the same run: the graph requests one
// such read made (the forwarder's log) replayed directly on a kept
// connection, plus 50 promotions, each the bare write transaction of the
// run's accepted row and attempt with the output the graph holds. p50 and
// p99 of each with their ratio (goal: p50 within 1.5x). The runs must end
// "accepted" before they are put back, and every read must promote all 50;
// anything else stops the bench.
//
//   taskset -c 0-3 build/release/bench/quarantine_read_bench
//       --graph-server build/release/graph-server/vostrek-graph-server
//       --app-server build/release/app-server/vostrek-app-server
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_world.h"
#include "testing/raw_http.h"

namespace {

using run_world::Clock;
using run_world::fail;
using run_world::Json;

constexpr std::string_view pending = "Canonical reconciliation pending: the graph did not answer in time.";

std::string id_list(const std::vector<std::int64_t>& ids) {
  std::string out;
  for (const auto id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A thread's interactions read over 50 quarantined runs beside the floor of its requests and promotions"};
  std::string graph_binary = "build/release/graph-server/vostrek-graph-server";
  std::string app_binary = "build/release/app-server/vostrek-app-server";
  int quarantined = 50;
  int samples = 200;
  app.add_option("--graph-server", graph_binary, "the graph server binary");
  app.add_option("--app-server", app_binary, "the app server binary");
  app.add_option("--quarantined", quarantined, "accepted runs put back to their quarantine per sample");
  app.add_option("--samples", samples, "samples of each kind, alternating");
  CLI11_PARSE(app, argc, argv);

  run_world::RunWorld world("quarantine-read-bench", graph_binary, app_binary,
                            {"--temporal-schema-read", "--interaction-permissions"});
  const auto thread = world.thread("The quarantined runs' thread.");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < quarantined; ++i) ids.push_back(world.send(thread, fmt::format("Message {} is accepted.", i)));
  // The outputs the graph holds, as the runs stored them.
  std::map<std::int64_t, std::string> outputs;
  for (const auto id : ids) {
    outputs[id] = run_world::first_text(*world.file,
                                        fmt::format("SELECT completion_output_json FROM interactions WHERE id={}", id));
    if (outputs[id].empty()) fail("output", fmt::format("run {} stored no output", id));
  }
  const std::string list = id_list(ids);
  const auto quarantine = [&] {
    auto done = world.file->execute_script(fmt::format(
        "BEGIN IMMEDIATE;"
        "UPDATE interactions SET completion_status='failed',completion_error='{}',completion_output_json=NULL "
        "WHERE id IN ({});"
        "UPDATE interaction_attempts SET outcome='running',finished_at=NULL,effect_boundary='unknown' "
        "WHERE interaction_id IN ({});"
        "COMMIT",
        pending, list, list));
    if (!done) fail("quarantine", done.error().text());
  };
  const auto all_promoted = [&] {
    const auto accepted = run_world::first_text(
        *world.file, fmt::format("SELECT count(*) FROM interactions WHERE completion_status='accepted' AND "
                                 "completion_output_json IS NOT NULL AND id IN ({})",
                                 list));
    if (accepted != std::to_string(ids.size()))
      fail("promotion", fmt::format("{} of {} promoted", accepted, ids.size()));
  };
  const std::string target = fmt::format("/api/threads/{}/interactions", thread);
  const auto read = [&] {
    const auto answer = world.get(target);
    run_world::RunWorld::expect(answer, 200, "read");
  };

  // One read's graph requests.
  quarantine();
  const std::size_t mark = world.forwarder.requests().size();
  read();
  all_promoted();
  std::vector<app_bench::RecordedRequest> recorded;
  {
    const auto seen = world.forwarder.requests();
    std::map<std::string, int> routes;
    for (std::size_t i = mark; i < seen.size(); ++i) {
      const auto& request = seen[i].request;
      recorded.push_back(
          {request.method, request.query.empty() ? request.path : request.path + "?" + request.query, request.body});
      // Each route once, its numbers as "N".
      std::string pattern = request.method + " ";
      for (std::size_t at = 0; at < request.path.size(); ++at) {
        const bool digit = std::isdigit(static_cast<unsigned char>(request.path[at])) != 0;
        if (!digit) {
          pattern += request.path[at];
        } else if (at == 0 || std::isdigit(static_cast<unsigned char>(request.path[at - 1])) == 0) {
          pattern += 'N';
        }
      }
      ++routes[pattern];
    }
    for (const auto& [route, count] : routes) fmt::print("  {:4} x {}\n", count, route);
  }

  auto floor_file = vostrek::sqlite::Connection::open(
      {.path = world.database(), .synchronous = vostrek::sqlite::Synchronous::normal});
  if (!floor_file) fail("open", floor_file.error().text());
  vostrek::testing::RawConnection graph(world.graph.port);
  std::vector<double> graph_samples;
  std::vector<double> write_samples;
  const auto floor = [&] {
    const auto start = Clock::now();
    app_bench::replay(graph, recorded, false);
    const auto middle = Clock::now();
    for (const auto id : ids) {
      const auto done = [&]() -> bool {
        if (!floor_file->execute("BEGIN IMMEDIATE")) return false;
        if (!floor_file->execute("UPDATE interactions SET completion_status='accepted',completion_error=NULL,"
                                 "completion_output_json=?1 WHERE id=?2",
                                 outputs[id], id)) {
          return false;
        }
        if (!floor_file->execute("UPDATE interaction_attempts SET outcome='accepted',effect_boundary='graph_write',"
                                 "finished_at='1700000000000' WHERE interaction_id=?1",
                                 id)) {
          return false;
        }
        return static_cast<bool>(floor_file->execute("COMMIT"));
      }();
      if (!done) fail("promotion", "a bare promotion failed");
    }
    graph_samples.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
    write_samples.push_back(app_bench::micros_since(middle));
  };
  for (int i = 0; i < 5; ++i) {
    quarantine();
    read();
    quarantine();
    floor();
  }
  graph_samples.clear();
  write_samples.clear();

  std::vector<double> road_samples;
  std::vector<double> floor_samples;
  for (int i = 0; i < samples; ++i) {
    quarantine();
    auto start = Clock::now();
    read();
    road_samples.push_back(app_bench::micros_since(start));
    all_promoted();
    quarantine();
    start = Clock::now();
    floor();
    floor_samples.push_back(app_bench::micros_since(start));
    all_promoted();
  }
  app_bench::print_pair("quarantined read", road_samples, floor_samples,
                        fmt::format(", {} promotions, {} graph requests", ids.size(), recorded.size()));
  for (const auto& [name, part] :
       {std::pair{"  graph requests", &graph_samples}, std::pair{"  bare promotions", &write_samples}}) {
    const auto measured = app_bench::percentiles(*part);
    fmt::print("{:<28} p50 {:9.1f} us  p99 {:9.1f} us  (of the floor)\n", name, measured.p50_us, measured.p99_us);
  }
  return 0;
}
