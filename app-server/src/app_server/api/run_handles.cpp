/*
 * Assembles from the server state the handles that run control and the reads work through. The
 * road is the common base: the start and child handles embed it, and the quarantine settlement
 * takes its product service and runtime client out of it. Building a handle starts no work; the
 * settlement's coroutine runs only when a read calls it.
 */
#include "app_server/api/run_handles.h"

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/service.h"
#include "app_server/runs/children/running_child_providers.h"
#include "app_server/runs/control/quarantine_settlement.h"
#include "app_server/runs/lease_reconciler.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/runtime_error.h"
#include "app_server/state/api_state.h"
#include "support/async/co_try.h"

namespace vostrek::app_server::api {

namespace {

// The handles are owned by the call, so a read that outlives its request's
// state still holds what it settles through.
boost::asio::awaitable<product::ProductResult<void>> quarantine_settle(
    std::shared_ptr<const product::ProductService> product, std::shared_ptr<const runtime::RuntimeClient> client,
    std::shared_ptr<const runs::ExecutionLeaseReconciler> reconciler, product::Interaction& interaction) {
  // The parameters live in this coroutine's frame, which keeps the dereferenced services and the
  // raw reconciler pointer valid while the settling runs. A failure is converted to a product
  // error.
  VOSTREK_CO_TRY(settled,
                 runs::control::reconcile_quarantined_interaction(*product, *client, interaction, reconciler.get()),
                 product::ProductError::from);
  co_return product::ProductResult<void>{};
}

}  // namespace

runs::RunRoad run_road(const state::ApiState& state) {
  // The permission catalog is a plain pointer into the state, so a road, and every handle that
  // embeds one, must not outlive the state.
  return runs::RunRoad{.product = state.product,
                       .runtime = state.runtime_client,
                       .permission_catalog = &state.permission_catalog,
                       .allow_harness_override = state.allow_harness_override,
                       .workspaces_dir = state.workspaces_dir};
}

runs::RunStart run_start(const state::ApiState& state) {
  return runs::RunStart{
      .road = run_road(state),
      .capacity = state.run_capacity,
      .execution = state.execution,
      .node_queue = state.node_run_queue,
      .child_providers = state.running_child_providers,
  };
}

runs::ChildRoad child_road(const state::ApiState& state) {
  // Only the approval drain is taken from the state; the other waits keep their defaults.
  runs::ChildWaits waits;
  waits.approval_drain = state.child_approval_drain;
  return runs::ChildRoad{
      .road = run_road(state),
      .execution = state.execution,
      .observations = state.completion_observations,
      .running = state.running_child_providers,
      .waits = waits,
  };
}

product::ChildProviderChecks child_provider_checks(const state::ApiState& state) {
  return runs::child_provider_checks(state.running_child_providers);
}

product::QuarantineSettlement quarantine_settlement(const state::ApiState& state) {
  // The road is a local, so its two shared pointers can be moved into the closure below. The
  // catalog pointer stays behind, which leaves the settlement free of references into the state.
  runs::RunRoad road = run_road(state);
  // Tested before the moves, since a settlement without either service would dereference null.
  if (!road.product || !road.runtime) return {};
  // The lambda is no coroutine itself: it passes its captures by value, so each running call has
  // its own copies even if the closure is destroyed meanwhile.
  return [product = std::move(road.product), client = std::move(road.runtime), reconciler = state.lease_reconciler](
             product::Interaction& interaction) { return quarantine_settle(product, client, reconciler, interaction); };
}

}  // namespace vostrek::app_server::api
