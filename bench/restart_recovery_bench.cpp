// Start-up's settlement of interrupted work (reconcile_interrupted_work)
// over 1,000 interactions a stopped process left running, each bound to a
// graph node whose completion the agent had submitted, so every one is
// accepted with the graph's output. Against the graph server binary.
//
// The floor, in the same run: the graph requests one settlement sends
// (recorded by a forwarder on a first copy) replayed directly in order on
// one kept connection, plus 1,000 single-row write transactions on the
// same kind of store. Every settlement and every floor runs on a fresh copy
// of one product database; they alternate, and p50 and p99 of each are
// printed with their ratio (target: within 1.5x), with the floor's parts.
// Last, the same requests through the runtime client as the settlement
// sends them against their raw replay, taking turns (target: within 1.2x).
//
//   taskset -c 0-3 build/release/bench/restart_recovery_bench
//       --graph-server build/release/graph-server/vostrek-graph-server
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app_server/records/permissions/permission_catalog.h"
#include "app_server/runs/recovery/interrupted_work.h"
#include "app_server/runtime/graph/capability_revocation.h"
#include "app_server/runtime/graph/control_reads.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/storage/sqlite/runs/action_invocations.h"
#include "app_server/storage/sqlite/runs/interaction_moves.h"
#include "app_server/storage/sqlite/runs/node_runs.h"
#include "app_server/storage/sqlite/store.h"
#include "app_server_process.h"
#include "graph_authoring.h"
#include "product_store_bench.h"
#include "support/async/blocking_pool.h"
#include "testing/raw_http.h"

namespace {

namespace asio = boost::asio;
namespace recovery = vostrek::app_server::runs::recovery;
namespace permissions = vostrek::app_server::permissions;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using product_bench::fail;
using product_bench::run;
using vostrek::app_server::storage::sqlite::SqliteProductStore;

// The same id goes into the product rows and into the graph nodes that main authors, so both sides
// agree on the thread.
constexpr std::int64_t thread_id = 1;

// The product database a stopped process leaves: the thread, and each
// interaction running on its graph node with its running attempt.
void fill_interrupted(const std::filesystem::path& database, const std::vector<std::int64_t>& nodes) {
  // The pool is passed to the store as a shared pointer and is held here until the function
  // returns. The work below uses the synchronous write session, so no io_context is needed.
  auto blocking = std::make_shared<vostrek::async::BlockingPool>(1);
  auto opened = SqliteProductStore::open(database, {.blocking = blocking});
  if (!opened) fail("open", opened.error().display());
  // One transaction holds the thread and all the interactions, so the fill pays for a single
  // commit. A failed call goes to fail, and the code then uses the result unchecked, so fail must
  // not return.
  auto tx = opened->pool().begin_write_sync();
  if (!tx) fail("begin", tx.error().text());
  run(*tx,
      "INSERT INTO threads(id,title,created_at,updated_at,harness_configuration_name,permission_profile_id) "
      "VALUES(?1,'Thread','1700000000000','1700000000000','codex-basic','ask')",
      thread_id);
  // Position and id are tied here: nodes[0] belongs to interaction 1, "Message 1", and nodes[999]
  // to interaction 1000. settlement_writes and product_reads count on the same ids, so a change
  // here must be made there too.
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    // Parameter ?1 is bound twice, so an interaction's sequence equals its id. The status
    // 'running' together with graph_node_id is the interrupted state that the settlement has to
    // resolve.
    run(*tx,
        "INSERT INTO interactions(id,thread_id,sequence,text,created_at,completion_status,graph_node_id,"
        "harness_configuration_name,harness_configuration_digest,effective_execution_digest,"
        "effective_permission_receipt_json) VALUES(?1,?2,?1,?3,'1700000000000','running',?4,'codex-basic',"
        "'sha256:codex-basic','sha256:execution','{}')",
        static_cast<std::int64_t>(k + 1), thread_id, fmt::format("Message {}", k + 1), nodes[k]);
    // The attempt is left with outcome 'running' and no finished_at, as if the process had stopped
    // in the middle of it. The check after the recorded settlement expects each of these to become
    // 'accepted'.
    run(*tx,
        "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,family_id,family_revision,"
        "harness_configuration_name,harness_configuration_revision,harness_configuration_digest,provider_id,"
        "adapter_id,adapter_implementation_version,model_id,access_contract,outcome,effect_boundary) "
        "VALUES(?1,1,'1700000000000',7,3,'codex-basic',2,'sha256:codex-basic','codex','codex-cli',4,'gpt-5',"
        "'cli','running','none')",
        static_cast<std::int64_t>(k + 1));
  }
  if (auto committed = tx->commit(); !committed) fail("commit", committed.error().text());
  // Closing the last connection folds the log into the file the copies take.
}

