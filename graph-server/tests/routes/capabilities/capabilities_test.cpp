// Graph capabilities: minting, reminting and revoking tokens, the epochs
// they move in the store, and the graph check refusing replaced tokens.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "graph_server/api/auth.h"
#include "graph_server/routes/capabilities/capabilities.h"
#include "graph/database.h"
#include "graph/interaction_creation.h"
#include "graph/interaction_handle.h"
#include "graph_server/state/server_state.h"
#include "graph_server/state/bridge_slot.h"
#include "fixtures/control_call.h"
#include "fixtures/running_server.h"
#include "fixtures/store_file.h"
#include "graph_server/startup/state_setup.h"
#include "graph_server/state/session_map.h"
#include "support/http/limits.h"
#include "testing/temp_dir.h"

namespace vostrek::graph_server {
namespace routes_capabilities_capabilities_test {

using namespace std::chrono_literals;
using testing::control_call;

// 8-4-4-4-12 lower-case hex digits, version 4, RFC 4122 variant.
bool is_uuid_v4(std::string_view text) {
  // Thirty-two hex digits and four hyphens make 36 characters. Checking this first also makes the
  // fixed indexes 14 and 19 below valid.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The hyphens follow the groups: 8 digits put the first at index 8, and each group of 4 moves
    // the next one on by 5, to 13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth, where
  // the RFC variant leaves 8, 9, a and b as possible digits.
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// Reads the epoch from the store file itself, so the tests see what was persisted and not what the
// server reports.
std::string epoch_sql(int node) {
  return "SELECT authority_epoch FROM completion_authorities WHERE interaction_node_id=" + std::to_string(node);
}

// Creates a plain interaction without a token; answers its node id.
std::int64_t create_interaction(const testing::RunningServer& server, std::string_view text) {
  // Without a minted token the epoch starts at 0, which gives the tests a known base. The text
  // goes into the JSON unescaped, so callers must pass it without quotes or backslashes.
  const auto answer = control_call(server, "POST", "/api/control/interactions",
                                   R"({"threadId":5,"mintCapability":false,"text":")" + std::string(text) + "\"}");
  // EXPECT is used because ASSERT cannot return from a function with a result. The -1 below
  // matches no node id, so the caller's own check fails as well.
  EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
  if (!answer) return -1;
  return nlohmann::json::parse(answer->body)["node"]["id"].get<std::int64_t>();
}

// Follows the stored epochs of two interactions through one server's life. For node 1 the path is
// 0, then 1 on the first mint, 2 on the remint, 3 on the revocation, 4 on a server-made token and
// 5 when that one is revoked.
TEST(GraphCapabilities, RemintAndRevokeAnswerExactlyAndMoveTheStoredEpoch) {
  auto server = testing::RunningServer::start();
  ASSERT_NE(server.port, 0) << server.process->read_stderr_to_end(1s);
  ASSERT_EQ(create_interaction(server, "first"), 1);
  ASSERT_EQ(create_interaction(server, "second"), 2);
  const std::string db = server.database();
  EXPECT_EQ(testing::read_integer(db, epoch_sql(1)), 0);

  // Naming both selectors and naming neither are refused with the same text.
  const std::string exactly_one =
      R"({"error":{"code":"invalid_request","message":"provide exactly one of graphToken or nodeId"}})";
  const std::string conflict =
      R"({"error":{"code":"capability_token_conflict","message":"graphToken is already bound to a different )"
      R"(interaction or capability profile"}})";
  // Revoking something that is not bound is no error: the answer is 200 with a count of 0, and the
  // epoch stays where it was.
  const std::string nothing = R"({"revoked":false,"revokedCount":0})";
  // Both epochs are read after every step, so a step that moved the wrong interaction would be
  // noticed even if its answer were right.
  struct Step {
    const char* name;
    std::string method;
    std::string body;
    int status;
    std::string answer;
    std::int64_t epoch_of_1;  // read back after the step
    std::int64_t epoch_of_2;
  };
  // A successful mint or an effective revocation adds one to the epoch of its own interaction;
  // repeats and refusals add nothing. The repeat of token-a spells out query-v1 and still counts
  // as the same profile, so that is the default. A null graphToken counts as absent. An array in
  // field order works in place of an object, with the profile as a nested array. Revocation
  // ignores an unknown member, while the profile refuses one, at column 59, where the quoted name
  // x ends.
  const Step steps[] = {
      {"first mint", "POST", R"({"node":1,"graphToken":"token-a"})", 200,
       R"({"graphToken":"token-a","authorityEpoch":1})", 1, 0},
      {"the same token and profile again changes nothing", "POST",
       R"({"node":1,"graphToken":"token-a","graphCapabilityProfile":{"search":"query-v1"}})", 200,
       R"({"graphToken":"token-a","authorityEpoch":1})", 1, 0},
      {"the same token with previews", "POST",
       R"({"node":1,"graphToken":"token-a","graphCapabilityProfile":{"search":"query-v1","preview":"enabled"}})", 409,
       conflict, 1, 0},
      {"the token of another interaction", "POST", R"({"node":2,"graphToken":"token-a"})", 409, conflict, 1, 0},
      {"remint to a new token", "POST", R"({"graphToken":"token-b","node":1})", 200,
       R"({"graphToken":"token-b","authorityEpoch":2})", 2, 0},
      {"the replaced token is no longer bound", "DELETE", R"({"graphToken":"token-a"})", 200, nothing, 2, 0},
      {"token and node together", "DELETE", R"({"graphToken":"token-b","node":1})", 422, exactly_one, 2, 0},
      {"neither token nor node", "DELETE", R"({"graphToken":null})", 422, exactly_one, 2, 0},
      {"revoke by node", "DELETE", R"({"node":1,"other":true})", 200, R"({"revoked":true,"revokedCount":1})", 3, 0},
      {"revoke by node twice", "DELETE", R"({"node":1})", 200, nothing, 3, 0},
      {"an empty token", "POST", R"({"node":1,"graphToken":""})", 422,
       R"({"error":{"code":"invalid_request","message":"graphToken must be non-empty"}})", 3, 0},
      {"node zero", "POST", R"({"node":0})", 422,
       "Failed to deserialize the JSON body into the target type: node: NodeId must be a positive integer at line 1 "
       "column 9",
       3, 0},
      {"a node that is no interaction", "POST", R"({"node":99,"graphToken":"token-c"})", 403,
       R"({"error":{"code":"forbidden","message":"graph writer requires an accepted user-interaction node"}})", 3, 0},
      {"the positional form", "POST", R"([2,"token-c",["disabled"]])", 200,
       R"({"graphToken":"token-c","authorityEpoch":1})", 3, 1},
      {"revoke by token", "DELETE", R"(["token-c"])", 200, R"({"revoked":true,"revokedCount":1})", 3, 2},
      {"revoke by a token revoked already", "DELETE", R"({"graphToken":"token-c"})", 200, nothing, 3, 2},
      {"an unknown profile member", "POST", R"({"node":2,"graphCapabilityProfile":{"search":"disabled","x":1}})", 422,
       "Failed to deserialize the JSON body into the target type: graphCapabilityProfile: unknown field `x`, "
       "expected `search` or `preview` at line 1 column 59",
       3, 2},
  };
  // The steps share one server and one store, so they cannot be reordered or removed without
  // recomputing the epochs that follow.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto answer = control_call(server, step.method, "/api/control/capabilities", step.body);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, step.status);
    EXPECT_EQ(answer->body, step.answer);
    EXPECT_EQ(testing::read_integer(db, epoch_sql(1)), step.epoch_of_1);
    EXPECT_EQ(testing::read_integer(db, epoch_sql(2)), step.epoch_of_2);
  }

  // One path, two handlers; other methods are not served there.
  const auto put = control_call(server, "PUT", "/api/control/capabilities", R"({"node":1})");
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->status, 405);
  // The header lists the two methods the path serves, in exactly this form and order.
  EXPECT_EQ(put->header("allow"), "POST,DELETE");

  // Without a control token nothing is looked at.
  const auto refused =
      server.request("DELETE", "/api/control/capabilities", {"Content-Type: application/json"}, R"({"node":1})");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);

  // A server-made token, then its revocation by that token.
  const auto minted = control_call(server, "POST", "/api/control/capabilities", R"({"node":1})");
  ASSERT_TRUE(minted && minted->status == 200);
  const auto parsed = nlohmann::json::parse(minted->body);
  const auto token = parsed["graphToken"].get<std::string>();
  EXPECT_TRUE(is_uuid_v4(token)) << token;
  // One more than the 3 left by the table, which also shows that the refused PUT and the DELETE
  // without a control token moved nothing.
  EXPECT_EQ(parsed["authorityEpoch"], 4);
  // The token differs on each run, so the expected body is rebuilt around the parsed one to check
  // the rest of the text exactly.
  EXPECT_EQ(minted->body, R"({"graphToken":")" + token + R"(","authorityEpoch":4})");
  const auto revoked =
      control_call(server, "DELETE", "/api/control/capabilities", R"({"graphToken":")" + token + "\"}");
  ASSERT_TRUE(revoked.has_value());
  EXPECT_EQ(revoked->body, R"({"revoked":true,"revokedCount":1})");
  // The revocation raised the epoch from 4 to 5, so an authority remembered from before it no
  // longer matches the store.
  EXPECT_EQ(testing::read_integer(db, epoch_sql(1)), 5);

  // Closing its stdin is how the server is told to end; it must then exit by itself with code 0.
  server.process->close_stdin();
  EXPECT_EQ(server.process->wait(), (testing::ExitStatus{0, std::nullopt}));
}

