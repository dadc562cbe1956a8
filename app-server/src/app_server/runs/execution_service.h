#pragma once
// The executor of prepared interactions and what a run of one carries
// through its settlement. Copies are the service's clones: they copy the
// runtime client's values, the permission catalog and the path, and share
// the product store, the approval decisions in flight, the broker's grant
// table and the lease reconciler.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app_server/product/service.h"
#include "app_server/records/approval/approval_resolution.h"
#include "app_server/records/permissions/permission_catalog.h"
#include "app_server/runs/children/completion_broker.h"
#include "app_server/runs/lease_reconciler.h"
#include "app_server/runtime/runtime_client.h"

namespace vostrek::app_server::runs {

// The user's decisions the decision route relayed to the harness and has
// not yet seen resolved, by approval request id; and beside them the
// decisions whose outcome a failed relay left unknown (the harness may
// have applied them), so that no contrary decision follows one. The locks
// are held for a few map operations only, never across a wait, and always
// `mutex` first, then `retained_mutex`.
struct ApprovalDecisionsInFlight {
  std::mutex mutex;
  std::map<std::string, approval::ApprovalDecision, std::less<>> decisions;
  std::mutex retained_mutex;
  std::map<std::string, approval::ApprovalDecision, std::less<>> retained;
  // How long the harness may take to resolve one decision.
  std::chrono::milliseconds harness_timeout{30'000};
};

// The waits and pauses of a run; tests shorten them.
struct ExecutionWaits {
  // The poll of stops and approval events while the harness runs.
  std::chrono::milliseconds tick{100};
  // After cancelling a run whose approval events could not be stored.
  std::chrono::milliseconds abandon{2'000};
  // After a stop the harness confirmed on a completion the graph ended: a
  // harness that stays silent then would hold the run's slot for ever.
  std::chrono::milliseconds after_confirmed_stop{10'000};
  // Ending the native wait: the pause unit of the foreground tries, and the
  // background task's first pause and cap.
  std::chrono::milliseconds native_wait_pause{25};
  std::chrono::milliseconds background_first_pause{250};
  std::chrono::milliseconds background_pause_cap{30'000};
};

struct InteractionExecutionService {
  runtime::RuntimeClient runtime;
  permissions::PermissionCatalog permission_catalog;
  std::filesystem::path workspaces_dir;
  product::ProductService product;
  std::shared_ptr<ApprovalDecisionsInFlight> approval_decisions = std::make_shared<ApprovalDecisionsInFlight>();
  CompletionBrokerRegistry completion_broker;
  // None when the server was started without it (tests of one step).
  std::optional<ExecutionLeaseReconciler> reconciler;
  ExecutionWaits waits;
};

}  // namespace vostrek::app_server::runs
