// The interactions of one thread of 2,000 messages, each with two attempts
// (the latest admitted with its plan), a stored completion output and
// permission receipt, read by `fetch_interactions` in one plain BEGIN
// transaction through the store's road, beside the floor of the same
// 40-column statement stepped to its end through the same road with every
// column read as its stored type and nothing built. What the read adds to
// that floor is the mapping: the JSON columns parsed and the admitted
// plan's digest checked against its snapshot. A second floor keeps the
// same rows as plain cells, so that holding and freeing them is counted.
//
//   taskset -c 0-3 build/release/bench/product_interactions
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <array>
#include <utility>
#include <variant>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include "app_server/records/catalog/execution_plan.h"
#include "app_server/records/product_records.h"
#include "app_server/storage/sqlite/interactions.h"
#include "app_server/storage/sqlite/store.h"
#include "product_store_bench.h"
#include "support/async/blocking_pool.h"
#include "support/json/record.h"
#include "support/sqlite/pool.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"
#include "support/sqlite/transaction.h"

namespace {

namespace fs = std::filesystem;
namespace product = vostrek::app_server::product;
namespace interactions = vostrek::app_server::storage::sqlite::interactions;
using vostrek::app_server::storage::StorageError;
using vostrek::app_server::storage::sqlite::SqliteProductStore;

// Sets how many messages are filled in, and is compared with the number of rows read back by the
// two benchmarks that keep them.
constexpr int interaction_count = 2'000;

using product_bench::fail;
using product_bench::run;

// A version 2 plan of a two-member family, as the harness service admits it.
product::AdmittedExecutionModelPlan admitted_plan(int n) {
  product::AdmittedExecutionModelPlan plan;
  plan.family_id = product::ModelFamilyId::unchecked(3);
  plan.family_revision = 2;
  // The two members differ only in role and model; provider, adapter, access contract and adapter
  // version are the same for both.
  const auto route = [&](std::string role, std::string model) {
    return product::AdmittedExecutionModelRoute{
        .roles = std::vector<product::ModelFamilyRole>{product::ModelFamilyRole{.name = std::move(role)}},
        .provider_id = product::ProviderId("codex"),
        .adapter_id = "codex-cli",
        .access_contract = "cli@1",
        .model_id = std::move(model),
        .adapter_implementation_version = "7"};
  };
  // `fill` calls this with 0, 1 and 2, which gives the models gpt-5-0, gpt-5-1 and gpt-5-2 and so
  // three different plans.
  plan.orchestrator = route("orchestrator", fmt::format("gpt-5-{}", n % 3));
  // The orchestrator's route is also the first entry of the roster, ahead of the reviewer.
  plan.roster = {plan.orchestrator, route("reviewer", "gpt-5-mini")};
  plan.harness_policy_digest = "sha256:5d41402abc4b2a76b9719d911017c592ae2b5b5c8b8a6e5e5e3bdf9b2c1f7e0a";
  // Taken last, when the other fields are set: a field changed after this could leave the digest
  // out of step with the plan, and the read checks the one against the other.
  auto digest = product::unsigned_model_plan_digest(plan);
  if (!digest) fail("plan", "no digest");
  plan.digest = std::move(*digest);
  return plan;
}

// Writes one thread, 2,000 interactions and two attempts for each, 6,001 rows in all.
void fill(vostrek::sqlite::Session& tx) {
  run(tx, "INSERT INTO threads(title,created_at,updated_at) VALUES('long thread','1000','1000')");
  const auto thread_id = tx.last_insert_rowid();
  // Each plan is serialised once and kept beside its own digest, so the loop below only binds
  // ready strings.
  std::vector<std::pair<std::string, std::string>> plans;
  for (int n = 0; n < 3; ++n) {
    const auto plan = admitted_plan(n);
    plans.emplace_back(vostrek::json::write_text(plan), plan.digest);
  }
  for (int i = 1; i <= interaction_count; ++i) {
    // The values vary with i, so that the rows are not all alike. For i = 7 the node is 10007, the
    // time 1700000000007 and the output {"summary":"Done with step
    // 7.","threadIconProposal":"sparkles","layers":[7,8]}.
    run(tx,
        "INSERT INTO interactions(thread_id,sequence,text,created_at,graph_node_id,completion_status,"
        "harness_configuration_name,harness_configuration_digest,completion_output_json,permission_profile_id,"
        "effective_execution_digest,effective_permission_receipt_json,model_provider_id,provider_model_id,"
        "model_family_id) VALUES(?1,?2,?3,?4,?5,'accepted','codex-basic','sha256:harness',?6,'auto',"
        "'sha256:effective',?7,'codex','gpt-5-0',3)",
        thread_id, i, fmt::format("Message number {} asks for a change to the layout of the project.", i),
        std::to_string(1'700'000'000'000 + i), 10'000 + i,
        fmt::format(R"({{"summary":"Done with step {}.","threadIconProposal":"sparkles","layers":[{},{}]}})", i, i,
                    i + 1),
        std::string(R"({"profile":"auto","grants":["read","write"],"grantedAt":"1700000000000"})"));
    // Both attempts refer to this id. It is read before they are inserted, because their inserts
    // can change the last row id.
    const auto interaction_id = tx.last_insert_rowid();
    // The earlier attempt, which failed for want of the model. It names no admission columns, so
    // the plan comes from the second attempt alone.
    run(tx,
        "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,finished_at,family_id,"
        "family_revision,harness_configuration_name,harness_configuration_revision,harness_configuration_digest,"
        "provider_id,adapter_id,adapter_implementation_version,model_id,access_contract,outcome,failure_category,"
        "effect_boundary) VALUES(?1,1,'1000','1100',3,2,'codex-basic',1,'sha256:harness','codex','codex-cli',7,"
        "'gpt-5-0','cli@1','model_failed','model_unavailable','none')",
        interaction_id);
    // The JSON and the digest are taken from the same pair, as the digest check needs. Messages 1,
    // 2 and 3 get the plans 1, 2 and 0, and so on in turn.
    const auto& [plan_json, plan_digest] = plans[static_cast<std::size_t>(i % 3)];
    run(tx,
        "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,finished_at,family_id,"
        "family_revision,harness_configuration_name,harness_configuration_revision,harness_configuration_digest,"
        "provider_id,adapter_id,adapter_implementation_version,model_id,access_contract,outcome,effect_boundary,"
        "attempt_admission_id,admitted_plan_json,admitted_plan_digest) VALUES(?1,2,'1200','1300',3,2,'codex-basic',"
        "1,'sha256:harness','codex','codex-cli',7,'gpt-5-0','cli@1','accepted','graph_write',?2,?3,?4)",
        interaction_id, fmt::format("admission-{}", i), plan_json, plan_digest);
  }
}

// Every column of every row read as its stored type; returns a sum so that
// nothing is optimised away.
std::expected<std::int64_t, StorageError> step_floor(vostrek::sqlite::Session& tx, std::int64_t thread_id) {
  std::int64_t values = 0;
  // The statement is the shared constant and not a copy of its text, so a change to the query
  // reaches both floors without an edit here.
  auto statement = tx.query(interactions::interactions_of_thread_query, thread_id);
  if (!statement) return std::unexpected(StorageError::database(std::move(statement.error())));
  if (auto read = product_bench::add_row_values(*statement, values); !read) return std::unexpected(read.error());
  return values;
}

// The same rows kept as plain cells (NULL, integer or text), nothing
// parsed or checked: what holding the rows costs without records.
using Cell = std::variant<std::monostate, std::int64_t, std::string>;
using PlainRow = std::array<Cell, interactions::interaction_column_count>;

// Returns the rows in the order of the statement, or the first error met, in which case the rows
// kept so far are dropped.
std::expected<std::vector<PlainRow>, StorageError> keep_rows(vostrek::sqlite::Session& tx, std::int64_t thread_id) {
  std::vector<PlainRow> rows;
  auto statement = tx.query(interactions::interactions_of_thread_query, thread_id);
  if (!statement) return std::unexpected(StorageError::database(std::move(statement.error())));
  while (true) {
    // The step has three outcomes: an error, a row, or an empty value at the end of the result,
    // which is the only way out of the loop with the rows.
    auto row = statement->step();
    if (!row) return std::unexpected(StorageError::database(std::move(row.error())));
    if (!*row) return rows;
    // The reference is used only until the next row is added, since growing the vector may move
    // its elements. The cells of the new row start out as std::monostate.
    auto& kept = rows.emplace_back();
    for (int c = 0; c < interactions::interaction_column_count; ++c) {
      auto& cell = kept[static_cast<std::size_t>(c)];
      // The type is asked for before the value is read, because SQLite no longer defines it once a
      // read has converted the column.
      switch (sqlite3_column_type(statement->handle(), c)) {
        // Nothing to store: the cell already holds std::monostate, which stands for NULL.
        case SQLITE_NULL:
          break;
        case SQLITE_INTEGER: {
          auto number = (*row)->get<std::int64_t>(c);
          if (!number) return std::unexpected(StorageError::database(std::move(number.error())));
          cell = *number;
          break;
        }
        // Whatever is neither NULL nor an integer is read as text.
        default: {
          auto text = (*row)->get<std::string>(c);
          if (!text) return std::unexpected(StorageError::database(std::move(text.error())));
          // Moved, so that the text is not copied a second time and the benchmark counts one
          // string per cell.
          cell = std::move(*text);
        }
      }
    }
  }
}

// The store with one long thread, and that thread's id.
struct Thread {
  product_bench::BenchStore bench{"product-interactions", [](vostrek::sqlite::Session& tx) { fill(tx); }};
  // Points into `bench`, so it must be declared after it, and it holds only while this object
  // stays where it is, as the static instance does.
  SqliteProductStore* store = &*bench.store;
  std::int64_t thread_id = 0;

