// The transition routes from both sides and the receipt route, over HTTP
// against the real program with a stand-in visual-assets service: which
// lifecycle operations each path sends, in which order and at which
// generation, and what it answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/control_call.h"
#include "fixtures/current_scenario.h"
#include "fixtures/store_file.h"
#include "support/text/digest.h"

namespace vostrek::graph_server {
namespace routes_current_transitions_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::fail_transition;
using testing::finding;
using testing::layer_transition;
using testing::refusal;
using testing::stop_transition;
using testing::transition_body;

// The server must be started with both switches, and a completion must have been created under
// them, for the transition and receipt routes to work. The last test of this file takes the two
// conditions apart.
const std::vector<std::string> current_switches = {"--temporal-schema-read", "--temporal-root-current-write"};

// Digests in the form the receipts carry them, with the algorithm's name in front. The tests hash
// the expected text themselves, so a change in how a request is serialized shows up as a different
// digest.
std::string sha256(std::string_view text) { return text::sha256_digest("sha256:", text); }

// One interaction with an activated graph token called "agent", on a server that has both switches
// on. The tests follow the asset generation from generation_ onwards, and depend on each call to
// operations() returning only what was logged since the last one.
class CurrentTransitions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s_.ready) << s_.at.server.process->read_stderr_to_end(1s);
    interaction_ = s_.at.interaction(5);
    // Activation answers generation 10 x epoch: the gate starts there.
    generation_ = 10 * s_.at.mint(interaction_, "agent");
    ASSERT_EQ(s_.operations(), std::vector<std::string>{"activate"});
  }

  // A missing completion row gives "none" instead of a crash, so a failed expectation stays
  // readable. Otherwise the result is lifecycle and revision joined by a bar, such as "stopped|1".
  std::string head(std::int64_t interaction) const {
    const auto rows = testing::read_rows(
        s_.at.database(),
        fmt::format("SELECT lifecycle,head_revision FROM completion_states WHERE interaction_node_id={}", interaction));
    return rows.empty() ? "none" : rows.front();
  }

  testing::CurrentScenario s_{current_switches};
  std::int64_t interaction_ = 0;
  std::uint64_t generation_ = 0;
};

TEST_F(CurrentTransitions, AStopPausesCommitsAndFinalizesUnderItsKeysBarrier) {
  // The barrier carries the key byte for byte.
  const std::string key = "stop 1/\"ä\"-x";
  // The key holds a space, a slash, quotes and a letter outside ASCII. It must come back unchanged
  // both in the receipt and in the barrier name, so escaping or trimming it on either way would
  // fail the test.
  const auto answer = s_.transition("agent", transition_body(0, key, stop_transition()));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  const auto receipt = Json::parse(answer->body);
  EXPECT_EQ(receipt["completionId"], interaction_);
  EXPECT_EQ(receipt["revision"], 1);
  EXPECT_EQ(receipt["lifecycle"], "stopped");
  EXPECT_EQ(receipt["currentLayerId"], nullptr);
  EXPECT_EQ(receipt["finalLayerId"], nullptr);
  EXPECT_EQ(receipt["operationKey"], key);
  // The digest covers a compact JSON array of the expected revision and the transition. The
  // operation key is not part of it, so the same request under another key has the same digest.
  EXPECT_EQ(receipt["requestDigest"], sha256(R"([0,{"kind":"stop","reason":"cancelled_by_user"}])"));
  // A stop publishes no layer, so both layer ids are null and the snapshot digest is that of a
  // fixed text instead of a layer's content.
  EXPECT_EQ(receipt["snapshotDigest"], sha256("no-publication"));
  const std::string barrier = fmt::format("transition-{}-{}", interaction_, key);
  // The pause expects the generation set by the activation, and the finalize-revoke the one after
  // it: 10 and then 11 for a first epoch of 1. Both must name the same barrier.
  EXPECT_EQ(s_.operations(),
            (std::vector<std::string>{fmt::format("pause {} {}", barrier, generation_),
                                      fmt::format("finalize-revoke {} {}", barrier, generation_ + 1)}));
  EXPECT_EQ(head(interaction_), "stopped|1");

  // Its fence is complete: a repeat reads the store (where the ended
  // completion refuses the agent's authority) and touches no asset.
  const auto repeated = s_.transition("agent", transition_body(0, key, stop_transition()));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->status, 422);
  EXPECT_EQ(Json::parse(repeated->body)["error"]["code"], "authority_generation_expired");
  EXPECT_EQ(s_.operations(), std::vector<std::string>{});
}

