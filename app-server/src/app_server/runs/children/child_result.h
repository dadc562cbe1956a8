#pragma once
// What an agent learns of a child it launched when it asks for the result:
// the child's current state, read again once the observers saw it move
// past the revision the agent already has (a hold of at most the
// observations' bound), and the root layer of a succeeded child's output.
#include <cstdint>
#include <optional>

#include "app_server/runs/children/child_road.h"
#include "app_server/runs/run_error.h"
#include "graph/model/current.h"
#include "support/async/awaitable_fwd.h"
#include "support/json/shared_value.h"

namespace vostrek::app_server::runs {

struct ChildResult {
  graph::CompletionState current;
  // Of a succeeded child: its output's "rootLayer", null when the output
  // has none.
  std::optional<json::SharedValue> root_layer;
};

namespace child_result_text {
inline constexpr std::string_view no_output = "succeeded completion has no canonical output";
}  // namespace child_result_text

// Waits only when `after_revision` is given and the child is active at or
// below it; a hold that sees nothing newer keeps the first read.
[[nodiscard]] async::Awaitable<RunResult<ChildResult>> read_child_result(const ChildRoad& road,
                                                                         std::int64_t completion_id,
                                                                         std::optional<std::uint64_t> after_revision);

}  // namespace vostrek::app_server::runs
