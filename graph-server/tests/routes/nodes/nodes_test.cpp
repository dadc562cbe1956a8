// POST "/api/graph/nodes" over HTTP against the real server and a stand-in
// visual-assets service: a node with an image icon, an authored detail
// package and a file artifact, read back by the control route; every
// failure of the service answered and the asset gate released after it;
// one interaction's submissions serialised by the gate, two interactions'
// not; the refusals of the body and of the writer; and what a failed write
// leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/asset_service.h"
#include "fixtures/authoring_server.h"
#include "fixtures/control_call.h"
#include "fixtures/exchange_timing.h"
#include "fixtures/store_file.h"
#include "graph/model/authored_detail.h"
#include "support/text/base64.h"
#include "support/text/digest.h"

namespace vostrek::graph_server {
namespace routes_nodes_nodes_test {

using namespace std::chrono_literals;
using testing::finding;
using testing::json_reply;
using testing::refusal;
using vostrek::testing::ScriptedReply;
using Json = nlohmann::json;

// One image as the service holds it.
struct Image {
  std::string id;
  std::string bytes;

  // Computed from the bytes at each call, so an Image cannot hold a digest that disagrees with its
  // content. A case that needs such a disagreement edits the Json built from the image, as "lying"
  // does in the last test.
  std::string digest() const { return text::sha256_hex(bytes); }
  std::string base64() const { return text::base64_encode(std::string_view(bytes)); }
  // The "prepare-icon" result.
  Json prepared() const {
    // The flat form, with the provenance spread over two members and the content beside them.
    // detail_entry() nests the provenance and carries no bytes, so a member added to one form does
    // not appear in the other.
    return {{"assetId", id},
            {"digestSha256", digest()},
            {"mediaType", "image/png"},
            {"byteLength", bytes.size()},
            {"provenanceSource", "user"},
            {"provenanceFileName", id + ".png"},
            {"content", base64()}};
  }
  // An entry of a "prepare-detail" result's "/detail/assets".
  Json detail_entry() const {
    // The bytes are left out here because prepared_detail() puts them in a separate "contents"
    // list, where the digest links them to this entry.
    return {{"assetId", id},
            {"digestSha256", digest()},
            {"mediaType", "image/png"},
            {"byteLength", bytes.size()},
            {"provenance", {{"source", "user"}, {"fileName", id + ".png"}}}};
  }
};

// PNG bytes: the service's preparations are checked against their media type.
std::string png(std::string_view rest) { return std::string("\x89PNG\r\n\x1a\n") + std::string(rest); }

// png() puts 8 bytes before the text, so photo is 8 + 11 = 19 bytes long and logo 8 + 10 = 18. The
// lengths have to differ, since the read-back test picks photo's stored content by byte_length
// alone.
const Image photo{"photo", png("photo bytes")};
const Image logo{"logo", png("logo bytes")};

// A sealed package that mounts each image once.
Json package(const std::vector<Image>& images) {
  // The three lists start as explicit arrays, so a package without images still carries them as []
  // instead of null.
  Json out{{"version", 1}, {"components", Json::array()}, {"mounts", Json::array()}, {"assets", Json::array()}};
  std::string html;
  for (std::size_t i = 0; i < images.size(); ++i) {
    // The package names an image by id and digest and holds none of its bytes; those come from the
    // service's preparation.
    out["assets"].push_back(Json{{"id", images[i].id},
                                 {"digestSha256", images[i].digest()},
                                 {"mediaType", "image/png"},
                                 {"representation", "image"}});
    // Each mount id appears both in the html and in "mounts", built from the same index to keep
    // the two in step. Two images give m0 and m1, both inside the single component "c".
    html += fmt::format("<b data-pv-mount=\"m{}\"></b>", i);
    out["mounts"].push_back(Json{{"id", fmt::format("m{}", i)},
                                 {"kind", "asset"},
                                 {"componentId", "c"},
                                 {"host", "h"},
                                 {"assetId", images[i].id}});
  }
  // Added after the loop because the html is complete only then. Without images there is no
  // component at all, which gives the tests a sealed package that needs no preparation.
  if (!images.empty()) out["components"].push_back(Json{{"id", "c"}, {"order", 0}, {"html", html}, {"css", ""}});
  // The seal is computed from the finished package and has to come last; a member changed after
  // this line would not be covered by it.
  out["integritySha256"] = graph::authored_detail_integrity(out);
  return out;
}

// The "prepare-detail" result for these images.
Json prepared_detail(const std::vector<Image>& images) {
  Json result{{"detail", {{"assets", Json::array()}}}, {"contents", Json::array()}};
  for (const auto& image : images) {
    // Both lists are filled in the order of the images, and that is also the order in which
    // package() lists its assets when given the same images.
    result["detail"]["assets"].push_back(image.detail_entry());
    result["contents"].push_back(Json{{"digestSha256", image.digest()}, {"contentBase64", image.base64()}});
  }
  return result;
}

// This carries no fingerprint: the stored one comes from the service's "check-artifact" answer.
const Json report = Json::parse(R"({"kind":"pdf","source":{"file":"docs/report.pdf"}})");
// Made of 64 b's so that it can be told from the 64 c's which the first test submits as the
// agent's own claim.
const std::string fingerprint = "sha256:" + std::string(64, 'b');

// The defaults form a complete node whose symbol icon needs no preparation. update() replaces a
// default of the same name and adds the rest, so {{"title", " \t"}} changes the title and keeps
// the key, icon and detail.
std::string node_body(std::string_view key, const Json& members = Json::object()) {
  Json body{{"clientKey", key}, {"icon", "box"}, {"title", "Report"}, {"detail", "The quarterly report."}};
  body.update(members);
  return body.dump();
}

// GoogleTest builds a new fixture object for each test, so every test has its own server and
// service objects. The tests start with the interaction as node 1, which makes 2 the id of the
// first node written after it.
class NodeSubmission : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a server that did not start is
    // reported once, together with its stderr.
    ASSERT_NE(at_.server.port, 0) << at_.server.process->read_stderr_to_end(1s);
    // The expected envelopes name interaction node 1 and thread 5 literally, so both numbers here
    // have to stay in step with them.
    ASSERT_EQ(at_.interaction(5), 1);
    at_.mint(1, "agent");
  }