// These requests are well formed, so they get as far as the pause, and the refusal comes only
// afterwards. Each must release its own barrier again, or the completion would stay paused
// although it is still active.
TEST_F(CurrentTransitions, RefusedEndingTransitionsResumeBeforeTheyAnswer) {
  struct Case {
    std::string name;
    std::string key;
    std::string body;
    int status;
    std::string answer;
  };
  // All cases use the same interaction one after another and must leave revision 0 behind. The
  // empty key is refused only behind the fence too, so its barrier is the bare prefix, ending in a
  // hyphen.
  const std::vector<Case> cases = {
      {"a stale revision", "stale", transition_body(5, "stale", stop_transition()), 422,
       finding("stale_revision", "expectedRevision", "Expected revision 5, but the durable current is revision 0.")},
      {"a fail under a graph token", "fail-1", transition_body(0, "fail-1", fail_transition()), 403,
       refusal("forbidden",
               "Completion failure is owned by trusted control and is not available through the model "
               "broker.")},
      {"a reason outside the stop vocabulary", "stop-2", transition_body(0, "stop-2", stop_transition("execution")),
       422, finding("invalid_terminal_reason", "reason", "Terminal reason must be a canonical user-safe reason code.")},
      {"an empty key", "", transition_body(0, "", stop_transition()), 422,
       finding("invalid_operation_key", "operationKey",
               "Operation key must contain 1-200 non-control UTF-8 characters.")},
  };
  std::uint64_t generation = generation_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = s_.transition("agent", c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.answer);
    // Each fence starts at the generation the previous one ended with.
    const std::string barrier = fmt::format("transition-{}-{}", interaction_, c.key);
    EXPECT_EQ(s_.operations(), (std::vector<std::string>{fmt::format("pause {} {}", barrier, generation),
                                                         fmt::format("resume {} {}", barrier, generation + 1)}));
    // A refused transition still moves the generation by two. With a start at 10, the four cases
    // pause at 10, 12, 14 and 16, and resume at 11, 13, 15 and 17.
    generation += 2;
  }
  EXPECT_EQ(head(interaction_), "active|0");
}

// The agent and trusted control reach the same check by different routes. Both must notice that
// the node is no longer a user interaction once the pause has returned, and both must resume under
// their own barrier.
TEST_F(CurrentTransitions, AWriterLostAfterThePauseIsResumedOnBothSides) {
  const auto other = s_.at.interaction(5);
  // While the service pauses, the interaction stops being one.
  const std::string db = s_.at.database();
  s_.script([db](const Json& envelope) -> std::optional<vostrek::testing::ScriptedReply> {
    if (envelope["operation"].value("kind", "") == "pause") {
      // The node is taken from the authority in the envelope, so one script serves both calls and
      // changes only the interaction being paused. The second interaction is still intact when
      // control's request arrives.
      testing::write_sql(db, fmt::format("UPDATE nodes SET kind='concept' WHERE id={}",
                                         envelope["authority"]["interactionNodeId"].get<std::int64_t>()));
    }
    return std::nullopt;
  });
  const std::string lost = refusal("forbidden", "graph writer requires an accepted user-interaction node");

  const auto agent = s_.transition("agent", transition_body(0, "stop-1", stop_transition()));
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->status, 403);
  EXPECT_EQ(agent->body, lost);
  const std::string barrier = fmt::format("transition-{}-stop-1", interaction_);
  EXPECT_EQ(s_.operations(), (std::vector<std::string>{fmt::format("pause {} {}", barrier, generation_),
                                                       fmt::format("resume {} {}", barrier, generation_ + 1)}));

  const auto control = s_.control_transition(other, transition_body(0, "stop-1", stop_transition()));
  ASSERT_TRUE(control);
  EXPECT_EQ(control->status, 403);
  EXPECT_EQ(control->body, lost);
  const std::string control_barrier = fmt::format("control-transition-{}-stop-1", other);
  // No token was minted for this interaction, so no activation has set its generation and its gate
  // begins at 1. The first interaction's generation has no effect on it.
  EXPECT_EQ(s_.operations(), (std::vector<std::string>{fmt::format("pause {} 1", control_barrier),
                                                       fmt::format("resume {} 2", control_barrier)}));
  // Revision 0 is left out of the count because it is where a completion starts. Zero rows above
  // it means that neither of the two refused stops was committed.
  EXPECT_EQ(testing::read_integer(s_.at.database(), "SELECT count(*) FROM current_revisions WHERE revision>0"), 0);
}

