#pragma once
// Layer authoring over the interaction's handle.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/model/layer.h"

namespace vostrek::graph {

class GraphWriter;

namespace writer {

// A draft layer created, or rewritten in place under its client key, with
// the renderer it is previewed by; one write transaction.
[[nodiscard]] boost::asio::awaitable<GraphResult<GraphLayer>> submit_layer_with_renderer(
    const GraphWriter& writer, std::optional<std::string> renderer, LayerDraft draft);

// Stops one of the interaction's draft layers that the current root
// action does not reach; one write transaction.
[[nodiscard]] boost::asio::awaitable<GraphResult<GraphLayer>> discard_layer(const GraphWriter& writer, LayerId id);

}  // namespace writer
}  // namespace vostrek::graph
