/*
 * Builds the asset data a test needs in forms that agree with each other: the prepared asset with
 * its bytes, a JSON package that lists it, and the JSON text of an icon that points at it. The
 * prepared asset comes first, since the other helpers copy its id, digest and media type.
 */
#pragma once
// Authored-detail packages and image icons over prepared image bytes, as
// the visual-assets service hands them to node submission: every asset
// mounted once in one component, and the package sealed with its integrity
// digest.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/model/authored_detail.h"
#include "graph/model/node.h"
#include "support/text/digest.h"

namespace vostrek::testing {

inline graph::PreparedDetailAsset prepared(std::string id, std::string_view content,
                                           std::string media_type = "image/png") {
  // Digest and length both come from `content`, so they cannot disagree; the media type is taken
  // as given and not compared with the bytes.
  return graph::PreparedDetailAsset{.asset_id = std::move(id),
                                    .digest_sha256 = text::sha256_hex(content),
                                    .media_type = std::move(media_type),
                                    .byte_length = content.size(),
                                    .provenance_source = "user",
                                    .provenance_file_name = "picture.png",
                                    .content = std::vector<std::uint8_t>(content.begin(), content.end())};
}

inline nlohmann::json asset_entry(const graph::PreparedDetailAsset& asset) {
  return nlohmann::json{{"id", asset.asset_id},
                        {"digestSha256", asset.digest_sha256},
                        {"mediaType", asset.media_type},
                        {"representation", "image"}};
}

// A sealed package that mounts every asset once.
inline nlohmann::json package(const std::vector<graph::PreparedDetailAsset>& assets) {
  using Json = nlohmann::json;
  Json out{{"version", 1}, {"components", Json::array()}, {"mounts", Json::array()}, {"assets", Json::array()}};
  std::string html;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out["assets"].push_back(asset_entry(assets[i]));
    // The same index names the placeholder here and the mount below, so asset 0 has `m0` in the
    // markup and in `mounts`.
    html += fmt::format("<b data-pv-mount=\"m{}\"></b>", i);
    out["mounts"].push_back(Json{{"id", fmt::format("m{}", i)},
                                 {"kind", "asset"},
                                 {"componentId", "c"},
                                 {"host", "h"},
                                 {"assetId", assets[i].asset_id}});
  }
  // Added after the loop because the one component carries the markup of all mounts. Without
  // assets all three arrays stay empty.
  if (!assets.empty()) out["components"].push_back(Json{{"id", "c"}, {"order", 0}, {"html", html}, {"css", ""}});
  // The digest covers the finished package before its own field is added, so a test that changes
  // the package afterwards has to compute it again.
  out["integritySha256"] = graph::authored_detail_integrity(out);
  return out;
}

inline std::string image_icon_text(const graph::PreparedDetailAsset& asset) {
  return nlohmann::json{{"kind", "image"},
                        {"assetId", asset.asset_id},
                        {"digestSha256", asset.digest_sha256},
                        {"mediaType", asset.media_type}}
      .dump();
}

}  // namespace vostrek::testing
