// Personal presentation from outside: the contract, publishing versions of
// the profile thread and pinning them to interactions, both idempotent and
// refused when the same identity would change, and the two reads of a pin,
// the graph one serving only the caller's own interaction.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/presentation_scene.h"
#include "fixtures/store_file.h"

namespace vostrek::graph_server {
namespace routes_presentation_personal_presentation_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::finding;
using testing::profile_thread;
using testing::refusal;

// A string_view suffices because the route is fixed, but `Case::target` owns its text, so each use
// wraps it in std::string. Pin routes carry an interaction id and come from `pin_route` instead.
constexpr std::string_view versions_route = "/api/control/personal-presentation/versions";
// A marker, not a token: `call` compares the caller with it and switches to the scene's control
// helper, so this text is never sent as a credential.
const std::string control = "<control>";

// One request and its exact answer. The tables below fill it positionally, so the member order is
// part of every test: inserting or swapping members would shift the values of each row.
struct Case {
  std::string name;
  std::string method;
  // A graph token, `control`, or none.
  std::optional<std::string> caller;
  // Kept apart from the caller on purpose: a graph token can be aimed at a control route and the
  // other way round, which is how the 401 rows are written.
  std::string target;
  std::string body;
  int status;
  // The whole body, not a fragment. Findings and refusals are JSON, while an unreadable URL or
  // body is answered with plain text, so this stays a string and is never parsed.
  std::string answer;
};

// Serves both POST, which pins, and GET, which reads the pin. Ids are not checked here, so 0 and
// 999999 can be passed to reach the server's own refusals.
std::string pin_route(std::int64_t interaction) {
  return fmt::format("/api/control/interactions/{}/personal-presentation", interaction);
}
// Doubled braces are fmt's escape for literal ones, so version 7 gives
// {"versionInteractionNodeId":7}. The id starts at column 29, the position that the "version 0"
// rows expect in their error text.
std::string version_body(std::int64_t version) { return fmt::format(R"({{"versionInteractionNodeId":{}}})", version); }

// Expected answer of a publish, the same for the first call and for a replay, so a caller cannot
// tell them apart. The thread is fixed to `profile_thread` because versions are published from
// that one only.
std::string published(std::int64_t version, std::int64_t root) {
  return fmt::format(R"({{"profileThreadId":{},"versionInteractionNodeId":{},"rootLayerId":{}}})", profile_thread,
                     version, root);
}
// Expected answer of a pin, and also the text of the "attachment" member when the pin is read
// back. Member order matters, since it is compared as text.
std::string pinned(std::int64_t interaction, std::int64_t version, std::int64_t root) {
  return fmt::format(R"({{"interactionNodeId":{},"versionInteractionNodeId":{},"rootLayerId":{}}})", interaction,
                     version, root);
}

// One answer for three causes: the node belongs to another thread, its completion was not
// accepted, or it is no interaction at all.
std::string invalid_version() {
  return finding("invalid_personal_presentation_version", "versionInteractionNodeId",
                 "A personal presentation version must identify an accepted completion root in its profile scope.");
}
// Shares its code and field with `invalid_version`; only the message differs. Comparing whole
// bodies is what keeps the two apart in a failing test.
std::string unpublished() {
  return finding("invalid_personal_presentation_version", "versionInteractionNodeId",
                 "A personal presentation version must be published before it can be attached.");
}
std::string retired() {
  return finding("personal_presentation_version_retired", "versionInteractionNodeId",
                 "This personal presentation version is retired.");
}
// Covers an interaction without a pin and, on the control read, a node that does not exist:
// reading does not distinguish them, although pinning an unknown node is refused as not found.
std::string not_attached() {
  return refusal("personal_presentation_not_attached", "This interaction has no personal presentation attachment.");
}
// A control route gives this same answer for a missing token and for a graph token, so a graph
// token gains its holder no more specific reason.
std::string control_refusal() { return refusal("unauthorized", "A valid bearer token is required."); }

class PersonalPresentation : public ::testing::Test {
 protected:
  // GoogleTest skips the test body after a fatal failure here, so no case runs against a server
  // that did not get a port.
  void SetUp() override { ASSERT_NE(scene_.at.server.port, 0); }

