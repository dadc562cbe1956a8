// The JSON error body and the mapping of the graph core's errors onto it.
#include <gtest/gtest.h>

#include <string>

#include "graph_server/api/api_error.h"
#include "support/http/response.h"

namespace vostrek::graph_server {
namespace api_api_error_test {

using graph::GraphError;
using graph::ValidationIssue;

TEST(ApiErrorBody, GraphErrorsAnswerTheirStatusAndExactBody) {
  struct Case {
    const char* name;
    GraphError error;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"validation", GraphError::validation("stale_revision", "expectedRevision", "Expected revision 2."), 422,
       R"({"error":{"code":"stale_revision","issues":[{"code":"stale_revision","message":"Expected revision 2.",)"
       R"("path":"expectedRevision"}],"message":"Expected revision 2.","path":"expectedRevision"}})"},
      {"validation issues",
       GraphError::validation_issues({ValidationIssue("required", "title", "title must not be empty."),
                                      ValidationIssue("required", "detail", "detail must not be empty."),
                                      ValidationIssue("unsupported_icon", "icon", "Use a supported symbol.")}),
       422,
       R"({"error":{"code":"required","issues":[)"
       R"({"code":"required","message":"title must not be empty.","path":"title"},)"
       R"({"code":"required","message":"detail must not be empty.","path":"detail"},)"
       R"({"code":"unsupported_icon","message":"Use a supported symbol.","path":"icon"}],)"
       R"("message":"title must not be empty. detail must not be empty. Use a supported symbol.","path":"title"}})"},
      {"not found", GraphError::not_found("interaction 7"), 404,
       R"({"error":{"code":"not_found","message":"interaction 7"}})"},
      {"forbidden", GraphError::forbidden("graph writer requires an accepted user-interaction node"), 403,
       R"({"error":{"code":"forbidden","message":"graph writer requires an accepted user-interaction node"}})"},
      {"storage", GraphError::storage("database is locked"), 500,
       R"({"error":{"code":"internal","message":"graph storage failed: database is locked"}})"},
      {"migration", GraphError::migration("checksum mismatch"), 500,
       R"({"error":{"code":"internal","message":"graph migration failed: checksum mismatch"}})"},
      {"internal", GraphError::internal("broken row"), 500,
       R"({"error":{"code":"internal","message":"graph engine failed: broken row"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = ApiError::from(c.error).response();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.header("content-type"), "application/json");
  }
}

TEST(ApiErrorBody, SharedBuildersAnswerTheirFixedCodes) {
  struct Case {
    ApiError error;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {ApiError::invalid("graphToken must be non-empty"), 422,
       R"({"error":{"code":"invalid_request","message":"graphToken must be non-empty"}})"},
      {ApiError::conflict("stale_capability", "Capability changed during activation."), 409,
       R"({"error":{"code":"stale_capability","message":"Capability changed during activation."}})"},
      {ApiError::internal("session lock poisoned"), 500,
       R"({"error":{"code":"internal","message":"session lock poisoned"}})"},
      {ApiError::query_contract({"query_syntax_invalid", "parse", "query", "Bad query."}), 422,
       R"({"error":{"code":"query_syntax_invalid","message":"Bad query.","path":"query","phase":"parse"}})"},
      {ApiError::search_unavailable(), 503,
       R"({"error":{"code":"search_unavailable","message":"Graph search is temporarily unavailable."}})"},
      {ApiError::capability_not_granted(), 403,
       R"({"error":{"code":"capability_not_granted","message":"This graph capability does not grant search access."}})"},
      {ApiError::visual_assets_unavailable(), 503,
       R"({"error":{"code":"visual_assets_unavailable","message":"Visual assets are temporarily unavailable."}})"},
      {ApiError::artifact_files_unavailable(), 503,
       R"({"error":{"code":"artifact_files_unavailable","message":"Vostrek cannot check artifact files right now. )"
       R"(Try submitting the node again."}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto response = c.error.response();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
}

}  // namespace api_api_error_test
}  // namespace vostrek::graph_server
