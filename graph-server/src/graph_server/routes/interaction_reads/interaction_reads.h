#pragma once
// The control reads of one interaction under "/api/control/interactions/{id}"
// with which the app server follows it: how it came to exist, what it was
// started with, and what its completion produced. Each reads its path ids
// (interaction first), then the control token, then takes a trusted writer
// (which creates a missing completion scope), context actions excepted.
#include <boost/asio/awaitable.hpp>

#include "graph_server/api/route.h"

namespace vostrek::graph_server {

// GET ".../{id}": lease, durable invocation, contract and input identity.
boost::asio::awaitable<http::Response> interaction_metadata(ServerState state, http::Request& request);

// GET ".../{id}/input": the InteractionInput record.
boost::asio::awaitable<http::Response> control_input(ServerState state, http::Request& request);
// GET ".../{id}/input-children": {"children": [...]} in stored order.
boost::asio::awaitable<http::Response> control_input_children(ServerState state, http::Request& request);
// GET ".../{id}/context-actions": {"actions": [...]}; takes no writer.
boost::asio::awaitable<http::Response> control_context_actions(ServerState state, http::Request& request);

// GET ".../{id}/output": the CompletionOutput, or 404 "completion_not_found".
boost::asio::awaitable<http::Response> control_output(ServerState state, http::Request& request);
// GET ".../{id}/current": the CompletionState behind the schema-read switches.
boost::asio::awaitable<http::Response> control_current(ServerState state, http::Request& request);
// GET ".../{id}/layers/{layer_id}": the layer resolved for the interaction.
boost::asio::awaitable<http::Response> control_layer(ServerState state, http::Request& request);
// GET ".../{id}/layers/{layer_id}/owner": {"layerId", "ownerInteractionNodeId"}.
boost::asio::awaitable<http::Response> control_layer_owner(ServerState state, http::Request& request);
// GET ".../{id}/actions/{action_id}": {"action": an accepted action}.
boost::asio::awaitable<http::Response> control_action(ServerState state, http::Request& request);

}  // namespace vostrek::graph_server
