// The composer against the graph server binary, each measured road beside
// the floor of its graph requests made directly, in the same run:
// - commits per second of PUT /api/threads/{id}/input-draft/attachments
//   of the app server binary at 16 clients, one thread each and one kept
//   connection each, every commit a change of its thread's answer, against
//   the same graph requests (the editable check of the occurrence, the
//   eligibility of the draft) made by 16 clients on the graph server
//   directly (target: at least 0.6 of the floor's rate);
// - the interaction graph projection of a message with 10 node contexts in
//   3 layers (`project`, in process), against its owner and metadata
//   requests made directly on one kept connection (target: p50 within
//   1.5x).
// The graph requests of each road are recorded once through a forwarder
// and replayed as the floor. Rounds of a road and its floor take turns.
//
//   taskset -c 0-3 build/release/bench/composer_bench --server build/release/app-server/vostrek-app-server
//       --graph-server build/release/graph-server/vostrek-graph-server
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/product/composer/interaction_graph.h"
#include "app_server/product/service.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server_process.h"
#include "product_store_bench.h"
#include "testing/stand_in_server.h"

namespace {

namespace asio = boost::asio;
namespace product = vostrek::app_server::product;
namespace runtime = vostrek::app_server::runtime;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using product_bench::fail;
using product_bench::run;

// A client is one OS thread, one Committer, one question and one kept connection on either road,
// all picked by the same index c from 0 to 15.
constexpr int clients = 16;
constexpr std::int64_t project_id = 1;
// Client c works on thread c + 1, so ids 1 to 16 are taken and this one has to stay outside them;
// a `clients` of 100 or more would collide with it.
constexpr std::int64_t projected_thread = 100;
// One accepted answer is authored per entry and one node context per node: 4 + 3 + 3 gives the 10
// contexts named in the printed result, and the three entries are the source count `project_once`
// insists on.
constexpr int layer_sizes[] = {4, 3, 3};

// ---- The graph, authored over HTTP as trusted control and agents would ----

Json call(std::uint16_t port, std::string_view method, const std::string& target, std::string_view token,
          const Json& body) {
  // A null body goes out as empty text; dump() would have sent the word "null" instead.
  const std::string text = body.is_null() ? std::string() : body.dump();
  auto answer = vostrek::testing::send_request(
      port, app_bench::request_text(method, target, fmt::format("Authorization: Bearer {}\r\n", token), text));
  // `fail` has to end the run here, because the next line reads through `answer`, which is empty
  // when no reply came.
  if (!answer || answer->status != 200) fail(target, answer ? answer->body : "no answer");
  return Json::parse(answer->body);
}

// Authors the graph in the order its ids become known: an interaction with its token, nodes, the
// edges and layer over them, actions on those, and `finish` last. Each method goes through `call`,
// so the first refused request stops the benchmark and no half-built answer is measured.
struct Author {
  std::uint16_t port;

