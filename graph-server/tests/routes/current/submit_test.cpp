// POST "/api/graph/submit" over HTTP against the real program with a
// stand-in visual-assets service: the pins and the fence around the
// acceptance, the refusals after a resume, and submissions repeated after
// the fence completed or after its finalize-revoke failed.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/current_scenario.h"
#include "fixtures/store_file.h"

namespace vostrek::graph_server {
namespace routes_current_submit_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::finding;
using testing::refusal;

// Without the temporal switches: an accepted output is answered again.
class CompletionSubmission : public ::testing::Test {
 protected:
  // Every test here needs interaction 42 as the current one, because the barrier name and the SQL
  // spell that id out. Interactions are created until that id comes up, and only the last one gets
  // a token. Reading the operations at the end also empties the log, so the activation does not
  // show up in a test's first comparison.
  void SetUp() override {
    ASSERT_TRUE(s_.ready) << s_.at.server.process->read_stderr_to_end(1s);
    while (interaction_ < 42) interaction_ = s_.at.interaction(5);
    ASSERT_EQ(interaction_, 42);
    generation_ = 10 * s_.at.mint(42, "agent");
    ASSERT_EQ(s_.operations(), std::vector<std::string>{"activate"});
  }

  // The two log lines of one complete fence. The pause expects the current generation and moves it
  // up by one, so the closing operation must expect the next: fence("resume", 10) gives "pause
  // complete-42 10" and "resume complete-42 11".
  std::vector<std::string> fence(std::string_view end, std::uint64_t at) const {
    return {fmt::format("pause complete-42 {}", at), fmt::format("{} complete-42 {}", end, at + 1)};
  }

  // Lifecycle and head revision joined by a bar, such as "active|0". The row for interaction 42
  // must exist, since front() on an empty result is undefined.
  std::string lifecycle() const {
    return testing::read_rows(s_.at.database(),
                              "SELECT lifecycle,head_revision FROM completion_states WHERE interaction_node_id=42")
        .front();
  }

  testing::CurrentScenario s_{{}};
  std::int64_t interaction_ = 0;
  std::uint64_t generation_ = 0;
};

// Both refusals are found only after the pause has gone out, so each must be undone by a resume
// before the answer. The completion stays active at revision 0, which lets the second case run
// against the same state as the first.
TEST_F(CompletionSubmission, RefusedAcceptancesAreAnsweredAfterTheResume) {
  const auto draft = s_.at.node(42, generation_ / 10, "a");
  struct Case {
    std::string name;
    std::int64_t node;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"a node of the interaction that is not its root", draft, 403,
       refusal("forbidden", "complete must receive the graph writer's root node")},
      {"no root action yet", 42, 422,
       finding("root_action_count", "interactionNode", "The interaction needs exactly one new root action; found 0.")},
  };
  std::uint64_t generation = generation_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = s_.submit("agent", c.node);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.answer);
    EXPECT_EQ(s_.operations(), fence("resume", generation));
    // The pause and the resume each use up one generation. Starting from 10, the first case logs
    // 10 and 11 and the second must begin at 12.
    generation += 2;
  }
  EXPECT_EQ(lifecycle(), "active|0");
}

TEST_F(CompletionSubmission, AcceptancePinsThenFencesAndARepeatAnswersFromTheStore) {
  const auto layer = s_.artifact_response(42, "agent");
  EXPECT_EQ(s_.operations(), std::vector<std::string>{"check-artifact"});

  const auto first = s_.submit("agent", 42);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  const auto output = Json::parse(first->body);
  EXPECT_EQ(output["nodeId"], 42);
  EXPECT_EQ(output["rootAction"]["state"], "accepted");
  EXPECT_EQ(output["rootLayer"]["layer"]["id"], layer);
  // This is a second check, not the one already read above: the submission checks the artifact
  // again to pin it, and does so before it pauses. The order in the vector is part of what is
  // tested.
  std::vector<std::string> expected = {"check-artifact"};
  for (auto& line : fence("finalize-revoke", generation_)) expected.push_back(line);
  EXPECT_EQ(s_.operations(), expected);
  EXPECT_EQ(lifecycle(), "succeeded|1");

  const auto again = s_.submit("agent", 42);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, first->body);
  // An empty log shows that the repeat neither checked the artifact nor paused again. The equal
  // body and the unchanged revision 1 show that it did not commit a second time.
  EXPECT_EQ(s_.operations(), std::vector<std::string>{});
  EXPECT_EQ(lifecycle(), "succeeded|1");
}

TEST_F(CompletionSubmission, AFailedFinalizeRevokeIsSentAgainByTheNextSubmission) {
  s_.artifact_response(42, "agent");
  s_.operations();
  auto refused_once = std::make_shared<bool>(false);
  s_.script([refused_once](const Json& envelope) -> std::optional<vostrek::testing::ScriptedReply> {
    if (envelope["operation"].value("kind", "") != "finalize-revoke" || *refused_once) return std::nullopt;
    *refused_once = true;
    return testing::VisualAssetsService::status(500, R"({"error":{"code":"busy"}})");
  });

  const auto first = s_.submit("agent", 42);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->body, refusal("visual_assets_unavailable", "Visual assets are temporarily unavailable."));
  std::vector<std::string> expected = {"check-artifact"};
  for (auto& line : fence("finalize-revoke", generation_)) expected.push_back(line);
  EXPECT_EQ(s_.operations(), expected);
  // The 503 reports the failed finalize-revoke, not a failed acceptance: the store has already
  // moved to revision 1. A client therefore has to submit again to complete the fence, not to get
  // its output accepted.
  EXPECT_EQ(lifecycle(), "succeeded|1");

  // Nothing is left to pin once the drafts are accepted.
  const auto second = s_.submit("agent", 42);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->status, 200) << second->body;
  EXPECT_EQ(Json::parse(second->body)["nodeId"], 42);
  // The first pause took the generation from 10 to 11, say, and the refused finalize-revoke left
  // it there. The second fence thus pauses at 11 and finalizes at 12, one step on from the first
  // and not two.
  EXPECT_EQ(s_.operations(), fence("finalize-revoke", generation_ + 1));

  const auto third = s_.submit("agent", 42);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, second->body);
  EXPECT_EQ(s_.operations(), std::vector<std::string>{});
}

TEST_F(CompletionSubmission, AWriterLostAfterThePauseIsResumed) {
  s_.artifact_response(42, "agent");
  s_.operations();
  const std::string db = s_.at.database();
  // The script changes the node before it lets the pause be answered, so the writer is valid when
  // the request comes in and no longer valid once the pause returns. This shows that the writer is
  // checked again behind the fence, and that losing it leads to a resume.
  s_.script([db](const Json& envelope) -> std::optional<vostrek::testing::ScriptedReply> {
    if (envelope["operation"].value("kind", "") == "pause") {
      testing::write_sql(db, "UPDATE nodes SET kind='concept' WHERE id=42");
    }
    return std::nullopt;
  });
  const auto answer = s_.submit("agent", 42);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(answer->body, refusal("forbidden", "graph writer requires an accepted user-interaction node"));
  std::vector<std::string> expected = {"check-artifact"};
  for (auto& line : fence("resume", generation_)) expected.push_back(line);
  EXPECT_EQ(s_.operations(), expected);
  EXPECT_EQ(lifecycle(), "active|0");
}

}  // namespace routes_current_submit_test
}  // namespace vostrek::graph_server
