// The routes of the runs a restart left paused or interrupted, on the app
// server binary started without the runtime options: each reads its path
// before the session, then the session, and only then the thread or the
// runtime, in the order each route names.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/app_server.h"
#include "fixtures/composer.h"

namespace resume_routes_test {

using nlohmann::json;
namespace fixture = vostrek::app_server::testing;

TEST(RestartRunRoutes, EachReadsItsPathThenTheSessionThenWhatItNames) {
  fixture::RunningAppServer server;
  const std::string none;
  struct Case {
    std::string name;
    std::string target;
    std::string cookie;
    unsigned status;
    std::optional<json> answer;  // none: plain text, not compared
  };
  const json session = {{"error", "A valid Vostrek desktop session is required."}};
  const json read_only = {{"code", "read_only_session"}, {"error", "This Vostrek session is read-only."}};
  const json thread_id = {{"code", "invalid_input"}, {"error", "thread id must be a positive integer"}};
  const json no_runtime = {{"code", "invalid_input"}, {"error", "Pellinorvaste runtime is unavailable"}};
  const std::vector<Case> cases = {
      {"a thread that is no number", "/api/threads/x/interactions/1/resume", none, 400, std::nullopt},
      {"an interaction that is no number", "/api/threads/1/interactions/y/discard", none, 400, std::nullopt},
      {"a whole thread that is no number", "/api/threads/z/resume", none, 400, std::nullopt},
      {"no session for one run", "/api/threads/1/interactions/2/resume", none, 401, session},
      {"no session for a thread", "/api/threads/1/resume", none, 401, session},
      {"no session for a discard", "/api/threads/1/interactions/2/discard", none, 401, session},
      {"a read-only resume", "/api/threads/1/interactions/2/resume", fixture::read_only_cookie, 403, read_only},
      {"a read-only thread resume", "/api/threads/1/resume", fixture::read_only_cookie, 403, read_only},
      {"a read-only discard", "/api/threads/1/interactions/2/discard", fixture::read_only_cookie, 403, read_only},
      {"one run's thread below 1", "/api/threads/0/interactions/2/resume", fixture::write_cookie, 422, thread_id},
      {"a discard's thread below 1", "/api/threads/0/interactions/2/discard", fixture::write_cookie, 422, thread_id},
      // The thread route asks for the runtime before it looks at the thread.
      {"a thread route without the runtime", "/api/threads/0/resume", fixture::write_cookie, 422, no_runtime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers;
    if (!c.cookie.empty()) headers.push_back(c.cookie);
    const auto answer = server.request("POST", c.target, headers);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    if (c.answer) {
      EXPECT_EQ(json::parse(answer->body, nullptr, false), *c.answer);
    }
  }
}

}  // namespace resume_routes_test
