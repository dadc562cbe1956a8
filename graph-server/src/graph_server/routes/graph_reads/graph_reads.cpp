/*
 * Answers the agent's reads of its own graph. Each handler turns the request's token into a
 * writer, either in one step or by way of the session when something must be decided first, then
 * passes that writer to a core read and writes the result as JSON. Where a path id is needed it is
 * parsed before the caller is looked at, so a malformed id is answered first. Core errors are
 * converted to API errors on the way out.
 */
#include "graph/interaction_handle.h"
#include "graph/reads/interaction.h"
#include "graph/reads/layers.h"
#include "graph/reads/nodes.h"
#include "graph_server/routes/graph_reads/graph_reads.h"

#include <optional>
#include <utility>

#include "graph_server/api/auth.h"
#include "graph_server/api/caller.h"
#include "graph_server/routes/actions/accepted_action.h"
#include "graph_server/routes/actions/action_records.h"
#include "graph_server/routes/nodes/node_records.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::graph_server {

namespace {

// Serves reads whose value is itself the whole answer. Handlers that wrap the value, or that must
// look at it first, write their response themselves.
template <class T>
http::Response answer(const graph::GraphResult<T>& read) {
  if (!read) return ApiError::from(read.error()).response();
  return http::Response::json_text(200, json::write_text(*read));
}

}  // namespace

boost::asio::awaitable<http::Response> graph_current(ServerState state, http::Request& request) {
  auto authorized = caller_session(state, request);
  if (!authorized) co_return authorized.error().response();
  // Tested before a writer is opened, so a server with the switch off does no graph read. Both
  // this switch and the completion's own must be on: a completion created with it off is refused
  // even on a server that has it on.
  if (auto on = require_temporal_feature(state.temporal_features.root_current_write, "root-current-write"); !on) {
    co_return on.error().response();
  }
  auto writer = co_await session_writer(state, *authorized);
  if (!writer) co_return writer.error().response();
  auto current = co_await graph::reads::current_completion(*writer);
  if (!current) co_return ApiError::from(current.error()).response();
  // The completion keeps the switches it was created with.
  if (auto on =
          require_temporal_feature(current->temporal_features.root_current_write, "completion-root-current-write");
      !on) {
    co_return on.error().response();
  }
  co_return http::Response::json_text(200, json::write_text(*current));
}

boost::asio::awaitable<http::Response> interaction_input(ServerState state, http::Request& request) {
  auto writer = co_await caller_writer(state, request);
  if (!writer) co_return writer.error().response();
  co_return answer(co_await graph::reads::interaction_input(*writer));
}

boost::asio::awaitable<http::Response> get_node(ServerState state, http::Request& request) {
  auto id = http::path_read_id(request, "id", "NodeId");
  if (!id) co_return id.error().response();
  auto writer = co_await caller_writer(state, request);
  if (!writer) co_return writer.error().response();
  auto node = co_await graph::reads::get_node(*writer, graph::NodeId::unchecked(*id));
  if (!node) co_return ApiError::from(node.error()).response();
  // This read supplies no preview, so the shared node answer is built with that part empty.
  const NodeAnswer wrapped{.node = std::move(*node), .preview = std::nullopt};
  co_return http::Response::json_text(200, node_answer_text(wrapped));
}

boost::asio::awaitable<http::Response> get_layer(ServerState state, http::Request& request) {
  auto id = http::path_read_id(request, "id", "LayerId");
  if (!id) co_return id.error().response();
  auto writer = co_await caller_writer(state, request);
  if (!writer) co_return writer.error().response();
  co_return answer(co_await graph::reads::get_layer(*writer, graph::LayerId::unchecked(*id)));
}

boost::asio::awaitable<http::Response> get_action(ServerState state, http::Request& request) {
  auto id = http::path_read_id(request, "id", "ActionId");
  if (!id) co_return id.error().response();
  auto writer = co_await caller_writer(state, request);
  if (!writer) co_return writer.error().response();
  // The lookup reads the output with the ended-completion exception and the
  // owned actions without any check: an ended or replaced authority must
  // not read actions through it.
  if (auto active = co_await graph::reads::require_active_authority(*writer); !active) {
    co_return ApiError::from(active.error()).response();
  }
  // This helper already fails with an API error, so its error is answered directly, without the
  // conversion that core errors need.
  auto action = co_await accepted_action(*writer, graph::ActionId::unchecked(*id));
  if (!action) co_return action.error().response();
  co_return http::Response::json_text(200, json::write_text(ActionAnswer{.action = std::move(*action)}));
}

boost::asio::awaitable<http::Response> completion_output(ServerState state, http::Request& request) {
  auto id = http::path_read_id(request, "id", "NodeId");
  if (!id) co_return id.error().response();
  // Takes the session first, not the writer in one step, because the id comparison below needs the
  // interaction before a writer is opened.
  auto caller = caller_session(state, request);
  if (!caller) co_return caller.error().response();
  const RuntimeAuthority session = *caller;
  // Decided before anything is read, so other ids tell nothing.
  if (session.interaction != graph::NodeId::unchecked(*id)) {
    co_return ApiError::make(403, "forbidden", "This capability can only read its completion output.").response();
  }
  auto writer = co_await session_writer(state, session);
  if (!writer) co_return writer.error().response();
  auto output = co_await graph::reads::completion_output(*writer);
  if (!output) co_return ApiError::from(output.error()).response();
  // The result has two layers: the outer one reports a failed read, handled above, while an empty
  // inner one means the read worked but found no accepted output, which becomes a 404.
  if (!*output) {
    co_return ApiError::make(404, "completion_not_found", "This node has no accepted completion output yet.")
        .response();
  }
  co_return http::Response::json_text(200, json::write_text(**output));
}

}  // namespace vostrek::graph_server
