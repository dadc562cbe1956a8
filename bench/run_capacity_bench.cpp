// 10,000 runs through the 16 slots of the run capacity over a product
// store on disk, beside the floor of the same statements run bare on the
// same store road and pool, in the same run.
//
// The road: 64 tasks take the submitted messages in turn; each admits its
// run (a free slot reads the interaction; otherwise the run waits durably,
// its interaction "queued" with a wait row), awaits the slot when queued,
// and drops its HeldSlot at once, whose release hands the slot to the
// oldest waiter (its wait claimed back to "submitted"). Every message ends
// "submitted" with no wait row, so the rounds repeat on the same rows;
// a round that leaves another end stops the bench.
//
// The floor: for each run, the statements its admission took on the road
// (the interaction read for a free slot; the wait's two statements and the
// claim's two for a queued run), without the capacity: once one run after
// the other (the capacity serialises its store work under its mutex), and
// once from 64 tasks at once. Rounds of the road and the floors take turns;
// the time per run of every round is printed, then the medians and ratios
// (target: the road within 2x the serial floor).
//
//   taskset -c 0-3 build/release/bench/run_capacity_bench
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/service.h"
#include "app_server/records/run_status.h"
#include "app_server/runs/run_capacity.h"
#include "app_server/storage/sqlite/runs/run_capacity_waits.h"
#include "product_store_bench.h"

