// The model settings view on a catalog of 20 harnesses, 10 providers of
// 200 models each and 50 families, in a product.sqlite3 on disk, beside the
// floor of its fixed whole-table statements alone: the same SELECTs of the
// view and of its readers stepped to their end in one plain BEGIN
// transaction through the same store road, every column read, nothing
// built. The view adds to that floor its per-family reads, one access
// contract read per examined provider, the route rule in memory and the
// records it builds.
//
//   taskset -c 0-3 build/release/bench/model_settings_view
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

#include <sqlite3.h>
#include <unistd.h>

#include "app_server/records/catalog/model_settings.h"
#include "app_server/storage/sqlite/store.h"
#include "model_catalog_fill.h"
#include "product_store_bench.h"
#include "support/async/blocking_pool.h"
#include "support/sqlite/pool.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"
#include "support/sqlite/transaction.h"

namespace {

namespace fs = std::filesystem;
using vostrek::app_server::storage::StorageError;
using vostrek::app_server::storage::sqlite::SqliteProductStore;

using product_bench::fail;

// The view's fixed whole-table statements: its readers' (defaults,
// harnesses, compatibility, model compatibility, rules, providers, models,
// active family ids), the families needing model setup, and the three of
// harness usability.
constexpr std::string_view floor_statements[] = {
    "SELECT default_harness_configuration_name,default_provider_id,default_family_id,defaults_modified FROM "
    "product_model_preferences WHERE singleton=1",
    "SELECT configuration_name,label,available,unavailable_reason_code,unavailable_reason_message,"
    "configuration_revision,model_rules_present,execution_access_contracts_json,family_policy_id,"
    "family_policy_version FROM product_harnesses WHERE product_visible=1 ORDER BY label,configuration_name",
    "SELECT harness_configuration_name,provider_id,all_models,preferred_model_id FROM harness_provider_compatibility "
    "ORDER BY provider_id",
    "SELECT harness_configuration_name,provider_id,model_id FROM harness_model_compatibility ORDER BY model_id",
    "SELECT harness_configuration_name,effect,adapter_id,match_kind,model_pattern FROM harness_model_rules ORDER BY "
    "harness_configuration_name,effect,position",
    "SELECT id,adapter_id,label,connected,unavailable_reason_code,unavailable_reason_message FROM model_providers "
    "WHERE lifecycle_state='active' ORDER BY label,id",
    "SELECT provider_id,model_id,label,visible,available,unavailable_reason_code,unavailable_reason_message,"
    "provider_default,replacement_model_id FROM provider_models ORDER BY provider_id,provider_order,model_id",
    "SELECT id FROM model_families WHERE lifecycle_state='active' ORDER BY position,id",
    "SELECT f.id,f.name,f.managed_provider_id,owner.connected,owner.unavailable_reason_code,"
    "owner.unavailable_reason_message FROM model_families f JOIN model_providers owner ON "
    "owner.id=f.managed_provider_id WHERE (f.kind='system' AND f.managed_provider_id IS NOT NULL AND "
    "f.lifecycle_state='tombstoned' AND f.tombstone_cause='no_eligible_models' AND f.enabled=1 AND EXISTS(SELECT 1 "
    "FROM model_providers owner WHERE owner.id=f.managed_provider_id AND owner.lifecycle_state='active' AND "
    "(owner.connected=0 OR owner.unavailable_reason_code='provider_no_eligible_execution_models'))) ORDER BY f.id",
    "SELECT f.id,p.id,p.adapter_id,p.access_contract,m.model_id FROM model_families f JOIN model_family_members fm "
    "ON fm.family_id=f.id JOIN model_providers p ON p.id=fm.provider_id JOIN provider_models m ON "
    "m.provider_id=p.id AND m.model_id=fm.model_id WHERE f.lifecycle_state='active' AND f.enabled=1 AND "
    "EXISTS(SELECT 1 FROM json_each(fm.roles_json) role WHERE json_extract(role.value,'$.name')='orchestrator') "
    "AND p.lifecycle_state='active' AND p.connected=1 AND m.visible=1 AND m.available=1 ORDER BY "
    "f.position,f.id,fm.position",
    "SELECT p.id,p.adapter_id,p.access_contract,m.model_id FROM model_providers p JOIN provider_models m ON "
    "m.provider_id=p.id WHERE p.lifecycle_state='active' AND p.connected=1 AND m.visible=1 AND m.available=1 "
    "ORDER BY p.label,p.id,m.provider_order,m.model_id",
    "SELECT configuration_name,runtime_configuration_digest FROM product_harnesses WHERE product_visible=1 AND "
    "available=0 AND COALESCE(unavailable_reason_code,'') NOT IN "
    "('managed_runtime_unsupported_target','harness_access_contract_missing')",
};

// Every column of every row read as its stored type; returns a sum of what
// was read, so that nothing is optimised away.
std::expected<std::int64_t, StorageError> step_floor(vostrek::sqlite::Session& tx) {
  std::int64_t values = 0;
  for (auto sql : floor_statements) {
    auto statement = tx.query(sql);
    if (!statement) return std::unexpected(StorageError::database(std::move(statement.error())));
    if (auto read = product_bench::add_row_values(*statement, values); !read) return std::unexpected(read.error());
  }
  return values;
}

product_bench::BenchStore& catalog() {
  static product_bench::BenchStore instance(
      "model-settings-view", [](vostrek::sqlite::Session& tx) { model_catalog_bench::fill_catalog(tx, {}); });
  return instance;
}

using product_bench::await_one;

void BM_ModelSettingsView(benchmark::State& state) {
  auto& fixture = catalog();
  boost::asio::io_context io;
  std::size_t harnesses_usable = 0;
  for (auto _ : state) {
    auto view = await_one<vostrek::app_server::product::ModelSettings>(
        io, [&] { return fixture.store->load_model_settings(); });
    if (!view) fail("view", view.error().display());
    harnesses_usable = 0;
    for (const auto& harness : view->harnesses) harnesses_usable += harness.usable_now ? 1 : 0;
    benchmark::DoNotOptimize(view->providers.data());
  }
  state.counters["usable_harnesses"] = static_cast<double>(harnesses_usable);
}

void BM_ModelSettingsFloor(benchmark::State& state) {
  auto& fixture = catalog();
  boost::asio::io_context io;
  for (auto _ : state) {
    auto values = await_one<std::int64_t>(io, [&] {
      auto read = [](vostrek::sqlite::Session& tx) { return step_floor(tx); };
      return fixture.store->read<std::int64_t>(std::move(read));
    });
    if (!values) fail("floor", values.error().display());
    benchmark::DoNotOptimize(*values);
  }
}

}  // namespace

BENCHMARK(BM_ModelSettingsFloor)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_ModelSettingsView)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();
