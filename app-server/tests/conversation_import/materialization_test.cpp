// Materialization in process, over a real product.sqlite3 and a real graph
// server behind the forwarder: the bounds on the graph requests, and the
// rules by which turns keep their inputs and the receipt takes the graph ids.
#include "app_server/conversation_import/materialization.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/conversation_export/turn.h"
#include "app_server/product/service.h"
#include "fixtures/import_graph_world.h"
#include "fixtures/import_staging.h"
#include "graph/model/imported.h"
#include "runtime/graph/control_conversation.h"
#include "storage/sqlite/product_rows.h"
#include "support/json/record.h"
#include "testing/failure_forwarder.h"
#include "testing/sql_rows.h"

namespace materialization_test {

namespace conversation_import = vostrek::app_server::conversation_import;
using vostrek::app_server::conversation_export::ConversationExportTurn;
using vostrek::app_server::conversation_export::ExportCompletionStatus;
using vostrek::app_server::runtime_control_conversation::client_on;
using vostrek::app_server::runtime_control_conversation::run;
using vostrek::testing::FailureForwarder;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;

// Routes as the forwarder matches them, with {id} standing for the stage's own segment. The first
// is given a scripted answer, the second is used to count the removals asked for.
const ScriptedRoute finalize{"POST", "/api/control/conversation-import-stages/{id}/finalize"};
const ScriptedRoute removal{"DELETE", "/api/control/conversation-imports"};

using Materialization = vostrek::app_server::testing::ImportGraphWorld;

// A graph server that never answers finalize holds no publication past
// the bound: the import is removed on both sides.
TEST_F(Materialization, FinalizeSilentPastItsBoundTakesTheCleanupRoad) {
  const std::string import_id = "99999999-9999-4999-8999-999999999999";
  // The rows are written straight to the database, with no stager involved. 900 is the thread's
  // id, by which both the product's rows and the graph's invocations are looked up at the end.
  vostrek::app_server::testing::stage_import_rows(*connection, vostrek::app_server::testing::publishable_export(),
                                                  import_id, 900);
  // Only finalize hangs. Requests to other routes are not scripted here, so the import gets as far
  // as finalize before anything fails.
  forwarder->on(finalize, ScriptedAnswer::hung());
  const auto client = client_on(forwarder->port());

  // The two bounds lie far apart so that the short one is plainly the one that ends the wait:
  // finalize gives up after 300 milliseconds, while the ordinary requests keep 20 seconds and do
  // not time out by accident. The error names the step that ran out.
  auto failed = run(conversation_import::materialize_conversation(
      *service, client, import_id,
      {.request_timeout = std::chrono::seconds(20), .finalize_timeout = std::chrono::milliseconds(300)}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "invalid conversation import: runtime control request timed out during graph conversation import "
            "finalize");
  // Exactly one removal is asked of the graph server. The checks after it see that the import, its
  // thread and the graph's invocations are gone, since a timeout alone does not tell whether the
  // server had done the work.
  EXPECT_EQ(forwarder->requests(removal).size(), 1u);
  EXPECT_EQ(vostrek::testing::rows(*connection, "SELECT id FROM conversation_imports"), std::vector<std::string>{});
  EXPECT_EQ(vostrek::testing::rows(*connection, "SELECT id FROM threads WHERE id=900"), std::vector<std::string>{});
  const auto left = graph().control("GET", "/api/control/conversation-imports/900/invocations");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->body, "[]");
}

// An import that is not staging reaches no graph route at all.
TEST_F(Materialization, AnImportThatIsNotStagingAsksNothingOfTheGraphServer) {
  const auto client = client_on(forwarder->port());
  // The id has no row in the product database, so the product's own error ends the call before a
  // request is sent. It stays a Product error and is not turned into Invalid.
  auto failed = run(conversation_import::materialize_conversation(*service, client, "no-such-import"));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().get_if<conversation_import::ConversationImportError::Product>(), nullptr)
      << failed.error().display();
  EXPECT_TRUE(forwarder->requests().empty());
}

