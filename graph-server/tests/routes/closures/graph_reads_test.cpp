// The agent's plain reads over HTTP, from one graph seen by several
// callers: what each token may read (its own drafts, accepted records of
// its project, nothing of other projects, imported threads or other
// interactions' drafts), the token checks, the end of reading once the
// completion is accepted or its authority replaced (the output alone
// excepted), and the root-current-write switches of the current.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures/authoring_server.h"
#include "fixtures/running_server.h"
#include "routes/closures/read_views.h"
#include "routes/closures/read_world.h"

namespace vostrek::graph_server {
namespace routes_closures_graph_reads_test {

using namespace std::chrono_literals;
using testing::finding;
using testing::refusal;

using View = std::string (*)(const std::string&);

// One GET and its expected answer; there is no method member because run_cases sends nothing else.
struct Case {
  std::string name;
  std::string target;
  std::vector<std::string> headers;
  int status;
  std::string answer;
  // The default is a marker as well as a function: run_cases compares against this pointer to
  // choose a verbatim comparison, which also serves cases that expect a 200 with a known body.
  View view = testing::identity_view;
};

// Returns the entire header list of a request, so a case for a caller without any token passes {}
// instead.
std::vector<std::string> bearer(std::string_view token) { return {"Authorization: Bearer " + std::string(token)}; }

// One of two similar texts: this one also covers a completion that has ended, the shorter "is
// expired." is met only on the output route after acceptance. Comparing whole bodies keeps the two
// causes apart.
const std::string expired_or_terminal =
    finding("authority_generation_expired", "authority", "This completion broker generation is expired or terminal.");
// For a bearer token that is well formed but bound to no completion, the control token included. A
// header that is absent or misspelt gets a different 401.
const std::string unknown_token = refusal("invalid_capability", "This graph capability is unknown or expired.");
// Another interaction's draft, a foreign action and an id that doesn't exist all get this same
// answer, so the action route doesn't reveal which ids are taken.
const std::string no_action = refusal("action_not_found", "This completion has no accepted action with that identity.");
// Given for the caller's own node before acceptance only. The output of any other id, even 999999,
// gets the 403 below, so ownership is decided before existence.
const std::string no_output = refusal("completion_not_found", "This node has no accepted completion output yet.");
const std::string not_own_output = refusal("forbidden", "This capability can only read its completion output.");

// For node 12 the message is "node 12 is not readable by this interaction". Contrast missing(),
// whose message is just "node 12".
std::string unreadable(std::string_view what, std::int64_t id) {
  return refusal("forbidden", fmt::format("{} {} is not readable by this interaction", what, id));
}
std::string missing(std::string_view what, std::int64_t id) {
  return refusal("not_found", fmt::format("{} {}", what, id));
}

// The ids and the switch are printed as JSON text, the lifecycle as a bare word through
// get<std::string>(), which throws if the member is not a string.
std::string state_view(const std::string& body) {
  const auto j = testing::Ordered::parse(body);
  return fmt::format("{{{}}} completion {} {} at {} rootCurrentWrite {}", testing::member_order(j),
                     j["completionId"].dump(), j["lifecycle"].get<std::string>(), j["headRevision"].dump(),
                     j["temporalFeatures"]["rootCurrentWrite"].dump());
}

// Checks the order of the top-level members and whose input it is, but not the contents of the
// contract or the contexts; a change there passes unnoticed.
std::string input_view(const std::string& body) {
  const auto j = testing::Ordered::parse(body);
  return fmt::format("{{{}}} of {}", testing::member_order(j), j["interaction"]["id"].dump());
}

// Prints two member lists, the answer's and the node's own, as in "{node} node 12 draft {...}". A
// field added to a node thus fails here although its value is never printed.
std::string node_view(const std::string& body) {
  const auto j = testing::Ordered::parse(body);
  return fmt::format("{{{}}} node {} {} {{{}}}", testing::member_order(j), j["node"]["id"].dump(),
                     j["node"]["state"].get<std::string>(), testing::member_order(j["node"]));
}

// ASSERT_TRUE leaves this function alone: the cases after a missing answer are skipped, but the
// calling test carries on with its next step.
void run_cases(const testing::ReadWorld& w, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = w.raw("GET", c.target, c.headers);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    // A view is applied to a 200 only, since refusals lack the members it reads. When a success
    // was expected and a refusal comes, the raw body is compared and shown in the failure.
    if (answer->status == 200 && c.view != testing::identity_view) {
      EXPECT_EQ(c.view(answer->body), c.answer) << answer->body;
    } else {
      EXPECT_EQ(answer->body, c.answer);
    }
  }
}

// Every route of the family for one token.
std::vector<std::string> routes_of(std::int64_t interaction, const testing::AuthoredDrafts& drafts) {
  // The order counts: the output route has to stay last, because the acceptance test overwrites
  // the last case built from this list. Pass the drafts of the same interaction, or the ids would
  // belong to another caller.
  return {"/api/graph/current",
          "/api/graph/input",
          fmt::format("/api/graph/nodes/{}", drafts.cover),
          fmt::format("/api/graph/layers/{}", drafts.root_layer),
          fmt::format("/api/graph/actions/{}", drafts.root_action),
          fmt::format("/api/graph/nodes/{}/output", interaction)};
}

// A new world for each test, which matters here because two of the tests accept a completion or
// raise an epoch, and neither is undone.
class GraphReads : public ::testing::Test {
 protected:
  // If the world isn't ready, the test body is not run; the server's stderr is then read for the
  // message, and only then.
  void SetUp() override { ASSERT_TRUE(w_.ready) << w_.s.at.server.process->read_stderr_to_end(1s); }

