// The error bodies every route answers with: members in name order, the
// code left out where the shape says so, and the readers of a body.
#include "app_server/api/error.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/http/response.h"

namespace vostrek::app_server::api {
namespace error_test {

TEST(ApiError, ConstructorsWriteTheirStatusAndBody) {
  struct Case {
    const char* name;
    ApiError error;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"unauthorized", ApiError::unauthorized(), 401, R"({"error":"A valid Vostrek desktop session is required."})"},
      {"read only", ApiError::read_only(), 403,
       R"({"code":"read_only_session","error":"This Vostrek session is read-only."})"},
      {"conflict writes code first", ApiError::conflict("thread_archived", "Open it again."), 409,
       R"({"code":"thread_archived","error":"Open it again."})"},
      {"invalid", ApiError::invalid("thread id must be a positive integer"), 422,
       R"({"code":"invalid_input","error":"thread id must be a positive integer"})"},
      {"not found", ApiError::not_found("No such \"thing\"."), 404,
       R"({"code":"not_found","error":"No such \"thing\"."})"},
      {"forbidden", ApiError::forbidden("No."), 403, R"({"code":"forbidden","error":"No."})"},
      {"internal", ApiError::internal("database operation failed: disk I/O error"), 500,
       R"({"error":"database operation failed: disk I/O error"})"},
      {"extra members sort by name",
       ApiError::make(409, "project_exists", "Confirm.").with_member("existingProject", "{\"id\":1}"), 409,
       R"({"code":"project_exists","error":"Confirm.","existingProject":{"id":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = c.error.response();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.header("content-type"), "application/json");
  }
}

TEST(ApiError, PermissionErrorsBecomeSelectionAnswersOrInternalOnes) {
  const auto selection = ApiError::from(permissions::PermissionError::Selection{
      "permission_profile_disabled", "full", "Permission profile full is disabled by desktop policy"});
  EXPECT_EQ(selection.status, 422);
  EXPECT_EQ(selection.body_text(),
            R"({"code":"permission_profile_disabled","error":"Permission profile full is disabled by desktop policy",)"
            R"("permissionProfileId":"full"})");
  const auto configuration = ApiError::from(permissions::PermissionError::configuration("bad"));
  EXPECT_EQ(configuration.status, 500);
  EXPECT_EQ(configuration.body_text(), R"({"error":"permission configuration error: bad"})");
  const auto io = ApiError::from(permissions::PermissionError::Io{"No such file or directory"});
  EXPECT_EQ(io.body_text(), R"({"error":"No such file or directory"})");
}

TEST(ApiError, ReadersTakeTheMessageOrTheDiagnosticFromAnyBody) {
  struct Case {
    const char* name;
    ApiError error;
    std::string message;
    std::string diagnostic;
  };
  const std::vector<Case> cases = {
      {"a text error", ApiError::internal("broken"), "broken", "broken"},
      {"a relayed error object with code and message",
       ApiError::relayed(409, R"({"error":{"code":"live_answer_conflict","message":"Answered already."}})"),
       "unknown API error", "code=live_answer_conflict message=Answered already."},
      {"only a path", ApiError::relayed(422, R"({"error":{"path":"nodes[0]","other":1}})"), "unknown API error",
       "path=nodes[0]"},
      {"none of the three", ApiError::relayed(400, R"({"error": {"x": 1}})"), "unknown API error",
       R"({"error":{"x":1}})"},
      {"no error member", ApiError::relayed(400, R"({"status":"bad"})"), "unknown API error", R"({"status":"bad"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.internal_diagnostic(), c.diagnostic);
  }
  // A relayed body goes out as it came.
  EXPECT_EQ(ApiError::relayed(400, R"({"error": {"x": 1}})").response().body, R"({"error": {"x": 1}})");
}

}  // namespace error_test
}  // namespace vostrek::app_server::api