// A completion that has ended accepts no new token but keeps the one it has. The epoch stays at 1
// through the refusal and the repeated mint, and moves to 2 only when the token is revoked.
TEST(GraphCapabilities, AnEndedCompletionKeepsItsTokensAndItsEpoch) {
  auto server = testing::RunningServer::start();
  ASSERT_NE(server.port, 0) << server.process->read_stderr_to_end(1s);
  const auto node = create_interaction(server, "soon stopped");
  ASSERT_EQ(node, 1);
  const std::string db = server.database();
  const auto bound = control_call(server, "POST", "/api/control/capabilities", R"({"node":1,"graphToken":"kept"})");
  ASSERT_TRUE(bound && bound->status == 200) << (bound ? bound->body : "");

  // The state is changed behind the running server's back, so the refusal that follows shows that
  // the store is consulted on each new binding. The author_eligible flag is left alone, which is
  // what later lets the revocation succeed.
  testing::write_sql(db,
                     "UPDATE completion_states SET lifecycle='stopped',safe_reason='user_stopped' "
                     "WHERE interaction_node_id=1");
  // A different token would need a new authority, and the ended completion cannot activate one.
  // Repeating the bound token below needs none and therefore succeeds.
  const auto refused =
      control_call(server, "POST", "/api/control/capabilities", R"({"node":1,"graphToken":"another"})");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 422);
  EXPECT_EQ(refused->body,
            R"({"error":{"code":"terminal_completion","issues":[{"code":"terminal_completion","message":"Only an )"
            R"(active author-eligible completion can activate execution authority.","path":"completion"}],)"
            R"("message":"Only an active author-eligible completion can activate execution authority.",)"
            R"("path":"completion"}})");
  // Still the epoch of the first mint, so the refusal came before anything was raised.
  EXPECT_EQ(testing::read_integer(db, epoch_sql(1)), 1);
  // Still bound: minting it again answers it unchanged.
  const auto again = control_call(server, "POST", "/api/control/capabilities", R"({"node":1,"graphToken":"kept"})");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body, R"({"graphToken":"kept","authorityEpoch":1})");
  // A revocation still cuts the authority over: the row stays author-eligible.
  const auto revoked = control_call(server, "DELETE", "/api/control/capabilities", R"({"node":1})");
  ASSERT_TRUE(revoked.has_value());
  EXPECT_EQ(revoked->body, R"({"revoked":true,"revokedCount":1})");
  EXPECT_EQ(testing::read_integer(db, epoch_sql(1)), 2);
}

