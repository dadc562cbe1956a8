// The detail of a thread of 200 accepted interactions bound to graph
// nodes (product::thread_detail, what GET /api/threads/{id} answers),
// against the graph server binary, beside the floor of the same reads made
// directly: the graph requests the detail sends, recorded by a forwarder in
// a warm-up call and replayed in order on one kept connection, plus
// get_thread's read of the thread and its rows. Rounds of the detail and
// the floor take turns in one run; p50 and p99 of each are printed with
// their ratio (target: p50 within 1.5x), and the floor's two parts apart.
//
//   taskset -c 0-3 build/release/bench/thread_detail_bench
//       --graph-server build/release/graph-server/vostrek-graph-server
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/product/service.h"
#include "app_server/product/threads/thread_detail.h"
#include "app_server/product/threads/thread_reads.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server_process.h"
#include "graph_authoring.h"
#include "product_store_bench.h"
#include "testing/raw_http.h"

namespace {

namespace asio = boost::asio;
namespace product = vostrek::app_server::product;
namespace runtime = vostrek::app_server::runtime;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using product_bench::fail;
using product_bench::run;

constexpr std::int64_t thread_id = 1;

product::ThreadDetailResponse detail_once(asio::io_context& io, const product::ProductService& service,
                                          const runtime::RuntimeClient& client) {
  auto detail = app_bench::run_on(io, product::thread_detail(service, &client, product::ThreadId{thread_id}, {}));
  if (!detail) fail("detail", detail.error().display());
  return std::move(*detail);
}

void product_floor_once(asio::io_context& io, const product::ProductService& service) {
  auto read = app_bench::run_on(io, product::get_thread(service, product::ThreadId{thread_id}));
  if (!read) fail("get_thread", read.error().display());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The detail of a thread of 200 interactions beside the floor of its reads"};
  std::string graph_binary = "build/release/graph-server/vostrek-graph-server";
  int interactions = 200;
  int rounds = 5;
  int per_round = 20;
  app.add_option("--graph-server", graph_binary, "the graph server binary");
  app.add_option("--interactions", interactions, "accepted interactions of the thread");
  app.add_option("--rounds", rounds, "rounds of each kind, taking turns");
  app.add_option("--requests", per_round, "samples of each kind per round");
  CLI11_PARSE(app, argc, argv);

  const auto graph_folder = std::filesystem::temp_directory_path() / fmt::format("thread-detail-graph-{}", ::getpid());
  std::filesystem::remove_all(graph_folder);
  std::filesystem::create_directories(graph_folder);
  std::vector<std::pair<std::int64_t, Json>> accepted;
  {
    app_bench::GraphServer graph(graph_binary, graph_folder / "graph.sqlite3");
    vostrek::testing::RawConnection authoring(graph.port);
    for (int k = 1; k <= interactions; ++k)
      accepted.push_back(app_bench::accepted_interaction(authoring, thread_id, k));
  }
  // The thread's messages bound to those nodes, their outputs stored as the
  // graph answered them, so the refresh finds nothing changed.
  product_bench::BenchStore fixture("thread-detail", [&](vostrek::sqlite::Session& tx) {
    run(tx,
        "INSERT INTO threads(id,title,created_at,updated_at,harness_configuration_name,permission_profile_id) "
        "VALUES(?1,'Thread','1700000000000','1700000000000','codex-basic','ask')",
        thread_id);
    for (std::size_t k = 0; k < accepted.size(); ++k) {
      run(tx,
          "INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status,graph_node_id,"
          "completion_output_json) VALUES(?1,?2,?3,'1700000000000','accepted',?4,?5)",
          thread_id, static_cast<std::int64_t>(k + 1), fmt::format("Message {}", k + 1), accepted[k].first,
          accepted[k].second.dump());
    }
  });
  const auto catalog_path = app_bench::write_harness_catalog(fixture.folder);
  const app_bench::RecordedGraph graph(graph_binary, graph_folder / "graph.sqlite3");

  asio::io_context io;
  const product::ProductService service(*fixture.store, true);
  const runtime::RuntimeClient direct = app_bench::open_client(io, graph.port(), catalog_path);
  const runtime::RuntimeClient recording = app_bench::open_client(io, graph.recording_port(), catalog_path);

  // What one detail sends to the graph server.
  const std::size_t opening_requests = graph.mark();
  const auto warm_up = detail_once(io, service, recording);
  const std::vector<app_bench::RecordedRequest> recorded = graph.since(opening_requests);
  // Where the detail's graph requests go: each route pattern, digits as "N".
  std::map<std::string, int> routes;
  for (const auto& request : recorded) {
    std::string pattern = request.method + " ";
    const std::string path = request.target.substr(0, request.target.find('?'));
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (std::isdigit(static_cast<unsigned char>(path[i])) == 0) {
        pattern += path[i];
      } else if (i == 0 || std::isdigit(static_cast<unsigned char>(path[i - 1])) == 0) {
        pattern += 'N';
      }
    }
    ++routes[pattern];
  }
  for (const auto& [pattern, count] : routes) fmt::print("  {:4} x {}\n", count, pattern);
  std::size_t fresh = 0;
  for (const auto& interaction : warm_up.interactions) fresh += interaction.projection_fresh ? 1 : 0;
  fmt::print("{} interactions, {} fresh; {} graph requests per detail\n", warm_up.interactions.size(), fresh,
             recorded.size());

  vostrek::testing::RawConnection connection(graph.port());
  for (int i = 0; i < 3; ++i) {
    detail_once(io, service, direct);
    app_bench::replay(connection, recorded, false);
    product_floor_once(io, service);
  }
  std::vector<double> detail_samples;
  std::vector<double> floor_samples;
  std::vector<double> graph_samples;
  std::vector<double> product_samples;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < per_round; ++i) {
      const auto start = Clock::now();
      app_bench::replay(connection, recorded, false);
      const auto middle = Clock::now();
      product_floor_once(io, service);
      graph_samples.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
      product_samples.push_back(app_bench::micros_since(middle));
      floor_samples.push_back(app_bench::micros_since(start));
    }
    for (int i = 0; i < per_round; ++i) {
      const auto start = Clock::now();
      detail_once(io, service, direct);
      detail_samples.push_back(app_bench::micros_since(start));
    }
  }
  app_bench::print_pair("thread detail", detail_samples, floor_samples,
                        fmt::format(", {} interactions, {} graph requests", interactions, recorded.size()));
  for (const auto& [name, samples] :
       {std::pair{"  graph requests", &graph_samples}, std::pair{"  get_thread", &product_samples}}) {
    const auto part = app_bench::percentiles(*samples);
    fmt::print("{:<28} p50 {:9.1f} us  p99 {:9.1f} us  (of the floor)\n", name, part.p50_us, part.p99_us);
  }
  std::filesystem::remove_all(graph_folder);
  return 0;
}
