// Child launches through the app server binary: the graph server binary
// running child completions behind a forwarder that records what the app
// server asks of it, and the scripted harness whose parent agent, during
// its held completion, prepares a child on the graph server with its graph
// token and launches it with its broker token (POST /api/completions,
// timed to its 201), then waits for the child's result and submits; the
// harness starts the child, whose own agent returns at once.
//
// The floor, in rounds taking turns with the launches: the graph and
// harness requests of one launch (the forwarder's and the harness's logs
// between the POST and its answer) replayed by support's bare HTTP client
// onto a child prepared the same way, its token made anew, plus as many
// bare write transactions as the launch committed (counted in the
// write-ahead log). p50 and p99 of each with their ratio (goal: p50 within
// 1.5x). A floor's parent cannot submit over the child left started under
// it: its run ends failed, outside the time. Every other parent and every
// launched child must end "accepted", and a floor's parent "failed"; any
// other end stops the bench.
//
//   taskset -c 0-3 build/release/bench/child_launch_bench
//       --graph-server build/release/graph-server/vostrek-graph-server
//       --app-server build/release/app-server/vostrek-app-server
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_world.h"

namespace {

using run_world::Clock;
using run_world::fail;
using run_world::Json;
using run_world::ScriptedAnswer;
using run_world::SeenRequest;
namespace harness_routes = vostrek::testing::harness_routes;
namespace harness_answers = vostrek::testing::harness_answers;

// "codex-main" as the run benchmarks' catalog has it, its agent allowed to
// author child completions.
constexpr std::string_view recursive_catalog =
    R"({"schemaVersion":1,"configurations":[{"configuration":{"schemaVersion":1,"name":"codex-main",)"
    R"("implementation":"codex","implementationVersion":1,"permissionBindings":{"ask":{},"full":{}},)"
    R"("executionAccessContracts":["secret@1"],"modelCompatibility":[{"providerId":"openai"}],)"
    R"("complete":{"agentAuthored":true},"settings":{}},"digest":"sha256:codex-main"}],)"
    R"("unavailableConfigurations":[]})";

Json layer_of(std::string_view key, std::int64_t member) {
  return {
      {"clientKey", key},
      {"nodes", {member}},
      {"edges", Json::array()},
      {"layout",
       {{"version", 1}, {"edgeShape", "straight"}, {"placements", {{{"nodeId", member}, {"x", 0.5}, {"y", 0.5}}}}}}};
}

// What a parent's run does with its child; a first message has none.
enum class Mode { plain, launch, record, floor };

struct ChildWorld {
  run_world::RunWorld& world;
  std::atomic<Mode> mode{Mode::plain};
  std::atomic<std::int64_t> part_node{0};
  std::mutex mutex;
  std::map<std::int64_t, std::string> child_tokens;
  std::vector<double> launch_samples;
  std::vector<double> floor_samples;
  std::map<std::size_t, int> commit_counts;
  run_world::Floor floor;
  std::string failure;

  explicit ChildWorld(run_world::RunWorld& at)
      : world(at), floor{.graph_port = at.graph.port, .harness_port = at.stand_in.port()} {
    world.stand_in.on(harness_routes::approval_events, [](const SeenRequest& seen) {
      return harness_answers::approval_snapshot("hs-" + seen.path.substr(10, seen.path.find('/', 10) - 10), 0);
    });
    world.stand_in.on(harness_routes::cancel, [](const SeenRequest&) { return harness_answers::cancelled(true); });
    world.stand_in.on(harness_routes::start_invoked, [this](const SeenRequest& seen) {
      const Json body = Json::parse(seen.body);
      const auto node = body.at("capability").at("node").get<std::int64_t>();
      {
        const std::lock_guard lock(mutex);
        child_tokens[node] = body.at("capability").at("token").get<std::string>();
      }
      return harness_answers::invoked_started(node, R"({"harnessCompletion":"bench"})");
    });
    world.stand_in.on_held(harness_routes::observe_invoked, [this](const SeenRequest& seen) {
      const std::int64_t node = std::stoll(seen.path.substr(seen.path.rfind('/') + 1));
      std::string token;
      {
        const std::lock_guard lock(mutex);
        const auto found = child_tokens.find(node);
        if (found == child_tokens.end()) return ScriptedAnswer::json(404, R"({"error":"unknown"})");
        token = found->second;
        child_tokens.erase(found);
      }
      // Observed again after its answer: ended.
      if (!token.empty()) child_answer(token, node);
      {
        const std::lock_guard lock(mutex);
        child_tokens[node] = "";
      }
      return harness_answers::invoked_ended(node);
    });
    world.stand_in.reset(harness_routes::complete);
    world.stand_in.on_held(harness_routes::complete, [this](const SeenRequest& seen) { return parent(seen); });
  }