  // Picks the credential only; the target goes out as written. The token is a view into
  // `c.caller`, so the case must outlive the call, and it stays empty when the case names no
  // caller.
  std::optional<testing::RawResponse> call(const Case& c) const {
    if (c.caller == control) return scene_.control(c.method, c.target, c.body);
    std::optional<std::string_view> token;
    if (c.caller) token = *c.caller;
    return scene_.graph(c.method, c.target, token, c.body);
  }

  // Cases run in order against the same server and store, so a later row may rely on what an
  // earlier one published or pinned. A missing answer ends this table only: the ASSERT returns
  // from `expect`, and the test itself goes on with its next statement. Wrong statuses and bodies
  // are reported without stopping.
  void expect(const std::vector<Case>& cases) const {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto answer = call(c);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, c.status);
      EXPECT_EQ(answer->body, c.answer);
    }
  }

  // The table name is pasted into the SQL, as a name cannot be bound like a value, so pass
  // literals only.
  std::int64_t count(std::string_view table) const {
    return testing::read_integer(scene_.database(), fmt::format("SELECT count(*) FROM {}", table));
  }

  // GoogleTest builds a new fixture object for every test, so each has its own scene, and pins or
  // direct SQL edits in one test do not reach another.
  testing::PresentationScene scene_;
};

