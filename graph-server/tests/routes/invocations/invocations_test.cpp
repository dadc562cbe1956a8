// The three routes that prepare child completions, from outside: their
// refusals in order (body, feature switch, tokens, the preparation's own),
// a user's durable invocation replayed by its key, an agent's key used by
// four clients at once, and a recursive child that answers its parent.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/authoring_server.h"
#include "fixtures/control_call.h"
#include "fixtures/current_scenario.h"
#include "fixtures/store_file.h"
#include "graph-core/tests/fixtures/published_completion.h"

namespace vostrek::graph_server {
namespace routes_invocations_invocations_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::control_call;
using testing::finding;
using testing::refusal;

// The switches the agent and recursive fixtures start their server with. UserInvocation starts
// without them, so its route is shown to work while provider recursion is off.
const std::vector<std::string> recursion_on{"--temporal-schema-read", "--temporal-root-current-write",
                                            "--temporal-projection-ui", "--temporal-invoke-resolution",
                                            "--temporal-provider-recursion"};

constexpr std::string_view user_route = "/api/control/durable-invocations/prepare";
constexpr std::string_view graph_route = "/api/graph/completions/prepare";
constexpr std::string_view recursive_route = "/api/control/recursive-completions";

// One message answers three bad keys: an empty one, one of 257 bytes and one made of ideographic
// spaces. A key of exactly 256 bytes is accepted.
constexpr std::string_view key_invalid = "Provide a stable nonempty invocation key of at most 256 bytes.";
constexpr std::string_view not_callable = "This completion may invoke only its own native callable actions.";
// Given by two routes: the graph route when the key is absent or null, and the recursive route,
// which takes no key, when the parent still has its contract.
constexpr std::string_view sealed =
    "Sealed completions require a stable invocationKey. Use the durable Invocation preparation API; reuse the same "
    "key to recover the same call.";

// One request and its exact answer. The strings are owned because bodies and answers are formatted
// while the table is built, so a view into them would dangle.
struct Case {
  std::string name;
  std::string body;
  int status;
  std::string answer;
};

using Published = vostrek::testing::PublishedCompletion;

// The fixture knows no store of its own: it writes through these two callbacks, one handing back
// the integer its insert yields, the other running a script. 7 and 70 are the project and thread
// that later requests and rows must name.
Published publish(const std::string& db) {
  return vostrek::testing::publish_completion(
      [&](std::string_view statement) { return testing::insert_row(db, std::string(statement)); },
      [&](std::string_view script) { testing::write_sql(db, std::string(script)); }, 7, 70);
}

// A fresh interaction node as the routes answer it.
std::string child_node(std::int64_t id, std::string_view text, std::optional<std::int64_t> leased = std::nullopt) {
  // Written out as text because answers are compared byte for byte, so member order counts. Title
  // and detail both carry the action's interaction text, quoted and escaped by dump(). A durable
  // call leaves `leased` empty and gets "leasedActionId":null; a recursive child carries the id of
  // the action it answers.
  return fmt::format(R"({{"id":{},"leasedActionId":{},"kind":"user-interaction","icon":"user","title":{},"detail":{},)"
                     R"("state":"accepted"}})",
                     id, leased ? std::to_string(*leased) : "null", Json(std::string(text)).dump(),
                     Json(std::string(text)).dump());
}

// Predicts the id of the next node, so it must be read after the setup has made its nodes and
// before the call under test. Any node inserted in between shifts the prediction by one.
std::int64_t next_node(const std::string& db) { return testing::read_integer(db, "SELECT max(id)+1 FROM nodes"); }

// Also used to foretell an invocation id as the count plus one, which holds while ids run from 1
// without gaps.
std::int64_t count(const std::string& db, std::string_view table) {
  return testing::read_integer(db, fmt::format("SELECT count(*) FROM {}", table));
}

// Rows of every table a preparation writes.
std::string footprint(const std::string& db) {
  // Compared as text before and after a call, so a failure shows which table grew. Being counts,
  // the figures reveal added or removed rows but not changed ones.
  return fmt::format("{} nodes, {} invocations, {} children, {} states, {} contracts", count(db, "nodes"),
                     count(db, "durable_invocations"), count(db, "interaction_input_children"),
                     count(db, "completion_states"), count(db, "completion_contracts"));
}

// An invoke action of the interaction's own from `source` (a node it
// authored), written as its agent would have authored it, in `state`.
std::int64_t own_invoke(const std::string& db, std::int64_t interaction, std::int64_t source, std::int64_t thread,
                        std::string_view state, std::string_view key) {
  // Writes the row directly, which lets a test put an action into a state such as 'stopped'
  // without going through the routes. The format arguments are numbered because the column order
  // differs from theirs: {1} is the thread, {0} the owner. The fixed text 'Ask a helper' is what a
  // prepared child later shows as its title. The returned row id serves as the request's actionId.
  return testing::insert_row(
      db, fmt::format("INSERT INTO actions(project_id,thread_id,owner_interaction_id,state,source_node_id,kind,label,"
                      "client_key,interaction_text) VALUES (NULL,{1},{0},'{2}',{4},'invoke','Ask','{3}',"
                      "'Ask a helper')",
                      interaction, thread, state, key, source));
}

// The durable route called with the control token, against a published completion. `::testing`
// with leading colons is GoogleTest; the plain `testing` used elsewhere is this project's own
// fixture namespace.
class UserInvocation : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test meets a server that never
  // came up. The stderr text is read just when the check fails.
  void SetUp() override {
    ASSERT_FALSE(at_.server.ready_line.empty()) << at_.server.process->read_stderr_to_end(1s);
    published_ = publish(at_.database());
  }

