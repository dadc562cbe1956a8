#pragma once
// The handle the child completion steps take: the run road (the product
// service, the runtime client, the permission catalog), the execution
// service whose broker, approval decisions and lease reconciler children
// share, the two child registries, and the waits of their retries. The
// server state builds one per launch; every part is shared with it.
#include <chrono>
#include <cstdint>
#include <memory>

#include "app_server/runs/children/child_waits.h"
#include "app_server/runs/run_road.h"

namespace vostrek::app_server::runs {

struct InteractionExecutionService;
class CompletionObservations;
class RunningChildProviders;

struct ChildRoad {
  RunRoad road;
  // Present whenever the runtime client is.
  std::shared_ptr<const InteractionExecutionService> execution;
  std::shared_ptr<const CompletionObservations> observations;
  std::shared_ptr<const RunningChildProviders> running;
  ChildWaits waits;
};

}  // namespace vostrek::app_server::runs
