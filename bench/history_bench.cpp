// The cost of history: one thread grown through the send route of the app
// server binary to 10, 100, 1,000 and 3,000 messages, nine short threads
// beside it, in the run world of the run benchmarks (the graph server
// binary behind a forwarder that records what the app server asks of it,
// the scripted harness whose agent authors one node per run).
//
// At each size, each road is timed against its floor in the same run,
// the two taking turns sample by sample over rounds:
// - the send carried to "accepted" (its POST to its lease given back);
//   floor: its graph and harness requests replayed, its node and token
//   made anew, plus as many bare write transactions as it committed;
// - GET /api/threads/{id} (the detail), GET /api/threads/{id}/interactions,
//   GET /api/state, and GET /api/threads, the list of all ten threads and
//   the list with the long one archived (outside the time); floor: the
//   graph requests the read made, replayed in order on one kept
//   connection, plus as many bare write transactions as it committed (a
//   read with neither, as the list is today, has no floor: the list is
//   held against the list without the long thread).
// Every graph request goes through the forwarder, the road's and the
// floor's alike. Reads are recorded anew at each size.
//
// Printed: p50 and p99 of each with their ratios, the list's ratio with
// the long thread to the list without it, the send's p50 against its p50
// at the first size, the interaction projections left incomplete
// ("interactionGraph":{"complete":false}) by the detail, the interaction
// list and the state, and the app server's resident size at each size.
// Every send must end "accepted" and every read answer 200; anything else
// stops the bench with exit 1. A projection cut by its deadline answers
// sooner than its floor, so one left incomplete by any of the three reads
// fails the bench too (exit 1, after the tables).
//
//   taskset -c 0-3 build/release/bench/history_bench
//       --graph-server build/release/graph-server/vostrek-graph-server
//       --app-server build/release/app-server/vostrek-app-server
//   (--sizes 10,100 --rounds 2 --reads 2 --sends 4 for a small run)
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_world.h"
#include "testing/raw_http.h"

namespace {

using run_world::Clock;
using run_world::fail;
using run_world::Json;

struct Samples {
  std::vector<double> road;
  std::vector<double> floor;
};

// A read route and what its floor replays.
struct Read {
  std::string name;
  std::string target;
  std::vector<app_bench::RecordedRequest> requests;
  std::size_t commits = 0;
  Samples samples;
};

// One line of the table.
struct Row {
  int messages = 0;
  std::string route;
  Samples samples;
  std::size_t graph_requests = 0;
  std::size_t commits = 0;
};

// Interaction projections of an answer and those left incomplete.
struct Projections {
  std::size_t total = 0;
  std::size_t incomplete = 0;
};

void count_projections(const Json& value, Projections& out) {
  if (value.is_object()) {
    if (const auto found = value.find("interactionGraph"); found != value.end() && found->is_object()) {
      ++out.total;
      const auto complete = found->find("complete");
      if (complete != found->end() && complete->is_boolean() && !complete->get<bool>()) ++out.incomplete;
    }
  }
  if (value.is_structured()) {
    for (const auto& member : value) count_projections(member, out);
  }
}

// The resident size of `pid` in MiB, from /proc.
double resident_mib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  fail("rss", fmt::format("no VmRSS for {}", pid));
}