  // Without the token the same route and body are sent bare, so any difference in the answer comes
  // from the missing credential. An empty result means there is no response to inspect; callers
  // check for it before reading the status.
  std::optional<testing::RawResponse> call(std::string_view body, bool with_token = true) const {
    if (with_token) return control_call(at_.server, "POST", user_route, body);
    return at_.call("POST", user_route, std::nullopt, body);
  }

  // `extra` is pasted in just before the closing brace, so it must start with its own comma. The
  // key goes through dump() and arrives as a valid JSON string whatever it contains. Member order
  // matters as well: the error text for an unknown member quotes a column.
  std::string body(std::int64_t action, std::string_view key, std::string_view extra = "") const {
    return fmt::format(R"({{"sourceInteractionNodeId":{},"presentingLayerId":{},"actionId":{},"invocationKey":{}{}}})",
                       published_.source, published_.layer, action, Json(std::string(key)).dump(), extra);
  }

  // GoogleTest builds a new fixture object for each test, so each starts its own server and
  // publishes afresh; the row counts and predicted ids below rely on that.
  testing::AuthoringServer at_{};
  Published published_;
};

// The cases run in order against one store, and later ones depend on earlier ones. The refusals
// ahead of the first success must add no node or invocation, or the ids foretold at the top would
// no longer match.
TEST_F(UserInvocation, RefusalsAndTheReplayAnswerExactly) {
  const auto& p = published_;
  const std::string db = at_.database();
  // Both ids are foretold before any call. The 256-byte key takes `child` and `invocation`; the
  // key "k" then takes the next of each, and its replays must repeat those same numbers.
  const std::int64_t child = next_node(db);
  const std::int64_t invocation = count(db, "durable_invocations") + 1;
  // Column 94 is the end of the name "threadId": 91 fixed characters up to its closing quote plus
  // one digit for each of the three ids. If the fixture ever yields a two-digit id, the expected
  // column moves. The ideographic key is six bytes long, so it is refused for being blank, not for
  // being empty. A replay may drop the presenting layer, but adding answers to a used key is a
  // conflict.
  const std::vector<Case> cases{
      {"an unknown member", body(p.run, "k", R"(,"threadId":70)"), 422,
       "Failed to deserialize the JSON body into the target type: unknown field `threadId`, expected one of "
       "`presentingLayerId`, `sourceInteractionNodeId`, `actionId`, `invocationKey`, `submittedInputs` at line 1 "
       "column 94"},
      {"an empty key", body(p.run, ""), 422, finding("invocation_key_invalid", "invocationKey", key_invalid)},
      {"a key of 257 bytes", body(p.run, std::string(257, 'k')), 422,
       finding("invocation_key_invalid", "invocationKey", key_invalid)},
      {"a key of ideographic spaces", body(p.run, "\u3000\u3000"), 422,
       finding("invocation_key_invalid", "invocationKey", key_invalid)},
      {"an unknown action", body(9999, "k"), 404,
       refusal("action_not_found", "This completion has no accepted action with that identity.")},
      {"an input action", body(p.pick, "k"), 403, refusal("forbidden", not_callable)},
      {"a node that is not an interaction",
       fmt::format(R"({{"sourceInteractionNodeId":{},"actionId":{},"invocationKey":"k"}})", p.node, p.run), 403,
       refusal("forbidden", "graph writer requires an accepted user-interaction node")},
      {"a key of 256 bytes", body(p.run, std::string(256, 'k')), 200,
       fmt::format(R"({{"interactionNode":{},"invocationId":{}}})", child_node(child, "Run the report"), invocation)},
      {"the first call", body(p.run, "k"), 200,
       fmt::format(R"({{"interactionNode":{},"invocationId":{}}})", child_node(child + 1, "Run the report"),
                   invocation + 1)},
      {"its replay", body(p.run, "k"), 200,
       fmt::format(R"({{"interactionNode":{},"invocationId":{}}})", child_node(child + 1, "Run the report"),
                   invocation + 1)},
      {"its replay without a presenting layer",
       fmt::format(R"({{"sourceInteractionNodeId":{},"actionId":{},"invocationKey":"k"}})", p.source, p.run), 200,
       fmt::format(R"({{"interactionNode":{},"invocationId":{}}})", child_node(child + 1, "Run the report"),
                   invocation + 1)},
      {"its key with answers",
       body(p.run, "k",
            fmt::format(R"(,"submittedInputs":[{{"presentingInteractionNodeId":{},)"
                        R"("presentingLayerId":{},"actionId":{},"action":{{)"
                        R"("control":"text","prompt":"Why?"}},"value":{{"text":"because"}}}}])",
                        p.source, p.layer, p.pick)),
       422,
       finding("invocation_key_conflict", "submittedInputs",
               "Recover this invocation's original frozen argument payload.")},
  };
  // A missing answer ends the test, because later cases build on earlier ones; a wrong status or
  // body is recorded and the loop goes on. The trace names the case in the failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = call(c.body);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.answer);
  }
  // This body has just succeeded with the token, so its absence is the one thing that can turn the
  // answer into 401.
  const auto anonymous = call(body(p.run, "k"), false);
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(anonymous->body, refusal("unauthorized", "A valid bearer token is required."));

  // Two calls were made; the replays and refusals added nothing.
  EXPECT_EQ(count(db, "durable_invocations"), 2);
  // The query goes by child, not by key: one row holding "k" shows that the second child belongs
  // to that call and was not recorded twice by the replays.
  EXPECT_EQ(testing::read_rows(db, fmt::format("SELECT invocation_key FROM durable_invocations WHERE "
                                               "child_interaction_node_id={}",
                                               child + 1)),
            std::vector<std::string>{"k"});
}

