// The bearer check in front of the completion callback routes: only the
// first authorization header counts, and only exactly "Bearer " and a
// token the broker issued and has not withdrawn.
#include "app_server/api/completion_callbacks.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_server/runs/children/child_stop.h"
#include "app_server/state/api_state.h"
#include "support/http/request.h"

namespace vostrek::app_server::api {
namespace completion_callbacks_test {

// Issues real tokens from a completion broker registry, presents them in differing authorization
// headers and expects either the grant behind the token or one fixed 401 body. The registry is
// shared between the test and the API state, so a lease issued or dropped in the test is what the
// check sees. A lease's lifetime decides whether its token still works, which makes the order of
// issuing, copying and dropping matter. A separate table tests the length and character limits of
// a stop reason.
http::Request request_with(std::vector<http::Header> headers) {
  http::Request request;
  request.method = "GET";
  request.headers = std::move(headers);
  return request;
}

TEST(CompletionBrokerAuthorization, OnlyTheFirstHeaderWithExactlyBearerAndALiveTokenPasses) {
  state::ApiState api_state{.auth = state::DesktopSessionAuthenticator(std::string(40, 'w'), std::nullopt)};
  auto registry = std::make_shared<runs::CompletionBrokerRegistry>(std::string("http://127.0.0.1:1"));
  // The state and the test hold the same registry. A second registry here would know none of the
  // tokens issued below.
  api_state.completion_broker = registry;
  // Three different ids, so that a check which mixed up two fields would return a grant unequal to
  // this one.
  const runs::CompletionBrokerGrant grant{.thread_id = 3, .interaction_id = 5, .interaction_node_id = 7};
  // Must stay in scope until the loop has ended: destroying a lease withdraws its token, and the
  // rows expecting a pass would then fail.
  auto lease = registry->issue(grant);
  const std::string token = lease.token();
  // Held in an optional so that it can be destroyed in the middle of the test. Its token is copied
  // out before the reset, as the lease can no longer be asked afterwards. It has the same grant as
  // the live lease, so the two differ by token and lifetime.
  std::optional<runs::CompletionBrokerLease> withdrawn(registry->issue(grant));
  const std::string gone = withdrawn->token();
  withdrawn.reset();

  struct Case {
    std::string_view name;
    std::vector<http::Header> headers;
    bool passes;
  };
  std::string upper = token;
  // The cast to unsigned char is needed because toupper is undefined for negative char values. The
  // upper-case row tests something only if the token holds a lower-case letter; otherwise both
  // spellings would be equal.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"the issued token", {{"Authorization", "Bearer " + token}}, true},
      {"the header's name in any case", {{"aUtHoRiZaTiOn", "Bearer " + token}}, true},
      {"no header", {}, false},
      {"the prefix in lower case", {{"Authorization", "bearer " + token}}, false},
      {"two spaces after the prefix", {{"Authorization", "Bearer  " + token}}, false},
      {"the prefix alone", {{"Authorization", "Bearer "}}, false},
      {"the prefix without its space", {{"Authorization", "Bearer"}}, false},
      {"a trailing space", {{"Authorization", "Bearer " + token + " "}}, false},
      {"the token in upper case", {{"Authorization", "Bearer " + upper}}, false},
      {"a withdrawn token", {{"Authorization", "Bearer " + gone}}, false},
      {"a value that is not visible ASCII", {{"Authorization", "Bearer " + token + "\x7f"}}, false},
      {"a second header does not count", {{"Authorization", "Bearer x"}, {"Authorization", "Bearer " + token}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto checked = authorize_completion_broker(api_state, request_with(c.headers));
    if (c.passes) {
      // ASSERT stops the test before the next line would dereference a missing grant. The refusal
      // branch does the same before it reads the error.
      ASSERT_TRUE(checked) << checked.error().body_text();
      EXPECT_EQ(*checked, grant);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().status, 401);
      // The same text for each refused row, so the answer does not tell a withdrawn token from a
      // malformed header.
      EXPECT_EQ(checked.error().body_text(), R"({"error":"A valid Vostrek desktop session is required."})");
    }
  }
}

TEST(CompletionStopReason, AtMostTwoHundredBytesWithoutAControlCharacter) {
  struct Case {
    std::string_view name;
    std::string reason;
    bool valid;
  };
  // Makes 100 characters of three bytes, 300 bytes in all. That is under 200 when counted in
  // characters and over it in bytes, so the row shows that bytes are counted. The cut at 198 falls
  // between characters, since 66 times 3 is 198.
  std::string three_byte;
  for (int i = 0; i < 100; ++i) three_byte += "\xe2\x82\xac";  // U+20AC
  // U+0085 is a control character encoded as C2 85, so a search for bytes under 0x20 would miss
  // it. U+00A0, encoded as C2 A0, lies just past that control range and is accepted. A hex escape
  // in a literal swallows following hex digits; the "n" of "now" ends it, and a word starting with
  // a to f would change the byte.
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"200 ASCII characters", std::string(200, 'a'), true},
      {"201 ASCII characters", std::string(201, 'a'), false},
      {"100 characters of three bytes", three_byte, false},
      {"66 characters of three bytes", three_byte.substr(0, 198), true},
      {"a line feed", "stop\nnow", false},
      {"a tab", "stop\tnow", false},
      {"DEL", "stop\x7fnow", false},
      {"U+0085", "stop\xc2\x85now", false},
      {"U+00A0", "stop\xc2\xa0now", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(runs::valid_stop_reason(c.reason), c.valid);
  }
}

}  // namespace completion_callbacks_test
}  // namespace vostrek::app_server::api
