// The reads of a long thread through the app server binary: one thread
// grown through the send route (the graph server binary behind the
// recording forwarder, the scripted harness's agent authoring one node per
// run) among a few short ones, and at each size GET /api/state with the
// thread selected, GET /api/threads/{id}, GET /api/threads/{id}/interactions
// and GET /api/threads, each against its floor in the same run.
//
// The floors: the graph requests the read made (recorded once through the
// forwarder) replayed in order on one kept connection to the graph server;
// for the thread list, which asks nothing of the graph server, the same
// list of a second app server over a copy of the product file whose long
// thread is cut back to its first ten messages. Rounds of floor and read
// take turns; p50 and p99 of each are printed with their ratio, and the
// state's count of interactions whose graph projection came back
// incomplete.
//
//   taskset -c 0-3 build/release/bench/long_thread_reads
//       --graph-server build/release/graph-server/vostrek-graph-server
//       --app-server build/release/app-server/vostrek-app-server --sizes 10,1000,3000
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_world.h"

namespace {

using run_world::Clock;
using run_world::fail;
using run_world::Json;

// One read of the thread and what its answer must hold.
struct Read {
  std::string name;
  std::string target;
  // Fails the run when the answer is not what the read asks for.
  std::function<void(const Json&)> check;
};

// Interactions of the answer whose graph projection is incomplete.
std::size_t incomplete_projections(const Json& interactions) {
  std::size_t out = 0;
  for (const auto& interaction : interactions) {
    const auto graph = interaction.find("interactionGraph");
    if (graph != interaction.end() && graph->is_object() && graph->value("complete", true) == false) ++out;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A long thread's state, detail, interactions and list beside their floors"};
  std::string graph_binary = "build/release/graph-server/vostrek-graph-server";
  std::string app_binary = "build/release/app-server/vostrek-app-server";
  std::vector<int> sizes = {10, 1000, 3000};
  int rounds = 3;
  int samples = 3;
  int others = 9;
  app.add_option("--graph-server", graph_binary, "the graph server binary");
  app.add_option("--app-server", app_binary, "the app server binary");
  app.add_option("--sizes", sizes, "accepted messages of the long thread at each measurement")->delimiter(',');
  app.add_option("--rounds", rounds, "rounds of each kind, taking turns");
  app.add_option("--samples", samples, "samples of each kind per round");
  app.add_option("--others", others, "short threads beside the long one");
  CLI11_PARSE(app, argc, argv);

  run_world::RunWorld world("long-thread-reads", graph_binary, app_binary,
                            {"--temporal-schema-read", "--interaction-permissions"});
  for (int t = 0; t < others; ++t) {
    const auto thread = world.thread(fmt::format("Thread {} draws the modules.", t));
    world.send(thread, "And the tests beside them.");
  }
  const std::int64_t long_thread = world.thread("The long thread draws the modules.");
  int grown = 1;
  const auto started = Clock::now();

  const auto get = [&](std::uint16_t port, const std::string& target) {
    const auto answer = run_world::exchange(world.client, port, "GET", target, world.desktop);
    if (answer.status != 200) fail(target, fmt::format("{} {}", answer.status, answer.body));
    return answer;
  };

  for (const int size : sizes) {
    while (grown < size) {
      world.send(long_thread, fmt::format("Message {} asks for a change to the layout.", grown));
      ++grown;
    }
    const auto accepted = run_world::first_text(
        *world.file,
        fmt::format("SELECT COUNT(*) FROM interactions WHERE thread_id={} AND completion_status='accepted'",
                    long_thread));
    if (accepted != std::to_string(size)) fail("growth", fmt::format("{} of {} messages accepted", accepted, size));
    fmt::print("\n{} accepted messages ({:.0f} s of sends so far)\n", size,
               std::chrono::duration<double>(Clock::now() - started).count());
    std::fflush(stdout);

    const auto interactions_of = [size](const Json& list, std::string_view what) {
      if (!list.is_array() || list.size() != static_cast<std::size_t>(size)) {
        fail(what, fmt::format("{} interactions", list.is_array() ? list.size() : 0));
      }
    };
    std::size_t incomplete = 0;
    const std::vector<Read> reads = {
        {"GET /api/state", fmt::format("/api/state?threadId={}", long_thread),
         [&](const Json& body) {
           interactions_of(body.at("interactions"), "state");
           incomplete = incomplete_projections(body.at("interactions"));
         }},
        {"GET /api/threads/{id}", fmt::format("/api/threads/{}", long_thread),
         [&](const Json& body) { interactions_of(body.at("interactions"), "detail"); }},
        {"GET .../interactions", fmt::format("/api/threads/{}/interactions", long_thread),
         [&](const Json& body) { interactions_of(body.is_array() ? body : body.at("interactions"), "interactions"); }},
    };
    vostrek::testing::RawConnection graph_connection(world.graph.port);
    // Reads commit nothing: a floor of requests alone.
    run_world::Floor no_writes;
    for (const auto& read : reads) {
      const auto mark = world.forwarder.requests().size();
      read.check(Json::parse(get(world.server->port, read.target).body));
      const auto recorded = app_bench::recorded_since(world.forwarder, mark);
      std::size_t worst = 0;
      const auto road = [&] {
        read.check(Json::parse(get(world.server->port, read.target).body));
        worst = std::max(worst, incomplete);
      };
      const auto floor = [&] { app_bench::replay(graph_connection, recorded, false, std::chrono::seconds(60)); };
      const auto measured = run_world::alternate(rounds, samples, no_writes, floor, road);
      app_bench::print_pair(read.name, measured.road, measured.floor,
                            fmt::format(", {} graph requests", recorded.size()));
      if (read.name == "GET /api/state") {
        fmt::print("{:<28} {} of {} interactions at worst\n", "  incomplete projections", worst, size);
      }
      std::fflush(stdout);
    }

    // The list beside the same list over a copy whose long thread holds
    // ten messages.
    const auto copy = world.folder / fmt::format("short-{}", size);
    std::filesystem::create_directories(copy);
    if (auto copied = world.file->execute_script(fmt::format("VACUUM INTO '{}'", (copy / "product.sqlite3").string()));
        !copied) {
      fail("copy", copied.error().text());
    }
    {
      auto opened = vostrek::sqlite::Connection::open({.path = copy / "product.sqlite3"});
      if (!opened) fail("copy", opened.error().text());
      if (auto cut = opened->execute_script(
              fmt::format("DELETE FROM interactions WHERE thread_id={} AND sequence>10", long_thread));
          !cut) {
        fail("cut", cut.error().text());
      }
    }
    std::optional<app_bench::AppServer> short_server;
    short_server.emplace(app_binary, copy);
    const auto listed = [&](std::uint16_t port) {
      const auto body = Json::parse(get(port, "/api/threads").body);
      if (body.at("threads").size() != static_cast<std::size_t>(others + 1)) {
        fail("list", fmt::format("{} threads", body.at("threads").size()));
      }
    };
    listed(short_server->port);
    listed(world.server->port);
    const auto measured = run_world::alternate(
        rounds, samples * 20, no_writes, [&] { listed(short_server->port); }, [&] { listed(world.server->port); });
    app_bench::print_pair("GET /api/threads", measured.road, measured.floor,
                          fmt::format(", {} threads; floor: the long thread cut to 10", others + 1));
    std::fflush(stdout);
  }
  return 0;
}