TEST_F(PersonalPresentation, VersionsArePublishedOnceAndNeverChange) {
  auto& s = scene_;
  // A profile interaction whose completion was never submitted.
  const std::int64_t unaccepted = s.profile_interaction("profile-agent-unaccepted");
  // `profile_version` returns the root layer and hands the interaction id back through this
  // argument; the two are different ids and both are needed for the expected answers.
  std::int64_t moved = 0;
  const std::int64_t moved_root = s.profile_version("profile-agent-2", moved);
  std::int64_t later = 0;
  const std::int64_t later_root = s.profile_version("profile-agent-3", later);
  // A row recorded for `moved` under another root layer than its answer's.
  testing::write_sql(s.database(), fmt::format("INSERT INTO personal_presentation_profiles(thread_id) VALUES ({0});"
                                               "INSERT INTO personal_presentation_versions(version_interaction_node_id,"
                                               "profile_thread_id,root_layer_id) VALUES ({1},{0},{2})",
                                               profile_thread, moved, s.earlier.layer));
  (void)moved_root;
  // A profile row exists before the first publish, so the cases below add versions under a profile
  // that is already recorded.
  EXPECT_EQ(count("personal_presentation_profiles"), 1);

  // `later` appears only with refused callers here, so it must still be unpublished afterwards.
  // The column in the unknown member row depends on the fixture: the id starts at column 29, and
  // with a two-digit id the closing quote of "profileThreadId" falls on column 48. A scene that
  // gives `s.version` three digits would move it to 49.
  expect({
      {"the contract", "GET", control, "/api/control/personal-presentation", "", 200, R"({"schemaVersion":1})"},
      {"the contract with a graph token", "GET", "profile-agent", "/api/control/personal-presentation", "", 401,
       control_refusal()},
      {"a version", "POST", control, std::string(versions_route), version_body(s.version), 200,
       published(s.version, s.version_root)},
      {"its replay", "POST", control, std::string(versions_route), version_body(s.version), 200,
       published(s.version, s.version_root)},
      {"its replay in the array form", "POST", control, std::string(versions_route), fmt::format("[{}]", s.version),
       200, published(s.version, s.version_root)},
      {"a version under another root", "POST", control, std::string(versions_route), version_body(moved), 422,
       finding("personal_presentation_version_immutable", "versionInteractionNodeId",
               "A published personal presentation version cannot change identity or scope.")},
      {"an interaction of another thread", "POST", control, std::string(versions_route), version_body(s.earlier.source),
       422, invalid_version()},
      {"an interaction whose completion was not accepted", "POST", control, std::string(versions_route),
       version_body(unaccepted), 422, invalid_version()},
      {"a content node", "POST", control, std::string(versions_route), version_body(s.earlier.node), 422,
       invalid_version()},
      {"version 0", "POST", control, std::string(versions_route), version_body(0), 422,
       "Failed to deserialize the JSON body into the target type: versionInteractionNodeId: NodeId must be a "
       "positive integer at line 1 column 29"},
      {"an unknown member", "POST", control, std::string(versions_route),
       fmt::format(R"({{"versionInteractionNodeId":{},"profileThreadId":1}})", s.version), 422,
       "Failed to deserialize the JSON body into the target type: unknown field `profileThreadId`, expected "
       "`versionInteractionNodeId` at line 1 column 48"},
      {"a graph token", "POST", "profile-agent", std::string(versions_route), version_body(later), 401,
       control_refusal()},
      {"no token", "POST", std::nullopt, std::string(versions_route), version_body(later), 401, control_refusal()},
  });
  // Two rows prove that replays add nothing and that refused requests leave nothing behind.
  // `moved` still has the root written directly above, so the 422 did not overwrite it, and
  // `later` is absent. The order holds because the scene made `s.version` before `moved`.
  EXPECT_EQ(testing::read_rows(s.database(),
                               "SELECT version_interaction_node_id||'|'||root_layer_id||'|'||retired FROM "
                               "personal_presentation_versions ORDER BY version_interaction_node_id"),
            (std::vector<std::string>{fmt::format("{}|{}|0", s.version, s.version_root),
                                      fmt::format("{}|{}|0", moved, s.earlier.layer)}));

  // A retired version is neither published again nor newly pinned, while
  // an earlier pin of it still replays.
  const std::int64_t other = s.interaction(70);
  // The body refused with 401 above is now accepted, so that refusal was about the caller and not
  // the version. The pin on `s.granted` has to be made before the version is retired.
  expect({
      {"another version", "POST", control, std::string(versions_route), version_body(later), 200,
       published(later, later_root)},
      {"pinned", "POST", control, pin_route(s.granted), version_body(later), 200, pinned(s.granted, later, later_root)},
  });
  // Retirement is written straight to the store, with the server running, so the next requests
  // must see the flag as it is now stored.
  testing::write_sql(s.database(), fmt::format("UPDATE personal_presentation_versions SET retired=1 WHERE "
                                               "version_interaction_node_id={}",
                                               later));
  // The same body gets 422 on `other` and 200 on `s.granted`: an existing pin is recognised before
  // retirement counts. Publishing works the other way, and a retired version is refused even as a
  // replay.
  expect({
      {"a retired version published again", "POST", control, std::string(versions_route), version_body(later), 422,
       retired()},
      {"a retired version pinned anew", "POST", control, pin_route(other), version_body(later), 422, retired()},
      {"an earlier pin of it", "POST", control, pin_route(s.granted), version_body(later), 200,
       pinned(s.granted, later, later_root)},
  });
}

