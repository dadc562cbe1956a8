/*
 * Prepares a cut-off message again on the graph server and ties the resulting node to its product
 * row. Control runs straight down one coroutine: store and catalog reads fill a request, the graph
 * call turns it into a prepared result, and the store records that result as the binding. The
 * claim and the presentation pin are written before the graph is asked, and a later failure here
 * does not take them back. A failure ends the work at once, and only a binding that fails with an
 * error leads to a cleanup call on the graph side.
 */
#include "app_server/runs/recovery/interrupted_preparation.h"

#include "app_server/runs/recovery/reconciliation_errors.h"

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_server/records/product_records.h"
#include "app_server/records/permissions/permission_catalog.h"
#include "app_server/records/run_status.h"
#include "app_server/runtime/graph/interaction_preparation.h"
#include "app_server/runtime/graph/prepared_interaction.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/storage/sqlite/catalog/execution_plans.h"
#include "app_server/storage/sqlite/runs/interaction_moves.h"
#include "app_server/storage/sqlite/personal_presentation.h"
#include "app_server/storage/sqlite/store.h"
#include "support/async/co_try.h"
#include "support/sqlite/session.h"

namespace vostrek::app_server::runs::recovery {

namespace {

using Rebound = std::expected<std::int64_t, StartupReconciliationError>;

// The selection checked for execution under the thread's harness; every
// failure, a store failure while reading the catalog included, is final.
async::Awaitable<std::expected<product::ExecutionModelSelection, StartupReconciliationError>> execution_selection(
    const storage::sqlite::SqliteProductStore& store, const std::string& harness,
    const product::InteractionModelSelection& selection) {
  // The lambda borrows the harness name and the selection, so the read is awaited inside this
  // coroutine, while the caller's thread record and interaction are still alive.
  auto work = [&](vostrek::sqlite::Session& session) {
    return storage::sqlite::catalog::validate_execution_model_selection_on(session, harness, selection);
  };
  auto validated = co_await store.read<product::ExecutionModelSelection>(std::move(work));
  if (!validated) co_return std::unexpected(permanent_error(validated.error().display()));
  co_return std::move(*validated);
}

}  // namespace

async::Awaitable<Rebound> rebind_interrupted_preparation(const storage::sqlite::SqliteProductStore& store,
                                                         const runtime::RuntimeClient& runtime,
                                                         const permissions::PermissionCatalog& catalog,
                                                         const product::Interaction& interaction,
                                                         const InterruptedFacts& facts) {
  const std::string id = interaction.id.to_string();

  // 1. An unsent message is claimed; a claim lost to another task is final.
  if (interaction.completion_status == product::RunStatus::not_started) {
    // Rows in another status skip the claim and go on as they are. A store failure and a claim
    // answered with false are told apart: the first goes through store_error, the second is
    // permanent.
    auto claimed = co_await storage::sqlite::interaction_moves::claim_interaction_preparing(store, interaction.id);
    if (!claimed) co_return std::unexpected(store_error(std::move(claimed.error())));
    if (!*claimed) co_return std::unexpected(permanent_error("could not reserve interrupted interaction " + id));
  }

  // 2. and 3. The thread and its permission profile.
  auto thread = co_await store.get_thread(interaction.thread_id);
  if (!thread) co_return std::unexpected(store_error(std::move(thread.error())));
  // The lookup can succeed and still hold no thread, so both layers are tested before the thread's
  // fields are read below.
  if (!*thread) co_return std::unexpected(permanent_error("missing thread for " + id));
  auto profile = catalog.profile((*thread)->permission_profile_id);
  if (!profile) co_return std::unexpected(permanent_error(profile.error().to_string()));

  // 4. The model route, only for a message that chose one.
  std::optional<product::ExecutionModelSelection> selection;
  // Selection and policy are filled together or not at all. For a message without a chosen model
  // both stay empty, and the request carries two null pointers.
  std::optional<product::ExecutionHarnessPolicy> policy;
  if (interaction.model_selection) {
    auto validated =
        co_await execution_selection(store, (*thread)->harness_configuration_name, *interaction.model_selection);
    if (!validated) co_return std::unexpected(std::move(validated.error()));
    selection = std::move(*validated);
    auto loaded = co_await store.load_execution_harness_policy((*thread)->harness_configuration_name);
    if (!loaded) co_return std::unexpected(permanent_error(loaded.error().display()));
    policy = std::move(*loaded);
  }

  // 5. The personal presentation pin, committed before the graph is asked.
  std::optional<runtime::PersonalPresentationExecution> pin;
  if (runtime.personal_presentation_supported) {
    auto pinned = co_await storage::sqlite::personal_presentation::prepare_personal_presentation_pin(
        store, interaction.id, std::nullopt, startup_timestamp());
    if (!pinned) co_return std::unexpected(store_error(std::move(pinned.error())));
    if (*pinned) pin = runtime::PersonalPresentationExecution::from(**pinned);
  }

  // 6. The graph server creates the node, or finds the one it holds.
  runtime::InteractionPreparationRequest request{
      .project_id = (*thread)->project_id,
      .thread_id = (*thread)->id,
      .text = interaction.text,
      .harness_configuration_name = (*thread)->harness_configuration_name,
      .permission_profile = *profile,
  };
  if (facts.occurrence) {
    request.prepared_invocation =
        runtime::PreparedInvocation{facts.occurrence->source_graph_node_id, facts.occurrence->action_id};
  }
  // Identity and digest go along exactly as stored, together with the contexts and inputs they
  // were read with. With no stored input the four fields keep their defaults.
  if (facts.input) {
    request.contexts = facts.input->contexts;
    request.submitted_inputs = facts.input->submitted_inputs;
    request.input_identity = facts.input->input_identity;
    request.input_digest = facts.input->input_digest;
  }
  // These pointers reach into optionals in this coroutine's frame, so both must stay in place and
  // unchanged until prepare_bound has finished.
  request.model_selection = selection ? &*selection : nullptr;
  request.harness_policy = policy ? &*policy : nullptr;
  request.personal_presentation = pin;
  request.product_interaction_id = interaction.id.value;
  std::optional<graph::NodeId> located;
  if (facts.located_node) located = graph::NodeId::unchecked(*facts.located_node);
  VOSTREK_CO_TRY(prepared, runtime::prepare_bound(runtime, request, located), StartupReconciliationError::from_runtime);

  // 7. and 8. The binding; the prepared token is revoked only when it failed.
  const nlohmann::json receipt =
      nlohmann::json::parse(runtime::effective_permission_receipt_text(prepared->effective_permission_receipt));
  // The fields are copied, not moved, since prepared is still needed: its node id is the return
  // value, and the whole object goes to discard_prepared if the binding fails.
  storage::sqlite::interaction_moves::PreparedBinding binding{
      .graph_node_id = prepared->graph_node_id,
      .harness_configuration_name = prepared->harness_configuration_name,
      .harness_configuration_digest = prepared->harness_configuration_digest,
      .effective_execution_digest = prepared->effective_execution_digest,
      .input_children = prepared->input_children,
  };
  auto bound = co_await storage::sqlite::interaction_moves::bind_prepared_interaction(store, interaction.id,
                                                                                      std::move(binding), receipt);
  // There are three outcomes: true returns the node id, false is an answer from the store that
  // nothing was bound and is permanent, and an error falls through to the cleanup below.
  if (bound && *bound) co_return prepared->graph_node_id.value();
  if (bound) co_return std::unexpected(permanent_error("could not recover graph binding for " + id));
  std::string message = "startup binding failed: " + bound.error().display();
  auto discarding = runtime::discard_prepared(runtime, std::move(*prepared));
  auto discarded = co_await std::move(discarding);
  // A failed cleanup does not replace the binding error but lengthens it, as in "startup binding
  // failed: A; capability cleanup also failed: B".
  if (!discarded) message += "; capability cleanup also failed: " + discarded.error().to_string();
  // The flag false marks this failure as not permanent, in contrast to the refused binding above.
  co_return std::unexpected(StartupReconciliationError(false, std::move(message)));
}

}  // namespace vostrek::app_server::runs::recovery
