/*
 * Answers the control reads of what an interaction was started with: its input record, its input
 * children and its context actions. The three handlers share checked_interaction, which gives the
 * node id or a response to return at once. The input and children reads then go through a writer,
 * while the context actions are read from the database alone. Children are rebuilt field by field
 * in child_value; the other two answers use the records' own JSON conversion.
 */
#include <utility>

#include <nlohmann/json.hpp>

#include "graph/reads/context_actions.h"
#include "graph/interaction_handle.h"
#include "graph/reads/interaction.h"
#include "graph_server/api/caller.h"
#include "graph_server/routes/interaction_reads/interaction_reads.h"
#include "support/http/extract.h"
#include "support/json/record.h"
#include "support/json/value.h"

namespace vostrek::graph_server {

namespace {

// The stored child without its attempt key and digests, which stay on the
// graph side.
nlohmann::json child_value(const graph::InteractionInputChild& child) {
  // The fields are picked one by one, so a member added to the stored child is not sent until it
  // is added here.
  nlohmann::json out = nlohmann::json::object();
  out["action"] = json::to_value(child.action);
  // The action id and the two presenting ids come from the child's occurrence; the parent and
  // source ids are the child's own.
  out["actionId"] = child.occurrence.action_id.value();
  // This id goes out as text, unlike the others, which use value().
  out["id"] = child.id.to_string();
  out["parentInteractionNodeId"] = child.parent_interaction_node_id.value();
  out["presentingInteractionNodeId"] = child.occurrence.presenting_interaction_node_id.value();
  out["presentingLayerId"] = child.occurrence.presenting_layer_id.value();
  out["sourceNodeId"] = child.source_node_id.value();
  out["value"] = json::to_value(child.value);
  return out;
}

// The path's interaction, once its id read and the token passed.
boost::asio::awaitable<std::expected<graph::NodeId, http::Response>> checked_interaction(const ServerState& state,
                                                                                         http::Request& request) {
  auto id = http::path_read_id(request, "id", "NodeId");
  if (!id) co_return std::unexpected(id.error().response());
  if (auto checked = check_caller(state, request); !checked) co_return std::unexpected(checked.error().response());
  co_return graph::NodeId::unchecked(*id);
}

}  // namespace

boost::asio::awaitable<http::Response> control_input(ServerState state, http::Request& request) {
  auto node = co_await checked_interaction(state, request);
  if (!node) co_return std::move(node.error());
  auto writer = co_await control_writer(state, *node);
  if (!writer) co_return writer.error().response();
  auto input = co_await graph::reads::interaction_input(*writer);
  if (!input) co_return ApiError::from(input.error()).response();
  co_return http::Response::json_text(200, json::write_text(*input));
}

boost::asio::awaitable<http::Response> control_input_children(ServerState state, http::Request& request) {
  auto node = co_await checked_interaction(state, request);
  if (!node) co_return std::move(node.error());
  auto writer = co_await control_writer(state, *node);
  if (!writer) co_return writer.error().response();
  auto children = co_await graph::reads::interaction_input_children(*writer);
  if (!children) co_return ApiError::from(children.error()).response();
  // With no children the answer is {"children":[]}, not null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& child : *children) list.push_back(child_value(child));
  // The inner braces hold a name and a value, which the JSON library reads as one object member.
  co_return http::Response::json(200, nlohmann::json{{"children", std::move(list)}});
}

boost::asio::awaitable<http::Response> control_context_actions(ServerState state, http::Request& request) {
  auto node = co_await checked_interaction(state, request);
  if (!node) co_return std::move(node.error());
  // No writer: reading the contexts never creates a completion scope.
  auto actions = co_await graph::reads::interaction_context_actions(state.database, *node);
  if (!actions) co_return ApiError::from(actions.error()).response();
  co_return http::Response::json(200, nlohmann::json{{"actions", json::to_value(*actions)}});
}

}  // namespace vostrek::graph_server
