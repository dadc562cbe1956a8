// Draft previews against a stand-in renderer: rendered once and then served
// from the interaction's cache, the per-interaction budget, every way a
// renderer can fail, and the cache and budget dropped on revocation.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/writer/nodes.h"
#include "fixtures/authoring_server.h"
#include "fixtures/control_call.h"
#include "fixtures/in_process_state.h"
#include "fixtures/stand_in_renderer.h"
#include "graph_server/visual_assets/draft_previews.h"
#include "support/json/compact.h"
#include "support/text/base64.h"
#include "testing/detail_package.h"

namespace vostrek::graph_server {
namespace visual_assets_draft_previews_test {

using namespace std::chrono_literals;
using testing::StandInRenderer;
using vostrek::testing::ScriptedReply;
using Json = nlohmann::json;

// The profile passed when a token is minted. The first test sets it against an empty profile,
// whose holder gets no preview from the same kind of submission.
const std::string enabled = R"({"search":"query-v1","preview":"enabled"})";

// An interaction with a token, two joined nodes (the first illustrated) and
// the layer that shows them, submitted with the layout `x`.
class PreviewScene {
 public:
  // The token is minted before anything is written, because the edge and the later layers are
  // posted under it. The picture's bytes contain the token, so two scenes built with different
  // tokens hold different images under the same asset id "picture".
  PreviewScene(testing::AuthoringServer& at, std::int64_t thread, std::string token, std::string_view profile)
      : at_(at), token_(std::move(token)) {
    interaction_ = at.interaction(thread);
    const auto epoch = at.mint(interaction_, token_, profile);
    picture_ = vostrek::testing::prepared("picture", testing::png_bytes("picture of " + token_));
    a_ = at.illustrated_node(interaction_, epoch, "a", {picture_});
    b_ = at.node(interaction_, epoch, "b");
    // The edge goes through the HTTP endpoint and its id is read back for the layer bodies. If the
    // call fails, call() hands back "{}", the id is then null and get() throws, so no half-built
    // scene reaches a test.
    const auto edge = call("/api/graph/edges", fmt::format(R"({{"clientKey":"ab","endpoints":[{},{}]}})", a_, b_));
    edge_ = Json::parse(edge)["edge"]["id"].get<std::int64_t>();
  }

  std::int64_t interaction() const { return interaction_; }
  const graph::PreparedDetailAsset& picture() const { return picture_; }
  // Swaps the token that call() sends and mints it for the same interaction. Nodes and edge stay
  // as they are, so the next submission describes the same layer content as before the change.
  void rebind(std::string token) {
    token_ = std::move(token);
    at_.mint(interaction_, token_, enabled);
  }

  // The whole answer of a layer submission, waited for up to `wait`.
  std::string submit(std::string_view key = "row", double x = 1, std::chrono::milliseconds wait = 20s) const {
    // Only the second node's x varies: x = 0.5 gives the placements (0,0) and (0.5,1). The same
    // key with another x is a change to one layer, while another key makes a separate layer and so
    // a separate preview target. Doubled braces are literal ones for fmt.
    return call("/api/graph/layers",
                fmt::format(R"({{"clientKey":"{}","nodes":[{},{}],"edges":[{}],"layout":{{"version":1,)"
                            R"("edgeShape":"straight","placements":[{{"nodeId":{},"x":0,"y":0}},)"
                            R"({{"nodeId":{},"x":{},"y":1}}]}}}})",
                            key, a_, b_, edge_, a_, b_, x),
                wait);
  }
  // Its preview member (null when there is none).
  Json preview(std::string_view key = "row", double x = 1, std::chrono::milliseconds wait = 20s) const {
    // The object is const, and operator[] on a const Json must not be given a missing key, so
    // contains() has to be asked first.
    const Json answer = Json::parse(submit(key, x, wait));
    return answer.contains("preview") ? answer["preview"] : Json();
  }

 private:
  std::string call(std::string_view target, const std::string& body, std::chrono::milliseconds wait = 20s) const {
    // The token is read at each call, so a request sent after rebind() carries the new one.
    const auto request = testing::request_text(
        "POST", target, {"Authorization: Bearer " + token_, "Content-Type: application/json"}, body);
    const auto answer = testing::send_request(at_.server.port, request, wait);
    // Every submission in these tests passes this check, so a preview reported as failed or
    // limited still had to come with a 200 for the layer itself. ADD_FAILURE is used because the
    // fatal assertions cannot return from a function that yields a string.
    if (!answer || answer->status != 200) {
      ADD_FAILURE() << target << ": " << (answer ? answer->body : "no answer");
      // An empty object still parses, so preview() turns a failed call into null and the test goes
      // on to its next check.
      return "{}";
    }
    return answer->body;
  }

