#pragma once
// Rows of product.sqlite3 written with plain SQL for the store's reads, on
// a freshly migrated file. Every test of the fixture ends by validating the
// file's schema and stored rows, so a fixture that breaks a stored rule
// fails where it was written.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "app_server/storage/sqlite/schema.h"
#include "storage/sqlite/opened_store.h"

namespace app_server_product_rows {

class ProductRowsTest : public app_server_store_fixture::OpenedProductStore {
 protected:
  void TearDown() override {
    if (connection) {
      auto checked = vostrek::app_server::storage::sqlite::schema::validate(*connection);
      EXPECT_TRUE(checked) << checked.error().display();
    }
    OpenedProductStore::TearDown();
  }

  // Runs a script of statements without parameters.
  void exec(std::string_view sql) {
    auto done = connection->execute_script(sql);
    ASSERT_TRUE(done) << done.error().text() << "\n" << sql;
  }

  // A conversation thread with its defaults; the id it got.
  std::int64_t thread(std::string_view title = "thread", std::string_view columns = "", std::string_view values = "") {
    std::string sql = "INSERT INTO threads(title,created_at,updated_at";
    if (!columns.empty()) sql += std::string(",") + std::string(columns);
    sql += ") VALUES ('" + std::string(title) + "','1000','1000'";
    if (!values.empty()) sql += std::string(",") + std::string(values);
    sql += ")";
    auto done = connection->execute(sql);
    EXPECT_TRUE(done) << done.error().text() << "\n" << sql;
    return connection->last_insert_rowid();
  }

  // A message of `thread_id` at `sequence` in `status`; the id it got.
  std::int64_t interaction(std::int64_t thread_id, std::int64_t sequence, std::string_view status = "not_started",
                           std::string_view columns = "", std::string_view values = "") {
    std::string sql = "INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status";
    if (!columns.empty()) sql += std::string(",") + std::string(columns);
    sql += ") VALUES (" + std::to_string(thread_id) + "," + std::to_string(sequence) + ",'message " +
           std::to_string(sequence) + "','1000','" + std::string(status) + "'";
    if (!values.empty()) sql += std::string(",") + std::string(values);
    sql += ")";
    auto done = connection->execute(sql);
    EXPECT_TRUE(done) << done.error().text() << "\n" << sql;
    return connection->last_insert_rowid();
  }

  // An attempt of `interaction_id` with working defaults; `columns`/`values` add or override
  // nothing else.
  void attempt(std::int64_t interaction_id, std::int64_t number, std::string_view outcome,
               std::string_view columns = "", std::string_view values = "") {
    const bool running = outcome == "running";
    std::string sql =
        "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,finished_at,family_id,"
        "family_revision,harness_configuration_name,harness_configuration_revision,harness_configuration_digest,"
        "provider_id,adapter_id,adapter_implementation_version,model_id,access_contract,outcome,effect_boundary";
    if (!columns.empty()) sql += "," + std::string(columns);
    sql += ") VALUES (" + std::to_string(interaction_id) + "," + std::to_string(number) + ",'" +
           std::to_string(1000 + number) + "'," + (running ? "NULL" : "'" + std::to_string(2000 + number) + "'") +
           ",7,3,'codex-basic',2,'sha256:harness','codex','codex-cli',4,'gpt-5','cli','" + std::string(outcome) +
           "','none'";
    if (!values.empty()) sql += "," + std::string(values);
    sql += ")";
    exec(sql);
  }
};

}  // namespace app_server_product_rows
