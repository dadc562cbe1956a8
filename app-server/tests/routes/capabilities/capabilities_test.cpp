// Health, capabilities and permission profiles as the desktop interface
// reads them, and the desktop session cookie that guards them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/app_server.h"

namespace vostrek::app_server::testing {
namespace routes_capabilities_test {

// These tests send HTTP requests to a real server process and compare status and body text
// exactly, so member order and spacing in the expected JSON count. The StateRoutes tests share one
// server that starts before the first of them and stops after the last; they send only GET
// requests, so none depends on another. The catalog test starts its own process instead, because
// its catalog file has to be in place before the server launches.
constexpr std::string_view health_body =
    R"({"capabilities":{"annotations":false,"credentials":false,"graph":false,"harness":false,)"
    R"("interactions":true,"projects":true,"stopRuns":false,"threads":true},"ok":true,"service":"vostrek-app-server"})";
// The same eight flags as in health_body with the same values, but in another order: health lists
// them alphabetically, this route starts with projects. The bodies are compared as text, so
// neither constant can be built from the other, and a changed flag has to be edited in both.
constexpr std::string_view capabilities_body =
    R"({"projects":true,"threads":true,"interactions":true,"graph":false,"harness":false,)"
    R"("credentials":false,"annotations":false,"stopRuns":false})";
constexpr std::string_view unauthorized_body = R"({"error":"A valid Vostrek desktop session is required."})";

// Gives a whole header line, name included, since the requests here take their headers as raw
// lines. The value is not escaped, which lets a case put odd bytes into it.
std::string control(std::string_view value) { return "Cookie: vostrek_control=" + std::string(value); }

class StateRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new RunningAppServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static RunningAppServer* server_;
};
// A static member that is only declared in the class needs this definition, or the tests do not
// link.
RunningAppServer* StateRoutes::server_ = nullptr;

TEST_F(StateRoutes, HealthAnswersTheFixedObjectToAnyone) {
  // No cookie, a valid one and a wrong one must give the same answer: a bad session does not turn
  // health into a 401.
  for (const auto& headers : std::vector<std::vector<std::string>>{{}, {control(write_token)}, {control("nope")}}) {
    const auto answer = server_->request("GET", "/health", headers);
    // Stops the test when no response came back; reading through an empty optional below would be
    // undefined.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, health_body);
    EXPECT_EQ(answer->header("content-type"), "application/json");
  }
}

TEST_F(StateRoutes, TheSessionCookieIsReadFromTheFirstCookieHeaderOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
  };
  // Pieces are split at the semicolon and trimmed, so blanks around a whole piece pass, while
  // "vostrek_control = " leaves a blank inside the name or value and fails. With two pieces of the
  // name the first one counts, even if the second holds the right token. One byte 0x80 in the
  // theme piece spoils the whole header, though the session piece is correct. In that literal the
  // semicolon also ends the hex escape; a hex digit there would be read as part of it.
  const std::vector<Case> cases = {
      {"the write token", {control(write_token)}, 200},
      {"the read-only token", {control(read_only_token)}, 200},
      {"another cookie first", {"Cookie: theme=dark; vostrek_control=" + write_token}, 200},
      {"blanks around the piece", {"Cookie: theme=dark ;  vostrek_control=" + write_token + "  "}, 200},
      {"spaces around the equals sign", {"Cookie: vostrek_control = " + write_token}, 401},
      {"an empty value", {"Cookie: vostrek_control="}, 401},
      {"the first of two pieces decides", {"Cookie: vostrek_control=nope; vostrek_control=" + write_token}, 401},
      {"a second Cookie header", {"Cookie: theme=dark", control(write_token)}, 401},
      {"a byte 0x80 anywhere", {"Cookie: theme=\x80; vostrek_control=" + write_token}, 401},
      {"a name differing in case", {"Cookie: Vostrek_control=" + write_token}, 401},
      {"the token with one byte more", {control(write_token + "x")}, 401},
      {"the token as a bearer header", {"Authorization: Bearer " + write_token}, 401},
      {"no cookie", {}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = server_->request("GET", "/api/capabilities", c.headers);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    // Every refusal carries the same text, so the answer does not tell a missing cookie from a
    // wrong token.
    EXPECT_EQ(answer->body, c.status == 200 ? capabilities_body : unauthorized_body);
  }
}

TEST_F(StateRoutes, PermissionProfilesWithoutTheRuntimeAreNeverAvailable) {
  // "enabled" and "available" are separate: all three profiles are enabled here, yet none is
  // available, each with the reason runtime_unavailable.
  constexpr std::string_view body =
      R"({"defaultProfile":"ask","profiles":[)"
      R"({"id":"ask","label":"Ask","authority":"bounded","reviewer":"user","enabled":true,"available":false,)"
      R"("unavailableReason":"runtime_unavailable"},)"
      R"({"id":"auto","label":"Auto","authority":"bounded","reviewer":"automatic","enabled":true,)"
      R"("available":false,"unavailableReason":"runtime_unavailable"},)"
      R"({"id":"full","label":"Full access","authority":"unrestricted","reviewer":"none","enabled":true,)"
      R"("available":false,"unavailableReason":"runtime_unavailable"}]})";
  // An unknown harnessId and an unknown parameter change nothing in the answer. The read-only
  // token is enough for this route.
  for (const char* target : {"/api/permission-profiles", "/api/permission-profiles?harnessId=nothing&other=1"}) {
    SCOPED_TRACE(target);
    const auto answer = server_->request("GET", target, {control(read_only_token)});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, body);
  }
  const auto anonymous = server_->request("GET", "/api/permission-profiles");
  ASSERT_TRUE(anonymous.has_value());
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(anonymous->body, unauthorized_body);
  // The query is read before the credentials.
  const auto twice = server_->request("GET", "/api/permission-profiles?harnessId=a&harnessId=b");
  ASSERT_TRUE(twice.has_value());
  // This request has no cookie either, so a 401 would mean the session was checked first. The
  // repeated harnessId wins with 400, in plain text rather than the JSON of the other refusals.
  EXPECT_EQ(twice->status, 400);
  EXPECT_EQ(twice->header("content-type"), "text/plain; charset=utf-8");
}