// The import row covers the project and thread of the published completion. An unknown action
// still answers 404 there, and a known one answers 403, which fixes the order of the two checks.
TEST_F(UserInvocation, AnImportedSourceIsRefusedAfterTheActionLookup) {
  const std::string db = at_.database();
  testing::write_sql(db,
                     "INSERT INTO graph_imports(import_id,source_sha256,project_id,thread_id,created_at) VALUES "
                     "('imported','sha',7,70,'2026-01-01T00:00:00Z')");
  // The trusted writer gives the source its completion scope first.
  const auto unknown = call(body(9999, "k"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404) << unknown->body;
  // Taken after the 404 call, since that call may already have written the source's completion
  // scope. Taken earlier, the comparison would blame those rows on the refused import.
  const auto before = footprint(db);
  const auto imported = call(body(published_.run, "k"));
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->status, 403);
  EXPECT_EQ(imported->body, refusal("forbidden", "User invocation preparation requires trusted native control."));
  EXPECT_EQ(footprint(db), before);
}

// Covers the handover between two routes: one prepares the child node, the other starts an
// interaction on it.
TEST_F(UserInvocation, ThePreparedChildIsClaimedByTheCreationRoute) {
  const auto prepared = call(body(published_.run, "claim"));
  ASSERT_TRUE(prepared);
  ASSERT_EQ(prepared->status, 200) << prepared->body;
  const auto child = Json::parse(prepared->body)["interactionNode"]["id"].get<std::int64_t>();
  // Counted after the preparation, so an equal count at the end means the creation route adopted
  // the prepared node and did not insert another.
  const auto nodes = count(at_.database(), "nodes");
  // The request repeats what the preparation fixed: project 7, thread 70, the action's text, and
  // the source and action the child came from.
  const auto claimed = control_call(
      at_.server, "POST", "/api/control/interactions",
      fmt::format(R"({{"projectId":7,"threadId":70,"text":"Run the report","preparedInteractionNode":{},)"
                  R"("invocation":{{"sourceInteractionNodeId":{},"sourceActionId":{}}},"mintCapability":false}})",
                  child, published_.source, published_.run));
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->status, 200) << claimed->body;
  EXPECT_EQ(Json::parse(claimed->body)["node"]["id"], child);
  EXPECT_EQ(count(at_.database(), "nodes"), nodes);
}