  testing::ReadWorld w_;
};

// All requests are reads against one unchanged world, so the cases don't depend on their order and
// new ones can be added anywhere.
TEST_F(GraphReads, EachCallerReadsWhatItsScopeShows) {
  const auto& mine = w_.mine;
  const auto& theirs = w_.theirs;
  const auto reader = bearer("reader");
  // The answers differ by kind of record: a foreign or imported node is 403 but a foreign or
  // imported layer is 404, as if it didn't exist. Ids are parsed as signed 64-bit numbers first
  // and tested for being positive second, so +0 fails as not positive, while 9223372036854775808,
  // one above the largest value, fails to parse. A leading + and zeros are accepted: +007 is 7.
  const std::vector<Case> cases{
      // The caller's own drafts.
      {"own draft node", fmt::format("/api/graph/nodes/{}", mine.cover), reader, 200, mine.cover_answer},
      {"own draft layer", fmt::format("/api/graph/layers/{}", mine.root_layer), reader, 200,
       fmt::format("{{layer,nodes,edges,actions}} layer {} draft nodes [{}] actions [{}]", mine.root_layer, mine.cover,
                   mine.onward),
       testing::layer_view},
      {"own draft action", fmt::format("/api/graph/actions/{}", mine.root_action), reader, 404, no_action},
      {"own current", "/api/graph/current", reader, 200,
       fmt::format("{{completionId,lifecycle,headRevision,currentLayerId,finalLayerId,safeReason,temporalFeatures}} "
                   "completion {} active at 0 rootCurrentWrite true",
                   w_.reader),
       state_view},
      {"own input", "/api/graph/input", reader, 200,
       fmt::format("{{completionContract,completionContractStatus,interactionPermissions,interaction,contexts}} of {}",
                   w_.reader),
       input_view},
      {"own output before acceptance", fmt::format("/api/graph/nodes/{}/output", w_.reader), reader, 404, no_output},
      {"+ and leading zeros read the same id", fmt::format("/api/graph/nodes/+00{}/output", w_.reader), reader, 404,
       no_output},
      // Another interaction of the same thread.
      {"neighbour's draft node", fmt::format("/api/graph/nodes/{}", theirs.cover), reader, 403,
       unreadable("node", theirs.cover)},
      {"neighbour's draft layer", fmt::format("/api/graph/layers/{}", theirs.root_layer), reader, 403,
       unreadable("layer", theirs.root_layer)},
      {"neighbour's draft action", fmt::format("/api/graph/actions/{}", theirs.onward), reader, 404, no_action},
      {"neighbour's output", fmt::format("/api/graph/nodes/{}/output", w_.neighbour), reader, 403, not_own_output},
      // Accepted records of the same project, another thread.
      {"earlier accepted node", fmt::format("/api/graph/nodes/{}", w_.earlier.node), reader, 200,
       fmt::format("{{node}} node {} accepted {{clientKey,detail,icon,id,kind,leasedActionId,state,title}}",
                   w_.earlier.node),
       node_view},
      {"earlier accepted layer", fmt::format("/api/graph/layers/{}", w_.earlier.layer), reader, 200,
       fmt::format("{{layer,nodes,edges,actions}} layer {} accepted nodes [{},{}] actions [{},{},{}]", w_.earlier.layer,
                   w_.earlier.node, w_.earlier.other_node, w_.earlier.pick, w_.earlier.tags, w_.earlier.run),
       testing::layer_view},
      {"earlier accepted action, neither owned nor in the output", fmt::format("/api/graph/actions/{}", w_.earlier.run),
       reader, 404, no_action},
      {"an invoked child's accepted node", fmt::format("/api/graph/nodes/{}", w_.child_output.node), reader, 200,
       fmt::format("{{node}} node {} accepted {{clientKey,detail,icon,id,kind,leasedActionId,state,title}}",
                   w_.child_output.node),
       node_view},
      // Another project, and an imported thread.
      {"foreign node", fmt::format("/api/graph/nodes/{}", w_.foreign.node), reader, 403,
       unreadable("node", w_.foreign.node)},
      {"foreign layer", fmt::format("/api/graph/layers/{}", w_.foreign.layer), reader, 404,
       missing("layer", w_.foreign.layer)},
      {"foreign action", fmt::format("/api/graph/actions/{}", w_.foreign.run), reader, 404, no_action},
      {"imported node", fmt::format("/api/graph/nodes/{}", w_.imported.node), reader, 403,
       unreadable("node", w_.imported.node)},
      {"imported layer", fmt::format("/api/graph/layers/{}", w_.imported.layer), reader, 404,
       missing("layer", w_.imported.layer)},
      {"imported interaction's output", fmt::format("/api/graph/nodes/{}/output", w_.imported.source), reader, 403,
       not_own_output},
      // Nothing under the id.
      {"no such node", "/api/graph/nodes/999999", reader, 404, missing("node", 999999)},
      {"no such layer", "/api/graph/layers/999999", reader, 404, missing("layer", 999999)},
      {"no such action", "/api/graph/actions/999999", reader, 404, no_action},
      {"no such node's output", "/api/graph/nodes/999999/output", reader, 403, not_own_output},
      // The neighbour sees the reader as the reader sees it.
      {"reader's draft node for the neighbour", fmt::format("/api/graph/nodes/{}", mine.cover), bearer("neighbour"),
       403, unreadable("node", mine.cover)},
      // Path ids are refused before the token is looked at.
      {"node 0 without a token", "/api/graph/nodes/0", {}, 400, "Invalid URL: NodeId must be a positive integer"},
      {"layer -4 without a token", "/api/graph/layers/-4", {}, 400, "Invalid URL: LayerId must be a positive integer"},
      {"action +0", "/api/graph/actions/+0", reader, 400, "Invalid URL: ActionId must be a positive integer"},
      {"output of 0", "/api/graph/nodes/0/output", {}, 400, "Invalid URL: NodeId must be a positive integer"},
      {"node abc", "/api/graph/nodes/abc", reader, 400, "Invalid URL: Cannot parse `abc` to a `i64`"},
      {"node 1.5", "/api/graph/nodes/1.5", reader, 400, "Invalid URL: Cannot parse `1.5` to a `i64`"},
      {"node with an encoded space", "/api/graph/nodes/%207", reader, 400, "Invalid URL: Cannot parse ` 7` to a `i64`"},
      {"layer beyond 64 bits", "/api/graph/layers/9223372036854775808", reader, 400,
       "Invalid URL: Cannot parse `9223372036854775808` to a `i64`"},
  };
  run_cases(w_, cases);
}

// Each of the six routes is tried with four bad callers, 24 cases in all, so a route added to
// routes_of is covered without further work.
TEST_F(GraphReads, TokensAreCheckedBeforeAnythingIsRead) {
  const std::string unauthorized = refusal("unauthorized", "A graph capability token is required.");
  // The scheme is matched exactly: "bearer" in lower case counts as no token, and so does "Bearer"
  // with nothing after it. All three get the text that asks for a token, not the one for an
  // unknown token.
  const std::vector<std::pair<std::string, std::vector<std::string>>> callers{
      {"no header", {}},
      {"lower-case scheme", {"Authorization: bearer reader"}},
      {"scheme without its blank", {"Authorization: Bearer"}},
  };
  std::vector<Case> cases;
  for (const auto& target : routes_of(w_.reader, w_.mine)) {
    for (const auto& [name, headers] : callers)
      cases.push_back({name + " on " + target, target, headers, 401, unauthorized});
    // The control token is well formed, so it passes the header check and fails at the lookup
    // instead: the rights of the control routes don't extend to the graph routes.
    cases.push_back(
        {"the control token on " + target, target, bearer(testing::test_control_token), 401, unknown_token});
  }
  run_cases(w_, cases);
}

// Acceptance ends the completion's reading but opens its records to others: the reader is refused
// its own cover node while the neighbour, refused the same node before, now gets it as accepted.
TEST_F(GraphReads, AfterAcceptanceOnlyTheOutputAnswersWhileTheEpochHolds) {
  const auto accepted = w_.accept_reader();
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->status, 200) << accepted->body;
  const auto& mine = w_.mine;
  const auto reader = bearer("reader");
  // Built only after acceptance has been asserted, since an output exists from then on; the root
  // action and layer keep the ids that they had as drafts.
  const auto output = fmt::format(
      "{{nodeId,rootAction,rootLayer}} output of {} root action {} "
      "root layer {}",
      w_.reader, mine.root_action, mine.root_layer);
  std::vector<Case> cases;
  // Every route is first expected to be refused, then the last entry, the output, is replaced by
  // its success. This relies on routes_of putting the output at the end.
  for (const auto& target : routes_of(w_.reader, mine))
    cases.push_back({"reader " + target, target, reader, 422, expired_or_terminal});
  cases.back() = {"reader's output",   fmt::format("/api/graph/nodes/{}/output", w_.reader), reader, 200, output,
                  testing::output_view};
  // In the accepted root layer, where the output's walk finds it at once:
  // still refused, the output alone outlives the completion.
  cases.push_back({"reader's accepted onward action", fmt::format("/api/graph/actions/{}", mine.onward), reader, 422,
                   expired_or_terminal});
  // What the acceptance published, the neighbour now reads.
  cases.push_back({"neighbour reads the accepted node", fmt::format("/api/graph/nodes/{}", mine.cover),
                   bearer("neighbour"), 200,
                   fmt::format("{{node}} node {} accepted {{clientKey,detail,icon,id,kind,leasedActionId,state,title}}",
                               mine.cover),
                   node_view});
  // The detail layer is not the root layer, so this shows that acceptance published the deeper
  // layer along with the root, with its one node and no actions.
  cases.push_back({"neighbour reads the accepted layer", fmt::format("/api/graph/layers/{}", mine.detail_layer),
                   bearer("neighbour"), 200,
                   fmt::format("{{layer,nodes,edges,actions}} layer {} accepted nodes [{}] actions []",
                               mine.detail_layer, mine.detail),
                   testing::layer_view});
  // Has to run before the epoch is raised below, because the reader's output is expected to answer
  // 200 only while the old epoch holds.
  run_cases(w_, cases);

