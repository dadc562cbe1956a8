#pragma once
// Action authoring over the interaction's handle.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/action.h"
#include "graph/model/node.h"

namespace vostrek::graph {

class GraphWriter;

namespace writer {

// A draft action created, or rewritten in place under its client key, with
// the prepared bytes of its image icon; one write transaction.
[[nodiscard]] boost::asio::awaitable<GraphResult<GraphAction>> add_action_with_prepared_icon(
    const GraphWriter& writer, ActionDraft draft, std::optional<PreparedDetailAsset> prepared_icon);

// An image icon needs the prepared asset with its id, digest and media
// type ("image_icon_unpinned"); a prepared asset needs an image icon
// ("image_icon_unexpected").
[[nodiscard]] GraphResult<void> validate_prepared_icon(const std::optional<std::string>& icon,
                                                       const std::optional<PreparedDetailAsset>& prepared);

}  // namespace writer
}  // namespace vostrek::graph