// The graph route called with an agent's capability token. Two interactions share thread 9, each
// with a node of its own, so a test can offer an action that is valid in itself but belongs to the
// other interaction.
class AgentPreparation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(at_.server.ready_line.empty()) << at_.server.process->read_stderr_to_end(1s);
    interaction_ = at_.interaction(9);
    // The token is minted first, because the node is authored through it. Its text, "agent", is
    // what the tests later present to the route.
    part_ = at_.node(interaction_, at_.mint(interaction_, "agent"), "part");
    other_ = at_.interaction(9);
    other_part_ = at_.node(other_, at_.mint(other_, "other"), "part");
  }

  // The token is a parameter here because the cases vary it: the interaction's own, an unknown
  // one, or none at all.
  std::optional<testing::RawResponse> prepare(std::optional<std::string_view> token, std::string_view body) const {
    return at_.call("POST", graph_route, token, body);
  }

  testing::AuthoringServer at_{recursion_on};
  std::int64_t interaction_ = 0;
  std::int64_t part_ = 0;
  std::int64_t other_ = 0;
  std::int64_t other_part_ = 0;
};

TEST_F(AgentPreparation, RefusalsAndAnswersAreExact) {
  const std::string db = at_.database();
  // A draft can be prepared, a stopped action cannot. The foreign action is 'accepted', so its
  // refusal comes from its owner and not from its state.
  const auto draft = own_invoke(db, interaction_, part_, 9, "draft", "draft");
  const auto stopped = own_invoke(db, interaction_, part_, 9, "stopped", "stopped");
  const auto foreign = own_invoke(db, other_, other_part_, 9, "accepted", "foreign");
  // Read after the fixture's nodes exist. Inserting the three actions adds no nodes, so this is
  // the id the first successful call must use.
  const std::int64_t child = next_node(db);
  const std::int64_t invocation = count(db, "durable_invocations") + 1;
  const std::string answer =
      fmt::format(R"({{"interactionNode":{},"invocationId":{}}})", child_node(child, "Ask a helper"), invocation);
  const std::string token = "agent";
  struct TokenCase {
    std::string name;
    std::optional<std::string> token;
    std::string body;
    int status;
    std::string answer;
  };
  // Shape errors come first, then the token, then the preparation's checks. The columns assume
  // one-digit action ids: {"actionId":5,"parentGraphToken" is 32 characters. Several refused calls
  // already send the key "k", yet it later succeeds for the draft, so a refusal does not bind the
  // key. The array form gives the members by position and recovers the same call.
  const std::vector<TokenCase> cases{
      {"an unknown member", token, fmt::format(R"({{"actionId":{},"parentGraphToken":"agent"}})", draft), 422,
       "Failed to deserialize the JSON body into the target type: unknown field `parentGraphToken`, expected "
       "`actionId` or `invocationKey` at line 1 column 32"},
      {"action 0", token, R"({"actionId":0})", 422,
       "Failed to deserialize the JSON body into the target type: actionId: ActionId must be a positive integer at "
       "line 1 column 13"},
      {"an action id as text", token, R"({"actionId":"5"})", 422,
       "Failed to deserialize the JSON body into the target type: actionId: invalid type: string \"5\", expected "
       "i64 at line 1 column 15"},
      {"no token", std::nullopt, fmt::format(R"({{"actionId":{},"invocationKey":"k"}})", draft), 401,
       refusal("unauthorized", "A graph capability token is required.")},
      {"an unknown token", std::string("stranger"), fmt::format(R"({{"actionId":{},"invocationKey":"k"}})", draft), 401,
       refusal("invalid_capability", "This graph capability is unknown or expired.")},
      {"an empty key", token, fmt::format(R"({{"actionId":{},"invocationKey":""}})", draft), 422,
       finding("invocation_key_invalid", "invocationKey", key_invalid)},
      {"a stopped action", token, fmt::format(R"({{"actionId":{},"invocationKey":"k"}})", stopped), 403,
       refusal("forbidden", not_callable)},
      {"another interaction's action", token, fmt::format(R"({{"actionId":{},"invocationKey":"k"}})", foreign), 403,
       refusal("forbidden", not_callable)},
      {"an unknown action", token, R"({"actionId":9999,"invocationKey":"k"})", 404,
       refusal("not_found", "action 9999")},
      {"no key: a recursive completion of a sealed parent", token, fmt::format(R"({{"actionId":{}}})", draft), 422,
       finding("invocation_key_required", "invocationKey", sealed)},
      {"a null key is no key", token, fmt::format(R"({{"actionId":{},"invocationKey":null}})", draft), 422,
       finding("invocation_key_required", "invocationKey", sealed)},
      {"a key", token, fmt::format(R"({{"actionId":{},"invocationKey":"k"}})", draft), 200, answer},
      {"the same key in the array form", token, fmt::format(R"([{},"k"])", draft), 200, answer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The view points into the case's own string, which outlives the call. Both branches must have
    // the optional type, hence the explicit wrapping.
    const auto got = prepare(c.token ? std::optional<std::string_view>(*c.token) : std::nullopt, c.body);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.answer);
  }
  // One row after the whole table: the first keyed call made it, and the array form replayed it.
  EXPECT_EQ(count(db, "durable_invocations"), 1);
}

