// Graph searches through the index handle, as the search route runs them
// after its checks: preflight of the body, the target bound to the reader's
// permit, then execute_prepared on one store on disk holding 10,000 indexed
// Content nodes in 20 threads (each thread: 5 answers of 100 nodes in one
// layer, 50 of them joined in a chain).
//
// Prints, for five query shapes, the p50 and p99 of a whole search; the
// time of preflight alone (parse and plan) per shape; then the resident
// memory every --every searches over --searches searches of all shapes in
// turn, and its growth after the warm-up reading.
//
//   graph_search_bench [--rounds 2000] [--searches 100000] [--every 10000]
//
// A search the budget refuses (its wall time on a busy machine) is counted
// per shape and left out of the latencies. TMPDIR chooses the disk. Exit
// status 1 when a search fails otherwise or the memory grows by more than
// 20 MiB after the warm-up.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/query/permit.h"
#include "graph/query/request.h"
#include "graph_server/search_index/query/cancellation.h"
#include "graph_server/search_index/query/execute.h"
#include "search_index_bench.h"

namespace {

namespace asio = boost::asio;
namespace query = vostrek::graph_server::search_index::query;
using namespace vostrek::graph;
using vostrek::bench::IndexOnDisk;
using vostrek::bench::layer_publication;
using vostrek::bench::publish;
using vostrek::bench::resident_mib;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr std::int64_t threads = 20;
constexpr std::int64_t answers_per_thread = 5;
constexpr int nodes_per_answer = 100;
// A chain over the first 51 nodes: a thread's 250 edges keep a one-hop
// probe (both orientations) within the 1024 intermediate rows.
constexpr int edges_per_answer = 50;
constexpr double allowed_growth_mib = 20.0;

struct Shape {
  std::string name;
  std::string body;
};

Json text(std::string value) { return {{"type", "string"}, {"value", std::move(value)}}; }

std::string body_of(std::string_view query, const Json& parameters) {
  return Json{{"queryContractVersion", 1}, {"query", query}, {"parameters", parameters}}.dump();
}

// Thread 1 holds the answers with bases 1000 to 5000; their parts are
// titled "Part {i} of {base}".
std::vector<Shape> shapes() {
  const Json part{{"t", text("Part 42 of 3000")}};
  return {
      {"lookup", body_of("MATCH (c:Content) WHERE c.title = $t RETURN c AS node", part)},
      {"text match", body_of("MATCH (c:Content) WHERE c.title = $t AND c.detail IS NOT NULL RETURN c.title AS title, "
                             "c.detail AS detail",
                             part)},
      {"one hop", body_of("MATCH (a:Content)-[:CONNECTED]-(b:Content) WHERE a.title = $t "
                          "RETURN b.title AS title ORDER BY title",
                          part)},
      {"two hops", body_of("MATCH (a:Content)-[:CONNECTED]-(b:Content)-[:CONNECTED]-(c:Content) WHERE a.title = $t "
                           "RETURN DISTINCT c.title AS title ORDER BY title LIMIT 8",
                           part)},
      {"grouped aggregate", body_of("MATCH (l:Layer)-[:CONTAINS]->(c:Content) RETURN l.state AS state, count(c) AS n, "
                                    "max(c.title) AS last",
                                    Json::object())},
  };
}

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  return samples[at];
}

QueryReadPermit reader() { return QueryReadPermit::canonical_scope(ThreadId::unchecked(1), std::nullopt, {}); }

enum class Searched { answered, over_budget, failed };

