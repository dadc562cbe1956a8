// How a "prepare-detail" answer becomes the prepared assets, and how a
// refused artifact check is made to name its node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph_server/visual_assets/artifact_files.h"
#include "graph_server/visual_assets/detail_assets.h"
#include "support/text/base64.h"
#include "support/text/digest.h"

namespace vostrek::graph_server {
namespace visual_assets_detail_assets_test {

using Json = nlohmann::json;

// PNG bytes: the service's preparation is checked against its media type.
const std::string bytes = std::string("\x89PNG\r\n\x1a\n") + "shared bytes";
// Computed from bytes during static initialization, which follows the order of definition within a
// file, so this must stay below bytes.
const std::string digest = text::sha256_hex(bytes);

// Entries differ only in their id. They share one digest, so several assets can draw on a single
// content.
Json entry(std::string id) {
  return {{"assetId", std::move(id)},
          {"digestSha256", digest},
          {"mediaType", "image/png"},
          {"byteLength", bytes.size()},
          {"provenance", {{"source", "system"}, {"fileName", "shared.png"}}}};
}

// The digest is passed in separately and not computed from data, which lets a test pair a digest
// with bytes that do not belong to it.
Json content(const std::string& of, const std::string& data) {
  return {{"digestSha256", of}, {"contentBase64", text::base64_encode(std::string_view(data))}};
}

TEST(PreparedDetailAssets, AssetsTakeTheFirstContentOfTheirDigestInTheirOwnOrder) {
  // The assets come as b, a to show that they are not sorted. Of the contents, "ff" matches no
  // asset and is passed over, the second serves both assets, and "later" repeats a digest already
  // taken, so its bytes must not appear.
  const Json result = {{"detail", {{"assets", {entry("b"), entry("a")}}, {"version", 1}}},
                       {"contents", {content("ff", "unnamed"), content(digest, bytes), content(digest, "later")}}};
  const auto prepared = prepared_detail_assets(result);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  ASSERT_EQ(prepared->size(), 2u);
  EXPECT_EQ((*prepared)[0].asset_id, "b");
  EXPECT_EQ((*prepared)[1].asset_id, "a");
  for (const auto& asset : *prepared) {
    EXPECT_EQ(std::string(asset.content.begin(), asset.content.end()), bytes);
    EXPECT_EQ(asset.provenance_source, "system");
    EXPECT_EQ(asset.provenance_file_name, "shared.png");
  }
  // An empty list of assets is a valid answer and gives an empty vector, not an error.
  EXPECT_EQ(prepared_detail_assets({{"detail", {{"assets", Json::array()}}}, {"contents", Json::array()}}),
            std::vector<graph::PreparedDetailAsset>{});
}

TEST(PreparedDetailAssets, AnythingMissingOrMisshapenMakesTheServiceUnavailable) {
  // Each case starts from a fresh result with one asset and its content, then changes one thing.
  // The refusal can thus be put down to that change, and no case affects the next.
  auto with = [](auto change) {
    Json result = {{"detail", {{"assets", {entry("a")}}}}, {"contents", {content(digest, bytes)}}};
    change(result);
    return result;
  };
  const std::vector<std::pair<std::string, Json>> cases = {
      {"no detail", with([](Json& r) { r.erase("detail"); })},
      {"assets not a list", with([](Json& r) { r["detail"]["assets"] = Json::object(); })},
      {"no contents", with([](Json& r) { r.erase("contents"); })},
      {"a digest that is no text", with([](Json& r) { r["detail"]["assets"][0]["digestSha256"] = 7; })},
      {"no content for the digest", with([](Json& r) { r["contents"][0]["digestSha256"] = "ff"; })},
      {"no file name", with([](Json& r) { r["detail"]["assets"][0]["provenance"].erase("fileName"); })},
      {"a negative length", with([](Json& r) { r["detail"]["assets"][0]["byteLength"] = -1; })},
      {"content that is not canonical Base64", with([](Json& r) { r["contents"][0]["contentBase64"] = "c2hhcmVk\n"; })},
      {"bytes that are not what their media type says",
       with([](Json& r) { r["contents"][0]["contentBase64"] = text::base64_encode(std::string_view("GIF89a...")); })},
  };
  // The name is traced because the assertions are the same for each case; without it a failure
  // would not tell which one broke.
  for (const auto& [name, result] : cases) {
    SCOPED_TRACE(name);
    const auto prepared = prepared_detail_assets(result);
    ASSERT_FALSE(prepared.has_value());
    // Each broken shape gives the same error, so a caller cannot tell from it which part of the
    // answer was wrong.
    EXPECT_EQ(prepared.error(), ApiError::visual_assets_unavailable());
  }
}

// Follows a refusal from the service's answer through artifact_check_answer to name_artifact_node,
// then feeds the latter errors of other kinds to show which ones it leaves alone.
TEST(ArtifactNodeNames, OnlyARefusalOfTheFilesIsRewordedAndEveryMessageNamesTheNode) {
  const std::string suffix =
      " Restore the file, or resubmit the node without artifact details if it is no longer shown.";
  // The service sends a code but no message and no path. The expected body below shows the code
  // standing in as the message and the path artifact.source.file being added.
  auto refused = artifact_check_answer(409, Json::parse(R"({"error":{"code":"artifact_file_missing"}})"), "");
  ASSERT_FALSE(refused.has_value());
  const ApiError named = name_artifact_node(refused.error(), graph::NodeId::unchecked(7));
  // The wording appears twice, in the error itself and in its single issue, and both copies must
  // name node 7. Comparing parsed JSON leaves the order of keys out of it.
  EXPECT_EQ(named.body(), Json::parse(R"({"error":{"code":"artifact_file_missing","path":"artifact.source.file",)"
                                      R"("message":"Node 7: artifact_file_missing)" +
                                      suffix +
                                      R"(","issues":[{"code":"artifact_file_missing",)"
                                      R"("path":"artifact.source.file","message":"Node 7: artifact_file_missing)" +
                                      suffix + R"("}]}})"));

  // A service's own 422 is reworded inside its body; one without a message
  // gets none.
  const std::string relayed =
      R"({"error":{"code":"bad","issues":[{"message":"Too big."},{"code":"x"}],"message":"No."}})";
  // "Too big." becomes "Node 7: Too big." plus the advice, and "No." is treated the same way. The
  // issue with only the code x comes back unchanged, as does the code bad.
  EXPECT_EQ(name_artifact_node(ApiError::relayed(422, relayed), graph::NodeId::unchecked(7)).body(),
            Json::parse(R"({"error":{"code":"bad","issues":[{"message":"Node 7: Too big.)" + suffix +
                        R"("},{"code":"x"}],"message":"Node 7: No.)" + suffix + R"("}})"));
  EXPECT_EQ(
      name_artifact_node(ApiError::relayed(422, R"({"error":{"code":"bad"}})"), graph::NodeId::unchecked(7)).body(),
      Json::parse(R"({"error":{"code":"bad"}})"));
  // The advice to restore a file fits a refused file, not files that are unavailable, so this
  // error comes back equal to what went in and names no node.
  EXPECT_EQ(name_artifact_node(ApiError::artifact_files_unavailable(), graph::NodeId::unchecked(7)),
            ApiError::artifact_files_unavailable());
}

}  // namespace visual_assets_detail_assets_test
}  // namespace vostrek::graph_server