  // A cut-over after the end: the output too is refused.
  w_.raise_epoch(w_.reader);
  // The same request that succeeded a moment ago now fails, and with the text that leaves out "or
  // terminal": on this route, being finished is no obstacle, so only the replaced epoch can be the
  // reason.
  run_cases(w_,
            {{"reader's output after a cut-over", fmt::format("/api/graph/nodes/{}/output", w_.reader), reader, 422,
              finding("authority_generation_expired", "authority", "This completion broker generation is expired.")}});
}

// Two steps with different answers for the same token: after the epoch is raised it is still known
// but expired, 422; after a new token is minted for the interaction it is no longer known, 401.
TEST_F(GraphReads, AReplacedEpochExpiresEveryRouteAndARebindingForgetsTheToken) {
  w_.raise_epoch(w_.neighbour);
  std::vector<Case> cases;
  // The output route is among them. For a live completion without an accepted output it would say
  // 404, so the 422 shows that the epoch is checked before the output is looked up.
  for (const auto& target : routes_of(w_.neighbour, w_.theirs)) {
    cases.push_back({"old epoch " + target, target, bearer("neighbour"), 422, expired_or_terminal});
  }
  // Must come before the mint, after which the old token can no longer be answered with 422.
  run_cases(w_, cases);

  w_.s.at.mint(w_.neighbour, "neighbour-2");
  // The cases so far expect 422 and would fail from here on, so the list is emptied and not
  // extended.
  cases.clear();
  for (const auto& target : routes_of(w_.neighbour, w_.theirs)) {
    cases.push_back({"replaced token " + target, target, bearer("neighbour"), 401, unknown_token});
  }
  // The draft is still there and still a draft: neither the raised epoch nor the new token cost
  // the interaction its work, only the old token's access to it.
  cases.push_back({"new token", fmt::format("/api/graph/nodes/{}", w_.theirs.cover), bearer("neighbour-2"), 200,
                   fmt::format("{{node}} node {} draft {{clientKey,detail,icon,id,kind,leasedActionId,state,title}}",
                               w_.theirs.cover),
                   node_view});
  run_cases(w_, cases);
}

