/*
 * Turns an invoke action into a prepared child node and answers with that node. Each handler reads
 * its body, obtains a writer for the interaction it acts for, and hands the action to the graph
 * writer; the first failure becomes the response and ends the coroutine. The handlers differ
 * mainly in where that writer comes from: the source interaction named in the body, the caller
 * itself, or the parent session behind a token in the body.
 */
#include "graph/interaction_handle.h"
#include "graph/writer/invocations.h"
#include "graph_server/routes/invocations/invocations.h"

#include <utility>

#include "graph_server/api/auth.h"
#include "graph_server/api/caller.h"
#include "graph_server/routes/actions/accepted_action.h"
#include "graph_server/routes/interactions/interaction_creation_records.h"
#include "graph_server/routes/invocations/invocation_records.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::graph_server {

namespace {

constexpr std::string_view provider_recursion = "provider-recursion";

// Shared by the two durable paths, so both answer with an invocationId. The recursive answers are
// built in their own handlers because they have no invocation to name.
http::Response answer_prepared(graph::PreparedInvocation prepared) {
  const PrepareGraphCompletionResponse answer{.interaction_node = std::move(prepared.node),
                                              .invocation_id = prepared.invocation.id};
  return http::Response::json_text(200, json::write_text(answer));
}

}  // namespace

boost::asio::awaitable<http::Response> prepare_user_invocation(ServerState state, http::Request& request) {
  auto body = http::read_json_body<PrepareUserInvocationRequest>(request);
  if (!body) co_return body.error().response();
  // The writer is bound to the source interaction from the body, so the action lookup and the
  // scope tests below all speak about that interaction.
  auto writer = co_await control_caller_writer(state, request, body->source_interaction_node_id);
  if (!writer) co_return writer.error().response();
  // Only the action's presence matters here; the preparation reads it again
  // inside its own transaction.
  if (auto action = co_await accepted_action(*writer, body->action_id); !action) co_return action.error().response();
  // The user acts through the application alone: never through an agent's
  // authority, and never on a conversation that was imported read-only.
  if (writer->scope().authority_epoch || writer->scope().imported) {
    // Reached only after the action was found, so a missing action is answered with its own error
    // and not with this 403.
    co_return ApiError::make(403, "forbidden", "User invocation preparation requires trusted native control.")
        .response();
  }
  // The key and inputs are moved out of the body, which must not be read for them afterwards. The
  // human activator is what tells this call apart from the agent's in prepare_graph_completion.
  auto prepared = co_await graph::writer::prepare_invocation(
      *writer, body->presenting_layer_id, std::move(body->invocation_key), std::move(body->submitted_inputs),
      body->action_id, graph::InvocationActivator::human);
  if (!prepared) co_return ApiError::from(prepared.error()).response();
  co_return answer_prepared(std::move(*prepared));
}

boost::asio::awaitable<http::Response> prepare_graph_completion(ServerState state, http::Request& request) {
  auto body = http::read_json_body<PrepareGraphCompletionRequest>(request);
  if (!body) co_return body.error().response();
  // The switch comes before the token: a disabled route says so to anyone.
  if (auto on = require_temporal_feature(state.temporal_features.provider_recursion, provider_recursion); !on) {
    co_return on.error().response();
  }
  auto writer = co_await caller_writer(state, request);
  if (!writer) co_return writer.error().response();

  // The test is for presence, not content: an engaged but empty key would still take the durable
  // branch.
  if (body->invocation_key) {
    auto preparing = graph::writer::prepare_invocation(*writer, std::nullopt, std::move(*body->invocation_key), {},
                                                       body->action_id, graph::InvocationActivator::agent);
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return ApiError::from(prepared.error()).response();
    co_return answer_prepared(std::move(*prepared));
  }
  auto child = co_await graph::writer::prepare_recursive_completion(*writer, body->action_id);
  if (!child) co_return ApiError::from(child.error()).response();
  // With no invocation the id stays nullopt, and the member is then left out of the JSON.
  const PrepareGraphCompletionResponse answer{.interaction_node = std::move(*child), .invocation_id = std::nullopt};
  co_return http::Response::json_text(200, json::write_text(answer));
}

boost::asio::awaitable<http::Response> prepare_recursive_completion(ServerState state, http::Request& request) {
  auto body = http::read_json_body<PrepareRecursiveCompletionRequest>(request);
  if (!body) co_return body.error().response();
  if (auto on = require_temporal_feature(state.temporal_features.provider_recursion, provider_recursion); !on) {
    co_return on.error().response();
  }
  // The request's own caller is checked first, and only then is the parent looked up. The two are
  // separate: the writer below gets its authority from the parent's token, not from whoever sent
  // the request.
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();
  auto parent = session_for_token(state, body->parent_graph_token);
  if (!parent) co_return parent.error().response();
  auto writer = co_await session_writer(state, *parent);
  if (!writer) co_return writer.error().response();

  auto child = co_await graph::writer::prepare_recursive_completion(*writer, body->action_id);
  if (!child) co_return ApiError::from(child.error()).response();
  co_return http::Response::json_text(200,
                                      json::write_text(PrepareRecursiveCompletionResponse{.node = std::move(*child)}));
}

}  // namespace vostrek::graph_server