// An advance leaves the completion active, so the writer keeps its access and no fence is needed.
// A return ends it, so the artifacts are pinned first and the writer is then paused and revoked.
// Two interactions are used so that each path starts from revision 0.
TEST_F(CurrentTransitions, AnAdvanceOnlyPinsWhileAReturnPinsThenPauses) {
  const auto layer = s_.artifact_response(interaction_, "agent");
  const auto other = s_.at.interaction(5);
  const auto other_generation = 10 * s_.at.mint(other, "other");
  const auto other_layer = s_.artifact_response(other, "other");
  // Submitting each artifact node checked its files once.
  EXPECT_EQ(s_.operations(), (std::vector<std::string>{"check-artifact", "activate", "check-artifact"}));

  const auto advanced = s_.transition("agent", transition_body(0, "advance-1", layer_transition("advance", layer)));
  ASSERT_TRUE(advanced);
  ASSERT_EQ(advanced->status, 200) << advanced->body;
  EXPECT_EQ(Json::parse(advanced->body)["currentLayerId"], layer);
  EXPECT_EQ(Json::parse(advanced->body)["lifecycle"], "active");
  // The single check is the pin. With no pause in the log, the generation does not move, and the
  // agent could go on writing.
  EXPECT_EQ(s_.operations(), std::vector<std::string>{"check-artifact"});

  const auto returned = s_.transition("other", transition_body(0, "return-1", layer_transition("return", other_layer)));
  ASSERT_TRUE(returned);
  ASSERT_EQ(returned->status, 200) << returned->body;
  EXPECT_EQ(Json::parse(returned->body)["finalLayerId"], other_layer);
  const std::string barrier = fmt::format("transition-{}-return-1", other);
  // The check has to come before the pause, and the two fence lines use the second interaction's
  // own generation. The first interaction's activation and advance do not count towards it.
  EXPECT_EQ(s_.operations(),
            (std::vector<std::string>{"check-artifact", fmt::format("pause {} {}", barrier, other_generation),
                                      fmt::format("finalize-revoke {} {}", barrier, other_generation + 1)}));
  // The pinned fingerprint is in the accepted node.
  EXPECT_EQ(testing::read_rows(s_.at.database(),
                               fmt::format("SELECT state,json_extract(artifact,'$.fingerprint') FROM nodes WHERE "
                                           "owner_interaction_id={} AND artifact IS NOT NULL",
                                           other)),
            std::vector<std::string>{"accepted|" + testing::artifact_fingerprint});
}