  // Left out of SetUp because one test runs without a service and another has to mint a token
  // before registering it. The default generation 7 is the one the first test expects in the
  // envelopes.
  void register_service(std::uint64_t generation = 7) {
    const auto answer = testing::control_call(at_.server, "PUT", "/api/control/visual-assets/bridge",
                                              service_.registration(generation));
    ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
  }

  // An empty optional means that no answer arrived, which is why callers assert has_value() before
  // they look at the status.
  std::optional<testing::RawResponse> submit(const std::string& body) const {
    return at_.call("POST", "/api/graph/nodes", "agent", body);
  }

  // The query is appended as it stands, so a caller passes the leading "?" too; the default leaves
  // the URL without a query.
  std::optional<testing::RawResponse> read_asset(std::int64_t node, std::string_view asset,
                                                 std::string_view query = {}) const {
    return testing::control_call(at_.server, "GET",
                                 fmt::format("/api/control/nodes/{}/detail-assets/{}{}", node, asset, query), "");
  }

  testing::AuthoringServer at_;
  testing::AssetService service_;
};

// One node is followed from draft through accepted to altered bytes. Each part works on the store
// as the part before left it, so the steps cannot be reordered.
TEST_F(NodeSubmission, ANodeWithAnImageIconADetailPackageAndAnArtifactIsPreparedStoredAndReadBack) {
  register_service();
  service_.succeed("prepare-detail", prepared_detail({photo}));
  service_.succeed("prepare-icon", logo.prepared());
  service_.succeed("check-artifact", {{"fingerprint", fingerprint}});

  // The copy claims a fingerprint of 64 c's while the service answers 64 b's. The node has to show
  // the b's, yet the envelope sent to the service still carries the c's.
  Json submitted_artifact = report;
  submitted_artifact["fingerprint"] = "sha256:" + std::string(64, 'c');  // not the agent's to say
  // The icon claims image/gif, but the expected node says image/png and has logo's digest: both
  // are taken from the service's preparation, while the "cover" fit is kept from the request.
  const auto answer = submit(node_body(
      "report", {{"icon", {{"kind", "image"}, {"assetId", "logo"}, {"fit", "cover"}, {"mediaType", "image/gif"}}},
                 {"authoredDetail", package({photo})},
                 {"artifact", submitted_artifact}}));
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->status, 200) << answer->body;
  // Built from the plain artifact plus the service's fingerprint, so the claim submitted above
  // cannot slip into the expected text.
  Json stored_artifact = report;
  stored_artifact["fingerprint"] = fingerprint;
  // The answer is built as a generic value around the node: the node's
  // members, and those of its image icon, come in ascending byte order of
  // their names, the rewritten icon and artifact included.
  EXPECT_EQ(answer->body,
            fmt::format(R"({{"node":{{"artifact":{},"authoredDetail":{},"clientKey":"report",)"
                        R"("detail":"The quarterly report.","icon":{{"assetId":"logo","digestSha256":"{}",)"
                        R"("fit":"cover","kind":"image","mediaType":"image/png"}},"id":2,"kind":"concept",)"
                        R"("leasedActionId":null,"state":"draft","title":"Report"}}}})",
                        stored_artifact.dump(), package({photo}).dump(), logo.digest()));

  // Read back, the node comes in the same bytes.
  const auto read = at_.call("GET", "/api/graph/nodes/2", "agent");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(read->body, answer->body);

  // Each preparation went out once, under the interaction's completion
  // authority at the gate's asset generation.
  const Json authority = {
      {"kind", "completion"}, {"interactionNodeId", 1}, {"scope", {{"kind", "thread"}, {"threadId", 5}}}};
  const Json scope = {{"kind", "thread"}, {"threadId", 5}};
  // Only the operation varies between the three calls. The generation, the asset generation and
  // the authority are written once and checked for each of them.
  auto envelope = [&](Json operation) {
    return Json{{"version", 1},
                {"generation", 7},
                {"assetGeneration", 1},
                {"authority", authority},
                {"operation", std::move(operation)}};
  };
  // Order counts in this comparison: detail, then artifact, then icon. The failure test builds on
  // it, because a fault scripted for the icon is met after the other two preparations have
  // succeeded.
  EXPECT_EQ(service_.envelopes(),
            (std::vector<Json>{
                envelope({{"kind", "prepare-detail"}, {"scope", scope}, {"package", package({photo})}}),
                envelope({{"kind", "check-artifact"}, {"scope", scope}, {"artifact", submitted_artifact}}),
                envelope({{"kind", "prepare-icon"}, {"scope", scope}, {"assetId", "logo"}}),
            }));

  // A draft's assets are not served.
  const auto draft_read = read_asset(2, "photo");
  ASSERT_TRUE(draft_read.has_value());
  EXPECT_EQ(draft_read->status, 404);
  EXPECT_EQ(draft_read->body, refusal("not_found", "accepted visual asset"));

  // The state is set straight in the store, which moves the node past its draft without running a
  // whole completion. The reads below depend on this write.
  testing::write_sql(at_.database(), "UPDATE nodes SET state='accepted' WHERE id=2");
  // Members in the answer's own order.
  auto served = [](const Image& image, bool with_content) {
    // Written by hand because Json would sort the members and put byteLength second. The format
    // closes the provenance but leaves the outer brace open, so that the content can follow before
    // the final "}" is added.
    std::string out = fmt::format(R"({{"assetId":"{}","digestSha256":"{}","mediaType":"image/png","byteLength":{},)"
                                  R"("provenance":{{"source":"user","fileName":"{}.png"}})",
                                  image.id, image.digest(), image.bytes.size(), image.id);
    if (with_content) out += fmt::format(R"(,"contentBase64":"{}")", image.base64());
    return out + "}";
  };
  // The body is compared byte for byte for failures too, and one of those is plain text, not JSON.
  struct Read {
    std::string name;
    std::string asset;
    std::string query;
    int status;
    std::string body;
  };
  // The node is still at revision 0, so expectedRevision=0 passes and 1 is refused with 422, which
  // tells a changed node from a missing asset's 404. Query names are matched with their case.
  const std::vector<Read> reads = {
      {"a detail asset with its bytes", "photo", "", 200, served(photo, true)},
      {"an image icon like a detail asset", "logo", "", 200, served(logo, true)},
      {"metadata alone", "photo", "?metadataOnly=true", 200, served(photo, false)},
      {"at the revision the caller saw", "photo", "?expectedRevision=0&metadataOnly=false", 200, served(photo, true)},
      {"at a revision the node never had", "photo", "?expectedRevision=1", 422,
       finding("asset_snapshot_changed", "expectedRevision",
               "Accepted node presentation changed during snapshot capture.")},
      {"an unknown asset", "banner", "", 404, refusal("not_found", "accepted visual asset")},
      {"a query member in the wrong case", "photo", "?metadataonly=true", 400,
       "Failed to deserialize query string: unknown field `metadataonly`, expected `expectedRevision` or "
       "`metadataOnly`"},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    const auto read = read_asset(2, r.asset, r.query);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->status, r.status);
    EXPECT_EQ(read->body, r.body);
  }
  // Id 0 fails while the URL is parsed, hence 400 with plain text where an unknown asset gives a
  // 404 refusal.
  const auto node_zero = read_asset(0, "photo");
  ASSERT_TRUE(node_zero.has_value());
  EXPECT_EQ(node_zero->status, 400);
  EXPECT_EQ(node_zero->body, "Invalid URL: NodeId must be a positive integer");

  // Bytes altered in the store are served as absent; their metadata is not.
  testing::write_sql(at_.database(),
                     fmt::format("UPDATE authored_detail_asset_contents SET content=CAST(X'89504E470D0A1A0A' || "
                                 "'PHOTO BYTES' AS BLOB) WHERE byte_length={}",
                                 photo.bytes.size()));
  // The altered content keeps the PNG signature and the length of 19 bytes; just the text is in
  // capitals. Neither the media type nor the size gives it away, so the refusal has to come from
  // the digest.
  const auto altered = read_asset(2, "photo");
  ASSERT_TRUE(altered.has_value());
  EXPECT_EQ(altered->status, 404);
  EXPECT_EQ(altered->body, refusal("not_found", "accepted visual asset content integrity"));
  EXPECT_EQ(read_asset(2, "photo", "?metadataOnly=true")->body, served(photo, false));

  // Accepted history stays: the same key is refused and nothing changes.
  const auto again = submit(node_body("report", {{"title", "Another report"}}));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 422);
  EXPECT_EQ(again->body, finding("immutable_node", "node",
                                 "This node was already accepted. Create a new node and connect it to the old node "
                                 "instead of editing history."));
  // The title shows that the refusal left the row alone: "Another report" must not appear.
  EXPECT_EQ(testing::read_rows(at_.database(), "SELECT id,title,state FROM nodes WHERE id=2"),
            std::vector<std::string>{"2|Report|accepted"});
}

