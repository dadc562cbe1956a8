// A node's presentation from outside: who may read it and stage a
// replacement (the grant, the reader's project, imported and draft nodes,
// the token's class and authority), what a staging stores, and how it
// holds the package's assets prepared by the visual-assets service.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/presentation_scene.h"
#include "graph/model/authored_detail.h"
#include "fixtures/store_file.h"
#include "fixtures/visual_assets_service.h"
#include "support/text/base64.h"
#include "support/text/digest.h"

namespace vostrek::graph_server {
namespace routes_presentation_node_presentation_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::finding;
using testing::refusal;

constexpr std::string_view control_token = testing::test_control_token;

// The caller: a graph token, the control token, or no authorization.
struct Case {
  std::string name;
  std::string method;
  std::optional<std::string> token;
  std::string target;
  std::string body;
  int status;
  std::string answer;
};

// The id is signed so that the cases can also build paths with 0 and -4, which the route has to
// refuse.
std::string presentation(std::int64_t node) { return fmt::format("/api/graph/nodes/{}/presentation", node); }

// The answer when the node could be a target but this interaction holds no grant for it, for reads
// and stagings alike.
std::string not_granted() { return refusal("forbidden", "This interaction does not authorize the exact operation."); }
// Drafts of others, imported nodes, interaction nodes and ids that do not exist share this answer,
// so it does not tell a caller which of them was met.
std::string not_attached() {
  return refusal("forbidden", "Only a native accepted attached node may receive navigation.");
}
// The answer for a token that is still bound while its authority has run out. A replaced token
// gets a 401 instead.
std::string expired() {
  return finding("authority_generation_expired", "authority",
                 "This completion broker generation is expired or terminal.");
}

// The revision is unsigned here, so the cases with a negative or fractional revision write their
// bodies as literal text.
std::string stage_body(std::uint64_t revision, const Json& package) {
  return Json{{"expectedRevision", revision}, {"authoredDetail", package}}.dump();
}

// An image the service prepares: its package entry and its "prepare-detail"
// answer.
struct Image {
  std::string id;
  std::string bytes;

  // Taken from the bytes at each call, so entry(), detail() and content() agree with one another
  // unless a test edits one of the results.
  std::string digest() const { return text::sha256_hex(bytes); }
  // What the package says about the image. The name is under "id" here and under "assetId" in the
  // service's answer, though both mean the same asset.
  Json entry() const {
    return {{"id", id}, {"digestSha256", digest()}, {"mediaType", "image/png"}, {"representation", "image"}};
  }
  Json detail() const {
    return {{"assetId", id},
            {"digestSha256", digest()},
            {"mediaType", "image/png"},
            {"byteLength", bytes.size()},
            {"provenance", {{"source", "user"}, {"fileName", id + ".png"}}}};
  }
  // The bytes travel apart from the description and are tied to it by the digest, which is what
  // lets a test tamper with the one and keep the other.
  Json content() const {
    return {{"digestSha256", digest()}, {"contentBase64", text::base64_encode(std::string_view(bytes))}};
  }
};

// Details and contents are separate arguments so that a case can reorder, drop or alter entries in
// one list without touching the other.
Json prepared(const std::vector<Json>& details, const std::vector<Json>& contents) {
  return {{"detail", {{"assets", details}}}, {"contents", contents}};
}

// Every test gets a new scene. The members work through it, and the tests read the ids of its
// nodes and actions from it instead of assuming numbers.
class NodePresentation : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(scene_.at.server.port, 0); }

  // Sends the cases in order and compares status and exact body. A missing answer ends this helper
  // and skips the cases after it, but the calling test goes on.
  void expect(const std::vector<Case>& cases) const {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Stays empty when the case has no token, which is different from sending an empty one. The
      // view points into the case, which outlives the call.
      std::optional<std::string_view> token;
      if (c.token) token = *c.token;
      const auto answer = scene_.graph(c.method, c.target, token, c.body);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, c.status);
      EXPECT_EQ(answer->body, c.answer);
    }
  }

  // One line for each staged replacement: interaction, node, expected revision, number of assets
  // and first asset id. json_extract gives NULL for an empty list, and NULL would swallow the
  // whole joined line, so COALESCE puts "-" in its place.
  std::vector<std::string> pending() const {
    return testing::read_rows(scene_.database(),
                              "SELECT interaction_node_id||'|'||node_id||'|'||expected_revision||'|'||"
                              "json_array_length(assets)||'|'||COALESCE(json_extract(assets,'$[0].assetId'),'-')"
                              " FROM pending_node_presentations ORDER BY node_id");
  }

  testing::PresentationScene scene_;
};

