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
// p50 within 1.5x), then where the road's time goes.
//
//   taskset -c 0-3 build/release/bench/run_send_bench
//       --graph-server build/release/graph-server/vostrek-graph-server
//       --app-server build/release/app-server/vostrek-app-server
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app_server_process.h"
#include "product_store_bench.h"
#include "support/http/client.h"
#include "support/sqlite/connection.h"
#include "support/text/random_token.h"
#include "testing/failure_forwarder.h"
#include "testing/scripted_harness.h"
#include "fixtures/harness_admission.h"
#include "fixtures/model_seed.h"
#include "support/async/blocking_pool.h"
#include "app_server/storage/sqlite/store.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace product = vostrek::app_server::product;
using Json = nlohmann::json;
using product_bench::fail;
namespace harness_routes = vostrek::testing::harness_routes;
namespace harness_answers = vostrek::testing::harness_answers;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::SeenRequest;

constexpr std::string_view harness_catalog =
    R"({"schemaVersion":1,"configurations":[{"configuration":{"schemaVersion":1,"name":"codex-main",)"
    R"("implementation":"codex","implementationVersion":1,"permissionBindings":{"ask":{},"full":{}},)"
    R"("executionAccessContracts":["secret@1"],"modelCompatibility":[{"providerId":"openai"}],)"
    R"("settings":{}},"digest":"sha256:codex-main"}],"unavailableConfigurations":[]})";

// One request on support's client, blocking; the answer or the end.
vostrek::http::ClientResponse exchange(const vostrek::http::Client& client, std::uint16_t port, std::string_view method,
                                       const std::string& target,
                                       const std::vector<vostrek::http::ClientHeader>& headers,
                                       const std::string& body = {}) {
  auto request =
      vostrek::http::ClientRequest::to(std::string(method), fmt::format("http://127.0.0.1:{}", port) + target);
  if (!request) fail("url", request.error().message);
  request->headers = headers;
  if (!body.empty()) request->headers.emplace_back("Content-Type", "application/json");
  request->body = body;
  request->timeout = std::chrono::seconds(30);
  auto answer = client.send_blocking(*std::move(request));
  if (!answer) fail(target, answer.error().message);
  return std::move(*answer);
}

// The agent inside the harness: one node with the handed token, the layer
// showing it and the root action opening that layer, the submission, and
// the graph's output as the answer.
struct Agent {
  std::uint16_t graph_port = 0;
  vostrek::http::Client client;

  ScriptedAnswer answer(const SeenRequest& seen) const {
    const Json body = Json::parse(seen.body, nullptr, false);
    if (body.is_discarded() || !body.contains("graph")) return ScriptedAnswer::json(400, "{}");
    const auto token = body["graph"]["token"].get<std::string>();
    const auto node = body["graph"]["nodeId"].get<std::int64_t>();
    const std::vector<vostrek::http::ClientHeader> bearer = {{"Authorization", "Bearer " + token}};
    const auto authored = exchange(client, graph_port, "POST", "/api/graph/nodes", bearer,
                                   R"({"clientKey":"answer","kind":"concept","icon":"box","title":"Answer",)"
                                   R"("detail":"Shown."})");
    if (authored.status != 200) return ScriptedAnswer::json(500, authored.body);
    // The layer showing it and the root action opening the layer.
    const auto shown = Json::parse(authored.body).at("node").at("id").get<std::int64_t>();
    const auto layer = exchange(client, graph_port, "POST", "/api/graph/layers", bearer,
                                Json{{"clientKey", "answer"},
                                     {"nodes", {shown}},
                                     {"edges", Json::array()},
                                     {"layout",
                                      {{"version", 1},
                                       {"edgeShape", "straight"},
                                       {"placements", {{{"nodeId", shown}, {"x", 0.5}, {"y", 0.5}}}}}}}
                                    .dump());
    if (layer.status != 200) return ScriptedAnswer::json(500, layer.body);
    const auto root = exchange(client, graph_port, "POST", "/api/graph/actions", bearer,
                               Json{{"clientKey", "root"},
                                    {"sourceNodeId", node},
                                    {"kind", "navigate"},
                                    {"relation", "expand"},
                                    {"label", "Open"},
                                    {"targetLayerId", Json::parse(layer.body).at("layer").at("id")}}
                                   .dump());
    if (root.status != 200) return ScriptedAnswer::json(500, root.body);
    const auto submitted =
        exchange(client, graph_port, "POST", "/api/graph/submit", bearer, Json{{"nodeId", node}}.dump());
    if (submitted.status != 200) return ScriptedAnswer::json(500, submitted.body);
    const auto output = exchange(client, graph_port, "GET", fmt::format("/api/control/interactions/{}/output", node),
                                 {{"Authorization", "Bearer " + app_bench::graph_token}});
    if (output.status != 200) return ScriptedAnswer::json(500, output.body);
    return harness_answers::output(output.body);
  }
};

