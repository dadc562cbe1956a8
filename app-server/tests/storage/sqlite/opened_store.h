#pragma once
// A product store opened on a fresh file in a temporary folder (so every
// migration ran), with one pooled connection held for plain SQL.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string_view>

#include "app_server/storage/sqlite/store.h"
#include "support/async/blocking_pool.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/pool.h"
#include "testing/temp_dir.h"

namespace app_server_store_fixture {

class OpenedProductStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened =
        vostrek::app_server::storage::sqlite::SqliteProductStore::open(dir / "product.sqlite3", {.blocking = blocking});
    ASSERT_TRUE(opened) << opened.error().display();
    store.emplace(std::move(*opened));
    auto acquired = store->pool().acquire_sync();
    ASSERT_TRUE(acquired) << acquired.error().text();
    connection.emplace(std::move(*acquired));
  }
  void TearDown() override { connection.reset(); }

  vostrek::testing::TempDir dir;
  std::shared_ptr<vostrek::async::BlockingPool> blocking = std::make_shared<vostrek::async::BlockingPool>(2);
  std::optional<vostrek::app_server::storage::sqlite::SqliteProductStore> store;
  std::optional<vostrek::sqlite::Connection> connection;
};

}  // namespace app_server_store_fixture
