#pragma once
// Which visual-assets scope (asset library) an icon discovery or inspection
// of a graph session may address: the shared library, the interaction's
// thread, or its project when it has one.
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "graph/scope.h"
#include "graph_server/api/api_error.h"

namespace vostrek::http {
struct Request;
}

namespace vostrek::graph_server {

struct ServerState;

// {"kind":"project","projectId":P} for a project interaction, else
// {"kind":"thread","threadId":T}.
nlohmann::json default_visual_assets_scope(const graph::InteractionScope& scope);

// The requested scope (none: the default) when the session's authority is
// still active and the scope is one of the granted forms, compared as JSON
// values in which an integer never equals a float or a text; 403
// "capability_not_granted" otherwise. Called before the work, and again
// after it with the scope granted first, so that a lost authority discards
// the result.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> icon_scope(
    const ServerState& state, const http::Request& request, const std::optional<nlohmann::json>& requested);

}  // namespace vostrek::graph_server