// A caller's token is bound only if it can come back to the edge as
// "Authorization: Bearer <token>"; the refusal binds and raises nothing.
TEST(GraphCapabilities, ATokenLongerThanAHeaderValueCanCarryIsRefused) {
  auto server = testing::RunningServer::start();
  ASSERT_NE(server.port, 0) << server.process->read_stderr_to_end(1s);
  ASSERT_EQ(create_interaction(server, "x"), 1);
  // The token is sized by the server's own constant, but the expected message spells out 65526; if
  // the constant changes, that text has to change with it.
  const std::string longest(http::bearer_token_limit, 't');

  // The raw string after the token begins with one more t, which makes the sent token exactly one
  // byte over the limit.
  const auto refused =
      control_call(server, "POST", "/api/control/capabilities", R"({"node":1,"graphToken":")" + longest + R"(t"})");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 422);
  EXPECT_EQ(refused->body,
            R"({"error":{"code":"invalid_request","issues":[{"code":"invalid_request","message":"graphToken must )"
            R"(contain at most 65526 bytes","path":"graphToken"}],"message":"graphToken must contain at most 65526 )"
            R"(bytes","path":"graphToken"}})");
  EXPECT_EQ(testing::read_integer(server.database(), epoch_sql(1)), 0);

  // The same token without the extra byte is accepted, so the limit itself is still allowed. Epoch
  // 1 in the answer confirms that the refused attempt had not used one up.
  const auto bound =
      control_call(server, "POST", "/api/control/capabilities", R"({"node":1,"graphToken":")" + longest + R"("})");
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->status, 200);
  EXPECT_EQ(bound->body, R"({"graphToken":")" + longest + R"(","authorityEpoch":1})");
}