  // `fill` runs inside the store's construction and hands nothing back, so the thread is found
  // again by the title it was given.
  Thread() {
    auto connection = bench.store->pool().acquire_sync();
    if (!connection) fail("connection", connection.error().text());
    auto id = connection->query("SELECT id FROM threads WHERE title='long thread'");
    if (!id) fail("thread", id.error().text());
    auto row = id->step();
    if (!row || !*row) fail("thread", "missing");
    thread_id = (*row)->get<std::int64_t>(0).value();
  }
};

// Built on the first call and shared by the three benchmarks, which only read from it. They call
// it ahead of their loops, so the fill is not timed.
Thread& long_thread() {
  static Thread instance;
  return instance;
}

using product_bench::await_one;

void BM_FetchInteractions(benchmark::State& state) {
  auto& fixture = long_thread();
  boost::asio::io_context io;
  for (auto _ : state) {
    auto read = await_one<std::vector<product::Interaction>>(io, [&] {
      // The captured fixture is the static instance, so the reference stays good wherever the
      // store runs this work.
      auto work = [&](vostrek::sqlite::Session& tx) { return interactions::fetch_interactions(tx, fixture.thread_id); };
      return fixture.store->read<std::vector<product::Interaction>>(std::move(work));
    });
    if (!read) fail("fetch", read.error().display());
    // Guards the comparison: a read that returned fewer messages would look faster than it is.
    if (read->size() != interaction_count) fail("fetch", "wrong count");
    // The records are freed at the end of each iteration, within the measured time, as the cells
    // of the kept rows are.
    benchmark::DoNotOptimize(read->data());
  }
}

void BM_InteractionsFloor(benchmark::State& state) {
  auto& fixture = long_thread();
  boost::asio::io_context io;
  for (auto _ : state) {
    auto values = await_one<std::int64_t>(io, [&] {
      // Goes through the same store call as the full read, so the transaction and the way there
      // and back are in both times and cancel out when they are compared.
      auto work = [&](vostrek::sqlite::Session& tx) { return step_floor(tx, fixture.thread_id); };
      return fixture.store->read<std::int64_t>(std::move(work));
    });
    if (!values) fail("floor", values.error().display());
    benchmark::DoNotOptimize(*values);
  }
}

// The distance from the plain floor up to this one is the price of holding the cells; the distance
// from here up to the full read is that of building and checking records instead.
void BM_InteractionsKeptRows(benchmark::State& state) {
  auto& fixture = long_thread();
  boost::asio::io_context io;
  for (auto _ : state) {
    auto rows = await_one<std::vector<PlainRow>>(io, [&] {
      auto work = [&](vostrek::sqlite::Session& tx) { return keep_rows(tx, fixture.thread_id); };
      return fixture.store->read<std::vector<PlainRow>>(std::move(work));
    });
    if (!rows) fail("kept rows", rows.error().display());
    if (rows->size() != interaction_count) fail("kept rows", "wrong count");
    benchmark::DoNotOptimize(rows->data());
  }
}

}  // namespace

// The two floors are registered ahead of the full read. All three use the same unit, minimum time
// and wall clock, so their times can be subtracted from one another directly.
BENCHMARK(BM_InteractionsFloor)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_InteractionsKeptRows)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_FetchInteractions)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
