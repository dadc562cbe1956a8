/*
 * Builds the application state answer from one load of the store plus what the runtime and the
 * child providers can add. load_state makes the stored part; compose_application_state then
 * refreshes outputs, fetches the current projection, and projects interactions, invocations and
 * imported history before it assembles the response. The order matters: later steps move lists out
 * of the loaded state, so whatever reads a list has to run before its move. Reads after the load
 * are outside its transaction and can see newer rows than the lists do.
 */
#include "app_server/product/threads/application_state.h"

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/service.h"
#include "app_server/product/threads/read_projections.h"
#include "app_server/product/threads/thread_detail.h"
#include "app_server/runtime/graph/current_projection.h"
#include "app_server/runtime/graph/graph_termination.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/runtime_error.h"
#include "app_server/storage/sqlite/application_state.h"
#include "support/async/co_try.h"

namespace vostrek::app_server::product {

namespace {

// The current projection asks about the requested interaction's node, the requested completion when
// it is one of the thread's, then the newest nodes up to the bound.
std::vector<graph::NodeId> application_state_projection_ids(const std::vector<Interaction>& interactions,
                                                            const ApplicationStateQuery& query) {
  std::vector<graph::NodeId> ids;
  // Keeps first-come order and silently drops a value that is no valid node id or is already
  // listed, so a requested node met again among the newest takes no second place.
  auto add = [&ids](std::int64_t value) {
    auto id = graph::NodeId::from(value);
    if (!id || std::ranges::find(ids, *id) != ids.end()) return;
    ids.push_back(*id);
  };
  if (query.current_projection_interaction_id) {
    const auto found = std::ranges::find_if(interactions, [&](const Interaction& interaction) {
      // Requiring a node here is what allows the dereference below; a requested interaction
      // without one adds nothing.
      return interaction.id.value == *query.current_projection_interaction_id && interaction.graph_node_id;
    });
    if (found != interactions.end()) add(*found->graph_node_id);
  }
  if (query.current_projection_completion_id) {
    const auto found = std::ranges::find_if(interactions, [&](const Interaction& interaction) {
      return interaction.graph_node_id == query.current_projection_completion_id;
    });
    if (found != interactions.end()) add(*query.current_projection_completion_id);
  }
  // The bound limits only this loop; requested nodes are already in and count towards it. With a
  // bound of 3, nodes 10, 11, 12, 13 from oldest to newest and completion 10 requested, the ids
  // are 10, 13, 12.
  for (auto at = interactions.rbegin(); at != interactions.rend() && ids.size() < state_projection_completions; ++at) {
    if (at->graph_node_id) add(*at->graph_node_id);
  }
  return ids;
}

}  // namespace

boost::asio::awaitable<ProductResult<ApplicationState>> load_state(const ProductService& service,
                                                                   std::optional<ThreadId> requested) {
  // The requested thread is only an input to the load; the views below are marked by the selection
  // the load returns.
  VOSTREK_CO_TRY(loaded, storage::sqlite::application_state::load_application_state(service.store(), requested),
                 ProductError::from);
  ApplicationState state{
      .projects = std::move(loaded->projects),
      .threads = thread_views(std::move(loaded->threads), loaded->selected_thread_id),
      .interactions = std::move(loaded->interactions),
      .action_invocations = std::move(loaded->action_invocations),
      .approvals = std::move(loaded->approvals),
      .capabilities = {},
  };
  // Both follow the runtime client, as a model selection does.
  state.capabilities.graph = service.model_selection_required();
  state.capabilities.harness = service.model_selection_required();
  co_return state;
}

boost::asio::awaitable<ProductResult<ApplicationStateResponse>> compose_application_state(
    const ProductService& service, const runtime::RuntimeClient* runtime, ApplicationStateQuery query, bool annotations,
    ChildProviderChecks providers, QuarantineSettlement settle) {
  // Load, in one read transaction.
  VOSTREK_CO_TRY(loaded, load_state(service, query.thread_id));
  ApplicationState application_state = std::move(*loaded);
  const ReadSources sources{
      .product = service, .runtime = runtime, .providers = providers, .settle_quarantined = std::move(settle)};

  const auto active =
      std::ranges::find_if(application_state.threads, [](const ThreadView& view) { return view.active; });
  // Points into application_state.threads, so that list must stay in place until the last use of
  // `selected`, the compatibility read. It is null when no view is active.
  const Thread* selected = active == application_state.threads.end() ? nullptr : &active->thread;

  // The draft revision, only for a requested thread that was selected
  // and can hold a draft.
  std::optional<std::int64_t> input_draft_revision;
  // The ids are compared because the load may have selected another thread than the requested one,
  // whose draft revision would mislead the caller.
  if (query.thread_id && selected != nullptr && selected->id == *query.thread_id && !selected->imported) {
    VOSTREK_CO_TRY(draft, action_input_draft(service, selected->id));
    input_draft_revision = draft->revision;
  }

  // Imported threads.
  std::set<ThreadId> imported;
  for (const auto& view : application_state.threads) {
    if (view.thread.imported) imported.insert(view.thread.id);
  }

  // Output refresh; the store is not read again for the answer.
  auto refreshing =
      refresh_accepted_outputs(sources, application_state.interactions, application_state.action_invocations, imported);
  // Has to finish before the interactions and invocations are moved out below. The returned ids go
  // to the interaction projection.
  const std::set<InteractionId> stale = co_await std::move(refreshing);

  // Current projection.
  std::optional<graph::CurrentProjectionPage> current_projection;
  const auto projection_ids = application_state_projection_ids(application_state.interactions, query);
  // Without ids, a runtime or the projection feature there is no runtime call, and the answer
  // carries no projection instead of an error. A query without a cursor starts after 0.
  if (!projection_ids.empty() && runtime != nullptr && runtime->temporal_features.projection_ui) {
    VOSTREK_CO_TRY(page,
                   runtime::current_projection_page(*runtime, projection_ids,
                                                    query.current_projection_after.value_or(0), state_projection_limit),
                   ProductError::from);
    current_projection = std::move(*page);
  }

  // Interactions, under one deadline for all of them.
  std::vector<InvocationCandidate> candidates;
  // Collected now because the interactions are moved away next, while the invocation projection
  // that takes these candidates runs later. Interactions without a node, or of an imported thread,
  // are left out.
  for (const auto& interaction : application_state.interactions) {
    if (interaction.graph_node_id && !imported.contains(interaction.thread_id)) {
      candidates.push_back({interaction.id, *interaction.graph_node_id, interaction.thread_id});
    }
  }
  // They are the selected thread's: projected as its list, which reads the
  // thread row no more.
  std::vector<Interaction> interactions = std::move(application_state.interactions);
  // A moved-from vector has no promised content; clearing it makes sure the assembly starts from
  // an empty list. The projected interactions are attached at the end.
  application_state.interactions.clear();
  // One fixed point in time shared by the whole list, so ten interactions get five seconds
  // together and not five each. The steady clock keeps a change of the wall clock from moving it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<InteractionResponse> interaction_responses;
  if (selected != nullptr) {
    VOSTREK_CO_TRY(projected,
                   project_interaction_list(*selected, std::move(interactions), stale, deadline, sources, false));
    interaction_responses = std::move(*projected);
  }

  // Conversation compatibility of the active thread, after the load's
  // transaction.
  std::optional<storage::sqlite::conversation_compatibility::ConversationCompatibility> compatibility;
  if (selected != nullptr) {
    VOSTREK_CO_TRY(read, storage::sqlite::application_state::conversation_compatibility(service.store(), selected->id),
                   ProductError::from);
    compatibility = std::move(*read);
  }

  // Action invocations with the local invocation inventory.
  VOSTREK_CO_TRY(local,
                 project_local_invocations(std::move(application_state.action_invocations), candidates, sources));
  // Emptied for the same reason as the interactions: the projected invocations take its place in
  // the response.
  application_state.action_invocations.clear();

  // The invocation history of every imported thread of the list.
  std::vector<ImportedInvocationHistoryResponse> history;
  // Histories are appended in thread list order. This loop needs the loaded threads, so it comes
  // before the state is moved into the response.
  for (const auto& view : application_state.threads) {
    if (!view.thread.imported) continue;
    VOSTREK_CO_TRY(records, project_imported_invocation_history(sources, view.thread.id));
    std::ranges::move(*records, std::back_inserter(history));
  }

  // Assembly.
  auto response = ApplicationStateResponse::from(std::move(application_state));
  for (auto& view : response.threads) {
    // Only ever sets the flag: a thread with no child provider run keeps the value it came with.
    if (providers.runs_in(view.thread.id)) view.thread.archive_blocked = true;
  }
  response.invocation_inventory_available = local->inventory_available;
  response = std::move(response).with_action_invocations(std::move(local->invocations));
  response.imported_invocation_history = std::move(history);
  response.conversation_compatibility = std::move(compatibility);
  response = std::move(response).with_interactions(std::move(interaction_responses));
  response.current_projection = std::move(current_projection);
  response.input_draft_revision = input_draft_revision;
  response.capabilities.annotations = annotations;
  response.capabilities.stop_runs = runtime::stop_runs_available(runtime);
  co_return response;
}

}  // namespace vostrek::app_server::product