// When the store refuses to raise the epoch, the binding must survive. If the token were dropped
// first, a retry would find nothing to revoke while the stored authority had never moved.
TEST(GraphCapabilities, RevokingAnAuthorityThatIsNotAuthorEligibleIsForbiddenAndKeepsTheToken) {
  auto server = testing::RunningServer::start();
  ASSERT_NE(server.port, 0) << server.process->read_stderr_to_end(1s);
  ASSERT_EQ(create_interaction(server, "x"), 1);
  const auto bound = control_call(server, "POST", "/api/control/capabilities", R"({"node":1,"graphToken":"t"})");
  ASSERT_TRUE(bound && bound->status == 200) << (bound ? bound->body : "no answer");
  // No WHERE clause is needed because this store holds a single interaction.
  testing::write_sql(server.database(), "UPDATE completion_authorities SET author_eligible=0");
  const auto refused = control_call(server, "DELETE", "/api/control/capabilities", R"({"graphToken":"t"})");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body,
            R"({"error":{"code":"forbidden","message":"completion authority is not eligible for broker cutover"}})");
  // Had the first attempt unbound the token, this would answer 200 with revoked false. A second
  // 403 shows that the binding is still there.
  const auto again = control_call(server, "DELETE", "/api/control/capabilities", R"({"graphToken":"t"})");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 403);  // still bound, so the revocation is tried again
}

// In process: the graph check and the graph core's epoch check after a
// rebinding.
class InProcessCapabilities : public ::testing::Test {
 protected:
  // The handlers are called directly on a ServerState, with no HTTP between. A failed open ends
  // the setup before state_ is filled, and GoogleTest then skips the test body, so tests may use
  // state_ without checking it.
  void SetUp() override {
    auto database = graph::GraphDatabase::open_with_index(dir_ / "g.sqlite3", std::make_shared<graph::NoSearchIndex>());
    ASSERT_TRUE(database.has_value());
    state_ = std::make_unique<ServerState>(make_server_state(std::move(*database), "control"));
  }

  // Runs one coroutine to its end on the calling thread. Spawning only queues the work; run then
  // drives it until nothing is left, so the future is ready when get is called. An exception
  // thrown in the coroutine comes out of get.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    auto future = boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
    // A finished run leaves the context stopped, and another run would return at once. The restart
    // is what lets a test call this helper repeatedly.
    io_.restart();
    io_.run();
    return future.get();
  }

  // Creates an interaction in thread 3 without minting, so its epoch is 0 until a test binds a
  // token.
  graph::NodeId interaction() {
    auto created = run(graph::create_interaction_with_invocation_and_context(
        state_->database, {.project = std::nullopt, .thread = graph::ThreadId::unchecked(3), .text = "hi"}));
    EXPECT_TRUE(created) << created.error().display();
    return created->node.id;
  }

  // Goes through the same function that the concurrent test spawns directly. Leaving out the
  // profile gives a default-constructed one.
  std::expected<std::string, ApiError> mint(std::string token, graph::NodeId node,
                                            GraphCapabilityProfile profile = {}) {
    return run(mint_capability_with_profile(*state_, std::move(token), node, profile));
  }

  // Whether the graph core still accepts the authority at `epoch`.
  graph::GraphResult<void> core_accepts(graph::NodeId node, std::uint64_t epoch) {
    return run(authority_check(state_->database, node, epoch));
  }

  // The database handle is taken by value because the coroutine body does not start until the
  // context runs, and its frame then owns what it needs. An authority can be turned down when the
  // writer is made or by the later epoch check; both ways end in the returned error.
  static boost::asio::awaitable<graph::GraphResult<void>> authority_check(graph::GraphDatabase database,
                                                                          graph::NodeId node, std::uint64_t epoch) {
    const graph::CompletionAuthority authority{.interaction = node, .epoch = epoch};
    auto writer = co_await graph::writer_for_completion_authority(database, authority);
    if (!writer) co_return std::unexpected(writer.error());
    auto connection = database.store().acquire_sync();
    if (!connection) co_return std::unexpected(connection.error());
    // The check gets a connection to the store, so it judges the epoch by the stored row and not
    // by the session map.
    co_return writer->scope().require_generation_authority(*connection);
  }

  // Members are destroyed in reverse order: the state with its database goes first, then the
  // context, and the directory object last. Keep dir_ declared before the others.
  vostrek::testing::TempDir dir_{"vostrek-capabilities"};
  boost::asio::io_context io_;
  std::unique_ptr<ServerState> state_;
};