// Follows one completion from the control side: kinds that are not allowed, a fail, its replay,
// the receipt lookup, and a late stop. The steps build on each other, since the later generations
// and lookups depend on what was committed before.
TEST_F(CurrentTransitions, TrustedControlEndsACompletionAndReadsItsReceiptsBack) {
  struct Refused {
    std::string name;
    std::string body;
  };
  for (const auto& c : std::vector<Refused>{
           {"an advance", transition_body(0, "a", layer_transition("advance", 1))},
           {"a return", transition_body(0, "r", layer_transition("return", 1))},
       }) {
    SCOPED_TRACE(c.name);
    const auto answer = s_.control_transition(interaction_, c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 422);
    EXPECT_EQ(answer->body, refusal("invalid_request", "trusted control may only stop or fail a completion"));
    // Unlike the refusals behind a fence, this one depends only on the kind of transition and
    // comes before any pause. The generation therefore stays where the activation put it, and the
    // fail below starts at generation_.
    EXPECT_EQ(s_.operations(), std::vector<std::string>{});
  }

  const std::string body = transition_body(0, "fail-1", fail_transition());
  const auto failed = s_.control_transition(interaction_, body);
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->status, 200) << failed->body;
  EXPECT_EQ(Json::parse(failed->body)["lifecycle"], "failed");
  const std::string barrier = fmt::format("control-transition-{}-fail-1", interaction_);
  EXPECT_EQ(s_.operations(),
            (std::vector<std::string>{fmt::format("pause {} {}", barrier, generation_),
                                      fmt::format("finalize-revoke {} {}", barrier, generation_ + 1)}));

  // Control still replays a committed key after the end, from the store.
  const auto replayed = s_.control_transition(interaction_, body);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->status, 200);
  EXPECT_EQ(replayed->body, failed->body);
  EXPECT_EQ(s_.operations(), std::vector<std::string>{});

  const std::string digest = sha256(R"([0,{"kind":"fail","reason":"execution"}])");
  // The lookup needs both the key and the digest of the committed request. The digest is built
  // here from the expected revision 0 and the transition, and the body found must equal the first
  // answer exactly.
  const auto found = s_.receipt(interaction_, Json{{"operationKey", "fail-1"}, {"requestDigest", digest}}.dump());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, 200);
  EXPECT_EQ(found->body, failed->body);

  // A new key is refused on the ended completion: fenced, resumed, and no
  // receipt to find afterwards.
  const auto late = s_.control_transition(interaction_, transition_body(1, "stop-2", stop_transition()));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 422);
  EXPECT_EQ(late->body, finding("terminal_completion", "completion",
                                "This completion is terminal and cannot publish more graph work."));
  const std::string late_barrier = fmt::format("control-transition-{}-stop-2", interaction_);
  // The fail used generation_ and generation_ + 1, and its replay sent no operation, so this fence
  // begins at generation_ + 2. It closes with a resume because nothing was committed under the new
  // key.
  EXPECT_EQ(s_.operations(), (std::vector<std::string>{fmt::format("pause {} {}", late_barrier, generation_ + 2),
                                                       fmt::format("resume {} {}", late_barrier, generation_ + 3)}));

  struct Lookup {
    std::string name;
    std::string body;
    int status;
    std::string answer;
  };
  const std::string not_found = refusal("receipt_not_found", "No committed current transition has this operation key.");
  // The key is looked up first and the digest compared after that: a known key with another digest
  // is a conflict, while an unknown key is not found whatever its digest. The last case sends the
  // two fields as an array in order, which the reader also accepts.
  for (const auto& c : std::vector<Lookup>{
           {"another digest", Json{{"operationKey", "fail-1"}, {"requestDigest", "sha256:0"}}.dump(), 409,
            refusal("idempotency_conflict",
                    "This operation key is committed with a different transition request digest.")},
           {"the key of the refused transition", Json{{"operationKey", "stop-2"}, {"requestDigest", digest}}.dump(),
            404, not_found},
           {"a key never used", R"(["never","x"])", 404, not_found},
       }) {
    SCOPED_TRACE(c.name);
    const auto answer = s_.receipt(interaction_, c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.answer);
  }
}

// The commit comes before the finalize-revoke, so a failure in between leaves an ended completion
// with an open fence. Sending the same request again must finish the fence and return the stored
// receipt without a second commit.
TEST_F(CurrentTransitions, AFailedFinalizeRevokeIsSentAgainByTheReplay) {
  std::int64_t interaction = interaction_;
  while (interaction < 42) interaction = s_.at.interaction(5);
  // The fixed id lets the barrier names below be written out. This interaction has no token, so
  // its generations start at 1 and not at ten times an epoch.
  ASSERT_EQ(interaction, 42);
  auto refused_once = std::make_shared<bool>(false);
  s_.script([refused_once](const Json& envelope) -> std::optional<vostrek::testing::ScriptedReply> {
    if (envelope["operation"].value("kind", "") != "finalize-revoke" || *refused_once) return std::nullopt;
    *refused_once = true;
    return testing::VisualAssetsService::status(500, R"({"error":{"code":"busy"}})");
  });

  const std::string body = transition_body(0, "stop-1", stop_transition());
  const auto first = s_.control_transition(42, body);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->body, refusal("visual_assets_unavailable", "Visual assets are temporarily unavailable."));
  EXPECT_EQ(s_.operations(), (std::vector<std::string>{"pause control-transition-42-stop-1 1",
                                                       "finalize-revoke control-transition-42-stop-1 2"}));
  // Committed all the same.
  EXPECT_EQ(head(42), "stopped|1");
  const auto stored = s_.receipt(
      42,
      Json{{"operationKey", "stop-1"}, {"requestDigest", sha256(R"([0,{"kind":"stop","reason":"cancelled_by_user"}])")}}
          .dump());
  ASSERT_TRUE(stored);
  // The receipt can be read although the client was told 503. That makes the lookup a way to find
  // out whether a transition took effect after an unclear answer.
  ASSERT_EQ(stored->status, 200);

  // The replay fences again, at the generation the pause left.
  const auto second = s_.control_transition(42, body);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, stored->body);
  // The first pause moved the generation from 1 to 2, and the refused finalize-revoke did not move
  // it on. The replay therefore pauses at 2 and finalizes at 3.
  EXPECT_EQ(s_.operations(), (std::vector<std::string>{"pause control-transition-42-stop-1 2",
                                                       "finalize-revoke control-transition-42-stop-1 3"}));

  // Now the fence is complete.
  const auto third = s_.control_transition(42, body);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, stored->body);
  EXPECT_EQ(s_.operations(), std::vector<std::string>{});
}

