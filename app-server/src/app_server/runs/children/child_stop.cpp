/*
 * Checks the text of a stop reason and stops one child completion in two steps, graph first and
 * harness second. The graph's receipt, or the state read after a failed stop, fills the lifecycle
 * and revision of the result; the harness's answer fills its cancelled flag.
 */
#include "app_server/runs/children/child_stop.h"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>

#include "app_server/runtime/graph/graph_termination.h"
#include "app_server/runtime/harness/invoked_cancellation.h"
#include "app_server/runtime/runtime_client.h"
#include "support/async/co_try.h"

namespace vostrek::app_server::runs {

bool valid_stop_reason(std::string_view reason) noexcept {
  if (reason.size() > 200) return false;
  for (std::size_t i = 0; i < reason.size(); ++i) {
    // As a signed char, a byte from 0x80 up would be negative and fall below 0x20, so non-ASCII
    // text would be refused.
    const auto c = static_cast<unsigned char>(reason[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < reason.size()) {
      // 0xC2 0x85 is refused, while 0xC2 0xA0, a no-break space, passes.
      const auto next = static_cast<unsigned char>(reason[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

boost::asio::awaitable<RunResult<ChildStop>> stop_child_completion(const RunRoad& road,
                                                                   const product::InvocationWithResult& child,
                                                                   std::int64_t completion_id) {
  const runtime::RuntimeClient& client = *road.runtime;
  const auto node = graph::NodeId::unchecked(completion_id);
  std::string key = "completion-stop:" + std::to_string(child.second.id.value) + ":" + std::to_string(completion_id);
  auto terminating = runtime::stop_graph_completion(client, node, std::move(key));
  auto receipt = co_await std::move(terminating);
  ChildStop stop;
  if (receipt) {
    stop.lifecycle = receipt->lifecycle;
    stop.revision = receipt->revision;
  } else {
    // The stop may have failed because the completion had already ended, so its current state
    // decides: any lifecycle but active counts as stopped, and an active one returns the stop's
    // own error.
    VOSTREK_CO_TRY(state, runtime::completion_current(client, node), RunError::from);
    if (state->lifecycle == graph::CompletionLifecycle::active) {
      co_return std::unexpected(RunError::from(std::move(receipt.error())));
    }
    stop.lifecycle = state->lifecycle;
    stop.revision = state->head_revision;
  }
  // Both paths lead here, so the harness is asked to cancel even when the completion had ended
  // before this stop.
  VOSTREK_CO_TRY(cancelled, runtime::cancel_invoked_completion(client, child.second.thread_id, completion_id),
                 RunError::from);
  stop.cancelled = *cancelled;
  co_return stop;
}

}  // namespace vostrek::app_server::runs
