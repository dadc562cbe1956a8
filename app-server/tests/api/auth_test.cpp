// The desktop session checks over requests built in the test: which token
// passes which check, the cross-site guard on writes, and the publishers'
// bearer header.
#include "app_server/api/auth.h"

#include <gtest/gtest.h>

#include <vector>

namespace vostrek::app_server::api {
namespace auth_test {

// Runs tables of hand-built headers through the session checks and the cookie reader and compares
// each result with a short expected string. make_state supplies the tokens and the server's own
// origin, request_with wraps a row's headers in a request, and outcome flattens a check's result
// to text. The largest table sends one request through four checks, so a change to one of them
// shows beside the other three. The remaining tests cover a state without a read-only token and
// call cookie directly for its splitting and trimming.
const std::string write_token(40, 'w');
// As long as the write token and different in content, so the rows that tell the two apart do not
// depend on length.
const std::string read_token(40, 'r');
// Carries an explicit port because the row with port 4243 differs from it in the last digit alone.
constexpr std::string_view own_origin = "http://127.0.0.1:4242";

// The flag says whether a read-only token exists, not whether the state is read-only. With false
// the authenticator gets nullopt and knows the write token alone.
state::ApiState make_state(bool read_only = true) {
  return state::ApiState{
      .auth = state::DesktopSessionAuthenticator(write_token, read_only ? std::optional(read_token) : std::nullopt),
      .origin = std::string(own_origin),
  };
}

// The method is POST for the read check too, so a "pass" from authorize_read in the tables is a
// pass on a POST request. The vector keeps header order and duplicates, which the first-header row
// relies on.
http::Request request_with(std::vector<http::Header> headers) {
  http::Request request;
  request.method = "POST";
  request.headers = std::move(headers);
  return request;
}

// Spells the cookie name out and does not use control_cookie, so a change of that constant shows
// up as failing rows.
http::Header control(std::string_view token) { return {"Cookie", "vostrek_control=" + std::string(token)}; }

// "pass", or the status and code of the refusal.
std::string outcome(const std::expected<void, ApiError>& checked) {
  if (checked) return "pass";
  const auto& members = checked.error().members;
  const auto code = members.find("code");
  // The members hold JSON text, so a code arrives with its quotes and the tables expect 403
  // "read_only_session", quotes included. A refusal without a code member gives the bare status,
  // such as 401.
  return std::to_string(checked.error().status) + (code == members.end() ? "" : " " + code->second);
}

TEST(DesktopSession, EachCheckTakesItsOwnTokens) {
  const auto state = make_state();
  struct Case {
    const char* name;
    std::vector<http::Header> headers;
    // One expected outcome for each check, in the order in which the loop calls them. The rows are
    // positional, so a new check needs its column in the same place in each row.
    std::string read, write, write_only, publish;
  };
  // The cookie and the bearer header do not stand in for each other: the write token as a cookie
  // gets 401 from the publish check, and as a bearer it gets 401 from the other three. The
  // read-only cookie is recognised by authorize_write and refused with 403, while the token-only
  // check answers 401 as it does for an unknown token. A foreign Origin leaves the read outcome at
  // "pass" and turns both write outcomes into 403.
  const std::vector<Case> cases = {
      {"the write token", {control(write_token)}, "pass", "pass", "pass", "401"},
      {"the read-only token", {control(read_token)}, "pass", R"(403 "read_only_session")", "401", "401"},
      {"no credentials", {}, "401", "401", "401", "401"},
      {"a wrong token", {control("x")}, "401", "401", "401", "401"},
      {"the bearer header", {{"Authorization", "Bearer " + write_token}}, "401", "401", "401", "pass"},
      {"a lower-case scheme", {{"Authorization", "bearer " + write_token}}, "401", "401", "401", "401"},
      {"two spaces after the scheme", {{"Authorization", "Bearer  " + write_token}}, "401", "401", "401", "401"},
      {"the read-only token as bearer", {{"Authorization", "Bearer " + read_token}}, "401", "401", "401", "401"},
      {"an empty authorization", {{"Authorization", ""}}, "401", "401", "401", "401"},
      // Own origin, or none (the desktop host, a publisher), passes.
      {"the write token from its own page",
       {control(write_token), {"Origin", std::string(own_origin)}},
       "pass",
       "pass",
       "pass",
       "401"},
      // A page of another site that holds the cookie cannot write.
      {"the write token from another origin",
       {control(write_token), {"Origin", "http://evil.example"}},
       "pass",
       R"(403 "cross_site_request")",
       R"(403 "cross_site_request")",
       "401"},
      {"another port is another origin",
       {control(write_token), {"Origin", "http://127.0.0.1:4243"}},
       "pass",
       R"(403 "cross_site_request")",
       R"(403 "cross_site_request")",
       "401"},
      {"an opaque origin",
       {control(write_token), {"Origin", "null"}},
       "pass",
       R"(403 "cross_site_request")",
       R"(403 "cross_site_request")",
       "401"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the expectations below share their line numbers
    // across rows.
    SCOPED_TRACE(c.name);
    const auto request = request_with(c.headers);
    EXPECT_EQ(outcome(authorize_read(state, request)), c.read);
    EXPECT_EQ(outcome(authorize_write(state, request)), c.write);
    EXPECT_EQ(outcome(authorize_write_token_only(state, request)), c.write_only);
    EXPECT_EQ(outcome(authorize_provider_publish(state, request)), c.publish);
  }
}

// The same read-only cookie that got "pass" and a 403 in the table above gets 401 from both checks
// here, because the authenticator has no token it could match.
TEST(DesktopSession, WithoutAReadOnlyTokenNothingElseReads) {
  const auto state = make_state(false);
  EXPECT_EQ(outcome(authorize_read(state, request_with({control(read_token)}))), "401");
  EXPECT_EQ(outcome(authorize_write(state, request_with({control(read_token)}))), "401");
}

TEST(Cookie, PiecesAreSplitTrimmedAndMatchedByExactName) {
  struct Case {
    const char* name;
    std::vector<http::Header> headers;
    // Nullopt means that no piece matched, or that the header was rejected. An empty string means
    // the cookie was found with nothing after its equals sign. The two must stay distinct.
    std::optional<std::string> value;
  };
  // Blanks are trimmed around a whole piece, not around the equals sign: "vostrek_control = abc"
  // leaves a name ending in a space, which does not match. The name ends at the first equals sign,
  // so "a=b=" survives as a value. One byte such as 0x80 or 0x01 in another cookie's value makes
  // the whole header unreadable, even though the wanted piece is well formed.
  const std::vector<Case> cases = {
      {"alone", {{"Cookie", "vostrek_control=abc"}}, "abc"},
      {"after another cookie", {{"Cookie", "theme=dark; vostrek_control=abc"}}, "abc"},
      {"blanks trimmed", {{"Cookie", "theme=dark;\t vostrek_control=abc  "}}, "abc"},
      {"spaces around the equals sign", {{"Cookie", "vostrek_control = abc"}}, std::nullopt},
      {"an empty value", {{"Cookie", "vostrek_control="}}, ""},
      {"the value keeps its equals signs", {{"Cookie", "vostrek_control=a=b="}}, "a=b="},
      {"quotes are not removed", {{"Cookie", "vostrek_control=\"abc\""}}, "\"abc\""},
      {"the first piece wins", {{"Cookie", "vostrek_control=one; vostrek_control=two"}}, "one"},
      {"a piece without equals sign is skipped", {{"Cookie", "vostrek_control; vostrek_control=two"}}, "two"},
      {"only the first header", {{"Cookie", "theme=dark"}, {"cookie", "vostrek_control=abc"}}, std::nullopt},
      {"the header name in any case", {{"COOKIE", "vostrek_control=abc"}}, "abc"},
      {"a byte 0x80", {{"Cookie", "x=\x80; vostrek_control=abc"}}, std::nullopt},
      {"a control byte", {{"Cookie", "x=\x01; vostrek_control=abc"}}, std::nullopt},
      {"a prefix of the name", {{"Cookie", "vostrek_control_x=abc"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = request_with(c.headers);
    const auto value = cookie(request, control_cookie);
    // Converts a found value to an owned string so that both sides have the same type, and keeps
    // nullopt without dereferencing it.
    EXPECT_EQ(value ? std::optional<std::string>(std::string(*value)) : std::nullopt, c.value);
  }
}

}  // namespace auth_test
}  // namespace vostrek::app_server::api