// Commits in the write-ahead log since its last reset: frames whose salts
// match the header's and whose "database size after commit" is set.
struct WalCommits {
  std::uint64_t salts = 0;
  std::size_t commits = 0;
};
WalCommits wal_commits(const std::filesystem::path& wal) {
  std::ifstream in(wal, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 32) return {};
  const auto u32 = [&](std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  };
  const std::uint32_t page = u32(8);
  const std::uint32_t salt1 = u32(16);
  const std::uint32_t salt2 = u32(20);
  WalCommits out{.salts = (std::uint64_t{salt1} << 32) | salt2};
  for (std::size_t at = 32; at + 24 + page <= bytes.size(); at += 24 + page) {
    if (u32(at + 8) != salt1 || u32(at + 12) != salt2) break;
    if (u32(at + 4) != 0) ++out.commits;
  }
  return out;
}

// The first column of the first row of `sql`, as text; empty without one.
std::string first_text(vostrek::sqlite::Connection& file, std::string_view sql) {
  auto statement = file.prepare(sql);
  if (!statement) fail(sql, statement.error().text());
  auto row = statement->step();
  if (!row) fail(sql, row.error().text());
  if (!*row || (*row)->is_null(0)) return {};
  if (auto number = (*row)->get<std::int64_t>(0)) return std::to_string(*number);
  auto text = (*row)->get<std::string>(0);
  return text ? *text : std::string();
}

struct Recorded {
  std::string method;
  std::string target;
  std::string body;
};

// Integers equal to `from` anywhere in `value` become `to`.
void renumber(Json& value, std::int64_t from, std::int64_t to) {
  if (value.is_number_integer() && value.get<std::int64_t>() == from) {
    value = to;
  } else if (value.is_structured()) {
    for (auto& member : value) renumber(member, from, to);
  }
}
std::string renumbered_target(std::string target, std::int64_t from, std::int64_t to) {
  const std::string needle = fmt::format("/{}", from);
  for (std::size_t at = target.find(needle); at != std::string::npos; at = target.find(needle, at + 1)) {
    const std::size_t end = at + needle.size();
    if (end == target.size() || target[end] == '/' || target[end] == '?') {
      target.replace(at, needle.size(), fmt::format("/{}", to));
    }
  }
  return target;
}
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); !from.empty() && at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The floor's replay of one run's requests: the graph's up to the harness
// completion and the harness's other requests, the completion (the agent
// authors on the new node), then the rest of both.
struct Floor {
  std::uint16_t graph_port = 0;
  std::uint16_t harness_port = 0;
  std::vector<Recorded> graph_before;
  std::vector<Recorded> graph_after;
  std::vector<Recorded> harness_before;
  Recorded complete;
  std::vector<Recorded> harness_after;
  std::int64_t recorded_node = 0;
  std::string recorded_token;
  std::size_t commits = 0;
  vostrek::http::Client client;
  std::optional<vostrek::sqlite::Connection> file;