// A fresh copy of the template database, opened as start-up opens it.
struct Copy {
  // Owned by this object: the constructor empties it and the destructor removes it, so two live
  // copies must never be given the same folder.
  std::filesystem::path folder;
  // Declared before the store, so it is destroyed after it, and the store never outlives the pool
  // it was opened with.
  std::shared_ptr<vostrek::async::BlockingPool> blocking = std::make_shared<vostrek::async::BlockingPool>(2);
  // Optional because opening can fail and happens in the constructor's body, and because the
  // destructor must close the store before it deletes the files.
  std::optional<SqliteProductStore> store;

  Copy(const std::filesystem::path& template_file, const std::filesystem::path& at) : folder(at) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // Only the main database file is copied. Anything still in a write-ahead log beside the
    // template would be lost, so the template's store has to be closed before the first copy is
    // made.
    std::filesystem::copy_file(template_file, folder / "product.sqlite3");
    auto opened = SqliteProductStore::open(folder / "product.sqlite3", {.blocking = blocking});
    if (!opened) fail("open copy", opened.error().display());
    store.emplace(std::move(*opened));
  }
  ~Copy() {
    // The store closes first, so its files are no longer in use when the folder goes. The removal
    // takes an error code because an exception leaving a destructor would end the program.
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  // A second owner of the same folder would delete it under the first, so copies are passed by
  // reference only.
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;

  // Runs a query that yields one integer, and reads the first column of the first row. No row at
  // all stops the bench; a value that cannot be read as an integer gives -1, which no count(*) can
  // equal, so the callers' comparisons fail.
  std::int64_t count(const std::string& query) const {
    auto connection = store->pool().acquire_sync();
    if (!connection) fail("count", connection.error().text());
    auto statement = connection->prepare(query);
    if (!statement) fail("count", statement.error().text());
    auto row = statement->step();
    if (!row || !*row) fail("count", query);
    auto value = (*row)->get<std::int64_t>(0);
    return value ? *value : -1;
  }
};

void reconcile(asio::io_context& io, const Copy& copy, const vostrek::app_server::runtime::RuntimeClient& client,
               const permissions::PermissionCatalog& catalog) {
  // Success here means only that the settlement returned no error. Whether every interaction was
  // really accepted is for the caller to check, with count on the copy.
  auto settled = app_bench::run_on(io, recovery::reconcile_interrupted_work(*copy.store, &client, catalog));
  if (!settled) fail("reconcile", settled.error().to_string());
}

// `count` single-row write transactions on the copy's write road, into a
// table without indexes or triggers.
void write_transactions(const Copy& copy, int count) {
  {
    // The table is made in a transaction of its own, inside the time the floor measures: 1,000
    // rows cost 1,001 commits. There is no IF NOT EXISTS, so a second call on the same copy would
    // fail; each floor needs a fresh one.
    auto tx = copy.store->pool().begin_write_sync();
    if (!tx) fail("begin", tx.error().text());
    run(*tx, "CREATE TABLE floor_rows(id INTEGER PRIMARY KEY, owner INTEGER NOT NULL, body TEXT NOT NULL)");
    if (auto committed = tx->commit(); !committed) fail("commit", committed.error().text());
  }
  for (int i = 0; i < count; ++i) {
    // A new transaction for each row, so that the cost of a commit is paid per row. Batching the
    // rows would make the floor far cheaper than one write per interaction.
    auto tx = copy.store->pool().begin_write_sync();
    if (!tx) fail("begin", tx.error().text());
    run(*tx, "INSERT INTO floor_rows(owner,body) VALUES(?1,'row')", static_cast<std::int64_t>(i));
    if (auto committed = tx->commit(); !committed) fail("commit", committed.error().text());
  }
}