// The granted read comes first and shows what a reader may see. The refusals after it then vary
// the node, the interaction and the token.
TEST_F(NodePresentation, ReadsAnswerByGrantScopeAndProvenance) {
  const auto& s = scene_;
  const auto read = scene_.graph("GET", presentation(s.earlier.node), "agent-granted");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->status, 200) << read->body;
  // Every object of the answer, nested ones included, has sorted members.
  const Json answer = Json::parse(read->body);
  // Json keeps object members sorted and dump() writes no spaces, so an equal text proves the
  // order at every depth.
  EXPECT_EQ(read->body, answer.dump());
  EXPECT_EQ(answer["revision"], 0);
  EXPECT_EQ(answer["node"]["id"], s.earlier.node);
  EXPECT_EQ(answer["node"]["clientKey"], "first");
  // value() gives the null default when the member is missing, so an absent and a null
  // authoredDetail both pass.
  EXPECT_EQ(answer["node"].value("authoredDetail", Json()), nullptr);
  std::vector<std::int64_t> actions;
  for (const auto& action : answer["actions"]) actions.push_back(action["id"].get<std::int64_t>());
  // Accepted actions and the reader's own draft; the other node's none.
  ASSERT_EQ(actions, (std::vector<std::int64_t>{s.earlier.pick, s.earlier.tags, s.earlier.run, s.more}));
  EXPECT_EQ(answer["actions"][3]["state"], "draft");

  expect({
      {"a node the interaction was not granted", "GET", "agent-granted", presentation(s.earlier.other_node), "", 403,
       not_granted()},
      {"an attached node of another project", "GET", "agent-granted", presentation(s.foreign.node), "", 403,
       refusal("forbidden", fmt::format("node {} is not readable by this interaction", s.foreign.node))},
      {"an accepted node of an imported thread", "GET", "agent-granted", presentation(s.imported.node), "", 403,
       not_attached()},
      {"a draft node of another interaction", "GET", "agent-granted", presentation(s.sketch), "", 403, not_attached()},
      {"an interaction node", "GET", "agent-granted", presentation(s.granted), "", 403, not_attached()},
      {"a node that does not exist", "GET", "agent-granted", presentation(999999), "", 403, not_attached()},
      {"another interaction of the same thread", "GET", "agent-bystander", presentation(s.earlier.node), "", 403,
       not_granted()},
      {"no token", "GET", std::nullopt, presentation(s.earlier.node), "", 401,
       refusal("unauthorized", "A graph capability token is required.")},
      {"the control token", "GET", std::string(control_token), presentation(s.earlier.node), "", 401,
       refusal("invalid_capability", "This graph capability is unknown or expired.")},
      {"id 0, before the token", "GET", std::nullopt, presentation(0), "", 400,
       "Invalid URL: NodeId must be a positive integer"},
      {"id -4", "GET", "agent-granted", presentation(-4), "", 400, "Invalid URL: NodeId must be a positive integer"},
  });
}

