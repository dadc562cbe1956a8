#pragma once
// What a run of a prepared interaction carries through its settlement: the
// runtime client, the product service and, when the server runs the lease
// reconciler, its handle. Copies are cheap and share all three.
#include <optional>

#include "app_server/product/service.h"
#include "app_server/runs/lease_reconciler.h"
#include "app_server/runtime/runtime_client.h"

namespace vostrek::app_server::runs {

struct InteractionExecutionService {
  runtime::RuntimeClient runtime;
  product::ProductService product;
  // None when the server was started without it (tests of one step).
  std::optional<ExecutionLeaseReconciler> reconciler;
};

}  // namespace vostrek::app_server::runs
