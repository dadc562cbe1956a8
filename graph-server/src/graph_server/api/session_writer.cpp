#include "graph_server/api/session_writer.h"

#include "graph_server/startup/server_state.h"

namespace vostrek::graph_server {

boost::asio::awaitable<std::expected<graph::GraphWriter, ApiError>> session_writer(const ServerState& state,
                                                                                   const RuntimeAuthority& session) {
  const graph::CompletionAuthority authority{.interaction = session.interaction, .epoch = session.authority_epoch};
  auto writer = co_await graph::writer_for_completion_authority(state.database, authority);
  if (!writer) co_return std::unexpected(ApiError::from(writer.error()));
  co_return std::move(*writer);
}

}  // namespace vostrek::graph_server
