// GET /api/state of the app server binary (no runtime) for a thread of 200
// interactions among 500 threads and 10 projects, one request at a time on
// one kept connection, beside its floor measured in the same run: the
// store's one-transaction load of the same state followed by the JSON
// writing of the same records, in process. Rounds of the two take turns so
// a drift of the machine reaches both; p50 and p99 of every sample of each
// are printed with their ratio.
//
//   taskset -c 0-3 build/release/bench/application_state --server build/release/app-server/vostrek-app-server
#include <CLI/CLI.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_server/product/threads/application_state.h"
#include "app_server/product/threads/application_state_records.h"
#include "app_server/records/product_records.h"
#include "app_server/product/service.h"
#include "app_server_process.h"
#include "product_store_bench.h"
#include "testing/process.h"
#include "testing/raw_http.h"

namespace {

namespace product = vostrek::app_server::product;
using Clock = std::chrono::steady_clock;
using product_bench::fail;
using product_bench::run;
const std::string& token = app_bench::write_token;

constexpr int project_count = 10;
constexpr int thread_count = 500;
constexpr int selected_interactions = 200;

// Projects 6 to 10 are grouped under 1 to 5. Thread 500 is the newest and
// holds the 200 messages, each with an attempt and an output; every other
// thread has its root message and two more. The selected thread has a few
// agent children with answered approvals.
void fill(vostrek::sqlite::Session& tx) {
  for (int p = 1; p <= project_count; ++p) {
    run(tx, "INSERT INTO projects(id,name,path,created_at,updated_at,group_project_id) VALUES(?1,?2,?3,?4,?4,?5)", p,
        fmt::format("project {}", p), fmt::format("/work/project-{}", p), fmt::format("{}", 1'700'000'000'000 + p),
        p > 5 ? std::optional<std::int64_t>(p - 5) : std::nullopt);
  }
  std::int64_t next_node = 10'000;
  for (int t = 1; t <= thread_count; ++t) {
    run(tx,
        "INSERT INTO threads(id,title,project_id,created_at,updated_at,working_directory,icon,icon_selection_eligible) "
        "VALUES(?1,?2,?3,'1700000000000',?4,?5,?6,1)",
        t, fmt::format("Thread {} about the layout", t), std::optional<std::int64_t>(t % project_count + 1),
        fmt::format("{}", 1'700'000'100'000 + t), fmt::format("/work/project-{}", t % project_count + 1),
        t % 4 == 0 ? std::optional<std::string>("compass") : std::nullopt);
    const int messages = t == thread_count ? selected_interactions : 3;
    for (int m = 0; m < messages; ++m) {
      run(tx,
          "INSERT INTO interactions(thread_id,sequence,text,created_at,graph_node_id,completion_status,"
          "harness_configuration_name,harness_configuration_digest,completion_output_json,permission_profile_id) "
          "VALUES(?1,?2,?3,'1700000000000',?4,'accepted','codex-basic','sha256:harness',?5,'ask')",
          t, m, fmt::format("Message {} asks for a change to the layout of the project.", m), ++next_node,
          fmt::format(R"({{"summary":"Done with step {}.","layers":[{},{}]}})", m, m, m + 1));
      const auto interaction_id = tx.last_insert_rowid();
      if (t != thread_count) continue;
      run(tx,
          "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,finished_at,family_id,"
          "family_revision,harness_configuration_name,harness_configuration_revision,harness_configuration_digest,"
          "provider_id,adapter_id,adapter_implementation_version,model_id,access_contract,outcome,effect_boundary) "
          "VALUES(?1,1,'1000','1100',3,2,'codex-basic',1,'sha256:harness','codex','codex-cli',7,'gpt-5','cli@1',"
          "'accepted','graph_write')",
          interaction_id);
      if (m > 0 && m % 40 == 0) {
        run(tx,
            "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
            "agent_invoked) VALUES(?1,?2,?3,'1000',1)",
            interaction_id - 1, m, interaction_id);
        run(tx,
            "INSERT INTO approval_requests(request_id,interaction_id,complete_call_id,harness_session_id,title,reason,"
            "action_json,scope_keys_json,scope_description,created_at) VALUES(?1,?2,'call','session','Run','Why',"
            "'{\"kind\":\"other\",\"action\":\"think\"}','[]','here','1000')",
            fmt::format("request-{}", m), interaction_id);
        run(tx,
            "INSERT INTO approval_resolutions(request_id,outcome,actor,decision,resolved_at) VALUES(?1,'approved',"
            "'user','approve_once','1001')",
            fmt::format("request-{}", m));
      }
    }
  }
}

// The floor: the store's load (with the thread views and flags the service
// adds) and the writing of the records it read.
std::size_t floor_once(boost::asio::io_context& io, const product::ProductService& service) {
  std::optional<product::ProductResult<product::ApplicationState>> loaded;
  auto work = [&]() -> boost::asio::awaitable<void> { loaded = co_await product::load_state(service, thread_count); };
  boost::asio::co_spawn(io, std::move(work), boost::asio::detached);
  io.restart();
  io.run();
  if (!loaded || !*loaded) fail("load", loaded ? loaded->error().display() : "no answer");
  const std::string body = vostrek::app_server::product::write_json(
      vostrek::app_server::product::ApplicationStateResponse::from(std::move(**loaded)));
  return body.size();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"GET /api/state beside the floor of its store load and JSON writing"};
  std::string binary = "build/release/app-server/vostrek-app-server";
  int rounds = 5;
  int per_round = 400;
  app.add_option("--server", binary, "the app server binary");
  app.add_option("--rounds", rounds, "rounds of each kind, taking turns");
  app.add_option("--requests", per_round, "samples of each kind per round");
  CLI11_PARSE(app, argc, argv);

