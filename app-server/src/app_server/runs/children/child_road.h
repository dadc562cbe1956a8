#pragma once
// The handle the child completion steps take: the run road (the product
// service, the runtime client, the permission catalog), the execution
// service whose broker, approval decisions and lease reconciler children
// share, the two child registries, and the waits of their retries. The
// server state builds one per launch; every part is shared with it.
#include <chrono>
#include <cstdint>
#include <memory>

#include "app_server/runs/run_road.h"

namespace vostrek::app_server::runs {

struct InteractionExecutionService;
class CompletionObservations;
class RunningChildProviders;

// How long a child's approval observer waits, after its provider ended,
// for the harness to report its open requests settled.
inline constexpr std::chrono::milliseconds child_approval_drain{30'000};

// The waits and pauses of the child steps; tests shorten them.
struct ChildWaits {
  // Between tries of a settlement, an attempt's end, a cleanup pass and a
  // graph read that must land.
  std::chrono::milliseconds retry{250};
  // The graph observer's pause while the child is active, and the unit of
  // its back-off after failed cycles (and of the approval observer's).
  std::chrono::milliseconds poll{100};
  // The unit of the provider wait's back-off.
  std::chrono::milliseconds provider_base{100};
  // How long the approval observer drains after the provider ended.
  std::chrono::milliseconds approval_drain = child_approval_drain;
  // The approval observer's pause once it gave up.
  std::chrono::milliseconds approval_give_up_pause{1'000};
  // Between the polls of a launch that waits for another's preparation.
  std::chrono::milliseconds preparation_poll{10};
  // Consecutive failures before an observer gives up on its side.
  int failure_limit = 20;
};

struct ChildRoad {
  RunRoad road;
  // Present whenever the runtime client is.
  std::shared_ptr<const InteractionExecutionService> execution;
  std::shared_ptr<const CompletionObservations> observations;
  std::shared_ptr<const RunningChildProviders> running;
  ChildWaits waits;
};

}  // namespace vostrek::app_server::runs
