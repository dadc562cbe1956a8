#pragma once
// Creating or taking up the interaction node of one run on the graph
// server, from exactly the input the user sent and without any graph
// capability, and turning the answer into a `PreparedInteraction`.
//
// A preparation never succeeds while the graph server holds a capability
// it minted at creation: such a token is revoked first and the preparation
// fails. Nothing is undone otherwise; a repeated preparation of the same
// message finds its node again through the input identity or invocation.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/records/permissions/permission_catalog.h"
#include "app_server/records/catalog/execution_plan.h"
#include "app_server/records/interaction_context_intent.h"
#include "app_server/records/product_records.h"
#include "app_server/records/thread_history.h"
#include "app_server/runtime/graph/control_records.h"
#include "app_server/runtime/graph/personal_presentation_execution.h"
#include "app_server/runtime/graph/prepared_interaction.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/runtime_error.h"
#include "graph/model/ids.h"
#include "graph/model/input.h"
#include "support/async/awaitable_fwd.h"
#include "support/json/shape.h"

namespace vostrek::app_server::runtime {

// One run as the preparation, the execution admission and the completion
// call see it. Every part is borrowed from the caller for the call; what a
// `PreparedInteraction` keeps is copied.
struct InteractionPreparationRequest {
  std::optional<product::ProjectId> project_id;
  std::int64_t thread_id = 0;
  std::string_view text;
  std::optional<PreparedInvocation> prepared_invocation;
  std::string_view harness_configuration_name;
  const permissions::PermissionProfile* permission_profile = nullptr;  // required
  std::span<const product::InteractionContextIntent> contexts;
  std::span<const graph::SubmittedInputDraft> submitted_inputs;
  const product::ExecutionModelSelection* model_selection = nullptr;
  const product::ExecutionHarnessPolicy* harness_policy = nullptr;
  std::optional<std::string_view> input_identity;
  std::optional<std::string_view> input_digest;
  std::optional<PersonalPresentationExecution> personal_presentation;
  // Not read by the preparation: the admission sends the working
  // directory, the completion call the rest.
  std::string_view working_directory;
  std::optional<std::span<const product::ThreadHistoryEntry>> thread_history;
  std::int64_t product_interaction_id = 0;
  std::int64_t interaction_id = 0;
  const product::ExecutionModelPlan* model_plan = nullptr;
  std::optional<std::string_view> attempt_admission_id;
  std::optional<std::string_view> execution_lease_id;
  bool thread_icon_selection_eligible = false;
};

// The single creation of a plain message is never repeated; the bound
// keeps a graph server that never answers from holding the send forever.
struct PreparationTimeouts {
  RuntimeDuration plain_creation = std::chrono::seconds(60);
};

// The graph server's answer to the creation, as far as it is read here.
struct CreateInteractionResponse {
  GraphNodeResponse node;
  std::string graph_token;  // must be empty: nothing may be minted here
  std::optional<std::string> input_identity;
  std::optional<std::string> input_digest;
  std::vector<graph::InteractionInputChild> input_children;
};

// The answer of the user invocation preparation: the child interaction
// node the durable invocation will run in, as the graph server writes a
// node ({"id", ...}; only the id is read).
struct PreparedUserInvocation {
  GraphNodeResponse interaction_node;
};

// The one preparation: checks the configuration and its permission binding,
// verifies a prepared durable invocation, creates the node (or takes the
// existing one without a request), refuses a minted capability or another
// input identity, attaches the pinned personal presentation version and
// assembles the prepared interaction with a fresh token.
async::Awaitable<std::expected<PreparedInteraction, RuntimeError>> prepare_interaction_node(
    const RuntimeClient& client, const InteractionPreparationRequest& request,
    std::optional<graph::NodeId> prepared_node, std::optional<graph::NodeId> existing_node,
    PreparationTimeouts timeouts = PreparationTimeouts());

// An ordinary message (no prepared node) or the child of a durable
// invocation (its prepared node).
async::Awaitable<std::expected<PreparedInteraction, RuntimeError>> prepare_bound(
    const RuntimeClient& client, const InteractionPreparationRequest& request,
    std::optional<graph::NodeId> prepared_node, PreparationTimeouts timeouts = PreparationTimeouts());

// An interrupted plain message whose node is bound already: the node's
// metadata must show a plain message; nothing is created.
async::Awaitable<std::expected<PreparedInteraction, RuntimeError>> prepare_existing(
    const RuntimeClient& client, const InteractionPreparationRequest& request, graph::NodeId existing_node,
    PreparationTimeouts timeouts = PreparationTimeouts());

// Prepares the durable invocation of an action the user invokes; the
// result is the child interaction node it will run in.
async::Awaitable<std::expected<graph::NodeId, RuntimeError>> prepare_user_invocation(
    const RuntimeClient& client, graph::NodeId source_interaction_node, graph::ActionId action,
    std::string_view invocation_key, std::optional<graph::LayerId> presenting_layer,
    std::span<const graph::SubmittedInputDraft> submitted_inputs);

// Which of the given completions have resolved invoke roots or attached
// navigation; asked in runs of at most 500 ids per route.
async::Awaitable<std::expected<std::set<graph::NodeId>, RuntimeError>> changed_accepted_roots(
    const RuntimeClient& client, std::span<const graph::NodeId> completion_ids);

}  // namespace vostrek::app_server::runtime

namespace vostrek::json {

template <>
struct Shape<app_server::runtime::CreateInteractionResponse> {
  using T = app_server::runtime::CreateInteractionResponse;
  static constexpr std::string_view name = "CreateInteractionResponse";
  static constexpr auto members = json::members(
      json::required("node", &T::node), json::required("graphToken", &T::graph_token),
      json::optional("inputIdentity", &T::input_identity), json::optional("inputDigest", &T::input_digest),
      json::defaulted("inputChildren", &T::input_children, json::omit));
};

template <>
struct Shape<app_server::runtime::PreparedUserInvocation> {
  using T = app_server::runtime::PreparedUserInvocation;
  static constexpr std::string_view name = "Prepared";
  static constexpr auto members = json::members(json::required("interactionNode", &T::interaction_node));
};

}  // namespace vostrek::json
