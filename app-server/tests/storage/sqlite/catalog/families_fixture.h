/*
 * Lets tests of managed model families set what is stored and what a provider reports
 * independently, then run a refresh on both. add_provider and add_models write rows, while
 * snapshot builds a report in memory and touches no database. refresh hands that report, a family
 * and a policy to replace_system_family, and rows reads the result back. The helpers take their
 * own connection or transaction from the store's pool on each call, so they share state only
 * through the database file.
 */
#pragma once
// A product.sqlite3 opened through the store (every migration ran) with
// plain SQL helpers for provider and model rows, and managed family refreshes
// run inside a write transaction of their own.
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_server/records/catalog/model_family.h"
#include "app_server/records/catalog/provider_catalog.h"
#include "app_server/storage/sqlite/catalog/families.h"
#include "app_server/storage/sqlite/store.h"
#include "support/async/blocking_pool.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/pool.h"
#include "support/sqlite/transaction.h"
#include "testing/sql_rows.h"
#include "testing/temp_dir.h"

namespace families_fixture {

using vostrek::app_server::product::CatalogModelSnapshot;
using vostrek::app_server::product::FamilyPolicyReference;
using vostrek::app_server::product::ModelFamilyId;
using vostrek::app_server::product::ProviderCatalogSnapshot;
using vostrek::app_server::product::ProviderId;
using vostrek::app_server::product::SystemFamilySnapshot;
using vostrek::app_server::storage::StorageError;
using vostrek::app_server::storage::sqlite::SqliteProductStore;

// A model as a snapshot reports it.
struct Model {
  std::string id;
  bool visible = true;
  bool available = true;
};

class CatalogStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SqliteProductStore::open(path(), {.blocking = blocking});
    // A fatal failure here makes GoogleTest skip the test body, so tests never run with a null
    // store.
    ASSERT_TRUE(opened) << opened.error().display();
    store = std::make_unique<SqliteProductStore>(std::move(*opened));
  }

  std::filesystem::path path() const { return dir / "product.sqlite3"; }

  vostrek::sqlite::Connection connection() {
    auto connection = store->pool().acquire_sync();
    EXPECT_TRUE(connection) << connection.error().text();
    return std::move(*connection);
  }

  // Runs a whole script without bound values, so the text must be complete SQL. A failed assertion
  // leaves only this helper; the test itself carries on.
  void exec(std::string_view sql) {
    auto c = connection();
    auto done = c.execute_script(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }

  std::vector<std::string> rows(std::string_view sql) {
    auto c = connection();
    return vostrek::testing::rows(c, sql);
  }

  // An active provider with its models at orders 0, 1, 2 ... (all visible
  // and available as stored; snapshots say what the refresh sees).
  void add_provider(std::string_view id, std::string_view adapter, std::initializer_list<std::string_view> models,
                    bool connected = true) {
    auto c = connection();
    // The id doubles as the label through ?1. No transaction is opened, so the row is committed
    // before add_models looks for it on a second connection, taken while this one is still held.
    auto inserted =
        c.execute("INSERT INTO model_providers(id,label,connected,refreshed_at,adapter_id) VALUES (?1,?1,?2,'0',?3)",
                  id, connected, adapter);
    ASSERT_TRUE(inserted) << inserted.error().text();
    add_models(id, models);
  }

  void add_models(std::string_view provider, std::initializer_list<std::string_view> models) {
    auto c = connection();
    for (auto model : models) {
      // A model's order is the number of rows its provider already has: after two models the next
      // gets 2, and a later call continues from there. This yields unused orders only as long as
      // no row is deleted in between.
      auto inserted = c.execute(
          "INSERT INTO provider_models(provider_id,model_id,label,provider_order,visible,available,provider_default) "
          "VALUES (?1,?2,?2,(SELECT COUNT(*) FROM provider_models WHERE provider_id=?1),1,1,0)",
          provider, model);
      ASSERT_TRUE(inserted) << inserted.error().text();
    }
  }

  // Each model's order is its index in the list, so the argument order matters. The provider is
  // reported as connected; a test that needs otherwise changes the returned value.
  static ProviderCatalogSnapshot snapshot(std::string_view provider, std::vector<Model> models) {
    ProviderCatalogSnapshot out;
    out.provider_id = ProviderId(std::string(provider));
    out.label = std::string(provider);
    out.connected = true;
    for (std::size_t i = 0; i < models.size(); ++i) {
      CatalogModelSnapshot model;
      model.id = models[i].id;
      model.label = models[i].id;
      model.order = i;
      model.visible = models[i].visible;
      model.available = models[i].available;
      out.models.push_back(std::move(model));
    }
    return out;
  }

  // One refresh in a write transaction of its own, committed when it succeeds.
  std::expected<ModelFamilyId, StorageError> refresh(const ProviderCatalogSnapshot& catalog, std::string_view name,
                                                     std::vector<std::string> model_ids, FamilyPolicyReference policy,
                                                     bool move_defaults = true) {
    auto tx = store->pool().begin_write_sync();
    if (!tx) return std::unexpected(StorageError::database(std::move(tx.error())));
    // The same key is passed on each refresh, so calls differ only in name, models, policy and the
    // catalog given.
    SystemFamilySnapshot family{.key = "ignored", .name = std::string(name), .model_ids = std::move(model_ids)};
    auto id = vostrek::app_server::storage::sqlite::catalog::replace_system_family(*tx, catalog, family, policy,
                                                                                   move_defaults);
    // Returning here leaves the transaction uncommitted, so a refused refresh reports its error
    // without a commit. A failed commit is also returned as an error, which means an id always
    // stands for committed rows.
    if (!id) return id;
    if (auto committed = tx->commit(); !committed) return std::unexpected(StorageError::database(committed.error()));
    return id;
  }

  ModelFamilyId refresh_ok(const ProviderCatalogSnapshot& catalog, std::string_view name,
                           std::vector<std::string> model_ids, FamilyPolicyReference policy,
                           bool move_defaults = true) {
    auto id = refresh(catalog, name, std::move(model_ids), std::move(policy), move_defaults);
    EXPECT_TRUE(id) << id.error().display();
    // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded
    // above and id 1 is returned merely to let the test go on.
    return id ? *id : ModelFamilyId::unchecked(1);
  }

  // Members are destroyed in reverse order: the store goes first, then the blocking pool it was
  // opened with, and last the directory that holds the database file. Keep this order when adding
  // members.
  vostrek::testing::TempDir dir;
  std::shared_ptr<vostrek::async::BlockingPool> blocking = std::make_shared<vostrek::async::BlockingPool>(2);
  std::unique_ptr<SqliteProductStore> store;
};

}  // namespace families_fixture
