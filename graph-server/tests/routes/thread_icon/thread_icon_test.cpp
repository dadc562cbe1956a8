// POST "/api/graph/thread-icon": which bodies name an icon, how names
// resolve against the catalog, and that the first valid proposal stays.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixtures/authoring_server.h"
#include "fixtures/store_file.h"

namespace vostrek::graph_server {
namespace routes_thread_icon_thread_icon_test {

using namespace std::chrono_literals;
using testing::finding;
using testing::refusal;

// Start of the 422 answers to a body that is JSON but does not fit the request. The cases append
// the reason and position; {"note":"x"} ends at column 12, because a missing field shows only at
// the closing brace.
const std::string reader = "Failed to deserialize the JSON body into the target type: ";
// Bodies are compared as exact text. A name that does not resolve is still a 200 answer, so the
// body alone tells the two outcomes apart.
const std::string valid = R"({"valid":true})";
const std::string invalid = R"({"valid":false})";

struct Case {
  std::string name;
  // Absent means that no token is sent, which has its own refusal, apart from that for a token the
  // graph does not know.
  std::optional<std::string> token;
  std::string body;
  int status;
  std::string answer;
};

// The cases share one server and run in order. File_Pen comes before folder under the token agent,
// so the later valid name must leave the first row alone.
TEST(ProposeThreadIcon, KeepsTheFirstResolvableProposalOfTheInteraction) {
  testing::AuthoringServer at;
  ASSERT_NE(at.server.port, 0) << at.server.process->read_stderr_to_end(1s);
  // The ids must be 1 and 2, because the mints and the expected rows below name them as constants.
  ASSERT_EQ(at.interaction(5), 1);
  ASSERT_EQ(at.interaction(5), 2);
  at.mint(1, "agent");
  at.mint(2, "other");
  const std::string db = at.database();
  // This form of icon names an asset instead of a catalog symbol; as an object or as text it gets
  // valid false here.
  const std::string image = R"({"kind":"image","assetId":"asset-1","fit":"cover"})";

  const std::vector<Case> cases{
      {"no token", std::nullopt, R"({"icon":"folder"})", 401,
       refusal("unauthorized", "A graph capability token is required.")},
      {"the control token, which is no graph capability", std::string(testing::test_control_token),
       R"({"icon":"folder"})", 401, refusal("invalid_capability", "This graph capability is unknown or expired.")},
      {"no icon", "agent", R"({"note":"x"})", 422, reader + "missing field `icon` at line 1 column 12"},
      {"icon given twice", "agent", R"({"icon":"folder","icon":"box"})", 422,
       reader + "duplicate field `icon` at line 1 column 23"},
      {"an empty array", "agent", "[]", 422,
       reader + "invalid length 0, expected struct ThreadIconProposalRequest with 1 element at line 1 column 2"},
      {"an unknown name", "agent", R"({"icon":"no-such-symbol-here"})", 200, invalid},
      {"an empty name", "agent", R"({"icon":""})", 200, invalid},
      {"a number", "agent", R"({"icon":7})", 200, invalid},
      {"null", "agent", R"({"icon":null})", 200, invalid},
      {"an image icon object", "agent", R"({"icon":)" + image + "}", 200, invalid},
      {"an image icon as text", "agent",
       R"({"icon":")" + std::string(R"({\"kind\":\"image\",\"assetId\":\"a\"})") + R"("})", 200, invalid},
      {"an alias with an underscore, beside an unknown member", "agent", R"({"icon":"File_Pen","extra":[1]})", 200,
       valid},
      {"a second valid name keeps the first", "agent", R"({"icon":"folder"})", 200, valid},
      {"the array form on another interaction, padded", "other", R"([" Folder "])", 200, valid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = at.call("POST", "/api/graph/thread-icon", c.token, c.body);
    // An ASSERT here ends the whole test, since the later cases and the rows below depend on what
    // the earlier calls stored.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.answer);
  }
  // What is stored is the resolved name, not the text sent: File_Pen becomes file-edit, and "
  // Folder " loses its padding and capital. Columns are joined by a bar.
  EXPECT_EQ(testing::read_rows(db, "SELECT interaction_node_id,icon FROM thread_icon_proposals ORDER BY 1"),
            (std::vector<std::string>{"1|file-edit", "2|folder"}));

  // The body breaks off after the colon and so is no JSON at all. That gives 400, where readable
  // JSON of the wrong shape gave 422.
  const auto unreadable = at.call("POST", "/api/graph/thread-icon", "agent", R"({"icon":)");
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->status, 400);
}

// A stop sent under the agent's own token ends the completion; the proposal that follows uses the
// same token, so only that ending can explain the refusal.
TEST(ProposeThreadIcon, IsRefusedOnceTheCompletionHasEnded) {
  testing::AuthoringServer at({"--temporal-schema-read", "--temporal-root-current-write"});
  ASSERT_NE(at.server.port, 0) << at.server.process->read_stderr_to_end(1s);
  ASSERT_EQ(at.interaction(5), 1);
  at.mint(1, "agent");
  const auto stopped = at.call(
      "POST", "/api/graph/current/transitions", "agent",
      R"({"expectedRevision":0,"operationKey":"stop-1","transition":{"kind":"stop","reason":"cancelled_by_user"}})");
  ASSERT_TRUE(stopped);
  ASSERT_EQ(stopped->status, 200) << stopped->body;

  // The other test shows that this body is valid, so the refusal cannot come from the icon.
  const auto answer = at.call("POST", "/api/graph/thread-icon", "agent", R"({"icon":"folder"})");
  ASSERT_TRUE(answer);
  // The token's authority ended with the completion, which is judged
  // before the completion's own state.
  EXPECT_EQ(answer->status, 422);
  // The token is still recognised, hence a 422 finding about its authority and not the 401 of an
  // unknown token.
  EXPECT_EQ(answer->body, finding("authority_generation_expired", "authority",
                                  "This completion broker generation is expired or terminal."));
  // The refused proposal must leave no row behind; the count comes back as text.
  EXPECT_EQ(testing::read_rows(at.database(), "SELECT count(*) FROM thread_icon_proposals"),
            (std::vector<std::string>{"0"}));
}

}  // namespace routes_thread_icon_thread_icon_test
}  // namespace vostrek::graph_server
