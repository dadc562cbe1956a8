/*
 * Checks that validate_catalog_rows accepts sound catalog rows and reports the first broken rule
 * with its exact text. The first test damages the tables inside a savepoint, validates on the same
 * connection and rolls back, so its cases share one database without affecting each other. The
 * second commits its damage and validates through the pool instead. Both rely on SetUp for six
 * models of the provider "codex" and for thread 1, which the SQL builders refer to by fixed ids.
 */
#include "app_server/storage/sqlite/catalog_rows.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_server/storage/sqlite/store.h"
#include "support/async/blocking_pool.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/pool.h"
#include "testing/temp_dir.h"
#include "opened_store.h"

namespace storage_sqlite_catalog_rows_test {

using vostrek::app_server::storage::StorageError;
using vostrek::app_server::storage::sqlite::SqliteProductStore;
using vostrek::app_server::storage::sqlite::validate_catalog_rows;

// These four texts are compared in full, so a change of wording in the validator has to be made
// here too. This one covers two faults: a harness limited to listed models with none listed, and a
// preferred model missing from its list.
constexpr std::string_view compatibility_text =
    "stored harness model compatibility is empty or excludes its preferred model";
constexpr std::string_view members_text = "stored model family contains more than five models";
constexpr std::string_view positions_text = "stored model family positions must be contiguous";
constexpr std::string_view selection_text =
    "stored interaction model family, provider, and model ID must be present together";

// Keeps SQL execution and the reading of a violation in two helpers, so a case needs only its
// damage script and the expected text.
class CatalogRowsTest : public app_server_store_fixture::OpenedProductStore {
 protected:
  void SetUp() override {
    OpenedProductStore::SetUp();
    // A fatal failure in the base SetUp returns from that function only. Without this check the
    // inserts below would run on a connection that may never have been opened.
    if (HasFatalFailure()) return;
    run("INSERT INTO provider_models (provider_id,model_id,label,provider_order,visible,available,"
        "provider_default) VALUES ('codex','m1','M1',0,1,1,0),('codex','m2','M2',1,1,1,0),"
        "('codex','m3','M3',2,1,1,0),('codex','m4','M4',3,1,1,0),('codex','m5','M5',4,1,1,0),"
        "('codex','m6','M6',5,1,1,0);"
        "INSERT INTO threads (id,title,created_at,updated_at) VALUES (1,'t','1','1');");
  }

