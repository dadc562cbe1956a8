// Image icon preparation against a stand-in visual-assets service placed in
// the bridge slot: the icon rewritten from the service's answer, the
// envelope it was asked with, and an answer voided by a replaced service.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/asset_service.h"
#include "fixtures/in_process_state.h"
#include "graph_server/state/bridge_slot.h"
#include "graph_server/visual_assets/image_icons.h"
#include "support/text/base64.h"
#include "support/text/digest.h"
#include "testing/stand_in_server.h"

namespace vostrek::graph_server {
namespace visual_assets_image_icons_test {

using Json = nlohmann::json;
using vostrek::testing::RecordedRequest;

// PNG bytes: the service's preparation is checked against its media type.
const std::string bytes = std::string("\x89PNG\r\n\x1a\n") + "icon bytes";

// Digest, length and content are all computed from the one `bytes` value, so the three agree with
// each other even if those bytes are edited.
std::string prepared_answer() {
  return Json{{"result",
               {{"assetId", "logo"},
                {"digestSha256", text::sha256_hex(bytes)},
                {"mediaType", "image/svg+xml"},
                {"byteLength", bytes.size()},
                {"provenanceSource", "system"},
                {"provenanceFileName", "logo.svg"},
                {"content", text::base64_encode(std::string_view(bytes))}}}}
      .dump();
}

class ImageIcons : public testing::InProcessState {
 protected:
  // Takes the slot's mutex because the second test calls this from the service's handler while a
  // preparation is still under way. The whole bridge is replaced, but the token stays "service",
  // which the Authorization check below relies on.
  void install(std::string url, std::uint64_t generation) {
    std::lock_guard lock(state().visual_assets.bridge_slot->mutex);
    state().visual_assets.bridge_slot->bridge =
        VisualAssetsBridge{.url = std::move(url), .token = "service", .generation = generation};
  }

  std::expected<std::optional<graph::PreparedDetailAsset>, ApiError> prepare(const graph::GraphWriter& writer,
                                                                             std::string& icon) {
    // The interaction comes from the writer's own root, so the envelope's interactionNodeId can be
    // compared with that root. The 4 passed below comes back as assetGeneration.
    const RuntimeAuthority authority{.interaction = writer.scope().root, .authority_epoch = 0, .profile = {}};
    return run(prepare_image_icon(state(), writer, authority, 4, icon));
  }
};

TEST_F(ImageIcons, TheServicesDigestAndMediaTypeReplaceTheAgentsAndFitAndFramingStay) {
  const auto writer = mint(interaction(5), "agent");
  vostrek::testing::StandInServer service(
      [](const RecordedRequest&) { return testing::json_reply(200, prepared_answer()); });
  // The base URL carries no path: the preparation itself adds the /visual-assets/operations seen
  // below. Generation 9 must reappear in the envelope.
  install(service.url(""), 9);

  std::string icon = R"({"kind":"image","assetId":"logo","framing":"circle","digestSha256":"mine"})";
  const auto prepared = prepare(writer, icon);
  // The result has two layers: the outer one holds an ApiError on failure, the inner one is empty
  // when there was nothing to prepare. Both are asserted before the asset is read.
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  ASSERT_TRUE(prepared->has_value());
  EXPECT_EQ((*prepared)->media_type, "image/svg+xml");
  // Compared as text, so key order counts: digestSha256 keeps its place with "mine" overwritten,
  // and mediaType, absent from the submitted icon, is appended at the end.
  EXPECT_EQ(icon, R"({"kind":"image","assetId":"logo","framing":"circle","digestSha256":")" + text::sha256_hex(bytes) +
                      R"(","mediaType":"image/svg+xml"})");
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].header("Authorization"), "Bearer service");
  EXPECT_EQ(service.requests()[0].target, "/visual-assets/operations");
  // Compared as parsed JSON, so here key order does not matter. Thread 5 comes from interaction(5)
  // and is expected both in the authority and in the operation.
  EXPECT_EQ(
      Json::parse(service.requests()[0].body),
      (Json{{"version", 1},
            {"generation", 9},
            {"assetGeneration", 4},
            {"authority",
             {{"kind", "completion"},
              {"interactionNodeId", writer.scope().root.value()},
              {"scope", {{"kind", "thread"}, {"threadId", 5}}}}},
            {"operation",
             {{"kind", "prepare-icon"}, {"scope", {{"kind", "thread"}, {"threadId", 5}}}, {"assetId", "logo"}}}}));
}

TEST_F(ImageIcons, AnAnswerFromAServiceReplacedMeanwhileIsVoid) {
  const auto writer = mint(interaction(5), "agent");
  std::string url;
  // The handler captures `url` by reference because the address is known only once the server
  // exists. It must be filled in before the first request, and it is declared first so that it
  // outlives the server.
  vostrek::testing::StandInServer service([&](const RecordedRequest&) {
    // A newer registration lands while the service answers.
    install(url, 10);
    return testing::json_reply(200, prepared_answer());
  });
  url = service.url("");
  install(url, 9);

  const std::string submitted = R"({"kind":"image","assetId":"logo"})";
  std::string icon = submitted;
  const auto prepared = prepare(writer, icon);
  ASSERT_FALSE(prepared.has_value());
  // The answer itself is the one the first test accepts, and the URL and token are unchanged. Only
  // the generation, 9 when asked and 10 when answered, can void it.
  EXPECT_EQ(prepared.error(), ApiError::conflict("visual_assets_bridge_restarted",
                                                 "Visual-assets authority changed while preparing icons."));
  // A failed preparation leaves the caller's icon text exactly as it was submitted.
  EXPECT_EQ(icon, submitted);
}

}  // namespace visual_assets_image_icons_test
}  // namespace vostrek::graph_server
