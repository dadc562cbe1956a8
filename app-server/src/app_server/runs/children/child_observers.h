#pragma once
// The three watchers of a launched child completion, each a detached task
// that retries without limit and leaves traces only in the product
// database, on the graph server and as lines on standard error:
//
// - the graph observer reads the child's current projections, publishes
//   every revision it sees to the completion observations, and settles the
//   child once its graph completion is terminal;
// - the provider observer waits for the harness to report the child's
//   provider ended, makes sure the graph completion is terminal, ends the
//   child's attempt and discards its preparation; the child's broker token
//   lives as long as it does;
// - the approval observer records the child's approval requests and, once
//   the provider ended, closes those nobody can answer any more.
//
//   runs::spawn_recursive_completion_observers(executor, road, thread, child, prepared, digest, lease, attempt);
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app_server/records/product_records.h"
#include "app_server/runs/children/child_road.h"
#include "app_server/runs/children/completion_broker.h"
#include "app_server/runs/children/running_child_providers.h"
#include "app_server/runtime/graph/prepared_interaction.h"
#include "app_server/runtime/runtime_error.h"
#include "support/async/awaitable_fwd.h"
#include "support/json/shared_value.h"

namespace vostrek::app_server::runs {

// Marks the child's provider ended when dropped: the flag first, then the
// child leaves the running providers. One owner, the provider observer.
class ProviderEndSignal {
 public:
  ProviderEndSignal(std::shared_ptr<std::atomic<bool>> ended, RunningChildProviders running,
                    product::InteractionId interaction)
      : ended_(std::move(ended)), running_(std::move(running)), interaction_(interaction) {}
  ProviderEndSignal(ProviderEndSignal&& other) noexcept
      : ended_(std::move(other.ended_)), running_(other.running_), interaction_(other.interaction_) {}
  ProviderEndSignal& operator=(ProviderEndSignal&&) = delete;
  ProviderEndSignal(const ProviderEndSignal&) = delete;
  ProviderEndSignal& operator=(const ProviderEndSignal&) = delete;
  ~ProviderEndSignal() {
    if (!ended_) return;
    ended_->store(true, std::memory_order_seq_cst);
    running_.remove(interaction_);
  }

 private:
  std::shared_ptr<std::atomic<bool>> ended_;
  RunningChildProviders running_;
  product::InteractionId interaction_;
};

// Starts the three observers and returns at once.
void spawn_recursive_completion_observers(const boost::asio::any_io_executor& executor, ChildRoad road,
                                          product::Thread thread, product::Interaction interaction,
                                          runtime::PreparedInteraction prepared, std::string permission_origin_digest,
                                          std::optional<CompletionBrokerLease> lease,
                                          std::optional<std::int64_t> attempt_id);

// The harness's answer once the provider ended, or the Remote error of a
// non-200 answer; both mean it ended. Time-outs and running answers wait
// again at once (cancelling a child whose graph completion ended); other
// failures back off `base` × min(n, 10) and, every `failure_limit` in a
// row, cancel the invoked completion.
async::Awaitable<std::expected<json::SharedValue, runtime::RuntimeError>> await_provider_end(
    std::chrono::milliseconds base, const runtime::RuntimeClient& client, std::int64_t session_id,
    std::int64_t completion_id, int failure_limit = 20);

// Cancels the invoked completion when its graph completion stopped or
// failed; every error is swallowed.
async::Awaitable<void> cancel_if_terminal(const runtime::RuntimeClient& client, std::int64_t session_id,
                                          std::int64_t completion_id);

}  // namespace vostrek::app_server::runs
