// A thread's conversation export (build_conversation_export, what GET
// /api/threads/{id}/export sends) against the graph server binary, whose
// agents' nodes carry pictures prepared by a stand-in of the visual-assets
// service.
//
// 1. A thread of 300 accepted turns, 50 of them showing a picture of their
//    own, beside the floor of its product and graph reads made directly:
//    the graph requests one export sends (recorded by a forwarder) replayed
//    in order on one kept connection, plus the product reads the builder
//    makes. Target: within 1.5x.
// 2. The time per turn of threads of 10,000 and 1,000 accepted turns.
//    Target: at 10,000 at most 1.5x that at 1,000.
// Exports and floors take turns in rounds; p50 and p99 are printed with
// their ratios, and the floors' parts apart.
//
//   taskset -c 0-3 build/release/bench/thread_export_bench
//       --graph-server build/release/graph-server/vostrek-graph-server
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app_server/conversation_export/producer.h"
#include "app_server/product/conversations/conversation_reads.h"
#include "app_server/product/export_build/export_build.h"
#include "app_server/product/export_build/export_snapshot.h"
#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/interactions/invocation_reads.h"
#include "app_server/product/service.h"
#include "app_server/product/threads/thread_detail.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server_process.h"
#include "graph_authoring.h"
#include "product_store_bench.h"
#include "support/text/base64.h"
#include "testing/detail_package.h"
#include "testing/raw_http.h"
#include "testing/stand_in_server.h"

namespace {

namespace asio = boost::asio;
namespace product = vostrek::app_server::product;
namespace runtime = vostrek::app_server::runtime;
namespace exports = vostrek::app_server::conversation_export_service;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using product_bench::fail;
using product_bench::run;
using vostrek::graph::PreparedDetailAsset;

// The accepted closures of 10,000 turns take the graph server longer than
// the replay's usual limit.
constexpr std::chrono::minutes replay_limit{5};

// The visual-assets service as far as node submission needs it: a
// package's pictures prepared from the bytes the benchmark made, and every
// other operation (the lifecycle of a mint) answered with its generation.
class PictureService {
 public:
  PictureService() : server_([this](const vostrek::testing::RecordedRequest& request) { return answer(request); }) {}

  // The sealed package showing `picture` alone; its bytes are served from
  // now on.
  Json package_of(const PreparedDetailAsset& picture) {
    // The same lock guards the lookup in answer(), which the server calls for incoming requests
    // while the benchmark may be adding pictures.
    std::lock_guard lock(mutex_);
    // The picture is registered before its package is handed out, so a prepare request for that
    // package finds the bytes. A repeated digest replaces the earlier entry.
    by_digest_.insert_or_assign(picture.digest_sha256, picture);
    return vostrek::testing::package({picture});
  }

  std::string url() const { return server_.url(""); }

 private:
  vostrek::testing::ScriptedReply answer(const vostrek::testing::RecordedRequest& request) {
    // With false as the last argument, malformed JSON gives a discarded value instead of an
    // exception. It is not an object, so `operation` becomes empty and the request gets the plain
    // generation answer.
    const Json envelope = Json::parse(request.body, nullptr, false);
    Json result = {{"assetGeneration", 1}};
    const Json operation = envelope.is_object() ? envelope.value("operation", Json::object()) : Json::object();
    if (operation.is_object() && operation.value("kind", std::string()) == "prepare-detail") {
      // Replaces the generation answer entirely. Both arrays are present even when the package
      // names no known picture.
      result = {{"detail", {{"assets", Json::array()}}}, {"contents", Json::array()}};
      std::lock_guard lock(mutex_);
      const Json package = operation.value("package", Json::object());
      for (const auto& asset : package.is_object() ? package.value("assets", Json::array()) : Json::array()) {
        const auto found = by_digest_.find(asset.value("digestSha256", std::string()));
        // An unknown digest is left out of the reply, which still has status 200, so the caller
        // sees fewer assets than it asked for.
        if (found == by_digest_.end()) continue;
        const auto& picture = found->second;
        result["detail"]["assets"].push_back(
            {{"assetId", picture.asset_id},
             {"digestSha256", picture.digest_sha256},
             {"mediaType", picture.media_type},
             {"byteLength", picture.byte_length},
             {"provenance", {{"source", "user"}, {"fileName", picture.provenance_file_name}}}});
        // Description and bytes travel in separate lists, tied together by `digestSha256`, so each
        // picture has to be added to both.
        result["contents"].push_back({{"digestSha256", picture.digest_sha256},
                                      {"contentBase64", vostrek::text::base64_encode(picture.content)}});
      }
    }
    return vostrek::testing::ScriptedReply::answer(200, "OK", Json{{"result", result}}.dump(),
                                                   {{"Content-Type", "application/json"}});
  }