  product_bench::BenchStore fixture("product-state", [](vostrek::sqlite::Session& tx) { fill(tx); });
  boost::asio::io_context io;
  const product::ProductService service(*fixture.store, false);
  const app_bench::AppServer server(binary, fixture.folder);

  const std::string request =
      fmt::format("GET /api/state?threadId={} HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: vostrek_control={}\r\n\r\n",
                  thread_count, token);
  vostrek::testing::RawConnection connection(server.port);
  std::size_t route_bytes = 0;
  std::size_t floor_bytes = 0;
  auto route_once = [&] {
    connection.send(request);
    auto answer = connection.receive(std::chrono::seconds(20));
    if (!answer || answer->status != 200) fail("state", answer ? answer->body : "no answer");
    route_bytes = answer->body.size();
  };
  // Warm both: the page cache, the pool's connections, the allocator.
  for (int i = 0; i < 50; ++i) {
    route_once();
    floor_bytes = floor_once(io, service);
  }

  std::vector<double> route_samples;
  std::vector<double> floor_samples;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < per_round; ++i) {
      const auto start = Clock::now();
      floor_bytes = floor_once(io, service);
      floor_samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    for (int i = 0; i < per_round; ++i) {
      const auto start = Clock::now();
      route_once();
      route_samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  const auto route = app_bench::percentiles(route_samples);
  const auto floor = app_bench::percentiles(floor_samples);
  fmt::print("state route  p50 {:8.1f} us  p99 {:8.1f} us  ({} bytes, {} samples)\n", route.p50_us, route.p99_us,
             route_bytes, route_samples.size());
  fmt::print("floor        p50 {:8.1f} us  p99 {:8.1f} us  ({} bytes, {} samples)\n", floor.p50_us, floor.p99_us,
             floor_bytes, floor_samples.size());
  fmt::print("ratio        p50 {:8.2f}     p99 {:8.2f}\n", route.p50_us / floor.p50_us, route.p99_us / floor.p99_us);
  return 0;
}