TEST(PermissionProfiles, TheCatalogDecidesLabelsEnabledProfilesAndTheDefault) {
  AppFolder folder;
  // The file lists full, ask, auto, but the answer comes as ask, auto, full. Unknown members
  // ("extra", "note") and the doubled "auto" are accepted, and the label " Everything " keeps its
  // blanks.
  write_file(folder.catalog(),
             R"({"schemaVersion":1,"extra":true,"profiles":[)"
             R"({"id":"full","label":" Everything ","authority":"unrestricted","reviewer":"none","note":1},)"
             R"({"id":"ask","label":"Ask","authority":"bounded","reviewer":"user"},)"
             R"({"id":"auto","label":"Auto","authority":"bounded","reviewer":"automatic"}],)"
             R"("enabledProfiles":["auto","auto"],"defaultProfile":"auto"})");
  auto args = folder.required_args();
  Process process(app_server_binary(), args);
  // The server gets its write token as one line on standard input; the cookie sent below must
  // carry the same token.
  process.write_stdin(write_token + "\n");
  const auto ready = process.read_stdout_line(60s);
  ASSERT_TRUE(ready.has_value()) << process.read_stderr_to_end(1s);
  const auto answer = vostrek::testing::send_request(
      vostrek::testing::port_of_ready_line(*ready),
      vostrek::testing::request_text("GET", "/api/permission-profiles", {control(write_token)}));
  ASSERT_TRUE(answer.has_value());
  // A profile outside enabledProfiles reports disabled_by_desktop_policy, even though the runtime
  // is missing as well; only the enabled "auto" gives runtime_unavailable.
  EXPECT_EQ(answer->body,
            R"({"defaultProfile":"auto","profiles":[)"
            R"({"id":"ask","label":"Ask","authority":"bounded","reviewer":"user","enabled":false,"available":false,)"
            R"("unavailableReason":"disabled_by_desktop_policy"},)"
            R"({"id":"auto","label":"Auto","authority":"bounded","reviewer":"automatic","enabled":true,)"
            R"("available":false,"unavailableReason":"runtime_unavailable"},)"
            R"({"id":"full","label":" Everything ","authority":"unrestricted","reviewer":"none","enabled":false,)"
            R"("available":false,"unavailableReason":"disabled_by_desktop_policy"}]})");
  process.close_stdin();
  // Closing standard input is what ends the server, and it must exit with 0 within 30 s. The extra
  // parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(process.wait(30s), (ExitStatus{0, std::nullopt}));
}

}  // namespace routes_capabilities_test
}  // namespace vostrek::app_server::testing
