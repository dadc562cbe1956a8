#pragma once
// The Stop of a run that never began executing: its graph completion ended
// with a stop transition (one operation key per interaction, shared with
// the execution's own stop) and the interaction marked stopped, retried in
// the background until that outcome is durable. When the graph had ended
// the completion otherwise first, its ending wins: failed stays failed, an
// accepted output is recovered.
//
// Several settlements of one run may run at once (stop route, preparation,
// held runs): each pass rereads the interaction and needs it "submitted"
// with a live stop request, so a late one finds the run settled and ends.
#include <cstdint>
#include <string>

#include "app_server/product/product_error.h"
#include "app_server/records/ids.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::runs {

struct RunStart;

// The operation key of the graph stop of `id`.
std::string product_stop_key(product::InteractionId id);

// Passes until the stop is settled or no longer applies, from 100 ms and
// doubling up to 30 s, each failed pass one line. Never fails; callers run
// it detached.
[[nodiscard]] async::Awaitable<void> settle_queued_stop(RunStart start, std::int64_t thread_id,
                                                        product::InteractionId id);

// For a node run that is "submitted" with a live stop request and no
// running attempt: starts `settle_queued_stop` detached and answers true;
// false otherwise. A read error is returned.
[[nodiscard]] async::Awaitable<product::ProductResult<bool>> try_settle_unstarted_stop(const RunStart& start,
                                                                                       std::int64_t thread_id,
                                                                                       product::InteractionId id);
// The same with any error counted as false, silently.
[[nodiscard]] async::Awaitable<bool> settle_unstarted_stop(const RunStart& start, std::int64_t thread_id,
                                                           product::InteractionId id);

}  // namespace vostrek::app_server::runs