// Two switches must both be on, the server's and the one stored with the completion, and each has
// its own refusal. This test starts its own server because it needs one with the switch off, which
// it then restarts.
TEST(GraphCurrentSwitches, TheServersSwitchThenTheCompletionsOwn) {
  testing::AuthoringServer at{};
  // A port of 0 means here that the server didn't come up; the calls below would have nothing to
  // reach.
  ASSERT_NE(at.server.port, 0);
  const auto interaction = at.interaction(5);
  at.mint(interaction, "agent");
  // Asked while the feature is off, an unknown token still gets 401 and not the 404, so the token
  // is checked before the switch.
  const auto bad = at.call("GET", "/api/graph/current", "nobody");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 401);
  EXPECT_EQ(bad->body, unknown_token);
  const auto off = at.call("GET", "/api/graph/current", "agent");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 404);
  EXPECT_EQ(off->body, refusal("feature_disabled", "Temporal feature root-current-write is disabled."));

  // The completion was created while the switch was off and keeps it so.
  at.server.restart({"--temporal-schema-read", "--temporal-root-current-write"});
  // Checked again, since the restart may fail on its own or bring another port.
  ASSERT_NE(at.server.port, 0);
  // The same interaction as before the restart, on purpose: one created now would start under the
  // enabled switch and could not show the stored one.
  at.mint(interaction, "agent");
  const auto created_off = at.call("GET", "/api/graph/current", "agent");
  ASSERT_TRUE(created_off);
  EXPECT_EQ(created_off->status, 404);
  // The refusal now names completion-root-current-write instead of root-current-write, which
  // proves that the server's switch was passed and the completion's own one stopped the read.
  // Comparing the status alone would miss this, as both are 404.
  EXPECT_EQ(created_off->body,
            refusal("feature_disabled", "Temporal feature completion-root-current-write is disabled."));
}

}  // namespace routes_closures_graph_reads_test
}  // namespace vostrek::graph_server
