/*
 * Decides whether an execution may act on a completion by comparing the graph's record of it with
 * the product's record. The graph metadata is read first, because it supplies the action ID and
 * tells which product read to use. Whichever read is chosen, its result passes the same checks on
 * ownership and node identity before it is returned.
 */
#include "app_server/runs/children/child_authorization.h"

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "app_server/product/service.h"
#include "app_server/runtime/graph/control_reads.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/storage/sqlite/runs/child_completions.h"
#include "support/async/co_try.h"

namespace vostrek::app_server::runs {

namespace {
constexpr std::string_view not_positive = "completion ID must be positive";
constexpr std::string_view not_this_execution = "completion does not belong to this execution";
constexpr std::string_view no_binding = "completion has no product invocation binding";
constexpr std::string_view user_owned_child = "A user invoked this action; its result is not a recursive completion.";
constexpr std::string_view identity_mismatch = "completion graph identity does not match product history";
}  // namespace

boost::asio::awaitable<RunResult<product::InvocationWithResult>> authorize_child_completion(
    const RunRoad& road, const CompletionBrokerGrant& grant, std::int64_t completion_id) {
  if (completion_id < 1) co_return std::unexpected(RunError::invalid(not_positive));
  if (!road.runtime) co_return std::unexpected(RunError::invalid(child_refusal::runtime_unavailable));
  VOSTREK_CO_TRY(metadata, runtime::interaction_metadata(*road.runtime, graph::NodeId::unchecked(completion_id)),
                 RunError::from);
  // A completion with no invocation and one prepared from another node get the same refusal, so
  // the caller cannot tell the two apart.
  if (!metadata->invocation || metadata->invocation->source_interaction_node_id != grant.interaction_node_id) {
    co_return std::unexpected(RunError::invalid(not_this_execution));
  }
  const std::int64_t action_id = metadata->invocation->source_action_id;
  std::optional<product::InvocationWithResult> found;
  const product::InteractionId interaction_id{grant.interaction_id};
  // Both reads look up the same interaction and action, but only the one for durable invocations
  // is also given the completion ID.
  if (metadata->durable_invocation) {
    auto read = co_await storage::sqlite::child_completions::prepared_child_invocation(
        road.product->store(), interaction_id, action_id, completion_id);
    if (!read) co_return std::unexpected(RunError::from(std::move(read.error())));
    found = std::move(*read);
  } else {
    auto read = co_await product::get_action_invocation(*road.product, interaction_id, action_id);
    if (!read) co_return std::unexpected(RunError::from(std::move(read.error())));
    found = std::move(*read);
  }
  if (!found) co_return std::unexpected(RunError::invalid(no_binding));
  // Checked ahead of the node identity, so a user's own invocation is answered as a conflict with
  // its own code even when its node differs too.
  if (!found->first.agent_invoked) {
    co_return std::unexpected(RunError::conflict(child_refusal::user_owned_code, user_owned_child));
  }
  // Ties the row to the node asked for, which matters most after the second read, where the
  // completion ID was not part of the lookup.
  if (found->second.graph_node_id != completion_id) co_return std::unexpected(RunError::invalid(identity_mismatch));
  co_return std::move(*found);
}

}  // namespace vostrek::app_server::runs
