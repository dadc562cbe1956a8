/*
 * Builds the whole product state in one answer: threads, interactions, invocations, the current
 * projection and the active thread's extras. The loaded state is the shared working copy. Later
 * steps read from it, move parts out of it and finally turn the rest into the response, so the
 * numbered steps cannot be reordered freely. Most steps await another layer, and a failure
 * reported by one of them ends the request with that error rather than a partial state.
 */
#include "app_server/routes/state/product_state.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "app_server/api/auth.h"
#include "app_server/api/error.h"
#include "app_server/api/state_response.h"
#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/service.h"
#include "app_server/product/threads/application_state.h"
#include "app_server/records/interaction_input.h"
#include "app_server/routes/state/state_routes.h"
#include "app_server/routes/threads/read_projections.h"
#include "app_server/runtime/current_projection.h"
#include "app_server/storage/sqlite/product_state.h"

namespace vostrek::app_server::routes {

namespace {

// Reads one query member into its optional, which doubles as the mark that the name was seen. In
// threadId=5&threadId=5 the second call finds a value and reports a duplicate, though both agree.
// An empty return means success; otherwise it is the text of the refusal.
template <class V>
std::optional<std::string> product_state_member(std::string_view name, std::string_view text, std::optional<V>& out) {
  if (out) return http::detail::query_duplicate_field(name);
  return http::detail::parse_query_value(text, out).transform(
      [name](const std::string& reason) { return http::detail::query_value_failure(name, reason); });
}

// Step 7: the requested interaction's node, the requested completion when
// it is one of the thread's, then the newest nodes up to the bound.
std::vector<graph::NodeId> product_state_projection_ids(const std::vector<product::Interaction>& interactions,
                                                        const StateQuery& query) {
  std::vector<graph::NodeId> ids;
  // Skips a node that is already listed, so the requested ones are not repeated by the
  // newest-first pass and use up no second place under the bound.
  auto add = [&ids](std::int64_t value) {
    auto id = graph::NodeId::from(value);
    if (!id || std::ranges::find(ids, *id) != ids.end()) return;
    ids.push_back(*id);
  };
  // An interaction of that id without a graph node counts as not found, and the request then adds
  // nothing; it is no error.
  if (query.current_projection_interaction_id) {
    const auto found = std::ranges::find_if(interactions, [&](const product::Interaction& interaction) {
      return interaction.id.value == *query.current_projection_interaction_id && interaction.graph_node_id;
    });
    if (found != interactions.end()) add(*found->graph_node_id);
  }
  // Compares two optionals. The requested one holds a value here, so an interaction without a node
  // can never match.
  if (query.current_projection_completion_id) {
    const auto found = std::ranges::find_if(interactions, [&](const product::Interaction& interaction) {
      return interaction.graph_node_id == query.current_projection_completion_id;
    });
    if (found != interactions.end()) add(*query.current_projection_completion_id);
  }
  // The requested nodes count toward the bound. Were it 3, with nodes 5, 6, 7, 8, 9 in list order
  // and 7 requested, the result would be 7, 9, 8.
  for (auto at = interactions.rbegin(); at != interactions.rend() && ids.size() < state_projection_completions; ++at) {
    if (at->graph_node_id) add(*at->graph_node_id);
  }
  return ids;
}

http::Response product_state_unavailable() {
  return api::ApiError::internal("product database is not open").response();
}

}  // namespace

std::expected<StateQuery, http::Refusal> read_state_query(const http::Request& request) {
  auto pairs = http::query_pairs(request);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  StateQuery query;
  // Names other than these four leave failure empty and are passed over, so an unknown parameter
  // does not refuse the request.
  for (const auto& [name, value] : *pairs) {
    std::optional<std::string> failure;
    if (name == "threadId") {
      failure = product_state_member(name, value, query.thread_id);
    } else if (name == "currentProjectionAfter") {
      failure = product_state_member(name, value, query.current_projection_after);
    } else if (name == "currentProjectionCompletionId") {
      failure = product_state_member(name, value, query.current_projection_completion_id);
    } else if (name == "currentProjectionInteractionId") {
      failure = product_state_member(name, value, query.current_projection_interaction_id);
    }
    if (failure) return std::unexpected(http::invalid_query(*failure));
  }
  return query;
}

boost::asio::awaitable<http::Response> product_state(const state::ApiState& state, http::Request& request) {
  auto query = read_state_query(request);
  if (!query) co_return query.error().response();
  // 1. Session.
  if (auto checked = api::authorize_read(state, request); !checked) co_return checked.error().response();
  // 2. Requested thread.
  if (query->thread_id && *query->thread_id <= 0) {
    co_return api::ApiError::invalid("thread id must be a positive integer").response();
  }
  // Checked before the reference below is bound, since the product service may be absent.
  if (!state.product) co_return product_state_unavailable();
  const product::ProductService& service = *state.product;

  // 3. Load, in one read transaction.
  auto loading = product::load_state(service, query->thread_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return api::ApiError::from(loaded.error()).response();
  product::ProductState product_state = std::move(*loaded);

  // Points into product_state.threads, so that vector must stay unchanged until step 9 has used
  // it. It is null when no thread is active, and steps 4 and 9 are then skipped.
  const auto active =
      std::ranges::find_if(product_state.threads, [](const product::ThreadView& view) { return view.active; });
  const product::Thread* selected = active == product_state.threads.end() ? nullptr : &active->thread;

  // 4. The draft revision, only for a requested thread that was selected
  // and can hold a draft.
  std::optional<std::int64_t> input_draft_revision;
  // The load may have selected another thread than the one asked for; the ids are compared so that
  // its draft revision is not reported for the requested thread.
  if (query->thread_id && selected != nullptr && selected->id == *query->thread_id && !selected->imported) {
    auto reading = product::action_input_draft(service, selected->id);
    auto draft = co_await std::move(reading);
    if (!draft) co_return api::ApiError::from(draft.error()).response();
    input_draft_revision = draft->revision;
  }

  // 5. Imported threads.
  std::set<product::ThreadId> imported;
  // Kept as a set of ids because the later steps meet interactions, which carry only their
  // thread's id and not its imported flag.
  for (const auto& view : product_state.threads) {
    if (view.thread.imported) imported.insert(view.thread.id);
  }

  // 6. Output refresh; the store is not read again for the answer.
  auto refreshing =
      threads::refresh_accepted_outputs(state, product_state.interactions, product_state.action_invocations, imported);
  // The ids returned here mark their interactions as stale in step 8, so the refresh has to finish
  // before that loop.
  const std::set<product::InteractionId> stale = co_await std::move(refreshing);

  // 7. Current projection.
  std::optional<graph::CurrentProjectionPage> current_projection;
  const auto projection_ids = product_state_projection_ids(product_state.interactions, *query);
  // With no nodes, no runtime client or the feature switched off the projection stays empty, and
  // the request goes on without it.
  if (!projection_ids.empty() && state.runtime_client && state.runtime_client->temporal_features.projection_ui) {
    // Without a position in the query the page starts after 0.
    auto paging = runtime::current_projection_page(*state.runtime_client, projection_ids,
                                                   query->current_projection_after.value_or(0), state_projection_limit);
    auto page = co_await std::move(paging);
    if (!page) co_return api::ApiError::from(page.error()).response();
    current_projection = std::move(*page);
  }

  // 8. Interactions, under one deadline for all of them.
  std::vector<threads::InvocationCandidate> candidates;
  // Gathered for step 10 while the interactions are still whole, since the loop below moves them
  // away. Imported threads and interactions without a node give no candidate.
  for (const auto& interaction : product_state.interactions) {
    if (interaction.graph_node_id && !imported.contains(interaction.thread_id)) {
      candidates.push_back({interaction.id, *interaction.graph_node_id, interaction.thread_id});
    }
  }
  // Taken out so that each can be moved into its projection. The clear leaves the member surely
  // empty for the assembly, as a moved-from vector promises no particular content.
  std::vector<product::Interaction> interactions = std::move(product_state.interactions);
  product_state.interactions.clear();
  // Fixed once before the loop and not per interaction: if the first takes four seconds, one
  // second is left for all the others.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<api::InteractionResponse> interaction_responses;
  interaction_responses.reserve(interactions.size());
  for (auto& interaction : interactions) {
    // Both flags are looked up before the interaction is moved into the call below.
    const bool from_import = imported.contains(interaction.thread_id);
    const bool is_stale = stale.contains(interaction.id);
    auto projecting =
        threads::project_interaction(std::move(interaction), deadline, state, from_import, is_stale, false);
    auto projected = co_await std::move(projecting);
    if (!projected) co_return projected.error().response();
    interaction_responses.push_back(std::move(*projected));
  }

  // 9. Conversation compatibility of the active thread, after the load's
  // transaction.
  std::optional<storage::sqlite::conversation_compatibility::ConversationCompatibility> compatibility;
  // Read from the store separately, so it can already reflect a change made after the load.
  if (selected != nullptr) {
    auto reading = storage::sqlite::product_state::conversation_compatibility(service.store(), selected->id);
    auto read = co_await std::move(reading);
    if (!read) co_return api::ApiError::from(product::ProductError::from(std::move(read.error()))).response();
    compatibility = std::move(*read);
  }

  // 10. Action invocations with the local invocation inventory.
  auto invoking = threads::project_local_invocations(std::move(product_state.action_invocations), candidates, state);
  // Takes the invocations by move, along with the candidates of step 8; the emptied member is
  // cleared below before the state is converted.
  auto local = co_await std::move(invoking);
  if (!local) co_return local.error().response();
  product_state.action_invocations.clear();

  // 11. The invocation history of every imported thread of the list.
  std::vector<api::ImportedInvocationHistoryResponse> history;
  // Needs the thread list and therefore runs before the assembly moves the state away. Records are
  // appended in the order of the threads.
  for (const auto& view : product_state.threads) {
    if (!view.thread.imported) continue;
    auto reading = threads::project_imported_invocation_history(state, view.thread.id);
    auto records = co_await std::move(reading);
    if (!records) co_return records.error().response();
    std::ranges::move(*records, std::back_inserter(history));
  }

  // 12. Assembly.
  auto response = api::ProductStateResponse::from(std::move(product_state));
  const auto& providers = threads::running_child_providers(state);
  // Only ever sets the flag: a thread without a running child provider keeps the value it came
  // with.
  for (auto& view : response.threads) {
    if (providers.in_thread(view.thread.id)) view.thread.archive_blocked = true;
  }
  response.invocation_inventory_available = local->inventory_available;
  // The call consumes the response and hands back a new one, so the result has to be assigned
  // again; the same holds for with_interactions below.
  response = std::move(response).with_action_invocations(std::move(local->invocations));
  response.imported_invocation_history = std::move(history);
  response.conversation_compatibility = std::move(compatibility);
  response = std::move(response).with_interactions(std::move(interaction_responses));
  response.current_projection = std::move(current_projection);
  response.input_draft_revision = input_draft_revision;
  response.capabilities.annotations = annotation_capability(state, request);
  // Without a runtime client this is false; otherwise both features must be on.
  response.capabilities.stop_runs = state.runtime_client && state.runtime_client->temporal_features.schema_read &&
                                    state.runtime_client->temporal_features.root_current_write;

  // 13. Answer.
  co_return http::Response::json_text(200, api::write_json(response));
}

void add_product_state_route(std::vector<api::RouteEntry>& routes) {
  routes.push_back({"GET", "/api/state", product_state});
}

}  // namespace vostrek::app_server::routes
