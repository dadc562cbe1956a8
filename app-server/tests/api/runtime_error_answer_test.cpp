// How a runtime client failure reaches the desktop: a peer's refusal of the
// request passes on as it was, everything else is the server's own fault.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_server/api/error.h"
#include "app_server/runtime/runtime_error.h"

namespace vostrek::app_server::api {
namespace runtime_error_answer_test {

using runtime::RuntimeError;

// Each row turns one RuntimeError into an ApiError and compares status and body. Here 400, 404,
// 409 and 422 keep the peer's status, while 403, 502 and a configuration error come out as 500.
TEST(RuntimeErrorAnswer, PeerRefusalsPassOnAndOtherFailuresAre500) {
  const nlohmann::json refusal = {{"error", {{"code", "node_not_found"}, {"message", "No node 7."}}}};
  const std::string refusal_text = R"({"error":{"code":"node_not_found","message":"No node 7."}})";
  struct Case {
    const char* name;
    RuntimeError error;
    unsigned status;
    // Compared as exact text, so the key order and spacing of body_text() count too.
    std::string body;
  };
  // The 403 row carries the same JSON as the 400 row, so the status decides and not the body; the
  // peer's code and message are then folded into one error string. A 422 with no JSON body still
  // keeps its status and answers with the text null. For 403 and 502 the expected text comes from
  // to_string(), which leaves that wording free to change; the configuration error's wording is
  // pinned.
  const std::vector<Case> cases = {
      {"400", RuntimeError::remote(400, refusal), 400, refusal_text},
      {"404", RuntimeError::remote(404, refusal), 404, refusal_text},
      {"409", RuntimeError::remote(409, refusal), 409, refusal_text},
      {"422 whose body was not JSON", RuntimeError::remote_without_body(422), 422, "null"},
      {"403 is the server's fault", RuntimeError::remote(403, refusal), 500,
       nlohmann::json{{"error", RuntimeError::remote(403, refusal).to_string()}}.dump()},
      {"502", RuntimeError::remote_without_body(502), 500,
       nlohmann::json{{"error", RuntimeError::remote_without_body(502).to_string()}}.dump()},
      {"a configuration error", RuntimeError::configuration("unknown harness configuration nope"), 500,
       R"({"error":"runtime configuration error: unknown harness configuration nope"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ApiError answer = ApiError::from(c.error);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body_text(), c.body);
  }
}

}  // namespace runtime_error_answer_test
}  // namespace vostrek::app_server::api