// One request will be committed and the other refused, and both clients hang up during the pause.
// The server must still send the closing operation for each, or a barrier would stay up with no
// one waiting to retry.
TEST_F(CurrentTransitions, AClientThatLeavesDoesNotCutTheFenceShort) {
  const auto other = s_.at.interaction(5);
  s_.script([](const Json& envelope) -> std::optional<vostrek::testing::ScriptedReply> {
    const auto& operation = envelope["operation"];
    if (operation.value("kind", "") != "pause") return std::nullopt;
    // The scripted reply has to report the generation after the expected one, as the closing
    // operation is built on it. The delay keeps both pauses unanswered long enough for the clients
    // to leave.
    return testing::VisualAssetsService::result({{"assetGeneration", operation["expectedGeneration"].get<int>() + 1}})
        .after(300ms);
  });
  // The service has already logged requests from the setup, so the waits below count from here:
  // two more for the pauses, then two more for the operations that close the fences.
  const auto before = s_.service.requests().size();
  {
    // Each client sends and leaves while the pause is still out.
    testing::RawConnection committed(s_.at.server.port);
    committed.send(testing::request_text("POST", "/api/graph/current/transitions",
                                         {"Authorization: Bearer agent", "Content-Type: application/json"},
                                         transition_body(0, "stop-1", stop_transition())));
    testing::RawConnection refused(s_.at.server.port);
    refused.send(testing::request_text(
        "POST", fmt::format("/api/control/interactions/{}/current/transitions", other),
        {"Authorization: Bearer " + std::string(testing::test_control_token), "Content-Type: application/json"},
        transition_body(7, "stop-1", stop_transition())));
    // Both pauses must have arrived before the block ends and closes the connections. Leaving
    // earlier could drop a request before the server had begun its fence, and the test would then
    // prove nothing.
    ASSERT_EQ(s_.service.wait_for(before + 2, 5s).size(), before + 2);
  }
  ASSERT_EQ(s_.service.wait_for(before + 4, 5s).size(), before + 4);

  auto lines = s_.operations();
  // The two fences run side by side, so their lines can arrive in different orders. Sorting makes
  // the comparison stable, at the price of not checking the order within a fence.
  std::sort(lines.begin(), lines.end());
  const std::string mine = fmt::format("transition-{}-stop-1", interaction_);
  const std::string theirs = fmt::format("control-transition-{}-stop-1", other);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       fmt::format("finalize-revoke {} {}", mine, generation_ + 1), fmt::format("pause {} 1", theirs),
                       fmt::format("pause {} {}", mine, generation_), fmt::format("resume {} 2", theirs)}));
  EXPECT_EQ(head(interaction_), "stopped|1");
  // Expected revision 7 does not match the current 0, so this transition was refused after its
  // pause. The resume above is what leaves the completion usable.
  EXPECT_EQ(head(other), "active|0");
}