  // The parent's and the child's agents ask on clients of their own.
  vostrek::http::Client parent_client;
  vostrek::http::Client child_client;

  Json author(const vostrek::http::Client& client, const std::string& token, const std::string& target,
              const Json& body) {
    const auto answer = run_world::exchange(client, world.graph.port, "POST", target,
                                            {{"Authorization", "Bearer " + token}}, body.dump());
    if (answer.status != 200) {
      note(fmt::format("{}: {} {}", target, answer.status, answer.body));
      return nullptr;
    }
    return Json::parse(answer.body);
  }
  void note(const std::string& what) {
    const std::lock_guard lock(mutex);
    if (failure.empty()) failure = what;
  }

  // The child's node, its layer and root action, the part opening it, and
  // the return to that layer.
  void child_answer(const std::string& token, std::int64_t node) {
    const Json shown = author(child_client, token, "/api/graph/nodes",
                              {{"clientKey", "help"}, {"icon", "box"}, {"title", "Help"}, {"detail", "H."}});
    if (shown.is_null()) return;
    const Json layer = author(child_client, token, "/api/graph/layers",
                              layer_of("help", shown.at("node").at("id").get<std::int64_t>()));
    if (layer.is_null()) return;
    const auto layer_id = layer.at("layer").at("id");
    if (author(child_client, token, "/api/graph/actions",
               {{"clientKey", "root"},
                {"sourceNodeId", node},
                {"kind", "navigate"},
                {"relation", "expand"},
                {"label", "Open"},
                {"targetLayerId", layer_id}})
            .is_null() ||
        !back(token, layer_id)) {
      return;
    }
    author(child_client, token, "/api/graph/current/transitions",
           {{"expectedRevision", 0},
            {"operationKey", "return"},
            {"transition", {{"kind", "return"}, {"layerId", layer_id}}}});
  }

  // The part the child was invoked from opens the child's answer.
  bool back(const std::string& token, const Json& layer) {
    return !author(child_client, token, "/api/graph/actions",
                   {{"clientKey", "back"},
                    {"sourceNodeId", part_node.load()},
                    {"kind", "navigate"},
                    {"relation", "expand"},
                    {"label", "Help"},
                    {"targetLayerId", layer}})
                .is_null();
  }

  // A part with an invoke action, the parent's answer showing it published,
  // and the child prepared from it; the child's node, 0 with a failure.
  struct Prepared {
    std::int64_t thread = 0, parent = 0, part = 0, layer = 0, action = 0, child = 0;
  };
  Prepared prepared_ids;
  std::int64_t prepare_child(const std::string& token, std::int64_t thread, std::int64_t parent_node) {
    const Json part = author(parent_client, token, "/api/graph/nodes",
                             {{"clientKey", "part"}, {"icon", "box"}, {"title", "Part"}, {"detail", "P."}});
    if (part.is_null()) return 0;
    const auto part_id = part.at("node").at("id").get<std::int64_t>();
    const Json parts = author(parent_client, token, "/api/graph/layers", layer_of("parts", part_id));
    if (parts.is_null()) return 0;
    const auto parts_layer = parts.at("layer").at("id");
    part_node = part_id;
    const Json invoke = author(parent_client, token, "/api/graph/actions",
                               {{"clientKey", "help"},
                                {"kind", "invoke"},
                                {"label", "Get help"},
                                {"interactionText", "Help with this part"},
                                {"sourceNodeId", part_id},
                                {"sourceLayerId", parts_layer}});
    if (invoke.is_null()) return 0;
    if (author(parent_client, token, "/api/graph/actions",
               {{"clientKey", "root"},
                {"sourceNodeId", parent_node},
                {"kind", "navigate"},
                {"relation", "expand"},
                {"label", "Open"},
                {"targetLayerId", parts_layer}})
            .is_null() ||
        author(parent_client, token, "/api/graph/current/transitions",
               {{"expectedRevision", 0},
                {"operationKey", "advance"},
                {"transition", {{"kind", "advance"}, {"layerId", parts_layer}}}})
            .is_null()) {
      return 0;
    }
    const Json prepared = author(parent_client, token, "/api/graph/completions/prepare",
                                 {{"actionId", invoke.at("action").at("id")}, {"invocationKey", "help"}});
    if (prepared.is_null()) return 0;
    prepared_ids = {.thread = thread,
                    .parent = parent_node,
                    .part = part_id,
                    .layer = parts_layer.get<std::int64_t>(),
                    .action = invoke.at("action").at("id").get<std::int64_t>(),
                    .child = prepared.at("interactionNode").at("id").get<std::int64_t>()};
    return prepared_ids.child;
  }

