// The completion callback routes as an agent meets them on the real app
// server: what is refused before any token is read (the body, the query,
// the content type), then the bearer check, then the runtime.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/app_server.h"

namespace vostrek::app_server::testing {
namespace completion_routes_test {

// One table of requests goes to a server shared by the suite, and each row is expected to stop at
// one particular check. Most rows carry no token, so a 400, 415 or 422 in place of 401 shows that
// the input was refused before the caller was looked at. Rows with well-formed input then end in
// the one 401 body. No row gets past the bearer check, so nothing here depends on a completion
// that exists.
constexpr std::string_view unauthorized_body = R"({"error":"A valid Vostrek desktop session is required."})";

class CompletionRoutes : public ::testing::Test {
 protected:
  // Runs once for the suite. Sharing the process is possible because every request in the table is
  // refused.
  static void SetUpTestSuite() { server_ = new RunningAppServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static RunningAppServer* server_;
};
// The storage for the static member; it stays null until the suite is set up.
RunningAppServer* CompletionRoutes::server_ = nullptr;

TEST_F(CompletionRoutes, EachRouteRefusesItsInputsFirstAndThenAnyCallerWithoutALiveBrokerToken) {
  const std::string json = "Content-Type: application/json";
  struct Case {
    std::string_view name;
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string answer;  // empty: not compared
  };
  // Pairs of rows show the order of the checks: node 0 without a token gives 422, while node 3
  // without a token gives 401. A lower-case "bearer", two spaces after the prefix, or the prefix
  // alone all end in the same 401 as no header at all. For stop, the body may be absent: with no
  // body and no content type the request gets as far as the 401. A body that is sent must still be
  // right: plain text gives 415, "{" gives 400 and a numeric reason gives 422.
  const std::vector<Case> cases = {
      {"a launch of node 0 without a token",
       "POST",
       "/api/completions",
       {json},
       R"({"interactionNode":0})",
       422,
       R"({"code":"invalid_input","error":"interactionNode must be a positive integer"})"},
      {"a launch of a negative node",
       "POST",
       "/api/completions",
       {json},
       R"({"interactionNode":-4})",
       422,
       R"({"code":"invalid_input","error":"interactionNode must be a positive integer"})"},
      {"a launch with another member", "POST", "/api/completions", {json}, R"({"interactionNode":3,"x":1})", 422, ""},
      {"a launch without a JSON type",
       "POST",
       "/api/completions",
       {"Content-Type: text/plain"},
       R"({"interactionNode":3})",
       415,
       ""},
      {"a launch without a token",
       "POST",
       "/api/completions",
       {json},
       R"({"interactionNode":3})",
       401,
       std::string(unauthorized_body)},
      {"a launch with the prefix in lower case",
       "POST",
       "/api/completions",
       {json, "Authorization: bearer x"},
       R"({"interactionNode":3})",
       401,
       std::string(unauthorized_body)},
      {"a launch with two spaces",
       "POST",
       "/api/completions",
       {json, "Authorization: Bearer  x"},
       R"({"interactionNode":3})",
       401,
       std::string(unauthorized_body)},
      {"a launch with the prefix alone",
       "POST",
       "/api/completions",
       {json, "Authorization: Bearer "},
       R"({"interactionNode":3})",
       401,
       std::string(unauthorized_body)},
      {"the desktop's cookie is no broker token",
       "GET",
       "/api/completions/3/current",
       {"Cookie: vostrek_control=" + write_token},
       "",
       401,
       std::string(unauthorized_body)},
      {"a completion path that is no integer", "GET", "/api/completions/x/current", {}, "", 400, ""},
      {"a result after a negative revision", "GET", "/api/completions/3/result?afterRevision=-1", {}, "", 400, ""},
      {"a result after two revisions",
       "GET",
       "/api/completions/3/result?afterRevision=1&afterRevision=2",
       {},
       "",
       400,
       ""},
      {"a result with another member", "GET", "/api/completions/3/result?after=1", {}, "", 400, ""},
      {"a result without a token",
       "GET",
       "/api/completions/3/result?afterRevision=1",
       {},
       "",
       401,
       std::string(unauthorized_body)},
      {"a stop with a plain text body",
       "POST",
       "/api/completions/3/stop",
       {"Content-Type: text/plain"},
       "stop",
       415,
       ""},
      {"a stop with unreadable JSON", "POST", "/api/completions/3/stop", {json}, "{", 400, ""},
      {"a stop whose reason is no text", "POST", "/api/completions/3/stop", {json}, R"({"reason":3})", 422, ""},
      {"a stop without a token", "POST", "/api/completions/3/stop", {}, "", 401, std::string(unauthorized_body)},
  };
  for (const auto& c : cases) {
    // Names the row in any failure of this round; without it the shared assertions below would not
    // say which request went wrong.
    SCOPED_TRACE(std::string(c.name));
    const auto answer = server_->request(c.method, c.target, c.headers, c.body);
    ASSERT_TRUE(answer.has_value());
    // The body is printed on a mismatch because it often tells which check answered instead.
    EXPECT_EQ(answer->status, c.status) << answer->body;
    // Rows with an empty answer fix only the status, so the wording of those refusals can change
    // without breaking the test.
    if (!c.answer.empty()) {
      EXPECT_EQ(answer->body, c.answer);
    }
  }
}

}  // namespace completion_routes_test
}  // namespace vostrek::app_server::testing
