// Registering and revoking input operator sessions on the real app server.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/composer.h"

namespace vostrek::app_server::testing {
namespace input_operator_sessions_test {

using Json = nlohmann::json;

const std::string sessions_path = "/api/internal/input-operator-sessions";
// Exactly the shortest length the server accepts, so the cases that use it fail or pass for
// reasons other than the token.
const std::string token_32(32, 't');

// Entries differ only in actionId, which runs from first upward: occurrences(3) gives 1, 2 and 3,
// and occurrences(1, 0) a single entry with id 0. A count of 0 yields an empty array, not null.
Json occurrences(int count, int first = 1) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) {
    list.push_back({{"presentingInteractionNodeId", 10}, {"presentingLayerId", 20}, {"actionId", first + i}});
  }
  return list;
}

// Nothing is checked here, so that the tests can also build bodies the server must refuse.
std::string registration(const std::string& token, std::int64_t thread, const Json& scope) {
  return Json{{"token", token}, {"threadId", thread}, {"occurrences", scope}}.dump();
}

// Each test gets a fresh server of its own, with thread 5 as the one thread the fixture adds for
// registrations to name.
class InputOperatorSessions : public ::testing::Test {
 public:
  void SetUp() override { world.file().thread(5); }

  // The headers are taken by value because the content type is appended to them. Passing an empty
  // list therefore sends a request with no session at all, while leaving the argument out sends
  // the write session.
  std::optional<RawResponse> call(const std::string& method, const std::string& body,
                                  std::vector<std::string> headers = {write_cookie}) {
    headers.push_back(json_content);
    return world.request(method, sessions_path, headers, body);
  }

  ComposerServer world{false};
};

TEST_F(InputOperatorSessions, RegistrationsAreCheckedInOrderAndTheFirstFailureAnswers) {
  const std::string unauthorized = R"({"error":"A valid Vostrek desktop session is required."})";
  // The text is put between the quotes unescaped, so it must not contain characters that JSON
  // would escape.
  const auto invalid = [](std::string_view text) {
    return R"({"code":"invalid_input","error":")" + std::string(text) + R"("})";
  };
  const std::string length = invalid("input operator session token must contain 32 to 512 bytes");
  const std::string count = invalid("input operator session must authorize 1 to 256 occurrences");
  // 200 characters of three bytes make 600 bytes. The count of characters lies within 32 to 512
  // and the count of bytes does not, so the refusal shows that bytes are measured.
  std::string three_byte_characters;
  for (int i = 0; i < 200; ++i) three_byte_characters += "\xE2\x82\xAC";
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string answer;  // empty: not compared
  };
  // The cases run in order against one server. Where a body breaks two rules, the expected answer
  // shows which is checked first: thread 99 with an empty list gives 404, not the count error. The
  // lengths 31, 32, 512 and 513 and the counts 0, 1, 256 and 257 sit on both sides of each limit.
  const std::vector<Case> cases = {
      {"no session", {}, registration(token_32, 5, occurrences(1)), 401, unauthorized},
      {"the read-only session", {read_only_cookie}, registration(token_32, 5, occurrences(1)), 401, unauthorized},
      {"another origin", {write_cookie, foreign_origin}, registration(token_32, 5, occurrences(1)), 403, ""},
      {"31 bytes", {write_cookie}, registration(std::string(31, 't'), 5, occurrences(1)), 422, length},
      {"513 bytes", {write_cookie}, registration(std::string(513, 't'), 5, occurrences(1)), 422, length},
      {"200 three-byte characters",
       {write_cookie},
       registration(three_byte_characters, 5, occurrences(1)),
       422,
       length},
      {"thread zero",
       {write_cookie},
       registration(token_32, 0, occurrences(1)),
       422,
       invalid("thread id must be a positive integer")},
      {"a missing thread before the count",
       {write_cookie},
       registration(token_32, 99, occurrences(0)),
       404,
       R"({"error":"Not found: thread 99"})"},
      {"no occurrence", {write_cookie}, registration(token_32, 5, occurrences(0)), 422, count},
      {"257 occurrences", {write_cookie}, registration(token_32, 5, occurrences(257)), 422, count},
      {"twice the same",
       {write_cookie},
       registration(token_32, 5,
                    [] {
                      // Gives the ids 1, 2, 3, 2: four entries, well within the count limit, so
                      // only the repetition can be refused.
                      auto list = occurrences(3);
                      list.push_back(list[1]);
                      return list;
                    }()),
       422,
       invalid("input operator occurrence scope contains duplicates")},
      {"an id of zero", {write_cookie}, registration(token_32, 5, occurrences(1, 0)), 422, ""},
      {"an unknown member",
       {write_cookie},
       R"({"token":")" + token_32 + R"(","threadId":5,"occurrences":[],"x":1})",
       422,
       ""},
      {"32 bytes", {write_cookie}, registration(token_32, 5, occurrences(1)), 204, ""},
      {"512 bytes", {write_cookie}, registration(std::string(512, 'u'), 5, occurrences(256)), 204, ""},
  };
  for (const auto& c : cases) {
    const auto answer = call("POST", c.body, c.headers);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name << ": " << answer->body;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer->body, c.answer) << c.name;
    }
  }
  // Revoking checks the same session and length, and knows no token twice.
  EXPECT_EQ(call("DELETE", Json{{"token", token_32}}.dump(), {read_only_cookie})->status, 401);
  EXPECT_EQ(call("DELETE", Json{{"token", std::string(31, 't')}}.dump())->body, length);
  // This token was registered by the "32 bytes" case above, so the first call removes a live
  // session. The repeat and the token never registered get the same 204.
  EXPECT_EQ(call("DELETE", Json{{"token", token_32}}.dump())->status, 204);
  EXPECT_EQ(call("DELETE", Json{{"token", token_32}}.dump())->status, 204);
  EXPECT_EQ(call("DELETE", Json{{"token", std::string(100, 'n')}}.dump())->status, 204);
}