TEST_F(PersonalPresentation, AnInteractionPinsOneVersionForGood) {
  auto& s = scene_;
  std::int64_t second = 0;
  const std::int64_t second_root = s.profile_version("profile-agent-2", second);
  // The first row must precede the publish: `s.version` is acceptable as a version, and only the
  // missing publication makes the pin fail. `second` is published too, so later refusals of it
  // cannot be blamed on that.
  expect({
      {"a version never published", "POST", control, pin_route(s.granted), version_body(s.version), 422, unpublished()},
      {"publish it", "POST", control, std::string(versions_route), version_body(s.version), 200,
       published(s.version, s.version_root)},
      {"publish another", "POST", control, std::string(versions_route), version_body(second), 200,
       published(second, second_root)},
  });
  // A child interaction of a durable invocation is pinned like any other.
  const auto child = s.control("POST", "/api/control/durable-invocations/prepare",
                               fmt::format(R"({{"sourceInteractionNodeId":{},"presentingLayerId":{},"actionId":{},)"
                                           R"("invocationKey":"child"}})",
                                           s.earlier.source, s.earlier.layer, s.earlier.run));
  // Checks the answer and its status together, because the parse below needs both; the message
  // prints the body, or says that none came.
  ASSERT_TRUE(child && child->status == 200) << (child ? child->body : "no answer");
  const auto invoked = Json::parse(child->body)["interactionNode"]["id"].get<std::int64_t>();

  // The first pin decides the next two rows: the same version replays, another is refused although
  // published. The child takes `second`, so one interaction's pin does not bind others. An
  // interaction of the profile thread exists but is answered as not found, like a content node.
  // Interaction 0 comes with no token and a broken body, yet gets 400, so the path is read before
  // either.
  expect({
      {"pinned", "POST", control, pin_route(s.granted), version_body(s.version), 200,
       pinned(s.granted, s.version, s.version_root)},
      {"its replay", "POST", control, pin_route(s.granted), version_body(s.version), 200,
       pinned(s.granted, s.version, s.version_root)},
      {"another version on the same interaction", "POST", control, pin_route(s.granted), version_body(second), 422,
       finding("personal_presentation_already_attached", "versionInteractionNodeId",
               "This interaction already pins another personal presentation version.")},
      {"the child of a durable invocation", "POST", control, pin_route(invoked), version_body(second), 200,
       pinned(invoked, second, second_root)},
      {"an interaction of the profile thread", "POST", control, pin_route(s.version), version_body(second), 404,
       refusal("not_found", fmt::format("interaction node {}", s.version))},
      {"a draft content node", "POST", control, pin_route(s.sketch), version_body(second), 404,
       refusal("not_found", fmt::format("interaction node {}", s.sketch))},
      {"a node an interaction owns", "POST", control, pin_route(s.earlier.node), version_body(second), 404,
       refusal("not_found", fmt::format("interaction node {}", s.earlier.node))},
      {"an unknown node", "POST", control, pin_route(999999), version_body(second), 404,
       refusal("not_found", "interaction node 999999")},
      {"interaction 0, before the body", "POST", std::nullopt, pin_route(0), "{", 400,
       "Invalid URL: NodeId must be a positive integer"},
      {"version 0", "POST", control, pin_route(s.bystander), version_body(0), 422,
       "Failed to deserialize the JSON body into the target type: versionInteractionNodeId: NodeId must be a "
       "positive integer at line 1 column 29"},
      {"a graph token", "POST", "agent-bystander", pin_route(s.bystander), version_body(second), 401,
       control_refusal()},
  });
  // Only the two successful pins are stored, and `s.granted` keeps its first version. The child
  // was created after `s.granted`, which gives the order.
  EXPECT_EQ(
      testing::read_rows(s.database(),
                         "SELECT interaction_node_id||'|'||version_interaction_node_id FROM "
                         "personal_presentation_attachments ORDER BY interaction_node_id"),
      (std::vector<std::string>{fmt::format("{}|{}", s.granted, s.version), fmt::format("{}|{}", invoked, second)}));
}