  void graph(const Recorded& request, std::int64_t& node, const std::string& token) const {
    std::string body = request.body;
    if (!body.empty() && node != 0) {
      Json parsed = Json::parse(body);
      renumber(parsed, recorded_node, node);
      body = replaced(parsed.dump(), recorded_token, token);
    } else {
      body = replaced(body, recorded_token, token);
    }
    const std::string target = node == 0 ? request.target : renumbered_target(request.target, recorded_node, node);
    const auto answer = exchange(client, graph_port, request.method, target,
                                 {{"Authorization", "Bearer " + app_bench::graph_token}}, body);
    if (answer.status >= 300) fail(target, fmt::format("{} {}", answer.status, answer.body));
    if (request.method == "POST" && target == "/api/control/interactions") {
      node = Json::parse(answer.body).at("node").at("id").get<std::int64_t>();
    }
  }
  void harness(const Recorded& request, std::int64_t node, const std::string& token) const {
    std::string body = request.body;
    if (!body.empty()) {
      Json parsed = Json::parse(body);
      renumber(parsed, recorded_node, node);
      body = replaced(parsed.dump(), recorded_token, token);
    }
    const auto answer = exchange(client, harness_port, request.method, request.target,
                                 {{"Authorization", "Bearer " + app_bench::harness_token}}, body);
    if (answer.status >= 300 && &request == &complete) fail(request.target, answer.body);
  }
  void write_transactions() {
    for (std::size_t i = 0; i < commits; ++i) {
      auto done = file->execute_script("BEGIN IMMEDIATE; UPDATE bench_floor SET n=n+1; COMMIT");
      if (!done) fail("floor write", done.error().text());
    }
  }
  void once() {
    std::int64_t node = 0;
    const std::string token = vostrek::text::random_uuid_v4();
    for (const auto& request : graph_before) graph(request, node, token);
    for (const auto& request : harness_before) harness(request, node, token);
    harness(complete, node, token);
    for (const auto& request : graph_after) graph(request, node, token);
    for (const auto& request : harness_after) harness(request, node, token);
    write_transactions();
  }
};