// No call here carries a token. A malformed body or path must be answered as such, and only a
// request that can be read gets the 401. The server also runs without the temporal switches, so
// the 401 shows that the token is checked before them.
TEST(CurrentTransitionGates, BodiesAndPathsAreReadBeforeTheToken) {
  testing::CurrentScenario s({});
  ASSERT_TRUE(s.ready) << s.at.server.process->read_stderr_to_end(1s);
  const std::string reader = "Failed to deserialize the JSON body into the target type: ";
  const std::string good = transition_body(0, "k", stop_transition());
  struct Case {
    std::string name;
    std::string target;
    std::string body;
    int status;
    std::string answer_start;
  };
  // The cases cover the agent, control, receipt and submission routes. Ids of 0 and below fail as
  // a bad URL with 400 when they are in the path, but as a body error with 422 when they are in
  // the JSON.
  const std::vector<Case> cases = {
      {"an extra member", "/api/graph/current/transitions",
       R"({"expectedRevision":0,"operationKey":"k","transition":{"kind":"stop","reason":"x"},"reason":"x"})", 422,
       reader + "unknown field `reason`, expected one of `expectedRevision`, `operationKey`, `transition`"},
      {"no expected revision", "/api/graph/current/transitions",
       R"({"operationKey":"k","transition":{"kind":"stop","reason":"x"}})", 422,
       reader + "missing field `expectedRevision`"},
      {"an unknown kind", "/api/control/interactions/1/current/transitions",
       R"({"expectedRevision":0,"operationKey":"k","transition":{"kind":"pause"}})", 422,
       reader + "transition: unknown variant `pause`"},
      {"interaction 0", "/api/control/interactions/0/current/transitions", good, 400,
       "Invalid URL: NodeId must be a positive integer"},
      {"a receipt request with a revision", "/api/control/interactions/1/current/receipts",
       R"({"operationKey":"k","requestDigest":"d","revision":1})", 422, reader + "unknown field `revision`"},
      {"a receipt of interaction -3", "/api/control/interactions/-3/current/receipts",
       R"({"operationKey":"k","requestDigest":"d"})", 400, "Invalid URL: NodeId must be a positive integer"},
      {"a submission of node 0", "/api/graph/submit", R"({"nodeId":0})", 422,
       reader + "nodeId: NodeId must be a positive integer"},
      {"a good transition body", "/api/graph/current/transitions", good, 401,
       refusal("unauthorized", "A graph capability token is required.")},
      {"a good control body", "/api/control/interactions/1/current/transitions", good, 401,
       refusal("unauthorized", "A valid bearer token is required.")},
      {"a good submission", "/api/graph/submit", R"([1])", 401,
       refusal("unauthorized", "A graph capability token is required.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = s.at.call("POST", c.target, std::nullopt, c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    // Only the start is compared, so whatever the reader adds after the message, such as a
    // position or further names, is left open. The full body is printed when the comparison fails.
    EXPECT_TRUE(answer->body.starts_with(c.answer_start)) << answer->body;
  }
  EXPECT_EQ(s.operations(), std::vector<std::string>{});
}

// Runs the same three calls first on a server without switches, then on one that has them but with
// a completion from before. The feature name in the answer tells the two refusals apart.
TEST(CurrentTransitionGates, BothSwitchesOfTheServerAndOfTheCompletionAreRequired) {
  testing::CurrentScenario s({});
  ASSERT_TRUE(s.ready) << s.at.server.process->read_stderr_to_end(1s);
  const auto before = s.at.interaction(5);
  s.at.mint(before, "agent");
  ASSERT_EQ(s.operations(), std::vector<std::string>{"activate"});
  const std::string stop = transition_body(0, "stop-1", stop_transition());
  const std::string lookup = R"({"operationKey":"stop-1","requestDigest":"d"})";
  const auto disabled = [](std::string_view feature) {
    return refusal("feature_disabled", fmt::format("Temporal feature {} is disabled.", feature));
  };
  // A fatal assertion in this lambda leaves only the lambda, so the calls after it still run. The
  // missing switch is answered with 404, as if the route did not exist.
  const auto expect = [&](const std::optional<testing::RawResponse>& answer, std::string_view feature) {
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body, disabled(feature));
  };
  expect(s.transition("agent", stop), "root-current-write");
  expect(s.control_transition(before, stop), "root-current-write");
  expect(s.receipt(before, lookup), "schema-read");

  // The completion keeps the switches it was created under.
  s.at.server.restart(current_switches);
  ASSERT_NE(s.at.server.port, 0) << s.at.server.process->read_stderr_to_end(1s);
  // The token is minted again on the restarted server. No activation is logged for it, as the
  // empty operation log below confirms, because the service is no longer registered.
  s.at.mint(before, "agent");
  expect(s.transition("agent", stop), "completion-root-current-write");
  expect(s.control_transition(before, stop), "completion-root-current-write");
  expect(s.receipt(before, lookup), "completion-schema-read");
  EXPECT_EQ(s.operations(), std::vector<std::string>{});

  // No service is registered since the restart: the fence asks nobody.
  const auto after = s.at.interaction(5);
  // This completion was created after the restart and so under both switches, and the same stop
  // now succeeds. The missing service does not block it.
  const auto stopped = s.control_transition(after, stop);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200) << stopped->body;
  // The digest is taken from the answer to the stop, so the lookup is sure to match. The stored
  // receipt must then equal that answer byte for byte.
  const auto found = s.receipt(
      after, Json{{"operationKey", "stop-1"}, {"requestDigest", Json::parse(stopped->body)["requestDigest"]}}.dump());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->body, stopped->body);
  EXPECT_EQ(s.operations(), std::vector<std::string>{});
}

}  // namespace routes_current_transitions_test
}  // namespace vostrek::graph_server