  // A new interaction of `thread`, bound to `token` when one is given.
  std::int64_t interaction(std::int64_t thread, std::string_view text, const std::string& token) const {
    // Creation and token are two requests, both under the control token: the first asks for no
    // capability, and the second binds the token the caller chose, which the agent requests then
    // carry.
    const Json created =
        call(port, "POST", "/api/control/interactions", app_bench::graph_token,
             {{"projectId", project_id}, {"threadId", thread}, {"text", text}, {"mintCapability", false}});
    const std::int64_t node = created.at("node").at("id").get<std::int64_t>();
    // With an empty token the interaction stays without an agent, which suits the later message of
    // the projection: nothing is authored under it and it is not submitted.
    if (!token.empty()) {
      call(port, "POST", "/api/control/capabilities", app_bench::graph_token, {{"node", node}, {"graphToken", token}});
    }
    return node;
  }
  // The key doubles as the title. Keys repeat between answers, "part-0" under each source's token,
  // but not under one token.
  std::int64_t node(const std::string& token, const std::string& key) const {
    return call(port, "POST", "/api/graph/nodes", token,
                {{"clientKey", key}, {"kind", "concept"}, {"icon", "box"}, {"title", key}, {"detail", "Shown."}})
        .at("node")
        .at("id")
        .get<std::int64_t>();
  }
  std::int64_t layer(const std::string& token, const std::string& key, const std::vector<std::int64_t>& nodes) const {
    Json placements = Json::array();
    // Nodes sit in one row: four of them get x = 0.1, 0.3, 0.5 and 0.7, all at y = 0.5.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      placements.push_back({{"nodeId", nodes[i]}, {"x", 0.1 + 0.2 * static_cast<double>(i)}, {"y", 0.5}});
    }
    // A chain of edges keeps the layer connected.
    Json edges = Json::array();
    // Starting at 1 links each node to the one before it, so four nodes make three edges,
    // "parts-link-1" to "parts-link-3". A single node, as in a question, makes none and the layer
    // is sent with an empty edge list.
    for (std::size_t i = 1; i < nodes.size(); ++i) {
      edges.push_back(call(port, "POST", "/api/graph/edges", token,
                           {{"clientKey", fmt::format("{}-link-{}", key, i)}, {"endpoints", {nodes[i - 1], nodes[i]}}})
                          .at("edge")
                          .at("id"));
    }
    return call(port, "POST", "/api/graph/layers", token,
                {{"clientKey", key},
                 {"nodes", nodes},
                 {"edges", edges},
                 {"layout", {{"version", 1}, {"edgeShape", "straight"}, {"placements", placements}}}})
        .at("layer")
        .at("id")
        .get<std::int64_t>();
  }
  // The body is left to the caller because the kinds differ in their fields: a navigate action
  // names a target layer, an input action its prompt, control and options.
  std::int64_t action(const std::string& token, const Json& body) const {
    return call(port, "POST", "/api/graph/actions", token, body).at("action").at("id").get<std::int64_t>();
  }
  // The root action opening `layer`, then the submission.
  void finish(const std::string& token, std::int64_t interaction, std::int64_t layer) const {
    // The interaction's own node is the source, so this action is what leads from the message to
    // its layer. It needs the layer's id and comes before the submission, which closes the
    // authoring.
    action(token, {{"clientKey", "root"},
                   {"sourceNodeId", interaction},
                   {"kind", "navigate"},
                   {"relation", "expand"},
                   {"label", "Open"},
                   {"targetLayerId", layer}});
    call(port, "POST", "/api/graph/submit", token, {{"nodeId", interaction}});
  }
};

// An accepted answer whose node asks a single-select question.
struct Question {
  // Together the three ids become the `occurrence` each commit sends: which answer, which layer of
  // it and which action is being answered.
  std::int64_t interaction = 0;
  std::int64_t layer = 0;
  std::int64_t action = 0;
};

Question author_question(const Author& author, std::int64_t thread) {
  // A token per thread, such as "bench-agent-question-3", keeps each request tied to its own
  // interaction.
  const std::string token = fmt::format("bench-agent-question-{}", thread);
  Question out;
  out.interaction = author.interaction(thread, "Draw it", token);
  const std::int64_t shown = author.node(token, "asked");
  out.layer = author.layer(token, "answer", {shown});
  // The action names the layer it is shown in, so the layer is authored first. The option keys "a"
  // and "b" are the two that `Committer::next` switches between; change them in both places.
  out.action = author.action(token, {{"clientKey", "pick"},
                                     {"sourceNodeId", shown},
                                     {"sourceLayerId", out.layer},
                                     {"kind", "input"},
                                     {"label", "Pick"},
                                     {"control", "single_select"},
                                     {"prompt", "Pick one"},
                                     {"options", {{{"key", "a"}, {"label", "A"}}, {{"key", "b"}, {"label", "B"}}}}});
  author.finish(token, out.interaction, out.layer);
  return out;
}

// Three accepted answers of one layer each, and a later message whose node
// contexts point into them.
struct Projected {
  // Kept in authoring order, which `fill` turns into the sequence numbers of the thread.
  std::vector<std::int64_t> sources;
  std::vector<product::NavigationContext> contexts;
  std::int64_t message = 0;
};

Projected author_projection(const Author& author) {
  Projected out;
  int source = 0;
  for (const int size : layer_sizes) {
    const std::string token = fmt::format("bench-agent-source-{}", ++source);
    const std::int64_t interaction = author.interaction(projected_thread, "Lay it out", token);
    std::vector<std::int64_t> nodes;
    for (int n = 0; n < size; ++n) nodes.push_back(author.node(token, fmt::format("part-{}", n)));
    const std::int64_t layer = author.layer(token, "parts", nodes);
    author.finish(token, interaction, layer);
    out.sources.push_back(interaction);
    for (const std::int64_t node : nodes) {
      out.contexts.push_back({.source_layer_id = vostrek::graph::LayerId::unchecked(layer),
                              .node_id = vostrek::graph::NodeId::unchecked(node)});
    }
  }
  // Created after the answers it points into, and with no token of its own.
  out.message = author.interaction(projected_thread, "Change these parts", "");
  return out;
}