Recorded recorded_of(const std::string& method, const std::string& path, const std::string& query,
                     const std::string& body) {
  return {method, query.empty() ? path : path + "?" + query, body};
}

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

  const auto folder = std::filesystem::temp_directory_path() / fmt::format("run-send-bench-{}", ::getpid());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "data");
  std::filesystem::create_directories(folder / "project");
  app_bench::write_text(folder / "harness-configurations.json", harness_catalog);

  app_bench::GraphServer graph(graph_binary, folder / "graph.sqlite3",
                               {"--temporal-schema-read", "--interaction-permissions"});
  vostrek::testing::FailureForwarder forwarder(graph.port);
  vostrek::testing::ScriptedHarness stand_in;
  Agent agent{.graph_port = graph.port};
  stand_in.on(harness_routes::admit, &vostrek::app_server::run_fixture::admission);
  // Where the completion came among the graph requests.
  std::atomic<std::size_t> graph_at_complete{0};
  stand_in.on_held(harness_routes::complete, [&](const SeenRequest& seen) {
    graph_at_complete = forwarder.requests().size();
    return agent.answer(seen);
  });

  // The model "m1" of "openai" written through the product layer before
  // the app server starts, as its catalog is read at the start.
  const product::InteractionModelSelection seeded = [&] {
    auto blocking = std::make_shared<vostrek::async::BlockingPool>(1);
    auto opened = vostrek::app_server::storage::sqlite::SqliteProductStore::open(folder / "data" / "product.sqlite3",
                                                                                 {.blocking = blocking});
    if (!opened) fail("store", opened.error().display());
    const product::ProductService service(*opened, false);
    auto connection = opened->pool().acquire_sync();
    if (!connection) fail("store", connection.error().text());
    boost::asio::io_context io;
    auto selection = vostrek::app_server::run_fixture::seed_openai_model(service, *connection, [&io](auto task) {
      auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
      io.restart();
      io.run();
      return done.get();
    });
    if (!selection) fail("model", selection.error());
    return *selection;
  }();
  auto runtime = app_bench::runtime_args(forwarder.port(), stand_in.port(), folder / "harness-configurations.json");
  runtime.insert(runtime.end(), {"--default-harness-configuration", "codex-main"});
  app_bench::AppServer server(app_binary, folder / "data", {.read_only = false, .extra = runtime});
  vostrek::http::Client client;
  const std::vector<vostrek::http::ClientHeader> desktop = {{"Cookie", "vostrek_control=" + app_bench::write_token}};
  const auto expect = [](const vostrek::http::ClientResponse& answer, unsigned status, std::string_view what) {
    if (answer.status != status) fail(what, fmt::format("{} {}", answer.status, answer.body));
  };
  const auto database = folder / "data" / "product.sqlite3";
  auto file =
      vostrek::sqlite::Connection::open({.path = database, .synchronous = vostrek::sqlite::Synchronous::normal});
  if (!file) fail("open", file.error().text());
  const Json selection = {{"familyId", seeded.family_id.value()}, {"providerId", "openai"}, {"modelId", "m1"}};

  const auto created = exchange(client, server.port, "POST", "/api/projects", desktop,
                                Json{{"path", std::filesystem::canonical(folder / "project").string()}}.dump());
  expect(created, 201, "project");
  const auto project = Json::parse(created.body).at("id").get<std::int64_t>();

  // A run ends when its lease is given back, after its settlement.
  std::size_t runs = 0;
  const auto ended = [&] {
    ++runs;
    if (stand_in.wait_for(harness_routes::release, runs, std::chrono::seconds(60)).size() < runs) {
      fail("run", fmt::format("run {} did not give its lease back: {}", runs,
                              first_text(*file,
                                         "SELECT completion_status||' '||COALESCE(completion_error,'') "
                                         "FROM interactions ORDER BY id DESC LIMIT 1")));
    }
  };
  std::vector<std::int64_t> thread_ids;
  for (int t = 0; t < threads; ++t) {
    const auto thread = exchange(client, server.port, "POST", "/api/threads", desktop,
                                 Json{{"initialMessage", fmt::format("Thread {} draws the modules.", t)},
                                      {"projectId", project},
                                      {"harnessId", "codex-main"},
                                      {"modelSelection", selection}}
                                     .dump());
    expect(thread, 201, "thread");
    thread_ids.push_back(Json::parse(thread.body).at("id").get<std::int64_t>());
    ended();
  }
  std::size_t sent = 0;
  const auto send = [&] {
    const auto thread = thread_ids[sent++ % thread_ids.size()];
    const auto answer = exchange(
        client, server.port, "POST", fmt::format("/api/threads/{}/interactions", thread), desktop,
        Json{{"text", fmt::format("Message {} asks for a change to the layout.", sent)}, {"modelSelection", selection}}
            .dump());
    expect(answer, 201, "send");
    ended();
  };
  for (int i = 0; i < 10; ++i) send();

  // One run's requests, and its commits (the most frequent count over
  // runs that did not meet a reset of the log).
  Floor floor{.graph_port = graph.port, .harness_port = stand_in.port()};
  {
    const auto graph_before = forwarder.requests().size();
    const auto harness_before = stand_in.requests().size();
    send();
    const auto graph_seen = forwarder.requests();
    const auto harness_seen = stand_in.requests();
    for (std::size_t i = graph_before; i < graph_seen.size(); ++i) {
      const auto& request = graph_seen[i].request;
      auto& into = i < graph_at_complete ? floor.graph_before : floor.graph_after;
      into.push_back(recorded_of(request.method, request.path, request.query, request.body));
      fmt::print("graph request of a run:   {} {}\n", request.method, into.back().target);
    }
    bool completed = false;
    for (std::size_t i = harness_before; i < harness_seen.size(); ++i) {
      const auto& request = harness_seen[i];
      const auto recorded = recorded_of(request.method, request.path, request.query, request.body);
      if (request.route == harness_routes::complete.pattern) {
        const Json body = Json::parse(request.body);
        floor.recorded_node = body.at("graph").at("nodeId").get<std::int64_t>();
        floor.recorded_token = body.at("graph").at("token").get<std::string>();
        floor.complete = recorded;
        completed = true;
      } else {
        (completed ? floor.harness_after : floor.harness_before).push_back(recorded);
      }
      fmt::print("harness request of a run: {} {}\n", request.method, recorded.target);
    }
    if (!completed) fail("record", "no harness completion");
  }
  std::map<std::size_t, int> commit_counts;
  for (int i = 0; i < 30; ++i) {
    const auto before = wal_commits(folder / "data" / "product.sqlite3-wal");
    send();
    const auto after = wal_commits(folder / "data" / "product.sqlite3-wal");
    if (before.salts == after.salts && after.commits >= before.commits) ++commit_counts[after.commits - before.commits];
  }
  if (commit_counts.empty()) fail("commits", "every run met a reset of the log");
  floor.commits = std::ranges::max_element(commit_counts, {}, [](const auto& entry) { return entry.second; })->first;
  fmt::print("write transactions of a run: {}\n", floor.commits);
  auto floor_file =
      vostrek::sqlite::Connection::open({.path = database, .synchronous = vostrek::sqlite::Synchronous::normal});
  if (!floor_file) fail("open", floor_file.error().text());
  floor.file.emplace(std::move(*floor_file));
  if (auto made = floor.file->execute_script("CREATE TABLE IF NOT EXISTS bench_floor(n INTEGER NOT NULL);"
                                             "INSERT INTO bench_floor VALUES(0)");
      !made) {
    fail("floor table", made.error().text());
  }
  // The floor gives leases back too.
  std::size_t floor_releases = 0;
  for (const auto& request : floor.harness_after) floor_releases += request.method == "DELETE" ? 1 : 0;
  for (const auto& request : floor.harness_before) floor_releases += request.method == "DELETE" ? 1 : 0;
  const auto replay = [&] {
    floor.once();
    runs += floor_releases;
  };
  for (int i = 0; i < 10; ++i) replay();

  std::vector<double> road_samples;
  std::vector<double> floor_samples;
  std::vector<double> request_samples;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < per_round; ++i) {
      const auto start = Clock::now();
      replay();
      floor_samples.push_back(app_bench::micros_since(start));
    }
    for (int i = 0; i < per_round / 4; ++i) {
      // The requests alone, without the floor's writes.
      const auto start = Clock::now();
      const auto commits = std::exchange(floor.commits, 0);
      replay();
      floor.commits = commits;
      request_samples.push_back(app_bench::micros_since(start));
    }
    for (int i = 0; i < per_round; ++i) {
      const auto start = Clock::now();
      send();
      road_samples.push_back(app_bench::micros_since(start));
    }
  }
  const std::size_t graph_requests = floor.graph_before.size() + floor.graph_after.size();
  const std::size_t harness_requests = floor.harness_before.size() + floor.harness_after.size() + 1;
  app_bench::print_pair("send carried to its end", road_samples, floor_samples,
                        fmt::format(", {} graph and {} harness requests, {} write transactions", graph_requests,
                                    harness_requests, floor.commits));
  const auto requests_only = app_bench::percentiles(request_samples);
  fmt::print("{:<28} p50 {:9.1f} us  p99 {:9.1f} us  (the floor's requests without its writes)\n", "  requests",
             requests_only.p50_us, requests_only.p99_us);
  std::filesystem::remove_all(folder);
  return 0;
}
