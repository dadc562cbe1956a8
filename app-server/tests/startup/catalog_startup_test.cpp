// The model catalog as a start leaves it: without the runtime the harness
// list is empty, so the default harness is a placeholder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/app_server.h"
#include "support/sqlite/connection.h"
#include "testing/sql_rows.h"

namespace vostrek::app_server::testing {
namespace startup_catalog_startup_test {

using Rows = std::vector<std::string>;

TEST(CatalogStartup, AFreshStartWithoutTheRuntimeLeavesThePlaceholderDefaultHarness) {
  const std::string token(32, 't');
  AppFolder folder;
  const auto ended = run_to_end(folder.required_args(), token + "\n");
  ASSERT_EQ(ended.status.code, 0) << ended.err;
  auto connection = sqlite::Connection::open({.path = folder.data() / "product.sqlite3"});
  ASSERT_TRUE(connection) << connection.error().text();
  EXPECT_EQ(vostrek::testing::rows(*connection,
                                   "SELECT configuration_name,label,product_visible,available,unavailable_reason_code,"
                                   "unavailable_reason_message,configuration_revision,configuration_digest,"
                                   "runtime_configuration_digest,readiness_update_due FROM product_harnesses"),
            Rows{"codex-basic|Codex Basic|1|0|harness_unavailable|The harness runtime is unavailable.|1|"
                 "sha256:unavailable|sha256:unavailable|0"});
  EXPECT_EQ(vostrek::testing::rows(*connection,
                                   "SELECT default_harness_configuration_name,defaults_modified "
                                   "FROM product_model_preferences"),
            Rows{"codex-basic|0"});
}

TEST(CatalogStartup, AFailedInitialisationStopsTheStartWithItsStorageError) {
  const std::string token(32, 't');
  AppFolder folder;
  ASSERT_EQ(run_to_end(folder.required_args(), token + "\n").status.code, 0);
  {
    auto connection = sqlite::Connection::open({.path = folder.data() / "product.sqlite3"});
    ASSERT_TRUE(connection) << connection.error().text();
    ASSERT_TRUE(
        connection->execute_script("CREATE TRIGGER harnesses_frozen BEFORE UPDATE ON product_harnesses "
                                   "BEGIN SELECT RAISE(ABORT, 'harnesses are frozen'); END"));
  }
  const auto ended = run_to_end(folder.required_args(), token + "\n");
  EXPECT_EQ(ended.status.code, 1);
  EXPECT_EQ(ended.out, "");
  EXPECT_EQ(ended.err.rfind("Error: open Vostrek app server\n\nCaused by:\n    database operation failed: ", 0), 0u)
      << ended.err;
  EXPECT_NE(ended.err.find("harnesses are frozen"), std::string::npos) << ended.err;
}

}  // namespace startup_catalog_startup_test
}  // namespace vostrek::app_server::testing