// Checks that the key holds under concurrency: whichever request arrives first creates the child,
// and the others must recover it, not fail or create their own.
TEST_F(AgentPreparation, FourClientsWithOneKeyGetOneChild) {
  const std::string db = at_.database();
  const auto draft = own_invoke(db, interaction_, part_, 9, "draft", "draft");
  const auto other = own_invoke(db, interaction_, part_, 9, "draft", "other");
  const std::string body = fmt::format(R"({{"actionId":{},"invocationKey":"together"}})", draft);
  // Sized before the threads start. Each thread writes its own element and the vector never grows
  // meanwhile, so the writes need no lock and the references stay valid.
  std::vector<std::optional<testing::RawResponse>> answers(4);
  {
    // Leaving this block destroys the jthreads, which joins them. The answers may be read only
    // after that.
    std::vector<std::jthread> clients;
    for (auto& answer : answers) {
      // `answer` is a reference to a vector element, so the capture reaches that element and stays
      // valid after the loop has moved on.
      clients.emplace_back([&] { answer = prepare("agent", body); });
    }
  }
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(answer->body, answers.front()->body);
  }
  EXPECT_EQ(count(db, "durable_invocations"), 1);
  const Json first = Json::parse(answers.front()->body);
  // The query needs no filter because the table holds a single row, as just checked. It ties the
  // stored child to the one the clients were told about.
  EXPECT_EQ(testing::read_integer(db, "SELECT child_interaction_node_id FROM durable_invocations"),
            first["interactionNode"]["id"].get<std::int64_t>());

  // The key stays bound to its call: another action under it is refused.
  const auto before = footprint(db);
  // `other` is a draft of the same interaction and could be prepared under a key of its own, so
  // the refusal is due to the key alone.
  const auto conflict = prepare("agent", fmt::format(R"({{"actionId":{},"invocationKey":"together"}})", other));
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->status, 422);
  EXPECT_EQ(conflict->body, finding("invocation_key_conflict", "invocationKey",
                                    "Recover the original action and presenting occurrence of this invocation."));
  EXPECT_EQ(footprint(db), before);
}