// A request's route pattern, digits as "N".
std::string route_of(const app_bench::RecordedRequest& request) {
  // The query is cut off and each run of digits becomes one N: GET with target /a/12/b?x=3 gives
  // "GET /a/N/b". Without a question mark, find returns npos and substr keeps the whole target.
  std::string pattern = request.method + " ";
  bool digits = false;
  for (const char c : request.target.substr(0, request.target.find('?'))) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit) pattern += c;
    // Only the first digit of a run adds the N, so 7 and 1234 fall under the same route. Digits
    // inside a word are folded as well: v2 becomes vN.
    if (digit && !digits) pattern += 'N';
    digits = digit;
  }
  return pattern;
}

// Where the settlement's time goes: its graph requests sent through the
// runtime client as it sends them, one interaction after another.
// Microseconds of each of the three requests, added up.
struct ClientParts {
  double revoke = 0;
  double metadata = 0;
  double output = 0;
};

// Each request is awaited before the next is sent, so the three sums together stay just below the
// whole elapsed time. Both parameters are references and must outlive the coroutine; main keeps
// them alive while run_on waits for it.
asio::awaitable<ClientParts> client_requests(const vostrek::app_server::runtime::RuntimeClient& client,
                                             const std::vector<std::int64_t>& nodes) {
  ClientParts parts;
  for (const std::int64_t id : nodes) {
    const auto node = vostrek::graph::NodeId::unchecked(id);
    auto start = Clock::now();
    auto revoked = co_await vostrek::app_server::runtime::invalidate_node_capabilities(client, node);
    parts.revoke += app_bench::micros_since(start);
    start = Clock::now();
    auto metadata = co_await vostrek::app_server::runtime::interaction_metadata(client, node);
    parts.metadata += app_bench::micros_since(start);
    start = Clock::now();
    auto output = co_await vostrek::app_server::runtime::completion_output(client, node);
    parts.output += app_bench::micros_since(start);
    // Checked after the third timer has stopped, so the checks are not in the sums. An output that
    // was read without error but is absent also stops the bench, since every node was given one.
    if (!revoked || !metadata || !output || !*output) fail("client requests", "a graph read failed");
  }
  co_return parts;
}

// And the reads of the product store it makes for each interaction.
asio::awaitable<bool> product_reads(const SqliteProductStore& store, std::int64_t interactions) {
  namespace invocations = vostrek::app_server::storage::sqlite::action_invocations;
  // Interaction ids run from 1 to the count, as fill_interrupted wrote them.
  for (std::int64_t k = 1; k <= interactions; ++k) {
    const vostrek::app_server::product::InteractionId id{k};
    auto recoverable =
        co_await vostrek::app_server::storage::sqlite::node_runs::user_invocation_preparation_recoverable(store, id);
    auto child = co_await invocations::is_agent_invoked_child(store, id);
    auto source = co_await invocations::invocation_graph_source(store, id);
    auto input = co_await store.interaction_input(id);
    auto prepared = co_await invocations::prepared_invocation_node(store, id);
    auto occurrence = co_await invocations::invocation_graph_occurrence(store, id);
    auto leased = co_await invocations::invocation_requires_graph_lease(store, id);
    // Only errors count here. The answers themselves, including a false or an empty one, are
    // dropped, because this pass measures the time of the reads and not their meaning.
    if (!recoverable || !child || !source || !input || !prepared || !occurrence || !leased) {
      fail("product reads", "a read failed");
    }
  }
  co_return true;
}