// One submission and its expected answer. The test without a service compares the answers as
// parsed JSON, the test of refusals as exact text.
struct Case {
  std::string name;
  std::string body;
  int status;
  std::string answer;
};

// register_service() is deliberately not called. Three submissions each need one kind of
// preparation and get 503; the fourth needs none and is written.
TEST_F(NodeSubmission, WithoutARegisteredServiceOnlyWhatNeedsNoPreparationIsWritten) {
  const std::string unavailable = refusal("visual_assets_unavailable", "Visual assets are temporarily unavailable.");
  // The 503 for a file artifact has a code of its own, apart from the one shared by icons and
  // packages. A url artifact passes without any check by the service.
  const std::vector<Case> cases = {
      {"an image icon", node_body("a", {{"icon", {{"kind", "image"}, {"assetId", "logo"}}}}), 503, unavailable},
      {"a package with assets", node_body("b", {{"authoredDetail", package({photo})}}), 503, unavailable},
      {"a file artifact", node_body("c", {{"artifact", report}}), 503,
       refusal("artifact_files_unavailable",
               "Vostrek cannot check artifact files right now. Try submitting the node again.")},
      {"a package without assets and a link",
       node_body("d", {{"authoredDetail", package({})},
                       {"artifact", {{"kind", "url"}, {"source", {{"url", "https://example.com/"}}}}}}),
       200,
       Json{{"node",
             {{"id", 2},
              {"clientKey", "d"},
              {"leasedActionId", nullptr},
              {"kind", "concept"},
              {"icon", "box"},
              {"title", "Report"},
              {"detail", "The quarterly report."},
              {"authoredDetail", package({})},
              {"artifact", {{"kind", "url"}, {"source", {{"url", "https://example.com/"}}}}},
              {"state", "draft"}}}}
           .dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = submit(c.body);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    // Parsed on both sides, so this test checks members and values; the byte order of an answer is
    // pinned by the first test.
    EXPECT_EQ(Json::parse(answer->body), Json::parse(c.answer));
  }
  // id>1 skips the interaction's own node. The fourth case expects id 2, so the three refused
  // submissions before it must not leave a node behind.
  EXPECT_EQ(testing::read_rows(at_.database(), "SELECT client_key FROM nodes WHERE id>1"),
            std::vector<std::string>{"d"});
}

// Each round breaks one preparation, checks the answer, then sends a second submission for the
// same interaction. A gate still held after the failure would keep that second one from getting
// its 200.
TEST_F(NodeSubmission, EveryFailureOfTheServiceIsAnsweredAndReleasesTheGate) {
  register_service();
  const std::string unavailable = refusal("visual_assets_unavailable", "Visual assets are temporarily unavailable.");
  const std::string files_unavailable = refusal(
      "artifact_files_unavailable", "Vostrek cannot check artifact files right now. Try submitting the node again.");
  // A complete result with a single nested member removed, to show that a successful status and
  // valid JSON are not enough for a preparation to be accepted.
  Json no_file_name = prepared_detail({photo});
  no_file_name["detail"]["assets"][0]["provenance"].erase("fileName");
  // "kind" names the operation whose reply is replaced by "reply"; the other two keep their
  // successful answers.
  struct Failure {
    std::string name;
    std::string kind;
    ScriptedReply reply;
    int status;
    std::string answer;
  };
  // "message" stands before "code" on purpose. Json would write them in sorted order, so an equal
  // body shows that the service's text is passed on without being rebuilt.
  const std::string refused = R"({"error":{"message":"No such asset.","code":"asset_unknown"}})";
  // Error statuses with a JSON error keep their status and body, while unreadable or incomplete
  // replies become 503. File refusals with 409 are turned into 422 findings: a missing message
  // falls back to the code, a missing path to artifact.source.file.
  const std::vector<Failure> failures = {
      {"detail: an error status", "prepare-detail", json_reply(422, refused), 422, refused},
      {"detail: not JSON", "prepare-detail", ScriptedReply::answer(500, "Oops", "<html>oops</html>"), 503, unavailable},
      {"detail: no result", "prepare-detail", json_reply(200, R"({"detail":{}})"), 503, unavailable},
      {"detail: an asset without its file name", "prepare-detail",
       json_reply(200, Json{{"result", no_file_name}}.dump()), 503, unavailable},
      {"files: refused without message or path", "check-artifact",
       json_reply(409, R"({"error":{"code":"artifact_file_missing"}})"), 422,
       finding("artifact_file_missing", "artifact.source.file", "artifact_file_missing")},
      {"files: refused with message and path", "check-artifact",
       json_reply(
           409,
           R"({"error":{"code":"artifact_root_missing","message":"The root is gone.","path":"artifact.source.root"}})"),
       422, finding("artifact_root_missing", "artifact.source.root", "The root is gone.")},
      {"files: another error status", "check-artifact",
       json_reply(500, R"({"error":{"code":"disk_failure","message":"Disk."}})"), 500,
       R"({"error":{"code":"disk_failure","message":"Disk."}})"},
      {"files: not JSON", "check-artifact", ScriptedReply::answer(200, "OK", "fingerprint"), 503, files_unavailable},
      {"files: no fingerprint", "check-artifact", json_reply(200, R"({"result":{}})"), 503, files_unavailable},
      {"icon: an error status", "prepare-icon", json_reply(404, refused), 404, refused},
      {"icon: not JSON", "prepare-icon", ScriptedReply::answer(200, "OK", "{"), 503, unavailable},
      {"icon: not a prepared asset", "prepare-icon", json_reply(200, R"({"result":{"assetId":"logo"}})"), 503,
       unavailable},
      {"icon: no answer within the client's limit", "prepare-icon", ScriptedReply::silence(), 503, unavailable},
  };
  for (std::size_t i = 0; i < failures.size(); ++i) {
    const auto& f = failures[i];
    SCOPED_TRACE(f.name);
    // All three answers are set again in every round, because the round before left a fault in one
    // of them.
    service_.succeed("prepare-detail", prepared_detail({photo}));
    service_.succeed("prepare-icon", logo.prepared());
    service_.succeed("check-artifact", {{"fingerprint", fingerprint}});
    // This has to follow the three successes, since it replaces the one of the same kind.
    service_.script(f.kind, f.reply);
    // The node asks for all three preparations, so whichever one is broken is actually reached.
    // The index gives each round its own key, and the "failed-" prefix is what the count at the
    // end looks for.
    const auto answer =
        submit(node_body(fmt::format("failed-{}", i), {{"icon", {{"kind", "image"}, {"assetId", "logo"}}},
                                                       {"authoredDetail", package({photo})},
                                                       {"artifact", report}}));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, f.status);
    EXPECT_EQ(answer->body, f.answer);
    // The gate was let go: the interaction's next submission goes through.
    const auto next = submit(node_body(fmt::format("next-{}", i)));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->status, 200) << next->body;
  }
  // Nothing of a failed submission was written.
  EXPECT_EQ(testing::read_integer(at_.database(), "SELECT count(*) FROM nodes WHERE client_key LIKE 'failed-%'"), 0);
  // This covers the later faults too: when the icon fails, the detail's bytes have already been
  // prepared, and they must not be stored either.
  EXPECT_EQ(testing::read_integer(at_.database(), "SELECT count(*) FROM authored_detail_asset_contents"), 0);
}

