#pragma once
// The visual-assets fence around a step that may end a completion: pause
// the interaction's assets under a barrier id, run the step, then
// finalize-revoke them when it committed or resume them when it did not.
// The caller holds the interaction's asset gate throughout.
//
// Once the pause succeeded, every way out that commits nothing resumes
// before it answers: a refused step, a writer that cannot be had, a fault
// thrown by the step. The routes that fence are never cancelled when their
// client leaves (they do not watch it), so a fence always runs to its end.
//
//   LifecycleFence fence(state, *gate, interaction, barrier, key);
//   auto answer = co_await run_fenced<Receipt>(fence, [&]() -> awaitable<std::expected<Receipt, ApiError>> {...});
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "graph/model/current.h"
#include "graph/model/ids.h"
#include "graph_server/api/api_error.h"
#include "graph_server/state/asset_gates.h"

namespace vostrek::graph_server {

struct ServerState;

class LifecycleFence {
 public:
  // `operation_key` is the key the step commits under; a failed
  // finalize-revoke leaves it in the gate's unfinalized keys.
  LifecycleFence(const ServerState& state, AssetGate& gate, graph::NodeId interaction, std::string barrier_id,
                 std::string operation_key);

  // Each answers the lifecycle failure (503 "visual_assets_unavailable");
  // on success the gate takes the returned generation.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, ApiError>> pause();
  [[nodiscard]] boost::asio::awaitable<std::expected<void, ApiError>> resume();
  [[nodiscard]] boost::asio::awaitable<std::expected<void, ApiError>> finalize_revoke();

 private:
  const ServerState& state_;
  AssetGate& gate_;
  graph::NodeId interaction_;
  std::string barrier_id_;
  std::string operation_key_;
};

// Pause, `step`, then finalize-revoke after a success or resume after a
// failure. The answer is the step's, unless the pause, the resume or the
// finalize-revoke failed: then it is theirs (a step that committed stays
// committed). A fault thrown by the step is rethrown after the resume.
template <class T, class Step>
[[nodiscard]] boost::asio::awaitable<std::expected<T, ApiError>> run_fenced(LifecycleFence& fence, Step step) {
  if (auto paused = co_await fence.pause(); !paused) co_return std::unexpected(std::move(paused.error()));
  std::optional<std::expected<T, ApiError>> done;
  std::exception_ptr fault;
  try {
    done.emplace(co_await step());
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) {
    // The pause must not outlive a fault; its own failure changes nothing.
    (void)co_await fence.resume();
    std::rethrow_exception(fault);
  }
  if (!*done) {
    if (auto resumed = co_await fence.resume(); !resumed) co_return std::unexpected(std::move(resumed.error()));
    co_return std::move(*done);
  }
  if (auto finalized = co_await fence.finalize_revoke(); !finalized) {
    co_return std::unexpected(std::move(finalized.error()));
  }
  co_return std::move(*done);
}

// Whether a committed transition already went through its whole fence: it
// ended the completion and its finalize-revoke did not fail. Repeating it
// then sends no lifecycle operation and answers from the stored state.
[[nodiscard]] bool fence_completed(const std::optional<graph::CurrentTransitionReceipt>& receipt,
                                   const AssetGate& gate);

}  // namespace vostrek::graph_server