TEST(MaterializedTurns, SkippedInputsGoOnlyFromTheirOwnTurn) {
  // Two inputs of the same turn that differ only in id and value, so nothing but the id can decide
  // which one goes.
  auto turn = vostrek::json::read_text<ConversationExportTurn>(
      R"({"id":"turn:2","sequence":2,"createdAt":"1","text":"t","origin":{"kind":"user"},)"
      R"("completion":{"status":"accepted","permissionProfileId":"p"},"submittedInputs":[)"
      R"({"id":"input:a","rootTurnId":"turn:2","source":{"interactionNodeId":"node:1","layerId":"layer:1",)"
      R"("actionId":"action:1","nodeId":"node:2"},"action":{"control":"text","prompt":"?","options":[]},)"
      R"("value":{"kind":"text","text":"a"}},)"
      R"({"id":"input:b","rootTurnId":"turn:2","source":{"interactionNodeId":"node:1","layerId":"layer:1",)"
      R"("actionId":"action:1","nodeId":"node:2"},"action":{"control":"text","prompt":"?","options":[]},)"
      R"("value":{"kind":"text","text":"b"}}],"acceptedView":null})",
      vostrek::json::Profile::app);
  ASSERT_TRUE(turn) << turn.error().with_path();
  // An entry applies only when both the turn and the input match. The first names input:b under
  // turn:1 and must leave this turn's input:b alone; matched by input id only, the two entries
  // would empty the list. The other strings play no part in the match.
  const std::vector<vostrek::graph::SkippedSubmittedInput> skipped = {
      {"turn:1", "input:b", "c", "p", "m"},  // the same id under another turn
      {"turn:2", "input:a", "c", "p", "m"},
  };
  // The turn is edited in place: input:a goes, input:b stays.
  conversation_import::retain_materialized_submitted_inputs(*turn, skipped);
  ASSERT_EQ(turn->submitted_inputs.size(), 1u);
  EXPECT_EQ(turn->submitted_inputs[0].id, "input:b");
}

TEST(MaterializedTurns, TheReceiptTakesGraphIdsByPosition) {
  // The receipt as staging leaves it: both graph ids are empty in each turn and no input is
  // skipped. The differing numbers for thread, sequence and interaction make a mix-up visible in
  // the written text.
  conversation_import::ConversationImportReceipt staged{
      .import_id = "i",
      .source_sha256 = "sha256:x",
      .thread_id = 4,
      .title = "t",
      .producer = {},
      .turns = {{"turn:1", 1, 10, std::nullopt, std::nullopt, ExportCompletionStatus::accepted},
                {"turn:2", 2, 11, std::nullopt, std::nullopt, ExportCompletionStatus::failed}},
      .skipped_submitted_inputs = {}};
  // The graph's receipt lists the same turns in the same order. Turn 1 gets node 70 and layer 71;
  // the root action and the output have no place in the merged receipt.
  vostrek::graph::ImportedConversationReceipt receipt;
  receipt.import_id = "i";
  receipt.turns.push_back({.source_turn_id = "turn:1",
                           .graph_node_id = vostrek::graph::NodeId::unchecked(70),
                           .root_layer_id = vostrek::graph::LayerId::unchecked(71),
                           .root_action_id = std::nullopt,
                           .output = std::nullopt});
  // A turn may have a node and no root layer. Its rootLayerId is then written as null, not left
  // out.
  receipt.turns.push_back({.source_turn_id = "turn:2",
                           .graph_node_id = vostrek::graph::NodeId::unchecked(72),
                           .root_layer_id = std::nullopt,
                           .root_action_id = std::nullopt,
                           .output = std::nullopt});
  // Skipped inputs come from the graph's receipt, as the staged list is empty. The key appears in
  // the text because there is now an entry to write.
  receipt.skipped_submitted_inputs.push_back({"turn:2", "input:a", "code", "path", "message"});
  const auto written = vostrek::json::write_text(conversation_import::materialized_receipt(staged, receipt));
  EXPECT_EQ(written,
            R"({"importId":"i","sourceSha256":"sha256:x","threadId":4,"title":"t","producer":{"desktopVersion":"",)"
            R"("buildCommit":"","platform":"","architecture":""},"turns":[{"sourceTurnId":"turn:1","sequence":1,)"
            R"("interactionId":10,"graphNodeId":70,"rootLayerId":71,"completionStatus":"accepted"},)"
            R"({"sourceTurnId":"turn:2","sequence":2,"interactionId":11,"graphNodeId":72,"rootLayerId":null,)"
            R"("completionStatus":"failed"}],"skippedSubmittedInputs":[{"sourceTurnId":"turn:2",)"
            R"("submittedInputId":"input:a","code":"code","path":"path","message":"message"}]})");
}

}  // namespace materialization_test