// Binding a second token shuts out the first in two places: its lookup in the session map fails,
// and a copy of its authority taken earlier fails against the store.
TEST_F(InProcessCapabilities, ARebindingLocksTheFormerTokenOutOfGraphRoutesAndTheCore) {
  const auto node = interaction();
  ASSERT_TRUE(mint("first", node));
  const auto first = session_for_token(*state_, "first");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->authority_epoch, 1u);
  EXPECT_TRUE(core_accepts(node, 1));

  // The new binding also carries a different profile, so the comparison below can tell whether the
  // profile was replaced along with the token.
  ASSERT_TRUE(mint("second", node, {.search = GraphSearchCapability::disabled}));
  const auto refused = session_for_token(*state_, "first");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ApiError::make(401, "invalid_capability", "This graph capability is unknown or expired."));
  const auto second = session_for_token(*state_, "second");
  ASSERT_TRUE(second.has_value());
  // The whole authority is compared: same interaction, epoch raised from 1 to 2, and the profile
  // of the second mint.
  EXPECT_EQ(*second,
            (RuntimeAuthority{
                .interaction = node, .authority_epoch = 2, .profile = {.search = GraphSearchCapability::disabled}}));
  // A copy of the first authority kept by a handler fails in the core.
  const auto stale = core_accepts(node, 1);
  ASSERT_FALSE(stale.has_value());
  // The pointer is null if the error is of another kind, so it is asserted before the code is
  // read.
  const auto* finding = stale.error().get_if<graph::GraphError::Validation>();
  ASSERT_NE(finding, nullptr) << stale.error().display();
  EXPECT_EQ(finding->code, "authority_generation_expired");
  EXPECT_TRUE(core_accepts(node, 2));
  // One entry means that the rebinding removed the first token instead of leaving it beside the
  // second.
  EXPECT_EQ(state_->capabilities.sessions->size(), 1u);
}

TEST_F(InProcessCapabilities, AnUnfinishedServiceReplacementStopsEveryMint) {
  const auto node = interaction();
  // Setting the flag directly puts the state where an unfinished replacement would leave it,
  // without running one.
  state_->visual_assets.handoff->phase.recovery_required = true;
  const auto refused = mint("t", node);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 503);
  EXPECT_EQ(refused.error().code, "visual_assets_bridge_recovery_required");
  // No session was added, so the refusal came before the token was bound.
  EXPECT_EQ(state_->capabilities.sessions->size(), 0u);
  EXPECT_TRUE(core_accepts(node, 0));  // the epoch never moved
}

// Four mints for one interaction are started together. Each replaces the one before, so all
// succeed, yet one token and an epoch of 4 remain.
TEST_F(InProcessCapabilities, ConcurrentMintsForOneInteractionLeaveOneToken) {
  const auto node = interaction();
  std::vector<std::future<std::expected<std::string, ApiError>>> pending;
  // Nothing runs during this loop, since the spawned work waits for the context. All four mints
  // are pending when run begins and take turns on this one thread wherever they suspend.
  for (int i = 0; i < 4; ++i) {
    pending.push_back(boost::asio::co_spawn(
        io_, mint_capability_with_profile(*state_, "token-" + std::to_string(i), node, {}), boost::asio::use_future));
  }
  io_.restart();
  io_.run();
  // Being replaced later does not turn a mint into a failure: each caller got its token, even if
  // it was valid only briefly.
  for (auto& future : pending) EXPECT_TRUE(future.get().has_value());
  EXPECT_EQ(state_->capabilities.sessions->size(), 1u);
  // The last one spawned must win, which means the mints take effect in the order they were
  // started. Four mints at one step each bring the epoch from 0 to 4.
  const auto last = session_for_token(*state_, "token-3");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->authority_epoch, 4u);
  EXPECT_TRUE(core_accepts(node, 4));
}

TEST(GraphTokens, AreVersionFourUuidsThatDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto token = generate_graph_token();
    EXPECT_TRUE(is_uuid_v4(token)) << token;
    // The insert reports false for a value already in the set, so a repeat among the 200 tokens
    // fails the test.
    EXPECT_TRUE(seen.insert(token).second);
  }
}

}  // namespace routes_capabilities_capabilities_test
}  // namespace vostrek::graph_server