// No request here carries a token, yet a well-formed body gets 404 and not 401: the switch is
// consulted before the credentials, but after the body is parsed.
TEST(ProviderRecursionSwitch, BothRecursionRoutesAreHiddenWhileItIsOff) {
  testing::AuthoringServer off{};
  ASSERT_FALSE(off.server.ready_line.empty());
  const std::string disabled = refusal("feature_disabled", "Temporal feature provider-recursion is disabled.");
  for (const auto route : {graph_route, recursive_route}) {
    SCOPED_TRACE(route);
    // One body for both routes. The recursive route accepts both members and reaches the switch;
    // the graph route stops at parentGraphToken with 422, so it needs a second, plain body to show
    // the switch.
    const auto answer = off.call("POST", route, std::nullopt, R"({"actionId":5,"parentGraphToken":"x"})");
    ASSERT_TRUE(answer);
    if (route == graph_route) {
      // The graph route's body knows no parent token.
      EXPECT_EQ(answer->status, 422);
      const auto plain = off.call("POST", route, std::nullopt, R"({"actionId":5})");
      ASSERT_TRUE(plain);
      EXPECT_EQ(plain->status, 404);
      EXPECT_EQ(plain->body, disabled);
    } else {
      EXPECT_EQ(answer->status, 404);
      EXPECT_EQ(answer->body, disabled);
    }
  }
}

// A parent completion from before sealed contracts: only such a parent may
// hand an action to a recursive child.
class RecursiveCompletion : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(s_.ready) << s_.at.server.process->read_stderr_to_end(1s); }

  // EXPECT is used because ASSERT cannot stand in a function that returns a value. On failure the
  // result is a null Json, and the callers' get<std::int64_t>() then throws, which ends the test
  // before a bad id is used.
  Json authored(std::string_view token, std::string_view target, const Json& body) {
    const auto answer = s_.at.call("POST", target, token, body.dump());
    EXPECT_TRUE(answer && answer->status == 200) << target << ": " << (answer ? answer->body : "no answer");
    return answer && answer->status == 200 ? Json::parse(answer->body) : Json();
  }

  std::int64_t node(std::string_view token, std::string_view key) {
    return authored(token, "/api/graph/nodes",
                    {{"clientKey", key}, {"icon", "box"}, {"title", "Part"}, {"detail", "A part."}})["node"]["id"]
        .get<std::int64_t>();
  }

  // A layer with one member, placed at (0.5, 0.5). Json::array() is spelled out because empty
  // braces would not give an array, and the extra braces around the placement make a list holding
  // one object.
  std::int64_t layer(std::string_view token, std::string_view key, std::int64_t member) {
    return authored(token, "/api/graph/layers",
                    {{"clientKey", key},
                     {"nodes", {member}},
                     {"edges", Json::array()},
                     {"layout",
                      {{"version", 1},
                       {"edgeShape", "straight"},
                       {"placements", {{{"nodeId", member}, {"x", 0.5}, {"y", 0.5}}}}}}})["layer"]["id"]
        .get<std::int64_t>();
  }

  // Links the interaction's own node to the layer that answers it. The test creates it before the
  // transition that names the same layer. The client key is fixed, so use it once per interaction.
  std::int64_t root_action(std::string_view token, std::int64_t interaction, std::int64_t target) {
    return authored(token, "/api/graph/actions",
                    {{"clientKey", "root"},
                     {"kind", "navigate"},
                     {"relation", "expand"},
                     {"label", "Answer"},
                     {"sourceNodeId", interaction},
                     {"targetLayerId", target}})["action"]["id"]
        .get<std::int64_t>();
  }

  // Forgets the parent's contract, as a store from before contracts had.
  void unseal(std::int64_t interaction) {
    // Both triggers are dropped first so that they cannot act on the delete and update that
    // follow. The row and the digest that marks it must go together, or the store would be half
    // sealed. The triggers stay gone for the rest of the test.
    testing::write_sql(s_.at.database(), fmt::format("DROP TRIGGER completion_contract_delete_guard;"
                                                     "DROP TRIGGER completion_contract_marker_guard;"
                                                     "DELETE FROM completion_contracts WHERE interaction_node_id={0};"
                                                     "UPDATE completion_states SET completion_contract_digest=NULL "
                                                     "WHERE interaction_node_id={0};",
                                                     interaction));
  }

  // Two credentials are in play: the control token goes with the request, while the parent's
  // capability travels in the body. `with_token` removes only the first.
  std::optional<testing::RawResponse> recurse(std::string_view body, bool with_token = true) const {
    if (with_token) return control_call(s_.at.server, "POST", recursive_route, body);
    return s_.at.call("POST", recursive_route, std::nullopt, body);
  }

  testing::CurrentScenario s_{recursion_on};
};