  std::mutex mutex_;
  std::map<std::string, PreparedDetailAsset> by_digest_;
  // Declared last so that the mutex and the map exist before the server can call answer(), and so
  // that the server is destroyed before them.
  vostrek::testing::StandInServer server_;
};

// The `k`th picture: PNG bytes of its own.
PreparedDetailAsset picture(int k) {
  // The signature is given its length of 8 bytes, and the number after it makes the content
  // differ: k = 7 ends in "0007". Different content means different digests, which keeps the
  // pictures from replacing each other in PictureService.
  return vostrek::testing::prepared(fmt::format("picture-{}", k),
                                    std::string("\x89PNG\r\n\x1a\n", 8) + fmt::format("bench picture {:04}", k));
}

// Turn k sits at accepted[k - 1]. `pictures` counts the pictures handed out so far and also
// supplies the number of the next one.
struct BenchThread {
  std::int64_t id = 0;
  std::string name;
  std::vector<std::pair<std::int64_t, Json>> accepted;  // graph node and output, in turn order
  int pictures = 0;
};

const vostrek::app_server::conversation_export::ExportProducer producer{
    .desktop_version = "bench", .build_commit = "bench", .platform = "linux", .architecture = "x86_64"};

// Runs one export to its end on `io` and returns its bytes, so a caller can time it as a plain
// call. Reading `*built` relies on fail() not returning.
std::string export_once(asio::io_context& io, const product::ProductService& service,
                        const runtime::RuntimeClient& client, std::int64_t thread) {
  auto built = app_bench::run_on(
      io, exports::build_conversation_export(service, client, product::ThreadId{thread}, producer, "1700000000000"));
  if (!built) fail("export", built.error().display());
  return std::move(*built);
}

// The product reads an export makes: the thread with its interactions, the
// invocations and imported records, then each turn's input, submitted
// evidence and settled attempt.
asio::awaitable<bool> product_reads(const product::ProductService& service, std::int64_t thread) {
  // These reads have to follow the ones the export builder makes. If the builder gains or drops a
  // read, the floor changes meaning and the ratio with it.
  const product::ThreadId id{thread};
  auto detail = co_await product::get_thread_for_export(service, id);
  if (!detail) fail("get_thread_for_export", detail.error().display());
  auto invocations = co_await product::action_invocations_for_export(service, id);
  auto turns = co_await product::imported_turn_export_records(service, id);
  auto imported = co_await product::imported_invocation_export_records(service, id);
  auto contents = co_await product::imported_invocation_asset_contents(service, id);
  auto bound = co_await product::imported_bound_input_records(service, id);
  // The five results are checked together once all have been awaited, so the message doesn't tell
  // which of them failed.
  if (!invocations || !turns || !imported || !contents || !bound) fail("product reads", "an imported read failed");
  // Three reads per turn, one after another, make the floor grow with the thread: 300 turns take 6
  // + 3 * 300 = 906 reads.
  for (const auto& interaction : detail->interactions) {
    auto input = co_await product::interaction_input(service, interaction.id);
    auto evidence = co_await product::submitted_input_evidence(service, interaction.id);
    auto settled = co_await exports::settled_attempt_outcome(service, interaction);
    if (!input || !evidence || !settled) fail("product reads", "a turn's read failed");
  }
  // The value carries nothing, as failures have already gone through fail().
  co_return true;
}

// All values are microseconds. `road` times whole exports and `floor` the direct reads. `graph`
// and `product` split each floor sample in two and share its index.
struct Samples {
  std::vector<double> road;
  std::vector<double> floor;
  std::vector<double> graph;
  std::vector<double> product;
};

// One round of `per_round` floors then as many exports of `thread`.
void round_of(asio::io_context& io, const product::ProductService& service, const runtime::RuntimeClient& client,
              vostrek::testing::RawConnection& connection, const std::vector<app_bench::RecordedRequest>& recorded,
              std::int64_t thread, int per_round, Samples& samples) {
  for (int i = 0; i < per_round; ++i) {
    const auto start = Clock::now();
    app_bench::replay(connection, recorded, false, replay_limit);
    // One clock reading ends the graph part and starts the product part, so no time falls between
    // them.
    const auto middle = Clock::now();
    app_bench::run_on(io, product_reads(service, thread));
    samples.graph.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
    samples.product.push_back(app_bench::micros_since(middle));
    // Measured from `start` after both parts, so a floor sample is their sum plus the little time
    // spent storing them.
    samples.floor.push_back(app_bench::micros_since(start));
  }
  // Exports run after all floors of the round, not alternating one by one. The caller passes a
  // client that goes straight to the graph server, which keeps the recording forwarder out of the
  // timing.
  for (int i = 0; i < per_round; ++i) {
    const auto start = Clock::now();
    export_once(io, service, client, thread);
    samples.road.push_back(app_bench::micros_since(start));
  }
}

void print_parts(const Samples& samples) {
  // The pairs hold pointers so that the sample vectors aren't copied into the list.
  for (const auto& [name, part] :
       {std::pair{"  graph requests", &samples.graph}, std::pair{"  product reads", &samples.product}}) {
    const auto measured = app_bench::percentiles(*part);
    fmt::print("{:<28} p50 {:9.1f} us  p99 {:9.1f} us  (of the floor)\n", name, measured.p50_us, measured.p99_us);
  }
}

// Where an export's graph requests go: each route pattern, digits as "N".
void print_routes(const std::vector<app_bench::RecordedRequest>& recorded) {
  // The map merges equal patterns and prints them in sorted order, so the lists of two runs are
  // easy to compare.
  std::map<std::string, int> routes;
  for (const auto& request : recorded) {
    std::string pattern = request.method + " ";
    bool digits = false;
    // Without a '?' find() gives npos and the whole target is kept. `digits` remembers whether the
    // previous character was a digit, so a run of them adds one N: /threads/12/nodes/345?full=1
    // becomes /threads/N/nodes/N.
    for (const char c : request.target.substr(0, request.target.find('?'))) {
      const bool digit = c >= '0' && c <= '9';
      if (!digit) pattern += c;
      if (digit && !digits) pattern += 'N';
      digits = digit;
    }
    ++routes[pattern];
  }
  for (const auto& [pattern, count] : routes) fmt::print("  {:6} x {}\n", count, pattern);
}

}  // namespace