// ---- The product rows beside them ----

void fill(vostrek::sqlite::Session& tx, const std::vector<Question>& questions, const Projected& projected) {
  // Rows go in from project to thread to message, since each names the one before by id.
  // `graph_node_id` is what joins a product message to its node on the graph server, so the graph
  // must already be authored.
  run(tx, "INSERT INTO projects(id,name,path,created_at,updated_at) VALUES(?1,'bench','/work/bench','1','1')",
      project_id);
  auto thread = [&](std::int64_t id) {
    run(tx,
        "INSERT INTO threads(id,title,project_id,created_at,updated_at,harness_configuration_name,"
        "permission_profile_id) VALUES(?1,?2,?3,'1000','1000','codex-basic','ask')",
        id, fmt::format("Thread {}", id), project_id);
  };
  auto message = [&](std::int64_t thread_id, int sequence, std::int64_t node) {
    run(tx,
        "INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status,graph_node_id) "
        "VALUES(?1,?2,'message','1000','accepted',?3)",
        thread_id, sequence, node);
  };
  // Question c belongs to thread c + 1, the same number `main` authored it under; shifting one
  // side alone would pair a product thread with another thread's graph node.
  for (std::size_t c = 0; c < questions.size(); ++c) {
    thread(static_cast<std::int64_t>(c) + 1);
    message(static_cast<std::int64_t>(c) + 1, 0, questions[c].interaction);
  }
  thread(projected_thread);
  // The three sources take sequences 0, 1 and 2 and the later message 3, so it follows all the
  // answers its contexts refer to.
  int sequence = 0;
  for (const std::int64_t node : projected.sources) message(projected_thread, sequence++, node);
  message(projected_thread, sequence, projected.message);
}

// ---- The commit road ----

struct Committer {
  std::int64_t thread = 0;
  Json occurrence;
  // The revision from the last answer, sent back as `expectedRevision`. A thread's commits
  // therefore have to run one after another, each having read the answer before it.
  std::int64_t revision = 0;
  int value = 0;

  // Moves `value` on but leaves `revision` alone until the answer arrives. The keys alternate a,
  // b, a, b, so no commit repeats the selection before it and each one is a real change of the
  // draft.
  std::string next() {
    const char* keys[] = {"a", "b"};
    const Json body = {
        {"occurrence", occurrence}, {"value", {{"selectedKeys", {keys[value++ % 2]}}}}, {"expectedRevision", revision}};
    return app_bench::request_text("PUT", fmt::format("/api/threads/{}/input-draft/attachments", thread),
                                   "Cookie: vostrek_control=" + app_bench::write_token + "\r\n", body.dump());
  }
  void commit(vostrek::testing::RawConnection& connection) {
    connection.send(next());
    auto answer = connection.receive(std::chrono::seconds(20));
    if (!answer || answer->status != 200) fail("commit", answer ? answer->body : "no answer");
    const Json draft = Json::parse(answer->body);
    revision = draft.at("revision").get<std::int64_t>();
    // A 200 alone is not enough: the attachment must also have passed the eligibility check that
    // the graph requests serve, or the road would be timed on work it did not complete. The first
    // entry is read because a thread's commits all name one occurrence.
    if (!draft.at("attachments").at(0).at("composerEligible").get<bool>())
      fail("commit", "not eligible: " + answer->body);
  }
};

