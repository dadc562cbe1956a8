#include "graph_server/visual_assets/draft_previews.h"

namespace vostrek::graph_server {

void DraftPreviews::register_bridge(RenderBridge bridge) {
  std::lock_guard lock(bridge_mutex_);
  bridge_ = std::move(bridge);
}

std::optional<RenderBridge> DraftPreviews::bridge() const {
  std::lock_guard lock(bridge_mutex_);
  return bridge_;
}

void DraftPreviews::forget(graph::NodeId /*interaction*/) {
  // Nothing is cached yet.
}

boost::asio::awaitable<std::optional<PreviewRecord>> DraftPreviews::preview(PreviewTarget /*target*/,
                                                                            const graph::GraphWriter& /*writer*/,
                                                                            bool preview_enabled) const {
  if (!preview_enabled) co_return std::nullopt;
  const auto renderer = bridge();
  if (!renderer) co_return std::nullopt;
  // Not yet: the draft snapshot, the per-interaction cache and render
  // budget, and the render call. Nothing registers a renderer until the
  // registration route exists, so this is not reached today.
  co_return std::nullopt;
}

}  // namespace vostrek::graph_server
