/*
 * Resolves an occurrence named by the app server, either a context node or an Input action, to its
 * canonical form in the graph. Both handlers parse the body, check the caller, build a graph-side
 * key from the body's ids and answer 200 with what the read returns. The Input action handler also
 * chooses between a plain read and one that reports consumer state, depending on two flags in the
 * body.
 */
#include <utility>

#include <nlohmann/json.hpp>

#include "graph/model/interaction_input.h"
#include "graph/reads/context_occurrences.h"
#include "graph/reads/input_action_occurrences.h"
#include "graph_server/api/auth.h"
#include "graph_server/api/caller.h"
#include "graph_server/routes/projections/projection_records.h"
#include "graph_server/routes/projections/projections.h"
#include "support/http/extract.h"
#include "support/json/record.h"
#include "support/json/value.h"

namespace vostrek::graph_server {

namespace {

// Built as a graph validation error and then converted, so this refusal takes the same path to a
// response as errors that come from the graph reads.
ApiError consumers_exhausted() {
  return ApiError::from(graph::GraphError::validation(
      "input_consumers_exhausted", "value",
      "This Input already has a delivered answer or belongs only to frozen calls. Its accepted value remains in "
      "history."));
}

// Assembled by the handler, so every object in it has sorted members.
http::Response consumer_state_answer(const graph::InputActionConsumerState& state) {
  // The default nlohmann::json object orders members by key, whatever the order of assignment.
  // Changing the type to ordered_json would make the assignment order visible in the answer.
  nlohmann::json answer = nlohmann::json::object();
  answer["action"] = json::to_value(state.action);
  answer["composerEligible"] = state.composer_eligible;
  answer["editable"] = state.editable;
  return http::Response::json(200, answer);
}

}  // namespace

boost::asio::awaitable<http::Response> canonical_context_occurrence(ServerState state, http::Request& request) {
  auto body = http::read_json_body<CanonicalContextOccurrenceRequest>(request);
  if (!body) co_return body.error().response();
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();
  const graph::InteractionContextTarget target{.node_id = body->node_id,
                                               .source_interaction_node_id = body->source_interaction_node_id,
                                               .source_layer_id = body->source_layer_id};
  auto node = co_await graph::reads::canonical_interaction_context_occurrence(state.database, target);
  if (!node) co_return ApiError::from(node.error()).response();
  // The node is moved out of the result, so it must not be read after this line.
  co_return http::Response::json_text(200, json::write_text(graph::InteractionInputNode::from(std::move(*node))));
}

boost::asio::awaitable<http::Response> canonical_input_action_occurrence(ServerState state, http::Request& request) {
  auto body = http::read_json_body<CanonicalInputActionOccurrenceRequest>(request);
  if (!body) co_return body.error().response();
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();
  const graph::InputDestination destination{.project = body->destination_project_id,
                                            .thread = body->destination_thread_id};

  // Consumer state is read only when a flag needs it. With both flags false, which is their
  // default, the answer is the bare action and says nothing about whether it can still be edited.
  if (!body->include_consumer_state && !body->require_editable) {
    auto action =
        co_await graph::reads::canonical_input_action_occurrence(state.database, destination, body->occurrence);
    if (!action) co_return ApiError::from(action.error()).response();
    co_return http::Response::json_text(200, json::write_text(*action));
  }
  auto consumers =
      co_await graph::reads::canonical_input_action_consumer_state(state.database, destination, body->occurrence);
  if (!consumers) co_return ApiError::from(consumers.error()).response();
  // With the state in the answer the caller reads "editable" itself.
  if (body->include_consumer_state) co_return consumer_state_answer(*consumers);
  // Reached only when editability is required and the state was not asked for. With
  // "requireEditable" alone, an action that is not editable is refused here; with both flags set,
  // the same action has already been answered with 200 and "editable" false.
  if (!consumers->editable) co_return consumers_exhausted().response();
  co_return http::Response::json_text(200, json::write_text(consumers->action));
}

}  // namespace vostrek::graph_server
