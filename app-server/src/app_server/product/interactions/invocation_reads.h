#pragma once
// The reads of how an interaction came to exist: its invocation,
// reservation, preparation and execution. Each is one read of the store.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/product/product_error.h"
#include "app_server/records/interaction_input.h"
#include "app_server/records/product_records.h"

namespace vostrek::app_server::storage {
struct CompletionExecution;
}  // namespace vostrek::app_server::storage

namespace vostrek::app_server::product {

// Where the source of an invocation sits on the graph: the source
// interaction's graph node and the action's id.
struct InvocationGraphSource {
  std::int64_t graph_node_id = 0;
  std::int64_t action_id = 0;

  friend bool operator==(const InvocationGraphSource&, const InvocationGraphSource&) = default;
};

// An invocation with its result interaction as read with it.
using InvocationWithResult = std::pair<ActionInvocation, Interaction>;

class ProductService;

// None of these writes; a missing row is an empty answer, never NotFound,
// and every failure is Storage. Only authoritative invocations count.
//
// The execution row of the interaction.
async::Awaitable<ProductResult<std::optional<storage::CompletionExecution>>> completion_execution(
    const ProductService& service, InteractionId interaction_id);
// Whether an agent launched the interaction as a child.
async::Awaitable<ProductResult<bool>> is_agent_invoked_child(const ProductService& service,
                                                             InteractionId interaction_id);
// The source's graph node and the action, only while the source is
// "accepted" or "running" and has a graph node.
async::Awaitable<ProductResult<std::optional<InvocationGraphSource>>> invocation_graph_source(
    const ProductService& service, InteractionId result_interaction_id);
// The layer that presented the action; none also when none was stored.
async::Awaitable<ProductResult<std::optional<std::int64_t>>> invocation_presentation(
    const ProductService& service, InteractionId result_interaction_id);
// The node the graph server prepared; none also when none was.
async::Awaitable<ProductResult<std::optional<std::int64_t>>> prepared_invocation_node(
    const ProductService& service, InteractionId result_interaction_id);
// The submitted-input snapshots with their send's state; empty without
// a send attempt.
async::Awaitable<ProductResult<std::vector<SubmittedInputEvidence>>> submitted_input_evidence(
    const ProductService& service, InteractionId interaction_id);
// True when a keyed user invocation's result failed because its
// preparation was refused before anything ran.
async::Awaitable<ProductResult<bool>> user_invocation_preparation_rejected(const ProductService& service,
                                                                           InteractionId result_interaction_id);
// The legacy invocation of the action in the source's action scope.
async::Awaitable<ProductResult<std::optional<InvocationWithResult>>> get_action_invocation(
    const ProductService& service, InteractionId source_interaction_id, std::int64_t action_id);
// The user's keyed reservation of the action at the source: with a key,
// that key's; without one, the lowest result whose preparation can still
// be recovered.
async::Awaitable<ProductResult<std::optional<InvocationWithResult>>> user_invocation_reservation(
    const ProductService& service, InteractionId source_interaction_id, std::int64_t action_id,
    std::optional<std::string> invocation_key);

}  // namespace vostrek::app_server::product
