#pragma once
// The restart pass over agents' children whose completion executions a
// stop of the process cut off while launching or attached, and the two
// background retries of children start-up could not finish: those whose
// launch the harness refused and whose graph completion is still to fail,
// and those kept for a retry. The road's declarations are in
// recovery_road.h; these are the parts its tests and the retry reach.
#include <chrono>
#include <expected>
#include <vector>

#include "app_server/records/ids.h"
#include "app_server/runs/recovery/recovery_road.h"
#include "app_server/runs/recovery/startup_clock.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::storage {
struct CompletionExecution;
}

namespace vostrek::app_server::runs::recovery {

// Settles one launched execution from its child's current on the graph: a
// terminal current with its safe reason fails the child; an active one is
// failed on the graph first (under "completion-execution-restart:<child>:
// <completion>"); a succeeded one accepts the child with its canonical
// output, whose "nodeId" must be the completion. True when this call
// settled it, false when it was settled already.
[[nodiscard]] async::Awaitable<std::expected<bool, StartupReconciliationError>>
reconcile_completion_execution_on_restart(const storage::sqlite::SqliteProductStore& store,
                                          const runtime::RuntimeClient& runtime,
                                          const storage::CompletionExecution& execution);

// The back-off of both retries: the first attempt after `first`, each next
// one after twice the pause before, never more than `limit`; no limit on
// the attempts.
struct ChildRetryPacing {
  std::chrono::milliseconds first{250};
  std::chrono::milliseconds limit{60'000};
};

void spawn_refused_children_retry(const boost::asio::any_io_executor& executor,
                                  storage::sqlite::SqliteProductStore store, runtime::RuntimeClient runtime,
                                  ChildRetryPacing pacing);

// One task per child: a child already held by a live retry, or named twice,
// is taken once. False, with no task started, when nothing is left to take.
bool spawn_interrupted_children_retry(const boost::asio::any_io_executor& executor,
                                      storage::sqlite::SqliteProductStore store, runtime::RuntimeClient runtime,
                                      permissions::PermissionCatalog catalog,
                                      std::vector<product::InteractionId> children, ChildRetryPacing pacing);

}  // namespace vostrek::app_server::runs::recovery
