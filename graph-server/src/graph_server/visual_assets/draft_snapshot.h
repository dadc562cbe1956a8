#pragma once
// The self-contained picture of one draft node or layer that the renderer
// draws: the records as the drafting interaction sees them and the bytes of
// every image they point at, so the renderer never has to call back.
// Gathered through the caller's writer, each read in its own short read
// transaction.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "graph/model/edge.h"
#include "graph/model/ids.h"
#include "graph/model/layer.h"
#include "graph/model/node.h"
#include "support/json/shape.h"

namespace vostrek::graph {
class GraphWriter;
}

namespace vostrek::graph_server {

// What is previewed: one node with its detail, or one layer with its
// members. JSON {"kind":"node","nodeId"} or {"kind":"layer","layerId"}.
struct PreviewTarget {
  enum class Kind { node, layer };
  Kind kind = Kind::node;
  std::int64_t id = 0;

  static PreviewTarget node(graph::NodeId node) { return {Kind::node, node.value()}; }
  static PreviewTarget layer(graph::LayerId layer) { return {Kind::layer, layer.value()}; }

  friend bool operator==(const PreviewTarget&, const PreviewTarget&) = default;
  friend auto operator<=>(const PreviewTarget&, const PreviewTarget&) = default;
};

// One image that a node's detail or icon references, with its bytes.
struct SnapshotAsset {
  graph::NodeId node_id;
  std::string id;
  std::string digest_sha256;
  std::string media_type;
  std::string content_base64;

  friend bool operator==(const SnapshotAsset&, const SnapshotAsset&) = default;
};

struct DraftSnapshot {
  std::uint32_t version = 1;
  PreviewTarget target;
  // A layer target's layer; written as null for a node target.
  std::optional<graph::GraphLayer> layer;
  std::vector<graph::GraphNode> nodes;
  std::vector<graph::GraphEdge> edges;
  // Grouped by node in `nodes` order, by asset id within a node.
  std::vector<SnapshotAsset> assets;
};

// Why no snapshot could be gathered. The preview only reports "failed";
// the reason is for tests and debugging.
struct [[nodiscard]] SnapshotError {
  std::string reason;
};

// The snapshot of `target`, or none for a node without authored detail.
// Any failed read, malformed or conflicting reference, or missing or
// damaged asset fails the whole snapshot.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<DraftSnapshot>, SnapshotError>> draft_snapshot(
    PreviewTarget target, const graph::GraphWriter& writer);

// Compact text in the members' declared order: what the fingerprint covers.
std::string snapshot_text(const DraftSnapshot& snapshot);

// The cache key of a snapshot: "sha256:" and the hex digest of its text.
std::string fingerprint(const DraftSnapshot& snapshot);

}  // namespace vostrek::graph_server

namespace vostrek::json {

// Written only: targets come from the submission routes, never from JSON.
template <>
struct Codec<graph_server::PreviewTarget> {
  static void write(Writer& out, const graph_server::PreviewTarget& target);
};

template <>
struct Shape<graph_server::SnapshotAsset> {
  using T = graph_server::SnapshotAsset;
  static constexpr std::string_view name = "SnapshotAsset";
  static constexpr auto members =
      json::members(json::required("nodeId", &T::node_id), json::required("id", &T::id),
                    json::required("digestSha256", &T::digest_sha256), json::required("mediaType", &T::media_type),
                    json::required("contentBase64", &T::content_base64));
};

template <>
struct Shape<graph_server::DraftSnapshot> {
  using T = graph_server::DraftSnapshot;
  static constexpr std::string_view name = "DraftSnapshot";
  static constexpr auto members = json::members(
      json::required("version", &T::version), json::required("target", &T::target), json::optional("layer", &T::layer),
      json::required("nodes", &T::nodes), json::required("edges", &T::edges), json::required("assets", &T::assets));
};

}  // namespace vostrek::json