// The parent keeps its contract here, so even a well-formed request ends in a refusal, and one
// footprint taken at the start covers all the cases.
TEST_F(RecursiveCompletion, TheRouteRefusesInOrder) {
  const std::string db = s_.at.database();
  const std::int64_t parent = s_.at.interaction(5);
  const auto part = s_.at.node(parent, s_.at.mint(parent, "parent"), "part");
  const auto action = own_invoke(db, parent, part, 5, "draft", "helper");
  const auto before = footprint(db);
  // The columns again assume a one-digit action id: {"actionId":5} is 14 characters, and [5] is 3.
  // An empty parent token is a valid string, so it passes parsing and fails as an unknown
  // capability with 401, while null already fails as a type with 422.
  const std::vector<Case> cases{
      {"an unknown member", fmt::format(R"({{"actionId":{},"parentGraphToken":"parent","invocationKey":"k"}})", action),
       422,
       "Failed to deserialize the JSON body into the target type: unknown field `invocationKey`, expected `actionId` "
       "or `parentGraphToken` at line 1 column 57"},
      {"no parent token", fmt::format(R"({{"actionId":{}}})", action), 422,
       "Failed to deserialize the JSON body into the target type: missing field `parentGraphToken` at line 1 column "
       "14"},
      {"a null parent token", fmt::format(R"({{"actionId":{},"parentGraphToken":null}})", action), 422,
       "Failed to deserialize the JSON body into the target type: parentGraphToken: invalid type: null, expected a "
       "string at line 1 column 37"},
      {"a short array", fmt::format("[{}]", action), 422,
       "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct "
       "PrepareRecursiveCompletionRequest with 2 elements at line 1 column 3"},
      {"an empty parent token", fmt::format(R"({{"actionId":{},"parentGraphToken":""}})", action), 401,
       refusal("invalid_capability", "This graph capability is unknown or expired.")},
      {"a sealed parent", fmt::format(R"({{"actionId":{},"parentGraphToken":"parent"}})", action), 422,
       finding("invocation_key_required", "invocationKey", sealed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = recurse(c.body);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.answer);
  }
  // With the control token this same body gets as far as the sealed-parent refusal, so the bearer
  // check comes before the preparation. Its message also differs from the one for a bad parent
  // token.
  const auto anonymous = recurse(fmt::format(R"({{"actionId":{},"parentGraphToken":"parent"}})", action), false);
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(anonymous->body, refusal("unauthorized", "A valid bearer token is required."));
  EXPECT_EQ(footprint(db), before);

  // A replaced parent token no longer names the parent.
  s_.at.mint(parent, "parent-2");
  // The same request drew 422 for the sealed parent above. Now it draws 401, so the capability is
  // resolved before the contract is looked at.
  const auto replaced = recurse(fmt::format(R"({{"actionId":{},"parentGraphToken":"parent"}})", action));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->status, 401);
  EXPECT_EQ(replaced->body, refusal("invalid_capability", "This graph capability is unknown or expired."));
}