// Runs `each(client)` on 16 threads at once; the wall time in seconds.
template <class Each>
double on_clients(Each each) {
  std::vector<std::thread> threads;
  // The clock covers starting and joining the threads, so a round lasts until its slowest client
  // is done.
  const auto start = Clock::now();
  // `c` is captured by value because the loop goes on changing it; `each` can be a reference
  // because all threads are joined before this function returns.
  for (int c = 0; c < clients; ++c) threads.emplace_back([&each, c] { each(c); });
  for (auto& thread : threads) thread.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::size_t project_once(asio::io_context& io, const product::ProductService& service,
                         const runtime::RuntimeClient& client, const Projected& projected) {
  const auto projection =
      app_bench::run_on(io, product::project(service, &client, product::ThreadId{projected_thread}, projected.message,
                                             projected.contexts, product::projection_deadline()));
  // An absent `complete` counts as a failure just like false. Without this check a projection cut
  // short, by its deadline for one, would enter the samples as a fast one.
  if (projection.complete != true || projection.sources.size() != std::size(layer_sizes)) {
    fail("projection",
         fmt::format("complete {}, {} sources", projection.complete.value_or(false), projection.sources.size()));
  }
  return projection.sources.size();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Composer commits and the interaction graph projection beside the floors of their graph requests"};
  std::string binary = "build/release/app-server/vostrek-app-server";
  std::string graph_binary = "build/release/graph-server/vostrek-graph-server";
  int rounds = 5;
  int commits = 50;
  int projections = 100;
  app.add_option("--server", binary, "the app server binary");
  app.add_option("--graph-server", graph_binary, "the graph server binary");
  app.add_option("--rounds", rounds, "rounds of each kind, taking turns");
  app.add_option("--commits", commits, "commits of each client per round");
  app.add_option("--projections", projections, "projections of each kind per round");
  CLI11_PARSE(app, argc, argv);

  // The process id keeps runs going on at the same time out of each other's database.
  const auto graph_folder = std::filesystem::temp_directory_path() / fmt::format("composer-graph-{}", ::getpid());
  std::filesystem::create_directories(graph_folder);
  // Optional so that the server can be ended by hand before its folder is removed.
  std::optional<app_bench::RecordedGraph> graph;
  graph.emplace(graph_binary, graph_folder / "graph.sqlite3",
                std::vector<std::string>{"--temporal-schema-read", "--temporal-root-current-write",
                                         "--temporal-projection-ui", "--interaction-permissions"});
  const Author author{graph->port()};
  std::vector<Question> questions;
  // Counts from 1 because c is the thread id here; `questions[0]` is thread 1's.
  for (int c = 1; c <= clients; ++c) questions.push_back(author_question(author, c));
  const Projected projected = author_projection(author);

  // Built after the authoring, since `fill` copies the graph ids into the product rows.
  product_bench::BenchStore fixture("composer", [&](vostrek::sqlite::Session& tx) { fill(tx, questions, projected); });
  const auto catalog_path = app_bench::write_harness_catalog(fixture.folder);
  // The app server wants a harness port; this one answers any request with a 404 and an empty
  // object.
  const vostrek::testing::StandInServer harness([](const vostrek::testing::RecordedRequest&) {
    return vostrek::testing::ScriptedReply::answer(404, "Not Found", "{}", {{"Content-Type", "application/json"}});
  });

  std::vector<Committer> committers;
  for (int c = 0; c < clients; ++c) {
    committers.push_back({.thread = c + 1,
                          .occurrence = {{"presentingInteractionNodeId", questions[c].interaction},
                                         {"presentingLayerId", questions[c].layer},
                                         {"actionId", questions[c].action}}});
  }
  // Each thread's first commit through an app server behind the forwarder:
  // the graph requests of one commit of that thread.
  std::vector<std::vector<app_bench::RecordedRequest>> commit_requests(clients);
  {
    // Only this server's graph requests pass through the forwarder. It goes out of scope with the
    // block, before the measured server opens the same folder.
    const app_bench::AppServer recording(
        binary, fixture.folder,
        {.extra = app_bench::runtime_args(graph->recording_port(), harness.port(), catalog_path)});
    vostrek::testing::RawConnection connection(recording.port);
    for (int c = 0; c < clients; ++c) {
      // One commit at a time, so that what is logged after the mark belongs to this thread alone.
      // The commit is real: it moves the Committer's revision on, and the measured rounds continue
      // from there.
      const std::size_t before = graph->mark();
      committers[c].commit(connection);
      commit_requests[c] = graph->since(before);
    }
  }
  for (const auto& request : commit_requests[0])
    fmt::print("graph request of a commit: {} {}\n", request.method, request.target);

  asio::io_context io;
  const product::ProductService service(*fixture.store, false);
  // Two clients for one graph server: the timed projections use the direct one, and the other
  // serves the single recorded projection, keeping the forwarder's extra hop out of the samples.
  const runtime::RuntimeClient direct = app_bench::open_client(io, graph->port(), catalog_path);
  const runtime::RuntimeClient recorded_client = app_bench::open_client(io, graph->recording_port(), catalog_path);
  const std::size_t before_projection = graph->mark();
  project_once(io, service, recorded_client, projected);
  const std::vector<app_bench::RecordedRequest> projection_requests = graph->since(before_projection);
  for (const auto& request : projection_requests)
    fmt::print("graph request of a projection: {} {}\n", request.method, request.target);

  const app_bench::AppServer server(binary, fixture.folder,
                                    {.extra = app_bench::runtime_args(graph->port(), harness.port(), catalog_path)});
  // Opened once and kept through all rounds, so connecting is not part of any timing.
  std::vector<std::unique_ptr<vostrek::testing::RawConnection>> app_connections;
  std::vector<std::unique_ptr<vostrek::testing::RawConnection>> graph_connections;
  for (int c = 0; c < clients; ++c) {
    app_connections.push_back(std::make_unique<vostrek::testing::RawConnection>(server.port));
    graph_connections.push_back(std::make_unique<vostrek::testing::RawConnection>(graph->port()));
  }
  // No locks are needed: client c touches only its own Committer and connection.
  auto commit_round = [&](int count) {
    return on_clients([&](int c) {
      for (int i = 0; i < count; ++i) committers[c].commit(*app_connections[c]);
    });
  };
  // Replays what was recorded for thread c, as many times as the road commits, so both rates count
  // the same number of commits.
  auto commit_floor_round = [&](int count) {
    return on_clients([&](int c) {
      for (int i = 0; i < count; ++i) app_bench::replay(*graph_connections[c], commit_requests[c]);
    });
  };
  vostrek::testing::RawConnection projection_connection(graph->port());

  // Warm both roads and both floors.
  commit_round(5);
  commit_floor_round(5);
  for (int i = 0; i < 10; ++i) {
    project_once(io, service, direct, projected);
    app_bench::replay(projection_connection, projection_requests);
  }

  // Commits of one round over all clients: 16 × 50 = 800 by default, so a round of 2 seconds gives
  // 400/s.
  const double total = static_cast<double>(clients) * commits;
  std::vector<double> road_rates;
  std::vector<double> floor_rates;
  std::vector<double> projection_samples;
  std::vector<double> projection_floor;
  for (int round = 0; round < rounds; ++round) {
    floor_rates.push_back(total / commit_floor_round(commits));
    road_rates.push_back(total / commit_round(commits));
    fmt::print("round {}: commits {:8.1f}/s   their graph requests {:8.1f}/s   ratio {:.2f}\n", round + 1,
               road_rates.back(), floor_rates.back(), road_rates.back() / floor_rates.back());
    for (int i = 0; i < projections; ++i) {
      // Projections are timed one by one on this thread, unlike commits, because their result is a
      // percentile and not a rate; the defaults give 500 samples of each kind.
      const auto start = Clock::now();
      app_bench::replay(projection_connection, projection_requests);
      projection_floor.push_back(app_bench::micros_since(start));
    }
    for (int i = 0; i < projections; ++i) {
      const auto start = Clock::now();
      project_once(io, service, direct, projected);
      projection_samples.push_back(app_bench::micros_since(start));
    }
  }
  // Each list is sorted on its own, so entries no longer match by round: the final ratio is that
  // of the two medians, not the median of the printed ratios. Five rounds take index 2, the
  // middle; four also take index 2, the upper of the middle pair.
  std::ranges::sort(road_rates);
  std::ranges::sort(floor_rates);
  const double road_rate = road_rates[road_rates.size() / 2];
  const double floor_rate = floor_rates[floor_rates.size() / 2];
  fmt::print("commits at {} clients: median {:.1f}/s against {:.1f}/s of their graph requests, ratio {:.2f}\n", clients,
             road_rate, floor_rate, road_rate / floor_rate);
  app_bench::print_pair("projection of 10 contexts", projection_samples, projection_floor,
                        fmt::format(", {} graph requests", projection_requests.size()));
  // The graph server ends first, as its database lies in the folder. A failed removal goes into
  // `ignored` and does not spoil a finished run.
  graph.reset();
  std::error_code ignored;
  std::filesystem::remove_all(graph_folder, ignored);
  return 0;
}