  // Held by reference: the server fixture must outlive the scene, so tests declare it first.
  testing::AuthoringServer& at_;
  std::string token_;
  std::int64_t interaction_ = 0;
  // Kept so that a test can compare these bytes with what the renderer was sent.
  graph::PreparedDetailAsset picture_;
  std::int64_t a_ = 0;
  std::int64_t b_ = 0;
  std::int64_t edge_ = 0;
};

// Compared with whole preview objects, so a match also proves that no image, size or fingerprint
// came along with the status.
Json status(std::string_view text) { return Json{{"status", text}}; }

// A fatal assertion in here leaves only this helper. The calling test continues, and its following
// checks then run against tokens that were not revoked.
void revoke(const testing::AuthoringServer& at, std::int64_t interaction) {
  const auto answer = testing::control_call(at.server, "DELETE", "/api/control/capabilities",
                                            fmt::format(R"({{"node":{}}})", interaction));
  ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
}

// The request count carries the argument: 1 after the first submission, still 1 after the repeat,
// 3 once the layer has moved and moved back, 4 after revocation. A step that renders or caches
// wrongly shifts every later count.
TEST(DraftPreviews, ALayerIsRenderedOnceThenServedFromTheCacheUntilItChangesOrItsTokensGo) {
  testing::AuthoringServer at;
  // A port of 0 means the server did not come up. Its stderr is read only when the assertion
  // fails, since gtest evaluates the streamed message just then.
  ASSERT_NE(at.server.port, 0) << at.server.process->read_stderr_to_end(1s);
  StandInRenderer renderer;
  PreviewScene scene(at, 5, "agent", enabled);
  PreviewScene without(at, 6, "plain", "");
  // Registered with a path and a trailing slash; renders go below the path.
  renderer.register_with(at.server, "/base/");

  // The raw text is kept beside the parsed value because the check on member order below needs the
  // bytes as they were sent.
  const std::string first = scene.submit();
  const Json rendered = Json::parse(first)["preview"];
  // No answer has been set on the renderer yet, so this is its default image, 64 by 48.
  const std::string png = text::base64_encode(testing::png_bytes());
  ASSERT_EQ(rendered["status"], "rendered") << first;
  EXPECT_EQ(rendered["pngBase64"], png);
  EXPECT_EQ(rendered["width"], 64);
  EXPECT_EQ(rendered["height"], 48);
  const std::string fingerprint = rendered["fingerprint"];
  // Pins the preview as the last member of the answer, with its own members in name order. After
  // fmt halves the braces, the final two close the preview and the answer around it.
  EXPECT_TRUE(first.ends_with(fmt::format(R"("preview":{{"fingerprint":"{}","height":48,"pngBase64":"{}",)"
                                          R"("status":"rendered","width":64}}}})",
                                          fingerprint, png)))
      << first;

  // The size is asserted before the first element is read, so a renderer that was never called
  // ends the test instead of indexing an empty vector.
  auto seen = renderer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The trailing slash of "/base/" is not doubled when the render path is appended.
  EXPECT_EQ(seen[0].target, "/base/draft-previews/render");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  const Json sent = Json::parse(seen[0].body);
  // A free value: members in ascending name order at every depth.
  EXPECT_EQ(seen[0].body, json::write_value(sent));
  EXPECT_EQ(sent["version"], 1);
  EXPECT_EQ(sent["interactionNodeId"], scene.interaction());
  // The renderer is told the same fingerprint that the agent receives in its answer.
  EXPECT_EQ(sent["fingerprint"], fingerprint);
  const Json& snapshot = sent["snapshot"];
  EXPECT_EQ(snapshot["version"], 1);
  EXPECT_EQ(snapshot["target"]["kind"], "layer");
  EXPECT_EQ(snapshot["target"]["layerId"], snapshot["layer"]["id"]);
  EXPECT_EQ(snapshot["nodes"].size(), 2u);
  EXPECT_EQ(snapshot["edges"].size(), 1u);
  // Two nodes but one asset, as only the first node is illustrated.
  ASSERT_EQ(snapshot["assets"].size(), 1u);
  EXPECT_EQ(snapshot["assets"][0]["id"], "picture");
  EXPECT_EQ(snapshot["assets"][0]["contentBase64"], text::base64_encode(scene.picture().content));

  // Unchanged: the same image from the cache, the renderer not asked again.
  Json cached = rendered;
  // Status is the one member that may differ between a rendered and a cached preview, so the whole
  // objects are compared.
  cached["status"] = "cached";
  EXPECT_EQ(scene.preview(), cached);
  EXPECT_EQ(renderer.requests().size(), 1u);

  // A token without previews gets none, and costs the renderer nothing.
  EXPECT_EQ(without.preview(), Json());
  // A refused registration leaves the renderer in place.
  const auto refused =
      testing::control_call(at.server, "PUT", "/api/control/draft-previews/bridge",
                            R"({"url":"http://localhost:1","token":"0123456789abcdef0123456789abcdef"})");
  ASSERT_TRUE(refused && refused->status == 422);

  // One image per target: a changed layer replaces it, so going back
  // renders again, to the first fingerprint.
  renderer.answer(StandInRenderer::image(testing::png_bytes("moved"), 10, 20));
  // The key is still "row", so this changes the same layer: x goes from 1 to 0.5 and the
  // fingerprint changes with it. The new size of 10 by 20 shows that the image is a fresh one.
  const Json moved = scene.preview("row", 0.5);
  EXPECT_EQ(moved["status"], "rendered");
  EXPECT_NE(moved["fingerprint"], fingerprint);
  EXPECT_EQ(moved["width"], 10);
  EXPECT_EQ(scene.preview("row", 0.5)["status"], "cached");
  renderer.answer(StandInRenderer::image(testing::png_bytes()));
  // Equal to the very first preview, status included: the content alone decides the fingerprint,
  // and the earlier image was no longer held, or the status would be "cached".
  EXPECT_EQ(scene.preview(), rendered);
  EXPECT_EQ(renderer.requests().size(), 3u);

  // Revocation forgets the interaction's images: a new token renders anew.
  revoke(at, scene.interaction());
  scene.rebind("agent-again");
  // The fingerprint matches the one made under the old token, so the token has no part in it.
  EXPECT_EQ(scene.preview(), rendered);
  EXPECT_EQ(renderer.requests().size(), 4u);
}

// With a limit of 1, the renderer sees three requests in all: the first scene's failed attempt,
// the other scene's render, and the first scene's render after revocation. The answers
// "limit_reached" and "cached" cause none.
TEST(DraftPreviews, EachInteractionRendersWithinItsLimitWhileCachedImagesStayFree) {
  testing::AuthoringServer at({"--draft-preview-limit", "1"});
  ASSERT_NE(at.server.port, 0) << at.server.process->read_stderr_to_end(1s);
  StandInRenderer renderer;
  PreviewScene scene(at, 5, "agent", enabled);
  PreviewScene other(at, 6, "other", enabled);
  renderer.register_with(at.server);

  // A failed attempt spends the budget too.
  renderer.answer(ScriptedReply::answer(500, "Internal Server Error", "{}"));
  EXPECT_EQ(scene.preview(), status("failed"));
  // The renderer is put in order again first, so the refusal that follows can come only from the
  // spent budget.
  renderer.answer(StandInRenderer::image(testing::png_bytes()));
  EXPECT_EQ(scene.preview(), status("limit_reached"));
  EXPECT_EQ(renderer.requests().size(), 1u);
  // Another interaction has a budget of its own.
  EXPECT_EQ(other.preview()["status"], "rendered");

  // A fresh budget after revocation; what it rendered stays free.
  revoke(at, scene.interaction());
  scene.rebind("agent-again");
  const Json rendered = scene.preview();
  EXPECT_EQ(rendered["status"], "rendered");
  // A new key is a new target with nothing cached for it, so it needs budget, and the render just
  // before has used that up.
  EXPECT_EQ(scene.preview("second"), status("limit_reached"));
  // The cache is consulted ahead of the budget: this answer is "cached" although the limit has
  // been reached.
  EXPECT_EQ(scene.preview()["status"], "cached");
  EXPECT_EQ(scene.preview()["fingerprint"], rendered["fingerprint"]);
  EXPECT_EQ(renderer.requests().size(), 3u);
}

// One row of the failure table. The name labels a failing check, and the reply also supplies the
// expected image for rows that render.
struct RendererCase {
  std::string name;
  ScriptedReply reply;
  // "rendered" with the reply's image, or the status alone.
  std::string status;
};

// Wraps bare members without checking them: "width":1 becomes {"result":{"width":1}}. Rows can
// therefore pass in incomplete or wrongly typed members.
std::string result(std::string_view members) { return fmt::format(R"({{"result":{{{}}}}})", members); }

// The PNG signature takes 8 bytes and the filler the rest, so 2097152 gives 2097144 filler bytes.
// A size under 8 would wrap around, because size_t is unsigned.
std::string image_of_size(std::size_t size) { return testing::png_bytes(std::string(size - 8, 'x')); }

// The table rows and the two previews after them all belong to one interaction, whose budget is
// left at the server's default. Many more rows could therefore meet "limit_reached" instead of the
// expected status.
TEST(DraftPreviews, EveryRendererFailureIsAFailedPreviewAndTheLayerIsStoredAnyway) {
  testing::AuthoringServer at;
  ASSERT_NE(at.server.port, 0) << at.server.process->read_stderr_to_end(1s);
  StandInRenderer renderer;
  PreviewScene scene(at, 5, "agent", enabled);
  const std::string png = text::base64_encode(testing::png_bytes());
  // Eight signature bytes and five more make 13, one over a multiple of three, so the Base64 ends
  // in two padding characters.
  const std::string padded = text::base64_encode(testing::png_bytes("IHDRx"));
  // Guards the row that cuts the padding off: without an equals sign, find() would return npos and
  // the text would stay whole and valid.
  ASSERT_TRUE(padded.ends_with("=="));
  // Holds the image valid and varies only the members after it, so a failing row can be blamed on
  // the size.
  const auto with_png = [&](std::string_view size) {
    return StandInRenderer::json(result(fmt::format(R"("pngBase64":"{}",{})", png, size)));
  };
  // Most rows sit in pairs around a boundary. A 201 renders and a 300 fails; 2 MiB of decoded
  // image passes and one byte more fails; 7 bytes cannot hold the PNG signature. Sizes run from 0
  // to 4294967295 and must be written as integers, so 10.0 fails like 10.5. The JPEG gives its
  // length of 11 because it contains zero bytes, which would otherwise end the string early.
  const std::vector<RendererCase> cases = {
      {"201 with an image",
       ScriptedReply::answer(201, "Created", result(fmt::format(R"("pngBase64":"{}","width":1,"height":2)", png))),
       "rendered"},
      {"300", ScriptedReply::answer(300, "Multiple Choices", "{}"), "failed"},
      {"404", ScriptedReply::answer(404, "Not Found", "{}"), "failed"},
      {"500", ScriptedReply::answer(500, "Internal Server Error", "{}"), "failed"},
      {"a wrong bearer refused", ScriptedReply::answer(401, "Unauthorized", ""), "failed"},
      {"a body that is not JSON", StandInRenderer::json("<html>"), "failed"},
      {"no result", StandInRenderer::json(R"({"pngBase64":"x"})"), "failed"},
      {"a result that is no object", StandInRenderer::json(R"({"result":[]})"), "failed"},
      {"no image", StandInRenderer::json(result(R"("width":1,"height":1)")), "failed"},
      {"an image that is a number", StandInRenderer::json(result(R"("pngBase64":7,"width":1,"height":1)")), "failed"},
      {"Base64 without its padding",
       StandInRenderer::json(
           result(fmt::format(R"("pngBase64":"{}","width":1,"height":1)", padded.substr(0, padded.find('='))))),
       "failed"},
      {"Base64 with its padding",
       StandInRenderer::json(result(fmt::format(R"("pngBase64":"{}","width":1,"height":1)", padded))), "rendered"},
      {"Base64 with a line break",
       StandInRenderer::json(result(fmt::format(R"("pngBase64":"{}\n","width":1,"height":1)", png))), "failed"},
      {"7 bytes", StandInRenderer::image(testing::png_bytes().substr(0, 7)), "failed"},
      {"exactly 2 MiB", StandInRenderer::image(image_of_size(2097152)), "rendered"},
      {"one byte over 2 MiB", StandInRenderer::image(image_of_size(2097153)), "failed"},
      {"a JPEG", StandInRenderer::image(std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11)), "failed"},
      {"a width of -1", with_png(R"("width":-1,"height":1)"), "failed"},
      {"a width of 2 to the 32", with_png(R"("width":4294967296,"height":1)"), "failed"},
      {"a width of 10.5", with_png(R"("width":10.5,"height":1)"), "failed"},
      {"a width of 10.0", with_png(R"("width":10.0,"height":1)"), "failed"},
      {"a width of 0", with_png(R"("width":0,"height":4294967295)"), "rendered"},
      {"no height", with_png(R"("width":1)"), "failed"},
      {"other members besides", with_png(R"("width":1,"height":1,"format":"png")"), "rendered"},
  };
  renderer.register_with(at.server);
  // Grows by 0.01 per row, to 0.24 after 24 rows, and so stays clear of the 0.9 and 0.8 used after
  // the loop.
  double x = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renderer.answer(c.reply);
    // A new layout per case, so no case is served from the cache.
    x += 0.01;
    const Json preview = scene.preview("row", x);
    if (c.status == "rendered") {
      EXPECT_EQ(preview["status"], "rendered");
      // The expected image is read from the scripted reply itself: the body starts four characters
      // after the start of the blank line that ends the HTTP head.
      const std::string sent = c.reply.bytes.substr(c.reply.bytes.find("\r\n\r\n") + 4);
      EXPECT_EQ(preview["pngBase64"], Json::parse(sent)["result"]["pngBase64"]);
    } else {
      EXPECT_EQ(preview, status(c.status));
    }
  }
  // Exactly one request per row: a retry after a failure, or an answer from the cache, would
  // change the count.
  EXPECT_EQ(renderer.requests().size(), cases.size());

