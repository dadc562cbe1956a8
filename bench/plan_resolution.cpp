// Execution model plan resolutions per second on a real product.sqlite3:
// a family of five members over two providers, resolved for a harness that
// runs every model of both (one query per member check) and for one
// governed by model rules with patterns (one more query per check). Each
// resolution runs in a plain BEGIN transaction on one pooled connection, as
// the store does; the store's own method adds its hop to the blocking pool.
// Items per second are resolutions per second.
#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app_server/records/catalog/execution_plan.h"
#include "app_server/storage/sqlite/catalog/execution_plans.h"
#include "app_server/storage/sqlite/store.h"
#include "support/async/blocking_pool.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/pool.h"
#include "support/sqlite/transaction.h"

namespace fs = std::filesystem;
namespace catalog = vostrek::app_server::storage::sqlite::catalog;
using vostrek::app_server::product::InteractionModelSelection;
using vostrek::app_server::product::ModelFamilyId;
using vostrek::app_server::product::ProviderId;
using vostrek::app_server::storage::sqlite::SqliteProductStore;

namespace {

// Both arguments are string views, which need not end in a null byte, so each is printed with its
// length given explicitly. The function does not return, so callers can dereference a result right
// after the check that calls it.
[[noreturn]] void fail(std::string_view what, std::string_view why) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(why.size()),
               why.data());
  std::exit(1);
}

// The family row is inserted without an id, while its member rows, `selection` and the floor's
// lookup all name family 1, so the script counts on a fresh store giving out 1 first. Both
// harnesses must let all five members through. 'compatible' does so by its two all_models rows.
// 'ruled' has no such rows and goes by its patterns: '^(gpt|o[0-9])' takes gpt-5, gpt-5-mini and
// o4-mini, '^claude-' takes the other two, and neither deny rule matches a member.
constexpr std::string_view catalog_sql = R"sql(
INSERT INTO model_providers (id,label,connected,refreshed_at,adapter_id,access_contract)
  VALUES ('openai','OpenAI',1,'0','openai-api','secret@1'),('anthropic','Anthropic',1,'0','anthropic-api','secret@1');
INSERT INTO provider_models (provider_id,model_id,label,provider_order,visible,available,provider_default)
  VALUES ('openai','gpt-5','GPT-5',0,1,1,1),('openai','gpt-5-mini','GPT-5 mini',1,1,1,0),
         ('openai','o4-mini','o4 mini',2,1,1,0),('anthropic','claude-opus','Opus',0,1,1,1),
         ('anthropic','claude-haiku','Haiku',1,1,1,0);
INSERT INTO product_harnesses (configuration_name,label,product_visible,available,configuration_revision,
  configuration_digest,model_rules_present,execution_access_contracts_json)
  VALUES ('compatible','Compatible',1,1,1,'sha256:a',0,'["secret@1"]'),
         ('ruled','Ruled',1,1,1,'sha256:b',1,'["secret@1"]');
INSERT INTO harness_provider_compatibility (harness_configuration_name,provider_id,all_models)
  VALUES ('compatible','openai',1),('compatible','anthropic',1);
INSERT INTO harness_model_rules (harness_configuration_name,effect,position,adapter_id,match_kind,model_pattern)
  VALUES ('ruled','allow',0,'openai-api','regex','^(gpt|o[0-9])'),('ruled','allow',1,'anthropic-api','regex','^claude-'),
         ('ruled','deny',0,'openai-api','exact','gpt-4'),('ruled','deny',1,'anthropic-api','regex','legacy$');
INSERT INTO model_families (name,kind,enabled,position,revision) VALUES ('Work','custom',1,0,3);
INSERT INTO model_family_members (family_id,position,provider_id,model_id,roles_json)
  VALUES (1,0,'openai','gpt-5','[{"name":"orchestrator"}]'),(1,1,'anthropic','claude-opus','[{"name":"reviewer"}]'),
         (1,2,'openai','gpt-5-mini','[]'),(1,3,'anthropic','claude-haiku','[]'),(1,4,'openai','o4-mini','[]');
)sql";

