/*
 * Reads a child's current state from the graph server, waits at most once on the shared
 * observations for a newer revision, and fetches the output only when the child succeeded. A
 * failed graph read ends the call at once, its error turned into a RunError by VOSTREK_CO_TRY.
 */
#include "app_server/runs/children/child_result.h"

#include <boost/asio/awaitable.hpp>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/runs/children/completion_observations.h"
#include "app_server/runtime/graph/control_reads.h"
#include "app_server/runtime/graph/graph_termination.h"
#include "app_server/runtime/runtime_client.h"
#include "support/async/co_try.h"

namespace vostrek::app_server::runs {

boost::asio::awaitable<RunResult<ChildResult>> read_child_result(const ChildRoad& road, std::int64_t completion_id,
                                                                 std::optional<std::uint64_t> after_revision) {
  const runtime::RuntimeClient& client = *road.road.runtime;
  const auto node = graph::NodeId::unchecked(completion_id);
  VOSTREK_CO_TRY(current, runtime::completion_current(client, node), RunError::from);
  // With after_revision 7, an active child at head 7 waits, while one at head 8 is answered at
  // once. A child no longer active never waits, even at the same revision.
  if (after_revision && current->lifecycle == graph::CompletionLifecycle::active &&
      current->head_revision <= *after_revision && road.observations) {
    const bool newer = co_await road.observations->hold(completion_id, *after_revision);
    if (newer) {
      // The hold yields only a yes or no, so the newer state has to be read again; if that read
      // fails, the call fails and the first state is lost.
      VOSTREK_CO_TRY(reread, runtime::completion_current(client, node), RunError::from);
      current = std::move(reread);
    }
  }
  ChildResult result{.current = std::move(*current)};
  // root_layer stays unset here, which keeps a child that has not succeeded apart from a succeeded
  // one whose root layer is JSON null.
  if (result.current.lifecycle != graph::CompletionLifecycle::succeeded) co_return result;
  VOSTREK_CO_TRY(output, runtime::completion_output(client, node), RunError::from);
  if (!*output) co_return std::unexpected(RunError::internal(child_result_text::no_output));
  const nlohmann::json& value = **output;
  const auto root = value.is_object() ? value.find("rootLayer") : value.end();
  result.root_layer = json::SharedValue(value.is_object() && root != value.end() ? *root : nlohmann::json());
  co_return result;
}

}  // namespace vostrek::app_server::runs
