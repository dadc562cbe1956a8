#pragma once
// The user's Discard of a run a restart left "paused" or "interrupted": it
// ends for good, "stopped" with "Discarded after Vostrek restarted.". A run
// never prepared on the graph server stops at once in the product
// database; a prepared one becomes "submitted" with a stop request, and a
// detached task settles that stop on the graph server (stops.h) and then
// puts the discard text in place of the stop's.
//
//   auto discarded = co_await runs::discard_interaction(start, thread_id, interaction_id);
//   // the run as read after the discard, its stop perhaps not yet settled
//
// A Discard repeated for a run a Discard took answers the run as it stands.
#include <cstdint>

#include "app_server/records/product_records.h"
#include "app_server/runs/interaction_start.h"
#include "app_server/runs/run_error.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::runs {

[[nodiscard]] async::Awaitable<RunResult<product::Interaction>> discard_interaction(RunStart start,
                                                                                    std::int64_t thread_id,
                                                                                    std::int64_t interaction_id);

// The background half of a prepared run's discard.
[[nodiscard]] async::Awaitable<void> settle_discarded_run(RunStart start, std::int64_t thread_id,
                                                          product::InteractionId id);

}  // namespace vostrek::app_server::runs
