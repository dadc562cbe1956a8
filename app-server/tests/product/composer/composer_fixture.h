#pragma once
// The composer's graph checks against a real graph server: its small
// conversation (graph thread 70 of project 7) and a product database whose
// thread 70 of project 7 holds the messages of that conversation, with a
// forwarder in front of the graph server for the answers it never gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_server/product/service.h"
#include "runtime/graph/control_conversation.h"
#include "storage/sqlite/product_rows.h"
#include "testing/failure_forwarder.h"

namespace app_server_composer_fixture {

namespace conversation = vostrek::app_server::runtime_control_conversation;

class ComposerGraphTest : public app_server_product_rows::ProductRowsTest {
 protected:
  static void SetUpTestSuite() {
    graph_ = new conversation::Conversation();
    graph_->author();
  }
  static void TearDownTestSuite() {
    delete graph_;
    graph_ = nullptr;
  }

  void SetUp() override {
    ProductRowsTest::SetUp();
    ASSERT_EQ(graph_->failure, "") << "the conversation was not authored";
    service.emplace(*store, false);
    exec("INSERT INTO projects(id,name,path,created_at,updated_at) VALUES (7,'project','/work/project','1','1')");
    thread_id = thread("graph thread", "id,project_id", "70,7");
  }
  void TearDown() override {
    service.reset();
    ProductRowsTest::TearDown();
  }

  // An attempt of the message with working defaults; `columns`/`values`
  // add more. The id it got.
  std::int64_t attempt(std::int64_t interaction_id, std::string_view outcome, std::string_view columns = "",
                       std::string_view values = "") {
    const bool running = outcome == "running";
    std::string sql =
        "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,finished_at,family_id,"
        "family_revision,harness_configuration_name,harness_configuration_revision,harness_configuration_digest,"
        "provider_id,adapter_id,adapter_implementation_version,model_id,access_contract,outcome,effect_boundary";
    if (!columns.empty()) sql += "," + std::string(columns);
    sql += ") VALUES (" + id(interaction_id) + ",1,'1001'," + (running ? "NULL" : "'2001'") +
           ",7,3,'codex-basic',2,'sha256:harness','codex','codex-cli',4,'gpt-5','cli','" + std::string(outcome) +
           "','none'";
    if (!values.empty()) sql += "," + std::string(values);
    sql += ")";
    exec(sql);
    return connection->last_insert_rowid();
  }

  const conversation::Conversation& graph() const { return *graph_; }
  vostrek::app_server::runtime::RuntimeClient direct() const { return conversation::client_on(graph_->server.port()); }
  static std::string id(std::int64_t value) { return std::to_string(value); }

  static conversation::Conversation* graph_;
  std::optional<vostrek::app_server::product::ProductService> service;
  std::int64_t thread_id = 0;
};

inline conversation::Conversation* ComposerGraphTest::graph_ = nullptr;

}  // namespace app_server_composer_fixture