// The table goes through the refusals first and checks that none of them stored anything. Only
// then are two valid replacements staged.
TEST_F(NodePresentation, StagingChecksBodyCallerAndRulesBeforeStoringTheReplacement) {
  const auto& s = scene_;
  const Json plain = s.replacement();
  const std::string first = presentation(s.earlier.node);
  Json without_more = plain;
  // Takes out the fourth mount, which is the control of the draft action s.more. The old seal is
  // removed and a new one computed, so the package is refused for the missing control and not for
  // a broken seal.
  without_more["mounts"].erase(3);
  without_more.erase("integritySha256");
  without_more["integritySha256"] = graph::authored_detail_integrity(without_more);
  // The literal bodies below are refused at fixed columns: the unknown name ends at 54, -1 at 22
  // and 1.5 at 23. The first three go out without a token and still get 422, so the body is read
  // before the caller is checked.
  const std::string stale =
      "The node presentation changed. Reread its presentation and actions, then repair the full replacement.";

  expect({
      {"an unknown member, before the token", "POST", std::nullopt, first,
       R"({"expectedRevision":0,"authoredDetail":null,"revision":0})", 422,
       "Failed to deserialize the JSON body into the target type: unknown field `revision`, expected "
       "`expectedRevision` or `authoredDetail` at line 1 column 54"},
      {"a negative revision", "POST", std::nullopt, first, R"({"expectedRevision":-1,"authoredDetail":null})", 422,
       "Failed to deserialize the JSON body into the target type: expectedRevision: invalid value: integer `-1`, "
       "expected u64 at line 1 column 22"},
      {"a fractional revision", "POST", std::nullopt, first, R"({"expectedRevision":1.5,"authoredDetail":null})", 422,
       "Failed to deserialize the JSON body into the target type: expectedRevision: invalid type: floating point "
       "`1.5`, expected u64 at line 1 column 23"},
      {"no package", "POST", "agent-granted", first, R"({"expectedRevision":0})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `authoredDetail` at line 1 column 22"},
      {"a null package", "POST", "agent-granted", first, R"({"expectedRevision":0,"authoredDetail":null})", 422,
       finding("authored_detail_invalid", "authoredDetail",
               "Authored Node Detail must be one canonical package object.")},
      {"a revision the node does not have", "POST", "agent-granted", first, stage_body(1, plain), 422,
       finding("stale_presentation_revision", "expectedRevision", stale)},
      {"the new action left without a control", "POST", "agent-granted", first, stage_body(0, without_more), 422,
       finding("attached_action_binding_required", "authoredDetail.mounts",
               fmt::format("Replacement must expose preserved or new action {} with its exact identity and kind.",
                           s.more))},
      {"an interaction that added no navigation there", "POST", "agent-bystander", first, stage_body(0, plain), 403,
       not_granted()},
      {"a node of an imported thread", "POST", "agent-granted", presentation(s.imported.node), stage_body(0, plain),
       403, not_attached()},
      {"assets while no visual-assets service is registered", "POST", "agent-granted", first,
       stage_body(0, s.replacement(Json::array({Image{"photo", "photo bytes"}.entry()}))), 503,
       refusal("visual_assets_unavailable", "Visual assets are temporarily unavailable.")},
      {"the control token", "POST", std::string(control_token), first, stage_body(0, plain), 401,
       refusal("invalid_capability", "This graph capability is unknown or expired.")},
  });
  // Checked before the valid stagings, while an entry could only come from one of the refused
  // requests.
  EXPECT_EQ(pending(), std::vector<std::string>{});

  // Without assets nothing is prepared, so no service is needed; staging
  // again (here in the array form) replaces the row.
  expect({
      {"a replacement without assets", "POST", "agent-granted", first, stage_body(0, plain), 200, R"({"staged":true})"},
      {"the same in the array form", "POST", "agent-granted", first, Json::array({0, plain}).dump(), 200,
       R"({"staged":true})"},
  });
  // Two successful stagings leave one line, ending in "0|0|-": expected revision 0, no assets, no
  // first asset.
  EXPECT_EQ(pending(), std::vector<std::string>{fmt::format("{}|{}|0|0|-", s.granted, s.earlier.node)});
  // An empty list is stored as "[]" and not as NULL, so json_array_length can count it as 0.
  EXPECT_EQ(testing::read_rows(s.database(), "SELECT assets FROM pending_node_presentations"),
            std::vector<std::string>{"[]"});

  // The node itself waits for the completion's current to move on.
  const auto read = scene_.graph("GET", first, "agent-granted");
  ASSERT_TRUE(read);
  const Json answer = Json::parse(read->body);
  EXPECT_EQ(answer["revision"], 0);
  EXPECT_EQ(answer["node"].value("authoredDetail", Json()), nullptr);
}

