/*
 * Collects what a renderer needs to draw one draft node or layer, then turns it into text and a
 * hash. The records are read first; next, each node's asset references are collected, and the
 * bytes of each are fetched and held against what the node claims. The first error abandons the
 * whole snapshot. The text form is both what gets hashed and what the preview code parses into its
 * request, so member order and content there decide when a cached image is still valid.
 */
#include "graph_server/visual_assets/draft_snapshot.h"

#include <map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/interaction_handle.h"
#include "graph/model/image_icon.h"
#include "graph/reads/layers.h"
#include "graph/reads/nodes.h"
#include "support/json/record.h"
#include "support/text/base64.h"
#include "support/text/digest.h"

namespace vostrek::graph_server {

namespace {

// What a node claims for one asset id.
struct AssetReference {
  // Compared as exact text, both between references and with the stored asset, so a difference in
  // letter case alone counts as another identity.
  std::string digest_sha256;
  std::string media_type;
};

// Ordered by asset id, byte order: the order the assets are listed in.
using References = std::map<std::string, AssetReference, std::less<>>;

// The same id may come up twice if digest and media type agree, as when an icon reuses an asset
// the detail lists; the second mention adds nothing. Differing claims are an error, because the
// snapshot could carry only one of them for this node.
std::expected<void, SnapshotError> add_reference(References& references, graph::NodeId node, std::string id,
                                                 AssetReference reference) {
  // The reference is passed as a copy because it is compared below. The message uses the map's
  // key, since the id has been handed over by then.
  const auto [at, added] = references.try_emplace(std::move(id), reference);
  if (added) return {};
  if (at->second.digest_sha256 == reference.digest_sha256 && at->second.media_type == reference.media_type) return {};
  return std::unexpected(
      SnapshotError{fmt::format("node {} references asset {} with two identities", node.value(), at->first)});
}

// The pointer leads into the entry itself and is valid only while that JSON is alive and
// unchanged. Null covers both a missing member and one that is not a string.
const std::string* string_member(const nlohmann::json& entry, const char* name) {
  const auto found = entry.find(name);
  if (found == entry.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

// The detail's listed assets and a pinned image icon.
std::expected<References, SnapshotError> references_of(const graph::GraphNode& node) {
  References references;
  // A detail that is no object, or whose "assets" is no array, counts as having no assets; only a
  // bad element inside the array is an error.
  if (node.authored_detail && node.authored_detail->is_object()) {
    const auto assets = node.authored_detail->find("assets");
    if (assets != node.authored_detail->end() && assets->is_array()) {
      for (const auto& entry : *assets) {
        // An element that is not an object leaves all three pointers null and so meets the same
        // refusal as one with a missing member.
        const std::string* id = entry.is_object() ? string_member(entry, "id") : nullptr;
        const std::string* digest = entry.is_object() ? string_member(entry, "digestSha256") : nullptr;
        const std::string* media_type = entry.is_object() ? string_member(entry, "mediaType") : nullptr;
        if (id == nullptr || digest == nullptr || media_type == nullptr) {
          return std::unexpected(SnapshotError{fmt::format("node {} lists a malformed detail asset", node.id.value())});
        }
        if (auto added = add_reference(references, node.id, *id, {*digest, *media_type}); !added) {
          return std::unexpected(std::move(added.error()));
        }
      }
    }
  }
  // An image icon that does not pin its bytes has nothing to send.
  if (auto icon = graph::image_icon(node.icon); icon && icon->digest_sha256 && icon->media_type) {
    // Runs through the same conflict check as the detail's assets, so an icon naming a listed
    // asset must pin the same digest and media type.
    if (auto added = add_reference(references, node.id, icon->asset_id, {*icon->digest_sha256, *icon->media_type});
        !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  return references;
}

// Appends to the snapshot's assets as it goes, so after an error they are incomplete and the
// caller has to discard the snapshot.
boost::asio::awaitable<std::expected<void, SnapshotError>> gather_assets(const graph::GraphWriter& writer,
                                                                         DraftSnapshot& snapshot) {
  for (const auto& node : snapshot.nodes) {
    auto references = references_of(node);
    if (!references) co_return std::unexpected(std::move(references.error()));
    for (const auto& [id, reference] : *references) {
      // Looked up per node, so an asset that two nodes reference is read twice and appears once
      // under each node.
      auto stored = co_await graph::reads::visible_detail_asset(writer, node.id, id);
      if (!stored) co_return std::unexpected(SnapshotError{stored.error().display()});
      // The bytes sent must be those the node names; a stored asset with another digest or type
      // would give a picture that does not match the record.
      if (stored->digest_sha256 != reference.digest_sha256 || stored->media_type != reference.media_type) {
        co_return std::unexpected(
            SnapshotError{fmt::format("asset {} of node {} is stored with another identity", id, node.id.value())});
      }
      snapshot.assets.push_back({.node_id = node.id,
                                 .id = std::move(stored->asset_id),
                                 .digest_sha256 = std::move(stored->digest_sha256),
                                 .media_type = std::move(stored->media_type),
                                 .content_base64 = text::base64_encode(stored->content)});
    }
  }
  co_return std::expected<void, SnapshotError>{};
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<DraftSnapshot>, SnapshotError>> draft_snapshot(
    PreviewTarget target, const graph::GraphWriter& writer) {
  // A node target keeps the empty layer and edges set here; a layer target fills both below.
  DraftSnapshot snapshot{.version = 1, .target = target, .layer = std::nullopt, .nodes = {}, .edges = {}, .assets = {}};
  if (target.kind == PreviewTarget::Kind::node) {
    auto node = co_await graph::reads::get_node(writer, graph::NodeId::unchecked(target.id));
    if (!node) co_return std::unexpected(SnapshotError{node.error().display()});
    // Nothing to draw beyond the record itself.
    if (!node->authored_detail) co_return std::nullopt;
    snapshot.nodes.push_back(std::move(*node));
  } else {
    // Unlike a node target, a layer keeps members that have no authored detail.
    auto resolved = co_await graph::reads::get_layer(writer, graph::LayerId::unchecked(target.id));
    if (!resolved) co_return std::unexpected(SnapshotError{resolved.error().display()});
    snapshot.layer = std::move(resolved->layer);
    snapshot.nodes = std::move(resolved->nodes);
    snapshot.edges = std::move(resolved->edges);
  }
  // Has to come after the records are in place, because it walks the snapshot's nodes to find the
  // references.
  if (auto gathered = co_await gather_assets(writer, snapshot); !gathered) {
    co_return std::unexpected(std::move(gathered.error()));
  }
  co_return std::optional<DraftSnapshot>(std::move(snapshot));
}

std::string snapshot_text(const DraftSnapshot& snapshot) {
  std::string out;
  // Just a starting size; the text grows well past it once image bytes are included.
  out.reserve(128);
  json::append(out, snapshot);
  return out;
}

// The text includes the target and the Base64 of each asset, so a changed record, a changed image
// or another target gives another key.
std::string fingerprint(const DraftSnapshot& snapshot) {
  return text::sha256_digest("sha256:", snapshot_text(snapshot));
}

}  // namespace vostrek::graph_server

namespace vostrek::json {

// Node 7 is written as {"kind":"node","nodeId":7}. This is part of the hashed text, so renaming or
// reordering members here changes the fingerprint of every snapshot.
void Codec<graph_server::PreviewTarget>::write(Writer& out, const graph_server::PreviewTarget& target) {
  const bool node = target.kind == graph_server::PreviewTarget::Kind::node;
  out.begin_object();
  out.key("kind");
  out.write_string(node ? "node" : "layer");
  out.key(node ? "nodeId" : "layerId");
  out.write_i64(target.id);
  out.end_object();
}

}  // namespace vostrek::json