// Sessions live in the server's memory alone: no file of its folder holds
// a token, and after a restart, gentle or not, the operator is unknown.
TEST_F(InputOperatorSessions, NothingSurvivesARestart) {
  const std::string draft = "/api/threads/5/input-draft";
  // Both rounds use the same server and folder, first with a gentle stop and then with a kill.
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    // Each round has its own token of 48 bytes, so a session left from the first round could not
    // answer for the second.
    const std::string token(48, signal == SIGTERM ? 'g' : 'k');
    // The operator token travels in the same cookie header as the read-only session.
    const std::vector<std::string> operator_headers = {read_only_cookie + "; vostrek_input_operator=" + token};
    ASSERT_EQ(call("POST", registration(token, 5, occurrences(2)))->status, 204);
    const auto before = world.request("GET", draft, operator_headers);
    ASSERT_TRUE(before);
    // Shows that the operator is accepted before the restart; without this, the 401 afterwards
    // would prove nothing.
    ASSERT_EQ(before->status, 200) << before->body;
    // The folder is searched while the server is running and the session is live, when a written
    // token would be there to find.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(world.server().folder().data())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      // The parentheses around the first iterator keep this from being parsed as a function
      // declaration.
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes.find(token), std::string::npos) << entry.path();
    }

    world.server().restart(signal);
    const auto after = world.request("GET", draft, operator_headers);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 401) << after->body;
    // The token is free again: registering it anew gives the operator back.
    ASSERT_EQ(call("POST", registration(token, 5, occurrences(2)))->status, 204);
    EXPECT_EQ(world.request("GET", draft, operator_headers)->status, 200);
  }
}

// Stands outside the fixture because it needs a server built with other arguments.
TEST(InputOperatorSessionsWithoutReadOnlyToken, AreUnavailableEvenToTheWriteSession) {
  ComposerServer world(false, false);
  // The thread exists and both bodies below are well formed, so the 404 cannot come from the
  // input. Comparing the body also tells it apart from the 404 for a missing thread.
  world.file().thread(5);
  const std::string unavailable = R"({"code":"not_found","error":"input operator sessions are unavailable"})";
  for (const std::string method : {"POST", "DELETE"}) {
    const std::string body =
        method == "POST" ? registration(token_32, 5, occurrences(1)) : Json{{"token", token_32}}.dump();
    const auto answer = world.request(method, sessions_path, {write_cookie, json_content}, body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404) << method;
    EXPECT_EQ(answer->body, unavailable) << method;
  }
}

}  // namespace input_operator_sessions_test
}  // namespace vostrek::app_server::testing
