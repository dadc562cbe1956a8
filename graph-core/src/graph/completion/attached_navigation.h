#pragma once
// Navigation a completion adds to an accepted node of an earlier response,
// and the full replacement of that node's presentation that it stages with
// it. A replacement is made against the presentation revision its author
// read, keeps every action of the node reachable through exactly one
// usable control, and binds no control to an action of another node.
#include <cstdint>
#include <span>
#include <string>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "graph/error.h"
#include "graph/model/action.h"
#include "graph/model/ids.h"
#include "graph/model/node.h"
#include "graph/scope.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::graph {
class GraphWriter;
}

namespace vostrek::graph::attached_navigation {

// Validation "stale_presentation_revision" at "expectedRevision" unless the
// node's published presentation revision is `expected`.
[[nodiscard]] GraphResult<void> check_revision(sqlite::Session& session, NodeId node, std::uint64_t expected);

// The document (already a valid authored detail) as a presentation of
// `node` for the scope's interaction: the interaction added a draft
// navigate action there, every action of the node that is accepted or the
// interaction's own has a usable control, and every action control binds
// one of them.
[[nodiscard]] GraphResult<void> validate_bindings(sqlite::Session& session, const InteractionScope& scope, NodeId node,
                                                  const nlohmann::json& document);

// Whether exactly one element of all the document's components carries the
// mount's id, and that element sits in the mount's component, is the
// mount's host of a kind fit for its capability, and is neither hidden nor
// disabled nor inside something hidden, a style, script or template.
[[nodiscard]] bool usable_mount(const nlohmann::json& document, const nlohmann::json& mount);

// Whether the mount's capability names `action` (of a node whose client key
// is `node_client_key`) by kind and identity.
[[nodiscard]] bool binding_matches(const nlohmann::json& mount, const GraphAction& action,
                                   const std::optional<std::string>& node_client_key);

// Whether a stable reference ({id?, clientKey?}) names the record with
// `id` and `client_key`.
[[nodiscard]] bool reference_matches(const nlohmann::json& reference, std::int64_t id,
                                     const std::optional<std::string>& client_key);

// Run while a completion is planned: the nodes that took attached
// navigation without a staged replacement must already expose it, and
// every staged replacement must still hold. On the caller's transaction.
[[nodiscard]] GraphResult<void> validate(sqlite::Session& session, const InteractionScope& scope);

// Stages `document` with its prepared assets as the next presentation of
// `node`, on the writer's write transaction: writable, granted, a valid
// package whose assets are exactly the prepared ones with the pinned bytes,
// the expected revision and the bindings; then the row replaces any earlier
// staging of the node.
[[nodiscard]] GraphResult<void> stage(sqlite::Session& transaction, const GraphWriter& writer, NodeId node,
                                      std::uint64_t expected_revision, const nlohmann::json& document,
                                      std::span<const PreparedDetailAsset> prepared_assets);

// The same in one write transaction of its own.
[[nodiscard]] boost::asio::awaitable<GraphResult<void>> stage_presentation(
    const GraphWriter& writer, NodeId node, std::uint64_t expected_revision, nlohmann::json document,
    std::vector<PreparedDetailAsset> prepared_assets);

}  // namespace vostrek::graph::attached_navigation