// One database for the whole run, removed at exit.
struct Database {
  Database() {
    // mkdtemp writes the folder's real name over the six X's in place, so this has to be a
    // writable array and not a pointer to a literal.
    char pattern[] = "/tmp/plan-resolution-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) fail("mkdtemp", pattern);
    folder = pattern;
    blocking = std::make_shared<vostrek::async::BlockingPool>(2);
    auto opened = SqliteProductStore::open(folder / "product.sqlite3", {.blocking = blocking});
    if (!opened) fail("open", opened.error().display());
    // The store is an optional because it can be opened only once the folder exists, which is
    // after the members have been initialised.
    store.emplace(std::move(*opened));
    auto connection = store->pool().acquire_sync();
    if (!connection) fail("acquire", connection.error().text());
    // The rows go in through one of the store's own pooled connections, after open, because the
    // script creates no tables and relies on those that open leaves behind.
    if (auto filled = connection->execute_script(catalog_sql); !filled) fail("catalog", filled.error().text());
  }
  // The store goes first, so that its connections are closed before their files are deleted. The
  // error_code overload keeps a failed removal from throwing out of a destructor.
  ~Database() {
    store.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  fs::path folder;
  // Declared before the store, so it is destroyed after it, and also handed to the store when that
  // is opened.
  std::shared_ptr<vostrek::async::BlockingPool> blocking;
  std::optional<SqliteProductStore> store;
};

// Built on the first call and then shared by the benchmarks. Each of them calls this ahead of its
// timing loop, so creating and filling the database is not measured.
Database& database() {
  static Database instance;
  return instance;
}

// This pair is the member at position 0, the one whose roles name the orchestrator. Both harnesses
// are resolved with this same selection, so they differ only in how the members are checked.
const InteractionModelSelection selection{
    .family_id = ModelFamilyId::unchecked(1), .provider_id = ProviderId("openai"), .model_id = "gpt-5"};

// The connection is taken once, outside the loop, so the time per iteration holds BEGIN, the
// resolution and COMMIT but not the pool.
void resolve_on_connection(benchmark::State& state, std::string_view harness) {
  auto connection = database().store->pool().acquire_sync();
  if (!connection) fail("acquire", connection.error().text());
  for (auto _ : state) {
    auto transaction = connection->begin_read();
    if (!transaction) fail("begin", transaction.error().text());
    auto resolved = catalog::resolve_execution_model_plan_on(*transaction, harness, selection);
    // A shorter roster would mean that some members were dropped and less work was timed, so
    // anything but the five inserted members ends the run.
    if (!resolved || resolved->first.roster.size() != 5)
      fail("resolve", resolved ? "short roster" : resolved.error().display());
    // The transaction is ended in each iteration, since the next one begins a new transaction on
    // the same connection.
    if (auto done = transaction->commit(); !done) fail("commit", done.error().text());
    benchmark::DoNotOptimize(resolved);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ResolveOnConnectionCompatible(benchmark::State& state) { resolve_on_connection(state, "compatible"); }
void BM_ResolveOnConnectionRuled(benchmark::State& state) { resolve_on_connection(state, "ruled"); }

// The floor beside them: the same transaction around six lookups of the
// four catalog rows a member check joins (harness, provider, model,
// family), one per member and one for the orchestrator, without the checks,
// the family load or the rules.
void BM_FloorSixJoinedLookups(benchmark::State& state) {
  // Every join is an equality on a bound value: ?1 is the harness, ?2 the provider, ?3 the model
  // and ?4 the family.
  static constexpr std::string_view lookup =
      "SELECT h.available,p.connected,p.adapter_id,p.access_contract,m.available,f.enabled "
      "FROM product_harnesses h JOIN model_providers p ON p.id=?2 "
      "JOIN provider_models m ON m.provider_id=p.id AND m.model_id=?3 "
      "JOIN model_families f ON f.id=?4 WHERE h.configuration_name=?1";
  // The first pair stands twice on purpose: once for the orchestrator and once for its own place
  // among the members, so 1 + 5 gives the six lookups.
  static constexpr std::pair<std::string_view, std::string_view> members[] = {
      {"openai", "gpt-5"},      {"openai", "gpt-5"},           {"anthropic", "claude-opus"},
      {"openai", "gpt-5-mini"}, {"anthropic", "claude-haiku"}, {"openai", "o4-mini"}};
  auto connection = database().store->pool().acquire_sync();
  if (!connection) fail("acquire", connection.error().text());
  for (auto _ : state) {
    auto transaction = connection->begin_read();
    if (!transaction) fail("begin", transaction.error().text());
    for (const auto& [provider, model] : members) {
      auto statement = transaction->query(lookup, std::string_view("compatible"), provider, model, std::int64_t{1});
      if (!statement) fail("lookup", statement.error().text());
      auto row = statement->step();
      // The outer test is for a database error, the inner one for a result without rows. A pair
      // missing from the catalog would time an empty join, so it ends the run.
      if (!row || !*row) fail("lookup", "no row");
      // Columns count from 0, so 2 is p.adapter_id, a text value that has to be copied out of the
      // row.
      benchmark::DoNotOptimize((*row)->get<std::string>(2));
    }
    if (auto done = transaction->commit(); !done) fail("commit", done.error().text());
  }
  state.SetItemsProcessed(state.iterations());
}

// The store's method from a coroutine, batches of 64 resolutions per io_context run.
void BM_StoreResolveCompatible(benchmark::State& state) {
  constexpr int batch = 64;
  const SqliteProductStore& store = *database().store;
  for (auto _ : state) {
    // An io_context that has run out of work stays stopped until it is restarted, so each batch
    // gets a new one. Its cost is spread over the 64 resolutions.
    boost::asio::io_context io;
    int resolved_count = 0;
    // The coroutine holds references to the store and the counter. Both outlive it, because
    // io.run() below returns only when the coroutine has ended.
    auto work = [&]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < batch; ++i) {
        // Each resolution is awaited before the next one starts, so the rate is that of one caller
        // in sequence and not of parallel requests.
        auto resolved = co_await store.resolve_execution_model_plan("compatible", selection);
        if (!resolved) fail("resolve", resolved.error().display());
        ++resolved_count;
      }
    };
    // With `detached` nobody receives the coroutine's outcome, so a failed resolution has to be
    // reported inside it, through `fail`.
    boost::asio::co_spawn(io, work, boost::asio::detached);
    io.run();
    benchmark::DoNotOptimize(resolved_count);
  }
  // One iteration is a whole batch: 1,000 iterations count as 64,000 resolutions.
  state.SetItemsProcessed(state.iterations() * batch);
}

}  // namespace

// Wall time is what counts here: the store's method works partly on the blocking pool's threads,
// which the CPU time of the benchmark's own thread would leave out. The others use it too, so that
// the rates compare.
BENCHMARK(BM_FloorSixJoinedLookups)->UseRealTime();
BENCHMARK(BM_ResolveOnConnectionCompatible)->UseRealTime();
BENCHMARK(BM_ResolveOnConnectionRuled)->UseRealTime();
BENCHMARK(BM_StoreResolveCompatible)->UseRealTime();
