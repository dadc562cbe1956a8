#include "app_server/product/threads/read_projections.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace vostrek::app_server::product {

namespace {

bool read_projections_quarantined(const Interaction& interaction) {
  return interaction.completion_status == RunStatus::failed && interaction.completion_error &&
         interaction.completion_error->starts_with(quarantine_prefix);
}

}  // namespace

boost::asio::awaitable<std::set<InteractionId>> refresh_accepted_outputs(
    ReadSources, std::vector<Interaction>& interactions, const std::vector<ActionInvocation>& invocations,
    const std::set<ThreadId>&) {
  std::set<std::int64_t> sources;
  std::set<std::int64_t> invoked_actions;
  for (const auto& invocation : invocations) {
    sources.insert(invocation.source_interaction_id);
    invoked_actions.insert(invocation.action_id);
  }
  // No root counts as changed, and nothing is read or settled: whatever
  // would have been is stale.
  std::set<InteractionId> stale;
  for (const auto& interaction : interactions) {
    if (read_projections_quarantined(interaction)) {
      stale.insert(interaction.id);
      continue;
    }
    if (interaction.completion_status != product::RunStatus::accepted || !interaction.graph_node_id) continue;
    const bool invoked_from = sources.contains(interaction.id.value);
    const bool holds_invoke = interaction.completion_output &&
                              output_contains_invoke_action(interaction.completion_output->value(), invoked_actions);
    if (invoked_from || holds_invoke) stale.insert(interaction.id);
  }
  co_return stale;
}

bool output_contains_invoke_action(const nlohmann::json& output, const std::set<std::int64_t>& action_ids) {
  if (action_ids.empty()) return false;
  if (output.is_object()) {
    const auto kind = output.find("kind");
    const auto id = output.find("id");
    if (kind != output.end() && *kind == "invoke" && id != output.end() && id->is_number_integer() &&
        action_ids.contains(id->get<std::int64_t>())) {
      return true;
    }
  }
  if (output.is_structured()) {
    for (const auto& member : output) {
      if (output_contains_invoke_action(member, action_ids)) return true;
    }
  }
  return false;
}

ProjectionTask<InteractionResponse> project_interaction(Interaction interaction, ProjectionDeadline, ReadSources, bool,
                                                        bool stale, bool) {
  auto response = InteractionResponse::from(std::move(interaction));
  if (stale) response.projection_fresh = false;
  co_return response;
}

ProjectionTask<std::vector<ActionInvocationResponse>> project_action_invocations(
    std::vector<ActionInvocation> invocations, std::span<const InvocationCandidate>, ReadSources) {
  std::vector<ActionInvocationResponse> responses;
  responses.reserve(invocations.size());
  for (auto& invocation : invocations) responses.push_back(ActionInvocationResponse::from(std::move(invocation)));
  co_return responses;
}

ProjectionTask<LocalInvocations> project_local_invocations(std::vector<ActionInvocation> invocations,
                                                           std::span<const InvocationCandidate> candidates,
                                                           ReadSources sources) {
  auto projecting = project_action_invocations(std::move(invocations), candidates, sources);
  auto projected = co_await std::move(projecting);
  if (!projected) co_return std::unexpected(std::move(projected.error()));
  // The inventory is not read yet: available only when there was nothing
  // to read.
  co_return LocalInvocations{.invocations = std::move(*projected), .inventory_available = candidates.empty()};
}

ProjectionTask<std::vector<ImportedInvocationHistoryResponse>> project_imported_invocation_history(ReadSources,
                                                                                                   ThreadId) {
  co_return std::vector<ImportedInvocationHistoryResponse>{};
}

bool RunningChildProviders::in_thread(ThreadId thread_id) const {
  const std::lock_guard lock(mutex_);
  for (const auto& [completion, thread] : entries_) {
    if (thread == thread_id) return true;
  }
  return false;
}

const RunningChildProviders& running_child_providers(const ProductService&) {
  // Nothing launches child providers yet, so every service shares one
  // empty registry.
  static const RunningChildProviders none;
  return none;
}

}  // namespace vostrek::app_server::product
