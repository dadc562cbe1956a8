// The invoke route as the desktop interface meets it: the real app server
// (with and without its runtime options, the real graph server behind a
// forwarder), POST /api/threads/{t}/interactions/{i}/actions/{a}/invoke,
// and what it leaves on standard error.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/routes/actions/action_routes.h"
#include "fixtures/composer.h"
#include "support/http/request.h"

namespace vostrek::app_server::testing {
namespace invoke_route_test {

using Json = nlohmann::json;

// Takes signed ids, so a zero reaches the route unchanged: (5, 0, 3) gives
// /api/threads/5/interactions/0/actions/3/invoke. A path value that is no integer has to be
// spelled out by hand.
std::string invoke_path(std::int64_t thread, std::int64_t interaction, std::int64_t action) {
  return "/api/threads/" + std::to_string(thread) + "/interactions/" + std::to_string(interaction) + "/actions/" +
         std::to_string(action) + "/invoke";
}

// The stderr lines of the server up to the first that holds `needle`.
std::optional<std::string> line_with(RunningAppServer& server, std::string_view needle) {
  // Lines passed over are dropped, so a later call goes on after the last match. The bound of 50
  // ends the search when the server keeps writing other lines.
  for (int i = 0; i < 50; ++i) {
    auto line = server.process().read_stderr_line(std::chrono::milliseconds(2'000));
    // A read that yields no line ends the search at once; the remaining tries are not used.
    if (!line) return std::nullopt;
    if (line->find(needle) != std::string::npos) return line;
  }
  return std::nullopt;
}

TEST(InvokeRoute, TheEdgeReadsItsInputsInOrderAndRefusesBeforeTheCookie) {
  ComposerServer world(false);
  world.file().thread(5, "1000", 900);
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string body;
    int status;
    // Left empty where only the status is checked.
    std::string answer;  // a part of the body
  };
  // Rows are built so that the status shows which check answered first. Plain text without a
  // cookie gives 415, not 401, so the content type is judged before the session. The last row
  // would earn 403 for its origin, as the row above it does, but its content type is refused
  // first.
  const std::vector<Case> cases = {
      // No Content-Type: the body is never read, the cookie check comes next.
      {"no content type, a body, no cookie", {}, "not json at all", 401, "A valid Vostrek desktop session"},
      {"plain text before the cookie", {"Content-Type: text/plain"}, "{}", 415, ""},
      {"a JSON type and an empty body", {json_content}, "", 400, ""},
      {"an unknown member", {json_content}, R"({"presentingLayerId":3,"other":1})", 422, ""},
      {"a member of the wrong type", {json_content}, R"({"presentingLayerId":"3"})", 422, ""},
      {"the read-only session", {read_only_cookie}, "", 403, "read_only_session"},
      {"a foreign origin with the cookie", {write_cookie, foreign_origin}, "", 403, ""},
      {"a cross-site simple post with a body",
       {write_cookie, foreign_origin, "Content-Type: text/plain"},
       "{}",
       415,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = world.request("POST", invoke_path(5, 1, 3), c.headers, c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    if (!c.answer.empty()) {
      EXPECT_NE(answer->body.find(c.answer), std::string::npos) << answer->body;
    }
  }
  // A path value that is no integer is refused before the handler.
  const auto bad = world.write("POST", "/api/threads/x/interactions/1/actions/3/invoke");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST(InvokeRoute, EachOperationFailureIsAnsweredAndLeavesOneLine) {
  ComposerServer world(false);
  world.file().thread(5, "1000", 900);
  // Adds a second interaction that is still running, the source for the case that must be refused
  // as unaccepted.
  world.file().exec(
      "INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status) VALUES (5,1,'later','1000',"
      "'running')");
  // The database assigns the ids, so they are read back by sequence. Sequence 0 is not inserted
  // here and has to come from the thread fixture.
  const auto running = world.file().rows("SELECT id FROM interactions WHERE thread_id=5 AND sequence=1").at(0);
  const auto accepted = world.file().rows("SELECT id FROM interactions WHERE thread_id=5 AND sequence=0").at(0);
  struct Case {
    std::string name;
    std::string path;
    int status;
    std::string error;
  };
  // Zero is a valid integer, so it passes the path parsing that answers 400 and is refused with
  // 422 instead. Each of the first three rows zeroes one id only, which ties the message to that
  // id.
  const std::vector<Case> cases = {
      {"thread id 0", invoke_path(0, 1, 3), 422, "thread id must be a positive integer"},
      {"interaction id 0", invoke_path(5, 0, 3), 422, "interaction id must be a positive integer"},
      {"action id 0", invoke_path(5, 1, 0), 422, "action ID must be a positive integer"},
      {"an unaccepted source", invoke_path(5, std::stoll(running), 3), 422,
       "actions can only be invoked from an accepted interaction"},
      {"no runtime", invoke_path(5, std::stoll(accepted), 3), 422, "Pellinorvaste runtime is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = world.write("POST", c.path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    const Json body = Json::parse(answer->body, nullptr, false);
    EXPECT_EQ(body.value("error", ""), c.error) << answer->body;
    // The searched text is the same for each case, so the error checked below ties the line to its
    // request. A second line left by one case would be found by the next and fail there on the
    // wrong error.
    const auto line = line_with(world.server(), "action invocation request failed before background completion");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(": " + c.error), std::string::npos) << *line;
    EXPECT_NE(line->find(" action="), std::string::npos) << *line;
  }
}

TEST(InvokeRoute, TheKeyIsTheHeaderOnlyWhenItIsVisibleAsciiOrTab) {
  const auto key_of = [](std::vector<http::Header> headers) {
    http::Request request;
    request.headers = std::move(headers);
    return routes::actions::invocation_key(request);
  };
  // Space and tab inside the value are kept as sent.
  EXPECT_EQ(key_of({{"idempotency-key", "k 1\tx"}}), "k 1\tx");
  // The header name matches in any case, and a present but empty value is the key; no UUID
  // replaces it.
  EXPECT_EQ(key_of({{"Idempotency-Key", ""}}), "");
  EXPECT_EQ(key_of({{"idempotency-key", "first"}, {"idempotency-key", "second"}}), "first");
  // Absent or with another byte: a fresh version 4 UUID each time.
  const auto fresh = key_of({});
  // The two bytes c3 a9 lie above ASCII, so the whole value is discarded, not just those bytes.
  const auto other = key_of({{"idempotency-key", "caf\xc3\xa9"}});
  EXPECT_EQ(fresh.size(), 36U);
  // Index 14 is the version digit: 8 hex digits, a hyphen, 4 hex digits and a hyphen fill 0 to 13.
  EXPECT_EQ(fresh[14], '4');
  EXPECT_EQ(other.size(), 36U);
  EXPECT_NE(fresh, other);
}

}  // namespace invoke_route_test
}  // namespace vostrek::app_server::testing
