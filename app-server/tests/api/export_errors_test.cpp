// The export builder's error: its kinds' display texts, the retry's test of
// a graph server's code, and the answers the export routes give for it.
#include "app_server/api/export_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/conversation_export/record_stream.h"
#include "app_server/product/export_build/export_build_error.h"
#include "app_server/product/product_error.h"
#include "app_server/runtime/runtime_error.h"

namespace vostrek::app_server::api {
namespace export_errors_test {

using conversation_export_service::ConversationExportBuildError;

// Checks three views of an export build error: its display text, the API answer made by
// from_export_build, and the yes or no of asset_snapshot_changed. The helper wraps a status and a
// parsed JSON body as a remote runtime error, the form in which a graph server's refusal reaches
// the builder. Malformed JSON passed to it throws and fails the test. The display table covers the
// builder's own kinds and a carried product error, and the tests after it deal with errors from
// the graph server.
ConversationExportBuildError remote_export_error(std::uint16_t status, const char* body) {
  return ConversationExportBuildError::from(runtime::RuntimeError::remote(status, nlohmann::json::parse(body)));
}

// Display text and answer are separate columns because they often differ. Kinds that mean a fault
// inside the application answer 500 and repeat the display text, while the share refusals have a
// code and a sentence of their own.
TEST(ExportBuildError, EachKindDisplaysItsTextAndAnswers) {
  struct Case {
    const char* name;
    ConversationExportBuildError error;
    std::string display;
    unsigned status;
    std::string body;
  };
  // The product row shows that the prefix "invalid input: " belongs to the display text: the
  // answer carries the bare "thread is hidden" and status 422. The size 16'777'217 is one byte
  // over the limit, as 16 times 1024 times 1024 is 16777216. The limit is in the display text and
  // the actual size is in snapshotBytes, so the two numbers in that row must not be made equal.
  const std::vector<Case> cases = {
      {"invalid state", ConversationExportBuildError::invalid_state("accepted interaction 4 has no graph node"),
       "invalid durable conversation export state: accepted interaction 4 has no graph node", 500,
       R"({"error":"invalid durable conversation export state: accepted interaction 4 has no graph node"})"},
      {"validation",
       ConversationExportBuildError(conversation_export::ExportValidationError(
           "turn_count_out_of_bounds", "header.turns", "A V1 export must declare 1 to 10000 turns.")),
       "turn_count_out_of_bounds at header.turns: A V1 export must declare 1 to 10000 turns.", 500,
       R"({"error":"turn_count_out_of_bounds at header.turns: A V1 export must declare 1 to 10000 turns."})"},
      {"json", ConversationExportBuildError::json("bad json"), "bad json", 500, R"({"error":"bad json"})"},
      {"product, through its own conversion",
       ConversationExportBuildError(product::ProductError::invalid_input("thread is hidden")),
       "invalid input: thread is hidden", 422, R"({"code":"invalid_input","error":"thread is hidden"})"},
      {"imported", ConversationExportBuildError::share_imported_conversation(),
       "share export is unavailable for imported conversations", 422,
       R"({"code":"share_imported_conversation","error":"Imported conversations cannot be shared."})"},
      {"no accepted completion", ConversationExportBuildError::share_no_accepted_completion(),
       "share export requires at least one accepted completion", 422,
       R"({"code":"share_no_accepted_completion","error":"The conversation has no accepted completion to share."})"},
      {"title required", ConversationExportBuildError::share_title_required(), "share title is required", 422,
       R"({"code":"share_title_required","error":"A share title is required."})"},
      {"title too long", ConversationExportBuildError::share_title_too_long(), "share title exceeds 120 characters",
       422, R"({"code":"share_title_too_long","error":"The share title exceeds 120 characters."})"},
      {"too large names the limit but answers the size",
       ConversationExportBuildError::share_snapshot_too_large(16'777'217),
       "share snapshot exceeds the 16777216-byte transport limit", 413,
       R"({"code":"share_snapshot_too_large","error":"The shared snapshot could not be created.",)"
       R"("snapshotBytes":16777217})"},
      {"reusable invocations", ConversationExportBuildError::reusable_invocation_portability_unavailable(),
       "hosted reusable invocation portability is not qualified", 422,
       R"({"code":"reusable_invocation_portability_unavailable","error":"This conversation requires a share format )"
       R"(that is not yet supported by the hosted viewer."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    // Uses the free function from_export_build, which picks the status for the error's kind.
    const ApiError answer = from_export_build(c.error);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body_text(), c.body);
  }
}

TEST(ExportBuildError, AGraphRefusalIsAnInternalFailureWithTheRuntimeText) {
  // The remote status is 422 and the answer below is 500: on this road the graph server's status
  // and body are not relayed to the client.
  const auto error = remote_export_error(422, R"({"error":{"code":"asset_snapshot_changed","message":"m"}})");
  // Stops the test here if no runtime error is carried, since the pointer is dereferenced in the
  // next expectation.
  ASSERT_NE(error.runtime_error(), nullptr);
  EXPECT_EQ(error.display(), error.runtime_error()->to_string());
  const ApiError answer = from_export_build(error);
  EXPECT_EQ(answer.status, 500);
  // The text is taken from the runtime error itself and not written out, so this holds when the
  // runtime's wording changes.
  EXPECT_EQ(answer.message(), error.runtime_error()->to_string());
}

TEST(ExportBuildError, OnlyAChangedAssetSnapshotIsWorthAnotherAttempt) {
  struct Case {
    const char* name;
    ConversationExportBuildError error;
    // True where asset_snapshot_changed() should allow another attempt.
    bool retried;
  };
  // The remote rows share status 409, so the body alone separates them. The code counts when it is
  // the string at error, then code: the same text at the top level is not enough, nor is one with
  // a trailing space. The last row puts the text into an invalid-state error, which shows that the
  // test looks at the kind of error and not at its wording.
  const std::vector<Case> cases = {
      {"the code at /error/code", remote_export_error(409, R"({"error":{"code":"asset_snapshot_changed"}})"), true},
      {"another code", remote_export_error(409, R"({"error":{"code":"asset_not_found"}})"), false},
      {"the code elsewhere", remote_export_error(409, R"({"code":"asset_snapshot_changed"})"), false},
      {"a longer text", remote_export_error(409, R"({"error":{"code":"asset_snapshot_changed "}})"), false},
      {"not a remote error", ConversationExportBuildError::from(runtime::RuntimeError::protocol("x")), false},
      {"not a runtime error", ConversationExportBuildError::invalid_state("asset_snapshot_changed"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.asset_snapshot_changed(), c.retried);
  }
}

}  // namespace export_errors_test
}  // namespace vostrek::app_server::api
