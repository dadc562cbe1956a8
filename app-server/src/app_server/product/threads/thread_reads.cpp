/*
 * Builds the thread answers of the API from stored rows: lists, the full detail, the interactions
 * alone, the archived flag and the artifact folder. The two detailed reads load through
 * `get_thread`, then refresh accepted outputs, and only then project, because the refresh yields
 * the set of stale interactions that the projection takes. The lists are moved out of the loaded
 * detail step by step, so the order of the steps matters: whatever still needs a list or an id
 * must run before its move.
 */
#include "app_server/product/threads/thread_reads.h"

#include <chrono>
#include <map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/interactions/invocation_reads.h"
#include "app_server/product/service.h"
#include "app_server/product/threads/read_projections.h"
#include "app_server/product/threads/thread_detail.h"
#include "app_server/storage/sqlite/runs/completion_executions.h"
#include "app_server/storage/sqlite/application_state.h"
#include "app_server/storage/sqlite/threads.h"
#include "support/async/co_try.h"

namespace vostrek::app_server::product {

namespace {

// Keeps the order of the interactions and drops those without a graph node. If interactions 1 and
// 3 have a node and 2 has none, the result holds two candidates, for 1 and 3.
std::vector<InvocationCandidate> thread_reads_candidates(const std::vector<Interaction>& interactions) {
  std::vector<InvocationCandidate> candidates;
  for (const auto& interaction : interactions) {
    if (interaction.graph_node_id) {
      candidates.push_back({interaction.id, *interaction.graph_node_id, interaction.thread_id});
    }
  }
  return candidates;
}

}  // namespace

boost::asio::awaitable<ProductResult<std::vector<ThreadResponse>>> list_threads(const ProductService& service,
                                                                                bool archived,
                                                                                ChildProviderChecks providers) {
  // The conditional evaluates one operand, so just the chosen list is queried.
  VOSTREK_CO_TRY(threads,
                 archived ? storage::sqlite::threads::list_archived_threads(service.store())
                          : storage::sqlite::threads::list_threads(service.store()),
                 ProductError::from);
  std::vector<ThreadResponse> responses;
  responses.reserve(threads->size());
  for (auto& thread : *threads) {
    // `thread` is moved from after this, which is why the check below takes the id from
    // `response`. That check only ever raises the flag; a stored true stays.
    auto response = ThreadResponse::from(std::move(thread));
    // An archived thread's flag is the stored one alone.
    if (!archived && providers.runs_in(response.id)) response.archive_blocked = true;
    responses.push_back(std::move(response));
  }
  co_return responses;
}

boost::asio::awaitable<ProductResult<std::vector<InteractionResponse>>> project_interactions(
    const ProductService& service, const runtime::RuntimeClient* runtime, const Thread& thread,
    std::vector<Interaction> interactions, const std::set<InteractionId>& stale) {
  const ReadSources sources{.product = service, .runtime = runtime};
  // One instant for the whole list, not an allowance per interaction: a call that starts at second
  // 100 hands over second 105 whether it has one interaction or two hundred. The steady clock
  // keeps it unaffected by changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto projecting = project_interaction_list(thread, std::move(interactions), stale, deadline, sources, true);
  // Awaited here rather than returned: a Boost awaitable starts only when awaited, and `sources`
  // is a local that must last until the projection has finished.
  co_return co_await std::move(projecting);
}

boost::asio::awaitable<ProductResult<ThreadDetailResponse>> thread_detail(const ProductService& service,
                                                                          const runtime::RuntimeClient* runtime,
                                                                          ThreadId thread_id,
                                                                          ChildProviderChecks providers,
                                                                          QuarantineSettlement settle) {
  VOSTREK_CO_TRY(read, get_thread(service, thread_id));
  ThreadDetail detail = std::move(*read);
  const ReadSources sources{
      .product = service, .runtime = runtime, .providers = providers, .settle_quarantined = std::move(settle)};
  // Decides between two exclusive setups: an imported thread is named in `left_out` and has no
  // candidates, any other thread has candidates from its interactions and an empty `left_out`.
  const bool imported = detail.thread.imported;
  std::set<ThreadId> left_out;
  std::vector<InvocationCandidate> candidates;
  if (imported) {
    left_out.insert(thread_id);
  } else {
    candidates = thread_reads_candidates(detail.interactions);
  }

  // Must run while both lists are still in `detail`; they are moved out below.
  auto refreshing = refresh_accepted_outputs(sources, detail.interactions, detail.action_invocations, left_out);
  const std::set<InteractionId> stale = co_await std::move(refreshing);

  // Taken out and cleared because `detail` goes whole into `ThreadDetailResponse::from` later,
  // while the response receives its invocations in projected form.
  std::vector<ActionInvocation> invocations = std::move(detail.action_invocations);
  detail.action_invocations.clear();
  std::vector<InteractionId> results;
  results.reserve(invocations.size());
  // The result ids are copied now, since the next call consumes the invocations and the execution
  // lookup further down still needs them.
  for (const auto& invocation : invocations) results.push_back(InteractionId{invocation.result_interaction_id});
  VOSTREK_CO_TRY(local, project_local_invocations(std::move(invocations), candidates, sources));

  // Asked for every thread, imported or not.
  VOSTREK_CO_TRY(history, project_imported_invocation_history(sources, thread_id));

  // Keyed by the result interaction's raw id. For results 7, 9 and 9, where only 9 has an
  // execution, the map ends with the single key 9: a result without one adds no entry, and a
  // repeated one overwrites itself.
  std::map<std::int64_t, storage::CompletionExecution> executions;
  for (const InteractionId result : results) {
    VOSTREK_CO_TRY(execution, completion_execution(service, result));
    if (*execution) executions.insert_or_assign(result.value, std::move(**execution));
  }

  std::vector<Interaction> interactions = std::move(detail.interactions);
  detail.interactions.clear();
  // `detail.thread` is passed by reference, so `detail` may be moved as a whole only after this
  // await.
  VOSTREK_CO_TRY(projected, project_interactions(service, runtime, detail.thread, std::move(interactions), stale));

  VOSTREK_CO_TRY(compatibility,
                 storage::sqlite::application_state::conversation_compatibility(service.store(), thread_id),
                 ProductError::from);

  // Consumes `detail`; from here on the thread is named by `thread_id`, and the projected parts
  // are added to the response one after another.
  auto response = ThreadDetailResponse::from(std::move(detail));
  if (providers.runs_in(thread_id)) response.thread.archive_blocked = true;
  response.invocation_inventory_available = local->inventory_available;
  response = std::move(response).with_action_invocations(std::move(local->invocations));
  response = std::move(response).with_imported_invocation_history(std::move(*history));
  // Without a stored compatibility the response stays as it is; this is no error.
  if (*compatibility) response = std::move(response).with_conversation_compatibility(std::move(**compatibility));
  response = std::move(response).with_interactions(std::move(*projected));
  response = std::move(response).with_completion_executions(executions);
  co_return response;
}

boost::asio::awaitable<ProductResult<std::vector<InteractionResponse>>> thread_interactions(
    const ProductService& service, const runtime::RuntimeClient* runtime, ThreadId thread_id,
    QuarantineSettlement settle) {
  VOSTREK_CO_TRY(read, get_thread(service, thread_id));
  ThreadDetail detail = std::move(*read);
  // `providers` is left unset because this answer carries no thread and so no archive flag to
  // raise.
  const ReadSources sources{.product = service, .runtime = runtime, .settle_quarantined = std::move(settle)};
  const bool imported = detail.thread.imported;
  std::set<ThreadId> left_out;
  if (imported) left_out.insert(thread_id);
  // The invocations are loaded and passed although the answer leaves them out: the refresh takes
  // them along with the interactions.
  auto refreshing = refresh_accepted_outputs(sources, detail.interactions, detail.action_invocations, left_out);
  const std::set<InteractionId> stale = co_await std::move(refreshing);
  auto projecting = project_interactions(service, runtime, detail.thread, std::move(detail.interactions), stale);
  // `project_interactions` holds `detail.thread` and `stale` by reference, so its awaitable must
  // finish inside this frame.
  co_return co_await std::move(projecting);
}

boost::asio::awaitable<ProductResult<ThreadResponse>> set_thread_archived(const ProductService& service,
                                                                          ThreadId thread_id, bool archived,
                                                                          ChildProviderChecks providers) {
  VOSTREK_CO_TRY(written, storage::sqlite::threads::set_archived(service.store(), thread_id, archived),
                 ProductError::from);
  // A thread the update did not find is answered as invalid input, unlike the not-found error of
  // the other reads here.
  if (!*written) co_return std::unexpected(ProductError::invalid_input("Thread not found."));
  auto response = ThreadResponse::from(std::move(**written));
  if (providers.runs_in(thread_id)) response.archive_blocked = true;
  co_return response;
}

boost::asio::awaitable<ProductResult<ArtifactFolder>> artifact_folder(const ProductService& service,
                                                                      std::filesystem::path workspaces,
                                                                      ThreadId thread_id) {
  VOSTREK_CO_TRY(read, service.store().get_thread(thread_id), ProductError::from);
  if (!*read) co_return std::unexpected(ProductError::not_found("thread " + std::to_string(thread_id)));
  // Copied first, because the next call moves the whole thread away.
  std::string permission_profile_id = (*read)->permission_profile_id;
  // This read can write to the disk: for a thread with neither a saved folder nor a project,
  // `thread_directory` creates the folder. An unusable saved folder ends the call with its error.
  VOSTREK_CO_TRY(folder, thread_directory(service, std::move(**read), std::move(workspaces)));
  co_return ArtifactFolder{.folder = std::move(*folder), .permission_profile_id = std::move(permission_profile_id)};
}

}  // namespace vostrek::app_server::product