  Prepared recorded;

  // The launch's harness requests are its parent's session's, less the
  // observer's long poll that goes on after the answer.
  static void keep_session(run_world::Floor& floor, const std::string& session) {
    for (auto* list : {&floor.harness_before, &floor.harness_after}) {
      std::erase_if(*list, [&](const run_world::Recorded& request) {
        return !request.target.starts_with(session) ||
               (request.method == "GET" && request.target.find("/invoked-completions/") != std::string::npos);
      });
    }
  }

  ScriptedAnswer parent(const SeenRequest& seen) {
    const Json body = Json::parse(seen.body, nullptr, false);
    if (body.is_discarded() || !body.contains("graph") || (mode != Mode::plain && !body.contains("completionBroker"))) {
      note("a parent's completion without a graph or a broker");
      return ScriptedAnswer::json(400, "{}");
    }
    if (mode == Mode::plain) return world.agent.answer(seen);
    const auto token = body["graph"]["token"].get<std::string>();
    const auto node = body["graph"]["nodeId"].get<std::int64_t>();
    const auto broker = body["completionBroker"]["token"].get<std::string>();
    // "/sessions/{thread}/complete"
    const auto thread = std::stoll(seen.path.substr(10, seen.path.find('/', 10) - 10));
    const auto child = prepare_child(token, thread, node);
    if (child == 0) return ScriptedAnswer::json(500, R"({"error":"authoring"})");
    const Mode now = mode;
    if (now == Mode::floor) {
      floor.ids = {{recorded.thread, prepared_ids.thread}, {recorded.parent, prepared_ids.parent},
                   {recorded.part, prepared_ids.part},     {recorded.layer, prepared_ids.layer},
                   {recorded.action, prepared_ids.action}, {recorded.child, prepared_ids.child}};
      const auto start = Clock::now();
      floor.once(child);
      const double took = app_bench::micros_since(start);
      const std::lock_guard lock(mutex);
      floor_samples.push_back(took);
      return ScriptedAnswer::json(500, R"({"error":"the floor's parent ends here"})");
    }
    const std::vector<vostrek::http::ClientHeader> bearer = {{"Authorization", "Bearer " + broker}};
    const auto launch = [&] {
      const auto answer = run_world::exchange(parent_client, world.server->port, "POST", "/api/completions", bearer,
                                              Json{{"interactionNode", child}}.dump());
      if (answer.status != 201) note(fmt::format("launch: {} {}", answer.status, answer.body));
    };
    const auto before = run_world::wal_commits(world.wal());
    const auto start = Clock::now();
    if (now == Mode::record) {
      floor.recorded_node = child;
      recorded = prepared_ids;
      world.record(floor, "a launch", launch);
      keep_session(floor, seen.path.substr(0, seen.path.find('/', 10) + 1));
    } else {
      launch();
    }
    const double took = app_bench::micros_since(start);
    const auto after = run_world::wal_commits(world.wal());
    {
      const std::lock_guard lock(mutex);
      launch_samples.push_back(took);
      if (before.salts == after.salts && after.commits >= before.commits) {
        ++commit_counts[after.commits - before.commits];
      }
      if (now == Mode::record) {
        for (const auto& request : world.stand_in.requests(harness_routes::start_invoked)) {
          const Json started = Json::parse(request.body);
          if (started.at("capability").at("node").get<std::int64_t>() == child) {
            floor.recorded_token = started.at("capability").at("token").get<std::string>();
          }
        }
      }
    }
    // The parent waits for its child's result, revision by revision.
    std::string query;
    for (int i = 0; i < 200; ++i) {
      const auto result = run_world::exchange(parent_client, world.server->port, "GET",
                                              fmt::format("/api/completions/{}/result{}", child, query), bearer);
      if (result.status == 200) break;
      if (result.status != 202) {
        note(fmt::format("result: {} {}", result.status, result.body));
        break;
      }
      query = fmt::format("?afterRevision={}",
                          Json::parse(result.body).at("current").at("headRevision").get<std::uint64_t>());
    }
    if (author(parent_client, token, "/api/graph/submit", {{"nodeId", node}}).is_null()) {
      return ScriptedAnswer::json(500, R"({"error":"submit"})");
    }
    const auto output = run_world::exchange(parent_client, world.graph.port, "GET",
                                            fmt::format("/api/control/interactions/{}/output", node),
                                            {{"Authorization", "Bearer " + app_bench::graph_token}});
    if (output.status != 200) return ScriptedAnswer::json(500, output.body);
    return harness_answers::output(output.body);
  }
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Child launches beside the floor of their graph and harness requests and writes"};
  std::string graph_binary = "build/release/graph-server/vostrek-graph-server";
  std::string app_binary = "build/release/app-server/vostrek-app-server";
  int rounds = 5;
  int per_round = 40;
  int threads = 20;
  app.add_option("--graph-server", graph_binary, "the graph server binary");
  app.add_option("--app-server", app_binary, "the app server binary");
  app.add_option("--rounds", rounds, "rounds of each kind, taking turns");
  app.add_option("--launches", per_round, "launches (and floor replays) per round");
  app.add_option("--threads", threads, "threads the parents take turns on");
  CLI11_PARSE(app, argc, argv);

  run_world::RunWorld world(
      "child-launch-bench", graph_binary, app_binary,
      {"--temporal-schema-read", "--temporal-root-current-write", "--interaction-permissions",
       "--temporal-projection-ui", "--temporal-invoke-resolution", "--temporal-provider-recursion"},
      recursive_catalog);
  ChildWorld children(world);
  std::vector<std::int64_t> thread_ids;
  // Every message after the first is a parent that launches a child.
  for (int t = 0; t < threads; ++t) thread_ids.push_back(world.thread(fmt::format("Thread {} draws the parts.", t)));
  children.mode = Mode::launch;
  std::size_t sent = 0;
  // The floor's parents run on the recorded launch's thread, as its
  // requests name it.
  const auto parent = [&] {
    const auto thread =
        children.mode == Mode::floor ? children.recorded.thread : thread_ids[sent++ % thread_ids.size()];
    const auto answer = world.post(
        fmt::format("/api/threads/{}/interactions", thread),
        {{"text", fmt::format("Message {} gets help with a part.", sent)}, {"modelSelection", world.selection}});
    run_world::RunWorld::expect(answer, 201, "send");
    // A launched child gives its own lease back too.
    const bool floor_parent = children.mode == Mode::floor;
    if (!floor_parent) ++world.runs;
    world.ended();
    if (!children.failure.empty()) fail("parent", children.failure);
    const auto parent_row = Json::parse(answer.body).at("id").get<std::int64_t>();
    if (floor_parent) {
      world.expect_end(parent_row, vostrek::app_server::product::RunStatus::failed);
      return;
    }
    world.expect_end(parent_row);
    world.expect_end(std::stoll(run_world::first_text(
        *world.file, fmt::format("SELECT result_interaction_id FROM action_invocations WHERE prepared_graph_node_id={}",
                                 children.prepared_ids.child))));
  };
  for (int i = 0; i < 10; ++i) parent();
  children.mode = Mode::record;
  parent();
  if (children.floor.recorded_token.empty())
    fail("record", "the launch started no child: " + children.failure + " " +
                       run_world::first_text(*world.file,
                                             "SELECT completion_status||' '||COALESCE(completion_error,'') "
                                             "FROM interactions ORDER BY id DESC LIMIT 1"));
  if (children.floor.releases() != 0) fail("record", "a launch gave a lease back");
  children.mode = Mode::launch;
  for (int i = 0; i < 30; ++i) parent();
  if (children.commit_counts.empty()) fail("commits", "every launch met a reset of the log");
  children.floor.commits =
      std::ranges::max_element(children.commit_counts, {}, [](const auto& entry) { return entry.second; })->first;
  fmt::print("write transactions of a launch: {}\n", children.floor.commits);
  children.floor.open_writes(world.database());
  children.launch_samples.clear();
  children.mode = Mode::floor;
  for (int i = 0; i < 5; ++i) parent();
  children.floor_samples.clear();

  for (int round = 0; round < rounds; ++round) {
    children.mode = Mode::floor;
    for (int i = 0; i < per_round; ++i) parent();
    children.mode = Mode::launch;
    for (int i = 0; i < per_round; ++i) parent();
  }
  const auto& floor = children.floor;
  app_bench::print_pair("child launch to its 201", children.launch_samples, children.floor_samples,
                        fmt::format(", {} graph and {} harness requests, {} write transactions",
                                    floor.graph_before.size() + floor.graph_after.size(),
                                    floor.harness_before.size() + floor.harness_after.size(), floor.commits));
  return 0;
}