double ms(double micros) { return micros / 1000.0; }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"One thread grown to 3,000 messages: its send and reads beside their floors at each size"};
  std::string graph_binary = "build/release/graph-server/vostrek-graph-server";
  std::string app_binary = "build/release/app-server/vostrek-app-server";
  std::vector<int> sizes = {10, 100, 1000, 3000};
  int rounds = 3;
  int reads_per_round = 3;
  int sends_per_round = 10;
  int short_threads = 9;
  app.add_option("--graph-server", graph_binary, "the graph server binary");
  app.add_option("--app-server", app_binary, "the app server binary");
  app.add_option("--sizes", sizes, "messages of the long thread at each measurement")->delimiter(',');
  app.add_option("--rounds", rounds, "rounds at each size, roads and floors taking turns");
  app.add_option("--reads", reads_per_round, "samples of each read (and its floor) per round");
  app.add_option("--sends", sends_per_round, "sends (and floor replays) per round");
  app.add_option("--short-threads", short_threads, "threads of one message beside the long one");
  CLI11_PARSE(app, argc, argv);
  std::ranges::sort(sizes);

  run_world::RunWorld world("history-bench", graph_binary, app_binary,
                            {"--temporal-schema-read", "--interaction-permissions"});
  for (int t = 0; t < short_threads; ++t) world.thread(fmt::format("Short thread {} draws a module.", t));
  const auto long_thread = world.thread("The long thread draws the whole system.");
  int messages = 1;
  const auto send = [&] {
    ++messages;
    world.send(long_thread, fmt::format("Message {} asks for a change to the layout.", messages));
  };
  const auto archive = [&](bool archived) {
    const auto answer = world.post(fmt::format("/api/threads/{}/archive", long_thread), {{"archived", archived}});
    run_world::RunWorld::expect(answer, 200, "archive");
  };

  std::vector<Read> reads = {
      {.name = "GET /api/threads/{id}", .target = fmt::format("/api/threads/{}", long_thread)},
      {.name = "GET /api/threads/{id}/interactions",
       .target = fmt::format("/api/threads/{}/interactions", long_thread)},
      {.name = "GET /api/state", .target = "/api/state"},
      {.name = fmt::format("GET /api/threads ({} threads)", short_threads + 1), .target = "/api/threads"},
      {.name = fmt::format("GET /api/threads ({}, long archived)", short_threads), .target = "/api/threads"},
  };
  constexpr std::size_t state_read = 2;
  constexpr std::size_t projecting_reads = 3;  // the detail, the interaction list, the state
  constexpr std::size_t list_without = 4;

  // Bare write transactions for the reads' floors.
  run_world::Floor writes{.graph_port = world.forwarder.port(), .harness_port = world.stand_in.port()};
  writes.open_writes(world.database());
  // The floors' kept connection, opened anew at each size.
  std::optional<vostrek::testing::RawConnection> graph;

  std::vector<Row> rows;
  std::vector<std::pair<int, double>> resident;
  // At each size, the worst answer of each projecting read; and the
  // projections left incomplete over all answers.
  std::vector<std::pair<int, std::vector<Projections>>> incomplete;
  std::size_t cut = 0;
  for (const int size : sizes) {
    const auto growing = Clock::now();
    const int from = messages;
    while (messages < size) {
      send();
      if (messages % 500 == 0) {
        fmt::print("  {} messages, {:.0f} s\n", messages,
                   std::chrono::duration<double>(Clock::now() - growing).count());
        std::fflush(stdout);
      }
    }
    fmt::print("grown from {} to {} messages in {:.1f} s\n", from, messages,
               std::chrono::duration<double>(Clock::now() - growing).count());
    resident.emplace_back(messages, resident_mib(world.server->process->pid()));
    const int at = messages;

    // Every answer of a projecting read is counted, those that warm it and
    // record its floor too; each read keeps the answer that left the most
    // incomplete.
    std::vector<Projections> projected(projecting_reads);
    const auto tally = [&](const Read& read, const vostrek::http::ClientResponse& answer) {
      const auto r = static_cast<std::size_t>(&read - reads.data());
      if (r >= projecting_reads) return;
      Projections seen;
      count_projections(Json::parse(answer.body), seen);
      // The state shows the thread updated last, the long one.
      if (r == state_read && seen.total < static_cast<std::size_t>(at)) {
        fail("state", fmt::format("{} interaction projections at {} messages", seen.total, at));
      }
      if (seen.incomplete >= projected[r].incomplete) projected[r] = seen;
      cut += seen.incomplete;
    };
    // Each read once to warm, once recorded, and its usual commits.
    const auto read_once = [&](Read& read) {
      const auto answer = world.get(read.target);
      run_world::RunWorld::expect(answer, 200, read.name);
      tally(read, answer);
      return answer;
    };
    for (std::size_t r = 0; r < reads.size(); ++r) {
      auto& read = reads[r];
      if (r == list_without) archive(true);
      read_once(read);
      const std::size_t mark = world.forwarder.requests().size();
      read_once(read);
      read.requests = app_bench::recorded_since(world.forwarder, mark);
      read.commits = run_world::usual_commits(world, 3, [&] { read_once(read); });
      read.samples = {};
      if (r == list_without) archive(false);
      fmt::print("{}: {} graph requests, {} write transactions\n", read.name, read.requests.size(), read.commits);
    }
    const auto floor_of = [&](const Read& read) {
      app_bench::replay(*graph, read.requests, false);
      writes.commits = read.commits;
      writes.write_transactions();
    };
    graph.emplace(world.forwarder.port());
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t r = 0; r < reads.size(); ++r) {
        auto& read = reads[r];
        if (r == list_without) archive(true);
        for (int i = 0; i < reads_per_round; ++i) {
          auto start = Clock::now();
          floor_of(read);
          read.samples.floor.push_back(app_bench::micros_since(start));
          start = Clock::now();
          const auto answer = world.get(read.target);
          run_world::RunWorld::expect(answer, 200, read.name);
          read.samples.road.push_back(app_bench::micros_since(start));
          tally(read, answer);
        }
        if (r == list_without) archive(false);
      }
    }
    for (const auto& read : reads) {
      rows.push_back({.messages = at,
                      .route = read.name,
                      .samples = read.samples,
                      .graph_requests = read.requests.size(),
                      .commits = read.commits});
    }
    incomplete.emplace_back(at, projected);

    // The send at this size: one recorded, its usual commits, then rounds.
    run_world::Floor floor{.graph_port = world.forwarder.port(), .harness_port = world.stand_in.port()};
    world.record(floor, "a send", send);
    if (floor.complete.method.empty()) fail("record", "no harness completion");
    floor.commits = run_world::usual_commits(world, 5, send);
    floor.open_writes(world.database());
    const std::size_t floor_releases = floor.releases();
    const auto replay = [&] {
      floor.once();
      world.runs += floor_releases;
    };
    replay();
    const int sends_from = messages;
    Samples sends;
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < sends_per_round; ++i) {
        auto start = Clock::now();
        replay();
        sends.floor.push_back(app_bench::micros_since(start));
        start = Clock::now();
        send();
        sends.road.push_back(app_bench::micros_since(start));
      }
    }
    rows.push_back({.messages = at,
                    .route = fmt::format("send carried to \"accepted\" (messages {} to {})", sends_from + 1, messages),
                    .samples = sends,
                    .graph_requests = floor.graph_before.size() + floor.graph_after.size(),
                    .commits = floor.commits});
    fmt::print("at {} messages: done\n", at);
    std::fflush(stdout);
  }

  fmt::print("\n{} rounds; p50 and p99 over {} samples of each read and {} sends per size\n", rounds,
             rounds * reads_per_round, rounds * sends_per_round);
  fmt::print(
      "| messages | route | p50 ms | p99 ms | floor p50 ms | floor p99 ms | p50 ratio | p99 ratio | graph "
      "requests | write transactions |\n");
  fmt::print("| ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n");
  for (const auto& row : rows) {
    const auto road = app_bench::percentiles(row.samples.road);
    const auto base = app_bench::percentiles(row.samples.floor);
    // A road that asks nothing of the graph and writes nothing has no floor
    // here; the list is held against the list without the long thread.
    const bool floored = row.graph_requests + row.commits > 0;
    const auto cell = [&](double value, std::string_view format) {
      return floored ? fmt::format(fmt::runtime(format), value) : std::string("-");
    };
    fmt::print("| {} | {} | {:.1f} | {:.1f} | {} | {} | {} | {} | {} | {} |\n", row.messages, row.route,
               ms(road.p50_us), ms(road.p99_us), cell(ms(base.p50_us), "{:.1f}"), cell(ms(base.p99_us), "{:.1f}"),
               cell(road.p50_us / base.p50_us, "{:.2f}"), cell(road.p99_us / base.p99_us, "{:.2f}"), row.graph_requests,
               row.commits);
  }
  fmt::print(
      "\n| messages | list with the long thread / without, p50 | send p50 / its p50 at the first size | "
      "incomplete projections: detail, interactions, state | app server RSS MiB |\n");
  fmt::print("| ---: | ---: | ---: | ---: | ---: |\n");
  const std::size_t per_size = reads.size() + 1;
  const double first_send = app_bench::percentiles(rows.at(reads.size()).samples.road).p50_us;
  for (std::size_t s = 0; s < incomplete.size(); ++s) {
    const auto with = app_bench::percentiles(rows.at(s * per_size + list_without - 1).samples.road).p50_us;
    const auto without = app_bench::percentiles(rows.at(s * per_size + list_without).samples.road).p50_us;
    const auto sent = app_bench::percentiles(rows.at(s * per_size + reads.size()).samples.road).p50_us;
    const auto& seen = incomplete[s].second;
    fmt::print("| {} | {:.2f} | {:.2f} | {} of {}, {} of {}, {} of {} | {:.1f} |\n", incomplete[s].first,
               with / without, sent / first_send, seen[0].incomplete, seen[0].total, seen[1].incomplete, seen[1].total,
               seen[2].incomplete, seen[2].total, resident[s].second);
  }
  if (cut > 0) fail("projections", fmt::format("{} left incomplete over the reads' answers", cut));
  return 0;
}
