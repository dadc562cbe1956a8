/*
 * Turns a request into what its handler acts through: a plain pass, a session or a graph writer.
 * The functions that take a request run authorize first, which picks the check by the class in the
 * request's route tag, and go on to the graph layer only once it passes. session_writer and
 * control_writer check no token themselves, so a handler that calls them directly must have
 * checked its caller before. Token refusals pass on unchanged, while graph errors go through
 * ApiError::from.
 */
#include "graph_server/api/caller.h"

#include <stdexcept>

#include "graph_server/api/route.h"
#include "graph_server/state/server_state.h"

namespace vostrek::graph_server {

// Any authority that authorize found is dropped here, so a handler that needs the session calls
// caller_session instead.
std::expected<void, ApiError> check_caller(const ServerState& state, const http::Request& request) {
  auto authorized = authorize(state, request);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  return {};
}

std::expected<RuntimeAuthority, ApiError> caller_session(const ServerState& state, const http::Request& request) {
  auto authorized = authorize(state, request);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  // Only a graph route asks, and its check always names a session.
  if (!authorized->has_value()) throw std::logic_error("caller_session on a route without a graph token");
  // The expected is known to hold a value by now; the value taken here is that of the optional
  // inside it, which is empty for classes none and control.
  return authorized->value();
}

boost::asio::awaitable<std::expected<graph::GraphWriter, ApiError>> caller_writer(const ServerState& state,
                                                                                  const http::Request& request) {
  auto session = caller_session(state, request);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return co_await session_writer(state, *session);
}

boost::asio::awaitable<std::expected<graph::GraphWriter, ApiError>> control_caller_writer(const ServerState& state,
                                                                                          const http::Request& request,
                                                                                          graph::NodeId interaction) {
  // Refused before control_writer runs, because that call may write a completion scope.
  if (auto checked = check_caller(state, request); !checked) co_return std::unexpected(std::move(checked.error()));
  co_return co_await control_writer(state, interaction);
}

boost::asio::awaitable<std::expected<graph::GraphWriter, ApiError>> session_writer(const ServerState& state,
                                                                                   const RuntimeAuthority& session) {
  // The epoch is the one bound with the token, not read afresh: a session bound at epoch 3 still
  // asks for 3 after a later mint has raised it.
  const graph::CompletionAuthority authority{.interaction = session.interaction, .epoch = session.authority_epoch};
  auto writer = co_await graph::writer_for_completion_authority(state.database, authority);
  if (!writer) co_return std::unexpected(ApiError::from(writer.error()));
  co_return std::move(*writer);
}

boost::asio::awaitable<std::expected<graph::GraphWriter, ApiError>> control_writer(const ServerState& state,
                                                                                   graph::NodeId interaction) {
  auto writer = co_await graph::writer_for_subgraph(state.database, interaction);
  if (!writer) co_return std::unexpected(ApiError::from(writer.error()));
  co_return std::move(*writer);
}

}  // namespace vostrek::graph_server
