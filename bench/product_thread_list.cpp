// The thread list of 1,000 visible threads with 20 interactions each (the
// thread statement with the visibility rule and the list's order, every row
// mapped through thread_from_row) in a product.sqlite3 on disk, beside two
// floors read in the same run through the same store road, every column
// read, nothing built: the stored columns of the same thread rows, and the
// same rows joined with their interactions' stored columns (what the
// derived columns look at; unordered, so no sort). Among the threads:
// hidden ones of a staging import, running, waiting, failed and paused
// runs, agent children.
//
//   taskset -c 0-3 build/release/bench/product_thread_list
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
#include <utility>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include "app_server/records/product_records.h"
#include "app_server/storage/sqlite/store.h"
#include "product_store_bench.h"
#include "app_server/storage/sqlite/threads.h"
#include "support/async/blocking_pool.h"
#include "support/sqlite/pool.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"
#include "support/sqlite/transaction.h"

namespace {

namespace fs = std::filesystem;
namespace threads = vostrek::app_server::storage::sqlite::threads;
using vostrek::app_server::storage::StorageError;
using vostrek::app_server::storage::sqlite::SqliteProductStore;

// Fills a store with threads in many states and times three reads of it, two plainer ones serving
// as lower bounds for the full list. database() builds and fills the store on first use, and the
// benchmarks share it and only read from then on. Each iteration sends a read callback through the
// store and waits for its answer, so list() and floor() differ in their SQL and in what they do
// with the rows. A failed read, or a wrong number of listed threads, ends the whole process
// through fail().
constexpr int thread_count = 1000;
constexpr int interactions_per_thread = 20;
constexpr int hidden_thread_count = 50;

using product_bench::fail;
using product_bench::run;

// The status of message `m` (1-based) of thread `t`: settled runs, with a
// last message that is running, waiting, failed or paused on some threads.
std::string_view status_of(int t, int m) {
  // Only message 20 gets past this line, so 19 accepted messages stand in front of the one that
  // varies.
  if (m < interactions_per_thread) return "accepted";
  // Remainders 1 to 5 each match 50 of the 1,000 visible threads, so 250 of them end in something
  // other than accepted. Thread 43 leaves 3, so its last message is failed.
  switch (t % 20) {
    case 1:
      return "running";
    case 2:
      return "waiting_for_approval";
    case 3:
      return "failed";
    case 4:
      return "paused";
    case 5:
      return "queued";
    default:
      return "accepted";
  }
}

void fill(vostrek::sqlite::Session& tx) {
  // Projects 6 to 10 name projects 1 to 5 as their group, 7 naming 2 for example; counting upwards
  // means the named row is already there.
  for (int p = 1; p <= 10; ++p) {
    run(tx, "INSERT INTO projects(id,name,path,created_at,updated_at,group_project_id) VALUES(?1,?2,?3,'1','1',?4)", p,
        fmt::format("project {}", p), fmt::format("/work/project-{}", p),
        p > 5 ? std::optional<std::int64_t>(p - 5) : std::nullopt);
  }
  // Goes in ahead of the threads because the hidden ones refer to it by id.
  run(tx,
      "INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,created_at) "
      "VALUES('staging-import','00',1,'{}','{}','staging','1')");
  std::int64_t next_interaction = 1;
  for (int t = 1; t <= thread_count + hidden_thread_count; ++t) {
    const bool hidden = t > thread_count;
    // The differing divisors mix nulls with values: thread 33 has a checkout but no project or
    // icon, thread 44 an icon but no project or checkout. updated_at grows with t and stays at 13
    // digits, so it sorts alike as text or number, and thread 1,000 leads the visible list.
    run(tx,
        "INSERT INTO threads(id,title,project_id,created_at,updated_at,working_directory,checkout_context_json,"
        "icon,icon_selection_eligible,conversation_import_id) VALUES(?1,?2,?3,'1000',?4,?5,?6,?7,1,?8)",
        t, fmt::format("Thread {}", t), t % 11 == 0 ? std::nullopt : std::optional<std::int64_t>(t % 10 + 1),
        fmt::format("{}", 1'700'000'000'000 + t), fmt::format("/work/project-{}", t % 10 + 1),
        t % 3 == 0 ? std::optional<std::string>(R"({"branch":"main","head":"0123456789abcdef"})") : std::nullopt,
        t % 4 == 0 ? std::optional<std::string>("compass") : std::nullopt,
        hidden ? std::optional<std::string>("staging-import") : std::nullopt);
    // Interaction ids run on across threads, so thread 7 starts at 121. The agent rows below need
    // this first id after the loop has moved on.
    const std::int64_t first = next_interaction;
    for (int m = 1; m <= interactions_per_thread; ++m) {
      const std::int64_t id = next_interaction++;
      const std::string_view status = hidden ? "accepted" : status_of(t, m);
      run(tx,
          "INSERT INTO interactions(id,thread_id,sequence,text,created_at,completion_status,harness_configuration_name,"
          "completion_output_json) VALUES(?1,?2,?3,?4,'1000',?5,'codex-basic',?6)",
          id, t, m, fmt::format("Message {} of thread {}", m, t), status,
          status == "accepted" ? std::optional<std::string>(R"({"answer":"done"})") : std::nullopt);
      // Settled runs get a finish time, with failed and paused sharing the outcome
      // execution_failed. Running, waiting and queued ones keep a null finish time and the outcome
      // running.
      const bool settled = status == "accepted" || status == "failed" || status == "paused";
      run(tx,
          "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,finished_at,family_id,"
          "family_revision,harness_configuration_name,harness_configuration_revision,harness_configuration_digest,"
          "provider_id,adapter_id,adapter_implementation_version,model_id,access_contract,outcome,effect_boundary) "
          "VALUES(?1,1,'1000',?2,1,1,'codex-basic',1,'sha256:h','codex','codex-app',0,'m1','secret@1',?3,'none')",
          id, settled ? std::optional<std::string>("1001") : std::nullopt,
          status == "accepted" ? "accepted" : (settled ? "execution_failed" : "running"));
    }
    // Every seventh thread has an agent's child run with an answered
    // approval request.
    if (!hidden && t % 7 == 0) {
      // Comes after the message loop because it refers to two of its rows. In thread 7, message 1
      // (id 121) is the source and message 2 (id 122) the result, so the child run lies in the
      // same thread; the approval request belongs to 122 and its resolution finds it by request-7.
      run(tx,
          "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
          "agent_invoked) VALUES(?1,?2,?3,'1000',1)",
          first, first + 1, first + 1);
      run(tx,
          "INSERT INTO approval_requests(request_id,interaction_id,complete_call_id,harness_session_id,title,reason,"
          "action_json,scope_keys_json,scope_description,created_at) VALUES(?1,?2,'call','session','Run','Why','{}',"
          "'[]','here','1000')",
          fmt::format("request-{}", t), first + 1);
      run(tx,
          "INSERT INTO approval_resolutions(request_id,outcome,actor,decision,resolved_at) VALUES(?1,'approved','user',"
          "'approve_once','1001')",
          fmt::format("request-{}", t));
    }
  }
}

// The fragments are joined as they stand, so they must call the threads table t, as the ORDER BY
// does. The id settles ties in updated_at.
std::string list_sql() {
  return std::string(threads::thread_statement) + " WHERE " + std::string(threads::visible_thread) +
         " ORDER BY t.updated_at DESC,t.id DESC";
}

// Keeps the list's filter and order, so the gap to BM_ThreadList comes from the derived columns
// and from building the thread objects.
const std::string stored_columns_sql =
    "SELECT t.id,t.title,t.project_id,t.created_at,t.updated_at,t.harness_configuration_name,t.permission_profile_id,"
    "t.conversation_import_id,t.icon,t.icon_selection_eligible,t.working_directory,t.checkout_context_json,"
    "t.archived_at FROM threads t WHERE " +
    std::string(threads::visible_thread) + " ORDER BY t.updated_at DESC,t.id DESC";

// The join repeats the thread columns for each interaction: 1,000 visible threads of 20 messages
// make 20,000 rows.
const std::string joined_rows_sql =
    "SELECT t.id,t.title,t.project_id,t.created_at,t.updated_at,t.harness_configuration_name,t.permission_profile_id,"
    "t.conversation_import_id,t.icon,t.icon_selection_eligible,t.working_directory,t.checkout_context_json,"
    "t.archived_at,i.id,i.sequence,i.completion_status,i.graph_node_id FROM threads t JOIN interactions i ON "
    "i.thread_id=t.id WHERE " +
    std::string(threads::visible_thread);

// Every column of every row read as its stored type; returns a sum of what
// was read, so that nothing is optimised away.
std::expected<std::int64_t, StorageError> step_floor(vostrek::sqlite::Session& tx, const std::string& sql) {
  std::int64_t values = 0;
  auto statement = tx.query(sql);
  if (!statement) return std::unexpected(StorageError::database(std::move(statement.error())));
  if (auto read = product_bench::add_row_values(*statement, values); !read) return std::unexpected(read.error());
  return values;
}

// The benchmark library may call a benchmark function several times to settle on an iteration
// count, and the static instance keeps those calls from filling the store again. Callers fetch it
// before their timed loop, so the fill is not measured.
product_bench::BenchStore& database() {
  static product_bench::BenchStore instance("product-thread-list", [](vostrek::sqlite::Session& tx) { fill(tx); });
  return instance;
}

using product_bench::await_one;

void list(benchmark::State& state, product_bench::BenchStore& fixture) {
  boost::asio::io_context io;
  const std::string sql = list_sql();
  std::size_t listed = 0;
  std::size_t active = 0;
  for (auto _ : state) {
    // The callbacks capture sql and the fixture by reference, which holds because await_one runs
    // the io_context until the call has finished.
    auto list = await_one<std::vector<vostrek::app_server::product::Thread>>(io, [&] {
      auto read = [&](vostrek::sqlite::Session& tx)
          -> std::expected<std::vector<vostrek::app_server::product::Thread>, StorageError> {
        auto statement = tx.query(sql);
        if (!statement) return std::unexpected(StorageError::database(std::move(statement.error())));
        return threads::read_threads(*statement);
      };
      return fixture.store->read<std::vector<vostrek::app_server::product::Thread>>(std::move(read));
    });
    if (!list) fail("list", list.error().display());
    listed = list->size();
    // Starts again on each pass, so the counter describes one list and not a sum over iterations.
    active = 0;
    for (const auto& thread : *list) active += thread.activity ? 1 : 0;
    benchmark::DoNotOptimize(list->data());
  }
  // Guards the visibility rule: if the staging import's threads got through, the count would be
  // 1,050 and the timing would belong to a different result.
  if (listed != thread_count) fail("list", fmt::format("{} threads listed", listed));
  state.counters["threads"] = static_cast<double>(listed);
  state.counters["with_activity"] = static_cast<double>(active);
}

void BM_ThreadList(benchmark::State& state) { list(state, database()); }

// Takes the same steps as list(), one awaited store read per iteration on a reused io_context, so
// the cost of that road is in both figures and drops out of the comparison.
void floor(benchmark::State& state, const std::string& sql) {
  auto& fixture = database();
  boost::asio::io_context io;
  for (auto _ : state) {
    auto values = await_one<std::int64_t>(io, [&] {
      auto read = [&](vostrek::sqlite::Session& tx) { return step_floor(tx, sql); };
      return fixture.store->read<std::int64_t>(std::move(read));
    });
    if (!values) fail("floor", values.error().display());
    benchmark::DoNotOptimize(*values);
  }
}

void BM_StoredThreadColumnsFloor(benchmark::State& state) { floor(state, stored_columns_sql); }
void BM_ThreadsWithInteractionsFloor(benchmark::State& state) { floor(state, joined_rows_sql); }

}  // namespace

// Real time is what counts here, since the CPU time of the calling thread would miss work done on
// other threads.
BENCHMARK(BM_StoredThreadColumnsFloor)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_ThreadsWithInteractionsFloor)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_ThreadList)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();
