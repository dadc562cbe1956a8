#pragma once
// The run road of both binaries as the run benchmarks drive it: the graph
// server binary behind a forwarder that records what the app server asks
// of it, the scripted harness whose agent authors one node with the handed
// token, submits it and answers at once, and the app server binary with
// the runtime options over a product.sqlite3 whose model was seeded before
// it started. Beside it, what a floor needs: support's bare client, the
// commits of the write-ahead log, and the replay of one run's requests.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app_server/storage/sqlite/store.h"
#include "app_server_process.h"
#include "fixtures/harness_admission.h"
#include "fixtures/model_seed.h"
#include "product_store_bench.h"
#include "support/async/blocking_pool.h"
#include "support/http/client.h"
#include "support/sqlite/connection.h"
#include "support/text/random_token.h"
#include "testing/failure_forwarder.h"
#include "testing/scripted_harness.h"

namespace run_world {

using Clock = std::chrono::steady_clock;
namespace product = vostrek::app_server::product;
using Json = nlohmann::json;
using product_bench::fail;
namespace harness_routes = vostrek::testing::harness_routes;
namespace harness_answers = vostrek::testing::harness_answers;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::SeenRequest;

inline constexpr std::string_view harness_catalog =
    R"({"schemaVersion":1,"configurations":[{"configuration":{"schemaVersion":1,"name":"codex-main",)"
    R"("implementation":"codex","implementationVersion":1,"permissionBindings":{"ask":{},"full":{}},)"
    R"("executionAccessContracts":["secret@1"],"modelCompatibility":[{"providerId":"openai"}],)"
    R"("settings":{}},"digest":"sha256:codex-main"}],"unavailableConfigurations":[]})";

// One request on support's client, blocking; the answer or the end.
inline vostrek::http::ClientResponse exchange(const vostrek::http::Client& client, std::uint16_t port,
                                              std::string_view method, const std::string& target,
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
  // When set, the next answer is a source of invocations: its shown node
  // carries a reusable invoke action and its completion contract is sealed
  // by advancing its current; the action's id is kept.
  std::atomic<bool> source_next{false};
  std::atomic<std::int64_t> source_action{0};

  ScriptedAnswer answer(const SeenRequest& seen) {
    const Json body = Json::parse(seen.body, nullptr, false);
    if (body.is_discarded() || !body.contains("graph")) return ScriptedAnswer::json(400, "{}");
    const auto token = body["graph"]["token"].get<std::string>();
    const auto node = body["graph"]["nodeId"].get<std::int64_t>();
    const std::vector<vostrek::http::ClientHeader> bearer = {{"Authorization", "Bearer " + token}};
    const bool source = source_next.exchange(false);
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
    const auto layer_id = Json::parse(layer.body).at("layer").at("id");
    if (source) {
      const auto action = exchange(client, graph_port, "POST", "/api/graph/actions", bearer,
                                   Json{{"clientKey", "go"},
                                        {"sourceNodeId", shown},
                                        {"sourceLayerId", layer_id},
                                        {"kind", "invoke"},
                                        {"label", "Run"},
                                        {"interactionText", "Run the report"},
                                        {"reusable", true}}
                                       .dump());
      if (action.status != 200) return ScriptedAnswer::json(500, action.body);
      source_action = Json::parse(action.body).at("action").at("id").get<std::int64_t>();
    }
    const auto root = exchange(client, graph_port, "POST", "/api/graph/actions", bearer,
                               Json{{"clientKey", "root"},
                                    {"sourceNodeId", node},
                                    {"kind", "navigate"},
                                    {"relation", "expand"},
                                    {"label", "Open"},
                                    {"targetLayerId", layer_id}}
                                   .dump());
    if (root.status != 200) return ScriptedAnswer::json(500, root.body);
    if (source) {
      const auto sealed = exchange(client, graph_port, "POST", "/api/graph/current/transitions", bearer,
                                   Json{{"expectedRevision", 0},
                                        {"operationKey", "advance-1"},
                                        {"transition", {{"kind", "advance"}, {"layerId", layer_id}}}}
                                       .dump());
      if (sealed.status != 200) return ScriptedAnswer::json(500, sealed.body);
    }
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
inline WalCommits wal_commits(const std::filesystem::path& wal) {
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
inline std::string first_text(vostrek::sqlite::Connection& file, std::string_view sql) {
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
inline void renumber(Json& value, std::int64_t from, std::int64_t to) {
  if (value.is_number_integer() && value.get<std::int64_t>() == from) {
    value = to;
  } else if (value.is_structured()) {
    for (auto& member : value) renumber(member, from, to);
  }
}
inline std::string renumbered_target(std::string target, std::int64_t from, std::int64_t to) {
  const std::string needle = fmt::format("/{}", from);
  for (std::size_t at = target.find(needle); at != std::string::npos; at = target.find(needle, at + 1)) {
    const std::size_t end = at + needle.size();
    if (end == target.size() || target[end] == '/' || target[end] == '?') {
      target.replace(at, needle.size(), fmt::format("/{}", to));
    }
  }
  return target;
}
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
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
  // An idempotency key the requests carry, made anew by each replay.
  std::string recorded_key;
  std::string key;
  std::size_t commits = 0;
  vostrek::http::Client client;
  std::optional<vostrek::sqlite::Connection> file;

  // Recorded ids and those the replay stands them for; when given, in
  // place of the node's renumbering.
  std::map<std::int64_t, std::int64_t> ids;

  // Each recorded id of `ids` in the body and the target, in one pass.
  std::pair<std::string, std::string> with_ids(const Recorded& request) const {
    std::string body = request.body;
    if (!body.empty()) {
      Json parsed = Json::parse(body);
      const auto visit = [&](Json& value, const auto& self) -> void {
        if (value.is_number_integer()) {
          const auto found = ids.find(value.get<std::int64_t>());
          if (found != ids.end()) value = found->second;
        } else if (value.is_structured()) {
          for (auto& member : value) self(member, self);
        }
      };
      visit(parsed, visit);
      body = parsed.dump();
    }
    std::string target;
    const std::string& from = request.target;
    for (std::size_t at = 0; at < from.size();) {
      if (from[at] == '/' && at + 1 < from.size() && std::isdigit(static_cast<unsigned char>(from[at + 1])) != 0) {
        std::size_t end = at + 1;
        while (end < from.size() && std::isdigit(static_cast<unsigned char>(from[end])) != 0) ++end;
        const auto number = std::stoll(from.substr(at + 1, end - at - 1));
        const auto found = ids.find(number);
        target += "/" + std::to_string(found == ids.end() ? number : found->second);
        at = end;
      } else {
        target += from[at++];
      }
    }
    return {body, target};
  }

  void graph(const Recorded& request, std::int64_t& node, const std::string& token) const {
    if (!ids.empty()) {
      auto [body, target] = with_ids(request);
      body = replaced(replaced(body, recorded_token, token), recorded_key, key);
      const auto answer = exchange(client, graph_port, request.method, target,
                                   {{"Authorization", "Bearer " + app_bench::graph_token}}, body);
      if (answer.status >= 300) fail(target, fmt::format("{} {}", answer.status, answer.body));
      return;
    }
    std::string body = request.body;
    if (!body.empty() && node != 0) {
      Json parsed = Json::parse(body);
      renumber(parsed, recorded_node, node);
      body = replaced(parsed.dump(), recorded_token, token);
    } else {
      body = replaced(body, recorded_token, token);
    }
    body = replaced(body, recorded_key, key);
    const std::string target = node == 0 ? request.target : renumbered_target(request.target, recorded_node, node);
    const auto answer = exchange(client, graph_port, request.method, target,
                                 {{"Authorization", "Bearer " + app_bench::graph_token}}, body);
    if (answer.status >= 300) fail(target, fmt::format("{} {}", answer.status, answer.body));
    // The node a run or an invocation is prepared on.
    if (request.method == "POST" && target == "/api/control/interactions") {
      node = Json::parse(answer.body).at("node").at("id").get<std::int64_t>();
    } else if (request.method == "POST" && target == "/api/control/durable-invocations/prepare") {
      node = Json::parse(answer.body).at("interactionNode").at("id").get<std::int64_t>();
    }
  }
  void harness(const Recorded& request, std::int64_t node, const std::string& token) const {
    std::string body = request.body;
    if (!ids.empty()) {
      body = replaced(with_ids(request).first, recorded_token, token);
    } else if (!body.empty()) {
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
  // Bare write transactions on `database`, in a table of their own.
  void open_writes(const std::filesystem::path& database) {
    auto opened =
        vostrek::sqlite::Connection::open({.path = database, .synchronous = vostrek::sqlite::Synchronous::normal});
    if (!opened) fail("open", opened.error().text());
    file.emplace(std::move(*opened));
    if (auto made = file->execute_script("CREATE TABLE IF NOT EXISTS bench_floor(n INTEGER NOT NULL);"
                                         "INSERT INTO bench_floor VALUES(0)");
        !made) {
      fail("floor table", made.error().text());
    }
  }
  // Leases the replay gives back.
  std::size_t releases() const {
    std::size_t out = 0;
    for (const auto* list : {&harness_before, &harness_after}) {
      for (const auto& request : *list) out += request.method == "DELETE" ? 1 : 0;
    }
    return out;
  }
  // `node`, when given, stands for the recorded node from the start.
  void once(std::int64_t node = 0) {
    const std::string token = vostrek::text::random_uuid_v4();
    key = recorded_key.empty() ? std::string() : "floor-" + vostrek::text::random_uuid_v4();
    for (const auto& request : graph_before) graph(request, node, token);
    for (const auto& request : harness_before) harness(request, node, token);
    if (!complete.method.empty()) harness(complete, node, token);
    for (const auto& request : graph_after) graph(request, node, token);
    for (const auto& request : harness_after) harness(request, node, token);
    write_transactions();
  }
};

inline Recorded recorded_of(const std::string& method, const std::string& path, const std::string& query,
                            const std::string& body) {
  return {method, query.empty() ? path : path + "?" + query, body};
}

// The whole road, started once: a folder of its own (removed at the end),
// both binaries, the stand-in, the seeded model and one project.
struct RunWorld {
  // Removed last, once both binaries have stopped.
  struct Folder {
    std::filesystem::path path;
    ~Folder() { std::filesystem::remove_all(path); }
  };
  Folder kept;
  std::filesystem::path folder;
  app_bench::GraphServer graph;
  vostrek::testing::FailureForwarder forwarder;
  vostrek::testing::ScriptedHarness stand_in;
  Agent agent;
  // Where the last completion came among the graph requests, noted only
  // while a road is recorded: the forwarder's list grows with every run.
  std::atomic<bool> recording{false};
  std::atomic<std::size_t> graph_at_complete{std::numeric_limits<std::size_t>::max()};
  // Leases given back to the stand-in so far, counted as they come, so a
  // wait for one costs the same after 3,000 runs as after 10.
  std::mutex released_mutex;
  std::condition_variable released_changed;
  std::size_t released = 0;
  // When the agent last answered a completion.
  std::atomic<Clock::rep> completion_answered{0};
  product::InteractionModelSelection seeded;
  std::optional<app_bench::AppServer> server;
  vostrek::http::Client client;
  const std::vector<vostrek::http::ClientHeader> desktop = {{"Cookie", "vostrek_control=" + app_bench::write_token}};
  std::optional<vostrek::sqlite::Connection> file;
  Json selection;
  std::int64_t project = 0;
  // Runs that gave their lease back so far.
  std::size_t runs = 0;

  RunWorld(std::string_view name, const std::string& graph_binary, const std::string& app_binary,
           const std::vector<std::string>& graph_options, std::string_view catalog = harness_catalog)
      : kept{made_folder(name, catalog)},
        folder(kept.path),
        graph(graph_binary, folder / "graph.sqlite3", graph_options),
        forwarder(graph.port),
        agent{.graph_port = graph.port} {
    stand_in.on(harness_routes::admit, &vostrek::app_server::run_fixture::admission);
    stand_in.on(harness_routes::release, [this](const SeenRequest&) {
      {
        std::lock_guard lock(released_mutex);
        ++released;
      }
      released_changed.notify_all();
      return ScriptedAnswer::json(200, "{}");
    });
    stand_in.on_held(harness_routes::complete, [this](const SeenRequest& seen) {
      std::size_t unset = std::numeric_limits<std::size_t>::max();
      if (recording) graph_at_complete.compare_exchange_strong(unset, forwarder.requests().size());
      auto answer = agent.answer(seen);
      completion_answered = Clock::now().time_since_epoch().count();
      return answer;
    });
    seeded = seed(folder / "data" / "product.sqlite3");
    auto runtime = app_bench::runtime_args(forwarder.port(), stand_in.port(), folder / "harness-configurations.json");
    runtime.insert(runtime.end(), {"--default-harness-configuration", "codex-main"});
    server.emplace(app_binary, folder / "data", app_bench::AppServerOptions{.read_only = false, .extra = runtime});
    auto opened =
        vostrek::sqlite::Connection::open({.path = database(), .synchronous = vostrek::sqlite::Synchronous::normal});
    if (!opened) fail("open", opened.error().text());
    file.emplace(std::move(*opened));
    selection = {{"familyId", seeded.family_id.value()}, {"providerId", "openai"}, {"modelId", "m1"}};
    const auto created = exchange(client, server->port, "POST", "/api/projects", desktop,
                                  Json{{"path", std::filesystem::canonical(folder / "project").string()}}.dump());
    expect(created, 201, "project");
    project = Json::parse(created.body).at("id").get<std::int64_t>();
  }
  RunWorld(const RunWorld&) = delete;
  RunWorld& operator=(const RunWorld&) = delete;

  std::filesystem::path database() const { return folder / "data" / "product.sqlite3"; }
  std::filesystem::path wal() const { return folder / "data" / "product.sqlite3-wal"; }

  static void expect(const vostrek::http::ClientResponse& answer, unsigned status, std::string_view what) {
    if (answer.status != status) fail(what, fmt::format("{} {}", answer.status, answer.body));
  }
  vostrek::http::ClientResponse post(const std::string& target, const Json& body,
                                     std::vector<vostrek::http::ClientHeader> headers = {}) {
    headers.insert(headers.end(), desktop.begin(), desktop.end());
    return exchange(client, server->port, "POST", target, headers, body.is_null() ? std::string() : body.dump());
  }
  vostrek::http::ClientResponse get(const std::string& target) {
    return exchange(client, server->port, "GET", target, desktop);
  }

  // A run ends when its lease is given back, after its settlement.
  void ended() {
    ++runs;
    bool came = false;
    {
      std::unique_lock lock(released_mutex);
      came = released_changed.wait_for(lock, std::chrono::seconds(60), [this] { return released >= runs; });
    }
    if (!came) {
      fail("run", fmt::format("run {} did not give its lease back: {}", runs,
                              first_text(*file,
                                         "SELECT completion_status||' '||COALESCE(completion_error,'') "
                                         "FROM interactions ORDER BY id DESC LIMIT 1")));
    }
  }
  // A thread of the project whose first message ran to its end; its id.
  std::int64_t thread(const std::string& text) {
    const auto created = post(
        "/api/threads",
        {{"initialMessage", text}, {"projectId", project}, {"harnessId", "codex-main"}, {"modelSelection", selection}});
    expect(created, 201, "thread");
    ended();
    return Json::parse(created.body).at("id").get<std::int64_t>();
  }
  // A message sent to the thread and run to its end; its id.
  std::int64_t send(std::int64_t thread, const std::string& text) {
    const auto answer =
        post(fmt::format("/api/threads/{}/interactions", thread), {{"text", text}, {"modelSelection", selection}});
    expect(answer, 201, "send");
    ended();
    return Json::parse(answer.body).at("id").get<std::int64_t>();
  }

  // The requests of one call of `road`: the graph's split where the
  // harness's completion came (all before it without one), the harness's
  // around the completion; each printed under `what`.
  template <class Road>
  void record(Floor& floor, std::string_view what, Road road) {
    const auto graph_before = forwarder.requests().size();
    const auto harness_before = stand_in.requests().size();
    graph_at_complete = std::numeric_limits<std::size_t>::max();
    recording = true;
    road();
    recording = false;
    const auto graph_seen = forwarder.requests();
    const auto harness_seen = stand_in.requests();
    for (std::size_t i = graph_before; i < graph_seen.size(); ++i) {
      const auto& request = graph_seen[i].request;
      auto& into = i < graph_at_complete ? floor.graph_before : floor.graph_after;
      into.push_back(recorded_of(request.method, request.path, request.query, request.body));
      // The graph token minted for the run, whether or not its completion
      // came.
      if (request.method == "POST" && request.path == "/api/control/capabilities") {
        const Json minted = Json::parse(request.body, nullptr, false);
        if (minted.is_object() && minted.contains("graphToken")) {
          floor.recorded_token = minted["graphToken"].get<std::string>();
        }
      }
      fmt::print("graph request of {}:   {} {}\n", what, request.method, into.back().target);
    }
    bool completed = false;
    for (std::size_t i = harness_before; i < harness_seen.size(); ++i) {
      const auto& request = harness_seen[i];
      const auto recorded = recorded_of(request.method, request.path, request.query, request.body);
      if (request.route == harness_routes::complete.pattern && !completed) {
        const Json body = Json::parse(request.body);
        floor.recorded_node = body.at("graph").at("nodeId").get<std::int64_t>();
        floor.recorded_token = body.at("graph").at("token").get<std::string>();
        floor.complete = recorded;
        completed = true;
      } else {
        (completed ? floor.harness_after : floor.harness_before).push_back(recorded);
      }
      fmt::print("harness request of {}: {} {}\n", what, request.method, recorded.target);
    }
  }

 private:
  static std::filesystem::path made_folder(std::string_view name, std::string_view catalog) {
    const auto out = std::filesystem::temp_directory_path() / fmt::format("{}-{}", name, ::getpid());
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out / "data");
    std::filesystem::create_directories(out / "project");
    app_bench::write_text(out / "harness-configurations.json", catalog);
    return out;
  }
  // The model "m1" of "openai" written through the product layer before
  // the app server starts, as its catalog is read at the start.
  static product::InteractionModelSelection seed(const std::filesystem::path& database) {
    auto blocking = std::make_shared<vostrek::async::BlockingPool>(1);
    auto opened = vostrek::app_server::storage::sqlite::SqliteProductStore::open(database, {.blocking = blocking});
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
  }
};

// The commits a road makes: the most frequent count of new commits in the
// log over `samples` calls of `road` that did not meet a reset of the log.
// `settle` runs after each count, outside it.
template <class Road, class Settle = void (*)()>
std::size_t usual_commits(
    const RunWorld& world, int samples, Road road, Settle settle = [] {}) {
  std::map<std::size_t, int> counts;
  for (int i = 0; i < samples; ++i) {
    const auto before = wal_commits(world.wal());
    road();
    const auto after = wal_commits(world.wal());
    settle();
    if (before.salts == after.salts && after.commits >= before.commits) ++counts[after.commits - before.commits];
  }
  if (counts.empty()) fail("commits", "every call met a reset of the log");
  return std::ranges::max_element(counts, {}, [](const auto& entry) { return entry.second; })->first;
}

// Samples of the floor, of its requests alone (a quarter as many, without
// its writes) and of the road, in rounds that alternate the three.
struct AlternatingSamples {
  std::vector<double> road;
  std::vector<double> floor;
  std::vector<double> requests;
};

// `after` runs after each timed road step, outside its sample.
template <class Replay, class Road, class After>
AlternatingSamples alternate(int rounds, int per_round, Floor& floor, Replay replay, Road road, After after) {
  AlternatingSamples out;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < per_round; ++i) {
      const auto start = Clock::now();
      replay();
      out.floor.push_back(app_bench::micros_since(start));
    }
    for (int i = 0; i < per_round / 4; ++i) {
      const auto start = Clock::now();
      const auto commits = std::exchange(floor.commits, 0);
      replay();
      floor.commits = commits;
      out.requests.push_back(app_bench::micros_since(start));
    }
    for (int i = 0; i < per_round; ++i) {
      const auto start = Clock::now();
      road();
      out.road.push_back(app_bench::micros_since(start));
      after();
    }
  }
  return out;
}

template <class Replay, class Road>
AlternatingSamples alternate(int rounds, int per_round, Floor& floor, Replay replay, Road road) {
  return alternate(rounds, per_round, floor, replay, road, [] {});
}

}  // namespace run_world
