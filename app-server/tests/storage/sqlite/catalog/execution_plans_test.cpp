#include "app_server/storage/sqlite/catalog/execution_plans.h"

#include <gtest/gtest.h>

#include <string_view>

#include "storage/sqlite/catalog/catalog_fixture.h"
#include <string>
#include <vector>

#include "testing/sql_rows.h"

namespace execution_plans_test {

using vostrek::app_server::storage::sqlite::catalog::loaded_runtime_digest;

TEST(LoadedRuntimeDigest, TellsRealDigestsFromMarkers) {
  struct Case {
    std::string_view digest;
    bool loaded;
  };
  constexpr Case cases[] = {
      {"sha256:", true},
      {"sha256:0a1b2c", true},
      {"sha256:not-loaded", false},
      {"sha256:unavailable", false},
      {"sha256:unavailablex", true},
      {"SHA256:0a1b", false},
      {"sha256", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loaded_runtime_digest(c.digest), c.loaded) << c.digest;
}

class FixtureRows : public catalog_fixture::CatalogTest {};

TEST_F(FixtureRows, InsertTheRowsOfAUsableRoute) {
  namespace f = catalog_fixture;
  f::insert_harness(session(), {.name = "h1"});
  f::insert_provider(session(), {.id = "openai"});
  f::insert_model(session(), {.provider_id = "openai", .model_id = "gpt-5"});
  f::allow_provider(session(), "h1", "openai");
  auto family = f::insert_family(session(), {.name = "Work"});
  f::insert_member(session(), family, 0, "openai", "gpt-5", f::orchestrator_roles);
  EXPECT_EQ(vostrek::testing::rows(session(), "SELECT family_id,provider_id,model_id FROM model_family_members"),
            std::vector<std::string>{std::to_string(family) + "|openai|gpt-5"});
}

}  // namespace execution_plans_test