TEST_F(PersonalPresentation, APinIsReadBackWithItsVersionsAcceptedGraph) {
  auto& s = scene_;
  // Stands for a caller outside the thread of `s.granted`. It needs a minted token of its own;
  // without one its read would stop at 401 and say nothing about pins.
  const std::int64_t elsewhere = s.interaction(71);
  s.at.mint(elsewhere, "agent-elsewhere");
  expect({
      {"publish", "POST", control, std::string(versions_route), version_body(s.version), 200,
       published(s.version, s.version_root)},
      {"pin", "POST", control, pin_route(s.granted), version_body(s.version), 200,
       pinned(s.granted, s.version, s.version_root)},
  });

  // Kept for the rest of the test: the graph route must later return exactly these bytes, so both
  // reads are held to one record.
  const auto by_control = s.control("GET", pin_route(s.granted));
  ASSERT_TRUE(by_control);
  ASSERT_EQ(by_control->status, 200) << by_control->body;
  // The record in its own member order: the pin, then the version's graph.
  EXPECT_TRUE(by_control->body.starts_with(R"({"attachment":)" + pinned(s.granted, s.version, s.version_root) +
                                           R"(,"graph":{)"))
      << by_control->body;
  // Parsing loses the member order, as nlohmann's default object sorts its keys, so the order is
  // checked on the raw text first. The member is copied out, because the parsed document is a
  // temporary.
  const Json graph = Json::parse(by_control->body)["graph"];
  // These ids are the version's, not those of `s.granted`: the graph shown is the one that was
  // pinned, not the graph of the interaction that pins it.
  EXPECT_EQ(graph["nodeId"], s.version);
  EXPECT_EQ(graph["rootLayerId"], s.version_root);
  EXPECT_EQ(graph["interaction"]["id"], s.version);

  // The graph route has no id in its path; the token alone selects the interaction, so another
  // interaction's pin cannot be asked for. The control token is passed here as its real text, not
  // as the `control` marker, so that it reaches the graph route and is refused as an unknown
  // capability. Node 0 again gets 400 before the missing token is noticed.
  expect({
      {"the agent of the pinned interaction", "GET", "agent-granted", "/api/graph/personal-presentation", "", 200,
       by_control->body},
      {"another interaction of the thread", "GET", "agent-bystander", "/api/graph/personal-presentation", "", 404,
       not_attached()},
      {"an interaction of another thread", "GET", "agent-elsewhere", "/api/graph/personal-presentation", "", 404,
       not_attached()},
      {"the control route, an interaction without a pin", "GET", control, pin_route(s.bystander), "", 404,
       not_attached()},
      {"the control route, an unknown node", "GET", control, pin_route(999999), "", 404, not_attached()},
      {"the control route with a graph token", "GET", "agent-granted", pin_route(s.granted), "", 401,
       control_refusal()},
      {"the control route, node 0", "GET", std::nullopt, pin_route(0), "", 400,
       "Invalid URL: NodeId must be a positive integer"},
      {"the graph route with the control token", "GET", std::string(testing::test_control_token),
       "/api/graph/personal-presentation", "", 401,
       refusal("invalid_capability", "This graph capability is unknown or expired.")},
      {"the graph route without a token", "GET", std::nullopt, "/api/graph/personal-presentation", "", 401,
       refusal("unauthorized", "A graph capability token is required.")},
  });

  // The graph read checks no authority: while the session map holds the
  // token, an outdated epoch and an ended completion still read the pin,
  // which never changes. A token replaced by another is gone.
  testing::write_sql(s.database(), fmt::format("UPDATE completion_authorities SET authority_epoch=authority_epoch+1 "
                                               "WHERE interaction_node_id={0};"
                                               "UPDATE completion_states SET lifecycle='failed',safe_reason='gone' "
                                               "WHERE interaction_node_id={0}",
                                               s.granted));
  // Done on `elsewhere` so that the token of `s.granted` stays in place for the next read.
  s.at.mint(elsewhere, "agent-elsewhere-again");
  // "agent-elsewhere" was answered 404 before the second mint and gets 401 now: the token is
  // looked up before the pin, and minting again for the same interaction drops the old one.
  expect({
      {"an outdated epoch of an ended completion", "GET", "agent-granted", "/api/graph/personal-presentation", "", 200,
       by_control->body},
      {"a replaced token", "GET", "agent-elsewhere", "/api/graph/personal-presentation", "", 401,
       refusal("invalid_capability", "This graph capability is unknown or expired.")},
  });

  // A pin whose root no longer is its version's answer is a broken store.
  testing::write_sql(s.database(), fmt::format("UPDATE personal_presentation_attachments SET root_layer_id={} WHERE "
                                               "interaction_node_id={}",
                                               s.earlier.layer, s.granted));
  // Comes last because it spoils the pin that the reads above depend on. The attachment now names
  // `s.earlier.layer` while the version still has `s.version_root`; the read compares them and
  // answers 500 instead of returning either graph.
  expect({{"a pin that no longer matches", "GET", control, pin_route(s.granted), "", 500,
           refusal("internal",
                   "graph engine failed: attached personal presentation root no longer matches its "
                   "immutable version")}});
}

}  // namespace routes_presentation_personal_presentation_test
}  // namespace vostrek::graph_server
