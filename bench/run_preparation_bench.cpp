// The preparation of a run with its claim and activation
// (prepare_and_claim_interaction) for messages of project-less threads,
// against the graph server binary on a fresh database, beside the floor of
// the same graph requests made directly on one kept connection, in the same
// run.
//
// A first preparation goes through a forwarder that records what the run
// road sends to the graph server; the floor replays those requests (a new
// interaction, then its capability activated with a fresh token). Rounds of
// the road and the floor take turns; p50 and p99 of each are printed with
// their ratio (target: p50 within 2x).
//
//   taskset -c 0-3 build/release/bench/run_preparation_bench
//       --graph-server build/release/graph-server/vostrek-graph-server
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/service.h"
#include "app_server/records/permissions/permission_catalog.h"
#include "app_server/runs/interaction_preparation.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server_process.h"
#include "product_store_bench.h"
#include "support/text/random_token.h"

namespace {

namespace asio = boost::asio;
namespace product = vostrek::app_server::product;
namespace runs = vostrek::app_server::runs;
namespace runtime = vostrek::app_server::runtime;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using product_bench::fail;
using product_bench::run;

// One project-less thread per message, each on the "codex-basic"
// configuration with the "ask" profile, its message not yet sent.
void fill(vostrek::sqlite::Session& tx, int messages) {
  for (int t = 1; t <= messages; ++t) {
    run(tx,
        "INSERT INTO threads(id,title,created_at,updated_at,harness_configuration_name,permission_profile_id) "
        "VALUES(?1,?2,'1700000000000','1700000000000','codex-basic','ask')",
        t, fmt::format("Thread {}", t));
    run(tx,
        "INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status) "
        "VALUES(?1,1,?2,'1700000000000','not_started')",
        t, fmt::format("Message of thread {} asks for a change to the layout.", t));
  }
}

struct Message {
  product::Thread thread;
  product::Interaction interaction;
};

Message message_of(asio::io_context& io, const product::ProductService& service, std::int64_t thread_id) {
  auto thread = app_bench::run_on(io, service.store().get_thread(thread_id));
  if (!thread || !*thread) fail("thread", thread ? "missing" : thread.error().display());
  // One message per thread, inserted in thread order: the ids agree.
  auto interaction = app_bench::run_on(io, product::get_interaction(service, product::InteractionId{thread_id}));
  if (!interaction) fail("interaction", interaction.error().display());
  return {std::move(**thread), std::move(*interaction)};
}

// Prepares, claims and activates; the graph node it got.
std::int64_t road_once(asio::io_context& io, const runs::RunRoad& road, const Message& message) {
  auto started = app_bench::run_on(
      io, runs::prepare_and_claim_interaction(road, message.thread, message.interaction, false, false));
  if (!started) fail("prepare", started.error().display());
  if (!*started) fail("prepare", "the run did not go ahead");
  return (*started)->graph_node_id.value();
}

// The floor: the recorded requests on a kept connection, the interaction
// created anew and its capability activated with a fresh token.
void floor_once(vostrek::testing::RawConnection& connection, const std::vector<app_bench::RecordedRequest>& recorded,
                std::int64_t recorded_node) {
  std::int64_t node = 0;
  for (const app_bench::RecordedRequest& request : recorded) {
    std::string target = request.target;
    std::string body = request.body;
    if (request.method == "POST" && target == "/api/control/capabilities") {
      Json activation = Json::parse(body);
      activation["node"] = node;
      activation["graphToken"] = vostrek::text::random_uuid_v4();
      body = activation.dump();
    } else if (node != 0) {
      const std::string from = fmt::format("/{}/", recorded_node);
      if (auto at = target.find(from); at != std::string::npos) {
        target.replace(at, from.size(), fmt::format("/{}/", node));
      }
    }
    connection.send(app_bench::request_text(request.method, target,
                                            "Authorization: Bearer " + app_bench::graph_token + "\r\n", body));
    auto answer = connection.receive(std::chrono::seconds(20));
    if (!answer || answer->status != 200) fail(target, answer ? answer->body : "no answer");
    if (request.method == "POST" && target == "/api/control/interactions") {
      node = Json::parse(answer->body).at("node").at("id").get<std::int64_t>();
    }
  }
}

// The same requests through the runtime client's one request verb (its
// HTTP client, kept connections and JSON reading): where the road's time
// goes beside the raw floor.
void client_floor_once(asio::io_context& io, const runtime::RuntimeClient& client,
                       const std::vector<app_bench::RecordedRequest>& recorded) {
  std::int64_t node = 0;
  for (const app_bench::RecordedRequest& request : recorded) {
    Json body = request.body.empty() ? Json() : Json::parse(request.body);
    if (request.target == "/api/control/capabilities") {
      body["node"] = node;
      body["graphToken"] = vostrek::text::random_uuid_v4();
    }
    runtime::RuntimeEndpoint endpoint{.method = request.method, .path = request.target.substr(1)};
    auto asking = client.request(std::move(endpoint), runtime::RuntimeBody(body));
    auto answer = app_bench::run_on(io, std::move(asking));
    if (!answer) fail(request.target, answer.error().debug_string());
    if (request.target == "/api/control/interactions") node = answer->at("node").at("id").get<std::int64_t>();
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A run's preparation, claim and activation beside the floor of its graph requests"};
  std::string graph_binary = "build/release/graph-server/vostrek-graph-server";
  int rounds = 5;
  int per_round = 40;
  app.add_option("--graph-server", graph_binary, "the graph server binary");
  app.add_option("--rounds", rounds, "rounds of each kind, taking turns");
  app.add_option("--requests", per_round, "samples of each kind per round");
  CLI11_PARSE(app, argc, argv);

  const int warm = 10;
  const int messages = warm + 1 + rounds * per_round;
  product_bench::BenchStore fixture("run-preparation", [&](vostrek::sqlite::Session& tx) { fill(tx, messages); });
  const auto catalog_path = app_bench::write_harness_catalog(fixture.folder);
  const app_bench::RecordedGraph graph(graph_binary, fixture.folder / "graph.sqlite3");

  asio::io_context io;
  auto permissions = vostrek::app_server::permissions::PermissionCatalog::parse_text(app_bench::permission_catalog);
  if (!permissions) fail("permissions", "the catalog does not read");
  const auto service = std::make_shared<const product::ProductService>(*fixture.store, false);
  runs::RunRoad road{
      .product = service,
      .runtime = std::make_shared<const runtime::RuntimeClient>(app_bench::open_client(io, graph.port(), catalog_path)),
      .permission_catalog = &*permissions,
      .allow_harness_override = true,
      .workspaces_dir = fixture.folder / "workspaces"};
  runs::RunRoad recording = road;
  recording.runtime =
      std::make_shared<const runtime::RuntimeClient>(app_bench::open_client(io, graph.recording_port(), catalog_path));

  // What one run sends to the graph server.
  std::int64_t thread_id = 1;
  const std::size_t opening_requests = graph.mark();
  const std::int64_t recorded_node = road_once(io, recording, message_of(io, *service, thread_id++));
  const std::vector<app_bench::RecordedRequest> recorded = graph.since(opening_requests);
  for (const auto& request : recorded) fmt::print("graph request of a run: {} {}\n", request.method, request.target);

  vostrek::testing::RawConnection connection(graph.port());
  for (int i = 0; i < warm; ++i) {
    road_once(io, road, message_of(io, *service, thread_id++));
    floor_once(connection, recorded, recorded_node);
    client_floor_once(io, *road.runtime, recorded);
  }
  std::vector<double> road_samples;
  std::vector<double> floor_samples;
  std::vector<double> client_samples;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < per_round; ++i) {
      const auto start = Clock::now();
      floor_once(connection, recorded, recorded_node);
      floor_samples.push_back(app_bench::micros_since(start));
    }
    for (int i = 0; i < per_round; ++i) {
      const auto start = Clock::now();
      client_floor_once(io, *road.runtime, recorded);
      client_samples.push_back(app_bench::micros_since(start));
    }
    for (int i = 0; i < per_round; ++i) {
      const Message message = message_of(io, *service, thread_id++);
      const auto start = Clock::now();
      road_once(io, road, message);
      road_samples.push_back(app_bench::micros_since(start));
    }
  }
  app_bench::print_pair("prepare, claim and activate", road_samples, floor_samples,
                        fmt::format(", {} graph requests", recorded.size()));
  const auto through_client = app_bench::percentiles(client_samples);
  fmt::print("{:<28} p50 {:9.1f} us  p99 {:9.1f} us  (the same requests through the runtime client)\n", "  client",
             through_client.p50_us, through_client.p99_us);
  return 0;
}
