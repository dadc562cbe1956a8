#pragma once
// Draft previews: the picture of a submitted draft node or layer that the
// registered draft-preview renderer draws, put beside the stored record in
// the submission's answer. A preview never decides a submission: without a
// renderer, or for a capability without previews, the answer simply has
// none, and every renderer problem is a record with status "failed".
//
// Each interaction gets a cache (one image per target, reused while the
// target's snapshot fingerprint is unchanged) and a budget of render calls,
// both dropped by `forget` when the interaction's tokens go.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "graph/model/ids.h"
#include "graph_server/visual_assets/draft_snapshot.h"
#include "support/async/mutex.h"
#include "support/http/client.h"
#include "support/json/shape.h"

namespace vostrek::graph {
class GraphWriter;
}

namespace vostrek::graph_server {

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

// One image as the renderer sent it.
struct RenderedImage {
  std::string fingerprint;
  std::string png_base64;  // exactly as received
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const RenderedImage&, const RenderedImage&) = default;
};

// The full record of an image: status "cached" or "rendered".
PreviewRecord image_response(std::string_view status, const RenderedImage& image);

// Why a render call gave no image; only "failed" reaches the caller.
struct [[nodiscard]] RenderError {
  std::string reason;
};

// The renderer's answer checked: a 2xx JSON body whose "result" holds a
// canonical Base64 PNG of 8 bytes to 2 MiB and 32-bit "width" and
// "height". `fingerprint` is carried into the image.
[[nodiscard]] std::expected<RenderedImage, RenderError> rendered_image(const http::ClientResponse& answer,
                                                                       std::string fingerprint);

// The one renderer client of the server, shared by every request.
class DraftPreviews {
 public:
  static constexpr std::uint32_t default_limit = 100;
  // Bounds a whole preview, waiting for the render lock included, and
  // each render request.
  static constexpr std::chrono::seconds deadline{20};
  // Largest decoded image accepted.
  static constexpr std::size_t image_limit = 2 * 1024 * 1024;

  explicit DraftPreviews(std::uint32_t limit = default_limit) : limit_(limit) {}

  // Renders allowed per interaction.
  std::uint32_t limit() const noexcept { return limit_; }

  // Replaces any earlier renderer.
  void register_bridge(RenderBridge bridge);
  std::optional<RenderBridge> bridge() const;

  // Drops the interaction's cached previews and its render count; the next
  // preview starts over with a fresh budget.
  void forget(graph::NodeId interaction);

  // The preview of `target` as the writer's interaction sees it, or none:
  // none when the caller's capability has no previews, no renderer is
  // registered, or a node target has no authored detail. Never fails;
  // renderer trouble is a record with status "failed".
  boost::asio::awaitable<std::optional<PreviewRecord>> preview(PreviewTarget target, const graph::GraphWriter& writer,
                                                               bool preview_enabled) const;

 private:
  struct InteractionPreviews {
    std::map<PreviewTarget, RenderedImage> images;
    std::uint32_t renders = 0;  // render calls started, failed ones included
  };

  boost::asio::awaitable<std::optional<PreviewRecord>> preview_within_deadline(PreviewTarget target,
                                                                               const graph::GraphWriter& writer,
                                                                               const RenderBridge& bridge) const;
  boost::asio::awaitable<std::expected<RenderedImage, RenderError>> render(const RenderBridge& bridge,
                                                                           graph::NodeId interaction,
                                                                           const DraftSnapshot& snapshot,
                                                                           std::string fingerprint) const;

  // The cache and counts change under a const preview: they are the
  // shared state every request's copy of the server state sees.
  mutable std::mutex bridge_mutex_;  // held for a copy in or out only
  std::optional<RenderBridge> bridge_;
  mutable std::mutex state_mutex_;  // held for map lookups and updates only
  mutable std::unordered_map<std::int64_t, InteractionPreviews> interactions_;
  // One render at a time in the whole server.
  mutable async::AsyncMutex render_lock_;
  http::Client client_;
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
