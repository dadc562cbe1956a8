#pragma once
// The launch of a child completion an agent prepared on the graph server:
// the body of POST "/api/completions". It checks that the prepared child
// belongs to the calling execution, resolves the invoke action it runs,
// records the agent's invocation and the child's interaction, prepares
// and binds the child, reserves and claims its durable execution record,
// activates its graph capability, admits it with the harness service,
// starts it in the thread's session and hands it to its observers.
//
// Every step finds an earlier call's durable trace (and answers 200 with
// the child's id), takes ownership through a guarded write, or refuses; a
// refusal after the child's preparation was claimed, or a failed start,
// leaves the child to a background cleanup.
#include <cstdint>

#include "app_server/runs/children/child_road.h"
#include "app_server/runs/children/completion_broker.h"
#include "app_server/runs/run_error.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::runs {

struct ChildLaunch {
  // 201 when this call started the child, 200 for a replay.
  std::uint16_t status = 201;
  std::int64_t completion_id = 0;
};

// The launch, in the caller's task.
[[nodiscard]] async::Awaitable<RunResult<ChildLaunch>> launch_prepared_child(ChildRoad road,
                                                                             CompletionBrokerGrant grant,
                                                                             std::int64_t interaction_node);

// The launch in a task of its own, awaited: a caller that goes away does
// not cut it short. A task that ends without a result is logged and is 500
// "recursive child launch did not finish".
[[nodiscard]] async::Awaitable<RunResult<ChildLaunch>> launch_prepared_child_task(ChildRoad road,
                                                                                  CompletionBrokerGrant grant,
                                                                                  std::int64_t interaction_node);

}  // namespace vostrek::app_server::runs
