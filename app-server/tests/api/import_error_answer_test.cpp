// The conversation import's error as the routes answer it: each variant's
// status and exact body, beside its display text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/api/error.h"
#include "app_server/conversation_export/record_stream.h"
#include "app_server/conversation_import/import_error.h"
#include "app_server/product/product_error.h"
#include "app_server/runtime/runtime_error.h"
#include "app_server/storage/storage_error.h"

namespace import_error_answer_test {

using vostrek::app_server::api::ApiError;
using vostrek::app_server::conversation_import::ConversationImportError;
namespace ce = vostrek::app_server::conversation_export;

// Builds one import error for each way an import can fail and checks its display text, then the
// status and body that ApiError::from gives it. Errors wrapped from the reader, the validator, the
// product layer and the graph server go in through ConversationImportError::from, and the import's
// own refusals through named constructors. Faults in the uploaded data answer 422, faults in the
// database or in the cleanup answer 500, and the graph server's conflict keeps its own status and
// body.
TEST(ConversationImportErrorAnswer, EachVariantHasItsTextAndItsAnswer) {
  // The full display text, prefix included. The row that uses it passes just the part after the
  // colon to incompatible_schema, which shows that the prefix is added by the error.
  const std::string not_staged = "product database schema is incompatible: conversation import is not staged";
  // Serves both as the body parsed into the remote error and as the expected answer. That works
  // because the text is already compact and has its keys in name order, so parsing it and writing
  // it out again gives the same characters.
  const std::string graph_refusal = R"({"error":{"code":"import_conflict","message":"busy"}})";
  // A refusal's display text has the prefix "invalid conversation import: ", but its answer holds
  // the bare reason. A failed cleanup keeps both texts, the one that stopped the import and the
  // one from the cleanup, and phrases them differently in the display and in the body. Bodies that
  // contain not_staged are built with dump(), so the JSON quoting is right whatever that text
  // holds.
  const struct {
    const char* name;
    ConversationImportError error;
    std::string display;
    unsigned status;
    std::string body;
  } cases[] = {
      {"a read error", ConversationImportError::from(ce::ExportReadError{ce::ExportEmptyLine{3}}),
       "JSONL line 3 is empty", 422, R"({"code":"invalid_input","error":"JSONL line 3 is empty"})"},
      {"a validation error",
       ConversationImportError::from(ce::ExportValidationError("string_empty", "record.text", "Text is blank.")),
       "string_empty at record.text: Text is blank.", 422,
       R"({"code":"invalid_input","error":"string_empty at record.text: Text is blank."})"},
      {"a product error",
       ConversationImportError::from(vostrek::app_server::product::ProductError::from(
           vostrek::app_server::storage::StorageError::incompatible_schema("conversation import is not staged"))),
       not_staged, 500, nlohmann::json{{"error", not_staged}}.dump()},
      {"a graph conflict",
       ConversationImportError::from(
           vostrek::app_server::runtime::RuntimeError::remote(409, nlohmann::json::parse(graph_refusal))),
       "runtime request failed with HTTP 409: " + graph_refusal, 409, graph_refusal},
      {"a refusal", ConversationImportError::invalid("JSONL line 2 is empty"),
       "invalid conversation import: JSONL line 2 is empty", 422,
       R"({"code":"invalid_input","error":"JSONL line 2 is empty"})"},
      {"a failed cleanup", ConversationImportError::cleanup_failed("JSONL line 2 is empty", not_staged),
       "conversation import cleanup failed after JSONL line 2 is empty: " + not_staged, 500,
       nlohmann::json{{"error", "conversation import failed: JSONL line 2 is empty; cleanup failed: " + not_staged}}
           .dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    const auto answer = ApiError::from(c.error);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body_text(), c.body);
  }
}

}  // namespace import_error_answer_test