// One search as the route runs it after the token checks.
Searched search(asio::io_context& io, vostrek::graph_server::search_index::DodovadSearchIndex& index,
                const std::string& body) {
  auto prepared = preflight_public_request_json(body);
  if (!prepared) return Searched::failed;
  const auto permit = reader();
  auto bound = permit.bind_prepared_public_query(std::move(*prepared));
  if (!bound) return Searched::failed;
  auto searched =
      vostrek::bench::run(io, index.execute_prepared(permit, std::move(*bound), query::QueryCancellation{}));
  if (searched) return Searched::answered;
  const auto* failed = std::get_if<query::GraphQueryFailure::Query>(&searched.error().value);
  if (failed && failed->error.code == QueryCode::wall_time_exceeded) return Searched::over_budget;
  if (failed)
    fmt::print(stderr, "search failed: {} {}\n{}\n", to_string(failed->error.code), failed->error.message, body);
  return Searched::failed;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Graph searches on an index of 10,000 nodes"};
  int rounds = 2000;
  std::int64_t searches = 100'000;
  std::int64_t every = 10'000;
  std::int64_t warm_up = 10'000;
  app.add_option("--rounds", rounds, "searches per shape for the latencies")->check(CLI::PositiveNumber);
  app.add_option("--searches", searches, "searches in all for the memory reading")->check(CLI::PositiveNumber);
  app.add_option("--every", every, "searches between two memory readings")->check(CLI::PositiveNumber);
  app.add_option("--warm-up", warm_up, "the reading the growth is measured from")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  IndexOnDisk at;
  asio::io_context io;
  const auto filled = Clock::now();
  for (std::int64_t thread = 1; thread <= threads; ++thread) {
    const auto target = SearchTarget::thread(ThreadId::unchecked(thread));
    for (std::int64_t answer = 1; answer <= answers_per_thread; ++answer) {
      const std::int64_t base = ((thread - 1) * answers_per_thread + answer) * 1000;
      publish(io, *at.index, target, static_cast<SearchIndexRevision>(answer),
              layer_publication(base, nodes_per_answer, edges_per_answer));
    }
  }
  fmt::print("filled {} nodes in {} threads in {:.1f} s\n", threads * answers_per_thread * (nodes_per_answer + 1),
             threads, milliseconds(Clock::now() - filled) / 1000.0);

  const auto all = shapes();
  fmt::print("{:<18} {:>10} {:>10} {:>12} {:>14} {:>14}\n", "shape", "p50_ms", "p99_ms", "over_budget", "preflight_p50",
             "preflight_p99");
  for (const auto& shape : all) {
    std::vector<double> whole;
    std::vector<double> planned;
    int over_budget = 0;
    whole.reserve(static_cast<std::size_t>(rounds));
    planned.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
      const auto parse_start = Clock::now();
      const auto prepared = preflight_public_request_json(shape.body);
      planned.push_back(milliseconds(Clock::now() - parse_start));
      if (!prepared) {
        fmt::print(stderr, "{}: {}\n", shape.name, prepared.error().message);
        return 1;
      }
      const auto start = Clock::now();
      const auto searched = search(io, *at.index, shape.body);
      if (searched == Searched::failed) return 1;
      if (searched == Searched::over_budget) {
        ++over_budget;
      } else {
        whole.push_back(milliseconds(Clock::now() - start));
      }
    }
    if (whole.empty()) whole.push_back(0);
    fmt::print("{:<18} {:>10.3f} {:>10.3f} {:>12} {:>14.4f} {:>14.4f}\n", shape.name, percentile(whole, 0.50),
               percentile(whole, 0.99), over_budget, percentile(planned, 0.50), percentile(planned, 0.99));
  }

  fmt::print("{:>10} {:>10}\n", "searches", "rss_mib");
  std::optional<double> at_warm_up;
  double last = resident_mib();
  fmt::print("{:>10} {:>10.1f}\n", 0, last);
  std::int64_t refused = 0;
  for (std::int64_t i = 1; i <= searches; ++i) {
    const auto searched = search(io, *at.index, all[static_cast<std::size_t>(i) % all.size()].body);
    if (searched == Searched::failed) return 1;
    if (searched == Searched::over_budget) ++refused;
    if (i % every == 0) {
      last = resident_mib();
      fmt::print("{:>10} {:>10.1f}\n", i, last);
      if (i == warm_up) at_warm_up = last;
    }
  }
  fmt::print("over their wall time: {} of {} searches\n", refused, searches);
  if (at_warm_up) {
    const double growth = last - *at_warm_up;
    fmt::print("growth after {} searches: {:.1f} MiB\n", warm_up, growth);
    if (growth > allowed_growth_mib) return 1;
  }
  return 0;
}