// The steps depend on each other: turns are authored on the graph server, their node ids and
// outputs go into the product store, one export per thread is recorded, and only then can the
// recorded requests be replayed as floors. Everything is warmed up once before sampling starts.
int main(int argc, char** argv) {
  CLI::App app{"Thread exports beside the floor of their reads, and their time per turn as threads grow"};
  std::string graph_binary = "build/release/graph-server/vostrek-graph-server";
  int pictured_turns = 300;
  int pictures = 50;
  int small_turns = 1000;
  int large_turns = 10000;
  int rounds = 5;
  int per_round = 4;
  app.add_option("--graph-server", graph_binary, "the graph server binary");
  app.add_option("--pictured-turns", pictured_turns, "accepted turns of the thread with pictures");
  app.add_option("--pictures", pictures, "turns of that thread showing a picture of their own");
  app.add_option("--small-turns", small_turns, "accepted turns of the smaller thread of the scale");
  app.add_option("--large-turns", large_turns, "accepted turns of the larger thread of the scale");
  app.add_option("--rounds", rounds, "rounds of each kind, taking turns");
  app.add_option("--requests", per_round, "exports (and floors) of the pictured thread per round");
  CLI11_PARSE(app, argc, argv);
  // Line buffering makes progress lines appear as they are printed even when the output goes to a
  // pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // The process id keeps runs that overlap apart. Since ids are reused, a folder left by an
  // earlier run is removed first.
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("thread-export-bench-{}", ::getpid());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // Declared before `graph`, so it is destroyed after it and can answer the graph server for as
  // long as that runs.
  PictureService pictures_service;
  // The positions matter as much as the names: 0 is pictured, 1 is small and 2 is large in
  // `sizes`, in the rounds and in the final ratios.
  std::vector<BenchThread> threads = {
      {.id = 1, .name = "pictured"}, {.id = 2, .name = "small"}, {.id = 3, .name = "large"}};
  const app_bench::RecordedGraph graph(graph_binary, folder / "graph.sqlite3");
  {
    // The surrounding block closes this connection once authoring is done, before anything is
    // measured.
    vostrek::testing::RawConnection authoring(graph.port());
    // The graph server must know where the picture service is before the first turn with a package
    // is submitted.
    app_bench::call(
        authoring, "PUT", "/api/control/visual-assets/bridge", app_bench::graph_token,
        {{"url", pictures_service.url()}, {"token", "bench-visual-assets-token-0123456789abcdef"}, {"generation", 1}});
    // Every `every`th turn of the pictured thread shows a picture.
    const int every = pictures > 0 ? std::max(1, pictured_turns / pictures) : 0;
    const std::vector<int> sizes = {pictured_turns, small_turns, large_turns};
    const auto authored_at = Clock::now();
    for (std::size_t t = 0; t < threads.size(); ++t) {
      for (int k = 1; k <= sizes[t]; ++k) {
        Json package;
        // With 300 turns and 50 pictures `every` is 6, so turns 6, 12 and so on to 300 have one.
        // The limit matters when the division leaves a remainder: 40 pictures give 7, which has 42
        // multiples up to 300. Testing `every > 0` first avoids a modulo by zero when no pictures
        // are wanted.
        if (t == 0 && every > 0 && k % every == 0 && threads[t].pictures < pictures) {
          package = pictures_service.package_of(picture(++threads[t].pictures));
        }
        // A turn without a picture passes the package as JSON null. Appending in order of k is
        // what ties the vector's index to the turn number.
        threads[t].accepted.push_back(app_bench::accepted_interaction(authoring, threads[t].id, k, package));
      }
    }
    fmt::print("authored {} graph interactions in {:.1f} s\n", pictured_turns + small_turns + large_turns,
               app_bench::micros_since(authored_at) / 1e6);
  }
  // The threads' turns bound to those nodes, accepted with their outputs.
  product_bench::BenchStore fixture("thread-export", [&](vostrek::sqlite::Session& tx) {
    for (const auto& thread : threads) {
      run(tx,
          "INSERT INTO threads(id,title,created_at,updated_at,harness_configuration_name,permission_profile_id) "
          "VALUES(?1,?2,'1700000000000','1700000000000','codex-basic','ask')",
          thread.id, fmt::format("Thread {}", thread.name));
      for (std::size_t k = 0; k < thread.accepted.size(); ++k) {
        // Index k becomes sequence k + 1, the same number the turn was authored under, so the row
        // and its graph node describe the same turn.
        run(tx,
            "INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status,graph_node_id,"
            "completion_output_json) VALUES(?1,?2,?3,'1700000000000','accepted',?4,?5)",
            thread.id, static_cast<std::int64_t>(k + 1), fmt::format("Message {}", k + 1), thread.accepted[k].first,
            thread.accepted[k].second.dump());
      }
    }
  });
  const auto catalog_path = app_bench::write_harness_catalog(fixture.folder);

  asio::io_context io;
  const product::ProductService service(*fixture.store, true);
  // Two clients reach the same graph server. Timed work uses `direct`, while `recording` goes
  // through the forwarder and serves only to learn what an export sends.
  const runtime::RuntimeClient direct = app_bench::open_client(io, graph.port(), catalog_path);
  const runtime::RuntimeClient recording = app_bench::open_client(io, graph.recording_port(), catalog_path);

  // What each export sends to the graph server.
  std::vector<std::vector<app_bench::RecordedRequest>> recorded;
  for (const auto& thread : threads) {
    // The mark is taken just before the export and exports run one at a time, so since(mark) holds
    // the requests of this thread's export alone. `recorded` thus keeps the order of `threads`.
    const std::size_t mark = graph.mark();
    const std::string bytes = export_once(io, service, recording, thread.id);
    recorded.push_back(graph.since(mark));
    // The first line of an export is a JSON object of its own. Parsing it throws if it is
    // malformed, and a missing exportVersion prints as 0.
    const auto header = Json::parse(bytes.substr(0, bytes.find('\n')));
    std::size_t lines = 0;
    for (const char c : bytes) lines += c == '\n' ? 1 : 0;
    fmt::print("{} thread: {} turns, {} pictures, exportVersion {}, {} lines, {} bytes, {} graph requests\n",
               thread.name, thread.accepted.size(), thread.pictures, header.value("exportVersion", 0), lines,
               bytes.size(), recorded.back().size());
    print_routes(recorded.back());
  }

  vostrek::testing::RawConnection connection(graph.port());
  // One untimed pass of each kind per thread, so that first-use costs such as filling caches don't
  // land in the first samples.
  for (std::size_t t = 0; t < threads.size(); ++t) {
    export_once(io, service, direct, threads[t].id);
    app_bench::replay(connection, recorded[t], false, replay_limit);
    app_bench::run_on(io, product_reads(service, threads[t].id));
  }
  std::vector<Samples> samples(threads.size());
  for (int round = 0; round < rounds; ++round) {
    // Taking the threads in turn within each round spreads a slow drift of the machine over all of
    // them. The pictured thread gets `per_round` samples and the other two get one, so the
    // defaults give 5 * 4 = 20 samples against 5.
    round_of(io, service, direct, connection, recorded[0], threads[0].id, per_round, samples[0]);
    round_of(io, service, direct, connection, recorded[1], threads[1].id, 1, samples[1]);
    round_of(io, service, direct, connection, recorded[2], threads[2].id, 1, samples[2]);
  }

  app_bench::print_pair("export with pictures", samples[0].road, samples[0].floor,
                        fmt::format(", {} turns, {} pictures, {} graph requests", threads[0].accepted.size(),
                                    threads[0].pictures, recorded[0].size()));
  print_parts(samples[0]);
  // Starts at 1 because the pictured thread has just been printed with its own label.
  for (std::size_t t = 1; t < threads.size(); ++t) {
    app_bench::print_pair(fmt::format("export of {} turns", threads[t].accepted.size()), samples[t].road,
                          samples[t].floor);
    print_parts(samples[t]);
  }
  // Median export time divided by the turns: 2,000,000 us for 1000 turns is 2000 us per turn.
  const auto per_turn = [&](std::size_t t) {
    return app_bench::percentiles(samples[t].road).p50_us / static_cast<double>(threads[t].accepted.size());
  };
  // The same figure for the direct reads shows whether growth in the export's time per turn is
  // already there in its reads.
  const auto floor_per_turn = [&](std::size_t t) {
    return app_bench::percentiles(samples[t].floor).p50_us / static_cast<double>(threads[t].accepted.size());
  };
  // A ratio of 1.00 means that time grows in proportion to the turns, and a value above it means
  // that each turn costs more in the larger thread.
  fmt::print("export per turn             {:9.1f} us at {} turns, {:9.1f} us at {} turns: ratio {:.2f}\n", per_turn(2),
             threads[2].accepted.size(), per_turn(1), threads[1].accepted.size(), per_turn(2) / per_turn(1));
  fmt::print("  floor per turn            {:9.1f} us at {} turns, {:9.1f} us at {} turns: ratio {:.2f}\n",
             floor_per_turn(2), threads[2].accepted.size(), floor_per_turn(1), threads[1].accepted.size(),
             floor_per_turn(2) / floor_per_turn(1));
  std::filesystem::remove_all(folder);
  return 0;
}