namespace {

namespace asio = boost::asio;
namespace product = vostrek::app_server::product;
namespace runs = vostrek::app_server::runs;
namespace waits = vostrek::app_server::storage::sqlite::run_capacity_waits;
using Clock = std::chrono::steady_clock;
using product_bench::fail;
using product_bench::run;

constexpr int threads = 100;

void fill(vostrek::sqlite::Session& tx, int messages) {
  for (int t = 1; t <= threads; ++t) {
    run(tx, "INSERT INTO threads(id,title,created_at,updated_at) VALUES(?1,?2,'1700000000000','1700000000000')", t,
        fmt::format("Thread {}", t));
  }
  for (int m = 0; m < messages; ++m) {
    run(tx,
        "INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status,harness_configuration_name,"
        "permission_profile_id) VALUES(?1,?2,?3,'1700000000000','submitted','codex-basic','ask')",
        m % threads + 1, m / threads, fmt::format("Message {} asks for a change.", m));
  }
}

// How each run's admission went on the road, for the floor to repeat.
enum class Path : std::uint8_t { free_slot, queued };

struct RoadRound {
  double seconds = 0;
  std::vector<Path> paths;  // by message, id order
};

RoadRound road_round(asio::io_context& io, const product::ProductService& service, const runs::RunCapacity& capacity,
                     const std::vector<std::int64_t>& ids, int tasks) {
  RoadRound out;
  out.paths.assign(ids.size(), Path::free_slot);
  std::size_t next = 0;
  std::size_t finished = 0;
  auto worker = [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    while (next < ids.size()) {
      const std::size_t index = next++;
      const product::InteractionId id{ids[index]};
      auto admitted = co_await capacity.admit(service, id);
      if (!admitted) fail("admit", admitted.error().display());
      if (auto* queued = std::get_if<runs::CapacityAdmission::Queued>(&admitted->outcome)) {
        out.paths[index] = Path::queued;
        if (!co_await queued->wait.handed()) fail("wait", fmt::format("run {} was not handed its slot", id.value));
      } else if (!std::holds_alternative<runs::CapacityAdmission::Admitted>(admitted->outcome)) {
        fail("admit", fmt::format("run {} was not admitted", id.value));
      }
      // The run itself does nothing; its slot goes back as the guard drops.
      { runs::HeldSlot slot(service, capacity, id, executor); }
      ++finished;
    }
  };
  const auto start = Clock::now();
  for (int t = 0; t < tasks; ++t) asio::co_spawn(io, worker(), asio::detached);
  io.restart();
  io.run();
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (finished != ids.size()) fail("road", fmt::format("{} of {} runs finished", finished, ids.size()));
  return out;
}

asio::awaitable<void> floor_run(const product::ProductService& service, std::int64_t raw, Path path) {
  const product::InteractionId id{raw};
  if (path == Path::free_slot) {
    auto read = co_await service.store().get_interaction(id);
    if (!read || !*read) fail("floor read", read ? "missing" : read.error().display());
    co_return;
  }
  auto queued = co_await waits::queue_for_capacity(service.store(), id);
  if (!queued || !*queued) fail("floor queue", queued ? "not queued" : queued.error().display());
  auto claimed = co_await waits::claim_capacity_run(service.store(), id);
  if (!claimed || !*claimed) fail("floor claim", claimed ? "not claimed" : claimed.error().display());
}

double floor_round(asio::io_context& io, const product::ProductService& service, const std::vector<std::int64_t>& ids,
                   const std::vector<Path>& paths, int tasks) {
  std::size_t next = 0;
  auto worker = [&]() -> asio::awaitable<void> {
    while (next < ids.size()) {
      const std::size_t index = next++;
      co_await floor_run(service, ids[index], paths[index]);
    }
  };
  const auto start = Clock::now();
  for (int t = 0; t < tasks; ++t) asio::co_spawn(io, worker(), asio::detached);
  io.restart();
  io.run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every run ended as the road means: its message "submitted" again with no
// wait left, so the next round repeats the same work.
void expect_settled(const product_bench::SqliteProductStore& store, std::size_t messages) {
  auto connection = store.pool().acquire_sync();
  if (!connection) fail("settled", connection.error().text());
  auto statement = connection->query(
      "SELECT (SELECT count(*) FROM interactions WHERE completion_status=?1),(SELECT count(*) FROM run_capacity_waits)",
      product::run_status_text(product::RunStatus::submitted));
  if (!statement) fail("settled", statement.error().text());
  auto row = statement->step();
  if (!row || !*row) fail("settled", "no counts");
  const auto submitted = (*row)->get<std::int64_t>(0);
  const auto waits = (*row)->get<std::int64_t>(1);
  if (!submitted || !waits || *submitted != static_cast<std::int64_t>(messages) || *waits != 0) {
    fail("settled", fmt::format("{} of {} messages submitted, {} waits left", submitted ? *submitted : -1, messages,
                                waits ? *waits : -1));
  }
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs through the run capacity beside the floor of their statements"};
  int messages = 10'000;
  int rounds = 3;
  int tasks = 64;
  app.add_option("--runs", messages, "runs per round");
  app.add_option("--rounds", rounds, "rounds of each kind, taking turns");
  app.add_option("--tasks", tasks, "tasks taking the runs at once");
  CLI11_PARSE(app, argc, argv);

  product_bench::BenchStore fixture("run-capacity", [&](vostrek::sqlite::Session& tx) { fill(tx, messages); });
  const product::ProductService service(*fixture.store, false);
  std::vector<std::int64_t> ids;
  {
    auto session = fixture.store->pool().begin_write_sync();
    if (!session) fail("begin", session.error().text());
    auto statement =
        session->query("SELECT id FROM interactions WHERE thread_id BETWEEN 1 AND ?1 ORDER BY id", threads);
    if (!statement) fail("ids", statement.error().text());
    while (true) {
      auto row = statement->step();
      if (!row) fail("ids", row.error().text());
      if (!*row) break;
      auto id = (*row)->get<std::int64_t>(0);
      if (!id) fail("ids", id.error().text());
      ids.push_back(*id);
    }
  }
  asio::io_context io;
  const runs::RunCapacity capacity;

  // Warm the pool, the page cache and the allocator with one road round.
  const std::vector<Path> warm = road_round(io, service, capacity, ids, tasks).paths;
  floor_round(io, service, ids, warm, 1);

  std::vector<double> road;
  std::vector<double> serial;
  std::vector<double> concurrent;
  const double per_run = 1e6 / static_cast<double>(ids.size());
  for (int round = 0; round < rounds; ++round) {
    const RoadRound measured = road_round(io, service, capacity, ids, tasks);
    const auto queued = std::ranges::count(measured.paths, Path::queued);
    expect_settled(*fixture.store, ids.size());
    road.push_back(measured.seconds * per_run);
    serial.push_back(floor_round(io, service, ids, measured.paths, 1) * per_run);
    concurrent.push_back(floor_round(io, service, ids, measured.paths, tasks) * per_run);
    fmt::print("round {}: road {:7.1f} us/run ({} of {} queued)  serial floor {:7.1f}  concurrent floor {:7.1f}\n",
               round + 1, road.back(), queued, ids.size(), serial.back(), concurrent.back());
  }
  const double road_us = median(road);
  const double serial_us = median(serial);
  const double concurrent_us = median(concurrent);
  fmt::print("median per run: road {:.1f} us, serial floor {:.1f} us, concurrent floor {:.1f} us\n", road_us, serial_us,
             concurrent_us);
  fmt::print("ratio: {:.2f} to the serial floor, {:.2f} to the concurrent floor\n", road_us / serial_us,
             road_us / concurrent_us);
  return 0;
}
