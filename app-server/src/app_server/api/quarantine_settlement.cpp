/*
 * Packs the state's product service, runtime client and lease reconciler into a callable that
 * settles one quarantined interaction per call. Each call runs run control's coroutine and turns
 * its failure into a product error, so the reads deal with a single error type.
 */
#include "app_server/api/quarantine_settlement.h"

#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/service.h"
#include "app_server/runs/control/quarantine_settlement.h"
#include "app_server/runs/lease_reconciler.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/runtime_error.h"
#include "app_server/state/api_state.h"

namespace vostrek::app_server::api {

namespace {

// The handles are owned by the call, so a read that outlives its request's
// state still holds what it settles through.
boost::asio::awaitable<product::ProductResult<void>> quarantine_settle(
    std::shared_ptr<const product::ProductService> product, std::shared_ptr<const runtime::RuntimeClient> client,
    std::shared_ptr<const runs::ExecutionLeaseReconciler> reconciler, product::Interaction& interaction) {
  // The callee gets references and a raw pointer, which hold because the shared pointers sit in
  // this coroutine's frame until the await ends. The interaction is the caller's and must live as
  // long.
  auto settling = runs::control::reconcile_quarantined_interaction(*product, *client, interaction, reconciler.get());
  auto settled = co_await std::move(settling);
  if (!settled) co_return std::unexpected(product::ProductError::from(std::move(settled.error())));
  co_return product::ProductResult<void>{};
}

}  // namespace

product::QuarantineSettlement quarantine_settlement(const state::ApiState& state) {
  // Both are dereferenced on settling, so both are required; the reconciler is passed on as a
  // pointer and may be null.
  if (!state.product || !state.runtime_client) return {};
  return [product = state.product, client = state.runtime_client, reconciler = state.lease_reconciler](
             product::Interaction& interaction) { return quarantine_settle(product, client, reconciler, interaction); };
}

}  // namespace vostrek::app_server::api
