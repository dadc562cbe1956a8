/*
 * Asks the visual-assets service to prepare the images of a detail package and turns its result
 * into typed assets with their bytes. The result describes assets and contents in separate lists,
 * which are joined by digest, and the whole batch fails if one asset cannot be read or its bytes
 * do not match its media type. A separate helper adds the node and a remedy to artifact errors.
 */
#include "graph_server/visual_assets/detail_assets.h"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph_server/visual_assets/completion_exchange.h"
#include "graph_server/visual_assets/icon_scope.h"
#include "graph/interaction_handle.h"
#include "graph/model/image_bytes.h"
#include "graph_server/visual_assets/image_bytes.h"
#include "support/json/record.h"

namespace vostrek::graph_server {

namespace {

// The member, or null when the value is no object or lacks it.
nlohmann::json member_at(const nlohmann::json& value, const nlohmann::json::json_pointer& pointer) {
  if (!value.contains(pointer)) return nullptr;
  return value.at(pointer);
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<graph::PreparedDetailAsset>, ApiError>> prepare_detail_assets(
    const ServerState& state, const graph::GraphWriter& writer, std::uint64_t asset_generation,
    const nlohmann::json& package) {
  nlohmann::json operation = {
      {"kind", "prepare-detail"}, {"package", package}, {"scope", default_visual_assets_scope(writer.scope())}};
  auto result = co_await completion_exchange(state, writer, asset_generation, std::move(operation),
                                             "Visual-assets authority changed while preparing assets.");
  // Errors of the exchange pass through as they are; only a delivered result is read further.
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return prepared_detail_assets(*result);
}

std::expected<std::vector<graph::PreparedDetailAsset>, ApiError> prepared_detail_assets(const nlohmann::json& result) {
  using nlohmann::json;
  static const json::json_pointer assets_at("/detail/assets");
  static const json::json_pointer provenance_source("/provenance/source");
  static const json::json_pointer provenance_file_name("/provenance/fileName");
  // The one answer for every malformed result: the caller learns that the service gave nothing
  // usable, not which member was wrong.
  const auto unavailable = std::unexpected(ApiError::visual_assets_unavailable());

  if (!result.is_object() || !result.contains(assets_at)) return unavailable;
  const json& assets = result.at(assets_at);
  const auto contents = result.find("contents");
  if (!assets.is_array() || contents == result.end() || !contents->is_array()) return unavailable;

  std::vector<graph::PreparedDetailAsset> prepared;
  prepared.reserve(assets.size());
  for (const json& asset : assets) {
    const json digest = member_at(asset, json::json_pointer("/digestSha256"));
    // Required to be text before the search: a null digest would otherwise equal the null that
    // stands in for a content's missing digest.
    if (!digest.is_string()) return unavailable;
    const json* content = nullptr;
    for (const json& element : *contents) {
      // The object test comes first because `value` throws on anything else. Matching goes by
      // digest, not position, so two assets with the same digest share one content, and the first
      // match wins.
      if (element.is_object() && element.value("digestSha256", json()) == digest) {
        content = &element;
        break;
      }
    }
    if (content == nullptr) return unavailable;
    // Flattens the asset and its content into one record. Missing members become null here, which
    // leaves it to the typed read below to accept or refuse them.
    const json record = {
        {"assetId", member_at(asset, json::json_pointer("/assetId"))},
        {"digestSha256", digest},
        {"mediaType", member_at(asset, json::json_pointer("/mediaType"))},
        {"byteLength", member_at(asset, json::json_pointer("/byteLength"))},
        {"provenanceSource", member_at(asset, provenance_source)},
        {"provenanceFileName", member_at(asset, provenance_file_name)},
        {"content", content->value("contentBase64", json())},
    };
    auto read = vostrek::json::read_value<graph::PreparedDetailAsset>(record);
    // One unreadable record discards the assets already prepared, so a caller gets the full list
    // or none.
    if (!read) return unavailable;
    // Bytes that are not what their media type says are never stored.
    const std::string_view bytes(reinterpret_cast<const char*>(read->content.data()), read->content.size());
    if (!graph::image_bytes_match(read->media_type, bytes)) return unavailable;
    // Results follow the order of the asset list, whatever the order of the contents.
    prepared.push_back(std::move(*read));
  }
  return prepared;
}

// Rewrites the messages of a 422 so that they tell which node is meant. For node 12, "File
// missing." becomes "Node 12: File missing." followed by the remedy. Other statuses are not about
// the files' content and come back untouched.
ApiError name_artifact_node(ApiError error, graph::NodeId node) {
  if (error.status != 422) return error;
  const std::string prefix = fmt::format("Node {}: ", node.value());
  constexpr std::string_view suffix =
      " Restore the file, or resubmit the node without artifact details if it is no longer shown.";
  // Takes JSON so that it serves both branches below; an old message that is not text is dropped,
  // leaving prefix and remedy.
  auto named = [&](const nlohmann::json& old) {
    return prefix + (old.is_string() ? old.get<std::string>() : std::string()) + std::string(suffix);
  };
  // A relayed error carries its messages inside the body text, so they are changed there and
  // `error.message` is left alone. The text must be JSON, since `parse` throws on anything else.
  if (error.relayed_body) {
    auto body = nlohmann::json::parse(*error.relayed_body);
    static const nlohmann::json::json_pointer message_at("/error/message");
    static const nlohmann::json::json_pointer issues_at("/error/issues");
    // Tested first, because indexing a missing member would create it.
    if (body.contains(message_at)) body[message_at] = named(body[message_at]);
    if (body.contains(issues_at) && body[issues_at].is_array()) {
      for (auto& issue : body[issues_at]) {
        if (issue.is_object() && issue.contains("message")) issue["message"] = named(issue["message"]);
      }
    }
    error.relayed_body = body.dump();
    return error;
  }
  error.message = named(error.message);
  // The issues repeat the message, so each gets the same prefix and remedy as the error.
  if (error.issues) {
    for (auto& issue : *error.issues) issue.message = named(issue.message);
  }
  return error;
}

}  // namespace vostrek::graph_server
