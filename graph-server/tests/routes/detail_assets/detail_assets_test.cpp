// POST "/api/graph/detail-assets/resolve" over HTTP against a stand-in
// visual-assets service: the identities it checks before asking anyone,
// and the service's result passed on unread. (The control read of a
// node's asset is exercised with the node submission it follows.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/asset_service.h"
#include "fixtures/authoring_server.h"
#include "fixtures/control_call.h"

namespace vostrek::graph_server {
namespace routes_detail_assets_detail_assets_test {

using namespace std::chrono_literals;
using testing::refusal;
using Json = nlohmann::json;

TEST(DetailAssetResolution, IdentitiesAreCheckedThenPassedOnAndTheResultComesBackUnread) {
  testing::AuthoringServer at;
  ASSERT_NE(at.server.port, 0) << at.server.process->read_stderr_to_end(1s);
  // The interaction belongs to thread 5, and that number comes back below as the scope of the
  // resolve operation. The client does not send a scope; the server adds it from the token's
  // interaction.
  ASSERT_EQ(at.interaction(5), 1);
  at.mint(1, "agent");
  testing::AssetService service;
  const auto registered =
      testing::control_call(at.server, "PUT", "/api/control/visual-assets/bridge", service.registration(2));
  ASSERT_TRUE(registered && registered->status == 200);
  // The reply has a member that the server has no reason to know. It must reach the client all the
  // same, which shows that the result is not checked or reduced on the way.
  service.succeed("resolve", {{"assets", {{{"logicalId", "x"}, {"anything", true}}}}});

  const std::string invalid = refusal("invalid_request", "visual asset identities are invalid");
  const Json longest(std::string(128, 'a'));
  struct Case {
    std::string name;
    Json ids;
    int status;
    std::string answer;
  };
  // The limits are tested from both sides: 32 identities pass and 33 do not, 128 bytes pass and
  // 129 do not. The no-break space shows that white space outside ASCII counts too, and the NUL
  // needs an explicit length of 3 or the string would end after "a".
  const std::vector<Case> cases = {
      {"33 identities", Json(std::vector<std::string>(33, "a")), 422, invalid},
      {"129 bytes", Json::array({std::string(129, 'a')}), 422, invalid},
      {"an empty identity", Json::array({""}), 422, invalid},
      {"leading white space", Json::array({" a"}), 422, invalid},
      {"trailing no-break space", Json::array({"a\u00a0"}), 422, invalid},
      {"a NUL", Json::array({std::string("a\0b", 3)}), 422, invalid},
      {"32 identities of 128 bytes, duplicates kept", Json(std::vector<Json>(32, longest)), 200,
       R"({"assets":[{"anything":true,"logicalId":"x"}]})"},
      {"none", Json::array(), 200, R"({"assets":[{"anything":true,"logicalId":"x"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer =
        at.call("POST", "/api/graph/detail-assets/resolve", "agent", Json{{"logicalIds", c.ids}}.dump());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.answer);
  }
  const auto sent = service.envelopes("resolve");
  // Eight cases were sent but only the two accepted ones reached the service. The six invalid ones
  // were refused before it was asked.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["operation"], (Json{{"kind", "resolve"},
                                        {"scope", {{"kind", "thread"}, {"threadId", 5}}},
                                        {"logicalIds", Json(std::vector<Json>(32, longest))}}));
  // An empty list is valid and is still sent on, not answered by the server itself.
  EXPECT_EQ(sent[1]["operation"]["logicalIds"], Json::array());

  // The columns point to where the reader stopped: 24 is the closing quote of "extra", and 2 is
  // the brace that ends the empty object.
  const std::vector<std::pair<std::string, std::string>> unreadable = {
      {R"({"logicalIds":[],"extra":1})",
       "Failed to deserialize the JSON body into the target type: unknown field `extra`, expected `logicalIds` at "
       "line 1 column 24"},
      {"{}", "Failed to deserialize the JSON body into the target type: missing field `logicalIds` at line 1 column 2"},
  };
  for (const auto& [body, text] : unreadable) {
    SCOPED_TRACE(body);
    // No token is sent, yet the answer is 422 and not 401, so the body is read before the token is
    // checked.
    const auto answer = at.call("POST", "/api/graph/detail-assets/resolve", std::nullopt, body);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 422);
    EXPECT_EQ(answer->body, text);
  }
}

}  // namespace routes_detail_assets_detail_assets_test
}  // namespace vostrek::graph_server