// The request itself stays valid throughout, and only the authority behind it changes. Each way of
// losing it is tried for a read and for a staging.
TEST_F(NodePresentation, AReplacedOrEndedAuthorityNeitherReadsNorStages) {
  const auto& s = scene_;
  const std::string first = presentation(s.earlier.node);
  const std::string body = stage_body(0, s.replacement());
  // This 401 belongs to a token that is no longer known. The later cases use a known token whose
  // authority is out of date and expect expired() with 422.
  const std::string unknown = refusal("invalid_capability", "This graph capability is unknown or expired.");
  // A second token for the same interaction takes the first one's place.
  scene_.at.mint(s.granted, "agent-granted-again");
  expect({
      {"read with the replaced token", "GET", "agent-granted", first, "", 401, unknown},
      {"stage with the replaced token", "POST", "agent-granted", first, body, 401, unknown},
  });
  // The new token can read the same node, so the refusals above are due to the replaced token and
  // not to the grant.
  const auto current = scene_.graph("GET", first, "agent-granted-again");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->status, 200) << current->body;

  // The token is still bound, but its epoch is no longer the completion's.
  testing::write_sql(s.database(), fmt::format("UPDATE completion_authorities SET authority_epoch=authority_epoch+1 "
                                               "WHERE interaction_node_id={}",
                                               s.granted));
  expect({
      {"read under an outdated epoch", "GET", "agent-granted-again", first, "", 422, expired()},
      {"stage under an outdated epoch", "POST", "agent-granted-again", first, body, 422, expired()},
  });
  // Puts the epoch back so that the ended completion is tested by itself. With the epoch still
  // raised, the next cases would get the same answer whatever the lifecycle says.
  testing::write_sql(s.database(), fmt::format("UPDATE completion_authorities SET authority_epoch=authority_epoch-1 "
                                               "WHERE interaction_node_id={}",
                                               s.granted));
  testing::write_sql(s.database(), fmt::format("UPDATE completion_states SET lifecycle='failed',safe_reason='gone' "
                                               "WHERE interaction_node_id={}",
                                               s.granted));
  expect({
      {"read once the completion ended", "GET", "agent-granted-again", first, "", 422, expired()},
      {"stage once the completion ended", "POST", "agent-granted-again", first, body, 422, expired()},
  });
  // Three stagings were refused in this test, and none of them may leave an entry.
  EXPECT_EQ(pending(), std::vector<std::string>{});
}