TEST_F(RecursiveCompletion, TheChildsReturnResolvesTheParentsAction) {
  const std::string db = s_.at.database();
  const std::int64_t parent = s_.at.interaction(5);
  s_.at.mint(parent, "parent");
  // Without this step the recursive call below would be refused with 422, as the previous test
  // shows for a sealed parent.
  unseal(parent);

  // The parent publishes a layer whose node offers an invoke action.
  const std::int64_t part = node("parent", "part");
  const std::int64_t parts = layer("parent", "parts", part);
  // The action names both the node and the layer that shows it, so the layer has to exist first.
  // It has no target yet; the child's return supplies one.
  const std::int64_t invoke = authored("parent", "/api/graph/actions",
                                       {{"clientKey", "help"},
                                        {"kind", "invoke"},
                                        {"label", "Get help"},
                                        {"interactionText", "Help with this part"},
                                        {"sourceNodeId", part},
                                        {"sourceLayerId", parts}})["action"]["id"]
                                  .get<std::int64_t>();
  root_action("parent", parent, parts);
  const auto advanced =
      s_.transition("parent", testing::transition_body(0, "advance", testing::layer_transition("advance", parts)));
  ASSERT_TRUE(advanced && advanced->status == 200) << (advanced ? advanced->body : "no answer");

  // Sent three times unchanged: to create the child, to repeat the call, and after the action is
  // resolved. There is no invocation key, so the action itself identifies the child.
  const std::string request = fmt::format(R"({{"actionId":{},"parentGraphToken":"parent"}})", invoke);
  const std::int64_t expected_child = next_node(db);
  const auto first = recurse(request);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  // Unlike the durable routes, the answer wraps the child in "node", has no invocationId, and
  // names the leasing action in leasedActionId.
  EXPECT_EQ(first->body, fmt::format(R"({{"node":{}}})", child_node(expected_child, "Help with this part", invoke)));
  const auto nodes = count(db, "nodes");
  const auto again = recurse(request);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, first->body);
  EXPECT_EQ(count(db, "nodes"), nodes);
  // The recursive route leaves no durable invocation behind; the link between child and action is
  // the lease.
  EXPECT_EQ(count(db, "durable_invocations"), 0);

  // The child answers through its own token and returns.
  s_.at.mint(expected_child, "child");
  const std::int64_t answer = node("child", "answer");
  const std::int64_t answered = layer("child", "answer", answer);
  root_action("child", expected_child, answered);
  // The returned layer is the one the child's root action points to. This single request both
  // finishes the child and fills in the parent's action, as the next checks show.
  const auto returned =
      s_.transition("child", testing::transition_body(0, "return", testing::layer_transition("return", answered)));
  ASSERT_TRUE(returned);
  ASSERT_EQ(returned->status, 200) << returned->body;
  EXPECT_EQ(Json::parse(returned->body)["lifecycle"], "succeeded");
  // The parent's invoke action now leads to the layer the child authored, which is how the answer
  // reaches the parent.
  EXPECT_EQ(testing::read_integer(db, fmt::format("SELECT target_layer_id FROM actions WHERE id={}", invoke)),
            answered);

  // A resolved action leases no second child.
  const auto after = footprint(db);
  // The answer is still the first one, byte for byte, including "state":"accepted", although the
  // child has since succeeded.
  const auto resolved = recurse(request);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->status, 200) << resolved->body;
  EXPECT_EQ(resolved->body, first->body);
  EXPECT_EQ(footprint(db), after);
}

}  // namespace routes_invocations_invocations_test
}  // namespace vostrek::graph_server
