/*
 * Builds graph writers for two kinds of caller: a session, by its interaction and epoch, and the
 * control side, by the interaction alone. caller_writer is the only one that looks at the request;
 * it authorizes first and then hands the session found to session_writer. The other two expect the
 * caller to be checked already.
 */
#include "graph_server/api/session_writer.h"

#include <stdexcept>

#include "graph_server/api/routes.h"
#include "graph_server/startup/server_state.h"

namespace vostrek::graph_server {

boost::asio::awaitable<std::expected<graph::GraphWriter, ApiError>> session_writer(const ServerState& state,
                                                                                   const RuntimeAuthority& session) {
  const graph::CompletionAuthority authority{.interaction = session.interaction, .epoch = session.authority_epoch};
  auto writer = co_await graph::writer_for_completion_authority(state.database, authority);
  if (!writer) co_return std::unexpected(ApiError::from(writer.error()));
  co_return std::move(*writer);
}

boost::asio::awaitable<std::expected<graph::GraphWriter, ApiError>> control_writer(const ServerState& state,
                                                                                   graph::NodeId interaction) {
  // No epoch goes in here, unlike in session_writer, so this writer is not tied to the authority
  // of one token.
  auto writer = co_await graph::writer_for_subgraph(state.database, interaction);
  if (!writer) co_return std::unexpected(ApiError::from(writer.error()));
  co_return std::move(*writer);
}

boost::asio::awaitable<std::expected<graph::GraphWriter, ApiError>> caller_writer(const ServerState& state,
                                                                                  const http::Request& request) {
  auto authorized = authorize(state, request);
  if (!authorized) co_return std::unexpected(std::move(authorized.error()));
  // Only a graph route calls this, and its check always names a session.
  if (!authorized->has_value()) throw std::logic_error("caller_writer on a route without a graph token");
  // The session lives in this coroutine's frame, so the reference passed on stays valid while
  // session_writer is suspended.
  co_return co_await session_writer(state, authorized->value());
}

}  // namespace vostrek::graph_server