// And its writes: each interaction accepted with its graph output.
asio::awaitable<bool> settlement_writes(const SqliteProductStore& store, const std::vector<Json>& outputs) {
  // outputs[k] is the output authored for interaction k + 1, so the vector must keep the order in
  // which the nodes were made.
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    const vostrek::app_server::product::InteractionId id{static_cast<std::int64_t>(k + 1)};
    auto accepted = co_await vostrek::app_server::storage::sqlite::interaction_moves::recover_interaction_accepted(
        store, id, outputs[k]);
    // Two failures are told apart by the type but treated alike: an error from the store, and a
    // call that worked but reports that it accepted nothing.
    if (!accepted || !*accepted) fail("settlement writes", "an interaction was not accepted");
  }
  co_return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Start-up's settlement of 1,000 interrupted interactions beside the floor of its requests and writes"};
  std::string graph_binary = "build/release/graph-server/vostrek-graph-server";
  int interactions = 1000;
  int rounds = 7;
  app.add_option("--graph-server", graph_binary, "the graph server binary");
  app.add_option("--interactions", interactions, "interrupted interactions bound to answered graph nodes");
  app.add_option("--rounds", rounds, "settlements and floors, taking turns");
  CLI11_PARSE(app, argc, argv);

  // The process id keeps benches running at the same time in separate folders. A leftover folder
  // under the same id is cleared before use.
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("restart-recovery-bench-{}", ::getpid());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::vector<std::string> graph_options = {"--temporal-schema-read", "--temporal-root-current-write",
                                                  "--temporal-projection-ui"};
  // One graph server with one database serves the whole bench, and its state carries over from
  // round to round. Only the product database starts afresh each time.
  const app_bench::RecordedGraph graph(graph_binary, folder / "graph.sqlite3", graph_options);
  std::vector<std::int64_t> nodes;
  std::vector<Json> outputs;
  {
    // The authoring connection lives in this block only, so it is closed before anything is
    // measured.
    vostrek::testing::RawConnection authoring(graph.port());
    // Counting starts at 1 so that k equals the interaction id that fill_interrupted later gives
    // to the node at position k - 1.
    for (int k = 1; k <= interactions; ++k) {
      auto [node, output] = app_bench::accepted_interaction(authoring, thread_id, k);
      nodes.push_back(node);
      outputs.push_back(std::move(output));
    }
  }
  const auto template_file = folder / "template" / "product.sqlite3";
  std::filesystem::create_directories(template_file.parent_path());
  fill_interrupted(template_file, nodes);
  const auto catalog_path = app_bench::write_harness_catalog(folder);
  auto catalog = permissions::PermissionCatalog::parse_text(app_bench::permission_catalog);
  if (!catalog) fail("catalog", "the permission catalog does not parse");

  asio::io_context io;
  // The timed rounds use this client, which goes straight to the graph server. The recording
  // client goes through the forwarder and serves only the first settlement, so the forwarder's
  // extra hop is in no sample.
  const auto direct = app_bench::open_client(io, graph.port(), catalog_path);
  const auto recording = app_bench::open_client(io, graph.recording_port(), catalog_path);

  // What one settlement sends to the graph server, and that it settles all.
  std::vector<app_bench::RecordedRequest> recorded;
  {
    const Copy copy(template_file, folder / "recorded");
    // Taken just before the settlement, so that since(mark) returns its requests and nothing sent
    // earlier.
    const std::size_t mark = graph.mark();
    reconcile(io, copy, recording, *catalog);
    recorded = graph.since(mark);
    const auto accepted = copy.count("SELECT count(*) FROM interactions WHERE completion_status='accepted'");
    const auto closed = copy.count("SELECT count(*) FROM interaction_attempts WHERE outcome='accepted'");
    // Both tables are checked before the recording is used. A settlement that skipped interactions
    // could have sent fewer requests, and the floor built from them would be too low.
    if (accepted != interactions || closed != interactions) {
      fail("settlement", fmt::format("{} accepted, {} attempts closed of {}", accepted, closed, interactions));
    }
  }
  std::map<std::string, int> routes;
  for (const auto& request : recorded) ++routes[route_of(request)];
  for (const auto& [pattern, count] : routes) fmt::print("  {:5} x {}\n", count, pattern);

  vostrek::testing::RawConnection connection(graph.port());
  std::vector<double> road_samples;
  std::vector<double> floor_samples;
  std::vector<double> request_samples;
  std::vector<double> write_samples;
  // Round -1 is a warm-up: it does the full work of both kinds but stores no sample. With 7 rounds
  // the loop runs 8 times, from -1 to 6, and keeps 7 samples of each.
  for (int round = -1; round < rounds; ++round) {
    {
      // The copy is made before the clock starts and removed after the samples are taken, so file
      // copying is in neither the floor nor the settlement.
      const Copy copy(template_file, folder / "floor");
      const auto start = Clock::now();
      app_bench::replay(connection, recorded, false);
      const auto middle = Clock::now();
      write_transactions(copy, interactions);
      if (round >= 0) {
        request_samples.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
        write_samples.push_back(app_bench::micros_since(middle));
        // Measured from the start across both parts, so it is never less than the sum of the
        // request and write samples of its round.
        floor_samples.push_back(app_bench::micros_since(start));
      }
    }
    {
      const Copy copy(template_file, folder / "road");
      const auto start = Clock::now();
      reconcile(io, copy, direct, *catalog);
      if (round >= 0) road_samples.push_back(app_bench::micros_since(start));
      // Asked after the sample is stored, so the query adds nothing to it. The warm-up round is
      // checked too.
      if (copy.count("SELECT count(*) FROM interactions WHERE completion_status='accepted'") != interactions) {
        fail("settlement", "a round left interactions unsettled");
      }
    }
  }
  app_bench::print_pair("restart settlement", road_samples, floor_samples,
                        fmt::format(", {} interactions, {} graph requests", interactions, recorded.size()));
  // The pairs hold pointers so that the sample vectors are not copied into the initializer list.
  for (const auto& [name, samples] :
       {std::pair{"  graph requests", &request_samples}, std::pair{"  write transactions", &write_samples}}) {
    const auto part = app_bench::percentiles(*samples);
    fmt::print("{:<28} p50 {:9.1f} us  p99 {:9.1f} us  (of the floor)\n", name, part.p50_us, part.p99_us);
  }
  // The floor's requests by route, each timed alone.
  std::map<std::string, double> route_micros;
  // A single pass whose times are added up per route, so the figures are totals: 1,000 requests
  // shown as 50,000 us took 50 us each on average.
  for (const auto& request : recorded) {
    const auto start = Clock::now();
    app_bench::replay(connection, {request}, false);
    route_micros[route_of(request)] += app_bench::micros_since(start);
  }
  for (const auto& [pattern, micros] : route_micros) {
    fmt::print("    {:<24} {:9.1f} us in all  (of the floor's requests, one pass)\n", pattern, micros);
  }
  // The settlement's parts, each alone, after the rounds.
  std::vector<double> client_samples;
  std::vector<double> read_samples;
  std::vector<double> write_alone_samples;
  std::vector<double> revoke_samples;
  std::vector<double> metadata_samples;
  std::vector<double> output_samples;
  std::vector<double> replay_samples;
  // There is no warm-up round here, as the server, the connection and the direct client have
  // already been through the rounds above. Every pass is kept.
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    app_bench::replay(connection, recorded, false);
    replay_samples.push_back(app_bench::micros_since(start));
    start = Clock::now();
    // The client sends its requests to the same nodes in every round, so revocations and reads
    // must keep succeeding when repeated.
    const auto parts = app_bench::run_on(io, client_requests(direct, nodes));
    client_samples.push_back(app_bench::micros_since(start));
    revoke_samples.push_back(parts.revoke);
    metadata_samples.push_back(parts.metadata);
    output_samples.push_back(parts.output);
    // The reads get an unsettled copy, so they see the interactions still running, as the
    // settlement finds them. The clock is restarted after the copy is open.
    const Copy copy(template_file, folder / "reads");
    start = Clock::now();
    app_bench::run_on(io, product_reads(*copy.store, interactions));
    read_samples.push_back(app_bench::micros_since(start));
    // A second copy for the writes, since they change the rows. Both copies stay alive until the
    // round ends, which is why their folders differ.
    const Copy written(template_file, folder / "writes");
    start = Clock::now();
    app_bench::run_on(io, settlement_writes(*written.store, outputs));
    write_alone_samples.push_back(app_bench::micros_since(start));
  }
  // The deeper indent marks the three parts that make up the line "through the runtime client", so
  // those must not be added to it again.
  for (const auto& [name, samples] :
       {std::pair{"  through the runtime client", &client_samples}, std::pair{"    revocations", &revoke_samples},
        std::pair{"    metadata reads", &metadata_samples}, std::pair{"    output reads", &output_samples},
        std::pair{"  the settlement's reads", &read_samples},
        std::pair{"  the settlement's writes", &write_alone_samples}}) {
    const auto part = app_bench::percentiles(*samples);
    fmt::print("{:<28} p50 {:9.1f} us  p99 {:9.1f} us  (of the settlement, alone)\n", name, part.p50_us, part.p99_us);
  }
  // The runtime client's own share: its requests against the same requests
  // replayed raw just before them (target: within 1.2x).
  app_bench::print_pair("  runtime client requests", client_samples, replay_samples,
                        fmt::format(", {} requests against their raw replay", recorded.size()));
  // Each Copy has already removed its own folder; this clears what is left, the template and the
  // graph database among it.
  std::filesystem::remove_all(folder);
  return 0;
}