  // Stops at the first failing statement and prints the script with its error. The caller goes on
  // after a failure, so the loop below still reaches its rollback.
  void run(std::string_view sql) {
    auto done = connection->execute_script(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }

  // Empty when the rows pass, else the text of the first violation; on
  // the test's own connection, which sees its uncommitted damage.
  std::string violation() {
    auto checked = validate_catalog_rows(*connection);
    if (checked) return {};
    // EXPECT is used because ASSERT cannot return from a function that yields a string.
    EXPECT_EQ(checked.error().kind(), StorageError::Kind::incompatible_schema) << checked.error().display();
    return checked.error().get_if<StorageError::IncompatibleSchema>()->text;
  }
};

TEST_F(CatalogRowsTest, EachBrokenInvariantIsFoundWithItsText) {
  struct Case {
    const char* name;
    std::string sql;
    std::string_view text;  // empty: the rows pass
  };
  // Switches the harness from all models to an explicit list holding only m1. The preferred model
  // is cleared so that the list passes by itself; cases then append m1 (inside the list) or m2
  // (outside it).
  const std::string listed =
      "UPDATE harness_provider_compatibility SET all_models=0,preferred_model_id=NULL;"
      "INSERT INTO harness_model_compatibility VALUES ('codex-basic','codex','m1');";
  const auto family = [](int id, int position) {
    return "INSERT INTO model_families (id,name,kind,enabled,position) VALUES (" + std::to_string(id) + ",'f" +
           std::to_string(id) + "','custom',1," + std::to_string(position) + ");";
  };
  // Fills positions 0 to count-1 with models m1 to m<count>: members(1, 5) puts m1 at position 0
  // and m5 at position 4. That leaves m6 for the case that forces in position 5.
  const auto members = [](int family_id, int count) {
    std::string sql;
    for (int i = 0; i < count; ++i) {
      sql += "INSERT INTO model_family_members (family_id,position,provider_id,model_id) VALUES (" +
             std::to_string(family_id) + "," + std::to_string(i) + ",'codex','m" + std::to_string(i + 1) + "');";
    }
    return sql;
  };
  // The arguments are pasted in as raw SQL, so a text value must bring its own quotes and NULL can
  // be passed as a keyword. The sequence is the current row count, which gives 0 for the first
  // interaction.
  const auto interaction = [](std::string_view provider, std::string_view model, std::string_view family_id) {
    return "INSERT INTO interactions (thread_id,sequence,text,created_at,model_provider_id,provider_model_id,"
           "model_family_id) VALUES (1,(SELECT count(*) FROM interactions),'t','1'," +
           std::string(provider) + "," + std::string(model) + "," + std::string(family_id) + ");";
  };
  // Positions must run from 0 without gaps, whatever the ids: 0, 1, 3 fails because 2 is missing,
  // and a lone family at 1 fails because 0 is missing. A family id of 0 counts as absent even
  // beside a provider and a model.
  const std::vector<Case> cases = {
      {"the seeded catalog", "", ""},
      {"a model list", listed, ""},
      {"a model list holding the preferred model",
       listed + "UPDATE harness_provider_compatibility SET "
                "preferred_model_id='m1';",
       ""},
      {"all models with a preferred model", "UPDATE harness_provider_compatibility SET preferred_model_id='m9';", ""},
      {"an empty model list", "UPDATE harness_provider_compatibility SET all_models=0;", compatibility_text},
      {"a preferred model outside the list",
       listed + "UPDATE harness_provider_compatibility SET "
                "preferred_model_id='m2';",
       compatibility_text},
      {"five members", family(1, 0) + members(1, 5), ""},
      // The member table refuses a sixth position, so only a damaged file
      // can hold one.
      {"six members",
       family(1, 0) + members(1, 5) +
           "PRAGMA ignore_check_constraints=1;"
           "INSERT INTO model_family_members (family_id,position,provider_id,model_id) "
           "VALUES (1,5,'codex','m6');PRAGMA ignore_check_constraints=0;",
       members_text},
      {"positions 0, 1, 2", family(1, 0) + family(2, 1) + family(3, 2), ""},
      {"positions 0, 1, 3", family(1, 0) + family(2, 1) + family(3, 3), positions_text},
      {"positions from 1", family(1, 1), positions_text},
      {"positions in another order of ids", family(1, 1) + family(2, 0), ""},
      {"a whole selection", interaction("'codex'", "'m1'", "1"), ""},
      {"no selection", interaction("NULL", "NULL", "NULL"), ""},
      {"a selection without its family", interaction("'codex'", "'m1'", "NULL"), selection_text},
      {"a selection without its model", interaction("'codex'", "NULL", "1"), selection_text},
      {"a family alone", interaction("NULL", "NULL", "1"), selection_text},
      {"a family id of 0", interaction("'codex'", "'m1'", "0"), selection_text},
      // The checks run in order; the first violation ends them.
      {"every violation at once",
       "UPDATE harness_provider_compatibility SET all_models=0;" + family(1, 1) + interaction("'codex'", "NULL", "1"),
       compatibility_text},
      {"positions and a selection", family(1, 1) + interaction("'codex'", "NULL", "1"), positions_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT damage;" + c.sql);
    EXPECT_EQ(violation(), c.text);
    run("ROLLBACK TO damage; RELEASE damage;");
  }
}

// Covers the overload that takes a pool and may read on another connection than the test's own.
// The update therefore runs without a savepoint and commits by itself; uncommitted damage would
// not be visible there.
TEST_F(CatalogRowsTest, ThePoolReadsCommittedRows) {
  EXPECT_TRUE(validate_catalog_rows(store->pool()));
  run("UPDATE harness_provider_compatibility SET all_models=0;");
  auto checked = validate_catalog_rows(store->pool());
  ASSERT_FALSE(checked);
  // display() puts a general prefix before the violation text, while violation() compares the bare
  // text.
  EXPECT_EQ(checked.error().display(), "product database schema is incompatible: " + std::string(compatibility_text));
}

}  // namespace storage_sqlite_catalog_rows_test