// Both submissions of a pair start together, and the times at which the service saw their
// preparations tell whether the gate let them overlap. The replies are slowed down so that an
// overlap becomes visible.
TEST_F(NodeSubmission, TheGateSerialisesOneInteractionsSubmissionsButNotTwoInteractions) {
  const auto other = at_.interaction(6);
  at_.mint(other, "other");  // before the service is there to activate it
  register_service();
  // Long enough for the other submission of a pair to arrive meanwhile.
  service_.script("prepare-detail", json_reply(200, Json{{"result", prepared_detail({photo})}}.dump()).after(1s));
  // The inner closure copies the token and the key, because the parameters of the outer call are
  // gone by the time call_at_once() runs it.
  auto submission = [this](std::string token, std::string key) {
    return [this, token, key] {
      return at_.call("POST", "/api/graph/nodes", token, node_body(key, {{"authoredDetail", package({photo})}}));
    };
  };
  // "overlap" is the expected outcome: true when the two preparations should be under way at the
  // same time, false when one has to end before the other begins.
  struct Pair {
    std::string name;
    std::string second_token;
    bool overlap;
  };
  // The first submission of each pair comes from "agent"; only the second token changes. Different
  // client keys in the first pair show that the gate goes by interaction and not by node.
  const std::vector<Pair> pairs = {
      {"one interaction, two client keys", "agent", false},
      {"two interactions", "other", true},
  };
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& p = pairs[i];
    SCOPED_TRACE(p.name);
    // The service keeps the exchanges of earlier pairs, so this count marks where the current pair
    // starts: 0 in the first round, 2 in the second.
    const auto before = service_.exchanges("prepare-detail").size();
    testing::call_at_once(submission("agent", fmt::format("first-{}", i)),
                          submission(p.second_token, fmt::format("second-{}", i)));
    const auto exchanges = service_.exchanges("prepare-detail");
    // Fatal, because the two elements read next exist only if both submissions reached the
    // service.
    ASSERT_EQ(exchanges.size(), before + 2);
    const auto& first = exchanges[before];
    const auto& second = exchanges[before + 1];
    if (p.overlap) {
      EXPECT_TRUE(testing::overlapping(first, second));
    } else {
      EXPECT_TRUE(testing::one_after_the_other(first, second));
    }
  }
  // Waiting at the gate must not cost a submission: all four nodes are stored, including the one
  // that had to wait.
  EXPECT_EQ(testing::read_rows(at_.database(),
                               "SELECT client_key FROM nodes WHERE client_key LIKE 'first-%' OR client_key LIKE "
                               "'second-%' ORDER BY client_key"),
            (std::vector<std::string>{"first-0", "first-1", "second-0", "second-1"}));
}