  // Nobody listening, then a renderer that never answers: the preview gives
  // up at its deadline and the submission still answers.
  const auto dead = testing::control_call(at.server, "PUT", "/api/control/draft-previews/bridge",
                                          fmt::format(R"({{"url":"http://127.0.0.1:{}","token":"{}"}})",
                                                      vostrek::testing::unused_port(), StandInRenderer::token));
  // Registration succeeds although nothing listens on that port, so the failure appears only when
  // a preview is tried.
  ASSERT_TRUE(dead && dead->status == 200);
  EXPECT_EQ(scene.preview("row", 0.9), status("failed"));
  renderer.register_with(at.server);
  renderer.answer(ScriptedReply::silence());
  const auto started = std::chrono::steady_clock::now();
  // Longer than the preview's deadline of 20 s.
  EXPECT_EQ(scene.preview("row", 0.8, 40s), status("failed"));
  // One second under the deadline leaves room for timing, yet proves that the preview waited and
  // did not fail at once. The steady clock is unaffected by changes to the system time.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 19s);
  EXPECT_EQ(renderer.requests().size(), cases.size() + 1);
}

// Node targets, driven in-process: no detail, no picture.
class NodePreviews : public testing::InProcessState {};

// Calls the preview object directly, where nullopt stands for no preview at all. The last argument
// of preview() must be true for a render, and the node must have authored detail; lacking either
// gives nullopt.
TEST_F(NodePreviews, ANodeIsPreviewedOnlyWhenItHasAuthoredDetail) {
  StandInRenderer renderer;
  state().previews.drafts->register_bridge({.url = renderer.url(), .token = std::string(StandInRenderer::token)});
  const auto writer = mint(interaction(5), "agent");
  const auto plain = node(writer, "plain");
  const auto& previews = *state().previews.drafts;
  EXPECT_EQ(run(previews.preview(PreviewTarget::node(plain), writer, true)), std::nullopt);
  // The plain node was turned down before any request went out, so it is not a failed render.
  EXPECT_TRUE(renderer.requests().empty());

  const auto picture = vostrek::testing::prepared("p", testing::png_bytes("p"));
  graph::NodeDraft draft{.client_key = "shown", .kind = "concept", .icon = "box", .title = "t", .detail = "d"};
  auto shown = run(graph::writer::submit_node_with_artifact(
      writer, draft, graph::AuthoredDetailChange::replace(vostrek::testing::package({picture})), std::vector{picture},
      std::nullopt, std::nullopt));
  // Must hold before the id is read, since dereferencing an expected that holds an error is
  // undefined.
  ASSERT_TRUE(shown) << shown.error().display();
  const auto target = PreviewTarget::node(shown->id);
  EXPECT_EQ(run(previews.preview(target, writer, false)), std::nullopt);
  const auto rendered = run(previews.preview(target, writer, true));
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(rendered->status, "rendered");
  ASSERT_EQ(renderer.requests().size(), 1u);
  const Json sent = Json::parse(renderer.requests()[0].body);
  EXPECT_EQ(sent["snapshot"]["target"], (Json{{"kind", "node"}, {"nodeId", shown->id.value()}}));
  EXPECT_EQ(sent["snapshot"]["layer"], Json());
  // The fingerprint sent out is the one reported back, as with layers.
  EXPECT_EQ(sent["fingerprint"], rendered->fingerprint);

  auto again = run(previews.preview(target, writer, true));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, "cached");
  EXPECT_EQ(again->png_base64, rendered->png_base64);
  // Forgetting drops the image.
  state().previews.drafts->forget(writer.scope().root);
  auto anew = run(previews.preview(target, writer, true));
  ASSERT_TRUE(anew.has_value());
  EXPECT_EQ(anew->status, "rendered");
  // Two requests for three successful previews: the middle one came from the cache.
  EXPECT_EQ(renderer.requests().size(), 2u);
}

}  // namespace visual_assets_draft_previews_test
}  // namespace vostrek::graph_server
