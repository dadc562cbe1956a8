#pragma once
// An agent's stop of a recursive child it launched: the child's graph
// completion stopped under one operation key per child (so a repeat finds
// the first stop's receipt), then the harness asked to cancel the child's
// provider. Nothing is written to the product database: the child's
// observers settle it from the graph state.
#include <cstdint>
#include <string_view>

#include "app_server/product/interactions/invocation_reads.h"
#include "app_server/runs/run_error.h"
#include "app_server/runs/run_road.h"
#include "graph/model/current.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::runs {

struct ChildStop {
  bool cancelled = false;
  graph::CompletionLifecycle lifecycle = graph::CompletionLifecycle::active;
  std::uint64_t revision = 0;
};

// At most 200 bytes and no control character (C0, DEL, C1).
bool valid_stop_reason(std::string_view reason) noexcept;

[[nodiscard]] async::Awaitable<RunResult<ChildStop>> stop_child_completion(const RunRoad& road,
                                                                           const product::InvocationWithResult& child,
                                                                           std::int64_t completion_id);

}  // namespace vostrek::app_server::runs
