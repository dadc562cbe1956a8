#pragma once
// The user's Stop of one interaction's run. The stop is recorded durably
// first (runs::request_interaction_stop); then, by where the run stands,
// it is left to the execution that owns the run, or settled here in the
// background (settle_queued_stop) until its outcome is durable. The work
// runs in a task of its own that the request awaits, so a client that goes
// away does not cut it short.
//
//   auto stopped = co_await runs::control::stop_interaction(api::run_start(state), thread_id, id);
//   if (!stopped) co_return api::ApiError::from(stopped.error()).response();
#include <cstdint>

#include "app_server/records/product_records.h"
#include "app_server/runs/interaction_start.h"
#include "app_server/runs/run_error.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::runs::control {

inline constexpr std::string_view stop_foreign_interaction = "Interaction does not belong to this thread";
inline constexpr std::string_view stop_unconfirmed = "Stop could not be confirmed. Try again.";

// The interaction read after its stop was recorded and started. An ended
// run ("accepted", "stopped", "failed") is answered as it is, with
// nothing written; an interaction of another thread is refused; a task
// that ends without a result is 500 "Stop could not be confirmed. Try
// again.".
[[nodiscard]] async::Awaitable<RunResult<product::Interaction>> stop_interaction(RunStart start, std::int64_t thread_id,
                                                                                 product::InteractionId id);

}  // namespace vostrek::app_server::runs::control
