// PUT "/api/control/draft-previews/bridge": which renderers are accepted,
// and that the body is read before the control token is checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/authoring_server.h"
#include "fixtures/control_call.h"
#include "fixtures/running_server.h"

namespace vostrek::graph_server {
namespace routes_draft_previews_renderer_bridge_test {

using namespace std::chrono_literals;
using testing::refusal;

// Sends registration bodies to one started server and compares the status and the whole answer
// text with a table. The table's requests go through control_call, while the last two use
// server.request with no Authorization header, which is what lets them show the order of the
// checks. Three kinds of refusal are kept apart: a url that does not parse, a url or token that
// parses but is not accepted, and JSON that does not fit the registration type.
constexpr std::string_view route = "/api/control/draft-previews/bridge";
// The quotes are part of the value, so it can be pasted into a body as a finished JSON string of
// 32 characters.
const std::string token32 = R"("0123456789abcdef0123456789abcdef")";

struct Case {
  std::string name;
  std::string body;
  int status;
  std::string answer;
};

TEST(DraftPreviewBridge, RegistrationAcceptsOnlyAPlainLoopbackRendererWithALongToken) {
  auto server = testing::RunningServer::start();
  // Port 0 means the server did not come up, so its stderr becomes the failure message.
  ASSERT_NE(server.port, 0) << server.process->read_stderr_to_end(1s);
  const std::string registered = R"({"registered":true})";
  const std::string not_a_url = refusal("invalid_request", "draft-preview bridge URL is invalid");
  const std::string refused = refusal("invalid_request", "draft-preview bridge registration is invalid");
  // The url is put between quotes here, but the token goes in verbatim and must bring its own.
  // Neither is escaped.
  const auto body = [](std::string_view url, std::string_view token) {
    return R"({"url":")" + std::string(url) + R"(","token":)" + std::string(token) + "}";
  };
  // Column numbers belong to the expected text, so changing a url or token length shifts them. In
  // the extra-member body the url value ends at 27, the token value at 70 and the key "generation"
  // at 83. JSON of the wrong shape answers 422, while text left over after two array elements
  // answers 400.
  const std::vector<Case> cases = {
      {"loopback with a port and a path", body("http://127.0.0.1:9/render/", token32), 200, registered},
      {"the IPv6 loopback in brackets", body("http://[::1]:9", token32), 200, registered},
      {"the loopback written in hexadecimal", body("http://0x7f.0.0.1:9", token32), 200, registered},
      {"the url and token as an array", R"(["http://127.0.0.1:9",)" + token32 + "]", 200, registered},
      {"a text that is no URL", body("127.0.0.1:9", token32), 422, not_a_url},
      {"an http URL without a host", body("http://", token32), 422, not_a_url},
      {"a port out of range", body("http://127.0.0.1:65536", token32), 422, not_a_url},
      {"the host named localhost", body("http://localhost:9", token32), 422, refused},
      {"another loopback address", body("http://127.0.0.2:9", token32), 422, refused},
      {"https", body("https://127.0.0.1:9", token32), 422, refused},
      {"another scheme", body("ftp://127.0.0.1:9", token32), 422, refused},
      {"a 31-byte token", body("http://127.0.0.1:9", R"("0123456789abcdef0123456789abcde")"), 422, refused},
      {"an extra member", R"({"url":"http://127.0.0.1:9","token":)" + token32 + R"(,"generation":1})", 422,
       "Failed to deserialize the JSON body into the target type: unknown field `generation`, expected `url` or "
       "`token` at line 1 column 83"},
      {"no token", R"({"url":"http://127.0.0.1:9"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `token` at line 1 column 28"},
      {"one element", R"(["http://127.0.0.1:9"])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct "
       "DraftPreviewBridgeRegistration with 2 elements at line 1 column 22"},
      {"three elements", R"(["http://127.0.0.1:9",)" + token32 + R"(,1])", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 58"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = testing::control_call(server, "PUT", route, c.body);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.answer);
  }

  // The body is read before the token is looked at.
  const auto unread = server.request("PUT", route, {"Content-Type: application/json"}, R"({"url":1})");
  ASSERT_TRUE(unread.has_value());
  EXPECT_EQ(unread->status, 422);
  // The counterpart of the request above: the same missing token, but a body that reads, now gets
  // 401. Together the two answers fix the order.
  const auto anonymous =
      server.request("PUT", route, {"Content-Type: application/json"}, body("http://127.0.0.1:9", token32));
  ASSERT_TRUE(anonymous.has_value());
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(anonymous->body, refusal("unauthorized", "A valid bearer token is required."));
}

}  // namespace routes_draft_previews_renderer_bridge_test
}  // namespace vostrek::graph_server
