/*
 * Resolves logical asset ids through the visual-assets service and serves stored assets to the
 * control side. Resolution runs under the interaction's asset gate: the ids are checked, a writer
 * is opened for the caller's session, and the operation goes out through the completion exchange.
 * The control read takes no gate and asks the graph store directly, with or without the content.
 * In both, the first step that fails decides the answer.
 */
#include "graph_server/routes/detail_assets/detail_assets.h"

#include <optional>
#include <span>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "graph/detail_assets.h"
#include "graph_server/api/caller.h"
#include "graph_server/routes/detail_assets/detail_asset_records.h"
#include "graph_server/state/asset_gates.h"
#include "graph_server/visual_assets/completion_exchange.h"
#include "graph_server/visual_assets/icon_scope.h"
#include "graph_server/visual_assets/image_bytes.h"
#include "support/json/record.h"
#include "support/text/base64.h"
#include "support/text/white_space.h"

namespace vostrek::graph_server {

namespace {

constexpr std::size_t max_logical_ids = 32;
// Counted in bytes, not characters: 128 ASCII letters fit, while 65 two-byte letters make 130
// bytes and are refused.
constexpr std::size_t max_logical_id_bytes = 128;

// An id that trimming would shorten is refused, not repaired: " a" is 2 bytes but 1 after
// trimming. An empty list passes, and duplicates are not looked for.
bool valid_logical_ids(const std::vector<std::string>& ids) {
  if (ids.size() > max_logical_ids) return false;
  for (const auto& id : ids) {
    if (id.empty() || id.size() > max_logical_id_bytes || id.find('\0') != std::string::npos ||
        text::trim_white_space(id).size() != id.size()) {
      return false;
    }
  }
  return true;
}

}  // namespace

DetailAssetAnswer DetailAssetAnswer::of(const graph::AcceptedDetailAssetMetadata& metadata) {
  return {.asset_id = metadata.asset_id,
          .digest_sha256 = metadata.digest_sha256,
          .media_type = metadata.media_type,
          .byte_length = metadata.byte_length,
          .provenance = {.source = metadata.provenance_source, .file_name = metadata.provenance_file_name},
          .content_base64 = std::nullopt};
}

// The byte length stays the metadata's figure and is not the length of the base64 text, in which 3
// bytes of content become 4 characters.
DetailAssetAnswer DetailAssetAnswer::of(const graph::AcceptedDetailAsset& asset) {
  auto out = of(asset.metadata);
  out.content_base64 = text::base64_encode(std::span<const std::uint8_t>(asset.content));
  return out;
}

boost::asio::awaitable<http::Response> resolve_detail_assets(ServerState state, http::Request& request) {
  auto body = http::read_json_body<ResolveDetailAssetsRequest>(request);
  if (!body) co_return body.error().response();
  auto caller = caller_session(state, request);
  if (!caller) co_return caller.error().response();
  const RuntimeAuthority session = *caller;

  // Declared outside the block so that the outcome outlives the gate; the response is then built
  // after the lock is gone.
  std::optional<std::expected<nlohmann::json, ApiError>> result;
  {
    // Locals die in reverse order, so the lock is released before the gate pointer that keeps its
    // mutex reachable.
    auto gate = completion_asset_gate(state, session.interaction);
    auto held = co_await gate->mutex.lock();
    if (!valid_logical_ids(body->logical_ids)) {
      co_return ApiError::invalid("visual asset identities are invalid").response();
    }
    auto writer = co_await session_writer(state, session);
    if (!writer) co_return writer.error().response();
    nlohmann::json operation = {{"kind", "resolve"},
                                {"logicalIds", body->logical_ids},
                                {"scope", default_visual_assets_scope(writer->scope())}};
    result.emplace(co_await completion_exchange(state, *writer, gate->generation, std::move(operation),
                                                "Visual-assets authority changed while resolving assets."));
  }
  // The optional is filled by now, since each path through the block that does not reach the
  // emplace has already returned.
  if (!*result) co_return result->error().response();
  co_return http::Response::json_text(200, (*result)->dump());
}

boost::asio::awaitable<http::Response> control_detail_asset(ServerState state, http::Request& request) {
  auto node = http::path_id(request, "node_id", "NodeId");
  if (!node) co_return node.error().response();
  auto asset_id = http::path_text(request, "asset_id");
  if (!asset_id) co_return asset_id.error().response();
  auto query = http::read_query<DetailAssetReadQuery>(request);
  if (!query) co_return query.error().response();
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();

  const auto id = graph::NodeId::unchecked(*node);
  // This branch asks for the metadata record alone, and its answer carries no image bytes, so it
  // goes out without the image headers.
  if (query->metadata_only) {
    auto metadata = co_await graph::accepted_detail_asset_metadata_at_revision(state.database, id, std::move(*asset_id),
                                                                               query->expected_revision);
    if (!metadata) co_return ApiError::from(metadata.error()).response();
    co_return http::Response::json_text(200, json::write_text(DetailAssetAnswer::of(*metadata)));
  }
  auto asset = co_await graph::accepted_detail_asset_at_revision(state.database, id, std::move(*asset_id),
                                                                 query->expected_revision);
  if (!asset) co_return ApiError::from(asset.error()).response();
  const bool svg = asset->metadata.media_type == svg_image_type;
  co_return with_image_headers(http::Response::json_text(200, json::write_text(DetailAssetAnswer::of(*asset))), svg);
}

}  // namespace vostrek::graph_server
