// The image side of icon discovery and inspection, against a stand-in
// visual-assets service registered in the server's state: candidates and
// previews come from the service, ranked and checked like the catalog's.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/in_process_state.h"
#include "graph_server/routes/icons/icons.h"
#include "graph_server/search_index/search_index.h"
#include "graph_server/state/bridge_slot.h"
#include "support/text/base64.h"
#include "testing/stand_in_server.h"

namespace vostrek::graph_server {
namespace routes_icons_icon_images_test {

using vostrek::testing::RecordedRequest;
using vostrek::testing::ScriptedReply;

// In the members' declared order, as discovery writes a candidate.
const std::string photo_text =
    R"({"id":"image:folder-photo","name":"Folder Photo","description":"","aliases":[],"categories":[],)"
    R"("tags":["archive"],"useCases":[],"kind":"image","icon":{"assetId":"photo","kind":"image"}})";
// The parsed form is for comparisons where member order does not matter; photo_text is kept for
// the one that checks the exact bytes.
const nlohmann::json photo = nlohmann::json::parse(photo_text);
const std::string png = "iVBORw0KGgo=";

// Wraps a JSON value as a scripted HTTP answer. The reason phrase is a fixed word, so tests should
// rely on the status number alone.
ScriptedReply json_reply(unsigned status, const nlohmann::json& body) {
  return ScriptedReply::answer(status, "Status", body.dump(), {{"Content-Type", "application/json"}});
}

// Answers by operation kind and asset id.
ScriptedReply visual_assets(const RecordedRequest& request) {
  // The request body is an envelope whose "operation" member says what is wanted. Parsing with
  // exceptions turned off yields a discarded value instead of throwing on bad JSON.
  const auto envelope = nlohmann::json::parse(request.body, nullptr, false);
  const auto& operation = envelope["operation"];
  if (operation["kind"] == "icon-candidates") {
    return json_reply(200, {{"result", {{"candidates", nlohmann::json::array({photo})}}}});
  }
  // An operation without an asset id, or with one not listed below, falls through to the 500 at
  // the end, so an unexpected request shows up as a failure.
  const auto asset = operation.value("assetId", "");
  const auto preview = [](std::string media_type, std::string content) {
    return nlohmann::json{
        {"result", {{"preview", {{"name", "x"}, {"mediaType", media_type}, {"contentBase64", content}}}}}};
  };
  if (asset == "logo") return json_reply(200, preview("image/png", png));
  // The text after the padding is not base64, and its quote would end an href attribute if it were
  // pasted into a sheet.
  if (asset == "markup") return json_reply(200, preview("image/png", R"(AA=="/><script>x</script>)"));
  if (asset == "no-preview") return json_reply(200, {{"result", nlohmann::json::object()}});
  // Two of these make 2 x 3,670,016 = 7,340,032 characters, which is exactly 7 x 1024 x 1024. The
  // next asset is four characters longer, the smallest step that keeps a base64 length divisible
  // by four, so one of each goes over the budget.
  if (asset == "half") return json_reply(200, preview("image/png", std::string(3'670'016, 'A')));
  if (asset == "more") return json_reply(200, preview("image/png", std::string(3'670'020, 'A')));
  if (asset == "refused") return json_reply(422, {{"error", {{"code", "asset_missing"}, {"message", "gone"}}}});
  return json_reply(500, {{"error", "unexpected"}});
}

class IconImages : public testing::InProcessState {
 protected:
  void SetUp() override {
    // The base must run first, because the lines below work on the state through state().
    InProcessState::SetUp();
    auto index = search_index::DodovadSearchIndex::open_in_memory();
    ASSERT_TRUE(index) << index.error().full();
    // The state is moved out, given the index and assigned back, so anything that holds on to
    // parts of it should be set up after this line.
    state() = std::move(state()).with_search_index(*index);
    node_ = interaction(5);
    mint(node_, "agent");
  }

  void register_service(vostrek::testing::StandInServer& service) {
    std::lock_guard lock(state().visual_assets.bridge_slot->mutex);
    state().visual_assets.bridge_slot->bridge =
        VisualAssetsBridge{.url = service.url(""), .token = "service-token", .generation = 1};
  }

  // Runs one handler to completion as "agent": discovery when the flag is true, inspection
  // otherwise.
  http::Response call(bool discover, std::string body) {
    auto request = graph_request("agent", std::move(body));
    return run(discover ? discover_icons(state(), request) : inspect_icons(state(), request));
  }

  // The interaction in thread 5 that "agent" stands for. Requests that name no scope reach the
  // service with this thread as their scope.
  graph::NodeId node_;
};

// The first call names no kind and so mixes symbols with images. The second asks for images in the
// library, and the third for symbols alone.
TEST_F(IconImages, ImageCandidatesAreRankedAmongTheSymbols) {
  vostrek::testing::StandInServer service(visual_assets);
  register_service(service);

  const auto both = call(true, R"({"query":"folder","limit":3})");
  ASSERT_EQ(both.status, 200u) << both.body;
  const auto items = nlohmann::json::parse(both.body)["items"];
  // Stops here on a wrong count, since the lines below index the list.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["id"], "symbol:folder");
  // 50 like the folder-* symbols, and first of them by id.
  EXPECT_EQ(items[1], photo);
  EXPECT_EQ(items[2]["id"], "symbol:folder-archive");

  // The photo carries the tag "archive", so the capitals in the query show that matching ignores
  // case.
  const auto images = call(true, R"({"query":"ARCHIVE","kind":"images","scope":{"kind":"library"}})");
  ASSERT_EQ(images.status, 200u) << images.body;
  // Compared as text, which also fixes the order of the members.
  EXPECT_EQ(images.body, R"({"candidateSource":"catalog-text-v1","items":[)" + photo_text + "]}");

  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer service-token");
  // The first call sent no scope, so the service is asked for the interaction's own thread.
  EXPECT_EQ(nlohmann::json::parse(seen[0].body)["operation"],
            nlohmann::json::parse(R"({"kind":"icon-candidates","scope":{"kind":"thread","threadId":5}})"));
  EXPECT_EQ(nlohmann::json::parse(seen[1].body)["operation"],
            nlohmann::json::parse(R"({"kind":"icon-candidates","scope":{"kind":"library"}})"));

  // Symbols alone never reach the service.
  const auto symbols = call(true, R"({"query":"folder","kind":"symbols"})");
  EXPECT_EQ(symbols.status, 200u);
  EXPECT_EQ(service.requests().size(), 2u);
}

// A service that answers 200 with an unusable result is reported just like one that is missing:
// 503 with the general message, and no detail of what was wrong.
TEST_F(IconImages, ACandidateListThatDoesNotReadIsUnavailable) {
  struct Case {
    std::string name;
    nlohmann::json result;
  };
  // The first case leaves the candidates member out altogether, which is not the same as sending
  // an empty list.
  const Case cases[] = {
      {"no candidates", nlohmann::json::object()},
      {"candidates that are no list", {{"candidates", "photo"}}},
      {"a candidate without an id", {{"candidates", {{{"name", "x"}, {"kind", "image"}, {"icon", 1}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vostrek::testing::StandInServer service([&](const RecordedRequest&) {
      return json_reply(200, {{"result", c.result}});
    });
    register_service(service);
    const auto answer = call(true, R"({"query":"folder","kind":"images"})");
    EXPECT_EQ(answer.status, 503u);
    EXPECT_EQ(
        answer.body,
        R"({"error":{"code":"visual_assets_unavailable","message":"Visual assets are temporarily unavailable."}})");
  }
}

TEST_F(IconImages, ImagePreviewsPassThroughAndTheSheetTakesOnlyCanonicalContent) {
  vostrek::testing::StandInServer service(visual_assets);
  register_service(service);
  const std::string unavailable =
      R"({"error":{"code":"visual_assets_unavailable","message":"Visual assets are temporarily unavailable."}})";
  const std::string over_budget =
      R"({"error":{"code":"invalid_request","message":"Icon inspection exceeds preview byte budget; inspect fewer icons"}})";
  struct Case {
    std::string name;
    std::string body;
    unsigned status;
    std::string answer;  // empty: not compared
  };
  // The markup asset appears twice on purpose: returned as a plain preview it is passed on
  // unchanged, but asked for in a sheet it turns the whole answer into 503, even though the symbol
  // beside it is fine. The budget is measured on the base64 text, not on the decoded bytes, which
  // would be a quarter fewer.
  const Case cases[] = {
      {"an image preview as the service sent it", R"({"icons":[{"kind":"image","assetId":"logo","fit":"cover"}]})", 200,
       R"({"contactSheet":null,"previews":[{"contentBase64":")" + png + R"(","mediaType":"image/png","name":"x"}]})"},
      {"a result without a preview", R"({"icons":[{"kind":"image","assetId":"no-preview"}]})", 200,
       R"({"contactSheet":null,"previews":[null]})"},
      {"markup passes through when no sheet is asked for", R"({"icons":[{"kind":"image","assetId":"markup"}]})", 200,
       ""},
      {"but never into a sheet", R"({"icons":["box",{"kind":"image","assetId":"markup"}],"contactSheet":true})", 503,
       unavailable},
      {"nor does a missing preview", R"({"icons":[{"kind":"image","assetId":"no-preview"}],"contactSheet":true})", 503,
       unavailable},
      {"a sheet of a symbol and an image", R"({"icons":["box",{"kind":"image","assetId":"logo"}],"contactSheet":true})",
       200, ""},
      {"the service's refusal, unchanged", R"({"icons":[{"kind":"image","assetId":"refused"}]})", 422,
       R"({"error":{"code":"asset_missing","message":"gone"}})"},
      {"previews of exactly 7 MiB",
       R"({"icons":[{"kind":"image","assetId":"half"},{"kind":"image","assetId":"half"}]})", 200, ""},
      {"previews of more", R"({"icons":[{"kind":"image","assetId":"half"},{"kind":"image","assetId":"more"}]})", 422,
       over_budget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = call(false, c.body);
    // The message is cut to 300 characters because some of these answers run to several megabytes.
    EXPECT_EQ(answer.status, c.status) << answer.body.substr(0, 300);
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer);
    }
  }

  // The image's cell carries the service's content as it came.
  const auto sheet = call(false, R"({"icons":[{"kind":"image","assetId":"logo"}],"contactSheet":true})");
  ASSERT_EQ(sheet.status, 200u);
  const auto svg =
      text::base64_decode(nlohmann::json::parse(sheet.body)["contactSheet"]["contentBase64"].get<std::string>());
  ASSERT_TRUE(svg.has_value());
  // The needle runs to the end of the element, so it also shows that nothing was added after the
  // content.
  EXPECT_NE(svg->find(R"(href="data:image/png;base64,)" + png + R"("/>)"), std::string::npos);
  // The sheet call was the last to reach the service, so its request is at the back of the list.
  const auto inspected = nlohmann::json::parse(service.requests().back().body)["operation"];
  EXPECT_EQ(inspected, nlohmann::json::parse(
                           R"({"kind":"inspect-icon","assetId":"logo","scope":{"kind":"thread","threadId":5}})"));
}

// No service is registered here. A query that names no kind fails as a whole with 503 instead of
// falling back to the symbols it could still find.
TEST_F(IconImages, WithoutAServiceImagesAreUnavailableAndSymbolsStillWork) {
  EXPECT_EQ(call(true, R"({"query":"folder","kind":"images"})").status, 503u);
  EXPECT_EQ(call(true, R"({"query":"folder"})").status, 503u);
  EXPECT_EQ(call(false, R"({"icons":[{"kind":"image","assetId":"logo"}]})").status, 503u);
  EXPECT_EQ(call(true, R"({"query":"folder","kind":"symbols"})").status, 200u);
  EXPECT_EQ(call(false, R"({"icons":["box"],"contactSheet":true})").status, 200u);
}

}  // namespace routes_icons_icon_images_test
}  // namespace vostrek::graph_server