// The cases run from a body that cannot be read, through members that break a rule, to a
// preparation that does not fit the package. Each answer is compared in full, so the position or
// path it names counts.
TEST_F(NodeSubmission, RefusalsOfTheBodyAndOfTheWriterNameTheirPath) {
  register_service();
  service_.succeed("prepare-icon", logo.prepared());
  // The service prepares other bytes than the package names.
  service_.succeed("prepare-detail", prepared_detail({logo}));
  const std::string body_refusal = "Failed to deserialize the JSON body into the target type: ";
  // Columns count characters of the body. The 7 given as icon ends at column 25 and the null at
  // 28, while the missing clientKey and the doubled title are reported at the closing brace,
  // columns 39 and 67. Editing a literal body moves its number.
  const std::vector<Case> cases = {
      {"an array", "[]", 422,
       body_refusal + "invalid type: sequence, expected struct SubmitNodeRequest at line 1 column 0"},
      {"no client key", R"({"icon":"box","title":"t","detail":"d"})", 422,
       body_refusal + "missing field `clientKey` at line 1 column 39"},
      {"a number as icon", R"({"clientKey":"k","icon":7,"title":"t","detail":"d"})", 422,
       body_refusal + "icon must be a symbol string or typed image reference at line 1 column 25"},
      {"two titles", R"({"clientKey":"k","icon":"box","title":"t","title":"u","detail":"d"})", 422,
       body_refusal + "duplicate field `title` at line 1 column 67"},
      {"null as kind", R"({"clientKey":"k","kind":null,"icon":"box","title":"t","detail":"d"})", 422,
       body_refusal + "invalid type: null, expected a string at line 1 column 28"},
      {"a blank title", node_body("k", {{"title", " \t"}}), 422,
       finding("required", "title", "title must not be empty.")},
      {"an unknown symbol", node_body("k", {{"icon", "no-such-symbol"}}), 422,
       finding("unsupported_icon", "icon",
               "Use a supported symbol such as compass or box, a registered image icon, or discover icons through "
               "graph.icons.discover.")},
      {"an image stretched", node_body("k", {{"icon", {{"kind", "image"}, {"assetId", "logo"}, {"fit", "fill"}}}}), 422,
       finding("invalid_image_icon", "icon",
               "Use a registered image asset with contain/cover fit and none/circle/rounded framing.")},
      {"an artifact without source", node_body("k", {{"artifact", {{"kind", "pdf"}}}}), 422,
       finding("artifact_source_invalid", "artifact.source", "Artifact details need a source object.")},
      {"prepared assets that differ from the package", node_body("k", {{"authoredDetail", package({photo})}}), 422,
       finding("authored_detail_asset_snapshot_mismatch", "authoredDetail.assets",
               "Prepared visual assets do not exactly match the canonical package.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = submit(c.body);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.answer);
  }
  // The one node left is the interaction itself. The cases can share the key "k" because none of
  // them writes a node.
  EXPECT_EQ(testing::read_integer(at_.database(), "SELECT count(*) FROM nodes"), 1);
}

// A draft is stored first and then revised twice under the same key. Both revisions change the
// title, so a write that was only partly undone would show up in the row.
TEST_F(NodeSubmission, AWriteThatFailsHalfwayLeavesTheNodeAsItWas) {
  register_service();
  service_.succeed("prepare-detail", prepared_detail({photo}));
  const auto first = submit(node_body("report", {{"authoredDetail", package({photo})}}));
  ASSERT_TRUE(first && first->status == 200) << (first ? first->body : "no answer");
  // In the order of the query below: node id, title and number of detail assets.
  const std::vector<std::string> stored = {"2|Report|1"};
  const std::string rows_sql =
      "SELECT n.id,n.title,(SELECT count(*) FROM authored_detail_assets a WHERE a.node_id=n.id) FROM nodes n WHERE "
      "n.id=2";
  // The starting state is checked before any revision, so a later mismatch can be put down to the
  // revision.
  ASSERT_EQ(testing::read_rows(at_.database(), rows_sql), stored);

  // Each revision is refused only after the node row was rewritten.
  Json lying = prepared_detail({photo});
  // "other bytes" is as long as "photo bytes", so byteLength still fits at 19 and the digest is
  // the only thing the content contradicts.
  lying["contents"][0]["contentBase64"] = text::base64_encode(std::string_view(png("other bytes")));
  Json same_id_as_icon = logo.prepared();
  same_id_as_icon["assetId"] = "photo";
  same_id_as_icon["content"] = text::base64_encode(std::string_view(photo.bytes));
  same_id_as_icon["digestSha256"] = photo.digest();
  same_id_as_icon["byteLength"] = photo.bytes.size();
  // It has the id of the stored detail asset but different bytes, and its own digest and length
  // are correct. The conflict therefore lies between icon and detail, not inside the preparation.
  Image other_photo{"photo", png("a different photo")};
  struct Revision {
    std::string name;
    std::string kind;
    Json result;
    Json members;
    std::string answer;
  };
  // The second revision sends no authoredDetail, so the asset its icon collides with is the one
  // stored by the first submission.
  const std::vector<Revision> revisions = {
      {"bytes that do not hash to their digest",
       "prepare-detail",
       lying,
       {{"title", "Revised"}, {"authoredDetail", package({photo})}},
       finding("authored_detail_asset_integrity_mismatch", "authoredDetail.assets",
               "Prepared visual asset content does not match its pinned digest.")},
      {"an icon that pins other bytes under a detail asset's id",
       "prepare-icon",
       other_photo.prepared(),
       {{"title", "Revised"}, {"icon", {{"kind", "image"}, {"assetId", "photo"}}}},
       finding("image_icon_content_conflict", "icon",
               "A node's Detail and image icons must pin the same bytes for a shared asset identity.")},
  };
  for (const auto& r : revisions) {
    SCOPED_TRACE(r.name);
    service_.succeed(r.kind, r.result);
    const auto answer = submit(node_body("report", r.members));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 422);
    EXPECT_EQ(answer->body, r.answer);
    // Title and asset count are read together: "Report" shows that the row was restored, and the 1
    // that the revision did not remove the stored asset.
    EXPECT_EQ(testing::read_rows(at_.database(), rows_sql), stored);
    // The first submission used a symbol icon, so an entry here could only be left over from a
    // refused revision.
    EXPECT_EQ(testing::read_integer(at_.database(), "SELECT count(*) FROM graph_icon_assets"), 0);
  }
}

}  // namespace routes_nodes_nodes_test
}  // namespace vostrek::graph_server
