#pragma once
// Draft previews: the picture of a submitted draft node or layer that the
// registered draft-preview renderer draws, put beside the stored record in
// the submission's answer. A preview never decides a submission: without a
// renderer, or for a capability without previews, the answer simply has
// none.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "graph/model/ids.h"
#include "support/json/shape.h"

namespace vostrek::graph {
class GraphWriter;
}

namespace vostrek::graph_server {

// What is previewed: one node with its detail, or one layer with its
// members.
struct PreviewTarget {
  enum class Kind { node, layer };
  Kind kind = Kind::node;
  std::int64_t id = 0;

  static PreviewTarget node(graph::NodeId node) { return {Kind::node, node.value()}; }
  static PreviewTarget layer(graph::LayerId layer) { return {Kind::layer, layer.value()}; }

  friend bool operator==(const PreviewTarget&, const PreviewTarget&) = default;
};

// The preview member of a submission's answer. "status" is "cached",
// "rendered" (both with the image), "limit_reached" or "failed" (status
// only). Members are declared in ascending name order, the order the
// answer shows them in.
struct PreviewRecord {
  std::optional<std::string> fingerprint;
  std::optional<std::uint32_t> height;
  std::optional<std::string> png_base64;
  std::string status;
  std::optional<std::uint32_t> width;

  friend bool operator==(const PreviewRecord&, const PreviewRecord&) = default;
};

// The registered renderer.
struct RenderBridge {
  std::string url;  // without trailing "/"
  std::string token;

  friend bool operator==(const RenderBridge&, const RenderBridge&) = default;
};

// The one renderer client of the server, shared by every request.
class DraftPreviews {
 public:
  static constexpr std::uint32_t default_limit = 100;

  explicit DraftPreviews(std::uint32_t limit = default_limit) noexcept : limit_(limit) {}

  // Renders allowed per interaction.
  std::uint32_t limit() const noexcept { return limit_; }

  // Replaces any earlier renderer.
  void register_bridge(RenderBridge bridge);
  std::optional<RenderBridge> bridge() const;

  // Drops the interaction's cached previews and its render count.
  void forget(graph::NodeId interaction);

  // The preview of `target` as the writer's interaction sees it, or none:
  // none when the caller's capability has no previews or no renderer is
  // registered. Never fails; renderer trouble is a record with status
  // "failed".
  boost::asio::awaitable<std::optional<PreviewRecord>> preview(PreviewTarget target, const graph::GraphWriter& writer,
                                                               bool preview_enabled) const;

 private:
  mutable std::mutex bridge_mutex_;  // held for a copy in or out only
  std::optional<RenderBridge> bridge_;
  std::uint32_t limit_;
};

}  // namespace vostrek::graph_server

namespace vostrek::json {

template <>
struct Shape<graph_server::PreviewRecord> {
  using T = graph_server::PreviewRecord;
  static constexpr std::string_view name = "PreviewRecord";
  static constexpr auto members = json::members(
      json::optional("fingerprint", &T::fingerprint, json::omit), json::optional("height", &T::height, json::omit),
      json::optional("pngBase64", &T::png_base64, json::omit), json::required("status", &T::status),
      json::optional("width", &T::width, json::omit));
};

}  // namespace vostrek::json