// The same package is sent each time while the service's answer changes, so the outcome depends on
// the preparation alone. Counting the service's calls shows which requests got that far.
TEST_F(NodePresentation, StagingHoldsTheServicesPreparedAssetsAgainstThePackage) {
  const auto& s = scene_;
  testing::VisualAssetsService service;
  const auto registered = service.register_with(s.at.server, 3);
  ASSERT_TRUE(registered && registered->status == 200) << (registered ? registered->body : "no answer");

  // PNG bytes: the service's preparations are checked against their media type.
  const std::string png = "\x89PNG\r\n\x1a\n";
  // Both images are 8 + 11 = 19 bytes long, so a mix-up between them shows in the id, digest or
  // content, not in the length.
  const Image photo{"photo", png + "photo bytes"};
  const Image chart{"chart", png + "chart bytes"};
  // The package lists photo before chart, and the prepared assets are held against that order.
  const Json package = s.replacement(Json::array({photo.entry(), chart.entry()}));
  std::optional<Json> answer;
  // The closure refers to "answer" and reads it at each request, so assigning a new value between
  // cases changes the next reply. Operations of other kinds get no scripted reply from it.
  service.script([&answer](const Json& envelope) -> std::optional<vostrek::testing::ScriptedReply> {
    if (envelope["operation"].value("kind", "") != "prepare-detail" || !answer) return std::nullopt;
    return testing::VisualAssetsService::result(*answer);
  });
  // Counts by kind, because the service may record other operations as well. The comparison adds 1
  // when it holds and 0 otherwise.
  auto prepare_details = [&service] {
    std::size_t count = 0;
    for (const auto& operation : service.operations()) count += operation.value("kind", "") == "prepare-detail";
    return count;
  };

  const std::string first = presentation(s.earlier.node);
  const std::string body = stage_body(0, package);
  Json tampered = chart.content();
  // One letter differs and the length stays 19, while the digest is still the one of the true
  // bytes. Only hashing the content reveals the change.
  tampered["contentBase64"] = text::base64_encode(std::string_view(png + "chart bytez"));
  // Each service answer is paired with the outcome it should lead to. Order, completeness and
  // bytes are judged as findings with 422, but an answer lacking its asset list counts as the
  // service being unavailable, with 503.
  const std::vector<std::pair<Json, Case>> cases = {
      {prepared({chart.detail(), photo.detail()}, {photo.content(), chart.content()}),
       {"assets prepared in another order", "POST", "agent-granted", first, body, 422,
        finding("authored_detail_asset_snapshot_mismatch", "authoredDetail.assets",
                "Prepared assets must match the full replacement package.")}},
      {prepared({photo.detail()}, {photo.content()}),
       {"an asset left out", "POST", "agent-granted", first, body, 422,
        finding("authored_detail_asset_snapshot_mismatch", "authoredDetail.assets",
                "Prepared assets must match the full replacement package.")}},
      {prepared({photo.detail(), chart.detail()}, {photo.content(), tampered}),
       {"bytes that do not match their digest", "POST", "agent-granted", first, body, 422,
        finding("authored_detail_asset_integrity_mismatch", "authoredDetail.assets",
                "Prepared asset bytes do not match the pinned digest.")}},
      {Json{{"detail", Json::object()}},
       {"an answer without assets", "POST", "agent-granted", first, body, 503,
        refusal("visual_assets_unavailable", "Visual assets are temporarily unavailable.")}},
  };
  for (const auto& [result, c] : cases) {
    // Set before the request goes out, since the service reads it while the staging is waiting.
    answer = result;
    expect({c});
  }
  // Four cases, four calls: every staging asks the service again, and a failed preparation is not
  // repeated.
  EXPECT_EQ(prepare_details(), cases.size());
  EXPECT_EQ(pending(), std::vector<std::string>{});

  // Refused by the grant before the service is asked anything.
  answer = prepared({photo.detail(), chart.detail()}, {photo.content(), chart.content()});
  expect({{"a node without a grant", "POST", "agent-granted", presentation(s.earlier.other_node), body, 403,
           not_granted()}});
  // Still four. The answer assigned above would have been a valid one, so the 403 cannot come from
  // the preparation.
  EXPECT_EQ(prepare_details(), cases.size());

  expect({{"the package's assets as prepared", "POST", "agent-granted", first, body, 200, R"({"staged":true})"}});
  // The fifth call belongs to the staging that succeeds, and its result is what the next check
  // finds stored.
  EXPECT_EQ(prepare_details(), cases.size() + 1);
  // The ending "0|2|photo" reads as expected revision 0, two assets, photo first, which is the
  // package's order.
  EXPECT_EQ(pending(), std::vector<std::string>{fmt::format("{}|{}|0|2|photo", s.granted, s.earlier.node)});
  // The whole package went to the service, under the interaction's authority.
  const auto operations = service.operations();
  EXPECT_EQ(operations.back()["package"], package);
  // Entry 1 is chart. Its content is kept as base64, but byteLength counts the decoded bytes, so
  // the number after the bar is 19 and not the length of the text before it.
  EXPECT_EQ(testing::read_rows(s.database(),
                               "SELECT json_extract(assets,'$[1].content')||'|'||json_extract(assets,'$[1].byteLength')"
                               " FROM pending_node_presentations"),
            std::vector<std::string>{text::base64_encode(std::string_view(chart.bytes)) + "|" +
                                     std::to_string(chart.bytes.size())});
}

}  // namespace routes_presentation_node_presentation_test
}  // namespace vostrek::graph_server
