#pragma once
// Start-up's settlement of the work a stopped process left behind, before
// the server serves: queued runs paused again, agents' children marked,
// launched recursive completions and each interrupted interaction settled
// against the graph, refused children failed, pending approvals aborted,
// invocation results and ordinary runs recovered, and the children that
// could not be settled now handed to a retry task. Without a runtime client
// only the passes over the product database run.
//
// Every line goes to standard error. An error ends the start-up: a failure
// of the product database or of one of its passes; one interaction's
// failure to reach the graph server or the harness is handled for that
// interaction alone.
#include <chrono>
#include <cstdint>
#include <expected>

#include "app_server/runs/recovery/startup_clock.h"
#include "support/async/awaitable_fwd.h"

namespace boost::asio {
class any_io_executor;
}
namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
}
namespace vostrek::app_server::runtime {
struct RuntimeClient;
}
namespace vostrek::app_server::permissions {
class PermissionCatalog;
}

namespace vostrek::app_server::runs::recovery {

[[nodiscard]] async::Awaitable<std::expected<void, StartupReconciliationError>> reconcile_interrupted_work(
    const storage::sqlite::SqliteProductStore& store, const runtime::RuntimeClient* runtime,
    const permissions::PermissionCatalog& catalog);

// How a cancellation of an approval-blocked child is repeated: 20
// attempts, pausing the unit times the attempt number, at most the cap.
struct CancellationPacing {
  int attempts = 20;
  std::chrono::milliseconds unit{250};
  std::chrono::milliseconds cap{2'500};
};

// One detached task that asks the harness to cancel the child's invoked
// completion until it answers; a refusal by status ends it at once.
void spawn_approval_cancellation(const boost::asio::any_io_executor& executor, runtime::RuntimeClient runtime,
                                 std::int64_t thread_id, std::int64_t graph_completion_id,
                                 CancellationPacing pacing = {});

}  // namespace vostrek::app_server::runs::recovery
