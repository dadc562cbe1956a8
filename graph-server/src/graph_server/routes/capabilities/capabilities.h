#pragma once
// Graph capabilities: binding a token to an interaction's completion
// (minting), and the two trusted routes that rebind and revoke them. Each
// bind and each revocation raises the completion's authority epoch, so an
// authority copied before it no longer passes the graph core's check.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "graph_server/api/api_error.h"
#include "graph/model/ids.h"
#include "graph_server/api/route.h"
#include "graph_server/state/runtime_authority.h"

namespace vostrek::graph_server {

// A random version-4 UUID, lower-case, hyphenated, 36 characters.
std::string generate_graph_token();

// Binds `requested` (or a fresh token) to the interaction with `profile`
// and answers the bound token. Trusted callers only: the caller's own
// authority is not checked. Re-minting the token already bound to the same
// interaction with the same profile changes nothing. A requested token
// that is empty, or longer than an Authorization header can carry to the
// edge (http::bearer_token_limit, path "graphToken"), is refused with 422.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, ApiError>> mint_capability_with_profile(
    const ServerState& state, std::optional<std::string> requested, graph::NodeId interaction,
    GraphCapabilityProfile profile);

// POST "/api/control/capabilities".
boost::asio::awaitable<http::Response> remint_capability(ServerState state, http::Request& request);
// DELETE "/api/control/capabilities".
boost::asio::awaitable<http::Response> revoke_capability(ServerState state, http::Request& request);

}  // namespace vostrek::graph_server
