/*
 * Turns an icon text that names an image asset into a prepared asset with checked bytes, and
 * rewrites the text to match. The request goes through the completion exchange under the given
 * asset generation, its result is read and checked, and only then is the icon changed. A text that
 * is no image icon passes through untouched, with an empty optional as a success.
 */
#include "graph_server/visual_assets/image_icons.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "graph/interaction_handle.h"
#include "graph/model/image_icon.h"
#include "graph_server/visual_assets/completion_exchange.h"
#include "graph_server/visual_assets/icon_scope.h"
#include "graph/model/image_bytes.h"
#include "graph_server/visual_assets/image_bytes.h"
#include "support/json/record.h"

namespace vostrek::graph_server {

std::expected<graph::PreparedDetailAsset, ApiError> prepared_icon(const nlohmann::json& result) {
  // A result that does not read as a prepared asset gets the same error as one whose bytes do not
  // match.
  auto read = json::read_value<graph::PreparedDetailAsset>(result);
  if (!read) return std::unexpected(ApiError::visual_assets_unavailable());
  // Bytes that are not what their media type says are never stored.
  const std::string_view bytes(reinterpret_cast<const char*>(read->content.data()), read->content.size());
  if (!graph::image_bytes_match(read->media_type, bytes)) return std::unexpected(ApiError::visual_assets_unavailable());
  return std::move(*read);
}

boost::asio::awaitable<std::expected<std::optional<graph::PreparedDetailAsset>, ApiError>> prepare_image_icon(
    const ServerState& state, const graph::GraphWriter& writer, const RuntimeAuthority& /*authority*/,
    std::uint64_t asset_generation, std::string& icon) {
  using Prepared = std::optional<graph::PreparedDetailAsset>;
  // A symbol name: nothing to prepare, and nothing to ask anyone.
  auto image = graph::image_icon(icon);
  if (!image) co_return Prepared{};

  nlohmann::json operation = {
      {"assetId", image->asset_id}, {"kind", "prepare-icon"}, {"scope", default_visual_assets_scope(writer.scope())}};
  auto result = co_await completion_exchange(state, writer, asset_generation, std::move(operation),
                                             "Visual-assets authority changed while preparing icons.");
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto prepared = prepared_icon(*result);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  // The service's identity of the bytes replaces whatever the agent wrote.
  image->digest_sha256 = prepared->digest_sha256;
  // Both fields are copied before `prepared` is moved into the answer below.
  image->media_type = prepared->media_type;
  // The caller's text is written only here, after every check, so a failed preparation leaves it
  // as it was.
  icon = graph::image_icon_text(*image);
  co_return Prepared(std::move(*prepared));
}

}  // namespace vostrek::graph_server
